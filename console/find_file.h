#pragma once

#include <functional>
#include <string>

namespace quillpost {

/// Looks for a regular file (after following links; a directory, FIFO, device or dangling link
/// is passed over) under `name`, then as current directory + "/" + name, then as $ETC + "/" +
/// name ("/etc/" + name when ETC is unset or empty). Returns true and sets `name` to the candidate found; false leaves it unchanged.
bool FindFile(std::string& name);

/// As FindFile, but a candidate that `accept` turns down is passed over and the search goes on.
bool FindFile(std::string& name, const std::function<bool(const std::string&)>& accept);

/// Whether a file may be trusted as the caller's own configuration: owned by the caller or by
/// root, and writable by nobody else (neither group nor others). Links are followed.
bool IsOwnUnsharedFile(const std::string& path);

}  // namespace quillpost
