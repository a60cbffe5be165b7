// Deliver over a scripted stream, told to a recording events object: in lock-step, in groups
// (PIPELINING) and with whole transactions in flight (CHUNKING). What goes out in which write,
// and that what is told and reported is what the lock-step dialogue tells and reports for the
// same answers.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "smtp/engine.h"
#include "tests/support/deliver_transcripts.h"

namespace quillpost {
namespace {

using namespace testing;  // NOLINT: the transcripts' vocabulary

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

}  // namespace
}  // namespace quillpost
