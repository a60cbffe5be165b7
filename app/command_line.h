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

/// The usage text, after "error: " + message when there is one. Exit code `exit_code`.
[[noreturn]] void ShowUsage(Run& run, const std::string& message, int exit_code = 1);

/// Ends the run with exit code 0 when a word is "--help" (the usage text) or "--version" (the
/// banner line), the first such word deciding; returns when there is none. Needs no settings,
/// so the usage text names the built-in editor.
void AnswerInformationRequest(Run& run);

/// What a word of the command line asks of the queue.
enum class QueueRequest { kNone, kFlush, kList, kDrop };

/// The first of "--flush", "--queue" and "--drop" among the words, kNone when there is none.
/// For "--drop", `entry` is the word after it (empty when there is none).
QueueRequest FindQueueRequest(const Options& options, std::string& entry);

}  // namespace quillpost
