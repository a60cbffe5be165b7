#include "smtp/client.h"

#include "console/ascii.h"
#include "console/visible_text.h"
#include "mime/header_rewrite.h"
#include "mime/message_form.h"
#include "smtp/login.h"

namespace quillpost {

namespace {

constexpr const char* kOutOfStep = "server answered out of step";

// Passes the problems and trace of a part of the session on, and keeps the last problem.
class Witness : public DeliveryEvents {
 public:
  explicit Witness(DeliveryEvents& events) : events_(events) {}
  void OnProblem(const std::string& text) override {
    problem = text;
    events_.OnProblem(text);
  }
  void OnDebug(const std::string& text) override { events_.OnDebug(text); }
  std::string problem;

 private:
  DeliveryEvents& events_;
};

}  // namespace

SmtpClient::SmtpClient(Connector& connector, DeliveryEvents& events)
    : connector_(connector), events_(events) {}

SmtpClient::~SmtpClient() {
  if (connection_) connection_->CommClose();
}

bool SmtpClient::Fail(const std::string& problem, const std::string& reason) {
  if (!problem.empty()) events_.OnProblem(problem);
  if (failure_.empty()) failure_ = reason;
  return false;
}

bool SmtpClient::Open() {
  std::string address;
  connection_ = connector_.Open(events_, address, failure_);
  if (!connection_) {
    if (failure_.empty()) failure_ = "no connection";
    return false;
  }
  failure_.clear();
  events_.OnConnected(connector_.host(), address);
  session_.emplace(*connection_, LimitsOf(connector_.settings()));
  if (!Greet() || !Authenticate(*session_, connector_, events_, failure_)) {
    if (failure_.empty()) failure_ = "failed before the first transaction";
    return false;
  }
  open_ = true;
  return true;
}

// The greeting, EHLO, and with STARTTLS the switch to an encrypted session and EHLO again.
// Never falls back to plain text: a server that cannot encrypt gets nothing but EHLO and QUIT.
bool SmtpClient::Greet() {
  SmtpSession& session = *session_;
  auto refused = [this, &session](Outcome outcome) {
    if (outcome != Outcome::kRefused) return Fail("", "connection lost");
    const std::string& last = session.reply().Last();
    session.Quit();
    return Fail("server refused: " + VisibleText(last), last);
  };
  Outcome outcome = session.Greeting();
  if (outcome == Outcome::kRefused) {
    // The greeting has sent QUIT already.
    const std::string& last = session.reply().Last();
    return Fail("server refused: " + VisibleText(last), last);
  }
  if (outcome != Outcome::kAccepted) return Fail("", "no greeting");
  const std::string& host = connector_.settings().MyHost;
  outcome = session.Hello(host);
  if (outcome != Outcome::kAccepted) return refused(outcome);
  if (connector_.settings().Tls != TlsMode::kStartTls) return true;
  if (!session.extensions().starttls) {
    session.Quit();
    return Fail("server offers no STARTTLS", "server offers no STARTTLS");
  }
  outcome = session.Command(SmtpCommand::kStartTls, "STARTTLS");
  if (outcome != Outcome::kAccepted) return refused(outcome);
  // Bytes the server sent along with its "220" would pass for encrypted ones.
  if (connection_->InputWaiting()) {
    return Fail("TLS: the server sent data before the encryption began",
                "TLS: the server sent data before the encryption began");
  }
  // The layer tells why a handshake failed; that reason is also the one recorded.
  Witness tls_events(events_);
  if (!connection_->Wrap(connector_.TlsLayer(tls_events))) {
    return Fail("", tls_events.problem.empty() ? "TLS failed" : tls_events.problem);
  }
  // What the server said in plain text may have been changed on the way: ask again.
  outcome = session.Hello(host);
  if (outcome != Outcome::kAccepted) return refused(outcome);
  return true;
}

// What MAIL FROM says of the message, and whether it can be sent at all: its size to a server
// that announced SIZE (none over its limit goes out), 8-bit text to one that takes it, and
// addresses in UTF-8 only to one that offers SMTPUTF8.
void SmtpClient::Prepare(const Envelope& envelope, bool eight_bit, MessageWriter& writer,
                         OutgoingMessage& out) {
  const Extensions& offered = session_->extensions();
  const std::string sender = EnvelopeAddress(envelope.sender);
  bool utf8 = !IsAscii(sender);
  const Address* longest = nullptr;
  for (const Address& to : envelope.recipients) {
    utf8 = utf8 || !IsAscii(to.mailbox);
    if (longest == nullptr || to.written.size() > longest->written.size()) longest = &to;
  }
  out.smtputf8 = utf8 && offered.smtputf8;
  if (!IsAscii(sender) && !offered.smtputf8) {
    out.refusal = "address needs SMTPUTF8, which the server does not offer: " + VisibleText(sender);
  }
  out.mail_command = "MAIL FROM:<" + sender + ">";
  if (offered.size_announced && longest != nullptr) {
    // The header of the recipient with the longest address, so that it holds for every one.
    const std::vector<std::string> header =
        out.header_from_file ? out.file_header
                             : OwnHeaderLines(envelope.sender, longest->written, envelope.subject,
                                              envelope.date_line, envelope.message_id_line);
    std::uint64_t size = writer.SizeBound(header);
    const auto limit = static_cast<std::uint64_t>(offered.size);
    // An estimate over the limit is worth a second look before the message is refused.
    if (limit > 0 && size > limit) {
      const std::uint64_t exact = writer.ExactSize(header);
      if (exact > 0) size = exact;
      if (size > limit && out.refusal.empty()) {
        out.refusal = "message is " + std::to_string(size) + " bytes, the server takes at most " +
                      std::to_string(limit) + ".";
      }
    }
    out.mail_command += " SIZE=" + std::to_string(size);
  }
  if (eight_bit) out.mail_command += " BODY=8BITMIME";
  if (out.smtputf8) out.mail_command += " SMTPUTF8";
}

bool SmtpClient::Send(std::span<MessageToSend> messages) {
  messages_ = messages;
  settled_.assign(messages.size(), {});
  abandoned_.assign(messages.size(), false);
  const Extensions& offered = session_->extensions();
  std::vector<MessageWriter> writers;
  std::vector<OutgoingMessage> outgoing;
  std::vector<std::vector<std::string>> header_lines(messages.size());
  writers.reserve(messages.size());
  for (size_t m = 0; m < messages.size(); ++m) {
    const Envelope& envelope = *messages[m].envelope;
    MessageContent& content = *messages[m].content;
    DeliveryReport& report = *messages[m].report;
    report.results.clear();
    for (const Address& to : envelope.recipients) {
      report.results.push_back({.address = to.written, .retry = true});
    }
    settled_[m].assign(envelope.recipients.size(), false);
    MessageForm form = MakeMessageForm(content, offered.eight_bit_mime);
    const bool eight_bit = form.encoding == TransferEncoding::k8Bit && offered.eight_bit_mime;
    OutgoingMessage out{.envelope = &envelope, .header_from_file = content.header_from_file};
    // With its own header the header file's lines are part of the file's completed header.
    if (content.header_from_file) {
      out.file_header =
          FileHeaderLines(form.file_header, FileHeaderAdditions(envelope, content.header_lines));
    }
    // The header file's lines go with the program's own header; with its own header, they are
    // part of the file's completed one. Never a blind copy either way.
    header_lines[m] = content.header_from_file ? std::vector<std::string>()
                                               : WithoutBlindCopies(content.header_lines);
    writers.emplace_back(content.fd, header_lines[m], content.footer_lines, std::move(form),
                         events_.Progress());
    Prepare(envelope, eight_bit, writers.back(), out);
    outgoing.push_back(std::move(out));
  }
  for (size_t m = 0; m < outgoing.size(); ++m) outgoing[m].writer = &writers[m];
  TransactionEngine engine(*session_, EngineMode::For(offered), events_, *this);
  const bool whole = engine.Run(outgoing);
  // A session that ended with replies still owed may have read some of them in the wrong
  // place (one never sent shifts all that follow): what was not confirmed since is withdrawn.
  // A stop on our side leaves what was read as it was read.
  if (!whole && !engine.stopped()) {
    Withdraw(engine.out_of_step() ? kOutOfStep : "connection lost");
  }
  if (!whole) {
    open_ = false;
    connection_->CommClose();
  }
  // Those never tried keep their place, with the reason they were not.
  const std::string reason = engine.stopped()   ? "stopped"
                             : failure_.empty() ? "not tried"
                                                : failure_;
  for (size_t m = 0; m < messages.size(); ++m) {
    for (size_t r = 0; r < settled_[m].size(); ++r) {
      if (!settled_[m][r]) messages[m].report->results[r].reply = reason;
    }
  }
  return whole;
}

void SmtpClient::Abandon(size_t message) {
  if (message < abandoned_.size()) abandoned_[message] = true;
}

bool SmtpClient::Wanted(size_t message) { return !abandoned_[message]; }

void SmtpClient::Settled(size_t message, size_t recipient, const RecipientResult& result) {
  messages_[message].report->results[recipient] = result;
  settled_[message][recipient] = true;
  if (result.accepted) unconfirmed_.emplace_back(message, recipient);
  events_.OnResult(message, recipient, result);
}

void SmtpClient::InStep() { unconfirmed_.clear(); }

// Every acceptance since the last reply known to be in its place was read on a count alone.
void SmtpClient::Withdraw(const std::string& why) {
  for (const auto& [message, recipient] : unconfirmed_) {
    RecipientResult& result = messages_[message].report->results[recipient];
    result.accepted = false;
    result.retry = true;
    result.reply = why;
    events_.OnResult(message, recipient, result);
  }
  unconfirmed_.clear();
}

void SmtpClient::Close() {
  if (open_) {
    open_ = false;
    switch (session_->QuitAndAwait()) {
      case Outcome::kAccepted:
        InStep();
        break;
      case Outcome::kBroken:
        // Whether every reply was in its place cannot be told then: what rests on a count alone
        // is not taken on trust.
        if (!unconfirmed_.empty()) events_.OnProblem("server did not answer QUIT");
        Withdraw("no reply to QUIT");
        break;
      default:
        events_.OnProblem(std::string(kOutOfStep) + ": " + VisibleText(session_->reply().Last()));
        Withdraw(kOutOfStep);
        break;
    }
  }
  if (connection_) connection_->CommClose();
}

DeliveryReport Deliver(const Envelope& envelope, MessageContent& content, Connector& connector,
                       DeliveryEvents& events) {
  DeliveryReport report;
  SmtpClient client(connector, events);
  if (!client.Open()) {
    report.failure = client.failure();
    for (const Address& to : envelope.recipients) {
      report.results.push_back({.address = to.written, .retry = true, .reply = report.failure});
    }
    return report;
  }
  MessageToSend message{&envelope, &content, &report};
  client.Send(std::span(&message, 1));
  client.Close();
  return report;
}

}  // namespace quillpost
