/*
 * Tests the SMTP login a delivery runs, against scripted replies and against a simulated SCRAM
 * server. LoginFixture sets up settings, a one-recipient message and a connection, and Send runs a
 * whole delivery over the given ByteStream. AuthTranscriptTest compares what the client writes
 * after EHLO and what it prints with an exact expectation for each mechanism, refusal and
 * automatic choice, and ChooseMechanism is tested on its own. ScramServer answers each line as it
 * arrives and checks the client's proof and channel binding. The last test captures the debug
 * trace on stderr and searches it for the secret.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "app/delivery.h"
#include "smtp/login.h"
#include "tests/support/captured_stderr.h"
#include "tests/support/delivery_fixture.h"
#include "tests/support/run_fixture.h"
#include "tests/support/scripted_stream.h"

namespace quillpost {
namespace {

using testing::RunFixture;
using testing::ScriptedStream;
using testing::StreamScript;

// kSecret is the password for the password mechanisms; kToken takes its place as the secret for
// the token mechanisms.
const std::string kSecret = "s3cret";
const std::string kToken = "t0ken";

// Base64 by OpenSSL, so the expectations do not lean on the program's own encoder.
std::string B64(const std::string& data) {
  // EVP_EncodeBlock writes four characters per started three-byte group plus a terminating NUL, so
  // 6 input bytes need 4*((6+2)/3)+1 = 9 chars; it returns the length without the NUL, which the
  // resize keeps.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string UnB64(const std::string& text) {
  // EVP_DecodeBlock writes three bytes per four characters, so the input length is always enough
  // room.
  std::string out(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  // A negative result means the text is not base64; the marker string then fails any comparison
  // made with it.
  if (n < 0) return "<not base64>";
  size_t pads = 0;
  // EVP_DecodeBlock counts padding as zero bytes: "YQ==" returns 3, and its two '=' bring that
  // down to 1.
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) ++pads;
  out.resize(static_cast<size_t>(n) - pads);
  return out;
}

// A session set up as a delivery with a login would be: its settings, a message, and a
// connection over `stream`.
struct LoginFixture {
  // The secret goes into the password setting even for token mechanisms; the host and port set
  // here reappear in the OAUTHBEARER response below.
  explicit LoginFixture(const std::string& auth, const std::string& secret = kSecret,
                        const std::string& user = "ann") {
    Settings& settings = f.run.SettingsForStartUp();
    settings.MyHost = "client.example";
    settings.SmtpPort = 587;
    settings.User = user;
    settings.Auth = auth;
    settings.Password = secret;
    f.run.message.MyEmail = "ann@example.org";
    f.run.message.SmtpHost = "mx.example.test";
    f.run.message.Subject = "Hi";
    f.run.message.Recipients = {"kelvar@example.test"};
    f.temp.Write("mail.$$$", "Dear Kelvar\n");
  }

  // binding is handed to the delivery as channel-binding data; the result is true only when the
  // delivery reports every recipient accepted.
  bool Send(std::unique_ptr<ByteStream> stream, const std::string& binding = "") {
    return testing::DeliverOver(f, std::move(stream), nullptr, {}, binding).AllAccepted();
  }

  RunFixture f;
};

// ---------------------------------------------------------------- scripted transcripts

const std::string kEhlo = "EHLO client.example\r\n";
// The transaction the client writes after a successful login; the test removes the message lines
// that follow DATA.
const std::string kTransaction =
    "MAIL FROM:<ann@example.org>\r\nRCPT TO:<kelvar@example.test>\r\nDATA\r\n";
// A transaction accepted, and the reply to QUIT.
const std::vector<std::string> kTransactionReplies = {"250 ok\r\n", "250 ok\r\n", "354 go\r\n",
                                                      "250 queued\r\n", "221 bye\r\n"};
// What a delivery that reaches its transaction prints.
const std::string kSending = "sending to kelvar@example.test...\n";
// The length 5 keeps the embedded NULs; a plain literal would end at the first one. The layout is
// empty authorization name, NUL, user, NUL, password.
const std::string kPlainResponse = B64(std::string("\0ann\0", 5) + kSecret);
// The literal is split after each \x01 because a hex escape runs on through hex digits: "\x01auth"
// would read "\x01a" as one escape.
const std::string kXoauth2Response =
    B64("user=ann\x01"
        "auth=Bearer " +
        kToken + "\x01\x01");
// The "n,a=...," header comes first, then host, port and auth fields each ended by \x01, with a
// second \x01 to close the message.
const std::string kOauthBearerResponse =
    B64("n,a=ann,\x01host=mx.example.test\x01port=587\x01"
        "auth=Bearer " +
        kToken + "\x01\x01");
// A 334 whose base64 text is a JSON error, as a server sends when it rejects a token; the client
// must answer it before the final reply comes.
const std::string kErrorChallenge =
    "334 " + B64(R"({"status":"invalid_token","schemes":"bearer","scope":"mail"})") + "\r\n";

// Defaults cover the usual case, so each transcript sets only what differs; name also becomes the
// test's name.
struct AuthTranscript {
  const char* name;
  std::string auth = "auto";
  std::string user = "ann";
  std::string secret = kSecret;
  std::string offered;               // the AUTH line of the EHLO reply, empty: none
  std::vector<std::string> replies;  // the server's, after the EHLO reply
  // Channel-binding data passed to the delivery; empty gives none.
  std::string binding = "";
  // Expected: what was sent after EHLO (the message's own lines left out), what was printed.
  std::string sent;
  std::string printed;
  bool accepted;
};

// Lets gtest print a parameter by its name rather than as raw bytes.
void PrintTo(const AuthTranscript& t, std::ostream* os) { *os << t.name; }

// Adds the replies to MAIL, RCPT, DATA, the message and QUIT after the login replies, so every
// expected transaction gets its answers in order.
std::vector<std::string> Then(std::vector<std::string> replies, bool transaction = true) {
  if (transaction)
    replies.insert(replies.end(), kTransactionReplies.begin(), kTransactionReplies.end());
  return replies;
}

class AuthTranscriptTest : public ::testing::TestWithParam<AuthTranscript> {};

TEST_P(AuthTranscriptTest, SendsAndPrintsExactly) {
  const AuthTranscript& t = GetParam();
  LoginFixture login(t.auth, t.secret, t.user);
  auto script = std::make_shared<StreamScript>();
  script->chunks.push_back("220 ready\r\n");
  // With nothing offered the EHLO reply is one line; otherwise the AUTH line is the last line of a
  // two-line reply.
  script->chunks.push_back(t.offered.empty() ? "250 mx.example.test\r\n"
                                             : "250-mx.example.test\r\n250 " + t.offered + "\r\n");
  script->chunks.insert(script->chunks.end(), t.replies.begin(), t.replies.end());

  EXPECT_EQ(t.accepted, login.Send(std::make_unique<ScriptedStream>(script), t.binding));
  std::string sent = script->Sent();
  // Everything sent must begin with EHLO, which is then cut so t.sent starts at the login.
  ASSERT_EQ(kEhlo, sent.substr(0, kEhlo.size()));
  sent.erase(0, kEhlo.size());
  // The message itself is the transaction tests' business.
  size_t data = sent.find("DATA\r\n");
  size_t end = sent.find("\r\n.\r\n");
  if (data != std::string::npos && end != std::string::npos) {
    // Erases from just after "DATA\r\n" through the closing "\r\n.\r\n", so a sent
    // "DATA\r\n<body>\r\n.\r\nQUIT\r\n" compares as "DATA\r\nQUIT\r\n".
    sent.erase(data + 6, end + 5 - (data + 6));
  }
  EXPECT_EQ(t.sent, sent);
  EXPECT_EQ(t.printed, login.f.out.str());
}

// LOGIN answers two prompts with the base64 user and secret. A response too long for the AUTH line
// is sent after the empty 334 instead. An error challenge is answered with an empty line for
// XOAUTH2 and with AQ== for OAUTHBEARER, and the user's ',' and '=' are written =2C and =3D.
INSTANTIATE_TEST_SUITE_P(
    Mechanisms, AuthTranscriptTest,
    ::testing::Values(
        AuthTranscript{.name = "Plain",
                       .auth = "plain",
                       .offered = "AUTH PLAIN LOGIN",
                       .replies = Then({"235 2.7.0 accepted\r\n"}),
                       .sent = "AUTH PLAIN " + kPlainResponse + "\r\n" + kTransaction + "QUIT\r\n",
                       .printed = kSending,
                       .accepted = true},
        AuthTranscript{.name = "LoginAnswersBothPrompts",
                       .auth = "login",
                       .offered = "AUTH PLAIN LOGIN",
                       .replies = Then({"334 VXNlcm5hbWU6\r\n", "334 UGFzc3dvcmQ6\r\n",
                                        "235 2.7.0 accepted\r\n"}),
                       .sent = "AUTH LOGIN\r\n" + B64("ann") + "\r\n" + B64(kSecret) + "\r\n" +
                               kTransaction + "QUIT\r\n",
                       .printed = kSending,
                       .accepted = true},
        AuthTranscript{
            .name = "Xoauth2",
            .auth = "xoauth2",
            .secret = kToken,
            .offered = "AUTH PLAIN XOAUTH2",
            .replies = Then({"235 2.7.0 accepted\r\n"}),
            .sent = "AUTH XOAUTH2 " + kXoauth2Response + "\r\n" + kTransaction + "QUIT\r\n",
            .printed = kSending,
            .accepted = true},
        // A token too long for the AUTH line goes after the server's empty challenge.
        AuthTranscript{.name = "LongTokenFollowsTheEmptyChallenge",
                       .auth = "xoauth2",
                       .secret = std::string(2500, 'T'),
                       .offered = "AUTH XOAUTH2",
                       .replies = Then({"334 \r\n", "235 2.7.0 accepted\r\n"}),
                       .sent = "AUTH XOAUTH2\r\n" +
                               B64("user=ann\x01"
                                   "auth=Bearer " +
                                   std::string(2500, 'T') + "\x01\x01") +
                               "\r\n" + kTransaction + "QUIT\r\n",
                       .printed = kSending,
                       .accepted = true},
        AuthTranscript{.name = "Xoauth2ErrorIsAnsweredWithAnEmptyLine",
                       .auth = "xoauth2",
                       .secret = kToken,
                       .offered = "AUTH XOAUTH2",
                       .replies = {kErrorChallenge, "535 5.7.8 token expired\r\n"},
                       .sent = "AUTH XOAUTH2 " + kXoauth2Response + "\r\n\r\nQUIT\r\n",
                       .printed = "server refused: 535 5.7.8 token expired\n",
                       .accepted = false},
        AuthTranscript{
            .name = "OauthBearer",
            .auth = "oauthbearer",
            .secret = kToken,
            .offered = "AUTH OAUTHBEARER",
            .replies = Then({"235 2.7.0 accepted\r\n"}),
            .sent = "AUTH OAUTHBEARER " + kOauthBearerResponse + "\r\n" + kTransaction + "QUIT\r\n",
            .printed = kSending,
            .accepted = true},
        AuthTranscript{.name = "OauthBearerErrorIsAnsweredWithTheSeparator",
                       .auth = "oauthbearer",
                       .secret = kToken,
                       .offered = "AUTH OAUTHBEARER",
                       .replies = {kErrorChallenge, "535 5.7.8 token expired\r\n"},
                       .sent = "AUTH OAUTHBEARER " + kOauthBearerResponse + "\r\nAQ==\r\nQUIT\r\n",
                       .printed = "server refused: 535 5.7.8 token expired\n",
                       .accepted = false},
        AuthTranscript{.name = "OauthBearerEscapesTheName",
                       .auth = "oauthbearer",
                       .user = "ann,x=y",
                       .secret = kToken,
                       .offered = "AUTH OAUTHBEARER",
                       .replies = {"535 5.7.8 no\r\n"},
                       .sent = "AUTH OAUTHBEARER " +
                               B64("n,a=ann=2Cx=3Dy,\x01host=mx.example.test\x01port=587\x01"
                                   "auth=Bearer " +
                                   kToken + "\x01\x01") +
                               "\r\nQUIT\r\n",
                       .printed = "server refused: 535 5.7.8 no\n",
                       .accepted = false}),
    [](const ::testing::TestParamInfo<AuthTranscript>& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Refusals, AuthTranscriptTest,
    ::testing::Values(
        AuthTranscript{.name = "RefusedLoginEndsBeforeAnyTransaction",
                       .offered = "AUTH PLAIN",
                       .replies = {"535-5.7.8 Username and Password\r\n535 5.7.8 not accepted\r\n"},
                       .sent = "AUTH PLAIN " + kPlainResponse + "\r\nQUIT\r\n",
                       .printed = "server refused: 535 5.7.8 not accepted\n",
                       .accepted = false},
        AuthTranscript{
            .name = "RefusedAfterTheLastPrompt",
            .auth = "login",
            .offered = "AUTH LOGIN",
            .replies = {"334 VXNlcm5hbWU6\r\n", "334 UGFzc3dvcmQ6\r\n", "535 5.7.8 \x1b[2Jno\r\n"},
            .sent = "AUTH LOGIN\r\n" + B64("ann") + "\r\n" + B64(kSecret) + "\r\nQUIT\r\n",
            .printed = "server refused: 535 5.7.8 ^[[2Jno\n",
            .accepted = false},
        AuthTranscript{.name = "ChallengeThatIsNotBase64IsCancelled",
                       .auth = "login",
                       .offered = "AUTH LOGIN",
                       .replies = {"334 not base64!\r\n", "501 5.7.0 cancelled\r\n"},
                       .sent = "AUTH LOGIN\r\n*\r\nQUIT\r\n",
                       .printed = "AUTH LOGIN: cannot answer the server's challenge: "
                                  "334 not base64!\n",
                       .accepted = false},
        AuthTranscript{.name = "ChallengeAfterPlainIsCancelled",
                       .auth = "plain",
                       .offered = "AUTH PLAIN",
                       .replies = {"334 \r\n", "501 5.7.0 cancelled\r\n"},
                       .sent = "AUTH PLAIN " + kPlainResponse + "\r\n*\r\nQUIT\r\n",
                       .printed = "AUTH PLAIN: cannot answer the server's challenge: 334 \n",
                       .accepted = false},
        AuthTranscript{.name = "ClosedDuringTheLogin",
                       .offered = "AUTH PLAIN",
                       .replies = {},
                       .sent = "AUTH PLAIN " + kPlainResponse + "\r\n",
                       .printed = "",
                       .accepted = false}),
    [](const ::testing::TestParamInfo<AuthTranscript>& info) { return info.param.name; });

// "auto" takes PLAIN over LOGIN whatever the order offered, accepts a lower-case AUTH line, and
// never picks a token mechanism. With nothing usable the client sends only QUIT, and a named
// mechanism that is not offered is printed in upper case.
INSTANTIATE_TEST_SUITE_P(
    Choice, AuthTranscriptTest,
    ::testing::Values(AuthTranscript{.name = "AutoTakesTheStrongestPasswordMechanism",
                                     .offered = "AUTH LOGIN XOAUTH2 PLAIN OAUTHBEARER",
                                     .replies = Then({"235 ok\r\n"}),
                                     .sent = "AUTH PLAIN " + kPlainResponse + "\r\n" +
                                             kTransaction + "QUIT\r\n",
                                     .printed = kSending,
                                     .accepted = true},
                      AuthTranscript{.name = "AutoTakesLoginWhenItIsAllThereIs",
                                     .offered = "auth login",
                                     .replies = Then({"334 VXNlcm5hbWU6\r\n",
                                                      "334 UGFzc3dvcmQ6\r\n", "235 ok\r\n"}),
                                     .sent = "AUTH LOGIN\r\n" + B64("ann") + "\r\n" + B64(kSecret) +
                                             "\r\n" + kTransaction + "QUIT\r\n",
                                     .printed = kSending,
                                     .accepted = true},
                      AuthTranscript{.name = "AutoNeverTakesATokenMechanism",
                                     .offered = "AUTH XOAUTH2 OAUTHBEARER",
                                     .replies = {},
                                     .sent = "QUIT\r\n",
                                     .printed = "server offers no usable AUTH mechanism\n",
                                     .accepted = false},
                      AuthTranscript{.name = "NoAuthOffered",
                                     .offered = "",
                                     .replies = {},
                                     .sent = "QUIT\r\n",
                                     .printed = "server offers no usable AUTH mechanism\n",
                                     .accepted = false},
                      AuthTranscript{.name = "NamedMechanismNotOffered",
                                     .auth = "xoauth2",
                                     .offered = "AUTH PLAIN LOGIN",
                                     .replies = {},
                                     .sent = "QUIT\r\n",
                                     .printed = "server does not offer AUTH XOAUTH2\n",
                                     .accepted = false}),
    [](const ::testing::TestParamInfo<AuthTranscript>& info) { return info.param.name; });

// The order "auto" goes by, and the channel binding that SCRAM-SHA-256-PLUS needs.
TEST(ChooseMechanismTest, StrongestOfferedFirst) {
  struct Case {
    std::string auth;
    std::vector<std::string> offered;
    bool binding;
    std::string chosen;
  };
  // A -PLUS mechanism is chosen only when binding is true, and SCRAM-SHA-1 beats PLAIN and LOGIN.
  // Offers match in any case and the result is upper-case. A named mechanism gets exactly that
  // name even when its -PLUS form is offered, and an empty string means nothing fits.
  const Case cases[] = {
      {"auto", {"PLAIN", "SCRAM-SHA-256-PLUS", "SCRAM-SHA-256"}, true, "SCRAM-SHA-256-PLUS"},
      {"auto", {"PLAIN", "SCRAM-SHA-256-PLUS", "SCRAM-SHA-256"}, false, "SCRAM-SHA-256"},
      {"auto", {"SCRAM-SHA-256-PLUS"}, false, ""},
      {"auto", {"LOGIN", "PLAIN", "SCRAM-SHA-1"}, false, "SCRAM-SHA-1"},
      {"auto", {"login", "plain"}, false, "PLAIN"},
      {"auto", {"CRAM-MD5", "XOAUTH2", "OAUTHBEARER", "GSSAPI"}, true, ""},
      {"auto", {}, true, ""},
      {"scram-sha-256", {"SCRAM-SHA-256-PLUS", "SCRAM-SHA-256", "PLAIN"}, true, "SCRAM-SHA-256"},
      {"plain", {"SCRAM-SHA-256", "PLAIN"}, false, "PLAIN"},
      {"oauthbearer", {"XOAUTH2", "OAUTHBEARER"}, false, "OAUTHBEARER"},
      {"login", {"PLAIN"}, false, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.chosen, ChooseMechanism(c.auth, c.offered, c.binding))
        << c.auth << " " << testing::Joined(c.offered) << " binding " << c.binding;
  }
}

// ---------------------------------------------------------------- SCRAM against a real check

std::string Hmac(const std::string& key, const std::string& data) {
  // HMAC-SHA-256 of data under key, as raw bytes (32 for SHA-256).
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &size);
  return std::string(reinterpret_cast<char*>(out), size);
}

std::string Sha256(const std::string& data) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
  return std::string(reinterpret_cast<char*>(out), sizeof out);
}

std::string Xor(std::string a, const std::string& b) {
  // Bytes past the end of b are left as they are; the result keeps a's length.
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) a[i] = static_cast<char>(a[i] ^ b[i]);
  return a;
}

// A server side of SCRAM-SHA-256(-PLUS) that checks the client's proof and channel binding
// with OpenSSL, answering each line the client sends as it comes.
class ScramServer : public ByteStream {
 public:
  // forge_signature makes the server send a wrong signature after the proof checks out.
  ScramServer(std::string password, std::string binding, bool forge_signature)
      : password_(std::move(password)),
        binding_(std::move(binding)),
        forge_signature_(forge_signature) {
    // The greeting is queued first so the client's first read finds it.
    pending_ = "220 ready\r\n";
  }

  long Receive(char* buffer, size_t size) override {
    // Hands out queued reply bytes; with nothing queued it returns 0.
    size_t n = std::min(size, pending_.size());
    std::memcpy(buffer, pending_.data(), n);
    pending_.erase(0, n);
    return static_cast<long>(n);
  }
  // Bytes are buffered until a CRLF; each whole line is recorded and its answer queued at once, so
  // the client's next read finds the reply.
  bool Send(const char* data, size_t size) override {
    sent_.append(data, size);
    size_t end;
    while ((end = sent_.find("\r\n")) != std::string::npos) {
      std::string line = sent_.substr(0, end);
      sent_.erase(0, end + 2);
      record->lines.push_back(line);
      pending_ += Answer(line);
    }
    return true;
  }
  void SetTimeout(int) override {}
  void SetDeadline(int) override {}
  int LastError() const override { return 0; }

  // What the client sent, line by line, and its GS2 header; kept after the client drops the
  // stream.
  struct Record {
    std::vector<std::string> lines;
    std::string gs2_header;
  };
  // Shared so the test still holds the record after the server itself has been moved into the
  // delivery.
  std::shared_ptr<Record> record = std::make_shared<Record>();

 private:
  // The order of checks matters: the first line after the server-first message is taken as the
  // client-final message whatever it says, and the empty line after that as the acknowledgement of
  // the server's signature.
  std::string Answer(const std::string& line) {
    if (line.starts_with("EHLO ")) {
      return "250-mx.example.test\r\n250 AUTH PLAIN SCRAM-SHA-256 SCRAM-SHA-256-PLUS\r\n";
    }
    if (line.starts_with("AUTH SCRAM-SHA-256")) {
      // The first space after index 5 ends the mechanism name; what follows is the base64 initial
      // response.
      std::string first = UnB64(line.substr(line.find(' ', 5) + 1));
      // gs2-header "p=tls-exporter,," or "n,,", then "n=ann,r=<client nonce>".
      size_t bare = first.find(",,") + 2;
      record->gs2_header = first.substr(0, bare);
      client_first_bare_ = first.substr(bare);
      // The server nonce is the client's nonce with "srvNONCE" appended, as SCRAM requires it to
      // start with the client's.
      nonce_ = client_first_bare_.substr(client_first_bare_.find(",r=") + 3) + "srvNONCE";
      // The salt and the 4096 iterations must match the PBKDF2 call below.
      server_first_ = "r=" + nonce_ + ",s=" + B64("pepper") + ",i=4096";
      return "334 " + B64(server_first_) + "\r\n";
    }
    if (!server_first_.empty() && !finished_) {
      finished_ = true;
      std::string final_message = UnB64(line);
      size_t proof_at = final_message.find(",p=");
      std::string without_proof = final_message.substr(0, proof_at);
      std::string proof = UnB64(final_message.substr(proof_at + 3));
      const std::string& gs2_header = record->gs2_header;
      // The c= value is the base64 of the GS2 header, followed by the binding data only when the
      // header starts with 'p'.
      std::string expected_c = B64(gs2_header + (gs2_header[0] == 'p' ? binding_ : ""));
      if (without_proof != "c=" + expected_c + ",r=" + nonce_) return "535 5.7.8 bad binding\r\n";
      unsigned char salted[32];
      // SaltedPassword is PBKDF2-HMAC-SHA-256 of the password with salt "pepper", 4096 rounds, 32
      // bytes.
      PKCS5_PBKDF2_HMAC(password_.data(), static_cast<int>(password_.size()),
                        reinterpret_cast<const unsigned char*>("pepper"), 6, 4096, EVP_sha256(),
                        sizeof salted, salted);
      std::string salted_password(reinterpret_cast<char*>(salted), sizeof salted);
      std::string auth_message = client_first_bare_ + "," + server_first_ + "," + without_proof;
      // XORing the proof with HMAC(H(ClientKey), AuthMessage) gives back ClientKey when the client
      // used the same password; its hash is then compared with the stored key.
      std::string client_key =
          Xor(proof, Hmac(Sha256(Hmac(salted_password, "Client Key")), auth_message));
      if (Sha256(client_key) != Sha256(Hmac(salted_password, "Client Key"))) {
        return "535 5.7.8 authentication failed\r\n";
      }
      std::string signature = Hmac(Hmac(salted_password, "Server Key"), auth_message);
      // Flipping the low bit of the first byte is enough for the client's check of the server
      // signature to fail.
      if (forge_signature_) signature[0] = static_cast<char>(signature[0] ^ 1);
      return "334 " + B64("v=" + B64(signature)) + "\r\n";
    }
    // Only one empty line, after the signature was sent, completes the login.
    if (line.empty() && finished_ && !logged_in_) {
      logged_in_ = true;
      return "235 2.7.0 accepted\r\n";
    }
    if (line == "*") return "501 5.7.0 cancelled\r\n";
    if (line.starts_with("MAIL") || line.starts_with("RCPT")) return "250 ok\r\n";
    if (line == "DATA") return "354 go\r\n";
    if (line == ".") return "250 queued\r\n";
    if (line == "QUIT") return "221 bye\r\n";
    // Any other line gets no reply.
    return "";
  }

  std::string password_;
  std::string binding_;
  bool forge_signature_;
  std::string pending_;
  std::string sent_;
  std::string client_first_bare_;
  std::string nonce_;
  std::string server_first_;
  // Set once the client-final message is taken, so a later line is not read as another proof.
  bool finished_ = false;
  bool logged_in_ = false;
};

TEST(ScramTest, ProvesThePasswordAndChecksTheServer) {
  // 32 equal bytes of binding data; any non-empty value makes the -PLUS mechanism eligible.
  const std::string binding(32, '\x5a');
  struct Case {
    const char* name;
    std::string server_password;
    std::string binding;
    bool forge_signature;
    std::string mechanism;
    std::string gs2_header;
    std::string printed;
    bool accepted;
  };
  const Case cases[] = {
      {"BoundToTheChannel", kSecret, binding, false, "SCRAM-SHA-256-PLUS", "p=tls-exporter,,",
       kSending, true},
      {"WithoutBinding", kSecret, "", false, "SCRAM-SHA-256", "n,,", kSending, true},
      {"WrongPassword", "other", "", false, "SCRAM-SHA-256", "n,,",
       "server refused: 535 5.7.8 authentication failed\n", false},
      {"ServerThatDoesNotKnowThePassword", kSecret, "", true, "SCRAM-SHA-256", "n,,",
       "AUTH SCRAM-SHA-256: cannot answer the server's challenge: 334 ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoginFixture login("auto");
    // The server side checks the password it was built with, so a different one here shows the
    // proof refused.
    auto server = std::make_unique<ScramServer>(c.server_password, c.binding, c.forge_signature);
    std::shared_ptr<ScramServer::Record> peer = server->record;
    EXPECT_EQ(c.accepted, login.Send(std::move(server), c.binding));
    // lines[0] is EHLO and lines[1] the AUTH line.
    ASSERT_GE(peer->lines.size(), 2u);
    EXPECT_TRUE(peer->lines[1].starts_with("AUTH " + c.mechanism + " ")) << peer->lines[1];
    EXPECT_EQ(c.gs2_header, peer->gs2_header);
    // starts_with, because a failing case may print more after the expected text.
    EXPECT_TRUE(login.f.out.str().starts_with(c.printed))
        << login.f.out.str() << testing::Joined(peer->lines);
    if (c.forge_signature) {
      // The forged proof is refused by cancelling, and nothing is sent after it but QUIT.
      EXPECT_EQ("*", peer->lines[peer->lines.size() - 2]);
      EXPECT_EQ("QUIT", peer->lines.back());
    }
  }
}

// ---------------------------------------------------------------- the trace

TEST(AuthTraceTest, TheDebugTraceShowsNoSecret) {
  // shown is the masked form of the AUTH line expected in the trace.
  struct Case {
    std::string auth;
    std::string secret;
    std::string offered;
    std::vector<std::string> replies;
    std::vector<std::string> forbidden;  // besides the secret and its base64
    std::string shown;
  };
  // The LOGIN case has no initial response, so nothing follows "AUTH LOGIN" in its trace line, and
  // its secret goes out as the base64 answer to the password prompt.
  const Case cases[] = {
      {"plain", kSecret, "PLAIN", {"235 ok\r\n"}, {kPlainResponse}, "AUTH PLAIN ****"},
      {"login",
       kSecret,
       "LOGIN",
       {"334 VXNlcm5hbWU6\r\n", "334 UGFzc3dvcmQ6\r\n", "235 ok\r\n"},
       {},
       "AUTH LOGIN"},
      {"xoauth2",
       kToken,
       "XOAUTH2",
       {kErrorChallenge, "535 no\r\n"},
       {kXoauth2Response},
       "AUTH XOAUTH2 ****"},
      {"oauthbearer",
       kToken,
       "OAUTHBEARER",
       {"235 ok\r\n"},
       {kOauthBearerResponse},
       "AUTH OAUTHBEARER ****"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.auth);
    LoginFixture login(c.auth, c.secret);
    // Debug mode makes the client write its trace to stderr, which the CapturedStderr below
    // collects.
    login.f.run.OptionsForStartUp().DebugMode = true;
    auto script = std::make_shared<StreamScript>();
    script->chunks = {"220 ready\r\n", "250-mx\r\n250 AUTH " + c.offered + "\r\n"};
    script->chunks.insert(script->chunks.end(), c.replies.begin(), c.replies.end());
    script->chunks.insert(script->chunks.end(), kTransactionReplies.begin(),
                          kTransactionReplies.end());
    testing::CapturedStderr captured;
    login.Send(std::make_unique<ScriptedStream>(script));
    const std::string trace = captured.Finish();
    // The secret did go on the wire, so the trace is the one place it could leak to.
    const std::string on_wire = c.forbidden.empty() ? B64(c.secret) : c.forbidden[0];
    ASSERT_NE(std::string::npos, script->Sent().find(on_wire));
    // The masked AUTH line must appear in the trace in place of the real one.
    EXPECT_NE(std::string::npos, trace.find("TcpBase: bWriteS: written: " + c.shown)) << trace;
    std::vector<std::string> forbidden = c.forbidden;
    forbidden.push_back(c.secret);
    forbidden.push_back(B64(c.secret));
    for (const std::string& text : forbidden) {
      EXPECT_EQ(std::string::npos, trace.find(text)) << text;
    }
    // At level 3 every written byte has its own line: none of them may spell the secret.
    std::string written;
    for (size_t at = 0; (at = trace.find("bWriteC, writing: ", at)) != std::string::npos;) {
      // 18 is the length of "bWriteC, writing: "; the byte right after it is taken, rebuilding the
      // written text from one-byte trace lines.
      at += 18;
      written += trace[at];
    }
    for (const std::string& text : forbidden) {
      EXPECT_EQ(std::string::npos, written.find(text)) << text;
    }
    // The printed output, as apart from the trace, must not hold the secret either.
    EXPECT_EQ(std::string::npos, login.f.out.str().find(c.secret));
  }
}

}  // namespace
}  // namespace quillpost
