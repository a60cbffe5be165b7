// The recipients that the sendmail interface's -t takes from a message's header, over any
// header: the address lists of To:, Cc: and Bcc: read with local names allowed. Each list's
// mailboxes, written back with FormatMailbox, read again as the same addresses and display
// names; the header as the program sends it (FileHeaderLines) names the same To: and Cc:
// recipients, in order, and no Bcc: field; every recipient that resolving lets through can go
// on the wire, once.
//
// Input: the message's start (its header block and perhaps some text).

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "console/ascii.h"
#include "fuzz/address_check.h"
#include "fuzz/fuzz_support.h"
#include "mime/address_list.h"
#include "mime/header_rewrite.h"
#include "mime/message_form.h"
#include "sendmail/recipients.h"
#include "smtp/envelope.h"

namespace {

using quillpost::Mailbox;

bool IsListField(const std::string& name, bool bcc_too) {
  return quillpost::SameFieldName(name, "To") || quillpost::SameFieldName(name, "Cc") ||
         (bcc_too && quillpost::SameFieldName(name, "Bcc"));
}

// A mailbox list, written as a header writes it, reads back the same.
void CheckWrittenBack(const std::vector<Mailbox>& mailboxes) {
  std::string list;
  for (const Mailbox& m : mailboxes) {
    FUZZ_CHECK(!m.address.empty());
    if (!list.empty()) list += ", ";
    list += quillpost::FormatMailbox(m.display_name, m.address, "utf-8");
  }
  quillpost::fuzz::CheckReadsBack(list, mailboxes, true);
}

// The To: and Cc: recipients of a block, as -t reads them.
std::vector<std::string> Shown(const std::vector<std::string>& lines) {
  std::vector<std::string> shown;
  for (const quillpost::HeaderField& field : quillpost::UnfoldHeaderFields(lines)) {
    if (!IsListField(field.name, false)) continue;
    for (std::string& a : quillpost::sendmail::ListedAddresses(field.value)) shown.push_back(a);
  }
  return shown;
}

// Folding may break a stretch without blanks that is too long for a line, and so an address.
bool HasOverlongStretch(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    size_t run = 0;
    for (char c : line) {
      run = c == ' ' || c == '\t' ? 0 : run + 1;
      if (run >= 990) return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  quillpost::HeaderBlock block;
  quillpost::SplitHeaderBlock(text, true, block);

  for (const quillpost::HeaderField& field : quillpost::UnfoldHeaderFields(block.lines)) {
    if (IsListField(field.name, true)) {
      CheckWrittenBack(quillpost::ParseAddressList(field.value, nullptr, true));
    }
  }

  // The header as sent: the same recipients shown, the blind copies gone.
  const quillpost::HeaderAdditions additions{.sender = "ann@example.org",
                                             .subject = "",
                                             .date = "Thu, 17 Dec 2026 10:00:00 +0100",
                                             .message_id = "<1@example.org>",
                                             .header_lines = {}};
  std::string sent;
  for (const std::string& line : quillpost::FileHeaderLines(block.lines, additions)) {
    sent += line + "\r\n";
  }
  quillpost::HeaderBlock again;
  FUZZ_CHECK(quillpost::SplitHeaderBlock(sent + "\r\n", true, again));
  for (const std::string& line : again.lines) {
    const size_t n = quillpost::FieldNameLength(line);
    FUZZ_CHECK(n == 0 || !quillpost::SameFieldName(line.substr(0, n), "Bcc"));
  }
  if (!HasOverlongStretch(block.lines)) FUZZ_CHECK(Shown(again.lines) == Shown(block.lines));

  // Resolved, every recipient can go on the wire, and none comes twice.
  const quillpost::sendmail::Aliases aliases =
      quillpost::sendmail::Aliases::Parse("root: admin, Ann <ann@example.org>\n");
  const quillpost::sendmail::Recipients resolved = quillpost::sendmail::ResolveRecipients(
      quillpost::sendmail::HeaderRecipients(block.lines), {&aliases, "example.org"});
  std::set<std::string> seen;
  for (const std::string& address : resolved.valid) {
    FUZZ_CHECK(quillpost::sendmail::IsQualified(address));
    FUZZ_CHECK(quillpost::IsSendableAddress(address));
    FUZZ_CHECK(seen.insert(quillpost::AsciiLowered(address)).second);
  }
  return 0;
}
