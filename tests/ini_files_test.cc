/*
 * Pins down how TAsciiIniFile reads files written into a scratch directory: how sections and keys
 * match, what counts as a header, comment or key line, how lines end and where Ctrl-Z stops
 * reading. Each LookupCase writes its content, opens it fresh and calls ReadString with the
 * default "dflt". A "dflt" result therefore means the key was not found, while an empty result
 * means it was found with an empty value. Further tests cover missing, unreadable and empty file
 * names, and check that reading leaves the file untouched. They also cover the 255-character cut
 * against ReadLongString, and the Fetch and TrimBlanks helpers on their own.
 */
#include "ini/ini_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ostream>
#include <string>

#include "tests/support/scoped_temp_dir.h"

namespace quillpost {
namespace {

using testing::ScopedTempDir;
using namespace std::string_literals;

// One lookup: name becomes the test's name through the lambda at the end of the instantiation,
// content is the whole file, and section and key feed a single ReadString call.
struct LookupCase {
  const char* name;
  std::string content;
  std::string section;
  std::string key;
  std::string expected;  // "dflt" is the default passed to every lookup
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.name; }

class IniLookupTest : public ::testing::TestWithParam<LookupCase> {};

// Every case gets its own temporary directory, so no case can see another's file; Write returns
// the path of the file it made, which the constructor is given.
TEST_P(IniLookupTest, ReadString) {
  const LookupCase& c = GetParam();
  ScopedTempDir dir;
  TAsciiIniFile ini(dir.Write("quillpost.cfg", c.content));
  EXPECT_EQ(c.expected, ini.ReadString(c.section, c.key, "dflt"));
}

// "long=" plus 295 x's is a 300-character line; cut to 255 characters it leaves 255 - 5 = 250 x's
// for the value, and the line after it must still be read as a key line of its own.
const std::string kLongLine = "long=" + std::string(295, 'x') + "\n";

// Paired cases on the same content show both sides of a rule. A tab before '=' stays in the key,
// so the key is found only with the tab. An indented header is a key line of the section before
// it. A header matches as written between '[' and ']', blanks included. A repeated section adds
// its keys, but earlier blocks win on duplicates. LF then CR is two line ends, and Ctrl-Z ends the
// file even mid-line.
INSTANTIATE_TEST_SUITE_P(
    Rules, IniLookupTest,
    ::testing::Values(
        LookupCase{"EmptyValueIsNotTheDefault", "[global]\neditor=\n", "global", "editor", ""},
        LookupCase{"MissingKeyGivesDefault", "[global]\nmyhost=a\n", "global", "editor", "dflt"},
        LookupCase{"MissingSectionGivesDefault", "[global]\nmyhost=a\n", "other", "myhost", "dflt"},
        LookupCase{"SectionAndKeyIgnoreCase", "[GLOBAL]\nMyHost = A B\n", "global", "myhost",
                   "A B"},
        LookupCase{"BlanksAroundKeyAndValueGo", "[global]\n  myhost  =  a b  \n", "global",
                   "myhost", "a b"},
        LookupCase{"TabBeforeEqualsStaysInKey", "[global]\nmyhost\t=x\n", "global", "myhost",
                   "dflt"},
        LookupCase{"TabBeforeEqualsFoundWithTab", "[global]\nmyhost\t=x\n", "global", "myhost\t",
                   "x"},
        LookupCase{"TabAfterEqualsStaysInValue", "[global]\nmyhost=\tx \n", "global", "myhost",
                   "\tx"},
        LookupCase{"ValueMayHoldEquals", "[global]\nurl=a=b\n", "global", "url", "a=b"},
        LookupCase{"QuotesAreText", "[global]\nname=\"A B\"\n", "global", "name", "\"A B\""},
        LookupCase{"LineWithoutEqualsIsKeyWithEmptyValue", "[global]\nflag\n", "global", "flag",
                   ""},
        LookupCase{"LineOfBlanksIsAKeyLine", "[global]\n   \n", "global", "", ""},
        LookupCase{"IndentedHeaderIsNoHeader", "[other]\n  [global]\nmyhost=x\n", "global",
                   "myhost", "dflt"},
        LookupCase{"IndentedHeaderIsAKeyLine", "[other]\n  [global]\nmyhost=x\n", "other",
                   "[global]", ""},
        LookupCase{"HeaderWithoutBracket", "[global\nmyhost=x\n", "global", "myhost", "x"},
        LookupCase{"TextAfterBracketIgnored", "[global] main ; part\nmyhost=x\n", "global",
                   "myhost", "x"},
        LookupCase{"SectionNameNotTrimmed", "[ global ]\nmyhost=x\n", "global", "myhost", "dflt"},
        LookupCase{"SectionNameWithBlanks", "[ global ]\nmyhost=x\n", " global ", "myhost", "x"},
        LookupCase{"CommentsInColumnOne",
                   "[global]\n;myhost=a\n#myhost=b\n%myhost=c\nmyhost=value # text\n", "global",
                   "myhost", "value # text"},
        LookupCase{"SemicolonAfterValueIsText", "[global]\na=b ; c\n", "global", "a", "b ; c"},
        LookupCase{"IndentedCommentCharIsAKey", "[global]\n ;note=1\n", "global", ";note", "1"},
        LookupCase{"FirstOfTwoKeysWins", "[global]\nmyhost=first\nMYHOST=second\n", "global",
                   "myhost", "first"},
        LookupCase{"RepeatedSectionMerged", "[global]\na=1\n[other]\nb=2\n[Global]\nc=3\n",
                   "global", "c", "3"},
        LookupCase{"RepeatedSectionEarlierBlockWins",
                   "[global]\nshared=early\n[other]\nb=2\n[global]\nshared=late\n", "global",
                   "shared", "early"},
        LookupCase{"KeysBeforeHeaderInNamelessSection", "top=1\n[global]\nx=2\n", "", "top", "1"},
        LookupCase{"KeysBeforeHeaderNotInLaterSection", "top=1\n[global]\nx=2\n", "global", "top",
                   "dflt"},
        LookupCase{"LongLineKeeps255", "[global]\n" + kLongLine + "next=ok\n", "global", "long",
                   std::string(250, 'x')},
        LookupCase{"LineAfterLongLineReadNormally", "[global]\n" + kLongLine + "next=ok\n",
                   "global", "next", "ok"},
        LookupCase{"LinesEndAtLineFeed", "[global]\na=1\nb=2\n", "global", "b", "2"},
        LookupCase{"LinesEndAtCarriageReturnLineFeed", "[global]\r\na=1\r\nb=2\r\n", "global", "a",
                   "1"},
        LookupCase{"LinesEndAtLoneCarriageReturn", "[global]\ra=1\rb=2\r", "global", "b", "2"},
        LookupCase{"LineFeedCarriageReturnIsTwoLineEnds", "[global]\n\ra=1\n\rb=2", "global", "b",
                   "2"},
        LookupCase{"LastLineWithoutLineEnd", "[global]\na=1", "global", "a", "1"},
        LookupCase{"CtrlZEndsTheFile", "[global]\na=1\x1a\nb=2\n", "global", "b", "dflt"},
        LookupCase{"CtrlZEndsTheLineBeforeIt",
                   "[global]\na=1\x1a"
                   "b=2\n",
                   "global", "a", "1"}),
    [](const ::testing::TestParamInfo<LookupCase>& info) { return info.param.name; });

// The count is 3: the nameless section holding top, global and other; the second [global] block
// merges into the first instead of adding a fourth section.
TEST(IniFileTest, LookupsMoveBetweenSections) {
  ScopedTempDir dir;
  TAsciiIniFile ini(dir.Write("x.ini", "top=0\n[global]\na=1\n[other]\na=2\n[global]\nb=3\n"));
  EXPECT_EQ(3u, ini.SectionCount());
  EXPECT_EQ("2", ini.ReadString("OTHER", "a", "dflt"));
  EXPECT_EQ("1", ini.ReadString("global", "a", "dflt"));
  EXPECT_EQ("3", ini.ReadString("global", "B", "dflt"));
  EXPECT_EQ("0", ini.ReadString("", "top", "dflt"));
  // b lives only in the later global block, so asking other for it gives the default even though
  // other was just read.
  EXPECT_EQ("dflt", ini.ReadString("other", "b", "dflt"));
  EXPECT_EQ("2", ini.ReadString("other", "a", "dflt"));
}

// A missing file in an existing directory is no error: the object is empty, every lookup gives the
// default, and an empty Listing shows no file was created.
TEST(IniFileTest, MissingFileInWritableDirectoryGivesEmptyObjectAndLeavesNoFile) {
  ScopedTempDir dir;
  TAsciiIniFile ini(dir.File("quillpost.cfg"));
  EXPECT_EQ(0u, ini.SectionCount());
  EXPECT_EQ("dflt", ini.ReadString("global", "myhost", "dflt"));
  EXPECT_EQ("", dir.Listing());
}

// When the file's directory does not exist, the constructor throws EIniFileError with this exact
// text, and nothing is left in the scratch directory.
TEST(IniFileTest, MissingFileInMissingDirectoryRaises) {
  ScopedTempDir dir;
  try {
    TAsciiIniFile ini(dir.File("no-such-dir/quillpost.cfg"));
    FAIL() << "no error raised";
  } catch (const EIniFileError& error) {
    EXPECT_STREQ("Cannot open ini file.", error.what());
  }
  EXPECT_EQ("", dir.Listing());
}

// A directory at the file's path cannot be read as a file, so it raises the same error instead of
// giving an empty object as a missing file does.
TEST(IniFileTest, DirectoryIsAFileThatCannotBeRead) {
  ScopedTempDir dir;
  ASSERT_EQ(0, ::mkdir(dir.File("quillpost.cfg").c_str(), 0700));
  try {
    TAsciiIniFile ini(dir.File("quillpost.cfg"));
    FAIL() << "no error raised";
  } catch (const EIniFileError& error) {
    EXPECT_STREQ("Cannot open ini file.", error.what());
  }
}

// An empty name behaves like a missing file in a writable directory: no error, no sections.
TEST(IniFileTest, EmptyNameGivesEmptyObject) {
  TAsciiIniFile ini("");
  EXPECT_EQ(0u, ini.SectionCount());
  EXPECT_EQ("dflt", ini.ReadString("", "key", "dflt"));
}

// The content mixes CR LF, a bare LF and a Ctrl-Z followed by more text. The inner block destroys
// the object before the check, so anything done on destruction is covered too. The listing must
// show no second file beside it.
TEST(IniFileTest, ReadingNeverChangesTheFile) {
  ScopedTempDir dir;
  const std::string content = "[global]\r\nmyhost = a\nb\x1a tail";
  std::string path = dir.Write("x.ini", content);
  {
    TAsciiIniFile ini(path);
    ini.ReadString("global", "myhost", "");
  }
  EXPECT_EQ(content, testing::ReadWholeFile(path));
  EXPECT_EQ("x.ini", dir.Listing());
}

// text is split at the first c: head is what Fetch returns, rest what it leaves behind in text.
struct FetchCase {
  std::string text;
  char c;
  std::string head;
  std::string rest;
};

// A value is a short text of 255 characters (no cut inside one); the whole value stays for
// what must never be cut, a secret's or a path's.
TEST(IniFileTest, LongValuesAreKeptWhole) {
  ScopedTempDir dir;
  const std::string token(3000, 't');
  std::string name;
  for (int i = 0; i < 100; ++i) name += "\xc3\xa9";  // 100 two-byte characters
  const std::string path =
      dir.Write("long.ini", "[global]\npassword=" + token + "\nname=" + name + name + name + "\n");
  TAsciiIniFile ini(path);
  // ReadLongString gives the value whole, however long the line.
  EXPECT_EQ(token, ini.ReadLongString("global", "password", "dflt"));
  // ReadString cuts the line "password=" plus 3000 t's to 255 characters, leaving 255 - 9 = 246
  // t's for the value.
  EXPECT_EQ(std::string(255 - 9, 't'), ini.ReadString("global", "password", "dflt"));
  // The cut counts characters, not bytes: the 300 two-byte characters after "name=" are cut to
  // 250, that is 500 bytes, with no character left half.
  const std::string cut = ini.ReadString("global", "name", "dflt");
  EXPECT_EQ(250u * 2, cut.size());  // the line's 255 characters less "name="
  EXPECT_EQ(name + name + name, ini.ReadLongString("global", "name", "dflt"));
  // A missing key gives the default from ReadLongString just as from ReadString.
  EXPECT_EQ("dflt", ini.ReadLongString("global", "missing", "dflt"));
}

TEST(IniFileTest, Fetch) {
  const FetchCase cases[] = {
      {"key=value", '=', "key", "value"},
      {"a=b=c", '=', "a", "b=c"},
      {"=value", '=', "", "value"},
      {"key=", '=', "key", ""},
      {"no separator", '=', "no separator", ""},
      {"", '=', "", ""},
      {"global]x]", ']', "global", "x]"},
  };
  // Fetch changes the text it is given, so each case works on a copy. Only the first separator
  // splits: "global]x]" leaves "x]". With no separator, the whole text is the head and the rest is
  // empty.
  for (const FetchCase& c : cases) {
    std::string text = c.text;
    EXPECT_EQ(c.head, Fetch(text, c.c)) << "text: " << c.text;
    EXPECT_EQ(c.rest, text) << "text: " << c.text;
  }
}

// Only spaces are trimmed, and only at the ends: tabs and carriage returns stay, so " \t x \r "
// loses just its outer spaces.
TEST(IniFileTest, TrimBlanksRemovesSpacesOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"  a b  ", "a b"}, {"a", "a"},         {"   ", ""},
      {"", ""},           {"\ta\t", "\ta\t"}, {" \t x \r ", "\t x \r"},
  };
  for (const auto& [text, trimmed] : cases) EXPECT_EQ(trimmed, TrimBlanks(text)) << text;
}

}  // namespace
}  // namespace quillpost
