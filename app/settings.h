#pragma once

#include <functional>
#include <string>

#include "app/run.h"

namespace quillpost {

// The reading itself (FindSettingsFile, ReadSettingsFile) ends no run and prints nothing: each
// front-end turns its error into its own lines and exit code.

/// Finds quillpost.cfg (FindConfigFile, folder "quillpost") and sets ConfigFileName. A file found
/// that is not the caller's own (or that others may write to) is passed over, and
/// `passed_over` is told its path. False when none is found, with `error` "cannot find
/// quillpost.cfg!".
bool FindSettingsFile(Settings& settings,
                      const std::function<void(const std::string& path)>& passed_over,
                      std::string& error);

/// Reads section "global" of ConfigFileName into `settings` and checks the values that must
/// hold before anything is sent. False with `error`, the reason for the end of the run:
/// "cannot open ini file <path>! ", "invalid myemail in <path>.", "invalid myhost in <path>.",
/// "invalid tlsfingerprint in <path>.", "invalid auth in <path>.", "will not send a password
/// without TLS, set tls in <path>.", "password in <path> is readable by others.".
bool ReadSettingsFile(Settings& settings, std::string& error);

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
