#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "console/std_err.h"
#include "tcp/byte_stream.h"

namespace quillpost {

/// Raised when a connection cannot be set up; the message is one of the "TTcp.Base: ..." texts.
class ETCPError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// One connection's state: name lookup, line and character reads and writes, closing and
/// debug logging. Reads and writes report failure by a false result; set-up failures raise.
/// Writes are gathered and sent before every read, when the buffer fills and at closing, so
/// a command goes out in one piece; the bytes are exactly those written. After a failed write
/// reads fail too, unless ReadAfterFailedWrite says otherwise.
class TtcpBase {
 public:
  TtcpBase();
  /// Writes "TcpBase: Destroy" (level 1). Closes nothing: closing is CommClose's job.
  virtual ~TtcpBase();
  TtcpBase(const TtcpBase&) = delete;
  TtcpBase& operator=(const TtcpBase&) = delete;

  /// The host's first IPv4 address in dotted form, or the empty text.
  std::string sGetHostByName(const std::string& name);
  /// Every address of a host, IPv4 and IPv6, as numeric texts in the resolver's order (none when
  /// it does not resolve). A name, an IPv4 address, or an IPv6 address bare or in brackets.
  std::vector<std::string> ResolveAll(const std::string& name);
  /// One byte; 255 is handed over as a space. False when the peer closed or the read failed;
  /// `c` is then unchanged.
  bool bReadC(char& c);
  /// Reads one line, up to and including its LF or NUL, at most 255 characters kept (reading
  /// goes on to the line end). Without `trim` one CR is appended (when there is room); with it,
  /// codes 0 to 32 are removed at both ends. False when the peer closed or the read failed;
  /// `s` holds what came so far.
  bool bReadS(std::string& s);
  /// One byte; false once the connection refuses writes.
  bool bWriteC(char c);
  /// The text's bytes, then a NUL when `term` is set. Stops at the first failed byte.
  bool bWriteS(const std::string& s);
  /// The bytes of a secret (a login response): written like bWriteS, but the trace shows
  /// `shown` in their place, and they are sent at once and wiped from the write buffer.
  bool bWriteSecret(std::string_view text, std::string_view shown);
  /// A block of message bytes, exactly as given; logged per character like bWriteC.
  bool bWriteBlock(const char* data, size_t size);
  /// Sends what is gathered; false when the connection refuses it.
  bool Flush();
  /// Whether bytes the peer sent wait to be read (only those already taken in are known).
  bool InputWaiting() const { return read_pos_ != read_len_; }
  /// Whether bytes the peer sent can be read now: taken in already, or waiting in the stream.
  bool InputReady() const { return InputWaiting() || (stream_ && stream_->Ready()); }
  /// Lets reads go on after a failed write (writes stay failed): with several commands in
  /// flight, what the peer answered before the connection failed tells what it took.
  void ReadAfterFailedWrite() { read_after_failed_write_ = true; }
  /// Sends what is gathered and closes the connection, if one is open.
  void CommClose();
  /// Logs (level 1) and raises ETCPError with the message.
  [[noreturn]] void RaiseError(const std::string& message);

  /// Bounds connecting and each later read and write to `seconds`; 0 or less: no bound.
  void SetTimeout(int seconds);
  /// Bounds what follows (a command and its whole reply, say) to `seconds` from now, on top of
  /// the limit per call; 0 or less removes that bound.
  void SetDeadline(int seconds);
  /// Takes over a connected stream (made by a client's bConnect, or by a test).
  void Attach(std::unique_ptr<ByteStream> stream);
  /// Puts a layer over the stream in place, as STARTTLS does: what was written is sent first,
  /// and the new stream carries everything after. Refused (false) when the peer has sent bytes
  /// not read yet, which must not pass into the new layer unseen, or when the layer fails.
  bool Wrap(const StreamLayer& layer);

  int debuglevel = 0;
  bool term = true;
  bool trim = false;

 protected:
  void Log(int level, const std::string& text) const;

  TStdErr log;
  int timeout_ = 0;
  bool quiet_destroy_ = false;

 private:
  bool FillReadBuffer();
  bool Gather(const char* data, size_t size);
  bool SendNow(const char* data, size_t size);

  std::unique_ptr<ByteStream> stream_;
  std::string write_buffer_;
  bool write_failed_ = false;
  bool read_after_failed_write_ = false;
  std::unique_ptr<char[]> read_buffer_;
  size_t read_pos_ = 0;
  size_t read_len_ = 0;
};

}  // namespace quillpost
