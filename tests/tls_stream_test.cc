/*
 * Tests the TLS client stream that StartTls builds over an inner byte stream. The areas covered
 * are certificate checks by trust file, host name or address, and pinned fingerprint; reports of
 * unusable trust files; fingerprint syntax; and the established stream's transfer, closing, time
 * limit and failure handling. Each test runs a TlsTestPeer whose server side runs a callback on
 * its SSL object, while the client gets either a stream or null together with an error text.
 * ServerView holds what the server saw, such as the server name, the channel binding and whether
 * the handshake finished. Tests drop the client stream before peer.Join(), so a server callback
 * that waits for the client to leave can return.
 */
#include "tcp/tls_stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <ostream>
#include <random>
#include <string>

#include "tests/support/captured_stderr.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/scripted_stream.h"
#include "tests/support/tls_test_peer.h"

namespace quillpost {
namespace {

using testing::CapturedStderr;
using testing::Certificates;
using testing::ScopedTempDir;
using testing::ScriptedStream;
using testing::ServerView;
using ::testing::StartsWith;
using testing::StreamScript;
using testing::TestCertificate;
using testing::TlsServer;
using testing::TlsTestPeer;

// Seeded, so every run sends the same bytes; the upload and download use seeds 1 and 2, so one can
// never pass for the other. Each byte is the low 8 bits of one generator output.
std::string Bytes(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string data(size, '\0');
  for (char& c : data) c = static_cast<char>(random() & 0xff);
  return data;
}

// Receives until `size` bytes have come or the stream ends.
std::string ReceiveUpTo(ByteStream& stream, size_t size) {
  std::string data;
  char buffer[64 * 1024];
  while (data.size() < size) {
    // Each request is capped at what is still missing, so no more than `size` bytes are ever taken
    // from the stream; 0 (end) or -1 (failure) stops the loop, and the caller sees a short result.
    long n = stream.Receive(buffer, std::min(sizeof buffer, size - data.size()));
    if (n <= 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  return data;
}

// The server side of a test that only needs the handshake: it waits for the client to go.
void UntilClientLeaves(SSL* ssl) {
  char c;
  size_t n;
  // SSL_read_ex fails once the client sends its closing alert or drops the connection, so the
  // server stays up through every client-side check of the handshake.
  while (SSL_read_ex(ssl, &c, 1, &n) == 1) {
  }
}

// The trust file holds only the test CA, and the pin is empty, so the certificate's chain and the
// given host name decide the handshake.
TlsOptions TrustingTestCa(const ScopedTempDir& dir, const std::string& host) {
  return {host, dir.Write("ca.pem", Certificates().ca.cert_pem), ""};
}

// ----------------------------------------------------------------- certificate checks

enum class Served { kIssued, kSelfSigned };
// kSystem leaves trust_file empty; the cases show this makes StartTls check against system roots,
// which do not hold the test CA.
enum class Trust { kTestCa, kSystem };

// An empty pin means no pin. The colon-separated and bare hex forms name the same certificate,
// while ShortPin drops the first two digits and so has the wrong length.
std::string NoPin() { return ""; }
std::string SelfSignedPinAsPrinted() {
  return testing::WithColons(Certificates().self_signed.fingerprint);
}
std::string SelfSignedPin() { return Certificates().self_signed.fingerprint; }
std::string ShortPin() { return Certificates().self_signed.fingerprint.substr(2); }

struct CheckCase {
  const char* name;
  Served served;
  std::string host;
  Trust trust;
  // Called in the test body to fill TlsOptions.
  std::string (*pin)();
  std::string error;        // empty: the handshake succeeds
  std::string server_name;  // sent for server name indication, when it succeeds
};

// gtest prints a parameter through this overload, so failures show the case's name instead of the
// raw struct.
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class TlsCertificateCheckTest : public ::testing::TestWithParam<CheckCase> {};

TEST_P(TlsCertificateCheckTest, AcceptsOrRefusesTheServer) {
  const CheckCase& c = GetParam();
  const TestCertificate& served =
      c.served == Served::kIssued ? Certificates().server : Certificates().self_signed;
  ScopedTempDir dir;
  TlsOptions options{c.host, "", c.pin()};
  if (c.trust == Trust::kTestCa) options.trust_file = TrustingTestCa(dir, c.host).trust_file;
  ServerView view;
  TlsTestPeer peer(TlsServer(served, 0, &view, UntilClientLeaves));

  // Starting from a non-empty text shows that StartTls clears the error on success, because the
  // successful cases expect it empty.
  std::string error = "left over";
  auto stream = StartTls(peer.ClientStream(), options, error);
  EXPECT_EQ(c.error, error);
  EXPECT_EQ(c.error.empty(), stream != nullptr);
  // Dropping the client ends the server's UntilClientLeaves loop, which Join waits for.
  stream.reset();
  peer.Join();
  // The view's server name is only compared after a finished handshake.
  if (c.error.empty()) {
    EXPECT_EQ(c.server_name, view.server_name);
  }
}

// Letter case of the name is sent as given, and address literals succeed with no server name sent.
// A pin replaces both the chain and the name checks (self-signed certificate, system roots,
// unrelated name), and it also refuses a trusted chain whose fingerprint differs. A malformed pin
// is reported with its own text.
INSTANTIATE_TEST_SUITE_P(
    Tls, TlsCertificateCheckTest,
    ::testing::Values(
        CheckCase{"NameInTrustedCertificate", Served::kIssued, "localhost", Trust::kTestCa, NoPin,
                  "", "localhost"},
        CheckCase{"NameInOtherLetterCase", Served::kIssued, "LocalHost", Trust::kTestCa, NoPin, "",
                  "LocalHost"},
        CheckCase{"Ipv4LiteralInTrustedCertificate", Served::kIssued, "127.0.0.1", Trust::kTestCa,
                  NoPin, "", ""},
        CheckCase{"Ipv6LiteralInTrustedCertificate", Served::kIssued, "::1", Trust::kTestCa, NoPin,
                  "", ""},
        CheckCase{"AddressNotInCertificate", Served::kIssued, "127.0.0.2", Trust::kTestCa, NoPin,
                  "certificate verify failed: IP address mismatch", ""},
        CheckCase{"NameNotInCertificate", Served::kIssued, "mail.example.org", Trust::kTestCa,
                  NoPin, "certificate verify failed: hostname mismatch", ""},
        CheckCase{"IssuerNotAmongSystemRoots", Served::kIssued, "localhost", Trust::kSystem, NoPin,
                  "certificate verify failed: unable to get local issuer certificate", ""},
        CheckCase{"SelfSignedNotTrusted", Served::kSelfSigned, "localhost", Trust::kTestCa, NoPin,
                  "certificate verify failed: self-signed certificate", ""},
        CheckCase{"NoNameToCheck", Served::kIssued, "", Trust::kTestCa, NoPin,
                  "no server name to check the certificate against", ""},
        CheckCase{"PinnedAsPrinted", Served::kSelfSigned, "localhost", Trust::kSystem,
                  SelfSignedPinAsPrinted, "", "localhost"},
        CheckCase{"PinnedReplacesNameCheck", Served::kSelfSigned, "mail.example.org",
                  Trust::kSystem, SelfSignedPin, "", "mail.example.org"},
        CheckCase{"PinnedAtAddress", Served::kSelfSigned, "127.0.0.1", Trust::kSystem,
                  SelfSignedPin, "", ""},
        CheckCase{"PinRefusesTrustedChain", Served::kIssued, "localhost", Trust::kTestCa,
                  SelfSignedPin, "certificate fingerprint mismatch", ""},
        CheckCase{"MalformedPin", Served::kSelfSigned, "localhost", Trust::kSystem, ShortPin,
                  "invalid certificate fingerprint: " + ShortPin(), ""}));

TEST(TlsStreamTest, UnusableTrustFileIsReported) {
  ScopedTempDir dir;
  struct {
    std::string path;
    std::string reason;
  } cases[] = {
      {dir.File("missing.pem"), "No such file or directory"},
      {dir.Write("garbage.pem", "not a certificate\n"), "no certificate or crl found"},
  };
  // A missing file is reported with the system's error text; a file without certificates is
  // reported with OpenSSL's reason. Both fail before a stream exists.
  for (const auto& c : cases) {
    ServerView view;
    TlsTestPeer peer(TlsServer(Certificates().server, 0, &view, nullptr));
    std::string error;
    auto stream = StartTls(peer.ClientStream(), {"localhost", c.path, ""}, error);
    EXPECT_EQ(nullptr, stream);
    EXPECT_EQ("cannot load trusted certificates from " + c.path + ": " + c.reason, error);
  }
}

// Colons are accepted anywhere, even leading or doubled. The digits must match one fingerprint's
// length exactly: one too few, one or two too many, a non-hex letter or a trailing space each
// fail.
TEST(TlsStreamTest, FingerprintFormats) {
  const std::string hex = Certificates().server.fingerprint;
  // Built with appends: GCC 12 takes "x" + string for an overlapping copy in a release build.
  auto joined = [](std::string a, const std::string& b, const std::string& c = "") {
    return a.append(b).append(c);
  };
  struct {
    std::string text;
    bool valid;
  } cases[] = {
      {hex, true},
      {testing::WithColons(hex), true},
      {joined(":", hex, "::"), true},
      {hex.substr(1), false},
      {joined(hex, "0"), false},
      {joined(hex, "00"), false},
      {joined("g", hex.substr(1)), false},
      {joined(hex.substr(0, 63), " "), false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.valid, ValidFingerprint(c.text)) << c.text;
}

// ----------------------------------------------------------------- the established stream

class TlsTransferTest : public ::testing::TestWithParam<int> {};

TEST_P(TlsTransferTest, BlocksTravelBothWaysAndTheCloseIsSeen) {
  // Both sizes span many TLS records and end in a partial one, so the stream must carry data
  // across record boundaries in both directions.
  const std::string upload = Bytes(1536 * 1024 + 7, 1);
  const std::string download = Bytes(1100 * 1024 + 3, 2);
  std::string uploaded;
  ServerView view;
  ScopedTempDir dir;
  // The server reads the whole upload before writing, then its SSL_shutdown sends the closing
  // alert that makes the client's final Receive return 0.
  TlsTestPeer peer(TlsServer(Certificates().server, GetParam(), &view, [&](SSL* ssl) {
    uploaded = testing::ReadExactly(ssl, upload.size());
    testing::WriteAll(ssl, download);
    SSL_shutdown(ssl);
  }));

  std::string error;
  auto stream = StartTls(peer.ClientStream(), TrustingTestCa(dir, "localhost"), error);
  ASSERT_NE(nullptr, stream) << error;
  EXPECT_TRUE(stream->Send(upload.data(), upload.size()));
  // Comparing with == inside EXPECT_TRUE keeps a failure from printing megabytes of binary data.
  EXPECT_TRUE(ReceiveUpTo(*stream, download.size()) == download);
  char c;
  EXPECT_EQ(0, stream->Receive(&c, 1));
  // Parameter 0 leaves the version unfixed, and the stream is expected to report TLS 1.3.
  EXPECT_THAT(stream->Description(),
              StartsWith(GetParam() == TLS1_2_VERSION ? "TLSv1.2, " : "TLSv1.3, "));
  // Read before the stream is dropped. The server's view must hold the same 32 bytes, which shows
  // both ends derived one binding.
  const std::string binding = stream->ChannelBinding();
  stream.reset();
  peer.Join();
  EXPECT_TRUE(uploaded == upload);
  EXPECT_EQ(32u, binding.size());
  EXPECT_EQ(view.channel_binding, binding);
}

INSTANTIATE_TEST_SUITE_P(Tls, TlsTransferTest, ::testing::Values(0, TLS1_2_VERSION),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param == 0 ? std::string("Newest") : std::string("Tls12");
                         });

// The server's callback is null, so it leaves at once without an alert.
TEST(TlsStreamTest, PeerClosingWithoutAlertEndsTheStream) {
  ServerView view;
  ScopedTempDir dir;
  // The server leaves right after the handshake, without a closing alert.
  TlsTestPeer peer(TlsServer(Certificates().server, 0, &view, nullptr));
  std::string error;
  auto stream = StartTls(peer.ClientStream(), TrustingTestCa(dir, "localhost"), error);
  ASSERT_NE(nullptr, stream) << error;
  char c;
  // A missing alert still ends the stream with 0 rather than a failure, and a second Receive after
  // the end stays at 0.
  EXPECT_EQ(0, stream->Receive(&c, 1));
  EXPECT_EQ(0, stream->Receive(&c, 1));
}

TEST(TlsStreamTest, DroppingTheStreamSendsTheClosingAlert) {
  ServerView view;
  ScopedTempDir dir;
  int last_read = 0;
  int last_error = 0;
  TlsTestPeer peer(TlsServer(Certificates().server, 0, &view, [&](SSL* ssl) {
    char c;
    size_t n;
    // SSL_read_ex returns 0 with SSL_ERROR_ZERO_RETURN only when the client sent a closing alert,
    // so destroying the stream must send one.
    last_read = SSL_read_ex(ssl, &c, 1, &n);
    last_error = SSL_get_error(ssl, last_read);
  }));
  std::string error;
  auto stream = StartTls(peer.ClientStream(), TrustingTestCa(dir, "localhost"), error);
  ASSERT_NE(nullptr, stream) << error;
  stream.reset();
  peer.Join();
  EXPECT_EQ(0, last_read);
  EXPECT_EQ(SSL_ERROR_ZERO_RETURN, last_error);
}

TEST(TlsStreamTest, InnerTimeLimitBoundsASilentServer) {
  ServerView view;
  ScopedTempDir dir;
  // The server never writes, so the client's Receive can only end by its time limit.
  TlsTestPeer peer(TlsServer(Certificates().server, 0, &view, UntilClientLeaves));
  std::string error;
  auto stream = StartTls(peer.ClientStream(), TrustingTestCa(dir, "localhost"), error);
  ASSERT_NE(nullptr, stream) << error;
  // A limit of 1 makes the read give up instead of blocking for the whole test.
  stream->SetTimeout(1);
  char c;
  EXPECT_EQ(-1, stream->Receive(&c, 1));
  // The failure is the inner stream's, told as it tells it.
  EXPECT_EQ(ETIMEDOUT, stream->LastError());
  EXPECT_EQ("Connection timed out", stream->LastErrorText());
}

TEST(TlsStreamTest, ServerOfferingOnlyOldVersionsIsRefused) {
  ServerView view;
  ScopedTempDir dir;
  // The server is fixed at TLS 1.1, below what the client accepts, so the client refuses it with a
  // protocol version alert and the server's handshake never finishes.
  TlsTestPeer peer(TlsServer(Certificates().server, TLS1_1_VERSION, &view, nullptr));
  std::string error;
  auto stream = StartTls(peer.ClientStream(), TrustingTestCa(dir, "localhost"), error);
  EXPECT_EQ(nullptr, stream);
  EXPECT_EQ("handshake failed: tlsv1 alert protocol version", error);
  peer.Join();
  EXPECT_FALSE(view.handshake_done);
}

TEST(TlsStreamTest, ServerClosingMidHandshakeFails) {
  // The raw socket callback reads at most 512 bytes of the client's first message and returns
  // without answering, so the client meets end of stream mid-handshake.
  TlsTestPeer peer([](int fd) {
    char hello[512];
    (void)::read(fd, hello, sizeof hello);  // part of the client's first message, then away
  });
  ScopedTempDir dir;
  std::string error;
  auto stream = StartTls(peer.ClientStream(), TrustingTestCa(dir, "localhost"), error);
  EXPECT_EQ(nullptr, stream);
  EXPECT_EQ("handshake failed: connection closed", error);
}

TEST(TlsStreamTest, InnerFailureEndsTheHandshake) {
  struct {
    bool refuse_sends;
    std::string error;
  } cases[] = {
      {false, "handshake failed: receive failed"},
      {true, "handshake failed: send failed"},
  };
  for (const auto& c : cases) {
    // Shared with ScriptedStream so the test can still inspect the script after StartTls has
    // destroyed the stream. fail_at_end makes the inner stream's reads fail once the script runs
    // out, and refuse_sends makes its sends fail.
    auto script = std::make_shared<StreamScript>();
    script->fail_at_end = true;
    script->refuse_sends = c.refuse_sends;
    ScopedTempDir dir;
    std::string error;
    auto stream =
        StartTls(std::make_unique<ScriptedStream>(script), TrustingTestCa(dir, "localhost"), error);
    EXPECT_EQ(nullptr, stream);
    EXPECT_EQ(c.error, error);
    // On failure StartTls destroys the inner stream it was given.
    EXPECT_TRUE(script->destroyed);
    // The client's first message went out through the inner stream, unless it was refused.
    EXPECT_EQ(c.refuse_sends, script->Sent().empty());
  }
}

}  // namespace
}  // namespace quillpost
