/*
 * Reads an aliases file into a map from lower-cased local name to its addresses. Load reads a
 * regular file of under 4 MiB whole. Parse splits the text into lines, and each kept line into a
 * name and an address list through ListedAddresses. Find lowers the name the same way and falls
 * back to the default line's addresses.
 */
#include "sendmail/aliases.h"

#include <cerrno>
#include <cstring>

#include "console/ascii.h"
#include "console/files.h"
#include "mime/address_list.h"
#include "mime/line_list.h"

namespace quillpost::sendmail {

namespace {

// An aliases file is a short list; anything far larger is no such file.
constexpr size_t kMaxFileBytes = 4 << 20;

// A CR LF pair counts as one line end, and a lone CR or LF as one each. Blank lines come out empty
// for Parse to skip, and a final line end adds no empty line: "a\r\nb\rc" gives a, b and c.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    if (end + 1 < text.size() && text[end] == '\r' && text[end + 1] == '\n') ++end;
    start = end + 1;
  }
  return lines;
}

}  // namespace

std::vector<std::string> ListedAddresses(std::string_view list) {
  std::vector<std::string> unreadable;
  std::vector<std::string> addresses;
  // The mailboxes that could be read come first; the members that could not be read follow,
  // trimmed, and any that trim to empty are dropped.
  for (const Mailbox& mailbox : ParseAddressList(list, &unreadable, true)) {
    addresses.push_back(mailbox.address);
  }
  for (const std::string& text : unreadable) {
    std::string member = TrimControls(text);
    if (!member.empty()) addresses.push_back(member);
  }
  return addresses;
}

Aliases Aliases::Parse(std::string_view text) {
  Aliases aliases;
  for (std::string_view line : SplitLines(text)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = AsciiLowered(TrimControls(std::string(line.substr(0, colon))));
    if (name.empty()) continue;
    std::vector<std::string> addresses = ListedAddresses(line.substr(colon + 1));
    if (name == "default") {
      // Only the first default line sets the addresses; a later one is ignored.
      if (!aliases.has_default_) aliases.default_ = std::move(addresses);
      aliases.has_default_ = true;
    } else {
      // emplace leaves an existing key alone, so the first line of a name wins, as with default.
      aliases.names_.emplace(name, std::move(addresses));
    }
  }
  return aliases;
}

bool Aliases::Load(const std::string& path, Aliases& aliases, std::string& reason) {
  // A FIFO or a device would hold the run (cron's, say) or never end.
  FileHandle file = OpenRegularFileForReading(path, reason);
  if (!file.valid()) return false;
  std::string text;
  char block[8192];
  long n;
  // Reading stops once 4 MiB is gathered. The loop then ends with n > 0, which below counts as too
  // large even if the file ended exactly there.
  while ((n = ReadSome(file.get(), block, sizeof block)) > 0 && text.size() < kMaxFileBytes) {
    text.append(block, static_cast<size_t>(n));
  }
  if (n == 0 && text.size() < kMaxFileBytes) {
    aliases = Parse(text);
    return true;
  }
  // Here n >= 0 means the size limit stopped the loop; n < 0 keeps the errno of the failed read.
  if (n >= 0) errno = EFBIG;
  reason = std::strerror(errno);
  return false;
}

const std::vector<std::string>* Aliases::Find(std::string_view name) const {
  // Lowered the same way as the keys Parse stored.
  auto it = names_.find(AsciiLowered(name));
  if (it != names_.end()) return &it->second;
  return has_default_ ? &default_ : nullptr;
}

}  // namespace quillpost::sendmail
