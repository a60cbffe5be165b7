#include "app/queue.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <ostream>

#include "app/command_line.h"
#include "app/end_routines.h"
#include "app/header_rewrite.h"
#include "app/line_list.h"
#include "app/message_form.h"
#include "console/directories.h"
#include "console/files.h"
#include "console/run_lock.h"
#include "console/visible_text.h"

namespace quillpost {

namespace {

constexpr const char* kNotOwn = "not your own";

std::vector<std::string> SelectedRecipients(const std::vector<std::string>& recipients) {
  std::vector<std::string> selected;
  for (const std::string& entry : recipients) {
    std::string address = TrimControls(entry);
    if (!address.empty() && address[0] != '#') selected.push_back(address);
  }
  return selected;
}

// Opens the queue, or ends the run: a queue that is not the caller's own is not used at all.
QueueStore OpenQueue(Run& run) {
  QueueStore store(run.settings().QueueDir);
  std::string reason;
  if (store.dir().empty()) AbortProgram(run, "no queue directory: set queuedir or HOME.");
  if (!store.Open(reason)) {
    AbortProgram(run, reason == kNotOwn
                          ? "queue directory " + store.dir() + " is not your own."
                          : "cannot use queue directory " + store.dir() + ": " + reason + ".");
  }
  return store;
}

std::string Age(long long seconds) {
  if (seconds < 0) seconds = 0;
  if (seconds < 60) return std::to_string(seconds) + "s";
  if (seconds < 3600) return std::to_string(seconds / 60) + "m";
  if (seconds < 86400) {
    return std::to_string(seconds / 3600) + "h " + std::to_string(seconds / 60 % 60) + "m";
  }
  return std::to_string(seconds / 86400) + "d " + std::to_string(seconds / 3600 % 24) + "h";
}

std::string Joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : ", ") + word;
  return text;
}

[[noreturn]] void ListQueue(Run& run, const QueueStore& store) {
  const std::vector<std::string> names = store.List();
  if (names.empty()) run.out << "queue is empty.\n";
  const long long now = SecondsNow();
  for (const std::string& name : names) {
    QueueEntry entry;
    std::string reason;
    if (!store.Read(name, entry, reason)) {
      run.out << name << ": refused: " << reason << ".\n";
      continue;
    }
    run.out << name << ", queued " << Age(now - entry.queued) << " ago:\n";
    for (const QueuedRecipient& recipient : entry.recipients) {
      run.out << "  " << VisibleText(recipient.address) << ": " << VisibleText(recipient.reply)
              << (recipient.retry ? " (will retry)" : " (refused for good)") << "\n";
    }
  }
  run.out << std::flush;
  throw ProgramEnd{0};
}

[[noreturn]] void DropEntry(Run& run, const QueueStore& store, const std::string& name) {
  if (name.empty()) AbortProgram(run, "no queue entry given.");
  // Only a bare entry name: nothing outside the queue directory can be named.
  if (!IsEntryName(name)) AbortProgram(run, "no queue entry " + VisibleText(name) + ".");
  RunLock lock;
  if (lock.Take(store.LockPath(name), 0) == RunLock::Result::kBusy) {
    AbortProgram(run, "queue entry " + name + " is in use by another run.");
  }
  if (!store.Drop(name)) AbortProgram(run, "no queue entry " + name + ".");
  run.out << "dropped " << name << ".\n" << std::flush;
  throw ProgramEnd{0};
}

// Retries one entry; returns how many of its recipients are still to retry (an entry that
// cannot be read or locked counts as one: it is not done).
size_t FlushEntry(Run& run, const QueueStore& store, const std::string& name) {
  RunLock lock;
  switch (lock.Take(store.LockPath(name), 0)) {
    case RunLock::Result::kTaken:
      break;
    case RunLock::Result::kBusy:
      run.out << "flushing " << name << ": in use by another run, skipped.\n";
      return 1;
    case RunLock::Result::kFailed:
      run.out << "flushing " << name << ": cannot lock it, skipped.\n";
      return 1;
  }
  QueueEntry entry;
  std::string reason;
  if (!store.Read(name, entry, reason)) {
    run.out << "flushing " << name << ": refused: " << reason << ".\n";
    return 1;
  }
  if (entry.recipients.empty()) {
    store.Drop(name);
    run.out << "flushing " << name << ": no recipient left, removed.\n";
    return 0;
  }
  const size_t to_retry = entry.RetryCount();
  if (to_retry == 0) {
    run.out << "flushing " << name << ": nothing to retry.\n";
    return 0;
  }
  // The text and the copies are checked here too, so that a planted one ends this entry and
  // not the flush.
  std::vector<std::string> copies;
  for (size_t i = 0; i < entry.attachment_names.size(); ++i) {
    copies.push_back(store.AttachmentPath(name, i));
  }
  std::vector<std::string> files = copies;
  files.push_back(store.MessagePath(name));
  for (const std::string& path : files) {
    if (!OpenOwnRegularFile(path, OwnFileOpen::kRead, reason).valid()) {
      run.out << "flushing " << name << ": refused: " << reason << ".\n";
      return 1;
    }
  }
  run.out << "flushing " << name << ": " << to_retry << " of " << entry.recipients.size()
          << " recipients to retry.\n"
          << std::flush;

  // A run of its own for the entry: the current settings, the entry's sender, header, footer,
  // Date and Message-ID, and its text as the message file.
  Run retry(run.out, Keyboard(-1, run.out));
  Settings& settings = retry.SettingsForStartUp();
  settings = run.settings();
  settings.TempFileName = store.MessagePath(name);
  settings.HeaderLines = entry.header_lines;
  settings.FooterLines = entry.footer_lines;
  retry.OptionsForStartUp().HeaderFromFile = entry.header_from_file;
  retry.OptionsForStartUp().DebugMode = run.options().DebugMode;
  retry.OptionsForStartUp().Attachments = copies;
  retry.OptionsForStartUp().AttachmentNames = entry.attachment_names;
  retry.message.MyEmail = entry.sender;
  retry.message.Subject = entry.subject;
  retry.message.SmtpHost = run.message.SmtpHost;
  std::vector<size_t> tried;  // the entry's index of each recipient handed to the delivery
  for (size_t i = 0; i < entry.recipients.size(); ++i) {
    if (!entry.recipients[i].retry) continue;
    tried.push_back(i);
    retry.message.Recipients.push_back(entry.recipients[i].address);
  }
  retry.message.MailTo = Joined(retry.message.Recipients);
  retry.Resolver = std::make_unique<TtcpBase>();

  std::vector<bool> served(entry.recipients.size(), false);
  auto remaining = [&entry, &served] {
    QueueEntry left = entry;
    left.recipients.clear();
    for (size_t i = 0; i < entry.recipients.size(); ++i) {
      if (!served[i]) left.recipients.push_back(entry.recipients[i]);
    }
    return left;
  };
  DeliveryReport report;
  report.date_line = entry.date_line;
  report.message_id_line = entry.message_id_line;
  report.boundary = entry.boundary;
  size_t reported = 0;
  // Each acceptance is on disk as soon as its reply has been read: a flush killed after it
  // never sends that recipient a second copy.
  report.on_result = [&](const RecipientResult& result) {
    if (reported >= tried.size()) return;
    const size_t index = tried[reported++];
    if (result.accepted) {
      served[index] = true;
    } else {
      entry.recipients[index].reply = result.reply;
      entry.recipients[index].retry = result.retry;
    }
    std::string why;
    if (!store.Update(name, remaining(), why)) {
      run.out << "cannot update queue entry " << name << ": " << why << ".\n";
    }
  };
  try {
    DeliverAll(retry, report);
  } catch (const ProgramEnd&) {
    // The entry's text could not be used; the entry stays as it was recorded.
  }
  // Those not tried keep their place, with the reason they were not.
  for (size_t k = reported; k < tried.size(); ++k) {
    if (!report.failure.empty()) entry.recipients[tried[k]].reply = report.failure;
  }
  // A first try that never sent the message leaves the boundary to the first that does.
  entry.boundary = report.boundary;
  QueueEntry left = remaining();
  size_t delivered = entry.recipients.size() - left.recipients.size();
  if (left.recipients.empty()) {
    store.Drop(name);
    run.out << name << ": delivered to every recipient, removed.\n" << std::flush;
    return 0;
  }
  if (!store.Update(name, left, reason)) {
    run.out << "cannot update queue entry " << name << ": " << reason << ".\n";
  }
  run.out << name << ": delivered to " << delivered << ", " << left.RetryCount() << " to retry, "
          << left.recipients.size() - left.RetryCount() << " refused for good.\n"
          << std::flush;
  return left.RetryCount();
}

[[noreturn]] void FlushQueue(Run& run, const QueueStore& store) {
  if (run.message.SmtpHost.empty()) AbortProgram(run, "no smtp host specified.");
  size_t left = 0;
  for (const std::string& name : store.List()) left += FlushEntry(run, store, name);
  if (left == 0) {
    run.out << "nothing left to retry.\n" << std::flush;
    throw ProgramEnd{0};
  }
  run.out << left << " recipient(s) left to retry.\n" << std::flush;
  throw ProgramEnd{1};
}

// A message file with its own header (-h) is queued as it is sent: its header completed, the
// blind copies gone, so that a retry reads back the same header and adds nothing. Leaves the
// file at the start of its text; false with errno when it cannot be read.
bool QueuedFileHeader(const Run& run, const DeliveryReport& report, int message_fd,
                      std::string& head) {
  HeaderBlock block;
  if (!ReadHeaderBlock(message_fd, block) || !SeekTo(message_fd, block.body_offset)) return false;
  for (const std::string& line : FileHeaderLines(block.lines, FileHeaderAdditions(run, report))) {
    head += line + "\r\n";
  }
  head += "\r\n";
  return true;
}

}  // namespace

std::vector<QueuedRecipient> UnservedRecipients(const std::vector<std::string>& recipients,
                                                const DeliveryReport& report) {
  const std::vector<std::string> selected = SelectedRecipients(recipients);
  std::vector<QueuedRecipient> unserved;
  for (size_t i = 0; i < selected.size(); ++i) {
    if (i < report.results.size()) {
      const RecipientResult& result = report.results[i];
      if (!result.accepted) unserved.push_back({selected[i], result.reply, result.retry});
    } else {
      // Never tried: whatever stopped the delivery may be gone next time.
      unserved.push_back(
          {selected[i], report.failure.empty() ? "not tried" : report.failure, true});
    }
  }
  return unserved;
}

void EndUndelivered(Run& run, DeliveryReport& report) {
  const Settings& settings = run.settings();
  const std::string kept = "mail not sent, message kept in " + settings.TempFileName + ".";
  QueueEntry entry;
  entry.recipients = UnservedRecipients(run.message.Recipients, report);
  const size_t selected = SelectedRecipients(run.message.Recipients).size();
  if (entry.recipients.empty()) AbortProgram(run, kept);
  // A delivery that never got to the first transaction made no Date or Message-ID yet.
  CompleteMessageIdentity(run, report);
  entry.queued = SecondsNow();
  entry.sender = run.message.MyEmail;
  entry.subject = run.message.Subject;
  entry.date_line = report.date_line;
  entry.message_id_line = report.message_id_line;
  entry.header_from_file = run.options().HeaderFromFile;
  // With -h they go into the text's own header below, as sent.
  if (!entry.header_from_file) entry.header_lines = settings.HeaderLines;
  entry.footer_lines = settings.FooterLines;
  for (const std::string& path : run.options().Attachments) {
    entry.attachment_names.push_back(path.substr(path.rfind('/') + 1));
  }
  entry.boundary = report.boundary;

  QueueStore store(settings.QueueDir);
  std::string reason;
  if (store.dir().empty()) {
    run.out << "no queue directory: set queuedir or HOME.\n";
    AbortProgram(run, kept);
  }
  if (!store.Open(reason)) {
    if (reason == kNotOwn) {
      run.out << "queue directory " << store.dir() << " is not your own.\n";
    } else {
      run.out << "cannot use queue directory " << store.dir() << ": " << reason << ".\n";
    }
    AbortProgram(run, kept);
  }
  FileHandle message = OpenOwnRegularFile(settings.TempFileName, OwnFileOpen::kRead, reason);
  std::string head;
  if (message.valid() && entry.header_from_file &&
      !QueuedFileHeader(run, report, message.get(), head)) {
    reason = std::strerror(errno);
    message.Close();
  }
  std::string name;
  if (!message.valid() ||
      !store.Add(entry, message.get(), name, reason, head, run.options().Attachments)) {
    run.out << "cannot write queue entry in " << store.dir() << ": " << reason << ".\n";
    AbortProgram(run, kept);
  }
  message.Close();
  // The entry is on disk: the message file is a second copy now, and only ours is deleted.
  if (!run.MessageLock.Held() || !DeleteFile(settings.TempFileName)) {
    run.out << "cannot delete tmp file " << settings.TempFileName << ".\n";
  }
  AbortProgram(run, "mail not sent to " + std::to_string(entry.recipients.size()) + " of " +
                        std::to_string(selected) + " recipients, queued as " + name + ".");
}

void AnswerQueueRequest(Run& run) {
  std::string entry;
  const QueueRequest request = FindQueueRequest(run.options(), entry);
  if (request == QueueRequest::kNone) return;
  const QueueStore store = OpenQueue(run);
  switch (request) {
    case QueueRequest::kFlush:
      FlushQueue(run, store);
    case QueueRequest::kList:
      ListQueue(run, store);
    case QueueRequest::kDrop:
      DropEntry(run, store, entry);
    case QueueRequest::kNone:
      break;
  }
}

}  // namespace quillpost
