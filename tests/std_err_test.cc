/*
 * Tests TStdErr, which writes each message to descriptor 2 as its bytes followed by LF and then
 * CR. Several instances write in call order. Text is written whole, NULs and its own line ends
 * included. A write while descriptor 2 is closed is dropped without failing.
 */
#include "console/std_err.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "tests/support/captured_stderr.h"

namespace quillpost {
namespace {

using testing::CapturedStderr;
using namespace std::string_literals;

TEST(TStdErrTest, EachMessageIsItsBytesThenLineFeedCarriageReturn) {
  CapturedStderr captured;
  TStdErr log;
  log.WriteMsg("text1");
  log.WriteMsg("text2");
  log.WriteMsg("text3");
  EXPECT_EQ("text1\n\rtext2\n\rtext3\n\r", captured.Finish());
}

TEST(TStdErrTest, EmptyTextGivesJustTheLineEnd) {
  CapturedStderr captured;
  TStdErr().WriteMsg("");
  EXPECT_EQ("\n\r", captured.Finish());
}

TEST(TStdErrTest, TextIsWrittenWhole) {
  const std::string long_text(255, 'x');
  CapturedStderr captured;
  TStdErr log;
  log.WriteMsg("a\0b"s);
  log.WriteMsg("250 OK\r\n\r");  // a received line keeps its own line end
  log.WriteMsg(long_text);
  EXPECT_EQ("a\0b\n\r"s + "250 OK\r\n\r\n\r" + long_text + "\n\r", captured.Finish());
}

TEST(TStdErrTest, SeveralWritersShareTheStreamInCallOrder) {
  CapturedStderr captured;
  TStdErr first, second;
  first.WriteMsg("one");
  second.WriteMsg("two");
  first.WriteMsg("three");
  EXPECT_EQ("one\n\rtwo\n\rthree\n\r", captured.Finish());
}

TEST(TStdErrTest, ClosedStandardErrorIsIgnored) {
  CapturedStderr captured;
  // Descriptor 2 is closed and later restored from a duplicate, so the capture sees only the write
  // after it.
  int saved = ::dup(2);
  ::close(2);
  TStdErr().WriteMsg("nobody reads this");
  ::dup2(saved, 2);
  ::close(saved);
  TStdErr().WriteMsg("after");
  EXPECT_EQ("after\n\r", captured.Finish());
}

}  // namespace
}  // namespace quillpost
