/*
 * Tests TtcpClient over real loopback connections to a FakeTcpServer thread: the constructor's
 * checks of port and dotted address, a full exchange, peer close, refused connections, read
 * timeouts and deadlines, and the stderr debug lines. It also tests StrToInt, whose accepted forms
 * explain which address parts the constructor takes. Tests that inspect what the server received
 * call server.Join() after CommClose, so the server thread has read to end of stream before the
 * comparison.
 */
#include "tcp/tcp_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "tcp/str_to_int.h"
#include "tests/support/captured_stderr.h"
#include "tests/support/fake_tcp_server.h"

namespace quillpost {
namespace {

using testing::CapturedStderr;
using testing::FakeTcpServer;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;

// Texts that are not four dot-separated integer texts throw EConvertError: "4x" and the empty part
// of "1..3.4" are not integers. Parts like 256 or -1, and ports of 70000 or -1, throw ERangeError
// instead.
TEST(TtcpClientTest, AddressTextsThatAreNoAddress) {
  const std::string conversion_errors[] = {"1.2.3",      "1.2.3.4.5", "mailhost", "",
                                           "1.2.3.4:25", " 1.2.3.4x", "1..3.4",   "a.b.c.d"};
  for (const std::string& address : conversion_errors) {
    EXPECT_THROW(TtcpClient(25, address), EConvertError) << "'" << address << "'";
  }
  const std::pair<int, std::string> range_errors[] = {{25, "256.1.1.1"},
                                                      {25, "1.2.3.256"},
                                                      {25, "-1.0.0.1"},
                                                      {70000, "127.0.0.1"},
                                                      {-1, "127.0.0.1"}};
  for (const auto& [port, address] : range_errors) {
    EXPECT_THROW(TtcpClient(port, address), ERangeError) << port << " " << address;
  }
}

TEST(TtcpClientTest, AddressPartsAreIntegerTexts) {
  // The conversion takes blanks before a number, a sign and hexadecimal digits.
  EXPECT_NO_THROW(TtcpClient(25, " 127.0.0.1"));
  EXPECT_NO_THROW(TtcpClient(0, "+127.$0.0.1"));
  EXPECT_NO_THROW(TtcpClient(65535, "255.255.255.255"));
}

// The exchange of one command over a real connection: the server sees the bytes exactly as
// written, and the reply comes back line by line.
TEST(TtcpClientTest, ExchangeOverTheNetwork) {
  // The server reads until the client closes, so Join returns only after CommClose. The second
  // CommClose does nothing harmful. Switching term on just before QUIT adds exactly one NUL after
  // it, while 0xFF and the block's inner NUL pass unchanged.
  std::string received;
  FakeTcpServer server([&](int fd, const std::atomic<bool>& stopping) {
    FakeTcpServer::SendAll(fd, "220 ready\r\n");
    received = FakeTcpServer::ReceiveUntilClosed(fd, stopping);
  });
  TtcpClient client(server.port(), "127.0.0.1");
  client.term = false;
  ASSERT_TRUE(client.bInit());
  ASSERT_TRUE(client.bConnect());
  std::string s;
  EXPECT_TRUE(client.bReadS(s));
  EXPECT_EQ("220 ready\r\n\r", s);
  EXPECT_TRUE(client.bWriteS("HELO client.example\r\n"));
  EXPECT_TRUE(client.bWriteC('\xff'));
  EXPECT_TRUE(client.bWriteBlock("a\0b\r\n", 5));
  client.term = true;
  EXPECT_TRUE(client.bWriteS("QUIT"));
  client.CommClose();
  client.CommClose();
  server.Join();
  EXPECT_EQ(
      "HELO client.example\r\n\xff"
      "a\0b\r\nQUIT\0"s,
      received);
}

// The server sends "22" and returns, closing its end. The first read gives false with the partial
// text plus "\r"; the next gives false with only "\r".
TEST(TtcpClientTest, PeerClosingEndsTheRead) {
  FakeTcpServer server([](int fd, const std::atomic<bool>&) { FakeTcpServer::SendAll(fd, "22"); });
  TtcpClient client(server.port(), "127.0.0.1");
  client.bInit();
  client.bConnect();
  std::string s;
  EXPECT_FALSE(client.bReadS(s));
  EXPECT_EQ("22\r", s);
  EXPECT_FALSE(client.bReadS(s));
  EXPECT_EQ("\r", s);
}

// Nothing listens on the port, so bConnect throws ETCPError with the message "cannot bind
// socket.". The "Connect()" line ends in "\n" alone and is printed apart from the debug lines.
// CommClose is logged twice: once by the explicit call and once by destruction.
TEST(TtcpClientTest, RefusedConnection) {
  const int port = testing::UnusedLoopbackPort();
  CapturedStderr captured;
  {
    TtcpClient client(port, "127.0.0.1");
    client.debuglevel = 1;
    client.bInit();
    try {
      client.bConnect();
      ADD_FAILURE() << "connected to a port where nothing listens";
    } catch (const ETCPError& error) {
      EXPECT_STREQ("TTcp.Base: cannot bind socket.", error.what());
    }
    client.CommClose();
  }
  EXPECT_EQ(
      "TcpClient: bConnect\n\r"
      "Connect(): Connection refused\n"
      "TcpBase: raising tcpexception with msg: TTcp.Base: cannot bind socket.\n\r"
      "TcpBase: CommClose\n\r"
      "TcpBase: CommClose\n\r",
      captured.Finish());
}

// At level 0 only the system error line is printed, and bConnect works here without an earlier
// bInit.
TEST(TtcpClientTest, RefusedConnectionAtLevelZeroPrintsOnlyTheSocketError) {
  const int port = testing::UnusedLoopbackPort();
  CapturedStderr captured;
  {
    TtcpClient client(port, "127.0.0.1");
    EXPECT_THROW(client.bConnect(), ETCPError);
  }
  EXPECT_EQ("Connect(): Connection refused\n", captured.Finish());
}

// The client's destruction closes the connection with its line, and writes no "Destroy" line.
TEST(TtcpClientTest, DebugLinesOfAConnection) {
  // At level 3, each character is logged before trimming, while the logged line, with trim on, is
  // "220 x" without its end. debuglevel is still 3 at destruction, which is why the final
  // CommClose line appears.
  FakeTcpServer server([](int fd, const std::atomic<bool>& stopping) {
    FakeTcpServer::SendAll(fd, "220 x\n");
    FakeTcpServer::ReceiveUntilClosed(fd, stopping);
  });
  CapturedStderr captured;
  {
    TtcpClient client(server.port(), "127.0.0.1");
    client.debuglevel = 3;
    client.term = false;
    client.bInit();
    client.bConnect();
    std::string s;
    client.trim = true;
    client.bReadS(s);
    client.bWriteS("Q\r\n");
  }
  EXPECT_EQ(
      "TcpClient: bConnect\n\r"
      "TcpBase: bReadS entry\n\r"
      "TcpBase: bReadC, c = 2\n\r"
      "TcpBase: bReadC, c = 2\n\r"
      "TcpBase: bReadC, c = 0\n\r"
      "TcpBase: bReadC, c =  \n\r"
      "TcpBase: bReadC, c = x\n\r"
      "TcpBase: bReadC, c = \n\n\r"
      "TcpBase: bReadS, s = 220 x\n\r"
      "TcpBase: bWriteS: term = false\n\r"
      "TcpBase: bWriteS: sending... \n\r"
      "TcpBase: bWriteC, writing: Q\n\r"
      "TcpBase: bWriteC, writing: \r\n\r"
      "TcpBase: bWriteC, writing: \n\n\r"
      "TcpBase: bWriteS: written: Q\r\n\n\r"
      "TcpBase: CommClose\n\r",
      captured.Finish());
}

TEST(TtcpClientTest, SilentServerTimesOut) {
  FakeTcpServer server([](int fd, const std::atomic<bool>& stopping) {
    FakeTcpServer::ReceiveUntilClosed(fd, stopping);
  });
  CapturedStderr captured;
  TtcpClient client(server.port(), "127.0.0.1");
  // The timeout is set before connecting and applies to each read. The bounds of 900 ms and 3 s
  // allow timer slack around the one-second wait. "Recv(): Connection timed out" is printed even
  // at level 0.
  client.SetTimeout(1);
  client.bConnect();
  std::string s;
  auto start = Clock::now();
  EXPECT_FALSE(client.bReadS(s));
  auto waited = Clock::now() - start;
  EXPECT_EQ("\r", s);
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  EXPECT_LT(waited, std::chrono::seconds(3));
  client.CommClose();
  EXPECT_EQ("Recv(): Connection timed out\n", captured.Finish());
}

// A reply that trickles in never lets one read wait long, so only the deadline ends it.
TEST(TtcpClientTest, DeadlineCoversTheWholeReply) {
  // The server sends one "2" every 300 ms for up to 6 s, stopping early when the fixture stops it
  // or a send fails. No single wait reaches the one-second timeout.
  FakeTcpServer server([](int fd, const std::atomic<bool>& stopping) {
    for (int i = 0; i < 20 && !stopping; ++i) {
      if (!FakeTcpServer::SendAll(fd, "2")) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  });
  CapturedStderr captured;
  TtcpClient client(server.port(), "127.0.0.1");
  client.SetTimeout(1);
  client.bConnect();
  client.SetDeadline(1);
  std::string s;
  auto start = Clock::now();
  EXPECT_FALSE(client.bReadS(s));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  // How many '2' arrive before the deadline depends on timing, so the expected text is built from
  // the length of `s` itself.
  EXPECT_EQ(std::string(s.size() - 1, '2') + "\r", s);
  client.CommClose();
  EXPECT_EQ("Recv(): Connection timed out\n", captured.Finish());
}

TEST(StrToIntTest, Accepted) {
  // Accepts leading blanks, a sign and '$' hexadecimal. Hex is taken as a 32-bit pattern, so
  // "$FFFFFFFF" gives -1, while decimal must fit in int.
  const std::pair<std::string, int> cases[] = {
      {"0", 0},
      {"42", 42},
      {" 42", 42},
      {"  +7", 7},
      {"-7", -7},
      {"007", 7},
      {"$ff", 255},
      {"$FF", 255},
      {"-$10", -16},
      {"$FFFFFFFF", -1},
      {"$7fffffff", 2147483647},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
  };
  for (const auto& [text, value] : cases) {
    // EXPECT_NO_THROW wraps the check, so a throw is reported as a failure for that text and the
    // loop goes on.
    EXPECT_NO_THROW(EXPECT_EQ(value, StrToInt(text)) << "'" << text << "'");
  }
}

TEST(StrToIntTest, Refused) {
  // Refused texts include a trailing blank, a leading tab (only spaces are skipped), a "0x"
  // prefix, more than eight hex digits, decimal outside int, and a blank between sign and digits.
  const std::string cases[] = {
      "",    " ",   "+",    "-",          "$",  "12 ",        "1a",          "a1",
      "1.0", "\t1", "0x10", "$123456789", "$g", "2147483648", "-2147483649", "99999999999999999999",
      "- 1"};
  for (const std::string& text : cases) {
    EXPECT_THROW(StrToInt(text), EConvertError) << "'" << text << "'";
  }
}

}  // namespace
}  // namespace quillpost
