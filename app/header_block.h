#pragma once

#include <string>

#include "app/run.h"

namespace quillpost {

/// Reads the header block of the file (its lines up to the first empty one): the first "TO:"
/// value while MailTo is empty becomes the recipient; "FROM:" sets MyEmail and "SUBJECT:" the
/// subject, the last of each winning. Keys in any letter case; one character after the colon
/// is skipped. Ends the run with "cannot get header from file <name>" when it cannot be read.
void GetHeaderFromFile(Run& run, const std::string& file_name);

}  // namespace quillpost
