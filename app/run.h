#pragma once

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "console/files.h"
#include "console/keyboard.h"
#include "console/run_lock.h"
#include "console/signals.h"
#include "console/std_err.h"
#include "front/settings.h"
#include "mime/text_class.h"

namespace quillpost {

inline constexpr const char* kProductName = "Quillpost program OS/2";
inline constexpr const char* kVersionText = "0.7beta1";

/// Leaves the run with its exit code; thrown only by the end routines, caught by the entry.
struct ProgramEnd {
  int exit_code;
};

/// What the command line asked for. Written only by ParseCommandLine; read-only after.
struct Options {
  std::vector<std::string> Words;
  bool DebugMode = false;
  bool FromStdIn = false;
  bool FromFile = false;
  bool UseEditor = false;
  bool HeaderFromFile = false;
  std::string InputFileName;
  std::string ListFileName;
  std::vector<std::string> Attachments;  // -a<file>, in order
  /// The name each attachment is shown and typed by when it is not its path's own (a queued
  /// copy sent again); empty otherwise.
  std::vector<std::string> AttachmentNames;
};

/// The message file's text as it was classified on its way in, and the file's stamp then.
struct CopiedText {
  TextClassifier text;
  FileStamp stamp;
};

/// The message under way: who gets it, its subject and its sender.
struct Message {
  /// The recipient argument (a "@" list's included). Written by ParseCommandLine, the menu's
  /// new receiver and the header block's first "To:".
  std::string MailTo;
  /// Written by ParseCommandLine, the menu, the header block, and delivery's default subject.
  std::string Subject;
  /// Written by ParseCommandLine (one recipient, or a list's lines), the menu's new receiver
  /// and the header block's "To:", "Cc:" and "Bcc:"; read by the delivery loop.
  std::vector<std::string> Recipients;
  /// True while MailTo and Recipients are the header block's: the block is then read for them
  /// again after every editor run. Set by the header block, cleared by the menu's new receiver.
  bool RecipientsFromHeader = false;
  /// The sender: the configured one (set at start-up), replaced by the header block's "From:"
  /// (its first mailbox, "name <address>" or the address alone).
  std::string MyEmail;
  /// The server: the configured one (set at start-up), or the one named at the server prompt.
  std::string SmtpHost;
  /// The message's identity, made once for it when it is first sent (or queued).
  std::string DateLine;       // "Date: ..."
  std::string MessageIdLine;  // "Message-ID: <...>"
  std::string Boundary;       // of a multipart message
  /// Set by the copies from standard input and -f: while the file's stamp still matches,
  /// delivery takes the text's class from here and need not read a large text a second time
  /// before it sends it.
  std::optional<CopiedText> Copied;
};

/// One run of the program. The console is everyone's; settings and options are read-only once
/// start-up has filled them; the message is changed only where its fields say.
class Run {
 public:
  Run(std::ostream& out, Keyboard keyboard) : out(out), keyboard(std::move(keyboard)) {}

  const Settings& settings() const { return settings_; }
  const Options& options() const { return options_; }
  /// For start-up's steps alone (and for tests that stand in for them).
  Settings& SettingsForStartUp() { return settings_; }
  Options& OptionsForStartUp() { return options_; }

  std::ostream& out;  // standard output: progress, prompts, results
  Keyboard keyboard;
  TStdErr Logger;
  Message message;
  RunLock MessageLock;  // held from message preparation to the end of the run
  /// From the start of the delivery on, a signal to stop ends the session after the reply in
  /// hand, and what is left is queued before the run ends.
  std::optional<StopOnSignals> StopSignals;

 private:
  Settings settings_;
  Options options_;
};

}  // namespace quillpost
