#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/run.h"
#include "console/files.h"
#include "tcp/tcp_client.h"

namespace quillpost {

/// What one delivery works with, made by PrepareDelivery.
struct Delivery {
  std::string SmtpAddress;
  std::unique_ptr<TtcpClient> SmtpClient;
  FileHandle MessageFile;
};

/// Whether any entry of the list names a recipient (not empty, not a "#" comment, once
/// trimmed of codes 0 to 32).
bool AnyRecipientSelected(const std::vector<std::string>& recipients);

/// Everything before the connection: the server prompt when none is configured, the "mailing
/// to" line, the message file, the check that someone is to get it, the server's address and
/// the client. Raises what name lookup and client set-up raise (a missing resolver too); may
/// end the run ("aborting... ", "nothing to send!", "no recipient, ...").
void PrepareDelivery(Run& run, Delivery& delivery);

/// The dialogue over a connection made before: greeting, one transaction per selected
/// recipient of the list, QUIT. Returns true only when every selected recipient's message was
/// accepted. Prints the progress lines; the result line is the caller's.
bool SendMail(Run& run, TtcpBase& connection, int message_fd);

/// Delivers the prepared message to every selected recipient: prepares, connects ("connected
/// to: " line), runs SendMail and prints "successful." or "failed!". Errors before the
/// connection (a server name that does not resolve, say) print the two lines of delivery
/// errors instead. True only when every selected recipient's message was accepted.
bool DeliverAll(Run& run);

}  // namespace quillpost
