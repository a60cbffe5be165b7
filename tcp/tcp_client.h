#pragma once

#include <cstdint>
#include <string>

#include "tcp/tcp_base.h"

namespace quillpost {

/// A client connection to one IPv4 or IPv6 address and port.
class TtcpClient : public TtcpBase {
 public:
  /// Takes the address: an IPv6 address as it is, else a dotted address taken apart. Throws
  /// EConvertError for a part that is no decimal integer (an empty part, too few or too many
  /// dots, a host name) and ERangeError for a part outside 0..255 or a port outside 0..65535.
  TtcpClient(int port, const std::string& address);
  /// Closes the connection (CommClose, with its debug line).
  ~TtcpClient() override;

  /// Prepares the socket layer; raises "TTcp.Base: cannot init socket." when it cannot.
  bool bInit();
  /// Connects, within the time limit when one is set, and puts the stream layer (when one is
  /// set) over the connection. Returns true or raises "TTcp.Base: cannot open socket." or
  /// "TTcp.Base: cannot bind socket." (also when the layer fails).
  bool bConnect();
  /// The layer bConnect puts over the socket: an encrypted stream from the start, say.
  void SetStreamLayer(StreamLayer layer) { layer_ = std::move(layer); }
  /// Why the last bConnect could not connect, as the socket-error printer wrote it
  /// ("Connect(): Connection refused"); empty when it got that far.
  const std::string& ConnectError() const { return connect_error_; }

 private:
  int port_ = 0;
  std::string address_;  // numeric: dotted IPv4 or IPv6
  StreamLayer layer_;
  std::string connect_error_;
};

}  // namespace quillpost
