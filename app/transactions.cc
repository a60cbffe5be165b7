#include "app/transactions.h"

#include <deque>
#include <optional>
#include <vector>

#include "app/line_list.h"
#include "app/message_form.h"
#include "console/visible_text.h"

namespace quillpost {

namespace {

// The window of the chunked dialogue: transactions whose replies are still to come, and data
// bytes sent whose replies are. Bounding both bounds the replies the server may have to hold
// while it waits for us to read (a few kB, far below a socket's buffer), so neither side can
// block the other for good. A server may answer a whole group at once only when it has read
// all of it: the window is wide enough that new transactions reach it while it works.
constexpr size_t kWindowTransactions = 64;
constexpr size_t kWindowBytes = 1 << 20;
// Small pieces of a message (its header lines, a short text) are gathered into one chunk up to
// this size; the text's large blocks go out as chunks of their own, without a copy.
constexpr size_t kChunkBytes = 64 * 1024;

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

// The entries of the list that name a recipient, trimmed, in order. The count is taken once.
std::vector<std::string> SelectedRecipients(const std::vector<std::string>& list) {
  std::vector<std::string> selected;
  for (const std::string& entry : list) {
    std::string address = TrimControls(entry);
    if (!address.empty() && address[0] != '#') selected.push_back(std::move(address));
  }
  return selected;
}

// An address that would carry parameters or line ends onto the wire is never sent.
bool Sendable(const std::string& recipient) {
  return IsSendableAddress(EnvelopeAddress(recipient));
}

// What every way of running the transactions shares: the commands, the program's own header,
// and what is printed and reported, always in the list's order.
class Dialogue {
 public:
  Dialogue(Run& run, SmtpSession& session, MessageWriter& writer, const TransactionSetup& setup,
           DeliveryReport& report)
      : run_(run), session_(session), writer_(writer), setup_(setup), report_(report) {}

 protected:
  std::string MailCommand() const {
    return "MAIL FROM:<" + EnvelopeAddress(run_.message.MyEmail) + ">" + setup_.body_parameter;
  }
  static std::string RcptCommand(const std::string& recipient) {
    return "RCPT TO:<" + EnvelopeAddress(recipient) + ">";
  }

  // The program's own header; with -h the message file's own, the same for everyone.
  std::vector<std::string> OwnHeader(const std::string& recipient) const {
    if (run_.options().HeaderFromFile) return setup_.file_header;
    return OwnHeaderLines(run_.message.MyEmail, recipient, run_.message.Subject, setup_.date_line,
                          setup_.message_id_line);
  }

  // "sending to <recipient>...": the recipient is the transaction's from now on.
  void Announce(const std::string& recipient) {
    run_.message.MailTo = recipient;
    run_.out << "sending to " << recipient << "...\n" << std::flush;
  }

  void Invalid(const std::string& recipient) {
    run_.out << "invalid address: " << VisibleText(recipient) << "\n";
    Record(recipient, Outcome::kRefused, Reply{-1, {"invalid address"}});
  }

  // The session is over for this recipient and every later one. A server answering out of
  // step says so; a failed connection has been reported where it failed.
  Outcome Broken(const std::string& recipient) {
    if (session_.out_of_step()) OutOfStep();
    Record(recipient, Outcome::kBroken, Reply{});
    return Outcome::kBroken;
  }

  // Replies read by count are only as good as their order: a server that answers what was not
  // asked, or out of turn, ends the session.
  void OutOfStep() {
    run_.out << "server answered out of step: " << VisibleText(session_.reply().Last()) << "\n";
  }

  void Record(const std::string& recipient, Outcome outcome, const Reply& refusal) {
    if (outcome != Outcome::kAccepted) all_accepted_ = false;
    report_.results.push_back(ResultOf(recipient, outcome, refusal));
    if (report_.on_result) report_.on_result(report_.results.back());
  }

  // A refused transaction: its refusal shown, then RSET, whose answer is of no further
  // interest, leaves the server ready for the next one. (The refusal is a copy: RSET's reply
  // replaces the session's.)
  Outcome RefusedThenReset(const std::string& recipient, Reply refusal) {
    ReportRefusal(run_, refusal);
    Outcome outcome = Outcome::kRefused;
    if (session_.Command(SmtpCommand::kRset, "RSET") == Outcome::kBroken) {
      outcome = Outcome::kBroken;
    }
    Record(recipient, outcome, refusal);
    return outcome;
  }

  Outcome Overall() const { return all_accepted_ ? Outcome::kAccepted : Outcome::kRefused; }

  Run& run_;
  SmtpSession& session_;
  MessageWriter& writer_;
  const TransactionSetup& setup_;
  DeliveryReport& report_;

 private:
  bool all_accepted_ = true;
};

// Each command's reply read before the next command goes out.
class LockStep : public Dialogue {
 public:
  using Dialogue::Dialogue;

  Outcome Run(const std::vector<std::string>& selected) {
    for (const std::string& recipient : selected) {
      Announce(recipient);
      if (!Sendable(recipient)) {
        Invalid(recipient);
        continue;
      }
      Outcome outcome = Transaction(recipient);
      if (outcome == Outcome::kRefused)
        outcome = RefusedThenReset(recipient, session_.reply());
      else
        Record(recipient, outcome, session_.reply());
      if (outcome == Outcome::kBroken) return Outcome::kBroken;
    }
    return Overall();
  }

 private:
  Outcome Transaction(const std::string& recipient) {
    Outcome o = session_.Command(SmtpCommand::kMail, MailCommand());
    if (o == Outcome::kAccepted) o = session_.Command(SmtpCommand::kRcpt, RcptCommand(recipient));
    if (o == Outcome::kAccepted) o = session_.Command(SmtpCommand::kData, "DATA");
    if (o != Outcome::kAccepted) return o;
    session_.StartData();
    if (!writer_.Write(session_.connection(), OwnHeader(recipient))) return Outcome::kBroken;
    return session_.EndOfData();
  }
};

// PIPELINING: MAIL, RCPT and DATA go out as one group; once DATA is answered, the text and its
// end line go out with the next transaction's group, and only then is the end line's reply
// read. About one round trip per recipient.
class Pipelined : public Dialogue {
 public:
  using Dialogue::Dialogue;

  Outcome Run(const std::vector<std::string>& selected) {
    size_t queued = kNone;  // the transaction whose group is on its way
    for (size_t k = 0; k < selected.size(); ++k) {
      const std::string& recipient = selected[k];
      Announce(recipient);
      if (!Sendable(recipient)) {
        Invalid(recipient);
        continue;
      }
      if (queued != k && !QueueGroup(recipient)) return Broken(recipient);
      queued = kNone;
      // Every reply of the group is read; the first that refuses decides, as in lock-step.
      std::optional<Reply> refusal;
      bool go_ahead = false;
      for (SmtpCommand command : {SmtpCommand::kMail, SmtpCommand::kRcpt, SmtpCommand::kData}) {
        Outcome o = session_.Await(command);
        if (o == Outcome::kBroken) return Broken(recipient);
        if (o == Outcome::kRefused && !refusal) refusal = session_.reply();
        go_ahead = o == Outcome::kAccepted && command == SmtpCommand::kData;
      }
      if (refusal) {
        // Told to go ahead with nobody to send to: the empty message ends the transaction.
        if (go_ahead && (!session_.connection().bWriteS(".\r\n") ||
                         session_.Await(SmtpCommand::kEndOfData) == Outcome::kBroken)) {
          return Broken(recipient);
        }
        if (RefusedThenReset(recipient, *refusal) == Outcome::kBroken) return Outcome::kBroken;
        continue;
      }
      // Nothing may be waiting now: it would answer a command not sent.
      if (session_.AnsweredUnasked()) return Broken(recipient);
      session_.StartData();
      if (!writer_.Write(session_.connection(), OwnHeader(recipient))) return Broken(recipient);
      queued = NextSendable(selected, k + 1);
      if (queued != kNone && !QueueGroup(selected[queued])) return Broken(recipient);
      // The reply to the end line ends the transaction, whatever it says: no RSET is needed.
      Outcome outcome = session_.Await(SmtpCommand::kEndOfData);
      if (outcome == Outcome::kBroken) return Broken(recipient);
      if (outcome == Outcome::kRefused) ReportRefusal(run_, session_.reply());
      Record(recipient, outcome, session_.reply());
    }
    return Overall();
  }

 private:
  bool QueueGroup(const std::string& recipient) {
    return session_.Queue(MailCommand()) && session_.Queue(RcptCommand(recipient)) &&
           session_.Queue("DATA");
  }

  static constexpr size_t kNone = static_cast<size_t>(-1);

  static size_t NextSendable(const std::vector<std::string>& selected, size_t from) {
    for (size_t k = from; k < selected.size(); ++k) {
      if (Sendable(selected[k])) return k;
    }
    return kNone;
  }
};

// PIPELINING with CHUNKING: each transaction is RSET (but the first), MAIL, RCPT and its text in
// BDAT chunks, sent without waiting; replies are read when the window is full, and at the end.
// The RSET ends whatever the transaction before left open, refused halfway or not.
class Chunked : public Dialogue {
 public:
  using Dialogue::Dialogue;

  Outcome Run(const std::vector<std::string>& selected) {
    // A server that ends the session closes while later transactions are on their way: the
    // replies it sent before that still tell which earlier ones it took.
    session_.connection().ReadAfterFailedWrite();
    size_t last_size = 0;
    bool first = true;
    for (const std::string& recipient : selected) {
      if (!Sendable(recipient)) {
        window_.push_back(InFlight(recipient, false));
        Settle();
        continue;
      }
      // A message larger than half the window goes alone: nothing else is in flight while it
      // is written, so its line and progress are shown as it goes.
      if (last_size > kWindowBytes / 2 && !Drain()) return Outcome::kBroken;
      while (window_.size() >= kWindowTransactions) {
        if (!ReadOne()) return Outcome::kBroken;
      }
      window_.push_back(InFlight(recipient, true));
      InFlight& t = window_.back();
      t.writing = true;
      Settle();
      writer_.ShowProgress(t.announced);
      bool ok = (first || Queue(t, SmtpCommand::kRset, "RSET")) &&
                Queue(t, SmtpCommand::kMail, MailCommand()) &&
                Queue(t, SmtpCommand::kRcpt, RcptCommand(recipient));
      first = false;
      ChunkSink sink(*this, t);
      ok = ok && writer_.Write(sink, OwnHeader(recipient));
      last_size = sink.total();
      t.writing = false;
      if (broken_) return Outcome::kBroken;
      // A transaction whose data did not all go out cannot have been taken, whatever its
      // replies say, and the session is over. The replies to those before it are still read:
      // they may all have been accepted.
      const bool cut_off = !ok && !sink.abandoned();
      t.cut_off = cut_off;
      Settle();  // may tell `t` and let it go
      if (cut_off) {
        Drain();
        return Outcome::kBroken;
      }
    }
    if (!Drain()) return Outcome::kBroken;
    return Overall();
  }

 private:
  struct Awaited {
    SmtpCommand command;
    size_t bytes;  // the chunk's data bytes, for the window
  };

  // One entry of the list on its way, with the replies it still awaits.
  struct InFlight {
    InFlight(std::string address, bool can_send)
        : recipient(std::move(address)), sendable(can_send) {}
    std::string recipient;
    bool sendable;
    bool announced = false;
    bool writing = false;
    bool cut_off = false;
    std::deque<Awaited> awaited;
    std::optional<Reply> refusal;
  };

  // The message's data in BDAT chunks, each sent once the window has room for it.
  class ChunkSink : public DataSink {
   public:
    ChunkSink(Chunked& dialogue, InFlight& transaction)
        : dialogue_(dialogue), transaction_(transaction) {}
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
      if (!dialogue_.MakeRoom(bytes)) return false;
      // Once refused, the transaction gets no more chunks (RFC 3030); the next one's RSET
      // ends it.
      if (transaction_.refusal) {
        abandoned_ = true;
        return false;
      }
      TtcpBase& connection = dialogue_.session_.connection();
      bool ok = dialogue_.Queue(transaction_, last ? SmtpCommand::kEndOfData : SmtpCommand::kBdat,
                                "BDAT " + std::to_string(bytes) + (last ? " LAST" : ""), bytes) &&
                connection.bWriteBlock(pending_.data(), pending_.size()) &&
                (size == 0 || connection.bWriteBlock(data, size));
      pending_.clear();
      return ok;
    }

    Chunked& dialogue_;
    InFlight& transaction_;
    std::string pending_;
    size_t total_ = 0;
    bool abandoned_ = false;
  };

  bool Queue(InFlight& t, SmtpCommand command, const std::string& text, size_t bytes = 0) {
    t.awaited.push_back(Awaited{command, bytes});
    in_flight_bytes_ += bytes;
    return session_.Queue(text);
  }

  // Reads replies until the window has room for `bytes` more.
  bool MakeRoom(size_t bytes) {
    while (in_flight_bytes_ > 0 && in_flight_bytes_ + bytes > kWindowBytes) {
      if (!ReadOne()) return false;
    }
    return true;
  }

  // Reads the reply the oldest transaction awaits next.
  bool ReadOne() {
    if (broken_ || window_.empty() || window_.front().awaited.empty()) return false;
    InFlight& t = window_.front();
    const Awaited awaited = t.awaited.front();
    t.awaited.pop_front();
    in_flight_bytes_ -= awaited.bytes;
    const Outcome outcome = session_.Await(awaited.command);
    if (outcome == Outcome::kBroken) {
      Broken(t.recipient);
      broken_ = true;
      return false;
    }
    // The reply to RSET is of no further interest; of the others, the first refusal decides.
    if (outcome == Outcome::kRefused && awaited.command != SmtpCommand::kRset && !t.refusal) {
      t.refusal = session_.reply();
    }
    Settle();
    return true;
  }

  // Reads every reply still to come; anything beyond them answers a command never sent.
  bool Drain() {
    while (!window_.empty()) {
      if (!ReadOne()) return false;
    }
    if (session_.AnsweredUnasked()) {
      OutOfStep();
      broken_ = true;
      return false;
    }
    return true;
  }

  // Tells, in the list's order, every transaction whose replies have all come.
  void Settle() {
    while (!window_.empty()) {
      InFlight& t = window_.front();
      if (!t.announced) {
        Announce(t.recipient);
        t.announced = true;
      }
      if (!t.sendable) {
        Invalid(t.recipient);
      } else if (t.writing || !t.awaited.empty()) {
        return;
      } else if (t.refusal) {
        ReportRefusal(run_, *t.refusal);
        Record(t.recipient, Outcome::kRefused, *t.refusal);
      } else if (t.cut_off) {
        // Its own replies came, yet not all of its data went out: it cannot have been taken.
        Record(t.recipient, Outcome::kBroken, Reply{});
      } else {
        Record(t.recipient, Outcome::kAccepted, Reply{});
      }
      window_.pop_front();
    }
  }

  std::deque<InFlight> window_;
  size_t in_flight_bytes_ = 0;
  bool broken_ = false;
};

}  // namespace

void ReportRefusal(Run& run, const Reply& reply) {
  run.out << "server refused: " << VisibleText(reply.Last()) << "\n";
}

Outcome RunTransactions(Run& run, SmtpSession& session, MessageWriter& writer,
                        const TransactionSetup& setup, DeliveryReport& report) {
  const std::vector<std::string> selected = SelectedRecipients(run.message.Recipients);
  const Extensions& offered = session.extensions();
  if (offered.pipelining && offered.chunking) {
    return Chunked(run, session, writer, setup, report).Run(selected);
  }
  if (offered.pipelining) return Pipelined(run, session, writer, setup, report).Run(selected);
  return LockStep(run, session, writer, setup, report).Run(selected);
}

}  // namespace quillpost
