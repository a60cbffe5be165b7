#pragma once

#include <string>

#include "app/run.h"
#include "console/secret_string.h"

namespace quillpost {

/// The password or token for the login, from the first source the settings give:
/// `passwordcommand` (its first output line), else `password`, else a prompt "password for
/// <user>: " on the terminal that echoes nothing. False when none gives one; `failure` then
/// holds the reason to end the run with, which never quotes what a command printed.
bool ObtainSecret(Run& run, SecretString& secret, std::string& failure);

}  // namespace quillpost
