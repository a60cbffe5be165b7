#pragma once

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "console/files.h"
#include "console/keyboard.h"
#include "console/std_err.h"
#include "tcp/tcp_base.h"

namespace quillpost {

/// Leaves the run with its exit code; thrown only by the end routines, caught by the entry.
struct ProgramEnd {
  int exit_code;
};

/// The values one run of the program shares between its stages.
struct Run {
  Run(std::ostream& out, Keyboard keyboard) : out(out), keyboard(std::move(keyboard)) {}

  std::ostream& out;  // standard output: progress, prompts, results
  Keyboard keyboard;
  TStdErr Logger;

  // Settings.
  std::string ConfigFileName = "quillpost.cfg";
  std::string TempFileName = "mail.$$$";
  std::string MyEmail;
  std::string MyHost;
  std::string SmtpHost;
  int SmtpPort = 25;
  std::string EditorName = "tedit.exe";
  std::string HeaderFileName;
  std::string FooterFileName;
  int NetworkTimeout = 0;  // seconds; 0: the defaults of the dialogue
  int PromptTimeout = 0;   // seconds; 0: each prompt's own limit
  std::vector<std::string> HeaderLines;
  std::vector<std::string> FooterLines;

  // Command line.
  std::vector<std::string> Words;
  bool DebugMode = false;
  bool FromStdIn = false;
  bool FromFile = false;
  bool UseEditor = false;
  bool HeaderFromFile = false;
  std::string InputFileName;
  std::string ListFileName;
  std::string MailTo;
  std::string Subject;
  std::vector<std::string> Recipients;

  std::unique_ptr<TtcpBase> Resolver;
  RunLock MessageLock;

  /// A prompt's time limit: its own, unless the settings shorten every prompt.
  int PromptSeconds(int own) const { return PromptTimeout > 0 ? PromptTimeout : own; }
};

}  // namespace quillpost
