#pragma once

#include <functional>
#include <string>

#include "app/run.h"

namespace quillpost {

/// Finds quillpost.cfg (FindConfigFile, folder "quillpost") and sets ConfigFileName, or ends the
/// run; builds TempFileName from TEMP, else TMPDIR, else the current directory (with a notice
/// line).
void LocateConfigAndTempFile(Run& run);

/// Reads section "global" of the configuration file into the run; any error ends the run with
/// "cannot open ini file <path>! ".
void ReadSettings(Run& run);

/// Loads HeaderLines and FooterLines from the files the settings name; a failure leaves the
/// list empty and is only logged in debug mode.
void LoadHeaderAndFooter(Run& run);

}  // namespace quillpost
