#include "console/visible_text.h"

namespace quillpost {

std::string VisibleText(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u == 127) {
      shown += "^?";
    } else if (u < 32 && c != '\t') {
      shown += '^';
      shown += static_cast<char>(u + 64);
    } else {
      shown += c;
    }
  }
  return shown;
}

bool IsUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t length;
    unsigned char low = 0x80, high = 0xBF;  // the second byte's range
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (size_t k = 1; k < length; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if (k == 1 ? (b < low || b > high) : (b < 0x80 || b > 0xBF)) return false;
    }
    i += length;
  }
  return true;
}

std::string CutToCharacters(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  size_t characters = 0;
  size_t end = 0;
  while (end < text.size() && characters < max) {
    ++end;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    ++characters;
  }
  // Only what is kept must be UTF-8: a text read in part may end inside a character.
  if (!IsUtf8(text.substr(0, end))) end = max;
  return std::string(text.substr(0, end));
}

}  // namespace quillpost
