/*
 * Tests reading SMTP replies from a scripted stream, and the helpers that take a reply code or an
 * envelope address. Each ReplyCase feeds its chunks to a client. ReadWholeReply must read exactly
 * one reply, possibly over several lines, and return its last line without the line end. It must
 * leave the next reply for the following call. A failed read leaves the output string untouched.
 */
#include "smtp/session.h"

#include <gtest/gtest.h>

#include "smtp/envelope.h"
#include "tests/support/scripted_stream.h"

namespace quillpost {
namespace {

struct ReplyCase {
  const char* name;
  std::vector<std::string> chunks;
  bool ok;
  std::string last_line;
  std::string next_line;  // what the following read gets: the reply stays in step
};

class ReadWholeReplyTest : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ReadWholeReplyTest, ReadsOneReplyAndStaysInStep) {
  const ReplyCase& c = GetParam();
  auto script = std::make_shared<testing::StreamScript>();
  script->chunks.assign(c.chunks.begin(), c.chunks.end());
  TtcpBase client;
  client.Attach(std::make_unique<testing::ScriptedStream>(script));
  std::string last = "unchanged";
  EXPECT_EQ(c.ok, ReadWholeReply(client, last));
  // On failure the output must still say "unchanged", so a reply cut off by the close is never
  // passed on.
  EXPECT_EQ(c.ok ? c.last_line : "unchanged", last);
  if (!c.next_line.empty()) {
    ASSERT_TRUE(ReadWholeReply(client, last));
    EXPECT_EQ(c.next_line, last);
  }
}

// A line continues the reply when its fourth character is '-', and LF alone ends a line as CR LF
// does. A NUL inside a line is dropped, so "354 go\0on" (23 bytes in all with the second reply)
// reads as "354 goon". A close before the final line fails.
INSTANTIATE_TEST_SUITE_P(
    Replies, ReadWholeReplyTest,
    ::testing::Values(
        ReplyCase{"OneLine", {"250 ok\r\n", "354 go\r\n"}, true, "250 ok", "354 go"},
        ReplyCase{"Continued", {"250-one\r\n250-two\r\n250 three\r\n"}, true, "250 three", ""},
        ReplyCase{"CodeAlone", {"250\r\n354 go\r\n"}, true, "250", "354 go"},
        ReplyCase{"BareLf", {"220-a\n220 b\n"}, true, "220 b", ""},
        ReplyCase{"SplitAcrossReads", {"25", "0-a\r", "\n250 b\r\n"}, true, "250 b", ""},
        ReplyCase{"NulInsideALine",
                  {std::string("354 go\0on\r\n250 queued\r\n", 23)},
                  true,
                  "354 goon",
                  "250 queued"},
        // A line without a code ends the reply, whatever its fourth character.
        ReplyCase{"NoCodeEndsTheReply", {"ab-c\r\n250 ok\r\n"}, true, "ab-c", "250 ok"},
        ReplyCase{"ClosedInsideAReply", {"250-one\r\n250 tw"}, false, "", ""},
        ReplyCase{"ClosedAtOnce", {}, false, "", ""}),
    [](const ::testing::TestParamInfo<ReplyCase>& info) { return info.param.name; });

// ReplyCode reads the first three characters as a number. "421" alone counts, while fewer
// characters or non-digits give -1.
TEST(ReplyCodeTest, TakesTheFirstThreeCharacters) {
  EXPECT_EQ(220, ReplyCode("220 ready"));
  EXPECT_EQ(220, ReplyCode("220-more"));
  EXPECT_EQ(421, ReplyCode("421"));
  EXPECT_EQ(-1, ReplyCode(""));
  EXPECT_EQ(-1, ReplyCode("ok."));
  EXPECT_EQ(-1, ReplyCode("22 x"));
}

// StrictReplyCode also needs the fourth character to be a blank, '-' or a line end. So "2500
// queued", "250queued", "+25 ok" and " 250 ok" give -1, while "250\r\n\r" gives 250.
TEST(StrictReplyCodeTest, OnlyThreeAsciiDigitsAndAnEndCarryACode) {
  const std::pair<const char*, int> cases[] = {
      {"250 ok", 250},    {"250-more", 250}, {"250", 250},    {"250\r\n\r", 250},
      {"$FA queued", -1}, {"+25 ok", -1},    {" 250 ok", -1}, {"2500 queued", -1},
      {"250queued", -1},  {"25", -1},        {"", -1},        {"2x0 ok", -1},
  };
  for (const auto& [line, code] : cases) EXPECT_EQ(code, StrictReplyCode(line)) << line;
}

// Without brackets, or with an unclosed one, the text comes back unchanged; with several pairs,
// only the first counts.
TEST(EnvelopeAddressTest, TakesTheTextInsideTheFirstAngleBrackets) {
  EXPECT_EQ("ann@example.org", EnvelopeAddress("Ann Lee <ann@example.org>"));
  EXPECT_EQ("ann@example.org", EnvelopeAddress("ann@example.org"));
  EXPECT_EQ("a@x", EnvelopeAddress("<a@x> <b@y>"));
  EXPECT_EQ("Ann <unclosed", EnvelopeAddress("Ann <unclosed"));
}

}  // namespace
}  // namespace quillpost
