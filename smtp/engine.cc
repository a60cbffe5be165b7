#include "smtp/engine.h"

#include "console/ascii.h"
#include "console/visible_text.h"
#include "mime/message_form.h"
#include "smtp/dot_data_sink.h"

namespace quillpost {

namespace {

// Small pieces of a message (its header lines, a short text) are gathered into one chunk up to
// this size; the text's large blocks go out as chunks of their own, without a copy.
constexpr size_t kChunkBytes = 64 * 1024;

std::string RcptCommand(const Address& to) { return "RCPT TO:<" + to.mailbox + ">"; }

// The reply of a server that will not take a message of that size (RFC 1870).
constexpr int kTooLarge = 552;

}  // namespace

EngineMode EngineMode::For(const Extensions& offered) {
  if (offered.pipelining && offered.chunking) {
    return EngineMode{.grouped = true, .chunked = true, .transactions = kMaxInFlightTransactions};
  }
  // The text of one transaction goes out with the next one's group.
  if (offered.pipelining) return EngineMode{.grouped = true, .chunked = false, .transactions = 2};
  return EngineMode{};
}

// The message's data in BDAT chunks, each sent once the window has room for it.
class TransactionEngine::ChunkSink : public DataSink {
 public:
  ChunkSink(TransactionEngine& engine, InFlight& transaction)
      : engine_(engine), transaction_(transaction) {}
  bool DotStuffed() const override { return false; }
  bool Line(const std::string& line) override { return Block(line.data(), line.size()); }
  bool Block(const char* data, size_t size) override {
    if (pending_.size() + size < kChunkBytes) {
      pending_.append(data, size);
      return true;
    }
    return Chunk(data, size, false);
  }
  bool End() override { return Chunk(nullptr, 0, true); }
  // The data's size, as far as it went.
  size_t total() const { return total_; }
  // Whether the data stopped because the transaction was refused, not because it failed.
  bool abandoned() const { return abandoned_; }

 private:
  bool Chunk(const char* data, size_t size, bool last) {
    const size_t bytes = pending_.size() + size;
    total_ += bytes;
    if (!engine_.MakeRoom(bytes)) return false;
    // Once refused, the transaction gets no more chunks (RFC 3030); the next one's RSET ends it.
    if (transaction_.refusal) {
      abandoned_ = true;
      return false;
    }
    TtcpBase& connection = engine_.session_.connection();
    bool ok = engine_.Send(transaction_, last ? SmtpCommand::kEndOfData : SmtpCommand::kBdat,
                           "BDAT " + std::to_string(bytes) + (last ? " LAST" : ""), bytes) &&
              connection.bWriteBlock(pending_.data(), pending_.size()) &&
              (size == 0 || connection.bWriteBlock(data, size));
    pending_.clear();
    return ok;
  }

  TransactionEngine& engine_;
  InFlight& transaction_;
  std::string pending_;
  size_t total_ = 0;
  bool abandoned_ = false;
};

TransactionEngine::TransactionEngine(SmtpSession& session, EngineMode mode, DeliveryEvents& events,
                                     EngineResults& results)
    : session_(session), mode_(mode), events_(events), results_(results) {}

bool TransactionEngine::Run(std::span<const OutgoingMessage> messages) {
  messages_ = messages;
  // A server that ends the session closes while later transactions are on their way: the
  // replies it sent before that still tell which earlier ones it took.
  if (mode_.chunked) session_.connection().ReadAfterFailedWrite();
  for (size_t m = 0; m < messages.size() && !over_; ++m) {
    for (size_t r = 0; r < messages[m].envelope->recipients.size() && !over_; ++r) {
      if (!results_.Wanted(m)) break;
      if (!Begin(m, r)) break;
    }
  }
  if (!over_) Drain();
  if (over_) EndSession(out_of_step_);
  return !over_;
}

size_t TransactionEngine::Sendables() const {
  size_t n = 0;
  for (const InFlight& t : window_) n += t.sendable ? 1 : 0;
  return n;
}

// Starts the transaction for one recipient; false once the session is over.
bool TransactionEngine::Begin(size_t message, size_t recipient) {
  if (!events_.GoOn()) {
    over_ = stopped_ = true;
    return false;
  }
  const OutgoingMessage& m = messages_[message];
  const Address& to = m.envelope->recipients[recipient];
  // A message larger than half the window goes alone: nothing else is in flight while it is
  // written, so its line and progress are shown as it goes.
  if (mode_.chunked && last_size_ > kMaxInFlightBytes / 2 && !Drain()) return false;
  while (Sendables() >= mode_.transactions) {
    if (!ReadOne()) return false;
  }
  // Refused here, before any command for it goes out.
  std::string problem, reply;
  if (!to.Sendable()) {
    problem = "invalid address: " + VisibleText(to.written);
    reply = "invalid address";
  } else if (!m.refusal.empty()) {
    problem = reply = m.refusal;
  } else if (!m.smtputf8 && !IsAscii(to.mailbox)) {
    problem = reply =
        "address needs SMTPUTF8, which the server does not offer: " + VisibleText(to.mailbox);
  } else if (too_big_.count(message) != 0) {
    // The server refused the message for its size: it is not sent to it again.
    reply = too_big_[message];
    problem = "server refused: " + VisibleText(reply);
  }
  if (!reply.empty()) {
    window_.push_back(InFlight{message, recipient, false});
    window_.back().problem = problem;
    window_.back().reply = reply;
    Settle();
    return true;
  }
  window_.push_back(InFlight{message, recipient, true});
  InFlight& t = window_.back();
  t.writing = true;
  Settle();
  m.writer->ShowProgress(t.announced);
  // With CHUNKING every window's last transaction still goes by DATA: its go-ahead, read in
  // its place, confirms every reply before it, so that a session that breaks withdraws no
  // more than a window's acceptances.
  const bool via_data = !mode_.chunked || ++since_go_ahead_ >= kMaxInFlightTransactions;
  return via_data ? DataTransaction(t, m) : ChunkedTransaction(t, m);
}

// Sends one command of `t`, in lock-step after reading every reply still owed; false when it
// was not sent: the session is over, or `t` has been refused meanwhile.
bool TransactionEngine::Send(InFlight& t, SmtpCommand command, const std::string& text,
                             size_t bytes) {
  if (!mode_.grouped) {
    for (const InFlight& other : window_) {
      while (!other.awaited.empty()) {
        if (!ReadOne()) return false;
      }
    }
    // Only what ends a refused transaction still goes out for it.
    if (t.refusal && command != SmtpCommand::kRset && command != SmtpCommand::kEndOfData) {
      return false;
    }
  }
  t.awaited.push_back(Awaited{command, bytes});
  in_flight_bytes_ += bytes;
  // A failed write shows in the replies that then cannot be read.
  return session_.Queue(text);
}

// MAIL, RCPT and DATA; once DATA is answered with 354, the text and its end line.
bool TransactionEngine::DataTransaction(InFlight& t, const OutgoingMessage& m) {
  const Address& to = m.envelope->recipients[t.recipient];
  // Among chunked ones, RSET ends what the transaction before may have left open.
  const bool reset = mode_.chunked && !first_;
  first_ = false;
  if ((!reset || Send(t, SmtpCommand::kRset, "RSET")) &&
      Send(t, SmtpCommand::kMail, m.mail_command)) {
    if (Send(t, SmtpCommand::kRcpt, RcptCommand(to))) Send(t, SmtpCommand::kData, "DATA");
  }
  // Every reply of the group is read; the first that refuses decides, as in lock-step.
  if (over_ || !ReadAll(t)) return false;
  if (t.refusal) {
    // Told to go ahead with nobody to send to: the empty message ends the transaction.
    if (t.go_ahead && !Send(t, SmtpCommand::kEndOfData, ".")) return false;
    return ResetAfterRefusal(t);
  }
  // Nothing may be waiting now: it would answer a command not sent.
  if (session_.AnsweredUnasked()) {
    out_of_step_ = over_ = true;
    return false;
  }
  session_.StartData();
  DotDataSink sink(session_.connection());
  if (!m.writer->Write(sink, OwnHeader(m, to))) {
    t.cut_off = true;
    over_ = true;
    return false;
  }
  t.awaited.push_back(Awaited{SmtpCommand::kEndOfData, 0});
  t.writing = false;
  Settle();
  return true;
}

// RSET (but for the first), MAIL, RCPT and the text in BDAT chunks, sent without waiting; the
// RSET ends whatever the transaction before left open, refused halfway or not.
bool TransactionEngine::ChunkedTransaction(InFlight& t, const OutgoingMessage& m) {
  const Address& to = m.envelope->recipients[t.recipient];
  bool ok = (first_ || Send(t, SmtpCommand::kRset, "RSET")) &&
            Send(t, SmtpCommand::kMail, m.mail_command) &&
            Send(t, SmtpCommand::kRcpt, RcptCommand(to));
  first_ = false;
  ChunkSink sink(*this, t);
  ok = ok && m.writer->Write(sink, OwnHeader(m, to));
  last_size_ = sink.total();
  t.writing = false;
  if (over_) return false;
  // A transaction whose data did not all go out cannot have been taken, whatever its replies
  // say, and the session is over. The replies to those before it are still read: they may all
  // have been accepted.
  if (!ok && !sink.abandoned()) {
    t.cut_off = true;
    Settle();
    if (Drain()) over_ = true;
    return false;
  }
  Settle();
  return true;
}

// A transaction refused before its data (or, in lock-step, at any point) is ended with RSET,
// whose reply is read before anything else goes out: anything but its 250 is out of step.
bool TransactionEngine::ResetAfterRefusal(InFlight& t) {
  t.writing = true;
  if (!Send(t, SmtpCommand::kRset, "RSET") || !ReadAll(t)) return false;
  t.writing = false;
  Settle();
  return true;
}

// Reads replies until `t` awaits none.
bool TransactionEngine::ReadAll(const InFlight& t) {
  while (!t.awaited.empty()) {
    if (!ReadOne()) return false;
  }
  return true;
}

// Reads the reply the oldest transaction awaits next.
bool TransactionEngine::ReadOne() {
  if (over_) return false;
  InFlight* t = nullptr;
  for (InFlight& candidate : window_) {
    if (!candidate.awaited.empty()) {
      t = &candidate;
      break;
    }
  }
  if (t == nullptr) return false;
  const Awaited awaited = t->awaited.front();
  const Outcome outcome = session_.Await(awaited.command);
  if (outcome == Outcome::kBroken || outcome == Outcome::kOutOfStep) {
    // Still awaited: the transaction is not settled by a reply that never came.
    out_of_step_ = outcome == Outcome::kOutOfStep;
    over_ = true;
    return false;
  }
  t->awaited.pop_front();
  in_flight_bytes_ -= awaited.bytes;
  // With nothing else asked, anything more that came answers what was never asked.
  if (!Awaiting() && session_.AnsweredUnasked()) {
    out_of_step_ = over_ = true;
    return false;
  }
  if (outcome == Outcome::kRefused && !t->refusal) {
    t->refusal = session_.reply();
    t->refused = awaited.command;
    if (t->refusal->code == kTooLarge && awaited.command != SmtpCommand::kRcpt) {
      too_big_[t->message] = t->refusal->Last();
    }
    // In lock-step every refusal is followed by RSET, the one of the end of the data too.
    if (!mode_.grouped && awaited.command == SmtpCommand::kEndOfData) {
      t->awaited.push_back(Awaited{SmtpCommand::kRset, 0});
      session_.Queue("RSET");
    }
  }
  if (outcome == Outcome::kAccepted && awaited.command == SmtpCommand::kData) {
    t->go_ahead = true;
    // A go-ahead in its place: every reply before it was read in step.
    results_.InStep();
    since_go_ahead_ = 0;
  }
  // Told to stop: the session ends after the reply in hand.
  if (!events_.GoOn()) {
    over_ = stopped_ = true;
    return false;
  }
  Settle();
  return true;
}

// Reads replies until the window has room for `bytes` more.
bool TransactionEngine::MakeRoom(size_t bytes) {
  while (in_flight_bytes_ > 0 && in_flight_bytes_ + bytes > kMaxInFlightBytes) {
    if (!ReadOne()) return false;
  }
  return true;
}

bool TransactionEngine::Awaiting() const {
  for (const InFlight& t : window_) {
    if (!t.awaited.empty()) return true;
  }
  return false;
}

// Reads every reply still to come; anything beyond them answers a command never sent.
bool TransactionEngine::Drain() {
  while (Awaiting()) {
    if (!ReadOne()) return false;
  }
  Settle();
  if (session_.AnsweredUnasked()) {
    out_of_step_ = over_ = true;
    return false;
  }
  return true;
}

// Tells, in order, every transaction whose replies have all come.
void TransactionEngine::Settle() {
  while (!window_.empty()) {
    InFlight& t = window_.front();
    const Address& to = messages_[t.message].envelope->recipients[t.recipient];
    if (!t.announced) {
      events_.OnRecipient(t.message, to);
      t.announced = true;
    }
    RecipientResult result{.address = to.written};
    if (!t.sendable) {
      events_.OnProblem(t.problem);
      result.reply = t.reply;
    } else if (t.writing || !t.awaited.empty()) {
      return;
    } else if (t.refusal) {
      events_.OnProblem("server refused: " + VisibleText(t.refusal->Last()));
      // A refused sender is the session's trouble (a login missing, say), not the recipient's;
      // a message too large stays too large.
      result.retry = !RefusedForGood(t.refusal->code) ||
                     (t.refused == SmtpCommand::kMail && t.refusal->code != kTooLarge);
      result.reply = t.refusal->Last();
    } else if (t.cut_off) {
      // Its own replies came, yet not all of its data went out: it cannot have been taken.
      result.retry = true;
      result.reply = "connection lost";
    } else {
      result.accepted = true;
      result.reply = "accepted";
    }
    const size_t message = t.message;
    const size_t recipient = t.recipient;
    window_.pop_front();
    results_.Settled(message, recipient, result);
  }
}

// The session is over with transactions still on their way: the oldest is told as cut off
// (the server may have taken it just before; a retry repeats at most this), the others were
// never tried.
void TransactionEngine::EndSession(bool out_of_step) {
  Settle();
  if (window_.empty()) return;
  InFlight& t = window_.front();
  const Address& to = messages_[t.message].envelope->recipients[t.recipient];
  if (!t.announced) events_.OnRecipient(t.message, to);
  if (out_of_step) {
    events_.OnProblem("server answered out of step: " + VisibleText(session_.reply().Last()));
  }
  RecipientResult result{
      .address = to.written, .retry = true, .reply = stopped_ ? "stopped" : "connection lost"};
  const size_t message = t.message;
  const size_t recipient = t.recipient;
  window_.clear();
  results_.Settled(message, recipient, result);
}

std::vector<std::string> TransactionEngine::OwnHeader(const OutgoingMessage& m,
                                                      const Address& to) const {
  if (m.header_from_file) return m.file_header;
  const Envelope& e = *m.envelope;
  return OwnHeaderLines(e.sender, to.written, e.subject, e.date_line, e.message_id_line);
}

}  // namespace quillpost
