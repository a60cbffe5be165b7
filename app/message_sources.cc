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
#include "console/visible_text.h"

namespace quillpost {

namespace {

// The message file of this run's choice: "mail.$$$", else the first of "mail.1.$$$",
// "mail.2.$$$", ... in the same directory.
std::string Candidate(const std::string& base, int n) {
  if (n == 0) return base;
  const size_t slash = base.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : base.substr(0, slash + 1);
  return dir + "mail." + std::to_string(n) + ".$$$";
}

// Whether the source this run copies from is the file at `path` itself (a kept message sent
// again): then it is used as it stands.
bool SourceIs(const Run& run, const std::string& path) {
  FileStamp target, source;
  if (!StampOf(path, target)) return false;
  if (run.options().FromStdIn)
    return StampOf(0, source) && source.inode == target.inode && source.device == target.device;
  return run.options().FromFile && StampOf(run.options().InputFileName, source) &&
         source.inode == target.inode && source.device == target.device;
}

// Takes the message file and the run's lock on it before any source touches it. A file another
// run holds is never shared, and a message an earlier run kept is never overwritten by a copy
// (the editor opens "mail.$$$" again, so that it can be finished): the run takes the next free
// name instead, and says so for a kept message.
void TakeMessageLock(Run& run) {
  const std::string base = run.settings().TempFileName;
  const bool copies = run.options().FromStdIn || run.options().FromFile;
  bool told = false;
  for (int n = 0;; ++n) {
    const std::string path = Candidate(base, n);
    switch (run.MessageLock.Take(path + ".lock", 0)) {
      case RunLock::Result::kTaken:
        break;
      case RunLock::Result::kBusy:
        continue;
      case RunLock::Result::kFailed:
        AbortProgram(run, "cannot lock message file " + VisibleText(path) + ".");
    }
    if ((copies || n > 0) && HoldsSomething(path) && !SourceIs(run, path)) {
      if (!told) run.out << "earlier message kept in " << VisibleText(path) << ".\n";
      told = true;
      run.MessageLock.Release();
      continue;
    }
    run.SettingsForStartUp().TempFileName = path;
    return;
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
  std::string why;
  FileHandle in = OpenRegularFileForReading(source, why);
  int code = in.valid() ? 0 : errno;
  // A FIFO or a device would hold the run or never end: it is no message.
  if (!in.valid() && code == 0) {
    run.out << "cannot read " << VisibleText(source) << ": " << why << ".\n";
    return false;
  }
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
