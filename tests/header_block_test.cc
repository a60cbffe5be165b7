/*
 * Tests GetHeaderFromFile, which reads the header block at the top of a mail file into the run's
 * message: the To text, the recipient list, the sender and the subject. Each read runs through a
 * RunFixture, whose Call should give -1 when the run goes on and 1, with an abort line, when the
 * file cannot be read. The message state is then flattened into one string to compare. The case
 * table covers key case, folding, line endings, where the block ends, and which source wins over
 * command-line values. Separate tests cover reading again after an edit, a missing file, and
 * leaving the file unchanged.
 */
#include "app/header_block.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "tests/support/run_fixture.h"

namespace quillpost {
namespace {

using testing::Joined;
using testing::RunFixture;

struct HeaderCase {
  const char* name;
  std::string file;
  std::string mail_to;  // the recipient before the block is read (from the command line)
  std::string taken;    // recipient, recipients, sender and subject afterwards
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

// Before reading: sender from the settings, subject from -s, recipients as the command line
// left them.
std::string TakenFrom(const std::string& file, const std::string& mail_to) {
  RunFixture f;
  // Sender and subject start with values that no case's file uses, so one the block did not set
  // shows as cfg@host or cmdline.
  f.run.message.MyEmail = "cfg@host";
  f.run.message.Subject = "cmdline";
  f.run.message.MailTo = mail_to;
  f.run.message.Recipients = {mail_to};
  std::string path = f.temp.Write("mail.$$$", file);
  // A readable file never aborts the run and prints nothing.
  EXPECT_EQ(-1, f.Call([&](quillpost::Run& run) { GetHeaderFromFile(run, path); }));
  EXPECT_EQ("", f.out.str());
  // Recipients are shown joined in brackets, so both which addresses were taken and their order
  // are checked.
  return "to=" + f.run.message.MailTo + " recipients=" + Joined(f.run.message.Recipients) +
         " from=" + f.run.message.MyEmail + " subject=" + f.run.message.Subject;
}

class HeaderBlockTest : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderBlockTest, TakesValuesFromTheTopBlock) {
  const HeaderCase& c = GetParam();
  EXPECT_EQ(c.taken, TakenFrom(c.file, c.mail_to));
}

// A subject line over 300 bytes long, for checking that a value is kept whole however long its
// line is.
const std::string kLongSubject = "SUBJECT: " + std::string(300, 's') + "\r\n";

// Each case's name becomes its test name. Only a field at the very start of a line is read. A
// recipient from the command line or an @list name wins over the file's. Every To, Cc and Bcc
// mailbox becomes a recipient, in the order written, and an address that does not parse is kept
// after the parsed ones. MailTo takes the first non-empty To text, or the Bcc text when that is
// all there is. The last From and Subject win. The block ends at the first empty line, at a line
// that is no field, or at a 0x1a byte.
INSTANTIATE_TEST_SUITE_P(
    Rules, HeaderBlockTest,
    ::testing::Values(
        HeaderCase{"AllThree",
                   "TO: ann@x.org\r\nFROM: bob@y.org\r\nSUBJECT: Hi there\r\n\r\nbody\r\n", "",
                   "to=ann@x.org recipients=[ann@x.org] from=bob@y.org subject=Hi there"},
        HeaderCase{"KeysInAnyCase", "to: ann@x.org\nFrom: bob@y.org\nsUbJeCt: Hi\n\nbody\n", "",
                   "to=ann@x.org recipients=[ann@x.org] from=bob@y.org subject=Hi"},
        HeaderCase{"KeyAfterBlankIgnored", " To: ann@x.org\n FROM: bob@y.org\n\n", "",
                   "to= recipients=[] from=cfg@host subject=cmdline"},
        HeaderCase{"ValueStartsAfterAnyBlanks",
                   "TO:ann@x.org\nFROM:\t bob@y.org\nSUBJECT:  Hi \n\n", "",
                   "to=ann@x.org recipients=[ann@x.org] from=bob@y.org subject=Hi"},
        HeaderCase{"ValuesKeepTheirCase", "TO: Ann@X.org\n\n", "",
                   "to=Ann@X.org recipients=[Ann@X.org] from=cfg@host subject=cmdline"},
        HeaderCase{"CommandLineRecipientWins", "TO: ann@x.org\nSUBJECT: Hi\n\n", "kelvar",
                   "to=kelvar recipients=[kelvar] from=cfg@host subject=Hi"},
        HeaderCase{"ListRecipientWins", "TO: ann@x.org\nCc: bob@y.org\n\n", "@list",
                   "to=@list recipients=[@list] from=cfg@host subject=cmdline"},
        HeaderCase{"EveryToFieldCountsFirstNamesTheMailing",
                   "TO:\nTO: \nTO: ann@x.org\nTO: bob@y.org\n\n", "",
                   "to=ann@x.org recipients=[ann@x.org,bob@y.org] from=cfg@host subject=cmdline"},
        HeaderCase{"ListsWithNamesQuotesCommentsAndGroups",
                   "To: Ann Lee <ann@x.org>, \"Lee, Bob\" <bob@y.org>\n"
                   "Cc: carl@z.org (Carl), Team: dora@x.org, \"Eve E.\" <eve@y.org>;\n"
                   "Bcc: <fay@x.org>\n\n",
                   "",
                   "to=Ann Lee <ann@x.org>, \"Lee, Bob\" <bob@y.org> "
                   "recipients=[ann@x.org,bob@y.org,carl@z.org,dora@x.org,eve@y.org,fay@x.org] "
                   "from=cfg@host subject=cmdline"},
        HeaderCase{"RecipientsInTheOrderWritten", "Bcc: b@x.org\ncc: c@x.org\nTo: t@x.org\n\n", "",
                   "to=t@x.org recipients=[b@x.org,c@x.org,t@x.org] from=cfg@host "
                   "subject=cmdline"},
        HeaderCase{"BlindCopiesAloneAreRecipients", "Bcc: b@x.org, c@x.org\n\n", "",
                   "to=b@x.org, c@x.org recipients=[b@x.org,c@x.org] from=cfg@host "
                   "subject=cmdline"},
        HeaderCase{"FoldedFieldsUnfolded",
                   "To: Ann <ann@x.org>,\r\n\tbob@y.org\r\nSubject: a long\r\n  subject\r\n"
                   "From:\r\n Ann Lee <ann@x.org>\r\n\r\n",
                   "",
                   "to=Ann <ann@x.org>,\tbob@y.org recipients=[ann@x.org,bob@y.org] "
                   "from=Ann Lee <ann@x.org> subject=a long  subject"},
        HeaderCase{"UnreadableMemberKeptForTheDeliveryToRefuse", "To: kelvar, ann@x.org\n\n", "",
                   "to=kelvar, ann@x.org recipients=[ann@x.org,kelvar] from=cfg@host "
                   "subject=cmdline"},
        HeaderCase{"SenderIsTheFirstMailbox", "From: Ann Lee <ann@x.org>, bob@y.org\n\n", "",
                   "to= recipients=[] from=Ann Lee <ann@x.org> subject=cmdline"},
        HeaderCase{"SenderNameQuotedWhenItMustBe", "From: \"Lee, Ann\" <ann@x.org>\n\n", "",
                   "to= recipients=[] from=\"Lee, Ann\" <ann@x.org> subject=cmdline"},
        HeaderCase{"SenderNameWithBracketLeftOut", "From: \"a<b\" <ann@x.org>\n\n", "",
                   "to= recipients=[] from=ann@x.org subject=cmdline"},
        HeaderCase{"SenderCommentDropped", "From: (Ann) ann@x.org\n\n", "",
                   "to= recipients=[] from=ann@x.org subject=cmdline"},
        HeaderCase{"UnreadableSenderTakenAsWritten", "From: kelvar\n\n", "",
                   "to= recipients=[] from=kelvar subject=cmdline"},
        HeaderCase{"EmptyFromKeepsTheSender", "From: a@x.org\nFROM:  \n\n", "",
                   "to= recipients=[] from=a@x.org subject=cmdline"},
        HeaderCase{"LastFromAndSubjectWin", "FROM: a@x\nSUBJECT: one\nFROM: b@y\nSUBJECT: two\n\n",
                   "", "to= recipients=[] from=b@y subject=two"},
        HeaderCase{"EmptySubjectLineEmptiesSubject", "SUBJECT:\n\n", "",
                   "to= recipients=[] from=cfg@host subject="},
        HeaderCase{"NothingAfterFirstEmptyLine", "FROM: a@x\n\nTO: ann@x.org\nSUBJECT: late\n", "",
                   "to= recipients=[] from=a@x subject=cmdline"},
        HeaderCase{"BlankLineDoesNotEndBlock", "FROM: a@x\n  \nSUBJECT: Hi\n\n", "",
                   "to= recipients=[] from=a@x subject=Hi"},
        HeaderCase{"LineThatIsNoFieldEndsBlock", "Subject: Hi\nDear Ann,\nTo: ann@x.org\n\n", "",
                   "to= recipients=[] from=cfg@host subject=Hi"},
        HeaderCase{"FirstLineNoFieldMeansNoBlock", "Hello Ann,\nTo: ann@x.org\n\n", "",
                   "to= recipients=[] from=cfg@host subject=cmdline"},
        HeaderCase{"FirstLineEmpty", "\nTO: ann@x.org\n", "",
                   "to= recipients=[] from=cfg@host subject=cmdline"},
        HeaderCase{"LineFeedOnly", "TO: ann@x.org\nSUBJECT: Hi\n\nSUBJECT: body\n", "",
                   "to=ann@x.org recipients=[ann@x.org] from=cfg@host subject=Hi"},
        HeaderCase{"CarriageReturnOnly", "TO: ann@x.org\rSUBJECT: Hi\r\rSUBJECT: body\r", "",
                   "to=ann@x.org recipients=[ann@x.org] from=cfg@host subject=Hi"},
        HeaderCase{"NoEmptyLineAtAll", "SUBJECT: Hi\nFROM: a@x", "",
                   "to= recipients=[] from=a@x subject=Hi"},
        HeaderCase{"LongLineKeptWhole", kLongSubject + "FROM: a@x\r\n\r\n", "",
                   "to= recipients=[] from=a@x subject=" + std::string(300, 's')},
        HeaderCase{"CtrlZEndsTheFile", "SUBJECT: Hi\x1a\nFROM: a@x\n\n", "",
                   "to= recipients=[] from=cfg@host subject=Hi"},
        HeaderCase{"EmptyFile", "", "", "to= recipients=[] from=cfg@host subject=cmdline"}),
    [](const ::testing::TestParamInfo<HeaderCase>& info) { return info.param.name; });

// The editor may run again after the block was read: the envelope follows the edited "To:",
// until a receiver typed at the menu takes over.
TEST(HeaderBlockRereadTest, EditedRecipientsReplaceTheBlocksEarlierOnes) {
  RunFixture f;
  const std::string path = f.temp.File("mail.$$$");
  // Each read rewrites the same file and calls again on the same run, so state carries from one
  // read to the next.
  auto read = [&](const std::string& content) {
    f.temp.Write("mail.$$$", content);
    EXPECT_EQ(-1, f.Call([&](quillpost::Run& run) { GetHeaderFromFile(run, path); }));
    return "to=" + f.run.message.MailTo + " recipients=" + Joined(f.run.message.Recipients);
  };
  EXPECT_EQ("to=ann@x.org recipients=[ann@x.org]", read("To: ann@x.org\n\nbody\n"));
  EXPECT_EQ("to=bob@y.org recipients=[bob@y.org,carl@z.org]",
            read("To: bob@y.org\nCc: carl@z.org\n\nbody\n"));
  // A block without To empties the recipients an earlier read took from the header, rather than
  // keeping them.
  EXPECT_EQ("to= recipients=[]", read("Subject: nobody\n\nbody\n"));
  EXPECT_EQ("to=dora@x.org recipients=[dora@x.org]", read("To: dora@x.org\n\nbody\n"));
  // What the menu's new receiver does.
  f.run.message.MailTo = "typed@x.org";
  f.run.message.Recipients = {"typed@x.org"};
  // With RecipientsFromHeader cleared, a later To in the file no longer replaces the typed
  // receiver.
  f.run.message.RecipientsFromHeader = false;
  EXPECT_EQ("to=typed@x.org recipients=[typed@x.org]", read("To: eve@x.org\n\nbody\n"));
}

TEST(HeaderBlockFileTest, FileThatCannotBeReadAbortsTheRun) {
  RunFixture f;
  const std::string name = f.temp.File("missing");
  // A missing file ends the run with 1 and prints the abort line, newline first, naming the file.
  EXPECT_EQ(1, f.Call([&](quillpost::Run& run) { GetHeaderFromFile(run, name); }));
  EXPECT_EQ("\nAborting program, reason: cannot get header from file " + name + "\n", f.out.str());
}

TEST(HeaderBlockFileTest, FileIsOnlyRead) {
  RunFixture f;
  // The content mixes CRLF and LF and ends without a newline, so any rewrite, even one that only
  // changes line endings, would alter the bytes.
  const std::string content = "TO: ann@x.org\r\nSUBJECT: Hi\n\nbody";
  const std::string path = f.temp.Write("mail.$$$", content);
  EXPECT_EQ(-1, f.Call([&](quillpost::Run& run) { GetHeaderFromFile(run, path); }));
  EXPECT_EQ(content, testing::ReadWholeFile(path));
}

}  // namespace
}  // namespace quillpost
