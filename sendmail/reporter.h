#pragma once

#include <cstddef>
#include <string>

#include "console/std_err.h"
#include "queue/flush.h"
#include "smtp/events.h"

namespace quillpost::sendmail {

/// The sendmail interface's voice: nothing on standard output, every problem one line on
/// standard error, "quillpost: " + the reason, control bytes shown visibly; with -v the debug
/// trace. While it lives, the system-call failures that the connection reports ("Connect():
/// Connection refused") come out as its lines too. It counts its lines, and the entries a flush
/// delivered to everyone.
class Reporter : public DeliveryEvents, public FlushEvents {
 public:
  explicit Reporter(bool debug);
  ~Reporter() override;
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  /// One line: "quillpost: " + `text`, without blanks at its end; none when it would repeat
  /// the line before.
  void Problem(const std::string& text);

  /// A problem of a recipient's transaction names the recipient: "bob@example.org: server
  /// refused: 550 ...".
  void OnRecipient(size_t message, const Address& recipient) override;
  void OnProblem(const std::string& text) override;
  void OnResult(size_t message, size_t recipient, const RecipientResult& result) override;
  void OnDebug(const std::string& text) override;
  /// A signal to stop ends the session after the reply in hand (see StopOnSignals).
  bool GoOn() override;

  void OnEntrySkipped(const std::string& name, const std::string& why) override;
  void OnRecordFailed(const std::string& name, const std::string& reason) override;
  void OnEntryDone(const std::string& name, size_t delivered, size_t retry, size_t refused,
                   bool removed) override;

  /// How many problem lines were written so far.
  size_t told() const { return told_; }
  /// Whether an entry's record could not be changed: a delivery may be repeated later.
  bool record_failed() const { return record_failed_; }
  /// How many entries the flush delivered to everyone (and removed).
  size_t removed() const { return removed_; }

 private:
  bool debug_;
  TStdErr trace_;
  std::string recipient_;  // whose transaction is being told; empty between them
  std::string last_line_;
  size_t told_ = 0;
  bool record_failed_ = false;
  size_t removed_ = 0;
};

/// The exit code (sysexits.h) of a delivery that left `retry` recipients to retry and
/// `refused` refused for good: 75 (EX_TEMPFAIL) while the message waits for a retry, else 69
/// (EX_UNAVAILABLE) when a recipient was refused, else 0; 74 (EX_IOERR) when the queue entry's
/// record could not be kept up to date.
int DeliveryExitCode(size_t retry, size_t refused, bool record_failed);

}  // namespace quillpost::sendmail
