#pragma once

#include <string>

namespace quillpost {

/// Looks for an ordinary file (a regular file after following links) under `name`, then as
/// current directory + "/" + name, then as $ETC + "/" + name ("/etc/" + name when ETC is unset
/// or empty). Returns true and sets `name` to the candidate found; false leaves it unchanged.
bool FindFile(std::string& name);

}  // namespace quillpost
