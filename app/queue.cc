#include "app/queue.h"

#include <cerrno>
#include <cstring>
#include <ostream>

#include "app/command_line.h"
#include "app/credentials.h"
#include "app/delivery.h"
#include "app/end_routines.h"
#include "app/printer.h"
#include "console/directories.h"
#include "console/files.h"
#include "console/run_lock.h"
#include "console/visible_text.h"
#include "front/queue_listing.h"
#include "queue/flush.h"
#include "smtp/connector.h"

namespace quillpost {

namespace {

// Opens the queue, or ends the run: a queue that is not the caller's own is not used at all.
QueueStore OpenQueue(Run& run) {
  QueueStore store(run.settings().QueueDir);
  std::string error;
  if (!OpenQueueStore(store, error)) AbortProgram(run, error);
  return store;
}

FlushClock ClockOf(const Run& run) { return QueueClock(run.settings()); }

[[noreturn]] void ListQueue(Run& run, const QueueStore& store) {
  WriteQueueListing(run.out, store, ClockOf(run));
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

// The flush's lines: each entry, the session as a delivery prints it, each entry's outcome.
class FlushPrinter : public Printer, public FlushEvents {
 public:
  explicit FlushPrinter(Run& run) : Printer(run.out, run.Logger, run.options().DebugMode) {}

  void OnEntrySkipped(const std::string& name, const std::string& why) override {
    out_ << "flushing " << name << ": " << why << "\n";
  }
  void OnEntryTried(const std::string& name, size_t to_retry, size_t total) override {
    out_ << "flushing " << name << ": " << to_retry << " of " << total << " recipients to retry.\n";
  }
  void OnSession(const std::string& recipients, const std::string& host) override {
    out_ << "mailing to " << VisibleText(recipients) << " via smtp host " << host << "...\n"
         << std::flush;
  }
  void OnSessionEnd(bool all_accepted) override {
    out_ << (all_accepted ? "successful." : "failed!") << "\n";
  }
  void OnRecordFailed(const std::string& name, const std::string& reason) override {
    out_ << "cannot update queue entry " << name << ": " << reason << ".\n";
  }
  void OnEntryDone(const std::string& name, size_t delivered, size_t retry, size_t refused,
                   bool removed) override {
    if (removed) {
      out_ << name << ": delivered to every recipient, removed.\n";
    } else {
      out_ << name << ": delivered to " << delivered << ", " << retry << " to retry, " << refused
           << " refused for good.\n";
    }
    out_ << std::flush;
  }
};

[[noreturn]] void FlushQueue(Run& run, const QueueStore& store) {
  if (run.message.SmtpHost.empty()) AbortProgram(run, "no smtp host specified.");
  ServerConnector connector(
      run.settings(), run.message.SmtpHost,
      [&run](SecretString& secret, std::string& failure) {
        return ObtainSecret(run, secret, failure);
      },
      run.options().DebugMode);
  FlushPrinter printer(run);
  run.StopSignals.emplace();
  const size_t left = Flush(store, connector, printer, printer, ClockOf(run));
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
bool QueuedFileHeader(const Run& run, int message_fd, std::string& head) {
  HeaderBlock block;
  if (!ReadHeaderBlock(message_fd, block) || !SeekTo(message_fd, block.body_offset)) return false;
  const HeaderAdditions additions =
      FileHeaderAdditions(EnvelopeOf(run), run.settings().HeaderLines);
  for (const std::string& line : FileHeaderLines(block.lines, additions)) head += line + "\r\n";
  head += "\r\n";
  return true;
}

}  // namespace

std::vector<QueuedRecipient> UnservedRecipients(const DeliveryReport& report) {
  std::vector<QueuedRecipient> unserved;
  for (const RecipientResult& result : report.results) {
    if (result.accepted) continue;
    unserved.push_back(
        {result.address, result.reply.empty() ? "not tried" : result.reply, result.retry});
  }
  return unserved;
}

void EndUndelivered(Run& run, const DeliveryReport& report) {
  const Settings& settings = run.settings();
  const std::string kept = "mail not sent, message kept in " + settings.TempFileName + ".";
  QueueEntry entry;
  entry.recipients = UnservedRecipients(report);
  const size_t selected = report.results.size();
  if (entry.recipients.empty()) AbortProgram(run, kept);
  // A delivery that never got to the first transaction made no Date or Message-ID yet.
  CompleteMessageIdentity(run);
  entry.queued = SecondsNow();
  entry.sender = run.message.MyEmail;
  entry.subject = run.message.Subject;
  entry.date_line = run.message.DateLine;
  entry.message_id_line = run.message.MessageIdLine;
  entry.header_from_file = run.options().HeaderFromFile;
  // With -h they go into the text's own header below, as sent.
  if (!entry.header_from_file) entry.header_lines = settings.HeaderLines;
  entry.footer_lines = settings.FooterLines;
  for (const std::string& path : run.options().Attachments) {
    entry.attachment_names.push_back(path.substr(path.rfind('/') + 1));
  }
  entry.boundary = run.message.Boundary;

  QueueStore store(settings.QueueDir);
  std::string reason;
  if (!OpenQueueStore(store, reason)) {
    run.out << reason << "\n";
    AbortProgram(run, kept);
  }
  FileHandle message = OpenOwnRegularFile(settings.TempFileName, OwnFileOpen::kRead, reason);
  std::string head;
  if (message.valid() && entry.header_from_file && !QueuedFileHeader(run, message.get(), head)) {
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
