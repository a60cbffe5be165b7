/*
 * Opens the message file through OpenOwnRegularFile, and any failure ends the run through
 * AbortProgram with the file's path and the reason.
 */
#include "app/message_file.h"

#include "app/end_routines.h"

namespace quillpost {

void AbortCannotWrite(Run& run, const std::string& reason) {
  AbortProgram(run,
               "cannot write message file " + run.settings().TempFileName + ": " + reason + ".");
}

FileHandle OpenMessageFile(Run& run, OwnFileOpen how) {
  std::string reason;
  FileHandle file = OpenOwnRegularFile(run.settings().TempFileName, how, reason);
  if (!file.valid()) AbortCannotWrite(run, reason);
  return file;
}

}  // namespace quillpost
