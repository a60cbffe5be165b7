#pragma once

#include <string>

#include "app/run.h"

namespace quillpost {

/// Takes the run's lock on the message file, then fills the file from the selected sources in
/// their fixed order (standard input, the editor, the -f copy) and, with -h, takes the header
/// values from it. Returns when the message file is ready; may end the run.
void PrepareMessage(Run& run);

/// "input from StdIn, CTRL+C ends.", then standard input byte for byte into the message file,
/// up to its end, a byte 26 or Ctrl+C.
void MessageFromStdIn(Run& run);

/// Ends the run because the message file cannot be written: "cannot write message file <path>:
/// <reason>.".
[[noreturn]] void AbortCannotWrite(Run& run, int err);

/// Copies the -f file over the message file; a failed copy ends the run ("nothing to send!").
void MessageFromFile(Run& run);

/// Copies `source` over `target`; on failure writes "DosCopy error: return code = " + errno.
bool FileCopy(Run& run, const std::string& source, const std::string& target);

}  // namespace quillpost
