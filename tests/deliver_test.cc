// Deliver over a scripted stream, told to a recording events object: in lock-step, in groups
// (PIPELINING) and with whole transactions in flight (CHUNKING). What goes out in which write,
// and that what is told and reported is what the lock-step dialogue tells and reports for the
// same answers.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "console/files.h"
#include "smtp/client.h"
#include "smtp/engine.h"
#include "tests/support/delivery_fixture.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/scripted_stream.h"

namespace quillpost {
namespace {

using testing::ScopedTempDir;
using testing::ScriptedConnector;
using testing::ScriptedStream;
using testing::StreamScript;

enum class Mode { kLockStep, kPipelining, kChunking };

// What the server does with one recipient's transaction.
enum class Answer {
  kAccept,
  kRefuseSender,     // MAIL FROM refused
  kRefuseRecipient,  // RCPT TO refused for good
  kDeferRecipient,   // RCPT TO refused for now
  kRefuseData,       // DATA refused (with CHUNKING: the BDAT)
  kRefuseMessage,    // the end of the data refused
  kClose,            // the server closes before answering anything of it
};

const std::string kNotNow = "450 4.2.1 try later\r\n";
const std::string kNoUser = "550 5.1.1 no such user\r\n";
const std::string kBadSender = "553 5.1.8 sender refused\r\n";
const std::string kNoData = "554 5.5.1 no valid recipients\r\n";
const std::string kNoMessage = "554 5.7.1 message refused\r\n";
const std::string kOk = "250 ok\r\n";
const std::string kBadSequence = "503 5.5.1 bad sequence\r\n";

// The server's replies, in the order a client in `mode` reads them; the reply to EHLO announces
// what the mode needs. A refusal in a group is
// followed by what a real server answers to the rest of the group.
std::vector<std::string> Replies(Mode mode, const std::vector<Answer>& answers, bool quit = true) {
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

struct Session {
  bool accepted = false;
  std::string told;                // every event
  std::vector<std::string> sends;  // one entry per write to the connection
  std::vector<std::string> results;
};

Session Deliver(const std::vector<std::string>& recipients, const std::vector<std::string>& replies,
                const std::string& body, size_t stop_after = static_cast<size_t>(-1)) {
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

const std::string kBody = "Dear all,\n.a line with a dot\nall is well.\n";

// Every way of running the transactions prints and reports what lock-step does.
struct SameAsLockStep {
  const char* name;
  std::vector<Answer> answers;
};

class SameAsLockStepTest : public ::testing::TestWithParam<SameAsLockStep> {};

// More transactions than the chunked window holds, refusals on both sides of its edge, and a
// close at the end.
std::vector<Answer> BeyondTheWindow() {
  std::vector<Answer> answers(70, Answer::kAccept);
  answers[5] = Answer::kRefuseRecipient;
  answers[63] = Answer::kDeferRecipient;
  answers[64] = Answer::kRefuseMessage;
  answers[66] = Answer::kRefuseSender;
  answers.back() = Answer::kClose;
  return answers;
}

// What was told, less the acceptances withdrawn when a session breaks (a second result for
// the same recipient): how many were read since the last reply known to be in its place
// depends on the way the transactions went.
std::string FirstResults(const std::string& told, size_t& withdrawn) {
  std::string kept;
  std::set<std::string> seen;
  withdrawn = 0;
  for (size_t at = 0; at < told.size();) {
    const size_t end = told.find('\n', at) + 1;
    const std::string line = told.substr(at, end - at);
    at = end;
    if (line.starts_with("result ")) {
      const std::string who = line.substr(0, line.find(' ', 7));
      if (!seen.insert(who).second) {
        ++withdrawn;
        continue;
      }
    }
    kept += line;
  }
  return kept;
}

TEST_P(SameAsLockStepTest, PrintsAndReportsTheSame) {
  const std::vector<Answer>& answers = GetParam().answers;
  std::vector<std::string> recipients = Addresses(answers.size());
  // An invalid address between them is handled in its place.
  recipients.insert(recipients.begin() + 1, "bad address@example.test");
  const Session lock = Deliver(recipients, Replies(Mode::kLockStep, answers), kBody);
  size_t withdrawn = 0;
  const std::string lock_told = FirstResults(lock.told, withdrawn);
  for (Mode mode : {Mode::kPipelining, Mode::kChunking}) {
    SCOPED_TRACE(mode == Mode::kPipelining ? "pipelining" : "chunking");
    const Session other = Deliver(recipients, Replies(mode, answers), kBody);
    EXPECT_EQ(lock_told, FirstResults(other.told, withdrawn));
    EXPECT_EQ(lock.accepted, other.accepted);
    if (answers.back() != Answer::kClose) {
      EXPECT_EQ(lock.told, other.told);
      EXPECT_EQ(lock.results, other.results);
    }
    // A session that breaks withdraws no more than about a window's acceptances.
    EXPECT_LE(withdrawn, kMaxInFlightTransactions);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, SameAsLockStepTest,
    ::testing::Values(
        SameAsLockStep{"AllAccepted", {Answer::kAccept, Answer::kAccept, Answer::kAccept}},
        SameAsLockStep{"EveryRefusal",
                       {Answer::kRefuseSender, Answer::kAccept, Answer::kRefuseRecipient,
                        Answer::kDeferRecipient, Answer::kRefuseData, Answer::kRefuseMessage,
                        Answer::kAccept}},
        SameAsLockStep{"RefusedLast", {Answer::kAccept, Answer::kRefuseMessage}},
        SameAsLockStep{"ClosedAfterTheFirst", {Answer::kAccept, Answer::kClose, Answer::kAccept}},
        SameAsLockStep{"ClosedAfterARefusal",
                       {Answer::kRefuseRecipient, Answer::kAccept, Answer::kClose}},
        SameAsLockStep{"ClosedAtOnce", {Answer::kClose}},
        // More than the chunked window holds, with refusals on both sides of its edge.
        SameAsLockStep{"BeyondTheWindow", BeyondTheWindow()}),
    [](const ::testing::TestParamInfo<SameAsLockStep>& info) { return info.param.name; });

TEST(PipeliningTest, TheTextTravelsWithTheNextGroup) {
  const Session s =
      Deliver(Addresses(2), Replies(Mode::kPipelining, {Answer::kAccept, Answer::kAccept}), kBody);
  ASSERT_TRUE(s.accepted);
  const std::string group0 = "MAIL FROM:<ann@example.org>\r\nRCPT TO:<r0@example.test>\r\nDATA\r\n";
  const std::string group1 = "MAIL FROM:<ann@example.org>\r\nRCPT TO:<r1@example.test>\r\nDATA\r\n";
  ASSERT_EQ(5u, s.sends.size());
  EXPECT_EQ("EHLO client.example\r\n", s.sends[0]);
  EXPECT_EQ(group0, s.sends[1]);
  // The first text, its end line and the next group in one write.
  EXPECT_NE(std::string::npos, s.sends[2].find("\r\n..a line with a dot\r\n"));
  EXPECT_TRUE(s.sends[2].ends_with("all is well.\r\n.\r\n" + group1)) << s.sends[2];
  EXPECT_TRUE(s.sends[3].ends_with("all is well.\r\n.\r\n")) << s.sends[3];
  EXPECT_EQ("QUIT\r\n", s.sends[4]);
}

TEST(PipeliningTest, ARefusalInAGroupSendsNoTextAndResetsBeforeTheNext) {
  const Session s = Deliver(
      Addresses(2), Replies(Mode::kPipelining, {Answer::kRefuseRecipient, Answer::kAccept}), kBody);
  ASSERT_GE(s.sends.size(), 4u);
  EXPECT_EQ("RSET\r\n", s.sends[2]);
  EXPECT_EQ(std::string::npos, s.sends[1].find("Dear all"));
  EXPECT_EQ(1u, Count(s.sends[3] + s.sends[4], "Dear all"));
}

// Answers that cannot belong to the command awaited end the session before any text goes out.
TEST(PipeliningTest, AServerOutOfStepGetsNoText) {
  struct Case {
    const char* name;
    std::vector<std::string> group_replies;
    std::string shown;
  };
  for (const Case& c : {
           Case{"go-ahead to MAIL", {"354 go\r\n"}, "354 go"},
           Case{"acceptance to DATA", {kOk, kOk, "250 ok\r\n"}, "250 ok"},
           // One read brings a reply too many: it answers nothing asked.
           Case{"a reply too many", {kOk, kOk, "354 go\r\n250 extra\r\n"}, "250 extra"},
       }) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> replies = Replies(Mode::kPipelining, {});
    replies.insert(replies.end(), c.group_replies.begin(), c.group_replies.end());
    replies.push_back("250 queued\r\n");
    const Session s = Deliver(Addresses(2), replies, kBody);
    EXPECT_FALSE(s.accepted);
    EXPECT_EQ(
        "connected mx.example.test 192.0.2.1\nrecipient 0 r0@example.test\n"
        "problem server answered out of step: " +
            c.shown + "\nresult 0.0 ? connection lost\n",
        s.told);
    std::string all;
    for (const std::string& send : s.sends) all += send;
    EXPECT_EQ(std::string::npos, all.find("Dear all"));
    EXPECT_EQ((std::vector<std::string>{"r0@example.test ? connection lost",
                                        "r1@example.test ? not tried"}),
              s.results);
  }
}

TEST(ChunkingTest, WholeTransactionsGoOutTogetherWithinTheWindow) {
  const size_t window = kMaxInFlightTransactions;
  const size_t count = window + 4;
  const Session s =
      Deliver(Addresses(count),
              Replies(Mode::kChunking, std::vector<Answer>(count, Answer::kAccept)), kBody);
  ASSERT_TRUE(s.accepted) << s.told;
  // EHLO; a window's worth of transactions in one write, the last of them by DATA, whose
  // go-ahead is awaited; its text with the transactions after it; QUIT.
  ASSERT_EQ(4u, s.sends.size());
  EXPECT_EQ(window, Count(s.sends[1], "MAIL FROM:"));
  EXPECT_EQ(window - 1, Count(s.sends[1], "BDAT "));
  EXPECT_TRUE(s.sends[1].ends_with("RCPT TO:<r15@example.test>\r\nDATA\r\n")) << s.sends[1];
  EXPECT_EQ(count - window, Count(s.sends[2], "MAIL FROM:"));
  EXPECT_EQ("QUIT\r\n", s.sends.back());
}

// The chunks of each message, without dot-stuffing and without the end line, hold exactly what
// DATA would have carried.
TEST(ChunkingTest, ChunksCarryTheMessageAsItStands) {
  std::string body;
  while (body.size() < 600 * 1024) body += ".line " + std::to_string(body.size()) + "\n";
  const Session dot = Deliver(Addresses(1), Replies(Mode::kLockStep, {Answer::kAccept}), body);
  // One acceptance for every chunk: a first run counts them (a reply too many would answer
  // nothing asked, and the server would be out of step).
  std::vector<std::string> replies = Replies(Mode::kChunking, {});
  replies.insert(replies.end(), 200, kOk);
  const size_t chunks_sent = Count(Wire(Deliver(Addresses(1), replies, body)), "BDAT ");
  replies.resize(replies.size() - 200 + 2 + chunks_sent);
  replies.push_back("221 bye\r\n");
  const Session chunked = Deliver(Addresses(1), replies, body);
  ASSERT_TRUE(chunked.accepted) << chunked.told;

  std::string wire;
  for (size_t i = 1; i + 1 < chunked.sends.size(); ++i) wire += chunked.sends[i];
  std::string data;
  size_t at = wire.find("BDAT ");
  int chunks = 0;
  bool last = false;
  while (at != std::string::npos && !last) {
    size_t end = wire.find("\r\n", at);
    std::string command = wire.substr(at, end - at);
    last = command.ends_with(" LAST");
    const size_t size = std::stoul(command.substr(5));
    data += wire.substr(end + 2, size);
    ++chunks;
    at = end + 2 + size;
    EXPECT_TRUE(last || wire.compare(at, 5, "BDAT ") == 0) << command;
  }
  EXPECT_TRUE(last);
  EXPECT_GT(chunks, 2);
  // The message DATA carried, undone: without the end line and the doubled dots.
  std::string data_mode;
  for (const std::string& send : dot.sends) data_mode += send;
  const size_t start = data_mode.find("DATA\r\n") + 6;
  std::string message = data_mode.substr(start, data_mode.rfind("\r\n.\r\n") + 2 - start);
  std::string undone;
  for (size_t i = 0; i < message.size(); ++i) {
    if (message[i] == '.' && (i == 0 || message[i - 1] == '\n')) ++i;
    undone += message[i];
  }
  // The Date and Message-ID differ between the two runs; the text after the header does not.
  EXPECT_EQ(undone.substr(undone.find("\r\n\r\n")), data.substr(data.find("\r\n\r\n")));
}

// A refused chunk stops the message: no more chunks, and the next transaction's RSET ends it.
// The message is larger than the window, so replies are read while it is being written.
TEST(ChunkingTest, ARefusedChunkStopsTheMessage) {
  std::string body;
  while (body.size() < 3 * 1024 * 1024) body += std::string(100, 'x') + "\n";
  std::vector<std::string> replies = Replies(Mode::kChunking, {});
  replies.insert(replies.end(), {kOk, kOk, "554 5.7.1 refused by policy\r\n"});
  // How many chunks went out before the refusal was read: a server that closes after it shows.
  const Session probe = Deliver(Addresses(2), replies, body);
  std::string probe_wire;
  for (const std::string& send : probe.sends) probe_wire += send;
  const size_t sent_before = Count(probe_wire, "BDAT ");
  ASSERT_GT(sent_before, 1u);
  // The chunks already on their way get "bad sequence", then the next transaction goes well:
  // MAIL, RCPT and each of its chunks accepted, as many as a first run shows.
  replies.insert(replies.end(), sent_before - 1, kBadSequence);
  replies.push_back("250 reset\r\n");
  replies.insert(replies.end(), 200, kOk);
  const std::string probe_all = Wire(Deliver(Addresses(2), replies, body));
  const size_t second_chunks =
      Count(probe_all.substr(probe_all.find("RCPT TO:<r1@example.test>")), "BDAT ");
  replies.resize(replies.size() - 200 + 2 + second_chunks);
  replies.push_back("221 bye\r\n");
  const Session s = Deliver(Addresses(2), replies, body);
  EXPECT_FALSE(s.accepted);
  EXPECT_EQ(
      "connected mx.example.test 192.0.2.1\nrecipient 0 r0@example.test\n"
      "problem server refused: 554 5.7.1 refused by policy\n"
      "result 0.0 - 554 5.7.1 refused by policy\n"
      "recipient 0 r1@example.test\nresult 0.1 + accepted\n",
      s.told);
  EXPECT_EQ((std::vector<std::string>{"r0@example.test - 554 5.7.1 refused by policy",
                                      "r1@example.test + accepted"}),
            s.results);
  std::string wire;
  for (const std::string& send : s.sends) wire += send;
  const size_t second = wire.find("RCPT TO:<r1@example.test>");
  ASSERT_NE(std::string::npos, second);
  const std::string first_part = wire.substr(0, second);
  // Of the first message, only the chunks sent before the refusal came back: far from all.
  EXPECT_EQ(sent_before, Count(first_part, "BDAT "));
  EXPECT_LT(sent_before, Count(wire.substr(second), "BDAT "));
  EXPECT_EQ(0u, Count(first_part, " LAST\r\n"));
  EXPECT_TRUE(first_part.ends_with("RSET\r\nMAIL FROM:<ann@example.org>\r\n"));
  EXPECT_EQ(1u, Count(wire.substr(second), " LAST\r\n"));
}

// A hostile or broken server: replies that come out of step, without a code, without end.
// Whatever the server does, no recipient is reported accepted without a reply of its own in
// its place, and only a 5xx reply is a refusal for good.
struct Hostile {
  const char* name;
  Mode mode;
  size_t recipients;
  std::vector<std::string> replies;  // after the greeting and the reply to EHLO
  std::vector<std::string> results;  // expected
  std::string problem;               // a line expected among the problems told
  size_t stop_after = static_cast<size_t>(-1);
};

void PrintTo(const Hostile& h, std::ostream* os) { *os << h.name; }

class HostileServerTest : public ::testing::TestWithParam<Hostile> {};

TEST_P(HostileServerTest, NoRecipientIsAcceptedOnACountAlone) {
  const Hostile& h = GetParam();
  std::vector<std::string> replies = Replies(h.mode, {});
  replies.insert(replies.end(), h.replies.begin(), h.replies.end());
  const Session s = Deliver(Addresses(h.recipients), replies, kBody, h.stop_after);
  EXPECT_EQ(h.results, s.results);
  EXPECT_FALSE(s.accepted);
  if (!h.problem.empty()) {
    EXPECT_NE(std::string::npos, s.told.find("problem " + h.problem + "\n")) << s.told;
  }
}

const std::string kExtra = "250 extra\r\n";
const std::string kSoon = "452 4.3.1 no room for now\r\n";
const std::string kOutOfStep = "server answered out of step";
// A whole transaction accepted, in lock-step or in groups.
const std::vector<std::string> kAccepted = {kOk, kOk, "354 go\r\n", "250 queued\r\n"};

std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

std::string Endless() {
  std::string endless;
  for (int i = 0; i < 1200; ++i) endless += "250-x\r\n";
  return endless;
}

INSTANTIATE_TEST_SUITE_P(
    Transcripts, HostileServerTest,
    ::testing::Values(
        // One reply too many, then the next message refused: every reply after it lands on
        // the wrong command. The reply to QUIT shows it: nobody is served on that count.
        Hostile{"ExtraReplyWithChunking",
                Mode::kChunking,
                2,
                {kOk, kOk, kOk, kExtra, kOk, kOk, kOk, kSoon},
                {"r0@example.test ? " + kOutOfStep, "r1@example.test ? " + kOutOfStep},
                kOutOfStep + ": 452 4.3.1 no room for now"},
        Hostile{"ExtraReplyWithPipelining",
                Mode::kPipelining,
                2,
                Join({kAccepted, {kExtra, kOk, kOk, "354 go\r\n", kSoon}}),
                {"r0@example.test ? " + kOutOfStep, "r1@example.test ? connection lost"},
                kOutOfStep + ": 250 ok"},
        Hostile{"ExtraReplyInLockStep",
                Mode::kLockStep,
                1,
                {kOk, kExtra, kOk, "354 go\r\n", "250 queued\r\n"},
                {"r0@example.test ? connection lost"},
                kOutOfStep + ": 250 ok"},
        // RSET cannot be refused: a refusal in its place answers an earlier command, and the
        // replies after it would be taken for later ones.
        Hostile{"ResetAnsweredWithARefusal",
                Mode::kChunking,
                2,
                {"554 5.7.1 no\r\n", kOk, kExtra, "554 5.7.1 no\r\n", kOk, kOk, kOk,
                 "554 5.7.1 no\r\n"},
                {"r0@example.test ? 554 5.7.1 no", "r1@example.test ? connection lost"},
                kOutOfStep + ": 554 5.7.1 no"},
        // A reply without a code is a refusal, and only for now.
        Hostile{"CodelessReply",
                Mode::kLockStep,
                1,
                {kOk, "no such user\r\n", "250 reset\r\n"},
                {"r0@example.test ? no such user"},
                "server refused: no such user"},
        Hostile{"CodelessLineInsideAReply",
                Mode::kLockStep,
                1,
                {"250-first\r\nno code here\r\n250 last\r\n"},
                {"r0@example.test ? connection lost"},
                kOutOfStep + ": no code here"},
        // A reply without end takes no memory without end: past its bounds it is out of step.
        Hostile{"ReplyWithoutEnd",
                Mode::kChunking,
                1,
                {Endless()},
                {"r0@example.test ? connection lost"},
                kOutOfStep + ": 250-x"},
        // Only 5xx is for good; a refused sender is the session's, and stays to be retried.
        Hostile{"RefusalsForNowAndForGood",
                Mode::kLockStep,
                3,
                {kOk, "550 5.1.1 no such user\r\n", "250 reset\r\n", kOk, kSoon, "250 reset\r\n",
                 "530 5.7.0 authentication required\r\n", "250 reset\r\n"},
                {"r0@example.test - 550 5.1.1 no such user",
                 "r1@example.test ? 452 4.3.1 no room for now",
                 "r2@example.test ? 530 5.7.0 authentication required"},
                "server refused: 530 5.7.0 authentication required"},
        // QUIT must be answered in its place.
        Hostile{"QuitAnsweredOutOfStep",
                Mode::kPipelining,
                1,
                Join({kAccepted, {kExtra}}),
                {"r0@example.test ? " + kOutOfStep},
                kOutOfStep + ": 250 extra"},
        // Told to stop: the session ends after the reply in hand, the rest left to retry.
        Hostile{"StoppedAfterTheFirst",
                Mode::kChunking,
                3,
                {kOk, kOk, kOk, kOk, kOk, kOk, kOk, kOk, kOk, kOk, kOk},
                {"r0@example.test + accepted", "r1@example.test ? stopped",
                 "r2@example.test ? stopped"},
                "",
                1}),
    [](const ::testing::TestParamInfo<Hostile>& info) { return info.param.name; });

// A server that says a message is too large (552) for one recipient says so for all: those
// not begun yet get the same refusal, for good, and the text is not sent again.
TEST(SizeTest, AMessageTooLargeIsNotSentAgain) {
  std::vector<std::string> replies = Replies(Mode::kLockStep, {});
  replies.insert(replies.end(), {kOk, kOk, "354 go\r\n", "552 5.3.4 message too big\r\n",
                                 "250 reset\r\n", "221 bye\r\n"});
  const Session s = Deliver(Addresses(3), replies, kBody);
  EXPECT_EQ((std::vector<std::string>{"r0@example.test - 552 5.3.4 message too big",
                                      "r1@example.test - 552 5.3.4 message too big",
                                      "r2@example.test - 552 5.3.4 message too big"}),
            s.results);
  EXPECT_EQ(1u, Count(Wire(s), "MAIL FROM:"));
}

// A server that announces SIZE hears the message's size with MAIL FROM, and one too large for
// its limit is not sent at all.
TEST(SizeTest, TheSizeGoesWithMailFromAndTooLargeIsNeverSent) {
  const std::string ehlo = "250-mx.example.test\r\n250 SIZE ";
  for (const char* limit : {"0", "1000000", "200"}) {
    SCOPED_TRACE(limit);
    const Session s =
        Deliver(Addresses(2),
                {"220 ready\r\n", ehlo + limit + "\r\n", kOk, kOk, "354 go\r\n", "250 queued\r\n",
                 kOk, kOk, "354 go\r\n", "250 queued\r\n", "221 bye\r\n"},
                kBody);
    const std::string wire = Wire(s);
    if (std::string(limit) == "200") {
      EXPECT_EQ(std::string::npos, wire.find("MAIL FROM:"));
      EXPECT_NE(std::string::npos, s.told.find("problem message is "));
      EXPECT_NE(std::string::npos, s.told.find(" bytes, the server takes at most 200.\n"));
      ASSERT_EQ(2u, s.results.size());
      EXPECT_TRUE(s.results[1].starts_with("r1@example.test - message is ")) << s.results[1];
      continue;
    }
    ASSERT_TRUE(s.accepted) << s.told;
    const size_t at = wire.find("MAIL FROM:<ann@example.org> SIZE=");
    ASSERT_NE(std::string::npos, at);
    const size_t size = std::stoul(wire.substr(at + 33));
    // At least the message as sent (its header and text), and not far above it.
    const size_t data = wire.find("DATA\r\n") + 6;
    const size_t sent = wire.find("\r\n.\r\n", data) + 2 - data;
    EXPECT_GE(size, sent);
    EXPECT_LE(size, sent + 400);
  }
}

// Addresses in UTF-8 go only to a server that offers SMTPUTF8, and then with it.
TEST(SmtpUtf8Test, Utf8AddressesNeedTheServersWord) {
  const std::vector<std::string> recipients = {"j\xc3\xb6rg@example.test", "ann@example.test"};
  const Session refused = Deliver(recipients, Replies(Mode::kLockStep, {Answer::kAccept}), kBody);
  EXPECT_EQ((std::vector<std::string>{
                "j\xc3\xb6rg@example.test - address needs SMTPUTF8, which the server does not "
                "offer: j\xc3\xb6rg@example.test",
                "ann@example.test + accepted"}),
            refused.results);
  EXPECT_EQ(std::string::npos, Wire(refused).find("j\xc3\xb6rg"));
  const Session offered =
      Deliver(recipients,
              {"220 ready\r\n", "250-mx.example.test\r\n250 SMTPUTF8\r\n", kOk, kOk, "354 go\r\n",
               "250 queued\r\n", kOk, kOk, "354 go\r\n", "250 queued\r\n", "221 bye\r\n"},
              kBody);
  ASSERT_TRUE(offered.accepted) << offered.told;
  EXPECT_NE(std::string::npos,
            Wire(offered).find("MAIL FROM:<ann@example.org> SMTPUTF8\r\nRCPT TO:<j\xc3\xb6rg@"));
}

}  // namespace
}  // namespace quillpost
