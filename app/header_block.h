#pragma once

#include <string>

#include "app/run.h"

namespace quillpost {

/// Reads the header block at the top of the file (as ReadHeaderBlock finds it) and takes from
/// its unfolded fields:
///  - the recipients, while none came from the command line or the menu (MailTo empty, or
///    taken from a block before): every address of every "To:", "Cc:" and "Bcc:" field in the
///    order written, one transaction each (a member that is no readable address is taken as
///    written after the field's readable ones, for the delivery to refuse visibly); MailTo becomes
///    the first "To:" value that names anyone (else the first such "Cc:" or "Bcc:" value), and
///    RecipientsFromHeader is set. A block that names nobody any more drops recipients an earlier
///    block supplied;
///  - the sender from the last non-empty "From:": its first mailbox, "name <address>";
///  - the subject from the last "Subject:", empty or not.
/// Keys in any letter case; values start after any blanks. Ends the run with
/// "cannot get header from file <name>" when the file cannot be read.
void GetHeaderFromFile(Run& run, const std::string& file_name);

}  // namespace quillpost
