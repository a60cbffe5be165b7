#include "app/message_sources.h"

#include <cerrno>
#include <cstring>
#include <ostream>

#include "app/composition.h"
#include "app/end_routines.h"
#include "app/header_block.h"
#include "app/message_file.h"
#include "console/files.h"
#include "console/process.h"

namespace quillpost {

namespace {

constexpr int kLockWaitSeconds = 60;

void TakeMessageLock(Run& run) {
  switch (run.MessageLock.Take(run.settings().TempFileName + ".lock", kLockWaitSeconds)) {
    case RunLock::Result::kTaken:
      return;
    case RunLock::Result::kBusy:
      AbortProgram(run,
                   "message file " + run.settings().TempFileName + " is in use by another run");
    case RunLock::Result::kFailed:
      AbortProgram(run, "cannot lock message file " + run.settings().TempFileName + ".");
  }
}

// Keeps the class of the text just copied into the message file, with the file's stamp.
void RememberCopiedText(Run& run, int file_fd, const TextClassifier& text) {
  FileStamp stamp;
  if (StampOf(file_fd, stamp)) {
    run.message.Copied = CopiedText{text, stamp};
  } else {
    run.message.Copied.reset();
  }
}

}  // namespace

void PrepareMessage(Run& run) {
  TakeMessageLock(run);
  if (run.options().FromStdIn) MessageFromStdIn(run);
  if (run.options().UseEditor) EditMessage(run);
  if (run.options().FromFile) MessageFromFile(run);
  if (run.options().HeaderFromFile) GetHeaderFromFile(run, run.settings().TempFileName);
}

void MessageFromStdIn(Run& run) {
  run.out << "input from StdIn, CTRL+C ends.\n" << std::flush;
  auto cannot_read = [&run](int err) {
    AbortProgram(run, std::string("cannot read standard input: ") + std::strerror(err) + ".");
  };
  // A closed standard input reads as empty, and an empty mail is not what was asked for.
  if (StandardInputWasClosed()) cannot_read(EBADF);
  FileHandle file = OpenMessageFile(run, OwnFileOpen::kWrite);
  InputCopy copy;
  // Standard input that is the message file itself (a kept message sent again) is used as it
  // stands: emptying it first would leave nothing to send.
  if (!SameFile(0, file.get())) {
    if (!Truncate(file.get())) AbortCannotWrite(run, std::strerror(errno));
    TextClassifier text;
    copy = CopyStandardInput(file.get(),
                             [&text](const char* data, size_t size) { text.Add(data, size); });
    RememberCopiedText(run, file.get(), text);
  }
  run.out << "\n";
  // A message cut short by a failed read or write is never sent as if it were whole.
  if (copy.read_error != 0) cannot_read(copy.read_error);
  if (copy.write_error != 0) AbortCannotWrite(run, std::strerror(copy.write_error));
  if (!file.Close()) AbortCannotWrite(run, std::strerror(errno));
}

void MessageFromFile(Run& run) {
  if (!FileCopy(run, run.options().InputFileName, run.settings().TempFileName))
    AbortProgram(run, "nothing to send!");
}

bool FileCopy(Run& run, const std::string& source, const std::string& target) {
  FileHandle in = OpenNonDirectoryForReading(source);
  int code = in.valid() ? 0 : errno;
  if (code == 0) {
    std::string reason;
    FileHandle out = OpenOwnRegularFile(target, OwnFileOpen::kWrite, reason);
    if (!out.valid()) {
      AbortProgram(run, "cannot write message file " + target + ": " + reason + ".");
    }
    // A source that is the target is not copied, so its text is not seen.
    const bool copied = !SameFile(in.get(), out.get());
    TextClassifier text;
    code = CopyFileOver(in.get(), out.get(),
                        [&text](const char* data, size_t size) { text.Add(data, size); });
    if (code == 0 && copied) RememberCopiedText(run, out.get(), text);
    if (code == 0 && !out.Close()) code = errno;
  }
  if (code != 0) run.out << "DosCopy error: return code = " << code << "\n";
  return code == 0;
}

}  // namespace quillpost
