#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "console/run_lock.h"
#include "queue/queue_store.h"
#include "smtp/connector.h"
#include "smtp/events.h"

namespace quillpost {

/// What a flush tells its front-end, besides the delivery's own events.
class FlushEvents {
 public:
  virtual ~FlushEvents() = default;
  /// An entry that is not retried now, and why ("in use by another run, skipped", "refused:
  /// <reason>", "nothing to retry", "expired", "no recipient left, removed").
  virtual void OnEntrySkipped(const std::string& /*name*/, const std::string& /*why*/) {}
  /// An entry whose `to_retry` recipients (of `total`) are retried.
  virtual void OnEntryTried(const std::string& /*name*/, size_t /*to_retry*/, size_t /*total*/) {}
  /// The session for the entries begins: to these recipients, in order, over `host`.
  virtual void OnSession(const std::string& /*recipients*/, const std::string& /*host*/) {}
  /// The session has ended; `all_accepted` when every recipient tried was served.
  virtual void OnSessionEnd(bool /*all_accepted*/) {}
  /// An entry's record could not be changed: its delivery stops at once.
  virtual void OnRecordFailed(const std::string& /*name*/, const std::string& /*reason*/) {}
  /// An entry's recipients after the flush; `removed` when nobody is left in it.
  virtual void OnEntryDone(const std::string& /*name*/, size_t /*delivered*/, size_t /*retry*/,
                           size_t /*refused*/, bool /*removed*/) {}
};

/// How long an entry is retried, and the time now (both in seconds).
struct FlushClock {
  long long now = 0;
  long long lifetime = 5 * 86400;
};

/// Whether an entry queued at `queued` is past its lifetime at `clock.now`.
bool Expired(long long queued, const FlushClock& clock);

/// Retries entries' recipients whose failure was temporary, all over one session (one
/// connection, one encryption, one login), the transactions of several entries in one window.
/// Each entry is held from Take to the end: another flush skips it, and neither sends anyone
/// twice. Every recipient's outcome is recorded in its entry as soon as its reply has been
/// read; an entry whose record cannot be changed gets no further transaction. A session that
/// breaks is opened once more for those not tried yet. Expired entries are left alone.
class Flusher {
 public:
  Flusher(const QueueStore& store, Connector& connector, DeliveryEvents& delivery,
          FlushEvents& events, const FlushClock& clock);
  ~Flusher();
  Flusher(const Flusher&) = delete;
  Flusher& operator=(const Flusher&) = delete;

  /// Takes entry `name` for this flush, locking it, or with `held` taking over the lock on it
  /// that the caller holds already; tells why when it is not to be retried.
  void Take(const std::string& name, RunLock* held = nullptr);
  /// Delivers the entries taken. Returns how many of their recipients (and of those that could
  /// not be read) are still to be retried.
  size_t Run();

  struct Held;  // an entry taken, with its message as it goes out again

 private:
  const QueueStore& store_;
  Connector& connector_;
  DeliveryEvents& delivery_;
  FlushEvents& events_;
  FlushClock clock_;
  std::vector<std::unique_ptr<Held>> held_;
  size_t left_ = 0;
};

/// Every entry of the queue through one Flusher.
size_t Flush(const QueueStore& store, Connector& connector, DeliveryEvents& delivery,
             FlushEvents& events, const FlushClock& clock);

}  // namespace quillpost
