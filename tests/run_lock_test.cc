/*
 * Tests the run lock, which lets only one run hold a lock file at a time. A claim is taken, busy
 * or failed, and Release or the holder's destruction removes the file. With a second argument of 0
 * a held lock reports busy at once. With 3 the claim waits, here while another thread releases
 * after 300 ms. The file must be created with mode 0600, and a symbolic link in its place must
 * make the claim fail without touching the link's target.
 */
#include "console/run_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/support/scoped_temp_dir.h"

namespace quillpost {
namespace {

using testing::PathExists;
using testing::ReadWholeFile;
using testing::ScopedTempDir;

// Uses lstat so a link is reported as itself, and keeps only the permission bits.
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
  // An empty listing shows that the holder's destructor removed the lock file.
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
  // The file exists because the waiting claim now owns it, so a third claim that does not wait
  // finds it busy.
  EXPECT_TRUE(PathExists(lock)) << "the new holder's lock file is there";
  RunLock third;
  EXPECT_EQ(RunLock::Result::kBusy, third.Take(lock, 0));
}

TEST(RunLockTest, MissingDirectoryFails) {
  ScopedTempDir dir;
  RunLock lock;
  // The lock's directory does not exist, so the claim fails even with a wait instead of reporting
  // busy.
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

}  // namespace
}  // namespace quillpost
