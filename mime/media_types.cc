#include "mime/media_types.h"

#include <cstdint>
#include <cstring>

#include "console/ascii.h"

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
                           const TextClass& content) {
  std::string type = types.TypeFor(file_name);
  if (!type.empty()) return type;
  if (content.has_nul || !content.valid_utf8) return "application/octet-stream";
  return content.has_8bit ? "text/plain; charset=utf-8" : "text/plain; charset=us-ascii";
}

std::string AttachmentFileNameParameter(std::string_view path) {
  const std::string_view name = BaseName(path);
  bool printable = true;
  for (char c : name) {
    if (c < ' ' || c >= 0x7F) printable = false;
  }
  std::vector<std::string> units;
  if (printable) {
    for (char c : name) {
      units.push_back(c == '"' || c == '\\' ? std::string{'\\', c} : std::string{c});
    }
    std::string whole;
    for (const std::string& unit : units) whole += unit;
    if (whole.size() + 11 <= kMaxSegment) return "filename=\"" + whole + "\"";
    return Continuations(units, "", false, true);
  }
  for (char ch : name) {
    const auto c = static_cast<uint8_t>(ch);
    units.push_back(IsAttributeChar(c) ? std::string{ch}
                                       : std::string{'%', kHexDigits[c >> 4], kHexDigits[c & 0xF]});
  }
  const std::string prefix = IsValidUtf8(name) ? "utf-8''" : "unknown-8bit''";
  std::string whole;
  for (const std::string& unit : units) whole += unit;
  if (whole.size() + prefix.size() + 10 <= kMaxSegment) return "filename*=" + prefix + whole;
  return Continuations(units, prefix, true, false);
}

}  // namespace quillpost
