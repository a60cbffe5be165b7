#pragma once

#include <string>

namespace quillpost {

/// Whether standard output is a terminal (where a line may be rewritten in place).
bool StandardOutputIsTerminal();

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

}  // namespace quillpost
