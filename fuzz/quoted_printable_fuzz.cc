// The quoted-printable encoder: the text split at a chosen point and byte by byte gives the
// same output; that output decodes to the text (CR LF read as LF), holds only printable ASCII,
// blanks and CR LF line ends, lines of at most 76 characters, none ending in a blank or
// starting with ".".
//
// Input: two bytes that choose the split point, then the text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "mime/quoted_printable.h"
#include "fuzz/fuzz_support.h"
#include "tests/support/mime_decoders.h"

namespace {

std::string EncodeInPieces(const std::string& text, size_t split) {
  quillpost::QuotedPrintableEncoder encoder;
  std::string out;
  encoder.Encode(text.data(), split, out);
  encoder.Encode(text.data() + split, text.size() - split, out);
  encoder.Finish(out);
  return out;
}

std::string EncodeByteByByte(const std::string& text) {
  quillpost::QuotedPrintableEncoder encoder;
  std::string out;
  for (char c : text) encoder.Encode(&c, 1, out);
  encoder.Finish(out);
  return out;
}

// CR LF read as LF; a lone CR is text.
std::string Normalised(const std::string& text) {
  std::string result;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    result.push_back(text[i]);
  }
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 2, size - 2);
  const size_t split = (static_cast<size_t>(data[0]) << 8 | data[1]) % (text.size() + 1);

  const std::string encoded = EncodeInPieces(text, split);
  FUZZ_CHECK(encoded == EncodeByteByByte(text));

  std::string decoded;
  FUZZ_CHECK(quillpost::testing::DecodeQuotedPrintable(encoded, decoded));
  FUZZ_CHECK(decoded == Normalised(text));

  std::vector<std::string_view> lines;
  FUZZ_CHECK(quillpost::testing::SplitCrLfLines(encoded, lines));
  for (std::string_view line : lines) {
    FUZZ_CHECK(line.size() <= 76);
    for (char c : line) FUZZ_CHECK((c >= ' ' && c <= '~') || c == '\t');
    FUZZ_CHECK(line.empty() || (line.back() != ' ' && line.back() != '\t'));
    // SMTP data as it stands: no line needs dot-stuffing.
    FUZZ_CHECK(line.empty() || line.front() != '.');
  }
  return 0;
}
