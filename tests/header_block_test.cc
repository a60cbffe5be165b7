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
  f.run.message.MyEmail = "cfg@host";
  f.run.message.Subject = "cmdline";
  f.run.message.MailTo = mail_to;
  f.run.message.Recipients = {mail_to};
  std::string path = f.temp.Write("mail.$$$", file);
  EXPECT_EQ(-1, f.Call([&](quillpost::Run& run) { GetHeaderFromFile(run, path); }));
  EXPECT_EQ("", f.out.str());
  return "to=" + f.run.message.MailTo + " recipients=" + Joined(f.run.message.Recipients) +
         " from=" + f.run.message.MyEmail + " subject=" + f.run.message.Subject;
}

class HeaderBlockTest : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderBlockTest, TakesValuesFromTheTopBlock) {
  const HeaderCase& c = GetParam();
  EXPECT_EQ(c.taken, TakenFrom(c.file, c.mail_to));
}

const std::string kLongSubject = "SUBJECT: " + std::string(300, 's') + "\r\n";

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
        HeaderCase{"OneCharacterAfterColonSkipped", "TO:ann@x.org\nFROM:\tbob\nSUBJECT:  Hi \n\n",
                   "", "to=nn@x.org recipients=[nn@x.org] from=bob subject= Hi "},
        HeaderCase{"ValuesKeepTheirCase", "TO: Ann@X.org\n\n", "",
                   "to=Ann@X.org recipients=[Ann@X.org] from=cfg@host subject=cmdline"},
        HeaderCase{"CommandLineRecipientWins", "TO: ann@x.org\nSUBJECT: Hi\n\n", "kelvar",
                   "to=kelvar recipients=[kelvar] from=cfg@host subject=Hi"},
        HeaderCase{"ListRecipientWins", "TO: ann@x.org\n\n", "@list",
                   "to=@list recipients=[@list] from=cfg@host subject=cmdline"},
        HeaderCase{"FirstNonEmptyToWins", "TO:\nTO: \nTO: ann@x.org\nTO: bob@y.org\n\n", "",
                   "to=ann@x.org recipients=[ann@x.org] from=cfg@host subject=cmdline"},
        HeaderCase{"LastFromAndSubjectWin", "FROM: a@x\nSUBJECT: one\nFROM: b@y\nSUBJECT: two\n\n",
                   "", "to= recipients=[] from=b@y subject=two"},
        HeaderCase{"EmptySubjectLineEmptiesSubject", "SUBJECT:\n\n", "",
                   "to= recipients=[] from=cfg@host subject="},
        HeaderCase{"NothingAfterFirstEmptyLine", "FROM: a@x\n\nTO: ann@x.org\nSUBJECT: late\n", "",
                   "to= recipients=[] from=a@x subject=cmdline"},
        HeaderCase{"BlankLineDoesNotEndBlock", "FROM: a@x\n  \nSUBJECT: Hi\n\n", "",
                   "to= recipients=[] from=a@x subject=Hi"},
        HeaderCase{"FirstLineEmpty", "\nTO: ann@x.org\n", "",
                   "to= recipients=[] from=cfg@host subject=cmdline"},
        HeaderCase{"LineFeedOnly", "TO: ann@x.org\nSUBJECT: Hi\n\nSUBJECT: body\n", "",
                   "to=ann@x.org recipients=[ann@x.org] from=cfg@host subject=Hi"},
        HeaderCase{"CarriageReturnOnly", "TO: ann@x.org\rSUBJECT: Hi\r\rSUBJECT: body\r", "",
                   "to=ann@x.org recipients=[ann@x.org] from=cfg@host subject=Hi"},
        HeaderCase{"NoEmptyLineAtAll", "SUBJECT: Hi\nFROM: a@x", "",
                   "to= recipients=[] from=a@x subject=Hi"},
        HeaderCase{"LongLineCutTo255", kLongSubject + "FROM: a@x\r\n\r\n", "",
                   "to= recipients=[] from=a@x subject=" + std::string(246, 's')},
        HeaderCase{"CtrlZEndsTheFile", "SUBJECT: Hi\x1a\nFROM: a@x\n\n", "",
                   "to= recipients=[] from=cfg@host subject=Hi"},
        HeaderCase{"EmptyFile", "", "", "to= recipients=[] from=cfg@host subject=cmdline"}),
    [](const ::testing::TestParamInfo<HeaderCase>& info) { return info.param.name; });

TEST(HeaderBlockFileTest, FileThatCannotBeReadAbortsTheRun) {
  RunFixture f;
  const std::string name = f.temp.File("missing");
  EXPECT_EQ(1, f.Call([&](quillpost::Run& run) { GetHeaderFromFile(run, name); }));
  EXPECT_EQ("\nAborting program, reason: cannot get header from file " + name + "\n", f.out.str());
}

TEST(HeaderBlockFileTest, FileIsOnlyRead) {
  RunFixture f;
  const std::string content = "TO: ann@x.org\r\nSUBJECT: Hi\n\nbody";
  const std::string path = f.temp.Write("mail.$$$", content);
  EXPECT_EQ(-1, f.Call([&](quillpost::Run& run) { GetHeaderFromFile(run, path); }));
  EXPECT_EQ(content, testing::ReadWholeFile(path));
}

}  // namespace
}  // namespace quillpost
