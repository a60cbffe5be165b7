#include "app/message_sources.h"

#include <cstring>
#include <ostream>

#include "app/composition.h"
#include "app/header_block.h"
#include "app/lifecycle.h"
#include "console/files.h"

namespace quillpost {

namespace {

constexpr int kLockWaitSeconds = 60;

void TakeMessageLock(Run& run) {
  switch (run.MessageLock.Take(run.TempFileName + ".lock", kLockWaitSeconds)) {
    case RunLock::Result::kTaken:
      return;
    case RunLock::Result::kBusy:
      AbortProgram(run, "message file " + run.TempFileName + " is in use by another run");
    case RunLock::Result::kFailed:
      AbortProgram(run, "cannot lock message file " + run.TempFileName + ".");
  }
}

}  // namespace

void AbortCannotWrite(Run& run, int err) {
  AbortProgram(run,
               "cannot write message file " + run.TempFileName + ": " + std::strerror(err) + ".");
}

void PrepareMessage(Run& run) {
  TakeMessageLock(run);
  if (run.FromStdIn) MessageFromStdIn(run);
  if (run.UseEditor) EditMessage(run);
  if (run.FromFile) MessageFromFile(run);
  if (run.HeaderFromFile) GetHeaderFromFile(run, run.TempFileName);
}

void MessageFromStdIn(Run& run) {
  run.out << "input from StdIn, CTRL+C ends.\n" << std::flush;
  FileHandle file = CreatePrivateFile(run.TempFileName);
  if (!file.valid()) AbortCannotWrite(run, errno);
  // A message cut short by a failed read or write is never sent as if it were whole.
  int err = CopyStandardInput(file.get());
  run.out << "\n";
  if (err != 0 || !file.Close()) AbortCannotWrite(run, err != 0 ? err : errno);
}

void MessageFromFile(Run& run) {
  if (!FileCopy(run, run.InputFileName, run.TempFileName)) AbortProgram(run, "nothing to send!");
}

bool FileCopy(Run& run, const std::string& source, const std::string& target) {
  int code = CopyFileOver(source, target);
  if (code != 0) run.out << "DosCopy error: return code = " << code << "\n";
  return code == 0;
}

}  // namespace quillpost
