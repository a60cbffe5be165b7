/*
 * Shows the queue for both front-ends: OpenQueueStore turns a store failure into a line for the
 * user, QueueClock fixes "now" and the retry lifetime once, and WriteQueueListing uses that clock
 * for every entry, so all ages and expiries are judged against the same instant.
 */
#include "front/queue_listing.h"

#include <ostream>

#include "console/directories.h"
#include "console/visible_text.h"

namespace quillpost {

namespace {

constexpr const char* kNotOwn = "not your own";
constexpr long long kDay = 86400;

// A queued time later than now is shown as "0s". For example, 3700 seconds gives "1h 1m" and 90061
// gives "1d 1h".
std::string Age(long long seconds) {
  if (seconds < 0) seconds = 0;
  if (seconds < 60) return std::to_string(seconds) + "s";
  if (seconds < 3600) return std::to_string(seconds / 60) + "m";
  if (seconds < kDay) {
    return std::to_string(seconds / 3600) + "h " + std::to_string(seconds / 60 % 60) + "m";
  }
  return std::to_string(seconds / kDay) + "d " + std::to_string(seconds / 3600 % 24) + "h";
}

}  // namespace

bool OpenQueueStore(const QueueStore& store, std::string& error) {
  std::string reason;
  if (store.dir().empty()) {
    error = "no queue directory: set queuedir or HOME.";
  } else if (!store.Open(reason)) {
    error = reason == kNotOwn ? "queue directory " + store.dir() + " is not your own."
                              : "cannot use queue directory " + store.dir() + ": " + reason + ".";
  }
  // Success is judged by `error` alone, so the caller must pass it in empty.
  return error.empty();
}

FlushClock QueueClock(const Settings& settings) {
  return FlushClock{.now = SecondsNow(), .lifetime = settings.QueueLifetimeDays * kDay};
}

void WriteQueueListing(std::ostream& out, const QueueStore& store, const FlushClock& clock) {
  const std::vector<std::string> names = store.List();
  if (names.empty()) out << "queue is empty.\n";
  for (const std::string& name : names) {
    QueueEntry entry;
    std::string reason;
    if (!store.Read(name, entry, reason)) {
      // An entry that cannot be read is reported and skipped; the rest are still listed.
      out << name << ": refused: " << reason << ".\n";
      continue;
    }
    const bool expired = Expired(entry.queued, clock);
    out << name << ", queued " << Age(clock.now - entry.queued) << " ago"
        << (expired ? ", expired (no longer retried)" : "") << ":\n";
    for (const QueuedRecipient& recipient : entry.recipients) {
      // The address and the server's reply are escaped so they cannot control the terminal. A
      // refusal for good is shown even when the entry has also expired.
      out << "  " << VisibleText(recipient.address) << ": " << VisibleText(recipient.reply)
          << (!recipient.retry ? " (refused for good)"
              : expired        ? " (expired)"
                               : " (will retry)")
          << "\n";
    }
  }
}

}  // namespace quillpost
