#pragma once

#include <string>
#include <vector>

#include "app/run.h"
#include "console/file_handle.h"
#include "mime/message_form.h"
#include "smtp/delivery_report.h"
#include "smtp/envelope.h"

namespace quillpost {

/// The entries of a recipients list that name someone: trimmed of codes 0 to 32, empty ones
/// and "#" comments left out, in order.
std::vector<Address> SelectedRecipients(const std::vector<std::string>& list);

/// Sets the default subject when there is none (not with -h, where only a given subject is
/// added), and the message's Date, Message-ID and (with attachments) boundary when it has none
/// yet.
void CompleteMessageIdentity(Run& run);

/// The message's envelope as the run has it now.
Envelope EnvelopeOf(const Run& run);

/// The message as it goes out, its text the open message file `message_fd`.
MessageContent ContentOf(const Run& run, int message_fd);

/// Everything before the connection: the server prompt when none is configured, the "mailing
/// to" line, the message file, the check that someone is to get it. Returns the open message
/// file; may end the run ("aborting... ", "nothing to send!", "no recipient, ...").
FileHandle PrepareDelivery(Run& run);

/// Delivers the prepared message to every selected recipient: prepares, connects ("connected
/// to: " line), runs the dialogue and prints "successful." or "failed!". A server name that
/// does not resolve prints the two lines of delivery errors instead. True only when every
/// selected recipient's message was accepted; `report` tells what became of each.
bool DeliverAll(Run& run, DeliveryReport& report);
bool DeliverAll(Run& run);

}  // namespace quillpost
