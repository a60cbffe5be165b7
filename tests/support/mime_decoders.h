#pragma once

// Decoders for the MIME encodings, written independently of the encoders in app/ and strict
// about what the encoders promise, so that tests and fuzz targets can check encode-then-decode.
// Header-only: the fuzz targets use them too.

#include <string>
#include <string_view>
#include <vector>

namespace quillpost::testing {

inline int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower-case hex is never written, so it is not accepted either
}

// Splits at CR LF; fails when a CR or LF stands anywhere else or the text does not end in
// CR LF (an empty text is no lines).
inline bool SplitCrLfLines(std::string_view text, std::vector<std::string_view>& lines) {
  lines.clear();
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find("\r\n", start);
    if (end == std::string_view::npos) return false;
    const std::string_view line = text.substr(start, end - start);
    if (line.find_first_of("\r\n") != std::string_view::npos) return false;
    lines.push_back(line);
    start = end + 2;
  }
  return true;
}

// Quoted-printable to text, hard line breaks as LF.
inline bool DecodeQuotedPrintable(std::string_view encoded, std::string& text) {
  std::vector<std::string_view> lines;
  if (!SplitCrLfLines(encoded, lines)) return false;
  text.clear();
  for (std::string_view line : lines) {
    bool soft = false;
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] != '=') {
        text.push_back(line[i]);
      } else if (i + 1 == line.size()) {
        soft = true;
      } else {
        if (i + 2 >= line.size()) return false;
        const int high = HexValue(line[i + 1]);
        const int low = HexValue(line[i + 2]);
        if (high < 0 || low < 0) return false;
        text.push_back(static_cast<char>(high << 4 | low));
        i += 2;
      }
    }
    if (!soft) text.push_back('\n');
  }
  return true;
}

inline int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Base64 without line breaks; padding only at the end, the length a multiple of 4.
inline bool DecodeBase64Run(std::string_view run, std::string& bytes) {
  if (run.size() % 4 != 0) return false;
  for (size_t i = 0; i < run.size(); i += 4) {
    int pad = 0;
    unsigned bits = 0;
    for (size_t j = 0; j < 4; ++j) {
      const char c = run[i + j];
      int value = 0;
      if (c == '=') {
        if (i + 4 != run.size() || j < 2) return false;
        ++pad;
      } else {
        if (pad > 0) return false;
        value = Base64Value(c);
        if (value < 0) return false;
      }
      bits = bits << 6 | static_cast<unsigned>(value);
    }
    bytes.push_back(static_cast<char>(bits >> 16));
    if (pad < 2) bytes.push_back(static_cast<char>(bits >> 8 & 0xFF));
    if (pad < 1) bytes.push_back(static_cast<char>(bits & 0xFF));
  }
  return true;
}

// Base64 in CR LF lines to bytes.
inline bool DecodeBase64(std::string_view encoded, std::string& bytes) {
  std::vector<std::string_view> lines;
  if (!SplitCrLfLines(encoded, lines)) return false;
  std::string run;
  for (std::string_view line : lines) run += line;
  bytes.clear();
  return DecodeBase64Run(run, bytes);
}

// Undoes header folding: a CR LF followed by a blank goes, the blank stays.
inline std::string Unfold(std::string_view text) {
  std::string result;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 2 < text.size() && text[i + 1] == '\n' &&
        (text[i + 2] == ' ' || text[i + 2] == '\t')) {
      ++i;
      continue;
    }
    result.push_back(text[i]);
  }
  return result;
}

struct EncodedWord {
  std::string charset;
  std::string bytes;
};

// One "=?charset?B|Q?text?=" word; false when the word is not one.
inline bool DecodeEncodedWord(std::string_view word, EncodedWord& decoded) {
  if (word.size() < 8 || word.substr(0, 2) != "=?" || word.substr(word.size() - 2) != "?=") {
    return false;
  }
  const std::string_view inner = word.substr(2, word.size() - 4);
  const size_t q1 = inner.find('?');
  if (q1 == std::string_view::npos || q1 == 0 || q1 + 2 >= inner.size() || inner[q1 + 2] != '?') {
    return false;
  }
  const char kind = inner[q1 + 1];
  const std::string_view payload = inner.substr(q1 + 3);
  if (payload.find('?') != std::string_view::npos) return false;
  decoded.charset = std::string(inner.substr(0, q1));
  decoded.bytes.clear();
  if (kind == 'B' || kind == 'b') return DecodeBase64Run(payload, decoded.bytes);
  if (kind != 'Q' && kind != 'q') return false;
  for (size_t i = 0; i < payload.size(); ++i) {
    const char c = payload[i];
    if (c == '_') {
      decoded.bytes.push_back(' ');
    } else if (c == '=') {
      if (i + 2 >= payload.size()) return false;
      const int high = HexValue(payload[i + 1]);
      const int low = HexValue(payload[i + 2]);
      if (high < 0 || low < 0) return false;
      decoded.bytes.push_back(static_cast<char>(high << 4 | low));
      i += 2;
    } else if (c > ' ' && c < 0x7F) {
      decoded.bytes.push_back(c);
    } else {
      return false;
    }
  }
  return true;
}

// Unstructured header text (already unfolded) as a reader shows it: encoded-words decoded to
// their bytes, the blanks between two adjacent encoded-words dropped. `words` receives every
// encoded-word found, for checks on each.
inline std::string DecodeHeaderText(std::string_view text, std::vector<std::string>* words) {
  std::string result;
  std::string pending_blanks;
  bool after_encoded_word = false;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ' || text[i] == '\t') {
      pending_blanks.push_back(text[i++]);
      continue;
    }
    size_t end = i;
    while (end < text.size() && text[end] != ' ' && text[end] != '\t') ++end;
    const std::string_view word = text.substr(i, end - i);
    EncodedWord decoded;
    if (DecodeEncodedWord(word, decoded)) {
      if (!after_encoded_word) result += pending_blanks;
      result += decoded.bytes;
      if (words != nullptr) words->push_back(std::string(word));
      after_encoded_word = true;
    } else {
      result += pending_blanks;
      result += word;
      after_encoded_word = false;
    }
    pending_blanks.clear();
    i = end;
  }
  return result + pending_blanks;
}

}  // namespace quillpost::testing
