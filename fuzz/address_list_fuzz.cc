// The address-list parser: no crash on any input; every address it gives is non-empty, holds
// an "@" and, outside quotes, no blank, '<', '>' or control byte; formatting the mailboxes it
// gives and reading them again, as a plain list and folded into a header line, gives the same
// addresses and display names (encoded names decoded by the test's own decoder).
//
// Input: the header value.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/address_check.h"
#include "fuzz/fuzz_support.h"
#include "mime/address_list.h"
#include "mime/encoded_words.h"

namespace {

void CheckAddress(const std::string& address) {
  FUZZ_CHECK(!address.empty());
  FUZZ_CHECK(address.find('@') != std::string::npos);
  bool quoted = false;
  for (size_t i = 0; i < address.size(); ++i) {
    const auto c = static_cast<uint8_t>(address[i]);
    if (quoted && c == '\\') {
      ++i;
      FUZZ_CHECK(i < address.size());
      continue;
    }
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    if (!quoted) FUZZ_CHECK(c > ' ' && c != 0x7F && c != '<' && c != '>');
  }
  FUZZ_CHECK(!quoted);
}

size_t LongestRunWithoutBlanks(const std::string& text) {
  size_t longest = 0;
  size_t run = 0;
  for (char c : text) {
    run = c == ' ' || c == '\t' ? 0 : run + 1;
    if (run > longest) longest = run;
  }
  return longest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::vector<quillpost::Mailbox> mailboxes = quillpost::ParseAddressList(text);
  std::string list;
  for (const quillpost::Mailbox& m : mailboxes) {
    CheckAddress(m.address);
    if (!list.empty()) list += ", ";
    list += quillpost::FormatMailbox(m.display_name, m.address, "utf-8");
  }
  quillpost::fuzz::CheckReadsBack(list, mailboxes);
  // Folded into a header line it still reads the same, unless a stretch without blanks is
  // so long that folding had to add a blank inside it.
  if (LongestRunWithoutBlanks(list) < 990) {
    const std::string folded = quillpost::FoldHeaderLine("To", list);
    quillpost::fuzz::CheckReadsBack(folded.substr(3), mailboxes);
  }
  return 0;
}
