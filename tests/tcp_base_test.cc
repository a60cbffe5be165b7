/*
 * Tests TtcpBase's line reading and gathered writing against a ScriptedStream, which replays
 * chunks and records every Send. The test can therefore check the exact bytes and calls after the
 * client has dropped the stream. A parameterised suite drives bReadS over line ends, reads split
 * across chunks, NUL and 0xFF bytes, overlong lines and early close. Single tests cover the NUL
 * terminator set by `term`, when gathered writes go out, failure after a refused send, Wrap
 * inserting a layer, RaiseError, host lookup, and the stderr lines written at each debuglevel.
 */
#include "tcp/tcp_base.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>

#include "tests/support/captured_stderr.h"
#include "tests/support/scripted_stream.h"

namespace quillpost {
namespace {

using testing::CapturedStderr;
using testing::ScriptedStream;
using testing::StreamScript;
using namespace std::string_literals;

// The test keeps a shared_ptr to the script while the TtcpBase owns the stream. Sends and
// `destroyed` can therefore still be checked after CommClose drops the stream.
std::shared_ptr<StreamScript> AttachScript(TtcpBase& tcp, std::deque<std::string> chunks) {
  auto script = std::make_shared<StreamScript>();
  script->chunks = std::move(chunks);
  tcp.Attach(std::make_unique<ScriptedStream>(script));
  return script;
}

// `lines` and `results` run in parallel, one entry per bReadS call; results[i] is the value that
// call should return.
struct ReadCase {
  const char* name;
  std::deque<std::string> chunks;  // what the peer sends, then it closes
  bool trim;
  std::vector<std::string> lines;  // what each bReadS hands over
  std::vector<bool> results;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class ReadLineTest : public ::testing::TestWithParam<ReadCase> {};

// Each call starts with "left over" in `s`, and no expected line contains it, which shows that
// bReadS replaces the string rather than appending to it.
TEST_P(ReadLineTest, bReadS) {
  const ReadCase& c = GetParam();
  TtcpBase tcp;
  tcp.trim = c.trim;
  AttachScript(tcp, c.chunks);
  for (size_t i = 0; i < c.lines.size(); ++i) {
    std::string s = "left over";
    EXPECT_EQ(c.results[i], tcp.bReadS(s)) << "line " << i;
    EXPECT_EQ(c.lines[i], s) << "line " << i;
  }
}

// 300 characters is longer than a line may be. Per the expectations, the first read gives exactly
// 255 'a' with no "\r" added; the rest of that line and its end are dropped, and the next read
// starts at "220 next".
const std::string k300 = std::string(300, 'a');
const std::string k255 = std::string(255, 'a');

// Without trim, a line keeps its own ending and bReadS appends "\r". With trim, blanks and control
// bytes go from both ends. A bare "\n" or a NUL ends a line, and 0xFF is read as a space. A close
// before a line end gives false and the partial text plus "\r"; later reads keep giving false and
// "\r". The last argument names each test after its case.
INSTANTIATE_TEST_SUITE_P(
    Lines, ReadLineTest,
    ::testing::Values(
        ReadCase{"CrLfKeptAndCrAppended", {"250 OK\r\n"}, false, {"250 OK\r\n\r"}, {true}},
        ReadCase{"TrimRemovesLineEnd", {"250 OK\r\n"}, true, {"250 OK"}, {true}},
        ReadCase{"TrimRemovesControlsAtBothEnds", {"\t 250 OK \x01\r\n"}, true, {"250 OK"}, {true}},
        ReadCase{"BareLineFeed",
                 {"220 hi\n250 OK\n"},
                 false,
                 {"220 hi\n\r", "250 OK\n\r"},
                 {true, true}},
        ReadCase{"LinesSplitAcrossReads",
                 {"22", "0 a\r", "\n25", "0 b\r\n"},
                 false,
                 {"220 a\r\n\r", "250 b\r\n\r"},
                 {true, true}},
        ReadCase{"NulEndsTheLine", {"250\0rest\n"s}, false, {"250\0\r"s, "rest\n\r"}, {true, true}},
        ReadCase{"Byte255IsASpace", {"250\xffOK\n"}, false, {"250 OK\n\r"}, {true}},
        ReadCase{"LongLineKeeps255NoCr",
                 {k300 + "\r\n220 next\n"},
                 false,
                 {k255, "220 next\n\r"},
                 {true, true}},
        ReadCase{"LongLineTrimmed", {k300 + "\r\n"}, true, {k255}, {true}},
        ReadCase{"PeerClosesMidLine", {"22"}, false, {"22\r"}, {false}},
        ReadCase{"PeerClosesAtOnce", {}, false, {"\r"}, {false}},
        ReadCase{"ReadsAfterCloseStayFalse",
                 {"250 OK\n"},
                 false,
                 {"250 OK\n\r", "\r", "\r"},
                 {true, false, false}}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return info.param.name; });

// A failing Receive (-1) ends the line like a close does: false, and the bytes so far plus "\r".
TEST(TtcpBaseTest, FailedReadHandsOverWhatCame) {
  TtcpBase tcp;
  auto script = AttachScript(tcp, {"25"});
  script->fail_at_end = true;
  std::string s;
  EXPECT_FALSE(tcp.bReadS(s));
  EXPECT_EQ("25\r", s);
}

// bReadC turns byte 0xFF into ' '. At close it gives false and leaves `c` untouched, so the 'x'
// survives.
TEST(TtcpBaseTest, bReadCLeavesCharacterOnClose) {
  TtcpBase tcp;
  AttachScript(tcp, {"\xff"});
  char c = 'x';
  EXPECT_TRUE(tcp.bReadC(c));
  EXPECT_EQ(' ', c);
  c = 'x';
  EXPECT_FALSE(tcp.bReadC(c));
  EXPECT_EQ('x', c);
}

// With term on, even an empty text sends one NUL; with term off, it sends nothing. Sent() is
// checked after CommClose because gathered bytes go out only when CommClose flushes them.
TEST(TtcpBaseTest, WriteEmptyText) {
  for (bool term : {false, true}) {
    TtcpBase tcp;
    tcp.term = term;
    auto script = AttachScript(tcp, {});
    EXPECT_TRUE(tcp.bWriteS(""));
    tcp.CommClose();
    EXPECT_EQ(term ? "\0"s : ""s, script->Sent()) << "term " << term;
  }
}

// `term` is on by default: the first text is written before `term` is touched and still gets its
// NUL.
TEST(TtcpBaseTest, TermAddsOneNulAfterEachText) {
  TtcpBase tcp;
  auto script = AttachScript(tcp, {});
  EXPECT_TRUE(tcp.bWriteS("HELO a\r\n"));
  tcp.term = false;
  EXPECT_TRUE(tcp.bWriteS("QUIT\r\n"));
  tcp.CommClose();
  EXPECT_EQ("HELO a\r\n\0QUIT\r\n"s, script->Sent());
}

// Writes go out together before the next read and at closing, byte for byte as written.
TEST(TtcpBaseTest, WritesAreGatheredUntilReadOrClose) {
  // The three writes become one Send, made when bReadS flushes before reading. QUIT is gathered
  // again and leaves only at CommClose, which also destroys the stream. NUL and 0xFF inside a
  // block pass unchanged.
  TtcpBase tcp;
  tcp.term = false;
  auto script = AttachScript(tcp, {"250 OK\r\n"});
  EXPECT_TRUE(tcp.bWriteS("MAIL FROM:<a@b>\r\n"));
  EXPECT_TRUE(tcp.bWriteC('.'));
  const std::string block = "line\r\n\0\xff"s;
  EXPECT_TRUE(tcp.bWriteBlock(block.data(), block.size()));
  EXPECT_TRUE(script->sends.empty());
  std::string s;
  EXPECT_TRUE(tcp.bReadS(s));
  EXPECT_EQ(std::vector<std::string>{"MAIL FROM:<a@b>\r\n.line\r\n\0\xff"s}, script->sends);
  EXPECT_TRUE(tcp.bWriteS("QUIT\r\n"));
  EXPECT_EQ(1u, script->sends.size());
  tcp.CommClose();
  EXPECT_EQ((std::vector<std::string>{"MAIL FROM:<a@b>\r\n.line\r\n\0\xff"s, "QUIT\r\n"}),
            script->sends);
  EXPECT_TRUE(script->destroyed);
}

// The refused Send shows up at the flush inside bReadS, which then fails without calling Receive.
// After that, every write and Flush fail too.
TEST(TtcpBaseTest, RefusedWriteFailsTheWritesAfterIt) {
  TtcpBase tcp;
  tcp.term = false;
  auto script = AttachScript(tcp, {"250 OK\r\n"});
  script->refuse_sends = true;
  EXPECT_TRUE(tcp.bWriteS("DATA\r\n"));  // only gathered so far
  std::string s;
  EXPECT_FALSE(tcp.bReadS(s));
  EXPECT_EQ(0, script->receives) << "a read after a failed write reads nothing";
  EXPECT_FALSE(tcp.bWriteS("QUIT\r\n"));
  EXPECT_FALSE(tcp.bWriteC('x'));
  EXPECT_FALSE(tcp.Flush());
}

// With no stream attached, bReadS gives false with "\r" in `s`, the write fails, and CommClose
// still returns normally.
TEST(TtcpBaseTest, ReadsAndWritesWithoutConnectionFail) {
  TtcpBase tcp;
  std::string s;
  EXPECT_FALSE(tcp.bReadS(s));
  EXPECT_EQ("\r", s);
  EXPECT_FALSE(tcp.bWriteS("x"));
  tcp.CommClose();
}

// The stream is destroyed at the first CommClose. The second CommClose logs its line again, and
// the destructor adds the "Destroy" line. Every debug line ends in "\n\r".
TEST(TtcpBaseTest, DoubleCommCloseClosesOnce) {
  CapturedStderr captured;
  {
    TtcpBase tcp;
    tcp.debuglevel = 1;
    auto script = AttachScript(tcp, {});
    tcp.CommClose();
    EXPECT_TRUE(script->destroyed);
    tcp.CommClose();
  }
  EXPECT_EQ("TcpBase: CommClose\n\rTcpBase: CommClose\n\rTcpBase: Destroy\n\r", captured.Finish());
}

// A layer put over the stream in place (STARTTLS) carries everything after the switch.
class Layer : public ByteStream {
 public:
  // Brackets each Send, so the test can tell which bytes passed through the layer; reads pass
  // through unchanged.
  explicit Layer(std::unique_ptr<ByteStream> inner) : inner_(std::move(inner)) {}
  long Receive(char* buffer, size_t size) override { return inner_->Receive(buffer, size); }
  bool Send(const char* data, size_t size) override {
    return inner_->Send("[", 1) && inner_->Send(data, size) && inner_->Send("]", 1);
  }
  void SetTimeout(int seconds) override { inner_->SetTimeout(seconds); }
  void SetDeadline(int seconds) override { inner_->SetDeadline(seconds); }
  int LastError() const override { return inner_->LastError(); }

 private:
  std::unique_ptr<ByteStream> inner_;
};

// "gathered" was written before Wrap and arrives without brackets, while EHLO arrives bracketed.
// So Wrap flushes gathered bytes through the old stream before the layer takes over, and the next
// reply is read through the layer.
TEST(TtcpBaseTest, WrapPutsALayerOverTheStreamAfterWhatWasWritten) {
  TtcpBase tcp;
  tcp.term = false;
  auto script = AttachScript(tcp, {"220 go ahead\r\n", "250 ok\r\n"});
  std::string reply;
  ASSERT_TRUE(tcp.bWriteS("STARTTLS\r\n"));
  ASSERT_TRUE(tcp.bReadS(reply));
  ASSERT_TRUE(tcp.bWriteS("gathered"));
  ASSERT_TRUE(tcp.Wrap([](std::unique_ptr<ByteStream> inner) {
    return std::make_unique<Layer>(std::move(inner));
  }));
  EXPECT_TRUE(tcp.bWriteS("EHLO x\r\n"));
  ASSERT_TRUE(tcp.bReadS(reply));
  EXPECT_EQ("250 ok\r\n\r", reply);
  EXPECT_EQ("STARTTLS\r\ngathered[EHLO x\r\n]", script->Sent());
}

// After "220" is read, "250 planted" still waits in the read buffer, so Wrap refuses without
// calling the factory. Once that line is read, a factory giving nullptr makes Wrap fail; the
// original stream is destroyed by then, and writes fail afterwards.
TEST(TtcpBaseTest, WrapRefusesWhileReadBytesWaitOrTheLayerFails) {
  TtcpBase tcp;
  // A reply pushed along with "220" would otherwise be read as coming through the new layer.
  auto script = AttachScript(tcp, {"220 go ahead\r\n250 planted\r\n"});
  std::string reply;
  ASSERT_TRUE(tcp.bReadS(reply));
  bool called = false;
  EXPECT_FALSE(tcp.Wrap([&called](std::unique_ptr<ByteStream> inner) {
    called = true;
    return inner;
  }));
  EXPECT_FALSE(called);
  ASSERT_TRUE(tcp.bReadS(reply));
  EXPECT_FALSE(tcp.Wrap([](std::unique_ptr<ByteStream>) { return nullptr; }));
  EXPECT_TRUE(script->destroyed);
  EXPECT_FALSE(tcp.bWriteS("after"));
}

// debuglevel goes back to 0 before the destructor runs, so the "Destroy" line is not captured and
// only the "raising" line remains.
TEST(TtcpBaseTest, RaiseErrorLogsAndThrows) {
  CapturedStderr captured;
  {
    TtcpBase tcp;
    tcp.debuglevel = 1;
    try {
      tcp.RaiseError("TTcp.Base: cannot open socket.");
      ADD_FAILURE() << "no exception";
    } catch (const ETCPError& error) {
      EXPECT_STREQ("TTcp.Base: cannot open socket.", error.what());
    }
    tcp.debuglevel = 0;
  }
  EXPECT_EQ("TcpBase: raising tcpexception with msg: TTcp.Base: cannot open socket.\n\r",
            captured.Finish());
}

// One exchange at each debug level: write "AB" (term off), read "OK\n", close, destroy.
TEST(TtcpBaseTest, DebugLinesByLevel) {
  // Levels 0 and -1 print nothing. Level 1 prints entry points, level 2 adds the written text and
  // the read line, and level 3 adds each character. The read line keeps its own "\n" before the
  // "\n\r" that ends the log line. Every level sends exactly "AB".
  const std::pair<int, std::string> cases[] = {
      {0, ""},
      {-1, ""},
      {1,
       "TcpBase: bWriteS: term = false\n\r"
       "TcpBase: bReadS entry\n\r"
       "TcpBase: CommClose\n\r"
       "TcpBase: Destroy\n\r"},
      {2,
       "TcpBase: bWriteS: term = false\n\r"
       "TcpBase: bWriteS: written: AB\n\r"
       "TcpBase: bReadS entry\n\r"
       "TcpBase: bReadS, s = OK\n\r\n\r"
       "TcpBase: CommClose\n\r"
       "TcpBase: Destroy\n\r"},
      {3,
       "TcpBase: bWriteS: term = false\n\r"
       "TcpBase: bWriteS: sending... \n\r"
       "TcpBase: bWriteC, writing: A\n\r"
       "TcpBase: bWriteC, writing: B\n\r"
       "TcpBase: bWriteS: written: AB\n\r"
       "TcpBase: bReadS entry\n\r"
       "TcpBase: bReadC, c = O\n\r"
       "TcpBase: bReadC, c = K\n\r"
       "TcpBase: bReadC, c = \n\n\r"
       "TcpBase: bReadS, s = OK\n\r\n\r"
       "TcpBase: CommClose\n\r"
       "TcpBase: Destroy\n\r"},
  };
  for (const auto& [level, expected] : cases) {
    CapturedStderr captured;
    std::shared_ptr<StreamScript> script;
    {
      TtcpBase tcp;
      tcp.debuglevel = level;
      tcp.term = false;
      script = AttachScript(tcp, {"OK\n"});
      tcp.bWriteS("AB");
      std::string s;
      tcp.bReadS(s);
      tcp.CommClose();
    }
    EXPECT_EQ(expected, captured.Finish()) << "level " << level;
    EXPECT_EQ("AB", script->Sent()) << "level " << level;
  }
}

// `term` keeps its default here, so level 3 also logs the NUL written after "Q". The level returns
// to 0 before destruction, so flushing at destruction adds no lines.
TEST(TtcpBaseTest, TermLineAndNulAtLevelThree) {
  CapturedStderr captured;
  {
    TtcpBase tcp;
    AttachScript(tcp, {});
    tcp.debuglevel = 3;
    tcp.bWriteS("Q");
    tcp.debuglevel = 0;
  }
  EXPECT_EQ(
      "TcpBase: bWriteS: term = true\n\r"
      "TcpBase: bWriteS: sending... \n\r"
      "TcpBase: bWriteC, writing: Q\n\r"
      "TcpBase: bWriteC, writing: \0\n\r"
      "TcpBase: bWriteS: written: Q\n\r"s,
      captured.Finish());
}

// A block is logged through the per-character bWriteC lines only, with no bWriteS lines around
// them.
TEST(TtcpBaseTest, MessageBlockIsLoggedPerCharacterAtLevelThree) {
  CapturedStderr captured;
  {
    TtcpBase tcp;
    AttachScript(tcp, {});
    tcp.debuglevel = 3;
    tcp.bWriteBlock("a\r\n", 3);
    tcp.debuglevel = 0;
  }
  EXPECT_EQ(
      "TcpBase: bWriteC, writing: a\n\r"
      "TcpBase: bWriteC, writing: \r\n\r"
      "TcpBase: bWriteC, writing: \n\n\r",
      captured.Finish());
}

// sGetHostByName gives a dotted IPv4 text, or an empty string when lookup fails. At level 1 it
// logs the result either way, empty included.
TEST(TtcpBaseTest, HostLookup) {
  CapturedStderr captured;
  {
    TtcpBase tcp;
    EXPECT_EQ("127.0.0.1", tcp.sGetHostByName("localhost"));
    EXPECT_EQ("127.0.0.1", tcp.sGetHostByName("127.0.0.1"));
    // glibc refuses a name with blanks before asking any name server, so nothing leaves the
    // machine for this lookup.
    EXPECT_EQ("", tcp.sGetHostByName("no such host"));
    tcp.debuglevel = 1;
    tcp.sGetHostByName("localhost");
    tcp.sGetHostByName("no such host");
    tcp.debuglevel = 0;
  }
  EXPECT_EQ(
      "TcpBase: sGetHostByName, result = 127.0.0.1\n\r"
      "TcpBase: sGetHostByName, result = \n\r",
      captured.Finish());
}

}  // namespace
}  // namespace quillpost
