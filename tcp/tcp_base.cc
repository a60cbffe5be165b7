#include "tcp/tcp_base.h"

#include <cerrno>

#include "console/secret_string.h"
#include "console/std_err.h"
#include "console/visible_text.h"
#include "tcp/socket_binding.h"

namespace quillpost {

namespace {

constexpr size_t kMaxLine = 255;
// A peer's bytes in the trace are shown, never obeyed; only the line end stays as it came.
std::string TraceOfPeerText(const std::string& text) {
  size_t end = text.find_last_not_of("\r\n");
  end = end == std::string::npos ? 0 : end + 1;
  return VisibleText(std::string_view(text).substr(0, end)) + text.substr(end);
}

// Replies are short; a TLS record holds at most 16 KiB anyway.
constexpr size_t kReadBlock = 16 * 1024;
// Small writes are gathered up to this; a block the size of the message writer's goes out as
// it is.
constexpr size_t kWriteBlock = 64 * 1024;

}  // namespace

TtcpBase::TtcpBase() = default;

TtcpBase::~TtcpBase() {
  if (!quiet_destroy_) Log(1, "TcpBase: Destroy");
}

void TtcpBase::Log(int level, const std::string& text) const {
  if (debuglevel >= level) log.WriteMsg(text);
}

std::string TtcpBase::sGetHostByName(const std::string& name) {
  std::string result;
  // The first IPv4 address, in dotted form.
  for (const std::string& address : socket_binding::Resolve(name, timeout_)) {
    if (!socket_binding::IsIPv6Literal(address)) {
      result = address;
      break;
    }
  }
  Log(1, "TcpBase: sGetHostByName, result = " + result);
  return result;
}

std::vector<std::string> TtcpBase::ResolveAll(const std::string& name) {
  // A literal IPv6 address may stand in brackets, as in mail addresses and URLs.
  std::string bare = name;
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') {
    bare = bare.substr(1, bare.size() - 2);
  }
  std::vector<std::string> addresses = socket_binding::Resolve(bare, timeout_);
  Log(1, "TcpBase: sGetHostByName, result = " + (addresses.empty() ? "" : addresses.front()));
  return addresses;
}

bool TtcpBase::FillReadBuffer() {
  if ((!Flush() && !read_after_failed_write_) || stream_ == nullptr) return false;
  if (!read_buffer_) read_buffer_ = std::make_unique<char[]>(kReadBlock);
  long n = stream_->Receive(read_buffer_.get(), kReadBlock);
  if (n < 0) WriteErrorLine("Recv(): " + stream_->LastErrorText());
  if (n <= 0) return false;
  read_pos_ = 0;
  read_len_ = static_cast<size_t>(n);
  return true;
}

bool TtcpBase::bReadC(char& c) {
  if (read_pos_ == read_len_ && !FillReadBuffer()) return false;
  c = read_buffer_[read_pos_++];
  if (static_cast<unsigned char>(c) == 255) c = ' ';
  if (debuglevel >= 3) Log(3, "TcpBase: bReadC, c = " + TraceOfPeerText(std::string(1, c)));
  return true;
}

bool TtcpBase::bReadS(std::string& s) {
  s.clear();
  Log(1, "TcpBase: bReadS entry");
  bool result;
  for (;;) {
    char c;
    if (!bReadC(c)) {
      result = false;
      break;
    }
    if (s.size() < kMaxLine) s.push_back(c);
    if (c == '\n' || c == '\0') {
      result = true;
      break;
    }
  }
  if (!trim) {
    if (s.size() < kMaxLine) s.push_back('\r');
  } else {
    size_t begin = 0;
    while (begin < s.size() && static_cast<unsigned char>(s[begin]) <= 32) ++begin;
    size_t end = s.size();
    while (end > begin && static_cast<unsigned char>(s[end - 1]) <= 32) --end;
    s = s.substr(begin, end - begin);
  }
  if (debuglevel >= 2) Log(2, "TcpBase: bReadS, s = " + TraceOfPeerText(s));
  return result;
}

bool TtcpBase::Gather(const char* data, size_t size) {
  if (write_failed_ || stream_ == nullptr) return false;
  // Its room taken once: the buffer never moves, so it neither grows past the block nor leaves
  // an unwiped copy of a secret behind in a block it has given up.
  if (write_buffer_.capacity() < kWriteBlock) write_buffer_.reserve(kWriteBlock);
  if (write_buffer_.size() + size < kWriteBlock) {
    write_buffer_.append(data, size);
    return true;
  }
  // A large block goes out as it is, after what was gathered before it: no copy.
  if (!Flush()) return false;
  if (size < kWriteBlock) {
    write_buffer_.append(data, size);
    return true;
  }
  return SendNow(data, size);
}

bool TtcpBase::SendNow(const char* data, size_t size) {
  if (stream_->Send(data, size)) return true;
  write_failed_ = true;
  // Only a write that ran out of time is reported; a closed connection shows in what follows.
  if (stream_->LastError() == ETIMEDOUT) WriteErrorLine("Send(): " + stream_->LastErrorText());
  return false;
}

bool TtcpBase::Flush() {
  if (write_failed_) return false;
  if (write_buffer_.empty()) return true;
  bool sent = stream_ != nullptr && SendNow(write_buffer_.data(), write_buffer_.size());
  if (!sent) write_failed_ = true;
  write_buffer_.clear();
  return sent;
}

bool TtcpBase::bWriteC(char c) {
  if (debuglevel >= 3) Log(3, std::string("TcpBase: bWriteC, writing: ") + c);
  return Gather(&c, 1);
}

bool TtcpBase::bWriteBlock(const char* data, size_t size) {
  if (debuglevel >= 3) {
    for (size_t i = 0; i < size; ++i) Log(3, std::string("TcpBase: bWriteC, writing: ") + data[i]);
  }
  return Gather(data, size);
}

bool TtcpBase::bWriteS(const std::string& s) {
  Log(1, term ? "TcpBase: bWriteS: term = true" : "TcpBase: bWriteS: term = false");
  Log(3, "TcpBase: bWriteS: sending... ");
  bool result = true;
  if (debuglevel >= 3) {
    for (char c : s) {
      if (!bWriteC(c)) {
        result = false;
        break;
      }
    }
  } else {
    result = Gather(s.data(), s.size());
  }
  if (term) result = bWriteC('\0');
  Log(2, "TcpBase: bWriteS: written: " + s);
  return result;
}

bool TtcpBase::bWriteSecret(std::string_view text, std::string_view shown) {
  Log(1, term ? "TcpBase: bWriteS: term = true" : "TcpBase: bWriteS: term = false");
  Log(3, "TcpBase: bWriteS: sending... ");
  if (debuglevel >= 3) {
    for (char c : shown) Log(3, std::string("TcpBase: bWriteC, writing: ") + c);
  }
  bool result = Gather(text.data(), text.size());
  if (result && term) result = bWriteC('\0');
  // Sent now, so the secret does not wait in the buffer for the next read.
  if (result) result = Flush();
  WipeString(write_buffer_);
  Log(2, "TcpBase: bWriteS: written: " + std::string(shown));
  return result;
}

void TtcpBase::CommClose() {
  Log(1, "TcpBase: CommClose");
  if (stream_ != nullptr) {
    Flush();
    stream_.reset();
  }
}

void TtcpBase::RaiseError(const std::string& message) {
  Log(1, "TcpBase: raising tcpexception with msg: " + message);
  throw ETCPError(message);
}

void TtcpBase::SetTimeout(int seconds) {
  timeout_ = seconds;
  if (stream_ != nullptr) stream_->SetTimeout(seconds);
}

void TtcpBase::SetDeadline(int seconds) {
  if (stream_ != nullptr) stream_->SetDeadline(seconds);
}

bool TtcpBase::Wrap(const StreamLayer& layer) {
  if (stream_ == nullptr || !Flush() || read_pos_ != read_len_) return false;
  stream_ = layer(std::move(stream_));
  if (stream_ == nullptr) return false;
  stream_->SetTimeout(timeout_);
  return true;
}

void TtcpBase::Attach(std::unique_ptr<ByteStream> stream) {
  stream_ = std::move(stream);
  if (stream_ != nullptr) stream_->SetTimeout(timeout_);
  write_buffer_.clear();
  write_failed_ = false;
  read_after_failed_write_ = false;
  read_pos_ = read_len_ = 0;
}

}  // namespace quillpost
