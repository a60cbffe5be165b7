#include "app/end_routines.h"

#include <ostream>

#include "console/visible_text.h"

namespace quillpost {

void AbortProgram(Run& run, const std::string& reason) {
  run.out << "\n"
          << "Aborting program, reason: " << reason << "\n"
          << std::flush;
  run.MessageLock.Release();
  throw ProgramEnd{1};
}

void FinishProgram(Run& run, int exit_code) {
  if (exit_code == 0) {
    // Another run's message file is never removed: without our lock, try once to take it.
    const std::string& path = run.settings().TempFileName;
    bool ours = run.MessageLock.Held() ||
                run.MessageLock.Take(path + ".lock", 0) == RunLock::Result::kTaken;
    if (!ours || !DeleteFile(path)) {
      run.out << "cannot delete tmp file " << VisibleText(path) << ".\n";
    }
  } else if (run.MessageLock.Held()) {
    // Only a delivered message is deleted; one this run prepared stays, and the user is told.
    run.out << "message kept in " << VisibleText(run.settings().TempFileName) << ".\n";
  }
  run.MessageLock.Release();
  run.message.Recipients.clear();
  run.out << "done.\n" << std::flush;
  throw ProgramEnd{exit_code};
}

}  // namespace quillpost
