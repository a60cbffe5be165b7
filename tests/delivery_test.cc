#include "app/delivery.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/support/run_fixture.h"
#include "tests/support/scripted_stream.h"

namespace quillpost {
namespace {

using testing::RunFixture;
using testing::ScriptedStream;
using testing::StreamScript;

const std::string kEhlo = "EHLO client.example\r\n";
const std::string kEnvelope =
    "MAIL FROM:<ann@example.org>\r\nRCPT TO:<kelvar@example.test>\r\nDATA\r\n";
const std::string kOwnHeader =
    "From: ann@example.org\r\nTo: kelvar@example.test\r\nSubject: Hi\r\nDate: <date>\r\n"
    "Message-ID: <id>\r\n\r\n";
const std::vector<std::string> kAccepting = {"250 sender ok\r\n", "250 recipient ok\r\n",
                                             "354 go ahead\r\n"};

// One whole dialogue: what the server answers, what the program is to send, and what the client
// must have written and printed.
struct Transcript {
  const char* name;
  std::vector<std::string> replies;  // in order, one read each
  std::string body = "Dear Kelvar,\nall is well.\n";
  std::vector<std::string> recipients = {"kelvar@example.test"};
  bool header_from_file = false;
  std::vector<std::string> header_lines = {};
  std::vector<std::string> footer_lines = {};
  enum { kPlain, kStartTls, kFailingTls } tls = kPlain;
  // Expected:
  std::string sent;
  std::string printed;
  bool accepted;
};

std::vector<std::string> Accepting(std::vector<std::string> more) {
  std::vector<std::string> all = {"220 ready\r\n", "250 mx.example.test\r\n"};
  all.insert(all.end(), kAccepting.begin(), kAccepting.end());
  all.insert(all.end(), more.begin(), more.end());
  return all;
}

// A connection over the scripted stream, set up as delivery sets up its client.
std::unique_ptr<TtcpBase> ScriptedConnection(const std::shared_ptr<StreamScript>& script) {
  auto connection = std::make_unique<TtcpBase>();
  connection->term = false;
  connection->Attach(std::make_unique<ScriptedStream>(script));
  script->timeouts.clear();
  return connection;
}

// The client's bytes with the varying Date and Message-ID values masked.
std::string Masked(const std::string& wire) {
  static const std::regex date("\r\nDate: [^\r\n]*\r\n");
  static const std::regex id("\r\nMessage-ID: <[^<>@\\s]+@client\\.example>\r\n");
  std::string masked = std::regex_replace(wire, date, "\r\nDate: <date>\r\n");
  return std::regex_replace(masked, id, "\r\nMessage-ID: <id>\r\n");
}

class SendMailTest : public ::testing::TestWithParam<Transcript> {};

TEST_P(SendMailTest, SendsAndPrintsExactly) {
  const Transcript& t = GetParam();
  RunFixture f;
  Settings& settings = f.run.SettingsForStartUp();
  settings.MyHost = "client.example";
  settings.HeaderLines = t.header_lines;
  settings.FooterLines = t.footer_lines;
  f.run.OptionsForStartUp().HeaderFromFile = t.header_from_file;
  f.run.message.MyEmail = "ann@example.org";
  f.run.message.Subject = "Hi";
  f.run.message.Recipients = t.recipients;
  f.temp.Write("mail.$$$", t.body);
  std::string reason;
  FileHandle message = OpenOwnRegularFile(settings.TempFileName, OwnFileOpen::kRead, reason);
  auto script = std::make_shared<StreamScript>();
  script->chunks.assign(t.replies.begin(), t.replies.end());
  auto connection = ScriptedConnection(script);
  // Stands in for the encryption: the stream stays as it is, and "<TLS>" marks the switch.
  StreamLayer tls;
  if (t.tls != Transcript::kPlain) {
    tls = [&t, script](std::unique_ptr<ByteStream> inner) -> std::unique_ptr<ByteStream> {
      if (t.tls == Transcript::kFailingTls) return nullptr;
      script->sends.push_back("<TLS>");
      return inner;
    };
  }

  EXPECT_EQ(t.accepted, SendMail(f.run, *connection, message.get(), tls));
  connection->CommClose();
  EXPECT_EQ(t.sent, Masked(script->Sent()));
  EXPECT_EQ(t.printed, f.out.str());
}

const std::string kSending = "sending to kelvar@example.test...\n";
const std::string kLetterOnWire = "Dear Kelvar,\r\nall is well.\r\n";

INSTANTIATE_TEST_SUITE_P(
    Transcripts, SendMailTest,
    ::testing::Values(
        Transcript{.name = "Plain",
                   .replies = Accepting({"250 queued\r\n"}),
                   .sent = kEhlo + kEnvelope + kOwnHeader + kLetterOnWire + ".\r\nQUIT\r\n",
                   .printed = kSending,
                   .accepted = true},
        Transcript{.name = "MultiLineGreeting",
                   .replies = {"220-mx.example.test ESMTP\r\n220-no spam\r\n220 ready\r\n",
                               "250 hello\r\n", "250 ok\r\n", "250 ok\r\n", "354 go\r\n",
                               "250 queued\r\n"},
                   .sent = kEhlo + kEnvelope + kOwnHeader + kLetterOnWire + ".\r\nQUIT\r\n",
                   .printed = kSending,
                   .accepted = true},
        Transcript{.name = "RefusedGreetingSendsOnlyQuit",
                   .replies = {"554-mx.example.test\r\n554 5.3.2 not now\r\n"},
                   .sent = "QUIT\r\n",
                   .printed = "server refused: 554 5.3.2 not now\n",
                   .accepted = false},
        Transcript{.name = "GreetingNeverComes",
                   .replies = {},
                   .sent = "",
                   .printed = "",
                   .accepted = false},
        Transcript{.name = "RefusedEhloEndsTheSession",
                   .replies = {"220 ready\r\n", "501 5.5.4 bad helo\r\n"},
                   .sent = kEhlo + "QUIT\r\n",
                   .printed = "server refused: 501 5.5.4 bad helo\n",
                   .accepted = false},
        Transcript{.name = "HeloWhenEhloIsUnknown",
                   .replies = {"220 ready\r\n", "502 5.5.2 unknown command\r\n", "250 hello\r\n",
                               "250 ok\r\n", "250 ok\r\n", "354 go\r\n", "250 queued\r\n"},
                   .sent = kEhlo + "HELO client.example\r\n" + kEnvelope + kOwnHeader +
                           kLetterOnWire + ".\r\nQUIT\r\n",
                   .printed = kSending,
                   .accepted = true},
        Transcript{.name = "RefusedSender",
                   .replies = {"220 ready\r\n", "250 hello\r\n", "553 5.1.8 sender refused\r\n",
                               "250 reset\r\n"},
                   .sent = kEhlo + "MAIL FROM:<ann@example.org>\r\nRSET\r\nQUIT\r\n",
                   .printed = kSending + "server refused: 553 5.1.8 sender refused\n",
                   .accepted = false},
        Transcript{
            .name = "RefusedRecipientWithAWholeReply",
            .replies = {"220 ready\r\n", "250 hello\r\n", "250 ok\r\n",
                        "550-5.1.1 no such user\r\n550 5.1.1 try another\r\n", "250 reset\r\n"},
            .sent = kEhlo + kEnvelope.substr(0, kEnvelope.size() - 6) + "RSET\r\nQUIT\r\n",
            .printed = kSending + "server refused: 550 5.1.1 try another\n",
            .accepted = false},
        Transcript{.name = "RefusedData",
                   .replies = {"220 ready\r\n", "250 hello\r\n", "250 ok\r\n", "250 ok\r\n",
                               "554 5.5.1 no valid recipients\r\n", "250 reset\r\n"},
                   .sent = kEhlo + kEnvelope + "RSET\r\nQUIT\r\n",
                   .printed = kSending + "server refused: 554 5.5.1 no valid recipients\n",
                   .accepted = false},
        Transcript{.name = "RefusedMessage",
                   .replies = Accepting({"554 5.7.1 message refused\r\n", "250 reset\r\n"}),
                   .sent = kEhlo + kEnvelope + kOwnHeader + kLetterOnWire + ".\r\nRSET\r\nQUIT\r\n",
                   .printed = kSending + "server refused: 554 5.7.1 message refused\n",
                   .accepted = false},
        Transcript{.name = "MalformedCodeAfterTheDataIsARefusal",
                   .replies = Accepting({"$FA queued\r\n", "250 reset\r\n"}),
                   .sent = kEhlo + kEnvelope + kOwnHeader + kLetterOnWire + ".\r\nRSET\r\nQUIT\r\n",
                   .printed = kSending + "server refused: $FA queued\n",
                   .accepted = false},
        Transcript{.name = "ClosedAfterTheDataEndsTheDialogue",
                   .replies = Accepting({}),
                   .sent = kEhlo + kEnvelope + kOwnHeader + kLetterOnWire + ".\r\n",
                   .printed = kSending,
                   .accepted = false},
        Transcript{.name = "SomeRecipientsRefusedTheOthersServed",
                   .replies = {"220 ready\r\n", "250 hello\r\n", "250 ok\r\n",
                               "550 5.1.1 no such user\r\n", "250 reset\r\n", "250 ok\r\n",
                               "250 ok\r\n", "354 go\r\n", "250 queued\r\n"},
                   .recipients = {"  bad@example.test\t", "", "# a comment", "kelvar@example.test"},
                   .sent = kEhlo +
                           "MAIL FROM:<ann@example.org>\r\n"
                           "RCPT TO:<bad@example.test>\r\nRSET\r\n" +
                           kEnvelope + Masked(kOwnHeader) + kLetterOnWire + ".\r\nQUIT\r\n",
                   .printed = "sending to bad@example.test...\n"
                              "server refused: 550 5.1.1 no such user\n" +
                              kSending,
                   .accepted = false},
        Transcript{.name = "InvalidAddressIsNeverSent",
                   .replies = Accepting({"250 queued\r\n"}),
                   .recipients = {"bob@example.test> NOTIFY=NEVER", "kelvar@example.test"},
                   .sent = kEhlo + kEnvelope + kOwnHeader + kLetterOnWire + ".\r\nQUIT\r\n",
                   .printed = "sending to bob@example.test> NOTIFY=NEVER...\n"
                              "invalid address: bob@example.test> NOTIFY=NEVER\n" +
                              kSending,
                   .accepted = false},
        Transcript{.name = "ServerTextIsShownNotObeyed",
                   .replies = {"220 ready\r\n", "250 hello\r\n", "250 ok\r\n",
                               "550 \x1b[2Jgone\x07\r\n", "250 reset\r\n"},
                   .sent = kEhlo + kEnvelope.substr(0, kEnvelope.size() - 6) + "RSET\r\nQUIT\r\n",
                   .printed = kSending + "server refused: 550 ^[[2Jgone^G\n",
                   .accepted = false}),
    [](const ::testing::TestParamInfo<Transcript>& info) { return info.param.name; });

// STARTTLS: the switch and a new greeting, or nothing but EHLO and QUIT in plain text.
const std::string kOffersTls = "250-mx.example.test\r\n250-PIPELINING\r\n250 STARTTLS\r\n";
INSTANTIATE_TEST_SUITE_P(
    StartTls, SendMailTest,
    ::testing::Values(
        Transcript{
            .name = "SwitchesAndGreetsAgain",
            .replies = {"220 ready\r\n", kOffersTls, "220 go ahead\r\n", "250 mx.example.test\r\n",
                        "250 ok\r\n", "250 ok\r\n", "354 go\r\n", "250 queued\r\n"},
            .tls = Transcript::kStartTls,
            .sent = kEhlo + "STARTTLS\r\n<TLS>" + kEhlo + kEnvelope + kOwnHeader + kLetterOnWire +
                    ".\r\nQUIT\r\n",
            .printed = kSending,
            .accepted = true},
        Transcript{.name = "NotOffered",
                   .replies = {"220 ready\r\n", "250-mx.example.test\r\n250 PIPELINING\r\n"},
                   .tls = Transcript::kStartTls,
                   .sent = kEhlo + "QUIT\r\n",
                   .printed = "server offers no STARTTLS\n",
                   .accepted = false},
        Transcript{.name = "Refused",
                   .replies = {"220 ready\r\n", kOffersTls, "454 4.7.0 TLS not available\r\n"},
                   .tls = Transcript::kStartTls,
                   .sent = kEhlo + "STARTTLS\r\nQUIT\r\n",
                   .printed = "server refused: 454 4.7.0 TLS not available\n",
                   .accepted = false},
        Transcript{.name = "PlainTextAfterTheGoAheadIsRefused",
                   .replies = {"220 ready\r\n", kOffersTls,
                               "220 go ahead\r\n250-planted\r\n250 AUTH PLAIN\r\n"},
                   .tls = Transcript::kStartTls,
                   .sent = kEhlo + "STARTTLS\r\n",
                   .printed = "",
                   .accepted = false},
        Transcript{.name = "FailedHandshake",
                   .replies = {"220 ready\r\n", kOffersTls, "220 go ahead\r\n"},
                   .tls = Transcript::kFailingTls,
                   .sent = kEhlo + "STARTTLS\r\n",
                   .printed = "",
                   .accepted = false}),
    [](const ::testing::TestParamInfo<Transcript>& info) { return info.param.name; });

// The data of the message: line ends, dot-stuffing and the end line, with -h (the file follows
// DATA directly) and with the program's own lines.
INSTANTIATE_TEST_SUITE_P(
    Transparency, SendMailTest,
    ::testing::Values(
        Transcript{.name = "EndLineInside",
                   .replies = Accepting({"250 queued\r\n"}),
                   .body = "one\r\n.\r\ntwo\r\n",
                   .header_from_file = true,
                   .sent = kEhlo + kEnvelope + "one\r\n..\r\ntwo\r\n.\r\nQUIT\r\n",
                   .printed = kSending,
                   .accepted = true},
        Transcript{.name = "NoFinalLineEnd",
                   .replies = Accepting({"250 queued\r\n"}),
                   .body = "first\nlast",
                   .header_from_file = true,
                   .sent = kEhlo + kEnvelope + "first\r\nlast\r\n.\r\nQUIT\r\n",
                   .printed = kSending,
                   .accepted = true},
        Transcript{.name = "EmptyBody",
                   .replies = Accepting({"250 queued\r\n"}),
                   .body = "",
                   .header_from_file = true,
                   .sent = kEhlo + kEnvelope + ".\r\nQUIT\r\n",
                   .printed = kSending,
                   .accepted = true},
        Transcript{
            .name = "LeadingDots",
            .replies = Accepting({"250 queued\r\n"}),
            .body = ".hidden\n..two\nmid.dle\n.",
            .header_from_file = true,
            .sent = kEhlo + kEnvelope + "..hidden\r\n...two\r\nmid.dle\r\n..\r\n.\r\nQUIT\r\n",
            .printed = kSending,
            .accepted = true},
        Transcript{
            .name = "LoneCrAndLf",
            .replies = Accepting({"250 queued\r\n"}),
            .body = "a\rb\nc\r\n\r.\rx\r\r\ny",
            .header_from_file = true,
            .sent = kEhlo + kEnvelope + "a\r\nb\r\nc\r\n\r\n..\r\nx\r\n\r\ny\r\n.\r\nQUIT\r\n",
            .printed = kSending,
            .accepted = true},
        Transcript{.name = "CtrlZ8BitAndNulAreText",
                   .replies = Accepting({"250 queued\r\n"}),
                   .body = std::string("kept\r\n.\x1a\r\ncaf\xc3\xa9 \xff\0\xe9\n", 20),
                   .header_from_file = true,
                   .sent = kEhlo + kEnvelope +
                           std::string("kept\r\n..\x1a\r\ncaf\xc3\xa9 \xff\0\xe9\r\n", 22) +
                           ".\r\nQUIT\r\n",
                   .printed = kSending,
                   .accepted = true},
        Transcript{.name = "OwnHeaderAndEmptyBody",
                   .replies = Accepting({"250 queued\r\n"}),
                   .body = "",
                   .sent = kEhlo + kEnvelope + kOwnHeader + ".\r\nQUIT\r\n",
                   .printed = kSending,
                   .accepted = true},
        Transcript{.name = "DotsInHeaderAndFooterLines",
                   .replies = Accepting({"250 queued\r\n"}),
                   .body = "body",
                   .header_lines = {".X-Dot: 1"},
                   .footer_lines = {".", ".sig"},
                   .sent = kEhlo + kEnvelope + kOwnHeader.substr(0, kOwnHeader.size() - 2) +
                           "..X-Dot: 1\r\n\r\nbody\r\n\r\n..\r\n..sig\r\n.\r\nQUIT\r\n",
                   .printed = kSending,
                   .accepted = true},
        Transcript{.name = "HeaderLinesBeforeTheFilesOwnHeader",
                   .replies = Accepting({"250 queued\r\n"}),
                   .body = "Subject: x\n\nbody\n",
                   .header_from_file = true,
                   .header_lines = {"X-Mailer: quillpost"},
                   .sent = kEhlo + kEnvelope +
                           "X-Mailer: quillpost\r\n\r\nSubject: x\r\n\r\nbody\r\n" +
                           ".\r\nQUIT\r\n",
                   .printed = kSending,
                   .accepted = true}),
    [](const ::testing::TestParamInfo<Transcript>& info) { return info.param.name; });

// The server may take its time over a large message: the wait for the reply to the end of the
// data has the longer limit as a whole, and no shorter limit per read cuts it.
TEST(SendMailLimitsTest, TheReplyToTheDataHasItsOwnLimit) {
  for (int setting : {0, 7}) {
    RunFixture f;
    f.run.SettingsForStartUp().NetworkTimeout = setting;
    f.run.message.Recipients = {"kelvar@example.test"};
    f.run.message.Subject = "Hi";
    f.temp.Write("mail.$$$", "text\n");
    std::string reason;
    FileHandle message =
        OpenOwnRegularFile(f.run.settings().TempFileName, OwnFileOpen::kRead, reason);
    auto script = std::make_shared<StreamScript>();
    for (const std::string& reply : Accepting({"250 queued\r\n"})) script->chunks.push_back(reply);
    auto connection = ScriptedConnection(script);
    ASSERT_TRUE(SendMail(f.run, *connection, message.get(), nullptr));
    const int command = setting > 0 ? setting : 300;
    const int end_of_data = setting > 0 ? setting : 600;
    // Per call: the command limit, the longer one around the last reply, then back.
    EXPECT_EQ(std::vector<int>({command, end_of_data, command}), script->timeouts) << setting;
    // Per exchange: greeting, EHLO and three commands, the data (none), its reply, QUIT.
    EXPECT_EQ(
        std::vector<int>({command, command, command, command, command, 0, end_of_data, command}),
        script->deadlines)
        << setting;
  }
}

TEST(DeliverAllTest, WithoutNameLookupTheDeliveryFailsClearly) {
  RunFixture f;
  f.run.message.SmtpHost = "127.0.0.1";
  f.run.message.MailTo = "kelvar@example.test";
  f.run.message.Recipients = {"kelvar@example.test"};
  f.temp.Write("mail.$$$", "text\n");
  EXPECT_FALSE(DeliverAll(f.run));
  EXPECT_EQ(
      "mailing to kelvar@example.test via smtp host 127.0.0.1...\n"
      "error during sending mails to recipient(s): \n"
      "list error in line 0.\n",
      f.out.str());
}

}  // namespace
}  // namespace quillpost
