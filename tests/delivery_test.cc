/*
 * Runs whole SMTP dialogues against a scripted stream and checks, byte for byte, what the client
 * wrote, what it printed and whether every recipient was accepted. Each Transcript holds the
 * server's replies and a run's settings. SendsAndPrintsExactly loads them into a RunFixture,
 * writes the body as the message file, delivers through DeliverScripted and compares the masked
 * wire with the expected text. Masked puts fixed marks in place of the Date and Message-ID values,
 * which change from run to run, so the expected strings can hold them. The suites cover the
 * lock-step dialogue, STARTTLS, the transparency of the data and a message file's own header, and
 * separate tests check read limits, reuse of the copied text's class and a server name that does
 * not resolve.
 */
#include "app/delivery.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/message_sources.h"
#include "tests/support/delivery_fixture.h"
#include "tests/support/run_fixture.h"
#include "tests/support/scripted_stream.h"

namespace quillpost {
namespace {

using testing::DeliverScripted;
using testing::RunFixture;
using testing::ScriptedStream;
using testing::StreamScript;

// The client's first command after the greeting; the name in it comes from settings.MyHost, which
// the parameterised test sets to "client.example".
const std::string kEhlo = "EHLO client.example\r\n";
// The reply to QUIT, which confirms that every reply before it was in its place.
const std::string kBye = "221 bye\r\n";
// The lock-step envelope for the one default recipient. Transcripts refused at RCPT cut off its
// last 6 characters, the "DATA\r\n" that is never sent.
const std::string kEnvelope =
    "MAIL FROM:<ann@example.org>\r\nRCPT TO:<kelvar@example.test>\r\nDATA\r\n";
// The header the program builds when the file brings none of its own, with Date and Message-ID
// already in their masked form and the empty line that ends it. DotsInHeaderAndFooterLines drops
// the final 2 characters so a configured header line can go before that empty line.
const std::string kOwnHeader =
    "From: ann@example.org\r\nTo: kelvar@example.test\r\nSubject: Hi\r\nDate: <date>\r\n"
    "Message-ID: <id>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=us-ascii\r\n"
    "Content-Transfer-Encoding: 7bit\r\n\r\n";
// Replies to MAIL, RCPT and DATA that let the message text go out.
const std::vector<std::string> kAccepting = {"250 sender ok\r\n", "250 recipient ok\r\n",
                                             "354 go ahead\r\n"};

// One whole dialogue: what the server answers, what the program is to send, and what the client
// must have written and printed.
struct Transcript {
  // Becomes the test's name suffix through the naming lambda of each suite, so it must be unique
  // within its suite and hold only characters gtest accepts in a name.
  const char* name;
  // Running out of replies acts as a closed connection: GreetingNeverComes sends nothing, and
  // ClosedAfterTheDataEndsTheDialogue ends without QUIT.
  std::vector<std::string> replies;  // in order, one read each
  // Written to the message file; each "\n" goes out as "\r\n", as kLetterOnWire shows.
  std::string body = "Dear Kelvar,\nall is well.\n";
  // Entries are trimmed, and blank and "#" lines are skipped, as
  // SomeRecipientsRefusedTheOthersServed shows: four entries yield two RCPT dialogues.
  std::vector<std::string> recipients = {"kelvar@example.test"};
  // The -h case: leading fields of the file become the header, and the program adds only what they
  // lack.
  bool header_from_file = false;
  std::string subject = "Hi";  // as given by -s; empty: none given
  // Configured header lines; they close the header, going after the file's fields and the added
  // ones but before the MIME labels.
  std::vector<std::string> header_lines = {};
  // Configured footer lines; they follow the text after an empty line and are dot-stuffed like the
  // text, so "." goes out as "..".
  std::vector<std::string> footer_lines = {};
  // kStartTls fakes the switch with a layer that marks "<TLS>" in the sends; kFailingTls makes
  // that layer return nullptr, which stands for a failed handshake.
  enum { kPlain, kStartTls, kFailingTls } tls = kPlain;
  // Expected:
  std::string sent;
  // Everything the run wrote to f.out, compared as a whole.
  std::string printed;
  // False as soon as any recipient is not served: InvalidAddressIsNeverSent expects false even
  // though kelvar's copy went out.
  bool accepted;
};

// Greeting, EHLO reply and the three acceptances, so `more` starts with the reply to the end of
// the data, usually "250 queued" and then kBye.
std::vector<std::string> Accepting(std::vector<std::string> more) {
  std::vector<std::string> all = {"220 ready\r\n", "250 mx.example.test\r\n"};
  all.insert(all.end(), kAccepting.begin(), kAccepting.end());
  all.insert(all.end(), more.begin(), more.end());
  return all;
}

// The client's bytes with the varying Date and Message-ID values masked. (No std::regex: GCC 12
// raises a false alarm inside it in a sanitized build.)
std::string Masked(std::string wire) {
  // Each field is masked at its first occurrence only, and only after a line end, because the
  // search includes the leading "\r\n"; a field on the wire's very first line is left alone.
  for (const auto& [field, mask] : {std::pair<std::string, std::string>{"\r\nDate: ", "<date>"},
                                    {"\r\nMessage-ID: ", "<id>"}}) {
    size_t start = wire.find(field);
    // Dialogues that never reach the header, such as a refused greeting, go through unchanged.
    if (start == std::string::npos) continue;
    start += field.size();
    size_t end = wire.find("\r\n", start);
    // A field with no line end after it is left as it stands.
    if (end == std::string::npos) continue;
    if (field.find("Message-ID") != std::string::npos &&
        wire.compare(end - 16, 16, "@client.example>") != 0) {
      continue;
    }
    // Only the value is replaced, keeping the name and line end: "\r\nDate: Mon, 1 Jan…\r\n"
    // becomes "\r\nDate: <date>\r\n", which matches the expected constants.
    wire.replace(start, end - start, mask);
  }
  return wire;
}

class SendMailTest : public ::testing::TestWithParam<Transcript> {};

TEST_P(SendMailTest, SendsAndPrintsExactly) {
  const Transcript& t = GetParam();
  RunFixture f;
  // The settings and options are changed through the start-up accessors before anything is
  // delivered, so the run sees them from its beginning.
  Settings& settings = f.run.SettingsForStartUp();
  settings.MyHost = "client.example";
  settings.HeaderLines = t.header_lines;
  settings.FooterLines = t.footer_lines;
  f.run.OptionsForStartUp().HeaderFromFile = t.header_from_file;
  f.run.message.MyEmail = "ann@example.org";
  f.run.message.Subject = t.subject;
  f.run.message.Recipients = t.recipients;
  // The delivery reads the message from "mail.$$$" in the fixture's temporary directory.
  f.temp.Write("mail.$$$", t.body);
  // Shared, because the TLS layer below also holds it and pushes "<TLS>" into its sends, which
  // puts the marker exactly between the bytes written before and after the switch.
  auto script = std::make_shared<StreamScript>();
  script->chunks.assign(t.replies.begin(), t.replies.end());
  // Stands in for the encryption: the stream stays as it is, and "<TLS>" marks the switch.
  StreamLayer tls;
  // For kPlain the layer stays empty and the Tls setting keeps its default, so no STARTTLS is
  // attempted.
  if (t.tls != Transcript::kPlain) {
    settings.Tls = TlsMode::kStartTls;
    // Captures t by reference; the parameter outlives the delivery, which ends within this test
    // body.
    tls = [&t, script](std::unique_ptr<ByteStream> inner) -> std::unique_ptr<ByteStream> {
      // A failed handshake: FailedHandshake expects no QUIT afterwards and nothing printed.
      if (t.tls == Transcript::kFailingTls) return nullptr;
      script->sends.push_back("<TLS>");
      // Hands back the same stream, so the rest of the script is read in plain form after the
      // switch.
      return inner;
    };
  }

  EXPECT_EQ(t.accepted, DeliverScripted(f, script, tls).AllAccepted());
  // The whole wire, masked, compared at once, so any missing or extra command such as a stray RSET
  // fails the case.
  EXPECT_EQ(t.sent, Masked(script->Sent()));
  EXPECT_EQ(t.printed, f.out.str());
}

// Printed once per recipient before its dialogue, including for an address later found invalid.
const std::string kSending = "sending to kelvar@example.test...\n";
const std::string kLetterOnWire = "Dear Kelvar,\r\nall is well.\r\n";

// Lock-step dialogues: a refusal of the greeting or EHLO gets only QUIT, and a refusal from MAIL
// on gets RSET and then QUIT. Only the last line of a multi-line reply is shown ("try another"), a
// malformed code after the data counts as a refusal, an EHLO answered 502 falls back to HELO, and
// control characters from the server are printed in caret form, so ESC shows as "^[" and BEL as
// "^G".
INSTANTIATE_TEST_SUITE_P(
    Transcripts, SendMailTest,
    ::testing::Values(
        Transcript{.name = "Plain",
                   .replies = Accepting({"250 queued\r\n", kBye}),
                   .sent = kEhlo + kEnvelope + kOwnHeader + kLetterOnWire + ".\r\nQUIT\r\n",
                   .printed = kSending,
                   .accepted = true},
        Transcript{.name = "MultiLineGreeting",
                   .replies = {"220-mx.example.test ESMTP\r\n220-no spam\r\n220 ready\r\n",
                               "250 hello\r\n", "250 ok\r\n", "250 ok\r\n", "354 go\r\n",
                               "250 queued\r\n", kBye},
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
                               "250 ok\r\n", "250 ok\r\n", "354 go\r\n", "250 queued\r\n", kBye},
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
                   .replies = Accepting({"554 5.7.1 message refused\r\n", "250 reset\r\n", kBye}),
                   .sent = kEhlo + kEnvelope + kOwnHeader + kLetterOnWire + ".\r\nRSET\r\nQUIT\r\n",
                   .printed = kSending + "server refused: 554 5.7.1 message refused\n",
                   .accepted = false},
        Transcript{.name = "MalformedCodeAfterTheDataIsARefusal",
                   .replies = Accepting({"$FA queued\r\n", "250 reset\r\n", kBye}),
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
                               "250 ok\r\n", "354 go\r\n", "250 queued\r\n", kBye},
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
                   .replies = Accepting({"250 queued\r\n", kBye}),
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
// STARTTLS: EHLO is sent again after the switch. A reply without STARTTLS gets QUIT with nothing
// of the mail sent. Bytes arriving in the same read after the "220" go-ahead end the session
// without QUIT, because they came before encryption began.
INSTANTIATE_TEST_SUITE_P(
    StartTls, SendMailTest,
    ::testing::Values(
        Transcript{
            .name = "SwitchesAndGreetsAgain",
            .replies = {"220 ready\r\n", kOffersTls, "220 go ahead\r\n", "250 mx.example.test\r\n",
                        "250 ok\r\n", "250 ok\r\n", "354 go\r\n", "250 queued\r\n", kBye},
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
                   .printed = "TLS: the server sent data before the encryption began\n",
                   .accepted = false},
        Transcript{.name = "FailedHandshake",
                   .replies = {"220 ready\r\n", kOffersTls, "220 go ahead\r\n"},
                   .tls = Transcript::kFailingTls,
                   .sent = kEhlo + "STARTTLS\r\n",
                   .printed = "",
                   .accepted = false}),
    [](const ::testing::TestParamInfo<Transcript>& info) { return info.param.name; });

// With -h and a file whose first line is no field, the program's additions make the header
// and the whole file is the text.
const std::string kAddedHeader =
    "From: ann@example.org\r\nSubject: Hi\r\nDate: <date>\r\nMessage-ID: <id>\r\n";
// Added when the file labels nothing itself, with the empty line that ends the header.
const std::string kLabels =
    "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=us-ascii\r\n"
    "Content-Transfer-Encoding: 7bit\r\n\r\n";
// A file that labels its own text: its text goes exactly as it stands, not quoted-printable.
const std::string kOwnLabel = "MIME-Version: 1.0\n\n";
// The file's own label line goes first and the program's additions follow it; no kLabels are added
// because the file already labels its text.
const std::string kOwnLabelSent = "MIME-Version: 1.0\r\n" + kAddedHeader + "\r\n";

// The data of the message: line ends, dot-stuffing and the end line, after the header of a
// message file with its own (-h) and after the program's own.
INSTANTIATE_TEST_SUITE_P(
    Transparency, SendMailTest,
    ::testing::Values(
        Transcript{.name = "EndLineInside",
                   .replies = Accepting({"250 queued\r\n", kBye}),
                   .body = "one\r\n.\r\ntwo\r\n",
                   .header_from_file = true,
                   .sent = kEhlo + kEnvelope + kAddedHeader + kLabels +
                           "one\r\n..\r\ntwo\r\n.\r\nQUIT\r\n",
                   .printed = kSending,
                   .accepted = true},
        Transcript{
            .name = "NoFinalLineEnd",
            .replies = Accepting({"250 queued\r\n", kBye}),
            .body = "first\nlast",
            .header_from_file = true,
            .sent = kEhlo + kEnvelope + kAddedHeader + kLabels + "first\r\nlast\r\n.\r\nQUIT\r\n",
            .printed = kSending,
            .accepted = true},
        Transcript{.name = "EmptyBody",
                   .replies = Accepting({"250 queued\r\n", kBye}),
                   .body = "",
                   .header_from_file = true,
                   .sent = kEhlo + kEnvelope + kAddedHeader + kLabels + ".\r\nQUIT\r\n",
                   .printed = kSending,
                   .accepted = true},
        Transcript{.name = "LeadingDots",
                   .replies = Accepting({"250 queued\r\n", kBye}),
                   .body = ".hidden\n..two\nmid.dle\n.",
                   .header_from_file = true,
                   .sent = kEhlo + kEnvelope + kAddedHeader + kLabels +
                           "..hidden\r\n...two\r\nmid.dle\r\n..\r\n.\r\nQUIT\r\n",
                   .printed = kSending,
                   .accepted = true},
        Transcript{.name = "LoneCrAndLf",
                   .replies = Accepting({"250 queued\r\n", kBye}),
                   .body = kOwnLabel + "a\rb\nc\r\n\r.\rx\r\r\ny",
                   .header_from_file = true,
                   .sent = kEhlo + kEnvelope + kOwnLabelSent +
                           "a\r\nb\r\nc\r\n\r\n..\r\nx\r\n\r\ny\r\n.\r\nQUIT\r\n",
                   .printed = kSending,
                   .accepted = true},
        Transcript{.name = "CtrlZ8BitAndNulAreText",
                   .replies = Accepting({"250 queued\r\n", kBye}),
                   .body = kOwnLabel + std::string("kept\r\n.\x1a\r\ncaf\xc3\xa9 \xff\0\xe9\n", 20),
                   .header_from_file = true,
                   .sent = kEhlo + kEnvelope + kOwnLabelSent +
                           std::string("kept\r\n..\x1a\r\ncaf\xc3\xa9 \xff\0\xe9\r\n", 22) +
                           ".\r\nQUIT\r\n",
                   .printed = kSending,
                   .accepted = true},
        Transcript{.name = "OwnHeaderAndEmptyBody",
                   .replies = Accepting({"250 queued\r\n", kBye}),
                   .body = "",
                   .sent = kEhlo + kEnvelope + kOwnHeader + ".\r\nQUIT\r\n",
                   .printed = kSending,
                   .accepted = true},
        Transcript{.name = "DotsInHeaderAndFooterLines",
                   .replies = Accepting({"250 queued\r\n", kBye}),
                   .body = "body",
                   .header_lines = {".X-Dot: 1"},
                   .footer_lines = {".", ".sig"},
                   .sent = kEhlo + kEnvelope + kOwnHeader.substr(0, kOwnHeader.size() - 2) +
                           "..X-Dot: 1\r\n\r\nbody\r\n\r\n..\r\n..sig\r\n.\r\nQUIT\r\n",
                   .printed = kSending,
                   .accepted = true},
        Transcript{.name = "HeaderFileLinesEndTheFilesOwnHeader",
                   .replies = Accepting({"250 queued\r\n", kBye}),
                   .body = "Subject: x\n\nbody\n",
                   .header_from_file = true,
                   .header_lines = {"X-Mailer: quillpost"},
                   .sent = kEhlo + kEnvelope +
                           "Subject: x\r\nFrom: ann@example.org\r\nDate: <date>\r\n"
                           "Message-ID: <id>\r\nX-Mailer: quillpost\r\n" +
                           kLabels + "body\r\n.\r\nQUIT\r\n",
                   .printed = kSending,
                   .accepted = true}),
    [](const ::testing::TestParamInfo<Transcript>& info) { return info.param.name; });

// A message file's own header (-h) as it goes out: the file's fields as written but for every
// Bcc:, what it lacks added before the empty line, raw 8-bit text in encoded words, the labels
// only when the file has none of its own, the text from after the header.
INSTANTIATE_TEST_SUITE_P(
    HeaderFromFile, SendMailTest,
    ::testing::Values(
        Transcript{.name = "BccGoesWithItsContinuationLines",
                   .replies = Accepting({"250 queued\r\n", kBye}),
                   .body = "To: kelvar@example.test\nBcc: mira@example.test,\n\tolaf@example.test\n"
                           "bcc: pia@example.test\nSubject: x\n\nbody\n",
                   .header_from_file = true,
                   .sent = kEhlo + kEnvelope +
                           "To: kelvar@example.test\r\nSubject: x\r\nFrom: ann@example.org\r\n"
                           "Date: <date>\r\nMessage-ID: <id>\r\n" +
                           kLabels + "body\r\n.\r\nQUIT\r\n",
                   .printed = kSending,
                   .accepted = true},
        Transcript{.name = "FieldsPresentStayAsWritten",
                   .replies = Accepting({"250 queued\r\n", kBye}),
                   .body = "from:   Ann <ann@example.org>\nDATE: Mon, 1 Jan 2024 00:00:00 +0000\n"
                           "Message-Id: <x@example.org>\nsubject:  two  blanks \nX-Long: a\n"
                           " b\n\nbody\n",
                   .header_from_file = true,
                   .sent = kEhlo + kEnvelope +
                           "from:   Ann <ann@example.org>\r\nDATE: Mon, 1 Jan 2024 00:00:00 +0000"
                           "\r\nMessage-Id: <x@example.org>\r\nsubject:  two  blanks \r\n"
                           "X-Long: a\r\n b\r\n" +
                           kLabels + "body\r\n.\r\nQUIT\r\n",
                   .printed = kSending,
                   .accepted = true},
        Transcript{.name = "NoSubjectGivenNoneMadeUp",
                   .replies = Accepting({"250 queued\r\n", kBye}),
                   .body = "To: kelvar@example.test\n\nbody\n",
                   .header_from_file = true,
                   .subject = "",
                   .sent = kEhlo + kEnvelope +
                           "To: kelvar@example.test\r\nFrom: ann@example.org\r\nDate: <date>\r\n"
                           "Message-ID: <id>\r\n" +
                           kLabels + "body\r\n.\r\nQUIT\r\n",
                   .printed = kSending,
                   .accepted = true},
        Transcript{.name = "HeaderFileLinesLessRepeats",
                   .replies = Accepting({"250 queued\r\n", kBye}),
                   .body = "Reply-To: a@example.org\nSubject: s\n\nbody\n",
                   .header_from_file = true,
                   .header_lines = {"reply-to: b@example.org", "X-Mailer: quillpost",
                                    "Subject: other", "Bcc: c@example.org"},
                   .sent = kEhlo + kEnvelope +
                           "Reply-To: a@example.org\r\nSubject: s\r\nFrom: ann@example.org\r\n"
                           "Date: <date>\r\nMessage-ID: <id>\r\nX-Mailer: quillpost\r\n" +
                           kLabels + "body\r\n.\r\nQUIT\r\n",
                   .printed = kSending,
                   .accepted = true},
        Transcript{.name = "RawUtf8IsEncoded",
                   .replies = Accepting({"250 queued\r\n", kBye}),
                   .body = "Subject: Gr\xc3\xbc\xc3\x9f"
                           "e aus K\xc3\xb6ln\n"
                           "To: Zo\xc3\xab <kelvar@example.test>\nX-Note: caf\xc3\xa9\n\nbody\n",
                   .header_from_file = true,
                   .sent = kEhlo + kEnvelope +
                           "Subject: =?utf-8?B?R3LDvMOfZSBhdXMgS8O2bG4=?=\r\n"
                           "To: =?utf-8?Q?Zo=C3=AB?= <kelvar@example.test>\r\n"
                           "X-Note: =?utf-8?B?Y2Fmw6k=?=\r\nFrom: ann@example.org\r\n"
                           "Date: <date>\r\nMessage-ID: <id>\r\n" +
                           kLabels + "body\r\n.\r\nQUIT\r\n",
                   .printed = kSending,
                   .accepted = true},
        Transcript{.name = "FileLabelsItsOwnText",
                   .replies = Accepting({"250 queued\r\n", kBye}),
                   .body = "Content-Type: text/plain; charset=utf-8\n"
                           "Content-Transfer-Encoding: 8bit\n\nGr\xc3\xbc\xc3\x9f"
                           "e\n",
                   .header_from_file = true,
                   .footer_lines = {"-- ", "Ann"},
                   .sent = kEhlo + kEnvelope +
                           "Content-Type: text/plain; charset=utf-8\r\n"
                           "Content-Transfer-Encoding: 8bit\r\n" +
                           kAddedHeader +
                           "\r\nGr\xc3\xbc\xc3\x9f"
                           "e\r\n\r\n-- \r\nAnn\r\n.\r\nQUIT\r\n",
                   .printed = kSending,
                   .accepted = true},
        Transcript{.name = "LongLineOfTheTextQuotedPrintable",
                   .replies = Accepting({"250 queued\r\n", kBye}),
                   .body = "Subject: s\n\n" + std::string(1000, 'y') + "\n",
                   .header_from_file = true,
                   .sent = kEhlo + kEnvelope +
                           "Subject: s\r\nFrom: ann@example.org\r\nDate: <date>\r\n"
                           "Message-ID: <id>\r\nMIME-Version: 1.0\r\n"
                           "Content-Type: text/plain; charset=us-ascii\r\n"
                           "Content-Transfer-Encoding: quoted-printable\r\n\r\n" +
                           [] {
                             std::string qp;
                             // 1000 characters in quoted-printable: 13 soft-broken lines of 75
                             // characters plus "=" take 975, and the last line holds the remaining
                             // 25.
                             for (int i = 0; i < 13; ++i) qp += std::string(75, 'y') + "=\r\n";
                             return qp + std::string(25, 'y') + "\r\n";
                           }() +
                           ".\r\nQUIT\r\n",
                   .printed = kSending,
                   .accepted = true},
        Transcript{.name = "FirstLineEmptyMeansNoFields",
                   .replies = Accepting({"250 queued\r\n", kBye}),
                   .body = "\nTo: mira@example.test\n\nbody\n",
                   .header_from_file = true,
                   .sent = kEhlo + kEnvelope + kAddedHeader + kLabels +
                           "To: mira@example.test\r\n\r\nbody\r\n.\r\nQUIT\r\n",
                   .printed = kSending,
                   .accepted = true},
        Transcript{.name = "BlockEndedByATextLine",
                   .replies = Accepting({"250 queued\r\n", kBye}),
                   .body = "Subject: s\nDear Kelvar,\nall is well.\n",
                   .header_from_file = true,
                   .sent = kEhlo + kEnvelope +
                           "Subject: s\r\nFrom: ann@example.org\r\nDate: <date>\r\n"
                           "Message-ID: <id>\r\n" +
                           kLabels + kLetterOnWire + ".\r\nQUIT\r\n",
                   .printed = kSending,
                   .accepted = true}),
    [](const ::testing::TestParamInfo<Transcript>& info) { return info.param.name; });

// The server may take its time over a large message: the wait for the reply to the end of the
// data has the longer limit as a whole, and no shorter limit per read cuts it.
// Sends the run's message file to a server that accepts it; the script holds the dialogue.
std::shared_ptr<StreamScript> SendToAcceptingServer(RunFixture& f) {
  // A server that accepts the one recipient; the caller writes the message file first and then
  // reads Sent(), timeouts and deadlines from the returned script.
  auto script = std::make_shared<StreamScript>();
  for (const std::string& reply : Accepting({"250 queued\r\n", kBye})) script->chunks.push_back(reply);
  // Checked here so a failed delivery shows up before a caller looks at the script.
  EXPECT_TRUE(DeliverScripted(f, script).AllAccepted());
  return script;
}

// The limit around the reply to the end of the data is separate from the command limit, and a
// per-read limit must not cut that longer wait short.
TEST(SendMailLimitsTest, TheReplyToTheDataHasItsOwnLimit) {
  // Setting 0 takes the built-in defaults; 7 must be used for both kinds of wait.
  for (int setting : {0, 7}) {
    RunFixture f;
    f.run.SettingsForStartUp().NetworkTimeout = setting;
    f.run.message.Recipients = {"kelvar@example.test"};
    f.run.message.Subject = "Hi";
    f.temp.Write("mail.$$$", "text\n");
    const std::shared_ptr<StreamScript> script = SendToAcceptingServer(f);
    // With setting 0 the expected limits are 300 for commands and 600 for the end of data; with
    // setting 7 both are 7, so the per-call list becomes {7, 7, 7}.
    const int command = setting > 0 ? setting : 300;
    const int end_of_data = setting > 0 ? setting : 600;
    // Per call: the command limit, the longer one around the last reply, then back.
    EXPECT_EQ(std::vector<int>({command, end_of_data, command}), script->timeouts) << setting;
    // Per exchange: greeting, EHLO and three commands, the data (none), its reply, QUIT and
    // the wait for its reply.
    EXPECT_EQ(std::vector<int>(
                  {command, command, command, command, command, 0, end_of_data, command, command}),
              script->deadlines)
        << setting;
  }
}

// The text's class found as the -f file was copied in stands for the message file's text only
// while the file is as the copy left it: the labels then follow it without a second read (shown
// by a class that no longer fits the file), and once the file was written again they follow
// what it holds.
TEST(SendMailTest, TakesTheClassOfTheCopiedTextOnlyWhileTheFileIsAsCopied) {
  // UTF-8 text that needs utf-8 labels; the literal is split after "\x9f" so the following "e" is
  // not read as part of the hex escape.
  const std::string kGreeting =
      "Gr\xc3\xbc\xc3\x9f"
      "e\n";
  for (bool written_again : {false, true}) {
    RunFixture f;
    f.run.message.Recipients = {"kelvar@example.test"};
    f.run.message.Subject = "Hi";
    f.run.OptionsForStartUp().InputFileName = f.temp.Write("letter.txt", kGreeting);
    // Copies the -f file and records the class of its text; the test needs that record to exist
    // before altering it.
    ASSERT_EQ(-1, f.Call(MessageFromFile));
    ASSERT_TRUE(f.run.message.Copied.has_value());
    // A class taken from plain ASCII no longer fits the UTF-8 file. If us-ascii and 7bit labels
    // appear, the recorded class was used without reading the file again.
    TextClassifier plain;
    plain.Add("plain text\n");
    f.run.message.Copied->text = plain;
    // Writing the message file again makes the record stale, so the labels must follow the UTF-8
    // text it now holds: utf-8 and quoted-printable.
    if (written_again) f.temp.Write("mail.$$$", kGreeting + "and again\n");
    const std::shared_ptr<StreamScript> script = SendToAcceptingServer(f);
    const std::string labels = written_again ? "charset=utf-8\r\nContent-Transfer-Encoding: "
                                               "quoted-printable\r\n"
                                             : "charset=us-ascii\r\nContent-Transfer-Encoding: "
                                               "7bit\r\n";
    EXPECT_NE(std::string::npos, script->Sent().find(labels)) << written_again;
  }
}

// A name under the reserved top-level ".invalid" never resolves, so DeliverAll must fail and print
// the error lines below, without any dialogue.
TEST(DeliverAllTest, AServerNameThatDoesNotResolveFailsClearly) {
  RunFixture f;
  f.run.SettingsForStartUp().NetworkTimeout = 2;
  // MailTo and SmtpHost appear in the first printed line, "mailing to … via smtp host …".
  f.run.message.SmtpHost = "mx.invalid";
  f.run.message.MailTo = "kelvar@example.test";
  f.run.message.Recipients = {"kelvar@example.test"};
  f.temp.Write("mail.$$$", "text\n");
  EXPECT_FALSE(DeliverAll(f.run));
  EXPECT_EQ(
      "mailing to kelvar@example.test via smtp host mx.invalid...\n"
      "error during sending mails to recipient(s): \n"
      "list error in line 0.\n",
      f.out.str());
}

}  // namespace
}  // namespace quillpost
