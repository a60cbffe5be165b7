#include "sendmail/sendmail.h"

#include <sysexits.h>

#include <algorithm>
#include <ctime>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "console/files.h"
#include "console/process.h"
#include "console/signals.h"
#include "front/queue_listing.h"
#include "front/settings.h"
#include "mime/message_form.h"
#include "mime/message_writer.h"
#include "queue/flush.h"
#include "queue/queue_store.h"
#include "sendmail/message_input.h"
#include "sendmail/options.h"
#include "sendmail/recipients.h"
#include "sendmail/reporter.h"
#include "smtp/connector.h"
#include "smtp/envelope.h"

namespace quillpost::sendmail {

namespace {

std::string BaseName(const char* path) {
  const std::string text = path != nullptr ? path : "";
  return text.substr(text.rfind('/') + 1);
}

// A queue that cannot be opened: for want of a setting, or of the directory itself.
int QueueProblem(Reporter& reporter, const QueueStore& store, const std::string& error) {
  reporter.Problem(error);
  return store.dir().empty() ? EX_CONFIG : EX_IOERR;
}

ServerConnector ConnectorFor(const Settings& settings, bool trace) {
  // Never a prompt: a password comes from the settings or not at all.
  return ServerConnector(
      settings, settings.SmtpHost,
      [&settings](SecretString& secret, std::string& failure) {
        if (SecretFromSettings(settings, secret, failure)) return true;
        if (failure.empty()) failure = "no password for " + settings.User + ".";
        return false;
      },
      trace);
}

int ListQueue(const Settings& settings, Reporter& reporter) {
  const QueueStore store(settings.QueueDir);
  std::string error;
  if (!OpenQueueStore(store, error)) return QueueProblem(reporter, store, error);
  WriteQueueListing(std::cout, store, QueueClock(settings));
  std::cout.flush();
  if (std::cout.fail()) {
    reporter.Problem("cannot write the listing to standard output");
    return EX_IOERR;
  }
  return EX_OK;
}

int FlushQueue(const Settings& settings, const Options& options, Reporter& reporter) {
  if (settings.SmtpHost.empty()) {
    reporter.Problem("no smtp host in " + settings.ConfigFileName + ".");
    return EX_CONFIG;
  }
  const QueueStore store(settings.QueueDir);
  std::string error;
  if (!OpenQueueStore(store, error)) return QueueProblem(reporter, store, error);
  ServerConnector connector = ConnectorFor(settings, options.debug);
  StopOnSignals stop;
  const size_t left = Flush(store, connector, reporter, reporter, QueueClock(settings));
  if (reporter.record_failed()) return EX_IOERR;
  return left > 0 ? EX_TEMPFAIL : EX_OK;
}

// A value the interface puts after "@": one host name, nothing that could end a command.
bool ValidMailDomain(const std::string& domain) {
  for (char c : domain) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 32 || u == 127 || c == '@' || c == '<' || c == '>' || c == ',') return false;
  }
  return true;
}

// The header completed as it is sent: the caller's own lines, with From:, Date: and
// Message-ID: added when missing, Bcc: gone, raw 8-bit text encoded.
std::string CompletedHeader(const HeaderBlock& block, const Sender& sender,
                            const QueueEntry& entry) {
  auto value = [](const std::string& line) { return line.substr(line.find(':') + 2); };
  // No subject is made up and no header file's lines join a finished message.
  const HeaderAdditions additions{.sender = sender.from_field,
                                  .subject = "",
                                  .date = value(entry.date_line),
                                  .message_id = value(entry.message_id_line),
                                  .header_lines = {}};
  std::string head;
  for (const std::string& line : FileHeaderLines(block.lines, additions)) head += line + "\r\n";
  return head + "\r\n";
}

// Everyone the message is for, as named: the command line's words, then with -t the header's.
std::vector<std::string> NamedRecipients(const Options& options, const HeaderBlock& block) {
  std::vector<std::string> named;
  for (const std::string& word : options.recipients) {
    for (std::string& address : ListedAddresses(word)) named.push_back(std::move(address));
  }
  if (options.recipients_from_header) {
    for (std::string& address : HeaderRecipients(block.lines)) named.push_back(std::move(address));
  }
  return named;
}

// The recipients to send to, every invalid one told; an exit code when there is none, or when
// the aliases cannot be read.
int Resolve(const Settings& settings, const std::vector<std::string>& named, Reporter& reporter,
            Recipients& recipients) {
  LocalNames local{.mail_domain = settings.MailDomain};
  Aliases aliases;
  const bool local_name =
      std::any_of(named.begin(), named.end(), [](const std::string& a) { return !IsQualified(a); });
  if (local_name && !settings.AliasesFileName.empty()) {
    std::string reason;
    if (!Aliases::Load(settings.AliasesFileName, aliases, reason)) {
      reporter.Problem("cannot read aliases file " + settings.AliasesFileName + ": " + reason +
                       ".");
      return EX_CONFIG;
    }
    local.aliases = &aliases;
  }
  recipients = ResolveRecipients(named, local);
  for (const std::string& address : recipients.invalid) {
    reporter.Problem("invalid address: " + address);
  }
  if (!recipients.valid.empty()) return EX_OK;
  if (recipients.invalid.empty()) reporter.Problem("no recipient.");
  return EX_DATAERR;
}

// The queue entry of a new message: its identity made now, everyone to try, the invalid ones
// refused for good.
QueueEntry NewEntry(const Settings& settings, const Sender& sender, const Recipients& recipients) {
  const std::time_t now = std::time(nullptr);
  QueueEntry entry;
  entry.queued = now;
  entry.sender = sender.address;
  entry.date_line = "Date: " + Rfc5322Date(now);
  entry.message_id_line = "Message-ID: " + NewMessageId(now, settings.MyHost);
  entry.header_from_file = true;
  for (const std::string& address : recipients.valid) {
    entry.recipients.push_back({address, "not tried", true});
  }
  for (const std::string& address : recipients.invalid) {
    entry.recipients.push_back({address, "invalid address", false});
  }
  return entry;
}

int Deliver(const Settings& settings, const Options& options, Reporter& reporter,
            const QueueStore& store, const std::string& name, RunLock& lock, size_t total) {
  ServerConnector connector = ConnectorFor(settings, options.debug);
  // The entry is on disk: a signal now ends the session after the reply in hand, and the
  // entry keeps whoever was not served.
  StopOnSignals stop;
  Flusher flusher(store, connector, reporter, reporter, QueueClock(settings));
  const size_t told = reporter.told();
  flusher.Take(name, &lock);
  flusher.Run();
  if (reporter.removed() == 1) return DeliveryExitCode(0, 0, reporter.record_failed());
  // The entry says who waits, and why.
  QueueEntry entry;
  std::string reason;
  if (!store.Read(name, entry, reason)) {
    reporter.Problem("cannot read queue entry " + name + ": " + reason + ".");
    return EX_IOERR;
  }
  const size_t retry = entry.RetryCount();
  const size_t refused = entry.recipients.size() - retry;
  if (reporter.told() == told) {
    // Nothing said why (a name that does not resolve, a connection closed at once): the
    // reasons recorded say it, each once.
    std::vector<std::string> reasons;
    for (const QueuedRecipient& recipient : entry.recipients) {
      if (!recipient.retry ||
          std::find(reasons.begin(), reasons.end(), recipient.reply) != reasons.end()) {
        continue;
      }
      reasons.push_back(recipient.reply);
      reporter.Problem(recipient.reply);
    }
  }
  reporter.Problem("mail not sent to " + std::to_string(retry + refused) + " of " +
                   std::to_string(total) + " recipients, queued as " + name + ".");
  return DeliveryExitCode(retry, refused, reporter.record_failed());
}

int SendMessage(const Settings& settings, const Options& options, Reporter& reporter) {
  const std::string& path = settings.ConfigFileName;
  if (settings.SmtpHost.empty()) {
    reporter.Problem("no smtp host in " + path + ".");
    return EX_CONFIG;
  }
  if (!ValidMailDomain(settings.MailDomain)) {
    reporter.Problem("invalid maildomain in " + path + ".");
    return EX_CONFIG;
  }
  const QueueStore store(settings.QueueDir);
  std::string error;
  if (!OpenQueueStore(store, error)) return QueueProblem(reporter, store, error);

  // The message goes to disk first, in the queue's own directory: from here on it is never lost.
  FileHandle message;
  if (!CopyMessage(store.dir(), options.dot_ends_message, message, error)) {
    reporter.Problem(error);
    return EX_IOERR;
  }
  HeaderBlock block;
  switch (ReadMessageHeader(message.get(), block)) {
    case HeaderRead::kRead:
      break;
    case HeaderRead::kUnreadable:
      reporter.Problem("cannot read the message back from " + store.dir() + ".");
      return EX_IOERR;
    case HeaderRead::kTooLong:
      reporter.Problem("header of standard input is too long.");
      return EX_DATAERR;
  }
  Sender sender;
  if (!ChooseSender(options.sender, options.full_name, block.lines, settings.MyEmail,
                    settings.MailDomain, sender, error)) {
    reporter.Problem(error);
    return EX_USAGE;
  }
  if (!IsSendableAddress(sender.address)) {
    // Only the configured sender is left, and it cannot go on the wire.
    reporter.Problem("invalid myemail in " + path + ".");
    return EX_CONFIG;
  }
  Recipients recipients;
  if (const int code = Resolve(settings, NamedRecipients(options, block), reporter, recipients);
      code != EX_OK) {
    return code;
  }
  const QueueEntry entry = NewEntry(settings, sender, recipients);
  const std::string head = CompletedHeader(block, sender, entry);
  std::string name;
  RunLock lock;
  if (!SeekTo(message.get(), block.body_offset) ||
      !store.Add(entry, message.get(), name, error, head, {}, &lock)) {
    reporter.Problem("cannot write queue entry in " + store.dir() + ": " + error + ".");
    return EX_IOERR;
  }
  message.Close();
  try {
    return Deliver(settings, options, reporter, store, name, lock, entry.recipients.size());
  } catch (const std::exception& failure) {
    // The entry is on disk: the message waits for the next flush.
    reporter.Problem(std::string(failure.what()) + "; queued as " + name + ".");
    return EX_TEMPFAIL;
  }
}

}  // namespace

bool CalledAsSendmail(int argc, char** argv) {
  const std::string name = BaseName(argc > 0 ? argv[0] : nullptr);
  return name == "sendmail" || name == "mailq" ||
         (argc > 1 && std::string(argv[1]) == "--sendmail");
}

int RunSendmail(int argc, char** argv) {
  EnsureStandardDescriptors();
  IgnoreFatalWriteSignals();
  InstallSignalCleanup();
  std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (!words.empty() && words.front() == "--sendmail") words.erase(words.begin());
  Options options;
  std::string error;
  const bool parsed = ParseOptions(words, options, error);
  Reporter reporter(options.debug);
  if (!parsed) {
    reporter.Problem(error);
    return EX_USAGE;
  }
  if (BaseName(argc > 0 ? argv[0] : nullptr) == "mailq") options.action = Action::kListQueue;
  try {
    Settings settings;
    auto passed_over = [&reporter](const std::string& path) {
      reporter.Problem("ignoring " + path + ": not your own file.");
    };
    if (!FindSettingsFile(settings, passed_over, error) || !ReadSettingsFile(settings, error)) {
      reporter.Problem(error);
      return EX_CONFIG;
    }
    switch (options.action) {
      case Action::kListQueue:
        return ListQueue(settings, reporter);
      case Action::kFlushQueue:
        return FlushQueue(settings, options, reporter);
      case Action::kSend:
        break;
    }
    return SendMessage(settings, options, reporter);
  } catch (const std::exception& failure) {
    reporter.Problem(failure.what());
  } catch (...) {
    reporter.Problem("unexpected error");
  }
  return EX_SOFTWARE;
}

}  // namespace quillpost::sendmail
