#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mime/message_writer.h"
#include "smtp/delivery_report.h"
#include "smtp/envelope.h"
#include "smtp/events.h"
#include "smtp/session.h"

namespace quillpost {

/// The most that may await replies at once: transactions, and data bytes of chunks. A run
/// stopped in the middle repeats at most what was in flight, and a server answering a whole
/// window at once holds only a few kilobytes of replies while it waits for us to read them.
inline constexpr size_t kMaxInFlightTransactions = 16;
inline constexpr size_t kMaxInFlightBytes = 1 << 20;

/// How transactions go out, from what the server announced: lock-step (each command's reply
/// read before the next command), in groups with PIPELINING (MAIL, RCPT and DATA together; the
/// text and its end line go out with the next transaction's group), or with PIPELINING and
/// CHUNKING whole transactions in BDAT chunks within the window, every window's last by DATA.
struct EngineMode {
  bool grouped = false;
  bool chunked = false;
  size_t transactions = 1;  // in flight at once

  static EngineMode For(const Extensions& offered);
};

/// One message of a session, with what all its transactions share.
struct OutgoingMessage {
  const Envelope* envelope = nullptr;
  MessageWriter* writer = nullptr;
  /// "MAIL FROM:<...>" with its parameters.
  std::string mail_command{};
  /// The completed header of a message with its own, the same for everyone; otherwise empty,
  /// and each recipient gets the program's own header.
  std::vector<std::string> file_header{};
  bool header_from_file = false;
  /// Why none of its transactions can begin (a message larger than the server takes, a sender
  /// that needs SMTPUTF8 where it is not offered); empty when they can.
  std::string refusal{};
  /// The server takes addresses in UTF-8 (SMTPUTF8), and MAIL FROM asked for it.
  bool smtputf8 = false;
};

/// Where the engine's results go.
class EngineResults {
 public:
  virtual ~EngineResults() = default;
  /// Whether transactions of message `message` may still begin.
  virtual bool Wanted(size_t message) = 0;
  /// A transaction has ended, in order.
  virtual void Settled(size_t message, size_t recipient, const RecipientResult& result) = 0;
  /// Every reply read so far came in step: the acceptances settled so far are confirmed.
  virtual void InStep() = 0;
};

/// Runs one transaction per recipient of each message, in order, however the server takes
/// them (EngineMode): one engine for all three ways. What is printed, in what order, and every
/// recipient's outcome are those of the lock-step dialogue for the same replies. Replies are
/// matched to the commands they answer; one that cannot answer its command ends the session.
class TransactionEngine {
 public:
  TransactionEngine(SmtpSession& session, EngineMode mode, DeliveryEvents& events,
                    EngineResults& results);

  /// Runs the messages' transactions. True when every one was settled; false when the session
  /// ended first (connection lost, server out of step, told to stop): the transactions not
  /// settled then were not tried, and the session can carry nothing more.
  bool Run(std::span<const OutgoingMessage> messages);
  /// Whether the session ended because the server answered out of step.
  bool out_of_step() const { return out_of_step_; }
  /// Whether it ended because the front-end said to stop.
  bool stopped() const { return stopped_; }

 private:
  struct Awaited {
    SmtpCommand command;
    size_t bytes;  // a chunk's data bytes, for the window
  };
  // One transaction on its way, with the replies it still awaits.
  struct InFlight {
    size_t message;
    size_t recipient;
    bool sendable;
    bool announced = false;
    bool writing = false;   // its commands or data are going out: not to be settled yet
    bool cut_off = false;   // its data did not all go out: it cannot have been taken
    bool go_ahead = false;  // DATA was answered with 354
    std::deque<Awaited> awaited{};
    std::optional<Reply> refusal{};  // the first refusal of its commands
    SmtpCommand refused = SmtpCommand::kMail;
    std::string problem{};  // of one refused before any command: what is told
    std::string reply{};    // and what is recorded
  };
  class ChunkSink;

  bool Begin(size_t message, size_t recipient);
  bool Send(InFlight& t, SmtpCommand command, const std::string& text, size_t bytes = 0);
  bool DataTransaction(InFlight& t, const OutgoingMessage& message);
  bool ChunkedTransaction(InFlight& t, const OutgoingMessage& message);
  bool ResetAfterRefusal(InFlight& t);
  bool ReadOne();
  bool ReadAll(const InFlight& t);
  bool MakeRoom(size_t bytes);
  bool Drain();
  void Settle();
  void EndSession(bool out_of_step);
  std::vector<std::string> OwnHeader(const OutgoingMessage& message, const Address& to) const;
  size_t Sendables() const;
  bool Awaiting() const;

  SmtpSession& session_;
  EngineMode mode_;
  DeliveryEvents& events_;
  EngineResults& results_;
  std::span<const OutgoingMessage> messages_;
  std::deque<InFlight> window_;            // in order; settled ones leave from the front
  std::map<size_t, std::string> too_big_;  // messages refused for their size, with the reply
  size_t in_flight_bytes_ = 0;
  size_t last_size_ = 0;
  bool first_ = true;
  size_t since_go_ahead_ = 0;  // transactions begun since the last go-ahead to DATA
  bool over_ = false;
  bool out_of_step_ = false;
  bool stopped_ = false;
};

}  // namespace quillpost
