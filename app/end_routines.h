#pragma once

#include <string>

#include "app/run.h"

namespace quillpost {

// The ends of a run. Every stage may end the run through them, so they stand below every stage;
// they leave through ProgramEnd, which the program's entry turns into the exit code.

/// An empty line and "Aborting program, reason: " + reason; the message file stays. Exit 1.
[[noreturn]] void AbortProgram(Run& run, const std::string& reason);

/// Ends the run with "done.". With exit code 0 (the message was delivered) it first deletes the
/// message file (under the run's lock only). Any other exit code is an end that sent nothing it
/// should have: the message file stays, and "message kept in <path>." says so when this run
/// prepared it.
[[noreturn]] void FinishProgram(Run& run, int exit_code = 0);

}  // namespace quillpost
