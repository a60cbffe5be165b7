#pragma once

#include <cstddef>

namespace quillpost {

/// The bytes of one connection, whatever carries them (a socket; later perhaps an encrypted
/// channel). Failures and time-outs are reported on standard error by the implementation.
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
};

}  // namespace quillpost
