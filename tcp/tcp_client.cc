/*
 * Builds a client for a numeric address and port, rewriting a dotted IPv4 address into plain
 * decimal parts. Malformed input in the constructor throws EConvertError or ERangeError. bConnect
 * opens and connects a socket, puts an optional layer over the stream and hands the stream to
 * TtcpBase through Attach, raising ETCPError on failure.
 */
#include "tcp/tcp_client.h"

#include <cstring>

#include "tcp/socket_binding.h"
#include "tcp/str_to_int.h"

namespace quillpost {

namespace {

int AddressByte(const std::string& text) {
  int value = StrToInt(text);
  if (value < 0 || value > 255) throw ERangeError("address part " + text + " out of range");
  return value;
}

std::string TakeUpToDot(std::string& rest) {
  size_t dot = rest.find('.');
  // With no dot the part is empty, which StrToInt rejects, so "1.2.3" fails on its last part.
  if (dot == std::string::npos) return "";
  std::string part = rest.substr(0, dot);
  rest.erase(0, dot + 1);
  return part;
}

}  // namespace

TtcpClient::TtcpClient(int port_number, const std::string& address) : port_(port_number) {
  if (socket_binding::IsIPv6Literal(address)) {
    address_ = address;
  } else {
    // Four decimal parts, each 0..255: the dotted form, taken apart as its own rules say.
    std::string rest = address;
    std::string dotted;
    for (int i = 0; i < 4; ++i) {
      int part = AddressByte(i < 3 ? TakeUpToDot(rest) : rest);
      if (i > 0) dotted += '.';
      dotted += std::to_string(part);
    }
    address_ = dotted;
  }
  if (port_ < 0 || port_ > 65535) throw ERangeError("port out of range");
}

TtcpClient::~TtcpClient() {
  CommClose();
  // Set after CommClose has logged, so the base destructor skips its "Destroy" line.
  quiet_destroy_ = true;
}

bool TtcpClient::bInit() {
  if (!socket_binding::SockInit()) RaiseError("TTcp.Base: cannot init socket.");
  return true;
}

bool TtcpClient::bConnect() {
  Log(1, "TcpClient: bConnect");
  int sock = socket_binding::OpenSocket(address_);
  if (sock < 0) RaiseError("TTcp.Base: cannot open socket.");
  if (!socket_binding::Connect(sock, address_, static_cast<uint16_t>(port_), timeout_)) {
    socket_binding::CloseSocket(sock);
    connect_error_ = socket_binding::LastErrorLine();
    RaiseError("TTcp.Base: cannot bind socket.");
  }
  std::unique_ptr<ByteStream> stream = socket_binding::MakeSocketStream(sock);
  if (layer_) {
    // Bounds the layer's work on the raw stream, a TLS handshake say, by the same limit; Attach
    // applies it again to the outer stream.
    stream->SetTimeout(timeout_);
    stream = layer_(std::move(stream));
    if (stream == nullptr) RaiseError("TTcp.Base: cannot bind socket.");
  }
  Attach(std::move(stream));
  return true;
}

}  // namespace quillpost
