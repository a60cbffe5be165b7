#pragma once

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

}  // namespace quillpost
