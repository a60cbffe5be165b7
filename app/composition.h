#pragma once

#include "app/run.h"

namespace quillpost {

/// "invoking editor <name>", the editor on the message file, the header values with -h, then
/// the menu. Returns when the user chose to send; "forget" ends the run.
void EditMessage(Run& run);

/// Shows recipient and subject and acts on one key: F, Q, Escape forget; E edits again; R and U
/// ask for a new receiver or subject; any other key, or none in time, sends.
void MailMenu(Run& run);

}  // namespace quillpost
