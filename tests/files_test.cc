#include "console/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "tests/support/scoped_temp_dir.h"

namespace quillpost {
namespace {

using testing::PathExists;
using testing::ReadWholeFile;
using testing::ScopedTempDir;
using namespace std::string_literals;

mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(0, ::lstat(path.c_str(), &st)) << path;
  return st.st_mode & 07777;
}

TEST(RunLockTest, SecondClaimIsBusyWhileTheFirstHoldsIt) {
  ScopedTempDir dir;
  const std::string lock = dir.File("mail.$$$.lock");
  RunLock first, second;
  EXPECT_EQ(RunLock::Result::kTaken, first.Take(lock, 0));
  EXPECT_TRUE(first.Held());
  EXPECT_EQ(0600u, ModeOf(lock));
  EXPECT_EQ(RunLock::Result::kBusy, second.Take(lock, 0));
  EXPECT_FALSE(second.Held());
  first.Release();
  EXPECT_FALSE(first.Held());
  EXPECT_FALSE(PathExists(lock)) << "release removes the lock file";
  EXPECT_EQ(RunLock::Result::kTaken, second.Take(lock, 0));
}

TEST(RunLockTest, LockEndsWithItsHolder) {
  ScopedTempDir dir;
  const std::string lock = dir.File("mail.$$$.lock");
  {
    RunLock holder;
    ASSERT_EQ(RunLock::Result::kTaken, holder.Take(lock, 0));
  }
  EXPECT_EQ("", dir.Listing());
  RunLock next;
  EXPECT_EQ(RunLock::Result::kTaken, next.Take(lock, 0));
}

TEST(RunLockTest, WaitsForTheHolderToLetGo) {
  ScopedTempDir dir;
  const std::string lock = dir.File("mail.$$$.lock");
  RunLock first;
  ASSERT_EQ(RunLock::Result::kTaken, first.Take(lock, 0));
  std::thread release([&first] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    first.Release();
  });
  RunLock second;
  EXPECT_EQ(RunLock::Result::kTaken, second.Take(lock, 3));
  release.join();
  EXPECT_TRUE(PathExists(lock)) << "the new holder's lock file is there";
  RunLock third;
  EXPECT_EQ(RunLock::Result::kBusy, third.Take(lock, 0));
}

TEST(RunLockTest, MissingDirectoryFails) {
  ScopedTempDir dir;
  RunLock lock;
  EXPECT_EQ(RunLock::Result::kFailed, lock.Take(dir.File("gone/mail.$$$.lock"), 1));
  EXPECT_FALSE(lock.Held());
}

TEST(RunLockTest, LockFileIsNeverALink) {
  ScopedTempDir dir;
  const std::string target = dir.Write("target", "keep");
  ASSERT_EQ(0, ::symlink(target.c_str(), dir.File("mail.$$$.lock").c_str()));
  RunLock lock;
  EXPECT_EQ(RunLock::Result::kFailed, lock.Take(dir.File("mail.$$$.lock"), 0));
  EXPECT_EQ("keep", ReadWholeFile(target));
}

TEST(OwnRegularFileTest, NewAndExistingFilesArePrivateAndKeepTheirContent) {
  ScopedTempDir dir;
  const mode_t old_mask = ::umask(0);
  std::string reason;
  {
    FileHandle created = OpenOwnRegularFile(dir.File("new"), OwnFileOpen::kEnsure, reason);
    ASSERT_TRUE(created.valid()) << reason;
  }
  const std::string existing = dir.Write("existing", "old content");
  ASSERT_EQ(0, ::chmod(existing.c_str(), 0644));
  {
    FileHandle reopened = OpenOwnRegularFile(existing, OwnFileOpen::kWrite, reason);
    ASSERT_TRUE(reopened.valid()) << reason;
  }
  ::umask(old_mask);
  EXPECT_EQ(0600u, ModeOf(dir.File("new")));
  EXPECT_EQ(0600u, ModeOf(existing));
  EXPECT_EQ("old content", ReadWholeFile(existing)) << "opening empties nothing";
  EXPECT_EQ("", ReadWholeFile(dir.File("new")));
}

TEST(OwnRegularFileTest, RefusesAnythingButTheCallersOwnRegularFile) {
  struct Case {
    const char* name;
    std::function<void(ScopedTempDir&, const std::string&)> plant;
    const char* reason;
  };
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
    for (OwnFileOpen how : {OwnFileOpen::kRead, OwnFileOpen::kWrite, OwnFileOpen::kEnsure}) {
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
      if (PathExists(dir.File("target"))) {
        EXPECT_EQ("precious", ReadWholeFile(dir.File("target")));
      }
    }
  }
}

TEST(OwnRegularFileTest, RefusesAnotherUsersFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can plant a file of another user";
  ScopedTempDir dir;
  const std::string planted = dir.Write("mail.$$$", "theirs");
  ASSERT_EQ(0, ::chmod(planted.c_str(), 0666));
  ASSERT_EQ(0, ::chown(planted.c_str(), 65534, 65534));
  std::string reason;
  EXPECT_FALSE(OpenOwnRegularFile(planted, OwnFileOpen::kWrite, reason).valid());
  EXPECT_EQ("owned by another user", reason);
  EXPECT_EQ("theirs", ReadWholeFile(planted));
  EXPECT_EQ(0666u, ModeOf(planted));
}

TEST(CopyFileOverTest, CopiesTheBytesExactly) {
  ScopedTempDir dir;
  std::string content = "line\r\nlone\rlf\n\0\x1a\xff"s;
  content += std::string(200000, 'z');  // more than one block
  const std::string source = dir.Write("letter.txt", content);
  const std::string target = dir.Write("mail.$$$", std::string(300000, 'o'));
  std::string reason;
  FileHandle out = OpenOwnRegularFile(target, OwnFileOpen::kWrite, reason);
  EXPECT_EQ(0, CopyFileOver(OpenFileForReading(source).get(), out.get()));
  EXPECT_EQ(content, ReadWholeFile(target));
}

TEST(CopyFileOverTest, TheTargetItselfThroughAnyPathIsLeftAsItStands) {
  ScopedTempDir dir;
  const std::string target = dir.Write("mail.$$$", "kept message\n");
  ASSERT_EQ(0, ::symlink(target.c_str(), dir.File("link").c_str()));
  ASSERT_EQ(0, ::link(target.c_str(), dir.File("hard").c_str()));
  std::string reason;
  FileHandle out = OpenOwnRegularFile(target, OwnFileOpen::kWrite, reason);
  for (const char* name : {"mail.$$$", "link", "hard"}) {
    EXPECT_EQ(0, CopyFileOver(OpenFileForReading(dir.File(name)).get(), out.get())) << name;
    EXPECT_EQ("kept message\n", ReadWholeFile(target)) << name;
  }
}

TEST(DeleteFileTest, RemovesALinkNotItsTarget) {
  ScopedTempDir dir;
  const std::string target = dir.Write("target", "x");
  ASSERT_EQ(0, ::symlink(target.c_str(), dir.File("link").c_str()));
  EXPECT_TRUE(DeleteFile(dir.File("link")));
  EXPECT_EQ("target", dir.Listing());
  EXPECT_FALSE(DeleteFile(dir.File("link")));
}

}  // namespace
}  // namespace quillpost
