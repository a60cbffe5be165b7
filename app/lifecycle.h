#pragma once

#include <string>
#include <vector>

#include "app/run.h"

namespace quillpost {

/// A "--help" or "--version" answer (which ends the run), else the banner, the settings and
/// the settings line, a queue request's answer (which ends the run), the command line, the
/// header and footer lists, in this order. May end the run.
void StartUp(Run& run);

/// The whole program: the main sequence, with every end turned into an exit code.
int RunProgram(int argc, char** argv);

}  // namespace quillpost
