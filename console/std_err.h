#pragma once

#include <functional>
#include <string_view>

namespace quillpost {

/// Writes debug messages to standard error, one per line, each followed by the bytes LF CR.
/// Every message is in the stream when WriteMsg returns: two direct, unbuffered writes.
class TStdErr {
 public:
  /// Writes the text's first 255 bytes (NULs included), then 10, 13. Failures are ignored.
  void WriteMsg(std::string_view text) const;

 private:
  int handle_ = 2;
};

/// Writes one line for the user to standard error, ended by LF: a failure of the system's
/// calls, say. Failures of the write itself are ignored.
void WriteErrorLine(std::string_view text);

/// From now on WriteErrorLine hands its text to `sink` instead of writing it: a front-end that
/// writes every problem in a form of its own. An empty sink writes them as before.
void SetErrorLineSink(std::function<void(std::string_view text)> sink);

}  // namespace quillpost
