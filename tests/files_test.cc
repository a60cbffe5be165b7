#include "console/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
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

TEST(CreatePrivateFileTest, NewAndExistingFilesArePrivate) {
  ScopedTempDir dir;
  const mode_t old_mask = ::umask(0);
  {
    FileHandle created = CreatePrivateFile(dir.File("new"));
    ASSERT_TRUE(created.valid());
  }
  const std::string existing = dir.Write("existing", "old content");
  ASSERT_EQ(0, ::chmod(existing.c_str(), 0644));
  {
    FileHandle reopened = CreatePrivateFile(existing);
    ASSERT_TRUE(reopened.valid());
    ASSERT_TRUE(WriteAll(reopened.get(), "new", 3));
  }
  ::umask(old_mask);
  EXPECT_EQ(0600u, ModeOf(dir.File("new")));
  EXPECT_EQ(0600u, ModeOf(existing));
  EXPECT_EQ("new", ReadWholeFile(existing)) << "the old content is gone";
}

TEST(CreatePrivateFileTest, RefusesASymbolicLink) {
  ScopedTempDir dir;
  const std::string target = dir.Write("target", "precious");
  const std::string link = dir.File("mail.$$$");
  ASSERT_EQ(0, ::symlink(target.c_str(), link.c_str()));
  FileHandle handle = CreatePrivateFile(link);
  EXPECT_FALSE(handle.valid());
  EXPECT_EQ(ELOOP, errno);
  EXPECT_EQ("precious", ReadWholeFile(target));
  EXPECT_EQ(0600u, ModeOf(target) & 0600u);
}

TEST(CreatePrivateFileTest, RefusesADanglingLink) {
  ScopedTempDir dir;
  const std::string link = dir.File("mail.$$$");
  ASSERT_EQ(0, ::symlink(dir.File("planted").c_str(), link.c_str()));
  EXPECT_FALSE(CreatePrivateFile(link).valid());
  EXPECT_FALSE(PathExists(dir.File("planted"))) << "nothing is created through the link";
}

TEST(CopyFileOverTest, CopiesTheBytesExactly) {
  ScopedTempDir dir;
  std::string content = "line\r\nlone\rlf\n\0\x1a\xff"s;
  content += std::string(200000, 'z');  // more than one block
  const std::string source = dir.Write("letter.txt", content);
  const std::string target = dir.Write("mail.$$$", std::string(300000, 'o'));
  EXPECT_EQ(0, CopyFileOver(source, target));
  EXPECT_EQ(content, ReadWholeFile(target));
  EXPECT_EQ(0600u, ModeOf(target));
}

TEST(CopyFileOverTest, FailuresGiveTheErrorNumber) {
  ScopedTempDir dir;
  const std::string target = dir.Write("mail.$$$", "old message");
  EXPECT_EQ(ENOENT, CopyFileOver(dir.File("missing"), target));
  EXPECT_EQ(EISDIR, CopyFileOver(dir.path(), target));
  EXPECT_EQ("old message", ReadWholeFile(target)) << "a failed source leaves the target alone";
  const std::string source = dir.Write("letter.txt", "x");
  EXPECT_EQ(ENOENT, CopyFileOver(source, dir.File("gone/mail.$$$")));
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
