#pragma once

#include <string>
#include <vector>

#include "app/run.h"

namespace quillpost {

inline constexpr const char* kProductName = "Quillpost program OS/2";
inline constexpr const char* kVersionText = "0.7beta1";

/// A "--help" or "--version" answer (which ends the run), else the banner, the settings and
/// the settings line, a queue request's answer (which ends the run), the command line, the header and footer lists and the resolver, in this
/// order. May end the run.
void StartUp(Run& run);

/// An empty line and "Aborting program, reason: " + reason; the message file stays. Exit 1.
[[noreturn]] void AbortProgram(Run& run, const std::string& reason);

/// Ends the run with "done.". With exit code 0 (the message was delivered) it first deletes the
/// message file (under the run's lock only). Any other exit code is an end that sent nothing it
/// should have: the message file stays, and "message kept in <path>." says so when this run
/// prepared it.
[[noreturn]] void FinishProgram(Run& run, int exit_code = 0);

/// The whole program: the main sequence, with every end turned into an exit code.
int RunProgram(int argc, char** argv);

}  // namespace quillpost
