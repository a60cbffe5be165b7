#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/delivery_report.h"
#include "app/header_rewrite.h"
#include "app/run.h"
#include "console/files.h"
#include "tcp/tcp_client.h"

namespace quillpost {

/// What one delivery works with: the message file and the server's addresses (PrepareDelivery),
/// then the connection and the address it reached (ConnectToServer).
struct Delivery {
  FileHandle MessageFile;
  std::vector<std::string> Addresses;
  std::string SmtpAddress;
  std::unique_ptr<TtcpClient> SmtpClient;
  std::string ChannelBinding;  // the encryption's tls-exporter bytes, once it is up
};

/// The host without the brackets an IPv6 address may stand in ("[::1]" is "::1").
std::string BareHost(const std::string& host);

/// Sets the default subject when there is none (not with -h, where only a given subject is
/// added), and the report's Date and Message-ID lines when they are not given.
void CompleteMessageIdentity(Run& run, DeliveryReport& report);

/// What the header of a message file with its own (-h) gets when it lacks it: the sender, the
/// subject when one was given, the report's Date and Message-ID, the header file's lines.
HeaderAdditions FileHeaderAdditions(const Run& run, const DeliveryReport& report);

/// Whether any entry of the list names a recipient (not empty, not a "#" comment, once
/// trimmed of codes 0 to 32).
bool AnyRecipientSelected(const std::vector<std::string>& recipients);

/// Everything before the connection: the server prompt when none is configured, the "mailing
/// to" line, the message file, the check that someone is to get it, and the server's addresses.
/// Raises when the name does not resolve (or there is no name lookup); may end the run
/// ("aborting... ", "nothing to send!", "no recipient, ...").
void PrepareDelivery(Run& run, Delivery& delivery);

/// Connects to the server's addresses in turn, each within the time limit, until one answers,
/// encrypting from the first byte when the settings say so; prints "connected to: ". Raises
/// ETCPError when none could be reached.
void ConnectToServer(Run& run, Delivery& delivery);

/// The layer that encrypts a connection, checking the server's certificate as the settings
/// say; a failure is told on standard output ("TLS: <cause>"). Once the handshake is done the
/// session's channel binding is stored in `*channel_binding`, when given.
StreamLayer TlsLayer(Run& run, std::string* channel_binding = nullptr);

/// The dialogue over a connection made before: greeting, EHLO (and with STARTTLS, the switch
/// to `tls` and EHLO again), the login when a user is set (SCRAM-SHA-256-PLUS binds it to
/// `channel_binding`, read when the login starts), one transaction per selected recipient of
/// the list, QUIT. Returns true only when every selected recipient's message was accepted.
/// Prints the progress lines; the result line is the caller's.
bool SendMail(Run& run, TtcpBase& connection, int message_fd, const StreamLayer& tls,
              const std::string& channel_binding = {});
/// As above, filling `report`: each recipient's result, or why none was tried.
bool SendMail(Run& run, TtcpBase& connection, int message_fd, const StreamLayer& tls,
              DeliveryReport& report, const std::string& channel_binding = {});

/// Delivers the prepared message to every selected recipient: prepares, connects ("connected
/// to: " line), runs SendMail and prints "successful." or "failed!". Errors before the
/// connection (a server name that does not resolve, say) print the two lines of delivery
/// errors instead. True only when every selected recipient's message was accepted.
bool DeliverAll(Run& run);
/// As above, filling `report`.
bool DeliverAll(Run& run, DeliveryReport& report);

}  // namespace quillpost
