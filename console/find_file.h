#pragma once

#include <functional>
#include <string>

namespace quillpost {

/// Looks for a regular file (after following links; a directory, FIFO, device or dangling link
/// is passed over) under `name`, then as current directory + "/" + name, then as $ETC + "/" +
/// name ("/etc/" + name when ETC is unset or empty). Returns true and sets `name` to the candidate
/// found; false leaves it unchanged.
bool FindFile(std::string& name);

/// FindFile's search with one more place between the current directory and ETC: the user's
/// configuration directory + "/" + folder + "/" + name, that directory being $XDG_CONFIG_HOME,
/// else $HOME + "/.config". A relative or empty value does not count, so that place is skipped
/// when neither variable holds an absolute path. Values are joined unchanged, as ETC's is. A
/// candidate that `accept` turns down is passed over and the search goes on.
bool FindConfigFile(std::string& name, const std::string& folder,
                    const std::function<bool(const std::string&)>& accept);

/// Whether a file may be trusted as the caller's own configuration: owned by the caller or by
/// root, and writable by nobody else (neither group nor others). Links are followed.
bool IsOwnUnsharedFile(const std::string& path);

/// Whether the group or others may read a file (links are followed); true when it cannot be
/// looked at, so that a secret is never taken from a file of unknown access.
bool IsReadableByOthers(const std::string& path);

}  // namespace quillpost
