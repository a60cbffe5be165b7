#include "tests/support/deliver_transcripts.h"

#include <memory>

#include "console/files.h"
#include "smtp/client.h"
#include "smtp/engine.h"
#include "tests/support/delivery_fixture.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/scripted_stream.h"

namespace quillpost::testing {
namespace {

// Every event, one line each, in order.
class Recording : public DeliveryEvents {
 public:
  void OnConnected(const std::string& host, const std::string& address) override {
    lines += "connected " + host + " " + address + "\n";
  }
  void OnRecipient(size_t message, const Address& to) override {
    lines += "recipient " + std::to_string(message) + " " + to.written + "\n";
  }
  void OnProblem(const std::string& text) override { lines += "problem " + text + "\n"; }
  void OnResult(size_t message, size_t recipient, const RecipientResult& r) override {
    lines += "result " + std::to_string(message) + "." + std::to_string(recipient) + " " +
             (r.accepted ? "+"
              : r.retry  ? "?"
                         : "-") +
             " " + r.reply + "\n";
    ++results;
  }
  // Told to stop once `stop_after` results have come (never, by default).
  bool GoOn() override { return results < stop_after; }

  std::string lines;
  size_t results = 0;
  size_t stop_after = static_cast<size_t>(-1);
};

}  // namespace

// The server's replies, in the order a client in `mode` reads them; the reply to EHLO announces
// what the mode needs. A refusal in a group is
// followed by what a real server answers to the rest of the group.
std::vector<std::string> Replies(Mode mode, const std::vector<Answer>& answers, bool quit) {
  std::vector<std::string> r = {"220 ready\r\n"};
  switch (mode) {
    case Mode::kLockStep:
      r.push_back("250 mx.example.test\r\n");
      break;
    case Mode::kPipelining:
      r.push_back("250-mx.example.test\r\n250 PIPELINING\r\n");
      break;
    case Mode::kChunking:
      r.push_back("250-mx.example.test\r\n250-PIPELINING\r\n250 CHUNKING\r\n");
      break;
  }
  bool first = true;
  auto add = [&r](std::initializer_list<std::string> replies) {
    r.insert(r.end(), replies.begin(), replies.end());
  };
  size_t since_go_ahead = 0;
  for (Answer a : answers) {
    if (a == Answer::kClose) break;
    if (mode == Mode::kChunking && !first) add({"250 reset\r\n"});
    first = false;
    const bool lock = mode == Mode::kLockStep;
    // With CHUNKING a window's worth of transactions after the last go-ahead to DATA, the next
    // goes by DATA, in a group of its own.
    const bool chunk = mode == Mode::kChunking && ++since_go_ahead < kMaxInFlightTransactions;
    if (!chunk && (a == Answer::kAccept || a == Answer::kRefuseMessage)) since_go_ahead = 0;
    switch (a) {
      case Answer::kAccept:
        if (chunk)
          add({kOk, kOk, "250 queued\r\n"});
        else
          add({kOk, kOk, "354 go\r\n", "250 queued\r\n"});
        break;
      case Answer::kRefuseSender:
        if (lock)
          add({kBadSender, "250 reset\r\n"});
        else
          add({kBadSender, kBadSequence, kBadSequence});
        break;
      case Answer::kRefuseRecipient:
      case Answer::kDeferRecipient: {
        const std::string& no = a == Answer::kRefuseRecipient ? kNoUser : kNotNow;
        if (lock)
          add({kOk, no, "250 reset\r\n"});
        else
          add({kOk, no, kNoData});
        break;
      }
      case Answer::kRefuseData:
        add({kOk, kOk, kNoData});
        break;
      case Answer::kRefuseMessage:
        if (chunk)
          add({kOk, kOk, kNoMessage});
        else
          add({kOk, kOk, "354 go\r\n", kNoMessage});
        break;
      case Answer::kClose:
        break;
    }
    // A refusal inside a group is followed by RSET, read in lock-step.
    const bool refused_in_group = a == Answer::kRefuseSender || a == Answer::kRefuseRecipient ||
                                  a == Answer::kDeferRecipient || a == Answer::kRefuseData;
    if (mode != Mode::kLockStep && !chunk && refused_in_group) add({"250 reset\r\n"});
    // Lock-step resets after every refusal, the end of the data's too.
    if (lock && (a == Answer::kRefuseData || a == Answer::kRefuseMessage)) add({"250 reset\r\n"});
  }
  // A server that answered everything answers QUIT too; one that closed does not.
  if (quit && !answers.empty() && answers.back() != Answer::kClose) add({"221 bye\r\n"});
  return r;
}

Session Deliver(const std::vector<std::string>& recipients, const std::vector<std::string>& replies,
                const std::string& body, size_t stop_after) {
  ScopedTempDir temp;
  std::string reason;
  FileHandle text = OpenOwnRegularFile(temp.Write("message", body), OwnFileOpen::kRead, reason);
  ServerSettings settings;
  settings.MyHost = "client.example";
  Envelope envelope{.sender = "ann@example.org",
                    .subject = "Hi",
                    .date_line = "Date: Wed, 16 Dec 2026 14:03:07 +0100",
                    .message_id_line = "Message-ID: <1@client.example>"};
  for (const std::string& to : recipients) envelope.recipients.push_back(Address::Of(to));
  MessageContent content{.fd = text.get()};
  auto script = std::make_shared<StreamScript>();
  script->chunks.assign(replies.begin(), replies.end());
  ScriptedConnector connector(settings, std::make_unique<ScriptedStream>(script), script);
  Recording recording;
  recording.stop_after = stop_after;
  const DeliveryReport report = quillpost::Deliver(envelope, content, connector, recording);
  Session s;
  s.accepted = report.AllAccepted();
  s.told = recording.lines;
  s.sends = script->sends;
  for (const RecipientResult& r : report.results) {
    s.results.push_back(r.address + " " + (r.accepted ? "+" : r.retry ? "?" : "-") + " " + r.reply);
  }
  return s;
}

std::vector<std::string> Addresses(size_t count) {
  std::vector<std::string> list;
  for (size_t i = 0; i < count; ++i) list.push_back("r" + std::to_string(i) + "@example.test");
  return list;
}

// Everything the client sent.
std::string Wire(const Session& s) {
  std::string all;
  for (const std::string& send : s.sends) all += send;
  return all;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace quillpost::testing
