// The header block of the message file (option -h) over arbitrary file content: what the run
// takes from it, and the header that would be sent for it, as lines and as written.
//
// Input: one byte of choices (bit 0: a recipient is already known), then the file's bytes.

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/header_block.h"
#include "mime/header_rewrite.h"
#include "mime/message_form.h"
#include "app/run.h"
#include "fuzz/fuzz_support.h"

namespace {

using quillpost::fuzz::HasLineBreakOrEnd;

// Blanks may stand before the colon ("Bcc :"), as the program reads a field name.
bool StartsField(const std::string& line, std::string_view key) {
  const size_t n = quillpost::FieldNameLength(line);
  return n > 0 && quillpost::SameFieldName(std::string_view(line).substr(0, n), key);
}

void CheckTaken(const quillpost::Message& message, bool recipient_given) {
  if (recipient_given) {
    // A recipient from the command line wins over anything in the file.
    FUZZ_CHECK(message.MailTo == "given@example.org" && !message.RecipientsFromHeader);
    FUZZ_CHECK(message.Recipients.size() == 1 && message.Recipients[0] == message.MailTo);
  } else if (message.RecipientsFromHeader) {
    FUZZ_CHECK(!message.MailTo.empty() && !message.Recipients.empty());
    for (const std::string& r : message.Recipients) {
      FUZZ_CHECK(!r.empty() && !HasLineBreakOrEnd(r));
    }
  } else {
    FUZZ_CHECK(message.MailTo.empty() && message.Recipients.empty());
  }
  for (const std::string* value : {&message.MailTo, &message.MyEmail, &message.Subject}) {
    FUZZ_CHECK(!HasLineBreakOrEnd(*value));
  }
  FUZZ_CHECK(!message.MyEmail.empty());
}

void CheckSendable(std::string_view text, const quillpost::HeaderBlock& block) {
  FUZZ_CHECK(block.body_offset <= text.size());
  const std::vector<std::string> lines =
      quillpost::SendableHeader(block.lines, {"ann@example.org", "Hi", "today", "<id@host>", {}});
  // The file's lines come first, in order, less the blind copies; nothing breaks a line.
  size_t at = 0;
  bool in_bcc = false;
  for (const std::string& line : block.lines) {
    if (!line.empty() && line[0] != ' ' && line[0] != '\t') in_bcc = StartsField(line, "Bcc");
    if (in_bcc) continue;
    FUZZ_CHECK(at < lines.size() && lines[at] == line);
    ++at;
  }
  for (const std::string& line : lines) {
    FUZZ_CHECK(!line.empty() && !StartsField(line, "Bcc"));
    FUZZ_CHECK(line.find_first_of("\r\n") == std::string::npos);
  }
}

// The header as it goes out, and as the queue keeps it: no line too long for the wire, and
// read back as a header block (as a flush reads it) it goes out the same again.
void CheckWritten(const quillpost::HeaderBlock& block) {
  const quillpost::HeaderAdditions add{"Zo\xc3\xab <ann@example.org>",
                                       "Gr\xc3\xbc\xc3\x9f"
                                       "e",
                                       "today",
                                       "<id@host>",
                                       {}};
  const std::vector<std::string> sent = quillpost::FileHeaderLines(block.lines, add);
  std::string text;
  for (const std::string& entry : sent) text += entry + "\r\n";
  for (size_t start = 0, end; start < text.size(); start = end + 2) {
    end = text.find("\r\n", start);
    FUZZ_CHECK(end - start <= 998);
  }
  text += "\r\n";
  quillpost::HeaderBlock again;
  FUZZ_CHECK(quillpost::SplitHeaderBlock(text, true, again));
  FUZZ_CHECK(again.body_offset == text.size());
  std::string text_again;
  for (const std::string& entry : quillpost::FileHeaderLines(again.lines, add)) {
    text_again += entry + "\r\n";
  }
  FUZZ_CHECK(text_again + "\r\n" == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const std::string path = quillpost::fuzz::WorkDir() + "/mail.$$$";
  quillpost::fuzz::WriteFile(path, data + 1, size - 1);
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  std::ostringstream out;
  quillpost::Run run(out, quillpost::Keyboard(-1, out));
  const bool recipient_given = data[0] & 1;
  if (recipient_given) {
    run.message.MailTo = "given@example.org";
    run.message.Recipients = {run.message.MailTo};
  }
  run.message.MyEmail = "configured@example.org";
  try {
    quillpost::GetHeaderFromFile(run, path);
    // Read twice, as after an editor run over an unchanged file: nothing changes.
    quillpost::Message first = run.message;
    quillpost::GetHeaderFromFile(run, path);
    FUZZ_CHECK(first.MailTo == run.message.MailTo && first.Recipients == run.message.Recipients);
  } catch (const quillpost::ProgramEnd&) {
    // The file can be read: only a control byte in its header ends the run.
    FUZZ_CHECK(out.str().find("reason: control byte in the header of ") != std::string::npos);
    return 0;
  }
  CheckTaken(run.message, recipient_given);

  quillpost::HeaderBlock block;
  FUZZ_CHECK(quillpost::SplitHeaderBlock(text, true, block));
  CheckSendable(text, block);
  CheckWritten(block);
  return 0;
}
