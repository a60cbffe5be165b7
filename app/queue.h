#pragma once

#include <string>
#include <vector>

#include "app/run.h"
#include "queue/queue_store.h"
#include "smtp/delivery_report.h"

namespace quillpost {

/// The recipients a delivery left unserved, each with its last reply and whether a retry may
/// serve it.
std::vector<QueuedRecipient> UnservedRecipients(const DeliveryReport& report);

/// Ends a run whose delivery left recipients unserved. The message (its text, identity and
/// the unserved recipients) becomes a queue entry, the message file is deleted and the run ends
/// with "mail not sent to N of M recipients, queued as <entry>.". When the entry cannot be
/// written the message file stays and the run ends with "mail not sent, message kept in
/// <path>.". Exit code 1 either way.
[[noreturn]] void EndUndelivered(Run& run, const DeliveryReport& report);

/// Answers "--flush", "--queue" or "--drop <entry>" (see FindQueueRequest), which end the run;
/// returns when the words ask for none of them. Needs the settings, nothing else.
///   --flush: retries every entry's retryable recipients over one session, recording each
///            acceptance at once; exit 0 only when nothing retryable is left.
///   --queue: lists the entries; exit 0.
///   --drop:  deletes one entry; exit 1 when there is no such entry.
void AnswerQueueRequest(Run& run);

}  // namespace quillpost
