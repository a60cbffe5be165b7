/*
 * Tests how a run's message file (the settings' TempFileName, "mail.$$$" in the scratch directory)
 * gets its text: it is copied from a -f input file or from standard input, or PrepareMessage fills
 * it while holding a lock. Each test builds a RunFixture, sets start-up options or settings, calls
 * the function through f.Call, and checks the returned code, the text printed to f.out, the bytes
 * of the message file and the copy record in run.message.Copied. In these tests -1 means the run
 * goes on and 1 comes with the "Aborting program" line. ExpectCopiedTextKnown checks that the copy
 * record matches the bytes: the stored classification must equal that of a fresh TextClassifier
 * fed the same text, and the stored stamp must equal the file's current one.
 */
#include "app/message_sources.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/run_fixture.h"

namespace quillpost {
namespace {

using testing::PathExists;
using testing::ReadWholeFile;
using testing::RunFixture;

// The copy has classified the text it copied, and stamped the message file it wrote.
void ExpectCopiedTextKnown(RunFixture& f, const std::string& text) {
  // With no copy record there is nothing to compare, so this ASSERT returns from the helper at
  // once; the streamed text names the case that failed.
  ASSERT_TRUE(f.run.message.Copied.has_value()) << text;
  TextClassifier expected;
  expected.Add(text);
  const TextClass a = f.run.message.Copied->text.Result();
  const TextClass b = expected.Result();
  // Only these four properties of the classification are compared, one by one.
  EXPECT_TRUE(a.has_8bit == b.has_8bit && a.valid_utf8 == b.valid_utf8 &&
              a.has_lone_cr == b.has_lone_cr && a.longest_line == b.longest_line)
      << text;
  std::string reason;
  // The message file is reopened by name so its stamp is taken from the file as it is now on disk;
  // an equal stamp shows the record describes exactly this content.
  FileHandle message =
      OpenOwnRegularFile(f.run.settings().TempFileName, OwnFileOpen::kRead, reason);
  FileStamp stamp;
  ASSERT_TRUE(StampOf(message.get(), stamp));
  EXPECT_TRUE(stamp == f.run.message.Copied->stamp) << text;
}

TEST(MessageFromFileTest, CopiesTheFileOverTheMessage) {
  RunFixture f;
  // An older and longer message file is already there; the exact match below shows it is replaced
  // whole, with no old tail left behind.
  f.temp.Write("mail.$$$", "an old, longer message from an earlier run\n");
  f.run.OptionsForStartUp().InputFileName = f.temp.Write("letter.txt", "Hello\r\n.\r\n");
  // Success returns -1 and prints nothing.
  EXPECT_EQ(-1, f.Call(MessageFromFile));
  EXPECT_EQ("", f.out.str());
  EXPECT_EQ("Hello\r\n.\r\n", ReadWholeFile(f.run.SettingsForStartUp().TempFileName));
  ExpectCopiedTextKnown(f, "Hello\r\n.\r\n");
}

// A -f file that is the message file itself is not copied: nothing is known of its text.
TEST(MessageFromFileTest, TheMessageFileItselfIsNotClassifiedUnseen) {
  RunFixture f;
  // The input path is the message file's own name, so the function keeps it as it is and makes no
  // copy record.
  f.run.OptionsForStartUp().InputFileName = f.temp.Write("mail.$$$", "kept message\n");
  EXPECT_EQ(-1, f.Call(MessageFromFile));
  EXPECT_FALSE(f.run.message.Copied.has_value());
}

TEST(MessageFromFileTest, MissingSourceNeverSendsAnOldMessage) {
  // The test runs with and without an existing message file, to show that a failed copy leaves
  // either state as it was.
  for (bool old_message : {false, true}) {
    RunFixture f;
    if (old_message) f.temp.Write("mail.$$$", "old message");
    f.run.OptionsForStartUp().InputFileName = f.temp.File("missing.txt");
    // The copy error is printed with the number the copy reported, followed by the abort line; the
    // return is 1.
    EXPECT_EQ(1, f.Call(MessageFromFile));
    EXPECT_EQ(
        "DosCopy error: return code = 2\n"
        "\n"
        "Aborting program, reason: nothing to send!\n",
        f.out.str());
    EXPECT_EQ(old_message, PathExists(f.run.SettingsForStartUp().TempFileName))
        << "the file is left as it was";
  }
}

// Standard input is a file here; every byte is copied, a Ctrl+Z included.
TEST(MessageFromStdInTest, CopiesAllOfStandardInput) {
  // Each pair is an input and the message expected from it: mixed CRLF and LF, a Ctrl+Z inside a
  // line, a byte that is not UTF-8 after valid UTF-8, and empty input. Every one is copied
  // unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"line1\r\nline2\n", "line1\r\nline2\n"},
      {"line1\nline2\x1a kept\n", "line1\nline2\x1a kept\n"},
      {"caf\xc3\xa9 \xff\n", "caf\xc3\xa9 \xff\n"},
      {"", ""},
  };
  for (const auto& [input, message] : cases) {
    RunFixture f;
    f.temp.Write("mail.$$$", "an old message");
    const std::string input_path = f.temp.Write("input", input);
    // Descriptor 0 is saved with dup, pointed at the input file with dup2, and the extra
    // descriptor is closed; the original is put back right after the call, before any check can
    // fail.
    int saved = ::dup(0);
    int fd = ::open(input_path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ::dup2(fd, 0);
    ::close(fd);
    const int code = f.Call(MessageFromStdIn);
    ::dup2(saved, 0);
    ::close(saved);
    EXPECT_EQ(-1, code);
    // The prompt is printed even when standard input is a file.
    EXPECT_EQ("input from StdIn, CTRL+C ends.\n\n", f.out.str());
    EXPECT_EQ(message, ReadWholeFile(f.run.SettingsForStartUp().TempFileName));
    ExpectCopiedTextKnown(f, message);
  }
}

TEST(FileCopyTest, ReportsTheErrorNumber) {
  RunFixture f;
  // The source is the scratch directory itself, so the copy fails and FileCopy returns false after
  // printing the error number of that failure.
  EXPECT_FALSE(FileCopy(f.run, f.temp.path(), f.run.SettingsForStartUp().TempFileName));
  EXPECT_EQ("DosCopy error: return code = 21\n", f.out.str());
}

TEST(PrepareMessageTest, FileSourceUnderTheLock) {
  RunFixture f;
  // FromFile selects the file source in PrepareMessage.
  f.run.OptionsForStartUp().FromFile = true;
  f.run.OptionsForStartUp().InputFileName = f.temp.Write("letter.txt", "body\n");
  EXPECT_EQ(-1, f.Call(PrepareMessage));
  // The lock stays held after PrepareMessage returns, and its file sits next to the message file
  // with a ".lock" suffix.
  EXPECT_TRUE(f.run.MessageLock.Held());
  EXPECT_TRUE(PathExists(f.run.SettingsForStartUp().TempFileName + ".lock"));
  EXPECT_EQ("body\n", ReadWholeFile(f.run.SettingsForStartUp().TempFileName));
  struct stat st;
  ASSERT_EQ(0, ::stat(f.run.SettingsForStartUp().TempFileName.c_str(), &st));
  // Only the permission bits are compared: the message file is readable and writable by its owner
  // alone.
  EXPECT_EQ(0600u, st.st_mode & 07777);
  EXPECT_EQ("", f.out.str());
}

TEST(PrepareMessageTest, HeaderIsTakenFromTheCopiedFile) {
  RunFixture f;
  f.run.OptionsForStartUp().FromFile = true;
  f.run.OptionsForStartUp().HeaderFromFile = true;
  // A single empty recipient; with HeaderFromFile the To: line of the file replaces it, as the
  // check below shows.
  f.run.message.Recipients = {""};
  f.run.OptionsForStartUp().InputFileName =
      f.temp.Write("letter.txt", "To: ann@x.org\nSubject: Hi\n\nbody\n");
  EXPECT_EQ(-1, f.Call(PrepareMessage));
  EXPECT_EQ("ann@x.org", f.run.message.MailTo);
  EXPECT_EQ(std::vector<std::string>{"ann@x.org"}, f.run.message.Recipients);
  EXPECT_EQ("Hi", f.run.message.Subject);
}

TEST(PrepareMessageTest, LockThatCannotBeMadeAbortsBeforeAnySource) {
  RunFixture f;
  // The message file's directory does not exist, so the lock file cannot be created. The output
  // holds only the abort line and no copy error.
  f.run.SettingsForStartUp().TempFileName = f.temp.File("gone/mail.$$$");
  f.run.OptionsForStartUp().FromFile = true;
  f.run.OptionsForStartUp().InputFileName = f.temp.Write("letter.txt", "body\n");
  EXPECT_EQ(1, f.Call(PrepareMessage));
  EXPECT_EQ("\nAborting program, reason: cannot lock message file " +
                f.run.SettingsForStartUp().TempFileName + ".\n",
            f.out.str());
}

}  // namespace
}  // namespace quillpost
