#include "app/delivery.h"

#include <ctime>
#include <exception>
#include <iomanip>
#include <locale>
#include <ostream>
#include <sstream>

#include "app/credentials.h"
#include "app/end_routines.h"
#include "app/printer.h"
#include "console/files.h"
#include "console/signals.h"
#include "console/visible_text.h"
#include "mime/line_list.h"
#include "mime/message_writer.h"
#include "smtp/client.h"
#include "smtp/connector.h"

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

}  // namespace

std::vector<Address> SelectedRecipients(const std::vector<std::string>& list) {
  std::vector<Address> selected;
  for (const std::string& entry : list) {
    std::string address = TrimControls(entry);
    if (!address.empty() && address[0] != '#') selected.push_back(Address::Of(address));
  }
  return selected;
}

void CompleteMessageIdentity(Run& run) {
  const std::time_t now = std::time(nullptr);
  Message& message = run.message;
  // With -h a subject is added only when one was given: no made-up one stands in for it.
  if (message.Subject.empty() && !run.options().HeaderFromFile) {
    message.Subject = "mail from " + message.MyEmail + " " + LocalDateTime(now);
  }
  if (message.DateLine.empty()) message.DateLine = "Date: " + Rfc5322Date(now);
  if (message.MessageIdLine.empty()) {
    message.MessageIdLine = "Message-ID: " + NewMessageId(now, run.settings().MyHost);
  }
  if (message.Boundary.empty() && !run.options().Attachments.empty()) {
    message.Boundary = NewBoundary();
  }
}

Envelope EnvelopeOf(const Run& run) {
  const Message& message = run.message;
  return Envelope{.sender = message.MyEmail,
                  .recipients = SelectedRecipients(message.Recipients),
                  .subject = message.Subject,
                  .date_line = message.DateLine,
                  .message_id_line = message.MessageIdLine};
}

MessageContent ContentOf(const Run& run, int message_fd) {
  const Settings& settings = run.settings();
  const Options& options = run.options();
  MessageContent content{.fd = message_fd,
                         .header_from_file = options.HeaderFromFile,
                         .header_lines = settings.HeaderLines,
                         .footer_lines = settings.FooterLines,
                         .attachments = options.Attachments,
                         .attachment_names = options.AttachmentNames,
                         .boundary = run.message.Boundary};
  // The text's class from its copy into the message file, while the file is as it was then.
  FileStamp stamp;
  if (run.message.Copied && StampOf(message_fd, stamp) && stamp == run.message.Copied->stamp) {
    content.known_text = &run.message.Copied->text;
  }
  return content;
}

FileHandle PrepareDelivery(Run& run) {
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
  run.out << "mailing to " << VisibleText(message.MailTo) << " via smtp host "
          << VisibleText(message.SmtpHost) << "...\n"
          << std::flush;
  std::string reason;
  FileHandle file = OpenOwnRegularFile(settings.TempFileName, OwnFileOpen::kRead, reason);
  if (!file.valid()) AbortProgram(run, "nothing to send!");
  // The editor's file exists from before the editor ran; left empty, it holds no message.
  if (run.options().UseEditor && FileSize(file.get()) == 0) AbortProgram(run, "nothing to send!");
  // An attachment that cannot be read ends the run before anything is sent.
  const std::string unreadable = UnreadableAttachment(run.options().Attachments);
  if (!unreadable.empty()) AbortProgram(run, unreadable);
  // Nobody to send to is no success: the message stays, and no connection is made for nothing.
  if (SelectedRecipients(message.Recipients).empty()) {
    AbortProgram(run, "no recipient, message kept in " + VisibleText(settings.TempFileName) + ".");
  }
  return file;
}

bool DeliverAll(Run& run, DeliveryReport& report) {
  FileHandle file = PrepareDelivery(run);
  run.StopSignals.emplace();
  ServerConnector connector(
      run.settings(), run.message.SmtpHost,
      [&run](SecretString& secret, std::string& failure) {
        return ObtainSecret(run, secret, failure);
      },
      run.options().DebugMode);
  std::string failure;
  if (!connector.Resolve(failure)) {
    report.failure = failure;
    report.results.clear();
    for (const Address& to : SelectedRecipients(run.message.Recipients)) {
      report.results.push_back({.address = to.written, .retry = true, .reply = failure});
    }
    // The dialogue hands no position out, so the line number is always 0.
    run.out << "error during sending mails to recipient(s): \n"
            << "list error in line 0.\n"
            << std::flush;
    return false;
  }
  CompleteMessageIdentity(run);
  const Envelope envelope = EnvelopeOf(run);
  MessageContent content = ContentOf(run, file.get());
  Printer printer(run.out, run.Logger, run.options().DebugMode);
  report = Deliver(envelope, content, connector, printer);
  if (StopRequested()) run.out << "stopped by a signal.\n";
  const bool all_accepted = report.AllAccepted();
  run.out << (all_accepted ? "successful." : "failed!") << "\n" << std::flush;
  return all_accepted;
}

bool DeliverAll(Run& run) {
  DeliveryReport report;
  return DeliverAll(run, report);
}

}  // namespace quillpost
