#pragma once

#include <iosfwd>
#include <string>

#include "front/settings.h"
#include "queue/flush.h"
#include "queue/queue_store.h"

namespace quillpost {

// The queue as both front-ends show it.

/// Opens the queue directory (created when missing). False with `error` when there is none or
/// it cannot be used: "no queue directory: set queuedir or HOME.", "queue directory <dir> is
/// not your own.", "cannot use queue directory <dir>: <reason>.".
bool OpenQueueStore(const QueueStore& store, std::string& error);

/// The time now and how long the settings let an entry be retried.
FlushClock QueueClock(const Settings& settings);

/// The queue's entries as --queue lists them: name, age and each recipient with its last reply
/// and what becomes of it; "queue is empty." when there is none.
void WriteQueueListing(std::ostream& out, const QueueStore& store, const FlushClock& clock);

}  // namespace quillpost
