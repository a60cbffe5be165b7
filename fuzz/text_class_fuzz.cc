// The text classifier: the text split at a chosen point and byte by byte gives the answer of
// the whole text, and that answer agrees with a plain reading here that decodes each UTF-8
// sequence to its code point and judges that by value (shortest form, no surrogate, at most
// U+10FFFF).
//
// Input: two bytes that choose the split point, then the text.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "mime/text_class.h"
#include "fuzz/fuzz_support.h"

namespace {

quillpost::TextClass Reference(const std::string& text) {
  quillpost::TextClass c;
  size_t line = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<uint8_t>(text[i]);
    if (b == '\n' || b == '\r') {
      if (b == '\r') {
        if (i + 1 < text.size() && text[i + 1] == '\n') {
          ++i;
        } else {
          c.has_lone_cr = true;
        }
      }
      c.longest_line = std::max(c.longest_line, line);
      line = 0;
      continue;
    }
    ++line;
    if (b == 0) c.has_nul = true;
    if (b >= 0x80) c.has_8bit = true;
  }
  c.longest_line = std::max(c.longest_line, line);

  for (size_t i = 0; i < text.size() && c.valid_utf8;) {
    const auto b = static_cast<uint8_t>(text[i]);
    size_t length = 1;
    uint32_t code = b;
    if (b >= 0xF0) {
      length = 4;
      code = b & 0x07;
    } else if (b >= 0xE0) {
      length = 3;
      code = b & 0x0F;
    } else if (b >= 0xC0) {
      length = 2;
      code = b & 0x1F;
    } else if (b >= 0x80) {
      c.valid_utf8 = false;
      break;
    }
    if (b >= 0xF8 || i + length > text.size()) {
      c.valid_utf8 = false;
      break;
    }
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<uint8_t>(text[i + k]);
      if ((next & 0xC0) != 0x80) c.valid_utf8 = false;
      code = code << 6 | (next & 0x3F);
    }
    const uint32_t shortest = length == 1 ? 0 : length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    if (code < shortest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      c.valid_utf8 = false;
    }
    i += length;
  }
  return c;
}

bool Same(const quillpost::TextClass& a, const quillpost::TextClass& b) {
  return a.has_8bit == b.has_8bit && a.valid_utf8 == b.valid_utf8 && a.has_nul == b.has_nul &&
         a.has_lone_cr == b.has_lone_cr && a.longest_line == b.longest_line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 2, size - 2);
  const size_t split = (static_cast<size_t>(data[0]) << 8 | data[1]) % (text.size() + 1);

  quillpost::TextClassifier in_pieces;
  in_pieces.Add(text.data(), split);
  in_pieces.Add(text.data() + split, text.size() - split);
  const quillpost::TextClass result = in_pieces.Result();
  FUZZ_CHECK(Same(result, Reference(text)));

  quillpost::TextClassifier byte_by_byte;
  for (char c : text) byte_by_byte.Add(&c, 1);
  FUZZ_CHECK(Same(result, byte_by_byte.Result()));
  return 0;
}
