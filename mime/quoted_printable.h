#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillpost {

/// Encodes a text as quoted-printable, in one streaming pass; blocks may be split anywhere, a
/// CR LF pair included. LF and CR LF are line breaks and come out as CR LF. A lone CR is not:
/// it comes out as "=0D", so the text decodes back byte for byte (lone CRs are one reason a
/// text is sent this way at all). Output lines hold at most 76 characters, longer ones end in
/// the soft break "=" CR LF; "=", NUL, other control bytes but TAB and bytes 0x80 and above are
/// written as "=XX"; a blank before a line break is written as "=20" or "=09", and a "." that
/// starts a line as "=2E": the output is SMTP data as it stands, no line needs dot-stuffing.
class QuotedPrintableEncoder {
 public:
  /// Appends the encoded form of the bytes to `out`.
  void Encode(const char* data, size_t size, std::string& out);
  void Encode(std::string_view text, std::string& out) { Encode(text.data(), text.size(), out); }
  /// Ends the text. A last line without a line break is closed by a soft break, so the output
  /// always ends in CR LF (as SMTP data must) and still decodes to exactly the text.
  void Finish(std::string& out);

 private:
  size_t line_length_ = 0;
  bool after_cr_ = false;
  // The last byte of the text so far, held back until the next shows whether it ends its line.
  bool has_pending_ = false;
  uint8_t pending_ = 0;
};

}  // namespace quillpost
