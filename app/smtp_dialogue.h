#pragma once

#include <ctime>
#include <memory>
#include <string>

#include "app/run.h"
#include "console/files.h"
#include "tcp/tcp_client.h"

namespace quillpost {

/// The reply code of a server line: its first three characters as an integer, -1 when they
/// are none (letters, an empty line, two digits and a blank).
int ReplyCode(const std::string& line);

/// The code of a well-formed reply line: three ASCII digits followed by a blank, "-" or the
/// line end. -1 for any other line ("$FA queued", "2500 queued" and "250queued" carry none).
int StrictReplyCode(const std::string& line);

/// Whether an envelope address can go on the wire: not empty, and no blank, "<", ">" or
/// control byte that could end the command or smuggle parameters into it.
bool IsSendableAddress(const std::string& address);

/// Reads one whole reply: lines "NNN-text" continue it, the first other line ends it. On
/// success `last_line` holds that line without its line end; a failed read leaves it unchanged.
bool ReadWholeReply(TtcpBase& client, std::string& last_line);

/// The address for the envelope: the text inside the first pair of angle brackets when the
/// value holds one, else the whole value.
std::string EnvelopeAddress(const std::string& value);

/// "Wed, 16 Dec 2026 14:03:07 +0100" for the given time, in local time.
std::string Rfc5322Date(std::time_t when);

/// What one delivery works with, made by PrepareDelivery.
struct Delivery {
  std::string SmtpAddress;
  std::unique_ptr<TtcpClient> SmtpClient;
  FileHandle MessageFile;
  std::string DateLine;
  std::string MessageId;
};

/// The server prompt when none is configured, the "mailing to" line, the message file, the
/// server's address and the client. Raises what name lookup and client set-up raise; may end
/// the run ("aborting... ", "nothing to send!").
void PrepareDelivery(Run& run, Delivery& delivery);

/// The whole dialogue over one connection: greeting, one transaction per selected recipient,
/// QUIT. Prints "successful." and returns true only when every selected recipient's message was
/// accepted; otherwise "failed!" and false. Raises only what PrepareDelivery raises.
bool SendMail(Run& run);

}  // namespace quillpost
