// The body encoder: the same text in one block, split at a chosen point and byte by byte
// must give the same data, and that data must give the text back.
//
// Input: two bytes that choose the split point, then the message text.

#include <cstddef>
#include <cstdint>
#include <string>

#include "mime/body_encoder.h"
#include "fuzz/fuzz_support.h"

namespace {

std::string EncodeInPieces(const std::string& text, size_t split) {
  quillpost::BodyEncoder encoder;
  std::string out;
  encoder.Encode(text.data(), split, out);
  encoder.Encode(text.data() + split, text.size() - split, out);
  encoder.Finish(out);
  return out;
}

std::string EncodeByteByByte(const std::string& text) {
  quillpost::BodyEncoder encoder;
  std::string out;
  for (char c : text) encoder.Encode(&c, 1, out);
  encoder.Finish(out);
  return out;
}

// The text as the receiver should read it: every line end one LF, the last line ended.
std::string Normalised(const std::string& text) {
  std::string result;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      result.push_back('\n');
    } else {
      result.push_back(text[i]);
    }
  }
  if (!result.empty() && result.back() != '\n') result.push_back('\n');
  return result;
}

// Checks the SMTP form (every CR in a CR LF pair, a line that starts with "." starts with two
// of them) and undoes it: the doubled dot goes, CR LF becomes LF.
std::string Decoded(const std::string& data) {
  std::string result;
  bool line_start = true;
  for (size_t i = 0; i < data.size(); ++i) {
    const char c = data[i];
    if (c == '\n') FUZZ_CHECK(i > 0 && data[i - 1] == '\r');
    if (c == '\r') {
      FUZZ_CHECK(i + 1 < data.size() && data[i + 1] == '\n');
      continue;
    }
    if (line_start && c == '.') {
      FUZZ_CHECK(i + 1 < data.size() && data[i + 1] == '.');
      ++i;
    }
    result.push_back(data[i]);
    line_start = data[i] == '\n';
  }
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 2, size - 2);
  const size_t split = (static_cast<size_t>(data[0]) << 8 | data[1]) % (text.size() + 1);

  const std::string encoded = EncodeInPieces(text, split);
  FUZZ_CHECK(encoded == EncodeInPieces(text, 0));
  FUZZ_CHECK(encoded == EncodeByteByByte(text));
  FUZZ_CHECK(Decoded(encoded) == Normalised(text));
  return 0;
}
