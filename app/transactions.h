#pragma once

#include <string>
#include <vector>

#include "app/delivery_report.h"
#include "app/message_writer.h"
#include "app/run.h"
#include "app/smtp_session.h"

namespace quillpost {

/// What every transaction of one dialogue shares.
struct TransactionSetup {
  /// " BODY=8BITMIME" when 8-bit text goes to a server that takes it, else empty.
  std::string body_parameter;
  /// The message's identity, for the program's own header.
  std::string date_line;
  std::string message_id_line;
  /// With -h: the message file's completed header, the same for every recipient.
  std::vector<std::string> file_header;
};

/// Prints "server refused: " and the reply's last line, its control bytes shown, not obeyed.
void ReportRefusal(Run& run, const Reply& reply);

/// Runs one transaction per selected recipient of the message's list (each entry trimmed of
/// codes 0 to 32; blanks and "#" comments skipped), each told its recipient:
///  - in lock-step, each command's reply read before the next command goes out;
///  - when the server announced PIPELINING, MAIL, RCPT and DATA in one group, and the text with
///    its end line followed at once by the next transaction's group;
///  - with CHUNKING as well, the text in BDAT chunks, whole transactions in flight within a
///    window of 64 transactions or 1 MiB of data awaiting replies.
/// Whatever the way, what is printed, in what order, and every recipient's outcome are those of
/// the lock-step dialogue for the same replies. Each result goes into `report` (and to its
/// on_result) as soon as its reply has been read.
/// kAccepted: every recipient's message was accepted; kRefused: not every one; kBroken: the
/// connection failed or the server answered out of step, and the session is over.
Outcome RunTransactions(Run& run, SmtpSession& session, MessageWriter& writer,
                        const TransactionSetup& setup, DeliveryReport& report);

}  // namespace quillpost
