// Deliver against servers that misbehave or set limits: replies out of step, without a code or
// without end, a message too large, addresses in UTF-8. No recipient is reported accepted
// without a reply of its own, and only a 5xx reply is a refusal for good.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/deliver_transcripts.h"

namespace quillpost {
namespace {

using namespace testing;  // NOLINT: the transcripts' vocabulary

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
