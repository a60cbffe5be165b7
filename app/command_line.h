#pragma once

#include <string>
#include <vector>

#include "app/run.h"

namespace quillpost {

/// The words of a command line: every argument split at runs of codes 0 to 32, each word cut
/// to 255 characters. Quotation marks are ordinary characters.
std::vector<std::string> SplitWords(int argc, char** argv);

/// Options, recipient or "@" list, subject and the prompts for what is missing. May end the
/// run (usage text, or a list that cannot be loaded).
void ParseCommandLine(Run& run);

/// The usage text, after "error: " + message when there is one. Exit code 1.
[[noreturn]] void ShowUsage(Run& run, const std::string& message);

}  // namespace quillpost
