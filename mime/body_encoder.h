#pragma once

#include <cstddef>
#include <string>

namespace quillpost {

/// Turns message text into SMTP data, in one streaming pass: every LF, CR LF or lone CR becomes
/// CR LF, and a "." at the start of a line is doubled (unless the data goes in BDAT chunks, which
/// need no end line). Blocks may be of any size and split anywhere, a CR LF pair included.
class BodyEncoder {
 public:
  explicit BodyEncoder(bool dot_stuffing = true) : dot_stuffing_(dot_stuffing) {}
  /// Appends the encoded form of the bytes to `out`.
  void Encode(const char* data, size_t size, std::string& out);
  void Encode(const std::string& text, std::string& out) { Encode(text.data(), text.size(), out); }
  /// Ends the data: CR LF when the last line has no line end (only when any data was given).
  void Finish(std::string& out);

 private:
  // A block that holds no CR, after one that did not end in CR.
  void EncodeWithoutCr(const char* p, const char* end, std::string& out);

  bool dot_stuffing_;
  bool at_line_start_ = true;
  bool after_cr_ = false;
};

}  // namespace quillpost
