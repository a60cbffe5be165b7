/*
 * Turns delivery and flush events into lines on standard error, each through Problem, which
 * prefixes "quillpost: ", drops a line equal to the one before and counts the rest. From
 * construction to destruction, error lines reported elsewhere also pass through Problem. The
 * recipient named by OnRecipient prefixes each OnProblem until OnResult clears it.
 */
#include "sendmail/reporter.h"

#include <sysexits.h>

#include <iostream>

#include "console/signals.h"
#include "console/visible_text.h"

namespace quillpost::sendmail {

Reporter::Reporter(bool debug) : debug_(debug) {
  // The sink captures this, so the destructor resets it before the Reporter goes away.
  SetErrorLineSink([this](std::string_view text) { Problem(std::string(text)); });
}

Reporter::~Reporter() { SetErrorLineSink({}); }

void Reporter::Problem(const std::string& text) {
  std::string line = "quillpost: " + VisibleText(text);
  line.erase(line.find_last_not_of(' ') + 1);
  // A session opened again fails again the same way: one line says it.
  if (line == last_line_) return;
  last_line_ = line;
  std::cerr << line << '\n' << std::flush;
  // Suppressed repeats are not counted, so a caller comparing told() before and after sees only
  // new lines.
  ++told_;
}

void Reporter::OnRecipient(size_t, const Address& recipient) { recipient_ = recipient.written; }

void Reporter::OnProblem(const std::string& text) {
  Problem(recipient_.empty() ? text : recipient_ + ": " + text);
}

void Reporter::OnResult(size_t, size_t, const RecipientResult&) { recipient_.clear(); }

void Reporter::OnDebug(const std::string& text) {
  if (debug_) trace_.WriteMsg(text);
}

void Reporter::OnEntrySkipped(const std::string& name, const std::string& why) {
  // Entries held by another run, expired or with nobody to retry are no problem of this run.
  if (why.rfind("refused: ", 0) == 0 || why.rfind("cannot lock", 0) == 0) {
    Problem("queue entry " + name + ": " + why);
  }
}

void Reporter::OnRecordFailed(const std::string& name, const std::string& reason) {
  record_failed_ = true;
  Problem("cannot update queue entry " + name + ": " + reason + ".");
}

void Reporter::OnEntryDone(const std::string&, size_t, size_t, size_t, bool removed) {
  removed_ += removed ? 1 : 0;
}

int DeliveryExitCode(size_t retry, size_t refused, bool record_failed) {
  // Checked in this order: 1 to retry and 2 refused gives EX_TEMPFAIL, not EX_UNAVAILABLE.
  if (record_failed) return EX_IOERR;
  if (retry > 0) return EX_TEMPFAIL;
  if (refused > 0) return EX_UNAVAILABLE;
  return EX_OK;
}

bool Reporter::GoOn() { return !StopRequested(); }

}  // namespace quillpost::sendmail
