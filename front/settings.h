#pragma once

#include <functional>
#include <string>
#include <vector>

#include "console/secret_string.h"
#include "smtp/server_settings.h"

namespace quillpost {

// What both front-ends read from quillpost.cfg, and how.

/// The settings of quillpost.cfg and where the message file lives. Written only by start-up's
/// settings steps (LocateConfigAndTempFile, ReadSettings, LoadHeaderAndFooter); read-only after.
/// What a session with the server needs is the core's ServerSettings.
struct Settings : ServerSettings {
  std::string ConfigFileName = "quillpost.cfg";
  std::string TempFileName = "mail.$$$";
  std::string MyEmail;  // as configured; the message's sender starts as this
  std::string EditorName = "tedit.exe";
  std::string HeaderFileName;
  std::string FooterFileName;
  int PromptTimeout = 0;        // seconds; 0: each prompt's own limit
  std::string Password;         // accepted only from a file nobody else can read
  std::string PasswordCommand;  // a command line whose first output line is the secret
  std::string QueueDir;         // where undelivered messages wait for --flush; empty: nowhere
  int QueueLifetimeDays = 5;    // how long a queued message is retried
  std::string AliasesFileName;  // the sendmail interface's local names; empty: none
  std::string MailDomain;       // what an address without "@" gets there; empty: refused
  std::vector<std::string> HeaderLines;
  std::vector<std::string> FooterLines;

  /// A prompt's time limit: its own, unless the settings shorten every prompt.
  int PromptSeconds(int own) const { return PromptTimeout > 0 ? PromptTimeout : own; }
};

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

/// The password or token for the login from the settings alone, never a prompt:
/// `passwordcommand` (its first output line), else `password`. False when neither gives one;
/// `failure` then says why, or is empty when neither is set.
bool SecretFromSettings(const Settings& settings, SecretString& secret, std::string& failure);

}  // namespace quillpost
