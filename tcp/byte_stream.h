#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace quillpost {

/// The bytes of one connection, whatever carries them: a socket, or an encrypted channel over
/// another stream. A stream reports nothing itself: the line client says what failed.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  /// Up to `size` bytes into `buffer`: the count, 0 when the peer has closed, -1 on failure.
  virtual long Receive(char* buffer, size_t size) = 0;
  /// Every byte, in order; false on failure.
  virtual bool Send(const char* data, size_t size) = 0;
  /// Bounds each later Receive and Send to `seconds`; 0 or less: no bound.
  virtual void SetTimeout(int seconds) = 0;
  /// Bounds every later Receive and Send together: they fail once `seconds` from now have
  /// passed, however the bytes trickle in. 0 or less removes that bound.
  virtual void SetDeadline(int seconds) = 0;
  /// Why the last Receive or Send failed: an errno value (ETIMEDOUT when a limit ran out).
  virtual int LastError() const = 0;
  /// The same for the user, e.g. "Connection timed out".
  virtual std::string LastErrorText() const;
  /// Whether bytes the peer sent can be received at once, without waiting; false when the
  /// stream cannot tell.
  virtual bool Ready() const { return false; }
};

/// Makes the stream a connection runs on out of the stream it has so far: the stream itself,
/// or an encrypted stream over it. Null when that cannot be done; it says why on the console.
using StreamLayer = std::function<std::unique_ptr<ByteStream>(std::unique_ptr<ByteStream>)>;

}  // namespace quillpost
