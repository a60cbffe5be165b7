#pragma once

#include <string>

#include "app/run.h"
#include "console/files.h"

namespace quillpost {

/// Ends the run because the message file cannot be written: "cannot write message file <path>:
/// <reason>.".
[[noreturn]] void AbortCannotWrite(Run& run, const std::string& reason);

/// Opens the message file, the run's own private regular file (see OpenOwnRegularFile), or
/// ends the run with AbortCannotWrite.
FileHandle OpenMessageFile(Run& run, OwnFileOpen how);

}  // namespace quillpost
