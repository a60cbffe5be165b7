#pragma once

#include <cstdint>
#include <string>

#include "tcp/tcp_base.h"

namespace quillpost {

/// A client connection to one IPv4 address and port.
class TtcpClient : public TtcpBase {
 public:
  /// Takes a dotted address apart. Throws EConvertError for a part that is no decimal
  /// integer (an empty part, too few or too many dots, a host name) and ERangeError for a part
  /// outside 0..255 or a port outside 0..65535.
  TtcpClient(int port, const std::string& address);
  /// Closes the connection (CommClose, with its debug line).
  ~TtcpClient() override;

  /// Prepares the socket layer; raises "TTcp.Base: cannot init socket." when it cannot.
  bool bInit();
  /// Connects, within the time limit when one is set. Returns true or raises
  /// "TTcp.Base: cannot open socket." or "TTcp.Base: cannot bind socket.".
  bool bConnect();

 private:
  uint32_t ipaddr = 0;
};

}  // namespace quillpost
