#include "tcp/tcp_client.h"

#include <cstring>

#include "tcp/socket_binding.h"
#include "tcp/str_to_int.h"

namespace quillpost {

namespace {

uint8_t AddressByte(const std::string& text) {
  int value = StrToInt(text);
  if (value < 0 || value > 255) throw ERangeError("address part " + text + " out of range");
  return static_cast<uint8_t>(value);
}

std::string TakeUpToDot(std::string& rest) {
  size_t dot = rest.find('.');
  if (dot == std::string::npos) return "";
  std::string part = rest.substr(0, dot);
  rest.erase(0, dot + 1);
  return part;
}

}  // namespace

TtcpClient::TtcpClient(int port_number, const std::string& address) {
  port_ = port_number;
  std::string rest = address;
  uint8_t bytes[4];
  for (int i = 0; i < 3; ++i) bytes[i] = AddressByte(TakeUpToDot(rest));
  bytes[3] = AddressByte(rest);
  std::memcpy(&ipaddr, bytes, 4);
  if (port_ < 0 || port_ > 65535) throw ERangeError("port out of range");
}

TtcpClient::~TtcpClient() {
  CommClose();
  quiet_destroy_ = true;
}

bool TtcpClient::bInit() {
  if (!socket_binding::SockInit()) RaiseError("TTcp.Base: cannot init socket.");
  return true;
}

bool TtcpClient::bConnect() {
  Log(1, "TcpClient: bConnect");
  int sock = socket_binding::OpenSocket();
  if (sock < 0) RaiseError("TTcp.Base: cannot open socket.");
  if (!socket_binding::Connect(sock, ipaddr, static_cast<uint16_t>(port_), timeout_)) {
    socket_binding::CloseSocket(sock);
    RaiseError("TTcp.Base: cannot bind socket.");
  }
  std::unique_ptr<ByteStream> stream = socket_binding::MakeSocketStream(sock);
  if (layer_) {
    stream->SetTimeout(timeout_);
    stream = layer_(std::move(stream));
    if (stream == nullptr) RaiseError("TTcp.Base: cannot bind socket.");
  }
  Attach(std::move(stream));
  return true;
}

}  // namespace quillpost
