/*
 * Tests the console file helpers, each in its own ScopedTempDir. OpenOwnRegularFile must open a
 * new or existing regular file of the caller with mode 0600 and keep its content. It must refuse
 * links, directories, FIFOs and files of other users, and give an exact reason string for each.
 * CopyFileOver must copy bytes exactly and must leave the target alone when the source is that
 * same file. DeleteFile must remove a link, not the file it points to.
 */
#include "console/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

#include "tests/support/scoped_temp_dir.h"

namespace quillpost {
namespace {

using testing::PathExists;
using testing::ReadWholeFile;
using testing::ScopedTempDir;
using namespace std::string_literals;

// Uses lstat, so a link's own mode is read rather than its target's. Masking with 07777 keeps the
// permission, setuid, setgid and sticky bits and drops the type bits, so the result compares
// directly with 0600 or 0666.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(0, ::lstat(path.c_str(), &st)) << path;
  return st.st_mode & 07777;
}

TEST(OwnRegularFileTest, NewAndExistingFilesArePrivateAndKeepTheirContent) {
  ScopedTempDir dir;
  // The umask is cleared so that the 0600 checked below comes from the open itself and not from a
  // narrow process mask. It is restored before the checks.
  const mode_t old_mask = ::umask(0);
  std::string reason;
  {
    FileHandle created = OpenOwnRegularFile(dir.File("new"), OwnFileOpen::kEnsure, reason);
    ASSERT_TRUE(created.valid()) << reason;
  }
  const std::string existing = dir.Write("existing", "old content");
  // The existing file is first widened to 0644, so a later 0600 proves that opening with kWrite
  // narrows the mode of a file that is already there.
  ASSERT_EQ(0, ::chmod(existing.c_str(), 0644));
  {
    FileHandle reopened = OpenOwnRegularFile(existing, OwnFileOpen::kWrite, reason);
    ASSERT_TRUE(reopened.valid()) << reason;
  }
  ::umask(old_mask);
  EXPECT_EQ(0600u, ModeOf(dir.File("new")));
  EXPECT_EQ(0600u, ModeOf(existing));
  EXPECT_EQ("old content", ReadWholeFile(existing)) << "opening empties nothing";
  // A file created through kEnsure starts empty.
  EXPECT_EQ("", ReadWholeFile(dir.File("new")));
}

TEST(OwnRegularFileTest, RefusesAnythingButTheCallersOwnRegularFile) {
  struct Case {
    const char* name;
    std::function<void(ScopedTempDir&, const std::string&)> plant;
    const char* reason;
  };
  // Each case plants something at the path and names the exact reason expected. A link, whether it
  // points to a file or to nothing, gives the ELOOP message, which shows that the final link is
  // never followed.
  const Case cases[] = {
      {"link to a file",
       [](ScopedTempDir& dir, const std::string& path) {
         ASSERT_EQ(0, ::symlink(dir.Write("target", "precious").c_str(), path.c_str()));
       },
       "Too many levels of symbolic links"},
      {"dangling link",
       [](ScopedTempDir& dir, const std::string& path) {
         ASSERT_EQ(0, ::symlink(dir.File("planted").c_str(), path.c_str()));
       },
       "Too many levels of symbolic links"},
      {"directory", [](ScopedTempDir&, const std::string& path) { ::mkdir(path.c_str(), 0700); },
       "Is a directory"},
      {"FIFO", [](ScopedTempDir&, const std::string& path) { ::mkfifo(path.c_str(), 0600); },
       "not a regular file"},
  };
  for (const Case& c : cases) {
    // Every mode meets every planted object: four objects by three modes makes twelve runs, each
    // in a fresh directory.
    for (OwnFileOpen how : {OwnFileOpen::kRead, OwnFileOpen::kWrite, OwnFileOpen::kEnsure}) {
      // The trace names the case and the mode's integer value, so a failure shows which pair
      // caused it.
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(static_cast<int>(how)));
      ScopedTempDir dir;
      const std::string path = dir.File("mail.$$$");
      c.plant(dir, path);
      std::string reason;
      // A FIFO must be refused at once, never waited on.
      FileHandle handle = OpenOwnRegularFile(path, how, reason);
      EXPECT_FALSE(handle.valid());
      EXPECT_EQ(c.reason, reason);
      EXPECT_FALSE(PathExists(dir.File("planted"))) << "nothing is created through a link";
      // Only the link-to-a-file case creates target. Its content must survive every mode, kWrite
      // and kEnsure included.
      if (PathExists(dir.File("target"))) {
        EXPECT_EQ("precious", ReadWholeFile(dir.File("target")));
      }
    }
  }
}

TEST(OwnRegularFileTest, RefusesAnotherUsersFile) {
  // Giving a file to another owner needs root, so other users skip the test.
  if (::geteuid() != 0) GTEST_SKIP() << "only root can plant a file of another user";
  ScopedTempDir dir;
  const std::string planted = dir.Write("mail.$$$", "theirs");
  ASSERT_EQ(0, ::chmod(planted.c_str(), 0666));
  // The file goes to another uid and is made world-writable, so only the ownership check, not the
  // permissions, can stop the open.
  ASSERT_EQ(0, ::chown(planted.c_str(), 65534, 65534));
  std::string reason;
  EXPECT_FALSE(OpenOwnRegularFile(planted, OwnFileOpen::kWrite, reason).valid());
  EXPECT_EQ("owned by another user", reason);
  // A refusal leaves both the content and the 0666 mode untouched.
  EXPECT_EQ("theirs", ReadWholeFile(planted));
  EXPECT_EQ(0666u, ModeOf(planted));
}

TEST(CopyFileOverTest, CopiesTheBytesExactly) {
  ScopedTempDir dir;
  // The content mixes CRLF, a lone CR, LF, a NUL, a 0x1a byte and 0xff. Any text-mode translation,
  // or a stop at NUL or at 0x1a, would show.
  std::string content = "line\r\nlone\rlf\n\0\x1a\xff"s;
  content += std::string(200000, 'z');  // more than one block
  const std::string source = dir.Write("letter.txt", content);
  // The target starts at 300000 bytes against the source's 200017, so equality afterwards also
  // proves the leftover tail was cut off.
  const std::string target = dir.Write("mail.$$$", std::string(300000, 'o'));
  std::string reason;
  FileHandle out = OpenOwnRegularFile(target, OwnFileOpen::kWrite, reason);
  EXPECT_EQ(0, CopyFileOver(OpenNonDirectoryForReading(source).get(), out.get()));
  EXPECT_EQ(content, ReadWholeFile(target));
}

TEST(CopyFileOverTest, TheTargetItselfThroughAnyPathIsLeftAsItStands) {
  ScopedTempDir dir;
  const std::string target = dir.Write("mail.$$$", "kept message\n");
  ASSERT_EQ(0, ::symlink(target.c_str(), dir.File("link").c_str()));
  ASSERT_EQ(0, ::link(target.c_str(), dir.File("hard").c_str()));
  std::string reason;
  FileHandle out = OpenOwnRegularFile(target, OwnFileOpen::kWrite, reason);
  // Through its own name, a symbolic link and a hard link, the source is the very file open for
  // writing. The copy must still return 0 and leave the message whole, not truncate it first.
  for (const char* name : {"mail.$$$", "link", "hard"}) {
    EXPECT_EQ(0, CopyFileOver(OpenNonDirectoryForReading(dir.File(name)).get(), out.get())) << name;
    EXPECT_EQ("kept message\n", ReadWholeFile(target)) << name;
  }
}

TEST(DeleteFileTest, RemovesALinkNotItsTarget) {
  ScopedTempDir dir;
  const std::string target = dir.Write("target", "x");
  ASSERT_EQ(0, ::symlink(target.c_str(), dir.File("link").c_str()));
  // Only the link goes, so the listing keeps just target. A second delete of the now missing name
  // returns false.
  EXPECT_TRUE(DeleteFile(dir.File("link")));
  EXPECT_EQ("target", dir.Listing());
  EXPECT_FALSE(DeleteFile(dir.File("link")));
}

}  // namespace
}  // namespace quillpost
