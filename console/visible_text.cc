/*
 * Shows text on a console with its control bytes made visible, and measures and cuts UTF-8 at
 * character boundaries. VisibleText and HasControlByte share IsControlByte, so they always agree
 * on which bytes change. IsUtf8 walks the text one Utf8SequenceLength at a time, and
 * CutToCharacters relies on it to check what it keeps.
 */
#include "console/visible_text.h"

namespace quillpost {

namespace {

bool IsControlByte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u < 32 && c != '\t') || u == 127;
}

}  // namespace

std::string VisibleText(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (!IsControlByte(c)) {
      shown += c;
    } else if (u == 127) {
      shown += "^?";
    } else {
      shown += '^';
      // Adding 64 maps codes 0 to 31 onto '@' to '_': 1 becomes "^A", 27 (ESC) becomes "^[".
      shown += static_cast<char>(u + 64);
    }
  }
  return shown;
}

bool HasControlByte(std::string_view text) {
  for (char c : text) {
    if (IsControlByte(c)) return true;
  }
  return false;
}

size_t Utf8SequenceLength(std::string_view bytes, size_t at) {
  const auto lead = static_cast<unsigned char>(bytes[at]);
  if (lead < 0x80) return 1;
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the second byte's range
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // The caller must pass `at` below the size. This check comes before the continuation bytes are
  // read, so a sequence cut short returns 0 instead of reading past the view.
  if (bytes.size() - at < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    const auto c = static_cast<unsigned char>(bytes[at + i]);
    if (c < low || c > high) return 0;
    // Only the second byte has a narrower range; from the third on, any 0x80 to 0xBF is accepted.
    low = 0x80;
    high = 0xBF;
  }
  return length;
}

bool IsUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const size_t length = Utf8SequenceLength(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::string CutToCharacters(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  size_t characters = 0;
  size_t end = 0;
  // Each step counts one lead byte and skips its continuation bytes: for "éa" (C3 A9 61) with max
  // 1, end stops at 2 and "é" is kept whole.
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
