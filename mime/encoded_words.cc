#include "mime/encoded_words.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "console/ascii.h"
#include "console/process.h"
#include "console/visible_text.h"
#include "mime/base64.h"
#include "mime/text_class.h"

namespace quillpost {
namespace {

constexpr size_t kMaxEncodedWord = 75;
constexpr size_t kMaxLine = 78;
constexpr size_t kHardMaxLine = 998;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsAtext(char c) { return IsAlnum(c) || (c != '\0' && std::strchr("!#$%&'*+-/=?^_`{|}~", c)); }

bool LooksEncoded(std::string_view word) {
  return word.size() >= 4 && word.substr(0, 2) == "=?" && word.substr(word.size() - 2) == "?=";
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

enum class Context { kText, kPhrase };

// Whether Q writes the byte as itself; a space becomes "_", everything else "=XX".
bool QLiteral(uint8_t c, Context context) {
  if (context == Context::kPhrase) return IsAlnum(c) || (c != 0 && std::strchr("!*+-/", c));
  return c > ' ' && c < 0x7F && c != '=' && c != '?' && c != '_';
}

size_t QLength(uint8_t c, Context context) { return QLiteral(c, context) || c == ' ' ? 1 : 3; }

void AppendQ(std::string_view bytes, Context context, std::string& out) {
  for (char ch : bytes) {
    const auto c = static_cast<uint8_t>(ch);
    if (QLiteral(c, context)) {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('_');
    } else {
      out.push_back('=');
      out.push_back(kHexDigits[c >> 4]);
      out.push_back(kHexDigits[c & 0xF]);
    }
  }
}

void AppendB(std::string_view bytes, std::string& out) { AppendBase64(bytes, out); }

size_t BLength(size_t bytes) { return (bytes + 2) / 3 * 4; }

// Lengths of the pieces no encoded-word may cut: a UTF-8 lead byte with the continuation
// bytes that follow it (at most as many as it announces), or one byte for other charsets.
std::vector<size_t> Units(std::string_view bytes, bool utf8) {
  std::vector<size_t> units;
  for (size_t i = 0; i < bytes.size();) {
    size_t length = 1;
    if (utf8) {
      const auto lead = static_cast<uint8_t>(bytes[i]);
      const size_t want = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
      while (length < want && i + length < bytes.size() &&
             (static_cast<uint8_t>(bytes[i + length]) & 0xC0) == 0x80) {
        ++length;
      }
    }
    units.push_back(length);
    i += length;
  }
  return units;
}

// The bytes as encoded-words in one charset, separated by single spaces; the first word at
// most `first_max` characters long (it may have to share its line with the field's name or
// a parameter's name), the others at most `max_word`.
std::string EncodeRun(std::string_view bytes, std::string_view charset, Context context,
                      size_t first_max, size_t max_word) {
  size_t q_total = 0;
  for (char c : bytes) q_total += QLength(static_cast<uint8_t>(c), context);
  const bool use_q = q_total <= BLength(bytes.size());
  const size_t overhead = charset.size() + 7;  // "=?" charset "?Q?" ... "?="
  const size_t full_budget = overhead < max_word ? max_word - overhead : 0;
  size_t budget = overhead < first_max ? first_max - overhead : 0;

  std::string out;
  size_t word_start = 0;  // of the bytes in the word being filled
  size_t word_bytes = 0;
  size_t q_length = 0;
  auto flush = [&]() {
    if (!out.empty()) out.push_back(' ');
    out.append("=?").append(charset).append(use_q ? "?Q?" : "?B?");
    const std::string_view piece = bytes.substr(word_start, word_bytes);
    if (use_q) {
      AppendQ(piece, context, out);
    } else {
      AppendB(piece, out);
    }
    out.append("?=");
    budget = full_budget;
    word_start += word_bytes;
    word_bytes = 0;
    q_length = 0;
  };
  size_t at = 0;
  for (size_t unit : Units(bytes, EqualsIgnoringCase(charset, "utf-8"))) {
    size_t unit_q = 0;
    for (size_t i = 0; i < unit; ++i) {
      unit_q += QLength(static_cast<uint8_t>(bytes[at + i]), context);
    }
    const size_t grown = use_q ? q_length + unit_q : BLength(word_bytes + unit);
    if (word_bytes > 0 && grown > budget) flush();
    word_bytes += unit;
    q_length += unit_q;
    at += unit;
  }
  if (word_bytes > 0) flush();
  return out;
}

// The bytes as encoded-words. Text labelled unknown-8bit (neither UTF-8 nor the locale's
// charset, such as UTF-8 cut inside a character) is still mostly readable UTF-8: its
// well-formed stretches go into utf-8 words of their own, whole characters each, and only the
// bytes that no charset can be named for are labelled unknown-8bit.
std::string EncodeWords(std::string_view bytes, std::string_view charset, Context context,
                        size_t first_max = kMaxEncodedWord, size_t max_word = kMaxEncodedWord) {
  if (!EqualsIgnoringCase(charset, "unknown-8bit")) {
    return EncodeRun(bytes, charset, context, first_max, max_word);
  }
  std::string out;
  size_t start = 0;
  while (start < bytes.size()) {
    const bool valid = Utf8SequenceLength(bytes, start) > 0;
    size_t end = start;
    while (end < bytes.size()) {
      const size_t length = Utf8SequenceLength(bytes, end);
      if ((length > 0) != valid) break;
      end += valid ? length : 1;
    }
    const std::string_view piece = bytes.substr(start, end - start);
    if (!out.empty()) out.push_back(' ');
    out += EncodeRun(piece, valid ? "utf-8" : charset, context, start == 0 ? first_max : max_word,
                     max_word);
    start = end;
  }
  return out;
}

// Whether a word of unstructured text may stand as it is: printable ASCII and not readable as
// an encoded-word.
bool StaysAsItIs(std::string_view word) {
  for (char c : word) {
    if (c <= ' ' || c >= 0x7F) return false;
  }
  return !LooksEncoded(word);
}

// The text with everything from `from` on as encoded-words. The first line holds the field's
// name, its colon and a blank too: `name_length` + 2 characters.
std::string EncodeFrom(std::string_view text, size_t from, std::string_view charset,
                       size_t name_length) {
  const size_t first_max = from == 0 && name_length + 2 < kMaxLine
                               ? std::min(kMaxEncodedWord, kMaxLine - name_length - 2)
                               : kMaxEncodedWord;
  return std::string(text.substr(0, from)) +
         EncodeWords(text.substr(from), charset, Context::kText, first_max);
}

}  // namespace

std::string EncodeHeaderText(std::string_view text, std::string_view charset, size_t name_length) {
  // The text goes as folding will cut it: stretches of blanks and the word after them (the
  // last one with the blanks after it too), each of which must fit a line of its own. The
  // first stretch also has the blank after the header name's colon before it.
  size_t i = 0;
  size_t previous_run = 0;  // where the blanks before the previous word began
  while (true) {
    const size_t run = i;
    while (i < text.size() && IsBlank(text[i])) ++i;
    // Encoding starts one blank into the run; the rest of the run goes into the words, so
    // no stretch is longer than an encoded-word and its blank.
    auto from = [](size_t run_start) { return run_start == 0 ? 0 : run_start + 1; };
    // The first stretch shares its line with the field's name, its colon and a blank.
    auto lead = [name_length](size_t run_start) { return run_start == 0 ? name_length + 2 : 0; };
    if (i == text.size()) {
      // Blanks only cannot be folded at all: they would make a line of blanks.
      const bool blanks_only = run == 0 && i > 0;
      if (blanks_only || i - previous_run + lead(previous_run) > kMaxLine) {
        return EncodeFrom(text, from(previous_run), charset, name_length);
      }
      return std::string(text);
    }
    size_t end = i;
    while (end < text.size() && !IsBlank(text[end])) ++end;
    if (!StaysAsItIs(text.substr(i, end - i)) || end - run + lead(run) > kMaxLine) {
      return EncodeFrom(text, from(run), charset, name_length);
    }
    previous_run = run;
    i = end;
  }
}

std::string HeaderCharset(std::string_view text) {
  TextClassifier classifier;
  classifier.Add(text);
  return ChooseCharset(classifier.Result(), LocaleCharset());
}

std::string EncodePhrase(std::string_view name, std::string_view charset, size_t lead) {
  if (name.empty()) return "";
  const size_t first_room = lead < kMaxLine ? kMaxLine - lead : 0;
  auto encoded = [&] {
    return EncodeWords(name, charset, Context::kPhrase, std::min(first_room, kMaxEncodedWord));
  };
  bool atoms = name.front() != ' ' && name.back() != ' ';
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c < ' ' || c >= 0x7F) return encoded();
    if (c == ' ' ? i == 0 || name[i - 1] == ' ' : !IsAtext(c)) atoms = false;
    // A reader decodes a word that starts like an encoded-word, in quotes too (where it also
    // reports the quotes as broken): such text can only go encoded.
    if (c == '=' && i + 1 < name.size() && name[i + 1] == '?') return encoded();
  }
  const std::string phrase = atoms ? std::string(name) : QuotedString(name);
  // A stretch that folding could not cut goes as encoded-words, which can be.
  return PhraseFitsLines(phrase, lead) ? phrase : encoded();
}

std::string QuotedString(std::string_view text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

bool PhraseFitsLines(std::string_view phrase, size_t lead) {
  // Folding cuts only before a run of blanks that a non-blank follows.
  size_t stretch_start = 0;
  for (size_t i = 1; i <= phrase.size(); ++i) {
    if (i < phrase.size()) {
      if (!IsBlank(phrase[i]) || IsBlank(phrase[i - 1])) continue;
      const size_t next = phrase.find_first_not_of(" \t", i);
      if (next == std::string_view::npos) continue;
    }
    const size_t room = stretch_start == 0 ? (lead < kMaxLine ? kMaxLine - lead : 0) : kMaxLine;
    if (i - stretch_start > room) return false;
    stretch_start = i;
  }
  return true;
}

std::string EncodeParameterWords(std::string_view text, std::string_view charset, size_t max_word) {
  return EncodeWords(text, charset, Context::kPhrase, max_word, max_word);
}

std::string FoldHeaderLine(std::string_view name, std::string_view value) {
  std::string line;
  line.reserve(name.size() + value.size() + 8);
  line.append(name).append(": ").append(value);
  // Never right after the colon: a field's line holds at least the first word of its value,
  // or readers take the fold for part of the value.
  const size_t first_fold = name.size() + 2;

  std::string out;
  size_t length = 0;  // of the output line being written
  // Appends a stretch, breaking it where a line would pass the hard limit.
  auto append = [&](std::string_view piece) {
    for (char c : piece) {
      if (length == kHardMaxLine) {
        out.append("\r\n ");
        length = 1;
      }
      out.push_back(c);
      ++length;
    }
  };
  // Stretches run from one fold point to the next: the first blank of a run of blanks that a
  // non-blank follows (so no line is blanks only).
  size_t start = 0;
  while (start < line.size()) {
    size_t end = start + 1;
    while (end < line.size()) {
      if (end >= first_fold && IsBlank(line[end]) && !IsBlank(line[end - 1])) {
        size_t next = end;
        while (next < line.size() && IsBlank(line[next])) ++next;
        if (next < line.size()) break;
      }
      ++end;
    }
    if (start > 0 && length + (end - start) > kMaxLine) {
      out.append("\r\n");
      length = 0;
    }
    append(std::string_view(line).substr(start, end - start));
    start = end;
  }
  out.append("\r\n");
  return out;
}

std::string FoldedField(std::string_view name, std::string_view value) {
  std::string line = FoldHeaderLine(name, value);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

}  // namespace quillpost
