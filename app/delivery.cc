#include "app/delivery.h"

#include <ctime>
#include <exception>
#include <iomanip>
#include <locale>
#include <ostream>
#include <sstream>
#include <stdexcept>

#include "app/lifecycle.h"
#include "app/line_list.h"
#include "app/message_writer.h"
#include "app/smtp_session.h"
#include "console/visible_text.h"

namespace quillpost {

namespace {

constexpr int kServerPromptSeconds = 10;

// The default subject's date and time, in the user's own form.
std::string LocalDateTime(std::time_t now) {
  std::tm tm{};
  localtime_r(&now, &tm);
  std::ostringstream text;
  try {
    text.imbue(std::locale(""));
  } catch (const std::exception&) {
    // An unknown locale in the environment: the plain form serves.
  }
  text << std::put_time(&tm, "%x");
  if (tm.tm_hour != 0 || tm.tm_min != 0 || tm.tm_sec != 0) text << ' ' << std::put_time(&tm, "%X");
  return text.str();
}

SessionLimits LimitsOf(const Settings& settings) {
  SessionLimits limits;
  if (settings.NetworkTimeout > 0) limits.command = limits.end_of_data = settings.NetworkTimeout;
  return limits;
}

// The transactions of one dialogue, one per recipient, each told its recipient explicitly.
class Transactions {
 public:
  Transactions(Run& run, SmtpSession& session, MessageWriter& writer,
               const DeliveryReport& identity)
      : run_(run),
        session_(session),
        writer_(writer),
        date_line_(identity.date_line),
        message_id_line_(identity.message_id_line) {}

  Outcome Transaction(const std::string& recipient) {
    run_.out << "sending to " << recipient << "...\n" << std::flush;
    // An address that would carry parameters or line ends onto the wire is never sent.
    if (!IsSendableAddress(EnvelopeAddress(recipient))) {
      run_.out << "invalid address: " << VisibleText(recipient) << "\n";
      refusal_ = Reply{-1, {"invalid address"}};
      return Outcome::kRefused;
    }
    Outcome outcome = Envelope(recipient);
    if (outcome == Outcome::kAccepted) {
      session_.StartData();
      if (!writer_.Write(session_.connection(), OwnHeader(recipient))) return Outcome::kBroken;
      outcome = session_.EndOfData();
    }
    if (outcome != Outcome::kRefused) return outcome;
    // Kept before RSET replaces it: whether to try again depends on this reply.
    refusal_ = session_.reply();
    ReportRefusal(run_, session_);
    // Leaves the server ready for the next recipient; its answer is of no further interest.
    if (session_.Command(SmtpCommand::kRset, "RSET") == Outcome::kBroken) return Outcome::kBroken;
    return Outcome::kRefused;
  }

  /// The reply that refused the last refused transaction.
  const Reply& refusal() const { return refusal_; }

  static void ReportRefusal(Run& run, const SmtpSession& session) {
    run.out << "server refused: " << VisibleText(session.reply().Last()) << "\n";
  }

 private:
  Outcome Envelope(const std::string& recipient) {
    const Settings& settings = run_.settings();
    Outcome o = session_.Command(SmtpCommand::kHelo, "HELO " + settings.MyHost);
    if (o == Outcome::kAccepted) {
      o = session_.Command(SmtpCommand::kMail,
                           "MAIL FROM:<" + EnvelopeAddress(run_.message.MyEmail) + ">");
    }
    if (o == Outcome::kAccepted) {
      o = session_.Command(SmtpCommand::kRcpt, "RCPT TO:<" + EnvelopeAddress(recipient) + ">");
    }
    if (o == Outcome::kAccepted) o = session_.Command(SmtpCommand::kData, "DATA");
    return o;
  }

  // The program's own header; with -h the message file carries its own.
  std::vector<std::string> OwnHeader(const std::string& recipient) const {
    if (run_.options().HeaderFromFile) return {};
    return {"From: " + run_.message.MyEmail, "To: " + recipient, "Subject: " + run_.message.Subject,
            date_line_, message_id_line_};
  }

  Run& run_;
  SmtpSession& session_;
  MessageWriter& writer_;
  const std::string date_line_;
  const std::string message_id_line_;
  Reply refusal_;
};

// A temporary refusal (4xx) may pass later; a permanent one, or none with a code, will not.
RecipientResult ResultOf(const std::string& address, Outcome outcome, const Reply& refusal) {
  RecipientResult result;
  result.address = address;
  switch (outcome) {
    case Outcome::kAccepted:
      result.accepted = true;
      result.reply = "accepted";
      break;
    case Outcome::kRefused:
      result.retry = refusal.code >= 400 && refusal.code < 500;
      result.reply = refusal.Last();
      break;
    case Outcome::kBroken:
      // The server may have taken it just before the line broke; a retry repeats at most this.
      result.retry = true;
      result.reply = "connection lost";
      break;
  }
  return result;
}

}  // namespace

void CompleteMessageIdentity(Run& run, DeliveryReport& report) {
  const std::time_t now = std::time(nullptr);
  Message& message = run.message;
  if (message.Subject.empty()) {
    message.Subject = "mail from " + message.MyEmail + " " + LocalDateTime(now);
  }
  if (report.date_line.empty()) report.date_line = "Date: " + Rfc5322Date(now);
  if (report.message_id_line.empty()) {
    report.message_id_line = "Message-ID: " + NewMessageId(now, run.settings().MyHost);
  }
}

bool AnyRecipientSelected(const std::vector<std::string>& recipients) {
  for (const std::string& entry : recipients) {
    std::string address = TrimControls(entry);
    if (!address.empty() && address[0] != '#') return true;
  }
  return false;
}

void PrepareDelivery(Run& run, Delivery& delivery) {
  const Settings& settings = run.settings();
  Message& message = run.message;
  if (message.SmtpHost.empty()) {
    run.out << "no smtp host specified.\n"
            << "please give one or <return> to abort: " << std::flush;
    run.keyboard.LineInput(message.SmtpHost, settings.PromptSeconds(kServerPromptSeconds));
    run.out << "\n";
    if (message.SmtpHost.empty()) {
      run.out << "aborting... ";
      FinishProgram(run, 1);
    }
  }
  run.out << "mailing to " << message.MailTo << " via smtp host " << message.SmtpHost << "...\n"
          << std::flush;
  std::string reason;
  delivery.MessageFile = OpenOwnRegularFile(settings.TempFileName, OwnFileOpen::kRead, reason);
  if (!delivery.MessageFile.valid()) AbortProgram(run, "nothing to send!");
  // The editor's file exists from before the editor ran; left empty, it holds no message.
  if (run.options().UseEditor && FileSize(delivery.MessageFile.get()) == 0) {
    AbortProgram(run, "nothing to send!");
  }
  // Nobody to send to is no success: the message stays, and no connection is made for nothing.
  if (!AnyRecipientSelected(message.Recipients)) {
    AbortProgram(run, "no recipient, message kept in " + settings.TempFileName + ".");
  }
  if (run.Resolver == nullptr) throw std::logic_error("no name lookup");
  const SessionLimits limits = LimitsOf(settings);
  run.Resolver->SetTimeout(limits.command);
  delivery.SmtpAddress = run.Resolver->sGetHostByName(message.SmtpHost);
  delivery.SmtpClient = std::make_unique<TtcpClient>(settings.SmtpPort, delivery.SmtpAddress);
  if (run.options().DebugMode) delivery.SmtpClient->debuglevel = 3;
  delivery.SmtpClient->term = false;
  delivery.SmtpClient->SetTimeout(limits.command);
  delivery.SmtpClient->bInit();
}

bool SendMail(Run& run, TtcpBase& connection, int message_fd) {
  DeliveryReport report;
  return SendMail(run, connection, message_fd, report);
}

bool SendMail(Run& run, TtcpBase& connection, int message_fd, DeliveryReport& report) {
  const Settings& settings = run.settings();
  SmtpSession session(connection, LimitsOf(settings));
  switch (session.Greeting()) {
    case Outcome::kAccepted:
      break;
    case Outcome::kRefused:
      Transactions::ReportRefusal(run, session);
      report.failure = session.reply().Last();
      return false;
    case Outcome::kBroken:
      report.failure = "no greeting";
      return false;
  }
  CompleteMessageIdentity(run, report);
  Message& message = run.message;
  MessageWriter writer(message_fd, settings.HeaderLines, settings.FooterLines);
  Transactions transactions(run, session, writer, report);
  bool all_accepted = true;
  // The count is taken once; each entry is trimmed, and blanks and comments are skipped.
  const size_t count = message.Recipients.size();
  for (size_t index = 0; index < count; ++index) {
    message.MailTo = TrimControls(message.Recipients[index]);
    if (message.MailTo.empty() || message.MailTo[0] == '#') continue;
    Outcome outcome = transactions.Transaction(message.MailTo);
    report.results.push_back(ResultOf(message.MailTo, outcome, transactions.refusal()));
    if (report.on_result) report.on_result(report.results.back());
    if (outcome == Outcome::kAccepted) continue;
    all_accepted = false;
    if (outcome == Outcome::kBroken) return false;
  }
  session.Quit();
  return all_accepted;
}

bool DeliverAll(Run& run) {
  DeliveryReport report;
  return DeliverAll(run, report);
}

bool DeliverAll(Run& run, DeliveryReport& report) {
  Delivery delivery;
  try {
    PrepareDelivery(run, delivery);
  } catch (const std::exception& error) {
    report.failure = error.what();
    // The dialogue hands no position out, so the line number is always 0.
    run.out << "error during sending mails to recipient(s): \n"
            << "list error in line 0.\n"
            << std::flush;
    return false;
  }
  bool all_accepted = false;
  try {
    TtcpClient& client = *delivery.SmtpClient;
    client.bConnect();
    run.out << "connected to: " << run.message.SmtpHost << " (" << delivery.SmtpAddress << ")...\n"
            << std::flush;
    all_accepted = SendMail(run, client, delivery.MessageFile.get(), report);
  } catch (const std::exception& error) {
    report.failure = error.what();
    all_accepted = false;
  }
  run.out << (all_accepted ? "successful." : "failed!") << "\n" << std::flush;
  return all_accepted;
}

}  // namespace quillpost
