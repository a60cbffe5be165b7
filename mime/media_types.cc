#include "mime/media_types.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "console/ascii.h"
#include "console/visible_text.h"
#include "mime/encoded_words.h"

namespace quillpost {
namespace {

constexpr size_t kMaxSegment = 70;  // a continuation with its "; " still fits a folded line

std::string_view BaseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool IsFieldSeparator(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A byte that may stand as itself in an extended parameter value.
bool IsAttributeChar(uint8_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         (c != 0 && std::strchr("!#$&+-.^_`|~", c) != nullptr);
}

// Writes the value as numbered continuations of filename, each at most kMaxSegment characters
// long, cut between its units only (a character, an escape pair, a %XX).
std::string Continuations(const std::vector<std::string>& units, std::string_view first_prefix,
                          bool extended, bool quoted) {
  std::string result;
  std::string piece;
  int number = 0;
  auto flush = [&]() {
    if (!result.empty()) result += "; ";
    result += "filename*" + std::to_string(number) + (extended ? "*=" : "=");
    if (number == 0) result += first_prefix;
    result += quoted ? "\"" + piece + "\"" : piece;
    piece.clear();
    ++number;
  };
  for (const std::string& unit : units) {
    // "filename*NN*=" and quotes or the charset prefix count against the segment.
    const size_t overhead =
        13 + (quoted ? 2 : 0) + (number == 0 ? first_prefix.size() : 0) + (number >= 10 ? 1 : 0);
    if (!piece.empty() && overhead + piece.size() + unit.size() > kMaxSegment) flush();
    piece += unit;
  }
  flush();
  return result;
}

bool IsValidUtf8(std::string_view text) {
  TextClassifier classifier;
  classifier.Add(text);
  return classifier.Result().valid_utf8;
}

// Printable ASCII without "=?": readers decode that as an encoded-word even inside quotes.
bool StaysQuoted(std::string_view name) {
  for (char c : name) {
    if (c < ' ' || c >= 0x7F) return false;
  }
  return name.find("=?") == std::string_view::npos;
}

// "\"" + the name with "\" before '"' and '\' + "\"", as units that a cut may not divide.
std::vector<std::string> QuotedUnits(std::string_view name) {
  std::vector<std::string> units;
  for (char c : name) {
    units.push_back(c == '"' || c == '\\' ? std::string{'\\', c} : std::string{c});
  }
  return units;
}

// The bytes of a UTF-8 character (or a single byte that is none) percent-encoded where they
// may not stand as themselves: one unit, since a continuation cut inside a character would
// leave each piece undecodable to a reader that decodes piece by piece.
std::vector<std::string> PercentUnits(std::string_view name) {
  std::vector<std::string> units;
  for (size_t i = 0; i < name.size();) {
    const size_t length = std::max<size_t>(Utf8SequenceLength(name, i), 1);
    std::string unit;
    for (size_t j = i; j < i + length; ++j) {
      const auto c = static_cast<uint8_t>(name[j]);
      if (IsAttributeChar(c)) {
        unit.push_back(static_cast<char>(c));
      } else {
        unit += {'%', kHexDigits[c >> 4], kHexDigits[c & 0xF]};
      }
    }
    units.push_back(std::move(unit));
    i += length;
  }
  return units;
}

}  // namespace

MediaTypes::MediaTypes(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    const std::string_view content = std::string_view(line).substr(0, line.find('#'));
    std::vector<std::string_view> fields;
    for (size_t i = 0; i < content.size();) {
      if (IsFieldSeparator(content[i])) {
        ++i;
        continue;
      }
      size_t end = i;
      while (end < content.size() && !IsFieldSeparator(content[end])) ++end;
      fields.push_back(content.substr(i, end - i));
      i = end;
    }
    if (fields.empty()) continue;
    const size_t slash = fields[0].find('/');
    if (slash == 0 || slash == std::string_view::npos || slash + 1 == fields[0].size()) continue;
    for (size_t i = 1; i < fields.size(); ++i) {
      types_.emplace(AsciiLowered(fields[i]), std::string(fields[0]));
    }
  }
}

std::string MediaTypes::TypeFor(std::string_view file_name) const {
  const std::string_view name = BaseName(file_name);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return "";
  const auto found = types_.find(AsciiLowered(name.substr(dot + 1)));
  return found == types_.end() ? "" : found->second;
}

std::string AttachmentType(const MediaTypes& types, std::string_view file_name,
                           const TextClass& content, std::string_view locale_charset) {
  std::string type = types.TypeFor(file_name);
  if (!type.empty()) {
    // Text listed by its extension is labelled as the message text is; content with a NUL is
    // no text whose charset could be told.
    if (SameIgnoringCase(std::string_view(type).substr(0, 5), "text/") && !content.has_nul) {
      type += "; charset=" + ChooseCharset(content, locale_charset);
    }
    return type;
  }
  if (content.has_nul || !content.valid_utf8) return "application/octet-stream";
  return content.has_8bit ? "text/plain; charset=utf-8" : "text/plain; charset=us-ascii";
}

std::string AttachmentFileNameParameter(std::string_view path) {
  const std::string_view name = BaseName(path);
  if (StaysQuoted(name)) {
    const std::vector<std::string> units = QuotedUnits(name);
    std::string whole;
    for (const std::string& unit : units) whole += unit;
    if (whole.size() + 11 <= kMaxSegment) return "filename=\"" + whole + "\"";
    return Continuations(units, "", false, true);
  }
  const std::vector<std::string> units = PercentUnits(name);
  const std::string prefix = IsValidUtf8(name) ? "utf-8''" : "unknown-8bit''";
  std::string whole;
  for (const std::string& unit : units) whole += unit;
  if (whole.size() + prefix.size() + 10 <= kMaxSegment) return "filename*=" + prefix + whole;
  return Continuations(units, prefix, true, false);
}

std::string AttachmentNameParameter(std::string_view path) {
  const std::string_view name = BaseName(path);
  if (StaysQuoted(name)) {
    const std::string quoted = QuotedString(name);
    // After the blank folding may cut at and "name=": an ASCII name too long for its line
    // goes encoded as well, which folding can cut.
    if (PhraseFitsLines(quoted, 6)) return "name=" + quoted;
  }
  // Folding may cut before every word but the first, which shares its line with ' name="';
  // the last one has the closing quote after it.
  return "name=\"" + EncodeParameterWords(name, HeaderCharset(name), kMaxSegment + 1) + "\"";
}

}  // namespace quillpost
