// The writer of address fields: mailboxes with display names of any bytes (UTF-8 or not,
// specials, quotes, backslashes, blanks, "=?") and addresses from a safe grammar, written as a
// header's address field is (FormatAddressList, and FormatWrittenMailbox for one mailbox as a
// setting gives it) and folded. Every line is printable ASCII within 78 characters; read back
// with ParseAddressList, encoded-words decoded by the tests' own decoder, the list gives the
// same addresses and names, in no form that readers flag; every encoded-word is at most 75
// characters, a utf-8 one whole characters only, an unknown-8bit one no character at all.
//
// Input: one byte choosing the field, then per mailbox: a length byte, that many bytes of
// display name, and one byte choosing the address.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "console/visible_text.h"
#include "fuzz/fuzz_support.h"
#include "mime/address_list.h"
#include "mime/encoded_words.h"
#include "tests/support/mime_decoders.h"

namespace {

namespace testing = quillpost::testing;
using quillpost::Mailbox;

// An address of a few safe forms, quoted local-parts and domain literals among them, written
// as ParseAddressList gives it back.
std::string AddressFor(uint8_t choice) {
  static const char* const kLocal[] = {"ann",         "a.b",        "x+tag",     "o'brien",
                                       "\"odd one\"", "\"q\\\"x\"", "\"a,b<c\"", "_"};
  static const char* const kDomain[] = {"example.org", "[192.0.2.1]",        "x.y.z",
                                        "localhost",   "[IPv6:2001:db8::1]", "a-b.example",
                                        "e.x",         "mail.example.co.uk"};
  return std::string(kLocal[choice & 7]) + "@" + kDomain[(choice >> 3) & 7];
}

// An encoded-word keeps to its limits and its charset's label tells the truth.
void CheckWord(const std::string& word) {
  FUZZ_CHECK(word.size() <= 75);
  testing::EncodedWord decoded;
  FUZZ_CHECK(testing::DecodeEncodedWord(word, decoded));
  if (decoded.charset == "utf-8") FUZZ_CHECK(quillpost::IsUtf8(decoded.bytes));
  if (decoded.charset == "us-ascii") {
    for (char c : decoded.bytes) FUZZ_CHECK(static_cast<uint8_t>(c) < 0x80);
  }
  if (decoded.charset == "unknown-8bit") {
    // No character a reader could show, not even an ASCII one, starts in it.
    const std::string& b = decoded.bytes;
    for (size_t i = 0; i < b.size(); ++i) {
      for (size_t length = 1; length <= 4 && i + length <= b.size(); ++length) {
        FUZZ_CHECK(!quillpost::IsUtf8(b.substr(i, length)));
      }
    }
  }
}

// The name as a reader shows it, each encoded-word checked.
std::string ReadName(const std::string& display_name) {
  std::vector<std::string> words;
  const std::string name = testing::DecodeHeaderText(display_name, &words);
  for (const std::string& word : words) CheckWord(word);
  return name;
}

// Folds the value into the field and reads it back: lines within limits, the list as parsed.
std::vector<Mailbox> FoldAndRead(const std::string& field, const std::string& value) {
  const std::string folded = quillpost::FoldHeaderLine(field, value);
  std::vector<std::string_view> lines;
  FUZZ_CHECK(testing::SplitCrLfLines(folded, lines));
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    FUZZ_CHECK(line.size() <= 78);
    FUZZ_CHECK(line.find_first_not_of(' ') != std::string_view::npos);
    if (i > 0) FUZZ_CHECK(line[0] == ' ');
    for (char c : line) FUZZ_CHECK(c >= ' ' && c <= '~');
  }
  const std::string unfolded = testing::Unfold(folded.substr(0, folded.size() - 2));
  FUZZ_CHECK(unfolded.substr(0, field.size() + 2) == field + ": ");
  std::vector<std::string> unreadable;
  quillpost::ListForm form;
  std::vector<Mailbox> read =
      quillpost::ParseAddressList(unfolded.substr(field.size() + 2), &unreadable, false, &form);
  FUZZ_CHECK(unreadable.empty());
  FUZZ_CHECK(!form.obsolete && !form.group);
  return read;
}

std::string_view Trimmed(std::string_view text) {
  const size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

// One mailbox as a setting writes it, "name <address>": one mailbox read back, its name the
// text before "<" (unless it holds quotes, which may make it one quoted string).
void CheckWrittenMailbox(const std::string& field, const Mailbox& mailbox) {
  if (mailbox.display_name.find('<') != std::string::npos) return;
  const std::string value = mailbox.display_name + " <" + mailbox.address + ">";
  const std::vector<Mailbox> read =
      FoldAndRead(field, quillpost::FormatWrittenMailbox(value, field.size()));
  FUZZ_CHECK(read.size() == 1);
  FUZZ_CHECK(read[0].address == mailbox.address);
  const std::string_view name = Trimmed(mailbox.display_name);
  const std::string shown = ReadName(read[0].display_name);
  if (name.find('"') == std::string_view::npos) FUZZ_CHECK(shown == name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const char* const kFields[] = {"From", "To", "Cc", "Reply-To", "Resent-Sender", "Bcc"};
  const std::string field = kFields[data[0] % 6];
  std::vector<Mailbox> mailboxes;
  for (size_t at = 1; at < size;) {
    const size_t length = std::min<size_t>(data[at], size - at - 1);
    const std::string name(reinterpret_cast<const char*>(data) + at + 1, length);
    at += 1 + length;
    const uint8_t choice = at < size ? data[at++] : 0;
    mailboxes.push_back({name, AddressFor(choice)});
  }
  const std::vector<Mailbox> read =
      FoldAndRead(field, quillpost::FormatAddressList(mailboxes, field.size()));
  FUZZ_CHECK(read.size() == mailboxes.size());
  for (size_t i = 0; i < read.size(); ++i) {
    FUZZ_CHECK(read[i].address == mailboxes[i].address);
    FUZZ_CHECK(ReadName(read[i].display_name) == mailboxes[i].display_name);
  }
  if (!mailboxes.empty()) CheckWrittenMailbox(field, mailboxes.front());
  return 0;
}
