/*
 * Tests the header helpers. SplitHeaderBlock and ReadHeaderBlock find the header block in text or
 * in a file. They give its raw lines, the offset where the body starts and whether a MIME field is
 * present. UnfoldHeaderFields turns raw lines into name and value pairs. SendableHeader builds the
 * lines to send from the block plus added fields and the lines of a header file. TakeContentFields
 * moves Content fields out of a block. The table cases run in parameterised suites, which show
 * only each case's name in listings.
 */
#include "mime/header_rewrite.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "console/files.h"
#include "tests/support/run_fixture.h"
#include "tests/support/scoped_temp_dir.h"

namespace quillpost {
namespace {

using testing::Joined;
using testing::ScopedTempDir;

struct SplitCase {
  const char* name;
  std::string text;
  std::string lines;  // the block's lines, joined
  std::string body;   // the text from body_offset on
  bool has_mime_field;
};

// gtest prints a parameter through this overload, so a failing case shows its name and not its
// bytes.
void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class SplitHeaderBlockTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitHeaderBlockTest, FindsTheBlockAndWhereTheTextStarts) {
  const SplitCase& c = GetParam();
  HeaderBlock block;
  // The true argument says the text is all there is, so the function must decide even when the
  // block has no end. Here it answers true for every case.
  ASSERT_TRUE(SplitHeaderBlock(c.text, true, block));
  EXPECT_EQ(c.lines, Joined(block.lines));
  // The offset is checked first so that substr below cannot throw on an offset past the end.
  ASSERT_LE(block.body_offset, c.text.size());
  EXPECT_EQ(c.body, c.text.substr(block.body_offset));
  EXPECT_EQ(c.has_mime_field, block.has_mime_field);
}

// The block ends at the first empty line, which the offset skips, or at a line that is no field,
// which stays in the body. Lines starting with a blank, even blank-only ones, stay in the block as
// continuations. LF, CR and CRLF all end lines. A first line that is no field or a continuation
// leaves the whole text as body, while an empty first line is skipped. A MIME field is
// MIME-Version, or any name starting with Content-, in any case.
INSTANTIATE_TEST_SUITE_P(
    Blocks, SplitHeaderBlockTest,
    ::testing::Values(
        SplitCase{"CrLf", "Subject: a\r\nTo: b\r\n\r\nbody\r\n", "[Subject: a,To: b]", "body\r\n",
                  false},
        SplitCase{"LfOnly", "Subject: a\n\n\nbody", "[Subject: a]", "\nbody", false},
        SplitCase{"CrOnly", "Subject: a\rTo: b\r\rbody", "[Subject: a,To: b]", "body", false},
        SplitCase{"FoldedLinesBelongToTheBlock", "Subject: a\n b\n\tc\n\nx", "[Subject: a, b,\tc]",
                  "x", false},
        SplitCase{"BlankOnlyLineIsAContinuation", "To: a\n  \nFrom: b\n\nx", "[To: a,  ,From: b]",
                  "x", false},
        SplitCase{"FirstLineEmpty", "\nTo: a\n", "[]", "To: a\n", false},
        SplitCase{"FirstLineNoField", "Hello Ann,\nTo: a\n\nx", "[]", "Hello Ann,\nTo: a\n\nx",
                  false},
        SplitCase{"FirstLineContinuation", " To: a\n\nx", "[]", " To: a\n\nx", false},
        // RFC 5322's obsolete form, which a Bcc: field may take too.
        SplitCase{"BlankBeforeColonIsAField", "To : a\n\nx", "[To : a]", "x", false},
        SplitCase{"NoFieldLineEndsTheBlock", "To: a\nDear Ann,\n\nx", "[To: a]", "Dear Ann,\n\nx",
                  false},
        SplitCase{"NoEmptyLine", "To: a\nFrom: b", "[To: a,From: b]", "", false},
        SplitCase{"EmptyFile", "", "[]", "", false},
        SplitCase{"CtrlZEndsTheBlock",
                  "To: a\x1a"
                  "From: b\n\n",
                  "[To: a]",
                  "\x1a"
                  "From: b\n\n",
                  false},
        SplitCase{"LongLineKeptWhole", "X: " + std::string(2000, 'x') + "\n\n",
                  "[X: " + std::string(2000, 'x') + "]", "", false},
        SplitCase{"MimeVersion", "mime-version: 1.0\n\n", "[mime-version: 1.0]", "", true},
        SplitCase{"ContentField", "To: a\nCONTENT-type: text/plain\n\n",
                  "[To: a,CONTENT-type: text/plain]", "", true},
        SplitCase{"ContentMustStartTheName", "X-Content-Type: a\nContents: b\n\n",
                  "[X-Content-Type: a,Contents: b]", "", false}),
    [](const ::testing::TestParamInfo<SplitCase>& info) { return info.param.name; });

// With false the text may be only the start of the file, so the function answers false while more
// bytes could change the result. That holds for a partial line, for a field line that a
// continuation may follow, and for a CR whose LF may follow.
TEST(SplitHeaderBlockPartTest, AsksForMoreUntilTheBlockEnds) {
  struct {
    std::string text;
    bool enough;
  } cases[] = {
      {"To: a\nFro", false}, {"To: a\n", false},  // a continuation line may follow
      {"To: a\r", false},                         // its LF may follow
      {"To: a\n\n", true},   {"To: a\nbody text\n", true}, {"To: a\x1a", true},
  };
  for (const auto& c : cases) {
    HeaderBlock block;
    EXPECT_EQ(c.enough, SplitHeaderBlock(c.text, false, block)) << c.text;
  }
}

// Writes the content to a file, reads its block through a handle from OpenNonDirectoryForReading
// and expects ReadHeaderBlock to return true.
HeaderBlock ReadBlockOf(const std::string& content) {
  ScopedTempDir temp;
  FileHandle file = OpenNonDirectoryForReading(temp.Write("mail", content));
  HeaderBlock block;
  EXPECT_TRUE(ReadHeaderBlock(file.get(), block));
  return block;
}

TEST(ReadHeaderBlockTest, BlockLongerThanOneReadIsWhole) {
  std::string header;
  // 3000 lines of 50 bytes each make a block of 150000 bytes, which no single read holds.
  for (int i = 0; i < 3000; ++i) header += "X-Line: " + std::string(40, 'a') + "\r\n";
  HeaderBlock block = ReadBlockOf(header + "\r\nbody");
  EXPECT_EQ(3000u, block.lines.size());
  // The offset lands past the header and its 2-byte empty CRLF line, at the body.
  EXPECT_EQ(header.size() + 2, block.body_offset);
}

TEST(ReadHeaderBlockTest, OverlongBlockIsNoBlock) {
  std::string header = "To: a@x.org\n";
  while (header.size() <= kMaxHeaderBlockBytes) header += " " + std::string(100, 'a') + "\n";
  HeaderBlock block = ReadBlockOf(header + "\nbody");
  // A block over the limit gives no lines and offset 0, as if the file had no header at all.
  EXPECT_TRUE(block.lines.empty());
  EXPECT_EQ(0u, block.body_offset);
}

struct FieldsCase {
  const char* name;
  std::vector<std::string> lines;
  std::string fields;
};

void PrintTo(const FieldsCase& c, std::ostream* os) { *os << c.name; }

class UnfoldHeaderFieldsTest : public ::testing::TestWithParam<FieldsCase> {};

TEST_P(UnfoldHeaderFieldsTest, JoinsContinuationsAndTrims) {
  std::vector<std::string> shown;
  // Each field is shown as name=value, so trimming and joining both show in the comparison.
  for (const HeaderField& f : UnfoldHeaderFields(GetParam().lines)) {
    shown.push_back(f.name + "=" + f.value);
  }
  EXPECT_EQ(GetParam().fields, Joined(shown));
}

// Blanks after the colon and at the end of the value are trimmed. A continuation is appended with
// its own leading blanks and no line break. A value may start on the next line. Only the first
// colon splits the name from the value. A continuation with no field before it is dropped.
INSTANTIATE_TEST_SUITE_P(
    Fields, UnfoldHeaderFieldsTest,
    ::testing::Values(
        FieldsCase{"ValueAfterAnyBlanks", {"To:a@x", "Cc: \t b@y  "}, "[To=a@x,Cc=b@y]"},
        FieldsCase{"ContinuationKeepsItsBlanks", {"Subject: a", "  b", "\tc"}, "[Subject=a  b\tc]"},
        FieldsCase{"ValueOnTheNextLine", {"From:", " ann@x"}, "[From=ann@x]"},
        FieldsCase{"EmptyValue", {"Subject:"}, "[Subject=]"},
        FieldsCase{"ColonInTheValue", {"Subject: re: a"}, "[Subject=re: a]"},
        FieldsCase{"LeadingContinuationIgnored", {" x", "To: a"}, "[To=a]"}),
    [](const ::testing::TestParamInfo<FieldsCase>& info) { return info.param.name; });

struct SendCase {
  const char* name;
  std::vector<std::string> file;
  std::string subject;
  std::vector<std::string> header_file;
  std::vector<std::string> sent;
};

void PrintTo(const SendCase& c, std::ostream* os) { *os << c.name; }

class SendableHeaderTest : public ::testing::TestWithParam<SendCase> {};

TEST_P(SendableHeaderTest, KeepsTheFileLinesAndAddsWhatIsMissing) {
  const SendCase& c = GetParam();
  // Sender, date and message id are fixed so that the expected kFrom, kDate and kId lines can be
  // written out.
  HeaderAdditions add{"Ann <ann@x.org>", c.subject, "Wed, 16 Dec 2026 14:03:07 +0100",
                      "<id.1@host>", c.header_file};
  EXPECT_EQ(Joined(c.sent), Joined(SendableHeader(c.file, add)));
}

const std::string kFrom = "From: Ann <ann@x.org>";
const std::string kDate = "Date: Wed, 16 Dec 2026 14:03:07 +0100";
const std::string kId = "Message-ID: <id.1@host>";

// From, Subject, Date and Message-ID are added in that order after the block's lines, each only
// when missing, matched in any case. Subject is added only when one is given. Every Bcc field
// goes, together with its continuation lines. Header-file lines come after the added fields,
// except a field the header already has, a Bcc, or a repeat of a once-only field such as Sender.
// Names like X-A may repeat.
INSTANTIATE_TEST_SUITE_P(
    Sending, SendableHeaderTest,
    ::testing::Values(
        SendCase{"EmptyBlockGetsEverything", {}, "", {}, {kFrom, kDate, kId}},
        SendCase{"GivenSubjectAddedAfterFrom",
                 {"To: b@y"},
                 "Hi",
                 {},
                 {"To: b@y", kFrom, "Subject: Hi", kDate, kId}},
        SendCase{"OwnSubjectWinsOverGivenOne",
                 {"SUBJECT: mine"},
                 "Hi",
                 {},
                 {"SUBJECT: mine", kFrom, kDate, kId}},
        SendCase{"NothingAddedWhenPresentInAnyCase",
                 {"from: b@y", "DATE: today", "message-id: <m@y>", "Subject: s"},
                 "Hi",
                 {},
                 {"from: b@y", "DATE: today", "message-id: <m@y>", "Subject: s"}},
        SendCase{"BccRemovedWithItsContinuationLines",
                 {"To: a@x", "Bcc: b@y,", " c@z,", "\td@w", "Cc: e@v", "bcc: f@u", "BCC:"},
                 "",
                 {},
                 {"To: a@x", "Cc: e@v", kFrom, kDate, kId}},
        SendCase{"FoldedLinesAndOddFieldsKeptAsWritten",
                 {"Subject: a", "  b", "Bccx: kept", "X-Bcc: kept"},
                 "",
                 {},
                 {"Subject: a", "  b", "Bccx: kept", "X-Bcc: kept", kFrom, kDate, kId}},
        SendCase{"HeaderFileLinesLast",
                 {"From: b@y", "Date: d", "Message-ID: <m>"},
                 "",
                 {"X-Mailer: q", "Organization: o"},
                 {"From: b@y", "Date: d", "Message-ID: <m>", "X-Mailer: q", "Organization: o"}},
        SendCase{"HeaderFileDoesNotRepeatOnceOnlyFields",
                 {"Reply-To: r@x"},
                 "",
                 {"reply-to: s@x", " (folded)", "Date: z", "X-A: 1", "X-A: 2", "Bcc: spy@x",
                  "Sender: s@y", "SENDER: t@y"},
                 {"Reply-To: r@x", kFrom, kDate, kId, "X-A: 1", "X-A: 2", "Sender: s@y"}}),
    [](const ::testing::TestParamInfo<SendCase>& info) { return info.param.name; });

TEST(TakeContentFieldsTest, MovesContentFieldsWithTheirFoldsAndDropsTheVersion) {
  // The block mixes Content fields, one of them folded, with a MIME-Version line and a name that
  // only contains Content.
  std::vector<std::string> lines = {
      "Subject: s",     "MIME-Version: 1.0",     "content-type: text/html;",
      " charset=utf-8", "X-Content-Note: stays", "Content-Transfer-Encoding: 8bit",
      "To: a@x"};
  // Content fields come out in order with their folds. MIME-Version is removed from the lines but
  // not returned, and X-Content-Note stays because its name does not start with Content-.
  EXPECT_EQ(
      Joined({"content-type: text/html;", " charset=utf-8", "Content-Transfer-Encoding: 8bit"}),
      Joined(TakeContentFields(lines)));
  EXPECT_EQ(Joined({"Subject: s", "X-Content-Note: stays", "To: a@x"}), Joined(lines));
}

}  // namespace
}  // namespace quillpost
