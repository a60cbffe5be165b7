#pragma once

#include <string>

#include "app/run.h"
#include "console/files.h"

namespace quillpost {

/// Takes the run's lock on the message file, then fills the file from the selected sources in
/// their fixed order (standard input, the editor, the -f copy) and, with -h, takes the header
/// values from it. Returns when the message file is ready; may end the run.
void PrepareMessage(Run& run);

/// "input from StdIn, CTRL+C ends.", then standard input byte for byte into the message file,
/// up to its end (or Ctrl+C at a terminal). Standard input that is the message file itself is
/// used as it stands. A closed or unreadable standard input ends the run.
void MessageFromStdIn(Run& run);

/// Copies the -f file over the message file; a failed copy ends the run ("nothing to send!").
void MessageFromFile(Run& run);

/// Copies `source` over `target` (a source that is the target itself is left as it stands); on
/// failure writes "DosCopy error: return code = " + errno. A target that is not the caller's
/// own regular file ends the run.
bool FileCopy(Run& run, const std::string& source, const std::string& target);

}  // namespace quillpost
