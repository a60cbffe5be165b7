#include "app/delivery.h"

#include <ctime>
#include <exception>
#include <iomanip>
#include <locale>
#include <ostream>
#include <sstream>
#include <stdexcept>

#include "app/authentication.h"
#include "app/end_routines.h"
#include "app/line_list.h"
#include "app/message_form.h"
#include "app/message_writer.h"
#include "app/progress.h"
#include "app/smtp_session.h"
#include "app/transactions.h"
#include "console/files.h"
#include "console/process.h"
#include "tcp/tls_stream.h"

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

// A server that says no before any transaction: its reply is shown and QUIT ends the session.
bool RefusedBeforeTransactions(Run& run, SmtpSession& session, Outcome outcome) {
  if (outcome == Outcome::kRefused) {
    ReportRefusal(run, session.reply());
    session.Quit();
  }
  return false;
}

// The greeting, EHLO, and with `tls` the switch to an encrypted session and EHLO again. Never
// falls back to plain text: a server that cannot encrypt gets nothing but EHLO and QUIT.
bool Greet(Run& run, SmtpSession& session, const StreamLayer& tls) {
  Outcome outcome = session.Greeting();
  if (outcome == Outcome::kRefused) ReportRefusal(run, session.reply());
  if (outcome != Outcome::kAccepted) return false;
  const std::string& host = run.settings().MyHost;
  outcome = session.Hello(host);
  if (outcome != Outcome::kAccepted) return RefusedBeforeTransactions(run, session, outcome);
  if (!tls) return true;
  if (!session.extensions().starttls) {
    run.out << "server offers no STARTTLS\n";
    session.Quit();
    return false;
  }
  outcome = session.Command(SmtpCommand::kStartTls, "STARTTLS");
  if (outcome != Outcome::kAccepted) return RefusedBeforeTransactions(run, session, outcome);
  // Bytes the server sent along with its "220" would pass for encrypted ones: refused, as is a
  // failed handshake (the layer says why).
  if (!session.connection().Wrap(tls)) return false;
  // What the server said in plain text may have been changed on the way: ask again.
  outcome = session.Hello(host);
  if (outcome != Outcome::kAccepted) return RefusedBeforeTransactions(run, session, outcome);
  return true;
}

}  // namespace

std::string BareHost(const std::string& host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

void CompleteMessageIdentity(Run& run, DeliveryReport& report) {
  const std::time_t now = std::time(nullptr);
  Message& message = run.message;
  // With -h a subject is added only when one was given: no made-up one stands in for it.
  if (message.Subject.empty() && !run.options().HeaderFromFile) {
    message.Subject = "mail from " + message.MyEmail + " " + LocalDateTime(now);
  }
  if (report.date_line.empty()) report.date_line = "Date: " + Rfc5322Date(now);
  if (report.message_id_line.empty()) {
    report.message_id_line = "Message-ID: " + NewMessageId(now, run.settings().MyHost);
  }
}

HeaderAdditions FileHeaderAdditions(const Run& run, const DeliveryReport& report) {
  // The value of a "Name: value" line.
  auto value = [](const std::string& line) {
    size_t at = line.find(':');
    if (at != std::string::npos) at = line.find_first_not_of(' ', at + 1);
    return at == std::string::npos ? std::string() : line.substr(at);
  };
  return {.sender = run.message.MyEmail,
          .subject = run.message.Subject,
          .date = value(report.date_line),
          .message_id = value(report.message_id_line),
          .header_lines = run.settings().HeaderLines};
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
  // An attachment that cannot be read ends the run before anything is sent.
  const std::string unreadable = UnreadableAttachment(run.options().Attachments);
  if (!unreadable.empty()) AbortProgram(run, unreadable);
  // Nobody to send to is no success: the message stays, and no connection is made for nothing.
  if (!AnyRecipientSelected(message.Recipients)) {
    AbortProgram(run, "no recipient, message kept in " + settings.TempFileName + ".");
  }
  if (run.Resolver == nullptr) throw std::logic_error("no name lookup");
  run.Resolver->SetTimeout(LimitsOf(settings).command);
  delivery.Addresses = run.Resolver->ResolveAll(message.SmtpHost);
  if (delivery.Addresses.empty()) throw std::runtime_error("name does not resolve");
}

StreamLayer TlsLayer(Run& run, std::string* channel_binding) {
  return [&run, channel_binding](std::unique_ptr<ByteStream> inner) -> std::unique_ptr<ByteStream> {
    const Settings& settings = run.settings();
    TlsOptions options;
    options.host = BareHost(run.message.SmtpHost);
    options.trust_file = settings.TlsTrustFile;
    options.fingerprint = settings.TlsFingerprint;
    std::string error;
    std::unique_ptr<TlsStream> stream = StartTls(std::move(inner), options, error);
    if (stream == nullptr) {
      run.out << "TLS: " << error << "\n" << std::flush;
      return nullptr;
    }
    if (run.options().DebugMode) run.Logger.WriteMsg("TLS: " + stream->Description());
    if (channel_binding != nullptr) *channel_binding = stream->ChannelBinding();
    return stream;
  };
}

void ConnectToServer(Run& run, Delivery& delivery) {
  const Settings& settings = run.settings();
  const SessionLimits limits = LimitsOf(settings);
  for (size_t i = 0; i < delivery.Addresses.size(); ++i) {
    auto client = std::make_unique<TtcpClient>(settings.SmtpPort, delivery.Addresses[i]);
    if (run.options().DebugMode) client->debuglevel = 3;
    client->term = false;
    client->SetTimeout(limits.command);
    if (settings.Tls == TlsMode::kImplicit) {
      client->SetStreamLayer(TlsLayer(run, &delivery.ChannelBinding));
    }
    client->bInit();
    try {
      client->bConnect();
    } catch (const ETCPError&) {
      // One address of several may be down or unreachable: the next is tried.
      if (i + 1 == delivery.Addresses.size()) throw;
      continue;
    }
    delivery.SmtpAddress = delivery.Addresses[i];
    delivery.SmtpClient = std::move(client);
    run.out << "connected to: " << run.message.SmtpHost << " (" << delivery.SmtpAddress << ")...\n"
            << std::flush;
    return;
  }
}

bool SendMail(Run& run, TtcpBase& connection, int message_fd, const StreamLayer& tls,
              const std::string& channel_binding) {
  DeliveryReport report;
  return SendMail(run, connection, message_fd, tls, report, channel_binding);
}

bool SendMail(Run& run, TtcpBase& connection, int message_fd, const StreamLayer& tls,
              DeliveryReport& report, const std::string& channel_binding) {
  const Settings& settings = run.settings();
  SmtpSession session(connection, LimitsOf(settings));
  if (!Greet(run, session, tls) || !Authenticate(run, session, channel_binding)) {
    // Nothing was tried: whatever stopped the session may be cured by the next attempt.
    const Reply& last = session.reply();
    report.failure = last.code >= 300 ? last.Last() : "failed before the first transaction";
    return false;
  }
  CompleteMessageIdentity(run, report);
  Progress progress(run.out, StandardOutputIsTerminal());
  // The text's class from its copy into the message file, while the file is as it was then.
  const TextClassifier* known_text = nullptr;
  FileStamp stamp;
  if (run.message.Copied && StampOf(message_fd, stamp) && stamp == run.message.Copied->stamp) {
    known_text = &run.message.Copied->text;
  }
  MessageForm form = MakeMessageForm(settings, run.options(), message_fd,
                                     session.extensions().eight_bit_mime, known_text);
  // Part of what a retry must send again as it was, like the Date and Message-ID.
  if (!form.attachments.empty()) {
    if (report.boundary.empty()) report.boundary = form.boundary;
    form.boundary = report.boundary;
  }
  const bool eight_bit =
      form.encoding == TransferEncoding::k8Bit && session.extensions().eight_bit_mime;
  // With -h the header file's lines are part of the file's completed header.
  std::vector<std::string> file_header;
  if (run.options().HeaderFromFile) {
    file_header = FileHeaderLines(form.file_header, FileHeaderAdditions(run, report));
  }
  static const std::vector<std::string> kNoLines;
  MessageWriter writer(message_fd, run.options().HeaderFromFile ? kNoLines : settings.HeaderLines,
                       settings.FooterLines, std::move(form), &progress);
  // 8-bit text is announced as such to a server that takes it.
  TransactionSetup setup{eight_bit ? " BODY=8BITMIME" : "", report.date_line,
                         report.message_id_line, std::move(file_header)};
  const Outcome outcome = RunTransactions(run, session, writer, setup, report);
  if (outcome == Outcome::kBroken) return false;
  session.Quit();
  return outcome == Outcome::kAccepted;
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
    ConnectToServer(run, delivery);
    StreamLayer starttls;
    if (run.settings().Tls == TlsMode::kStartTls) {
      starttls = TlsLayer(run, &delivery.ChannelBinding);
    }
    all_accepted = SendMail(run, *delivery.SmtpClient, delivery.MessageFile.get(), starttls, report,
                            delivery.ChannelBinding);
  } catch (const std::exception& error) {
    report.failure = error.what();
    all_accepted = false;
  }
  run.out << (all_accepted ? "successful." : "failed!") << "\n" << std::flush;
  return all_accepted;
}

}  // namespace quillpost
