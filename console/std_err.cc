#include "console/std_err.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace quillpost {

namespace {

// A debug line must never stop the run: a closed or full standard error is ignored.
void WriteIgnoringErrors(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

std::function<void(std::string_view)>& ErrorLineSink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

}  // namespace

void TStdErr::WriteMsg(std::string_view text) const {
  // A debug line is a short text: at most 255 characters, as every text of the program.
  constexpr size_t kMaxText = 255;
  if (text.size() > kMaxText) text = text.substr(0, kMaxText);
  WriteIgnoringErrors(handle_, text.data(), text.size());
  static constexpr char kLineEnd[2] = {10, 13};
  WriteIgnoringErrors(handle_, kLineEnd, sizeof kLineEnd);
}

void WriteErrorLine(std::string_view text) {
  if (ErrorLineSink()) {
    ErrorLineSink()(text);
    return;
  }
  std::string line(text);
  line += '\n';
  WriteIgnoringErrors(2, line.data(), line.size());
}

void SetErrorLineSink(std::function<void(std::string_view text)> sink) {
  ErrorLineSink() = std::move(sink);
}

}  // namespace quillpost
