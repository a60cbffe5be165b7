// The header block of the message file (option -h) over arbitrary file content.
//
// Input: one byte of choices (bit 0: a recipient is already known), then the file's bytes.

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "app/header_block.h"
#include "app/run.h"
#include "fuzz/fuzz_support.h"

namespace {

using quillpost::fuzz::HasLineBreakOrEnd;

constexpr size_t kMaxLine = 255;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const std::string path = quillpost::fuzz::WorkDir() + "/mail.$$$";
  quillpost::fuzz::WriteFile(path, data + 1, size - 1);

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
  } catch (const quillpost::ProgramEnd&) {
    // Only a file that cannot be read ends the run, and this one can.
    FUZZ_CHECK(false);
  }
  if (recipient_given) FUZZ_CHECK(run.message.MailTo == "given@example.org");
  // Whatever the file held, the recipient is the list's only entry once one was taken.
  if (!run.message.Recipients.empty()) {
    FUZZ_CHECK(run.message.Recipients.size() == 1 &&
               run.message.Recipients[0] == run.message.MailTo);
  }
  for (const std::string* value :
       {&run.message.MailTo, &run.message.MyEmail, &run.message.Subject}) {
    FUZZ_CHECK(value->size() <= kMaxLine && !HasLineBreakOrEnd(*value));
  }
  return 0;
}
