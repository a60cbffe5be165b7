#pragma once

#include <string>

#include "console/secret_string.h"

namespace quillpost {

/// Whether standard output is a terminal (where a line may be rewritten in place).
bool StandardOutputIsTerminal();

/// The character set of the user's locale (LC_CTYPE from the environment), e.g. "UTF-8" or
/// "ISO-8859-1"; asked without changing the program's own locale.
std::string LocaleCharset();

/// This process's id, for texts that must differ between runs.
long ProcessId();

/// Opens /dev/null on any of the descriptors 0, 1 and 2 that is closed, so that no file or
/// connection opened later takes its number and receives output meant for the console.
void EnsureStandardDescriptors();

/// Whether standard input was closed when EnsureStandardDescriptors ran: reading it then means
/// reading nothing, which is no message.
bool StandardInputWasClosed();

/// Runs the editor on `path` and waits for it. The editor is started directly, as the program
/// `editor` with the one argument `path`; when that start is refused (not found, not
/// executable), through /bin/sh as the command line `editor "$1"` with the path as $1, so the
/// path is never part of a command text. Files the editor creates are private (umask 077).
/// The editor's exit code is not looked at. False when the editor could not be started: neither
/// directly nor through the shell (the shell answered 126 or 127).
bool RunEditor(const std::string& editor, const std::string& path);

/// Makes the process not dumpable: no core file is written, and nobody but root may look into
/// its memory. For as long as a password or token is held.
void ForbidCoreDumps();

/// The most a command may print for FirstOutputLine.
inline constexpr size_t kMaxCommandOutput = 16 * 1024;

enum class CommandResult { kOk, kFailed, kTimedOut, kTooLong };

/// Runs `command` through /bin/sh -c (standard input and standard error are the program's own)
/// and keeps the first line of its output, without its line end; the rest is read and thrown
/// away. kOk only when the shell ended with exit code 0 and that line is not empty. The
/// command has `seconds` (0: no limit) to print and end, and may print at most
/// kMaxCommandOutput bytes; past either, or when the run is told to stop, it is ended (without
/// a terminal, with everything it started). On any failure `line` is empty. Whatever the
/// command printed is wiped from this process's memory.
CommandResult FirstOutputLine(const std::string& command, int seconds, SecretString& line);

}  // namespace quillpost
