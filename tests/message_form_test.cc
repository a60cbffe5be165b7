/*
 * Tests how message headers are built for sending. FileHeaderLines takes a header block as written
 * plus the program's additions, and gives the lines to send. ASCII fields stay as written unless
 * overlong or misreadable as addresses, raw 8-bit text in free-text fields and display names
 * becomes encoded-words, and From:, Date: and Message-ID: are added only when the block lacks
 * them. OwnHeaderLines builds the program's own five lines, starting with From:, To: and the
 * subject. MakeMessageForm labels attachments by their content.
 */
#include "mime/message_form.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/run_fixture.h"
#include "tests/support/scoped_temp_dir.h"

namespace quillpost {
namespace {

using testing::Joined;

// Designated initializers leave out fields at their defaults: the usual sender, no subject and no
// header file lines.
struct FileHeaderCase {
  const char* name;
  std::vector<std::string> block;
  std::string sender = "ann@example.org";
  std::string subject = {};  // given; empty: none
  // Extra lines that follow the additions, encoded like the block's own fields.
  std::vector<std::string> header_file = {};
  std::vector<std::string> sent;  // entries; a folded one holds its CR LF
};

void PrintTo(const FileHeaderCase& c, std::ostream* os) { *os << c.name; }

class FileHeaderLinesTest : public ::testing::TestWithParam<FileHeaderCase> {};

TEST_P(FileHeaderLinesTest, EncodesRawTextAndKeepsTheRestAsWritten) {
  const FileHeaderCase& c = GetParam();
  // Date and Message-ID are fixed so the expected lines can quote them as kDate and kId.
  HeaderAdditions add{c.sender, c.subject, "Wed, 16 Dec 2026 14:03:07 +0100", "<id.1@host>",
                      c.header_file};
  EXPECT_EQ(Joined(c.sent), Joined(FileHeaderLines(c.block, add)));
}

const std::string kDate = "Date: Wed, 16 Dec 2026 14:03:07 +0100";
const std::string kId = "Message-ID: <id.1@host>";
// The order in which additions follow the block when it has none of them: From, Date, then
// Message-ID.
const std::string kAdded[] = {"From: ann@example.org", kDate, kId};

// A folded raw subject is unfolded before encoding, so it becomes one encoded-word. Address fields
// are encoded only when every member can be read and every address is ASCII. Message-ID and
// Content-Type keep raw bytes, while Content-Description is encoded. An overlong ASCII line is
// folded at its blank.
INSTANTIATE_TEST_SUITE_P(
    Fields, FileHeaderLinesTest,
    ::testing::Values(
        FileHeaderCase{.name = "AsciiFieldsAsWrittenFoldsAndAll",
                       .block = {"subject:   a", "\tb  ", "X-Long: " + std::string(120, 'x') + " y",
                                 "From: B <b@example.org>", "Date: d", "Message-ID: <m@x>"},
                       .sent = {"subject:   a", "\tb  ", "X-Long: " + std::string(120, 'x') + " y",
                                "From: B <b@example.org>", "Date: d", "Message-ID: <m@x>"}},
        FileHeaderCase{.name = "FoldedRawSubjectUnfoldedAndEncoded",
                       .block = {"Subject: Gr\xc3\xbc\xc3\x9f"
                                 "e",
                                 " aus K\xc3\xb6ln"},
                       .sent = {"Subject: =?utf-8?B?R3LDvMOfZSBhdXMgS8O2bG4=?=", kAdded[0],
                                kAdded[1], kAdded[2]}},
        FileHeaderCase{
            .name = "RawDisplayNamesEncodedAddressesKept",
            .block = {"Cc: Zo\xc3\xab <zoe@example.org>, \"M\xc3\xbcller, J\xc3\xb6rg\"",
                      "  <jm@example.org>, plain@example.org"},
            .sent = {"Cc: =?utf-8?Q?Zo=C3=AB?= <zoe@example.org>, =?utf-8?B?TcO8bGxlciwgSsO2cmc=?="
                     "\r\n <jm@example.org>, plain@example.org",
                     kAdded[0], kAdded[1], kAdded[2]}},
        FileHeaderCase{.name = "AnAddressListWithAnUnreadableMemberStays",
                       .block = {"To: Zo\xc3\xab <zoe@example.org>, no address here"},
                       .sent = {"To: Zo\xc3\xab <zoe@example.org>, no address here", kAdded[0],
                                kAdded[1], kAdded[2]}},
        FileHeaderCase{.name = "AnEightBitAddressCannotBeEncoded",
                       .block = {"Reply-To: Zo\xc3\xab <zo\xc3\xab@example.org>"},
                       .sent = {"Reply-To: Zo\xc3\xab <zo\xc3\xab@example.org>", kAdded[0],
                                kAdded[1], kAdded[2]}},
        FileHeaderCase{.name = "StructuredFieldsKeepTheirText",
                       .block = {"Message-ID: <caf\xc3\xa9@example.org>",
                                 "Content-Type: text/plain; name=caf\xc3\xa9",
                                 "Content-Description: caf\xc3\xa9"},
                       .sent = {"Message-ID: <caf\xc3\xa9@example.org>",
                                "Content-Type: text/plain; name=caf\xc3\xa9",
                                "Content-Description: =?utf-8?B?Y2Fmw6k=?=", kAdded[0], kAdded[1]}},
        FileHeaderCase{
            .name = "OverlongAsciiLineFolded",
            .block = {"X-Long: " + std::string(500, 'x') + " " + std::string(500, 'y')},
            .sent = {"X-Long: " + std::string(500, 'x') + "\r\n " + std::string(500, 'y'),
                     kAdded[0], kAdded[1], kAdded[2]}},
        // Rewritten only where readers would find a defect: a sender whose name holds a
        // comma, an unquoted period in a display name; never a group, never a To: whose
        // member cannot be read (its recipients were read the same way).
        FileHeaderCase{
            .name = "DefectiveAsciiAddressFieldsRewritten",
            .block = {"From: Lee, Ann <ann@example.org>",
                      "Cc: John Q. Public <jqp@example.org>, (old) b @ example.org",
                      "To: Lee, Ann <ann@example.org>", "Bcc: x@example.org",
                      "Reply-To: Team: J. Doe <j@example.org>;",
                      "Sender: Ann <ann@example.org> (work)"},
            .sent = {"From: \"Lee, Ann\" <ann@example.org>",
                     "Cc: \"John Q. Public\" <jqp@example.org>, b@example.org",
                     "To: Lee, Ann <ann@example.org>", "Reply-To: Team: J. Doe <j@example.org>;",
                     "Sender: Ann <ann@example.org> (work)", kDate, kId}},
        FileHeaderCase{
            .name = "RawSenderWithACommaIsOneMailbox",
            .block = {"From: Jos\xc3\xa9 Lee, Jr. <jose@example.org>"},
            .sent = {"From: =?utf-8?B?Sm9zw6kgTGVlLCBKci4=?= <jose@example.org>", kDate, kId}},
        FileHeaderCase{
            .name = "AddedSenderWithSpecialsQuoted",
            .block = {"To: b@example.org"},
            .sender = "Lee, Ann <ann@example.org>",
            .sent = {"To: b@example.org", "From: \"Lee, Ann\" <ann@example.org>", kDate, kId}},
        FileHeaderCase{
            .name = "AdditionsWrittenAsTheProgramsOwnHeader",
            .block = {"To: b@example.org"},
            .sender = "Zo\xc3\xab <zoe@example.org>",
            .subject = "Gr\xc3\xbc\xc3\x9f"
                       "e and a subject long enough to be folded once at least",
            .header_file = {"X-Team: K\xc3\xb6ln", "X-Plain: as it is"},
            .sent =
                {"To: b@example.org", "From: =?utf-8?Q?Zo=C3=AB?= <zoe@example.org>",
                 "Subject: =?utf-8?Q?Gr=C3=BC=C3=9Fe_and_a_subject_long_enough_to_be_folded_on?="
                 "\r\n =?utf-8?Q?ce_at_least?=",
                 kDate, kId, "X-Team: =?utf-8?B?S8O2bG4=?=", "X-Plain: as it is"}}),
    [](const ::testing::TestParamInfo<FileHeaderCase>& info) { return info.param.name; });

// The program's own From: and To: from a setting and a recipient as written.
TEST(OwnHeaderLinesTest, DisplayNamesAsReadersNeedThem) {
  // Display names holding a comma or quote are quoted with inner quotes escaped; an already quoted
  // name, a bare address or an address in angle brackets stays, and a raw 8-bit name becomes an
  // encoded-word.
  const struct {
    std::string sender, recipient, from, to;
  } cases[] = {
      {"Lee, Ann <ann@example.org>", "Bob Smith, Jr. <bob@example.org>",
       "From: \"Lee, Ann\" <ann@example.org>", "To: \"Bob Smith, Jr.\" <bob@example.org>"},
      {"Ann \"The Quill\" Lee, PhD <ann@example.org>", "bob@example.org",
       "From: \"Ann \\\"The Quill\\\" Lee, PhD\" <ann@example.org>", "To: bob@example.org"},
      {"Ann Lee <ann@example.org>", "\"Smith, Bob\" <bob@example.org>",
       "From: Ann Lee <ann@example.org>", "To: \"Smith, Bob\" <bob@example.org>"},
      {"Zo\xc3\xab, \xc3\x84nn <zoe@example.org>", "<bob@example.org>",
       "From: =?utf-8?B?Wm/Dqywgw4Rubg==?= <zoe@example.org>", "To: <bob@example.org>"},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> lines =
        OwnHeaderLines(c.sender, c.recipient, "Hi", "Date: d", "Message-ID: <m@x>");
    // Five lines are expected; only From: and To: are checked here.
    ASSERT_EQ(5u, lines.size());
    EXPECT_EQ(c.from, lines[0]);
    EXPECT_EQ(c.to, lines[1]);
  }
}

// A subject cut inside a character keeps its whole characters in utf-8 words.
TEST(OwnHeaderLinesTest, ACutSubjectKeepsItsCharactersReadable) {
  testing::ScopedEnv locale("LC_ALL", "C.UTF-8");
  std::string subject;
  // 30 three-byte characters with the last byte dropped leave 29 whole characters and two stray
  // bytes of the cut one.
  for (int i = 0; i < 30; ++i) subject += "\xe6\x97\xa5";
  subject.pop_back();
  const std::vector<std::string> lines =
      OwnHeaderLines("a@example.org", "b@example.org", subject, "Date: d", "Message-ID: <m@x>");
  const std::string& line = lines[2];
  // The whole characters go into utf-8 words.
  EXPECT_NE(std::string::npos, line.find("=?utf-8?B?5pel5pel")) << line;
  // Only the two bytes left of the cut character are unknown-8bit.
  const std::string tail = " =?unknown-8bit?B?5pc=?=";
  EXPECT_EQ(tail, line.substr(line.size() - tail.size())) << line;
  // find and rfind agreeing means unknown-8bit occurs just once, so no whole character fell into
  // it.
  EXPECT_EQ(line.find("unknown-8bit"), line.rfind("unknown-8bit")) << line;
}

// A text attachment is labelled with the charset of what it holds, whether its name lists it
// as text or says nothing; each carries its name for readers of name= too.
TEST(MakeMessageFormTest, TextAttachmentsCarryTheirCharset) {
  testing::ScopedEnv locale("LC_ALL", "C.UTF-8");
  testing::ScopedTempDir dir;
  // The message text is plain ASCII under a UTF-8 locale, so only the attachments vary between
  // cases.
  const int fd = ::open(dir.Write("text", "Hi.\n").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // Listed and unlisted text names alike get their content's charset, utf-8 for valid UTF-8 and
  // unknown-8bit for other 8-bit text under this locale. A NUL leaves text/plain without a
  // charset, and bytes that are no text give application/octet-stream. A non-ASCII name reaches
  // name= as an encoded-word.
  const struct {
    std::string name, content, type;
  } cases[] = {
      {"notes.txt",
       "Gr\xc3\xbc\xc3\x9f"
       "e\n",
       "text/plain; charset=utf-8; name=\"notes.txt\""},
      {"plain.txt", "plain\n", "text/plain; charset=us-ascii; name=\"plain.txt\""},
      {"latin.txt", "caf\xe9\n", "text/plain; charset=unknown-8bit; name=\"latin.txt\""},
      {"README", "\xe2\x9c\x93 done\n", "text/plain; charset=utf-8; name=\"README\""},
      {"nul.txt", std::string("a\0b", 3), "text/plain; name=\"nul.txt\""},
      {"blob", "\xff\xfe", "application/octet-stream; name=\"blob\""},
      {"\xe2\x9c\x93.txt", "ok\n",
       "text/plain; charset=us-ascii; name=\"=?utf-8?B?4pyTLnR4dA==?=\""},
  };
  MessageContent content{.fd = fd};
  // Attachments go in by path in case order, and the test expects form.attachments in that same
  // order.
  for (const auto& c : cases) content.attachments.push_back(dir.Write(c.name, c.content));
  const MessageForm form = MakeMessageForm(content, true);
  ::close(fd);
  ASSERT_EQ(std::size(cases), form.attachments.size());
  for (size_t i = 0; i < form.attachments.size(); ++i) {
    EXPECT_EQ(cases[i].type, form.attachments[i].type) << cases[i].name;
  }
}

}  // namespace
}  // namespace quillpost
