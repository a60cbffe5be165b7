#pragma once

#include <string>

namespace quillpost::testing {

/// Sends file descriptor 2 into a temporary file from construction until Finish() (or
/// destruction), so that direct, unbuffered writes to standard error can be compared byte for
/// byte. The original standard error is put back afterwards.
class CapturedStderr {
 public:
  CapturedStderr();
  ~CapturedStderr();
  CapturedStderr(const CapturedStderr&) = delete;
  CapturedStderr& operator=(const CapturedStderr&) = delete;

  /// Restores standard error and returns every byte written to it meanwhile.
  std::string Finish();

 private:
  int saved_ = -1;
  int file_ = -1;
};

}  // namespace quillpost::testing
