#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mime/message_form.h"
#include "smtp/connector.h"
#include "smtp/delivery_report.h"
#include "smtp/engine.h"
#include "smtp/envelope.h"
#include "smtp/events.h"
#include "smtp/session.h"

namespace quillpost {

/// One message to send over a session, and where its outcome goes.
struct MessageToSend {
  const Envelope* envelope = nullptr;
  MessageContent* content = nullptr;
  /// Gets a result for every recipient of the envelope, in order: those never tried keep
  /// `retry` with the reason they were not.
  DeliveryReport* report = nullptr;
};

/// One SMTP session: the connection, the greeting (with STARTTLS when the settings ask for it)
/// and the login, then any number of messages, then QUIT. It prints nothing and never ends the
/// run: what happens is told to the events, what became of each recipient to the reports.
class SmtpClient : private EngineResults {
 public:
  SmtpClient(Connector& connector, DeliveryEvents& events);
  ~SmtpClient() override;

  /// Connects, greets and logs in. False when no transaction can run; failure() says why.
  bool Open();
  /// Why the session could not be opened or went on no further; empty while all is well.
  const std::string& failure() const { return failure_; }
  /// Sends the messages, their transactions in one window, in order. False when the session
  /// ended before all were tried: it carries nothing more.
  bool Send(std::span<MessageToSend> messages);
  /// Transactions of message `message` of the last Send that have not begun are not begun.
  void Abandon(size_t message);
  /// Ends the session: QUIT, whose reply must be the very next one. An acceptance read on a
  /// count alone, not confirmed by a reply in its place since (a go-ahead to DATA, the reply to
  /// QUIT), is withdrawn (a failure to retry) when the server turns out to have been out of
  /// step, or the session breaks with replies still owed.
  void Close();

 private:
  bool Greet();
  bool Fail(const std::string& problem, const std::string& reason);
  bool Wanted(size_t message) override;
  void Settled(size_t message, size_t recipient, const RecipientResult& result) override;
  void InStep() override;
  void Withdraw(const std::string& why);
  void Prepare(const Envelope& envelope, bool eight_bit, MessageWriter& writer,
               OutgoingMessage& out);

  Connector& connector_;
  DeliveryEvents& events_;
  std::unique_ptr<TtcpBase> connection_;
  std::optional<SmtpSession> session_;
  std::string failure_;
  bool open_ = false;
  std::span<MessageToSend> messages_;
  std::vector<std::vector<bool>> settled_;
  std::vector<bool> abandoned_;
  /// Acceptances not confirmed yet: (message, recipient).
  std::vector<std::pair<size_t, size_t>> unconfirmed_;
};

/// Delivers one message over a session of its own: Open, Send, Close.
DeliveryReport Deliver(const Envelope& envelope, MessageContent& content, Connector& connector,
                       DeliveryEvents& events);

}  // namespace quillpost
