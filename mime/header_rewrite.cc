/*
 * Finds where a message file's header block ends and its text begins, then rewrites those header
 * lines for sending. ReadHeaderBlock reads the file in chunks and reruns SplitHeaderBlock over all
 * bytes read so far until the block ends or passes kMaxHeaderBlockBytes. FieldNameLength decides
 * which lines start a field for every function here. AppendFields makes a field's drop decision
 * hold for its continuation lines as well.
 */
#include "mime/header_rewrite.h"

#include <algorithm>
#include <array>

#include "console/ascii.h"
#include "console/files.h"

namespace quillpost {

namespace {

// Old editors mark the end of the text with it; nothing after it is header.
constexpr char kCtrlZ = 26;
constexpr size_t kReadChunk = 64 * 1024;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool IsContinuation(std::string_view line) { return !line.empty() && IsBlank(line[0]); }

bool StartsWithKey(std::string_view name, std::string_view prefix) {
  // Only the first prefix.size() characters are compared, in any case: "content-type" matches
  // "Content-", and a name shorter than the prefix never does.
  return name.size() >= prefix.size() && SameFieldName(name.substr(0, prefix.size()), prefix);
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Fields a message carries at most once (RFC 5322, section 3.6): a header file line must not
// make a second one.
bool OnceOnly(std::string_view name) {
  static constexpr std::array<std::string_view, 11> kOnce = {
      "Date", "From",       "Sender",      "Reply-To",   "To",     "Cc",
      "Bcc",  "Message-ID", "In-Reply-To", "References", "Subject"};
  return std::any_of(kOnce.begin(), kOnce.end(),
                     [name](std::string_view key) { return SameFieldName(name, key); });
}

// The field names present in `lines`.
std::vector<std::string> NamesIn(const std::vector<std::string>& lines) {
  std::vector<std::string> names;
  for (const std::string& line : lines) {
    if (size_t n = FieldNameLength(line); n > 0) names.push_back(line.substr(0, n));
  }
  return names;
}

bool Has(const std::vector<std::string>& names, std::string_view key) {
  return std::any_of(names.begin(), names.end(),
                     [key](const std::string& name) { return SameFieldName(name, key); });
}

// Appends `lines` to `out`, dropping every field `drop` says no to with its continuation lines.
template <typename Lines, typename Drop>
void AppendFields(const Lines& lines, Drop drop, std::vector<std::string>& out) {
  bool dropping = false;
  for (const std::string& line : lines) {
    if (size_t n = FieldNameLength(line); n > 0) {
      // The decision made at a field line holds for the continuation lines after it, so a dropped
      // field goes with its folded parts.
      dropping = drop(std::string_view(line).substr(0, n));
    } else if (!IsContinuation(line)) {
      dropping = false;
    }
    if (!dropping) out.push_back(line);
  }
}

}  // namespace

size_t FieldNameLength(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && line[n] != ':') {
    unsigned char c = static_cast<unsigned char>(line[n]);
    // The name stops at a control, space, DEL or non-ASCII byte. It counts only if blanks alone
    // stand between it and a colon: "Subject :x" gives 7, "Sub ject:" gives 0.
    if (c < 33 || c > 126) break;
    ++n;
  }
  // Blanks may stand between the name and its colon (RFC 5322's obsolete form, still met).
  size_t colon = n;
  while (colon < line.size() && IsBlank(line[colon])) ++colon;
  return n > 0 && colon < line.size() && line[colon] == ':' ? n : 0;
}

size_t FieldValueStart(std::string_view line) {
  const size_t n = FieldNameLength(line);
  return n == 0 ? 0 : line.find(':', n) + 1;
}

bool SameFieldName(std::string_view name, std::string_view key) {
  return SameIgnoringCase(name, key);
}

bool SplitHeaderBlock(std::string_view text, bool complete, HeaderBlock& block) {
  block = HeaderBlock{};
  if (size_t z = text.find(kCtrlZ); z != std::string_view::npos) {
    // Everything from the Ctrl+Z on is cut off and treated as the end of the file, so body_offset
    // never passes it.
    text = text.substr(0, z);
    complete = true;
  }
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find_first_of("\r\n", pos);
    // A line end still to come, or a CR whose LF may follow, means the line is not whole yet.
    if (!complete &&
        (eol == std::string_view::npos || (text[eol] == '\r' && eol + 1 == text.size()))) {
      return false;
    }
    size_t next = eol == std::string_view::npos ? text.size() : eol + 1;
    if (eol != std::string_view::npos && text[eol] == '\r' && next < text.size() &&
        text[next] == '\n') {
      ++next;
    }
    std::string_view line = text.substr(pos, std::min(eol, text.size()) - pos);
    if (line.empty()) {
      block.body_offset = next;
      return true;
    }
    size_t name_length = FieldNameLength(line);
    // A leading blank continues a field only when a line came before it. Otherwise the line, like
    // any other non-field, starts the text and stays out of the block.
    if (name_length == 0 && !(IsContinuation(line) && !block.lines.empty())) {
      block.body_offset = pos;
      return true;
    }
    if (name_length > 0) {
      std::string_view name = line.substr(0, name_length);
      block.has_mime_field = block.has_mime_field || SameFieldName(name, "MIME-Version") ||
                             StartsWithKey(name, "Content-");
    }
    block.lines.emplace_back(line);
    pos = next;
  }
  // Every line so far was a whole header line, and only more of the file can tell whether the next
  // one is a field, an empty line or text.
  if (!complete) return false;
  block.body_offset = text.size();
  return true;
}

bool ReadHeaderBlock(int fd, HeaderBlock& block) {
  block = HeaderBlock{};
  std::string start;
  std::string chunk(kReadChunk, '\0');
  for (;;) {
    // A count of 0 is the end of the file, which makes the split complete. SplitHeaderBlock then
    // always returns true, so the loop ends there at the latest.
    long n = ReadSome(fd, chunk.data(), chunk.size());
    if (n < 0) {
      block = HeaderBlock{};
      return false;
    }
    start.append(chunk.data(), static_cast<size_t>(n));
    // The split starts over from the first buffered byte after each chunk, since SplitHeaderBlock
    // keeps no state between calls.
    bool found = SplitHeaderBlock(start, n == 0, block);
    if (found && block.body_offset <= kMaxHeaderBlockBytes) return true;
    // A block that ends past the limit, or a buffer past the limit with no end found, gives an
    // empty block marked too long; this still counts as a successful read.
    if (found || start.size() > kMaxHeaderBlockBytes) {
      block = HeaderBlock{};
      block.too_long = true;
      return true;
    }
  }
}

std::vector<HeaderField> UnfoldHeaderFields(const std::vector<std::string>& lines) {
  std::vector<HeaderField> fields;
  bool open = false;  // the last line belonged to a field that a continuation may extend
  for (const std::string& line : lines) {
    if (size_t n = FieldNameLength(line); n > 0) {
      fields.push_back({line.substr(0, n), line.substr(FieldValueStart(line))});
      open = true;
    } else if (open && IsContinuation(line)) {
      // The continuation keeps its leading blank, and only its line end is gone, as RFC 5322
      // unfolding requires.
      fields.back().value += line;
    } else {
      open = false;
    }
  }
  // Trimming comes after joining: "Subject:  Hi" then " there" gives "  Hi there", then "Hi
  // there".
  for (HeaderField& field : fields) field.value = std::string(TrimBlanks(field.value));
  return fields;
}

std::vector<std::string> WithoutBlindCopies(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  AppendFields(
      lines, [](std::string_view name) { return SameFieldName(name, "Bcc"); }, out);
  return out;
}

std::vector<std::string> SendableHeader(const std::vector<std::string>& file_header_lines,
                                        const HeaderAdditions& add) {
  std::vector<std::string> out;
  out.reserve(file_header_lines.size() + add.header_lines.size() + 4);
  out = WithoutBlindCopies(file_header_lines);
  std::vector<std::string> names = NamesIn(out);
  if (!Has(names, "From")) out.push_back("From: " + add.sender);
  if (!add.subject.empty() && !Has(names, "Subject")) out.push_back("Subject: " + add.subject);
  if (!Has(names, "Date")) out.push_back("Date: " + add.date);
  if (!Has(names, "Message-ID")) out.push_back("Message-ID: " + add.message_id);
  // The names are counted again so that the header file's lines cannot repeat a field just added,
  // such as a second "Subject:".
  names = NamesIn(out);
  AppendFields(
      add.header_lines,
      [&names](std::string_view name) {
        if (SameFieldName(name, "Bcc")) return true;
        if (OnceOnly(name) && Has(names, name)) return true;
        // Each kept header-file field joins the names, so a once-only field that the header file
        // has twice is kept the first time only; other fields may repeat.
        names.emplace_back(name);
        return false;
      },
      out);
  return out;
}

std::vector<std::string> TakeContentFields(std::vector<std::string>& lines) {
  std::vector<std::string> kept;
  std::vector<std::string> content;
  AppendFields(
      lines,
      [](std::string_view name) {
        return StartsWithKey(name, "Content-") || SameFieldName(name, "MIME-Version");
      },
      kept);
  // This pass keeps only Content- fields, so MIME-Version ends up in neither list.
  AppendFields(
      lines, [](std::string_view name) { return !StartsWithKey(name, "Content-"); }, content);
  lines = std::move(kept);
  return content;
}

}  // namespace quillpost
