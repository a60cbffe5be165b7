/*
 * Tests the signal handling around a run. After InstallSignalCleanup, a fatal signal removes a
 * held lock file and still ends the process. InterruptEndsCopy records Ctrl-C instead of letting
 * it end the process. IgnoreInterruptsWhileChildRuns ignores SIGINT and SIGQUIT while it lives.
 * Both guards restore the earlier SIGINT handler when they end.
 */
#include "console/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "console/run_lock.h"
#include "tests/support/scoped_temp_dir.h"

namespace quillpost {
namespace {

using testing::PathExists;
using testing::ScopedTempDir;

// The handler that SIGINT has now.
void (*InterruptHandler())(int) {
  struct sigaction current;
  ::sigaction(SIGINT, nullptr, &current);
  return current.sa_handler;
}

// A run ended by a signal leaves no lock file behind, and still ends by that signal.
TEST(SignalCleanupTest, FatalSignalRemovesTheHeldLockFile) {
  ScopedTempDir dir;
  const std::string lock = dir.File("mail.$$$.lock");
  // The pipe tells the parent when the child holds the lock, so SIGTERM is not sent before the
  // file exists.
  int ready[2];
  ASSERT_EQ(0, ::pipe(ready));
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit so the test framework's exit handling runs only in the parent.
  if (child == 0) {
    InstallSignalCleanup();
    RunLock held;
    if (held.Take(lock, 0) != RunLock::Result::kTaken) ::_exit(2);
    (void)!::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte;
  // The parent closed its write end first, so if the child exits without writing, read returns 0
  // instead of blocking.
  ASSERT_EQ(1, ::read(ready[0], &byte, 1)) << "the child never took the lock";
  ::close(ready[0]);
  EXPECT_TRUE(PathExists(lock));
  ::kill(child, SIGTERM);
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  // The child must still end by SIGTERM itself, which shows the cleanup let the signal end the
  // process after removing the file.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
  EXPECT_FALSE(PathExists(lock));
}

TEST(InterruptEndsCopyTest, CtrlCIsNotedInsteadOfEndingTheProcess) {
  void (*before)(int) = InterruptHandler();
  {
    InterruptEndsCopy guard;
    EXPECT_FALSE(guard.Interrupted());
    ::raise(SIGINT);
    EXPECT_TRUE(guard.Interrupted());
  }
  EXPECT_EQ(before, InterruptHandler()) << "the handling before is put back";
  InterruptEndsCopy next;
  EXPECT_FALSE(next.Interrupted()) << "each guard starts afresh";
}

TEST(IgnoreInterruptsWhileChildRunsTest, CtrlCAndQuitAreIgnoredUntilTheEnd) {
  void (*before)(int) = InterruptHandler();
  {
    IgnoreInterruptsWhileChildRuns guard;
    ::raise(SIGINT);
    ::raise(SIGQUIT);
    EXPECT_EQ(SIG_IGN, InterruptHandler());
  }
  EXPECT_EQ(before, InterruptHandler());
}

}  // namespace
}  // namespace quillpost
