#pragma once

#include <string>
#include <vector>

namespace quillpost {

/// Reads text lines from a file descriptor: a line ends at LF, CR LF or a lone CR, and the
/// text ends at the physical end or at the first `end_byte`. Lines keep their first 255
/// characters; the rest of a longer line is skipped.
class TextLineReader {
 public:
  TextLineReader(int fd, char end_byte) : fd_(fd), end_byte_(end_byte) {}
  /// The next line, without its line end. False at the end of the text, or on a read error
  /// (then Failed() is true).
  bool Next(std::string& line);
  bool AtEnd();
  bool Failed() const { return failed_; }

 private:
  int Get();
  int Peek();

  int fd_;
  char end_byte_;
  char buffer_[8192];
  size_t pos_ = 0;
  size_t len_ = 0;
  bool ended_ = false;
  bool failed_ = false;
};

/// Loads a file's lines as a list: split at CR LF, lone CR or LF, empty lines kept, a last line
/// without a line end kept, a NUL ends the text, lines cut to 255 characters. False (and an
/// empty list) when the file cannot be read.
bool LoadLineList(const std::string& path, std::vector<std::string>& lines);

/// The text without leading and trailing characters of codes 0 to 32.
std::string TrimControls(const std::string& text);

}  // namespace quillpost
