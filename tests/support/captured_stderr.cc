/*
 * Redirects descriptor 2 into an unnamed temporary file for the object's lifetime. Finish puts the
 * saved descriptor back and reads the captured bytes from the file's start. The destructor calls
 * Finish, so standard error is restored even when a test never calls it.
 */
#include "tests/support/captured_stderr.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace quillpost::testing {

CapturedStderr::CapturedStderr() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/quillpost-stderr-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  file_ = ::mkstemp(name.data());
  if (file_ < 0) {
    ADD_FAILURE() << "mkstemp failed";
    return;
  }
  ::unlink(name.data());
  // Flushing first keeps bytes that stdio buffered before construction out of the capture.
  std::fflush(stderr);
  saved_ = ::dup(2);
  ::dup2(file_, 2);
}

CapturedStderr::~CapturedStderr() { Finish(); }

std::string CapturedStderr::Finish() {
  // A second call, or a constructor that failed at mkstemp, finds saved_ at -1 and returns an
  // empty string.
  if (saved_ < 0) return "";
  std::fflush(stderr);
  ::dup2(saved_, 2);
  ::close(saved_);
  saved_ = -1;
  std::string content;
  char buffer[4096];
  ssize_t n;
  off_t offset = 0;
  // pread with an explicit offset reads from the start, whatever file position the redirected
  // writes left behind.
  while ((n = ::pread(file_, buffer, sizeof buffer, offset)) > 0) {
    content.append(buffer, static_cast<size_t>(n));
    offset += n;
  }
  ::close(file_);
  file_ = -1;
  return content;
}

}  // namespace quillpost::testing
