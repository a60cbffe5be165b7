/*
 * Tests what the end routines do with the run's temporary message file and its ".lock" file. Each
 * test builds a RunFixture, sometimes takes the lock, writes the message as "mail.$$$" (the file
 * TempFileName names), then runs AbortProgram or FinishProgram through f.Call. It then checks the
 * exit code, the printed text and what is left in the temp directory.
 */
#include "app/end_routines.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/run_fixture.h"

namespace quillpost {
namespace {

using testing::PathExists;
using testing::ReadWholeFile;
using testing::RunFixture;

TEST(AbortProgramTest, KeepsTheMessageAndLetsGoOfTheLock) {
  RunFixture f;
  ASSERT_EQ(RunLock::Result::kTaken,
            f.run.MessageLock.Take(f.run.SettingsForStartUp().TempFileName + ".lock", 0));
  f.temp.Write("mail.$$$", "message");
  // Abort returns 1 and, unlike a normal finish, leaves the message file in place.
  EXPECT_EQ(1, f.Call([](quillpost::Run& run) { AbortProgram(run, "nothing to send!"); }));
  EXPECT_EQ("\nAborting program, reason: nothing to send!\n", f.out.str());
  EXPECT_EQ("mail.$$$", f.temp.Listing());
}

TEST(FinishProgramTest, DeletesTheMessage) {
  // The result must not depend on whether this run took the lock first: both passes delete the
  // file and clear the recipients.
  for (bool locked : {false, true}) {
    RunFixture f;
    if (locked) f.run.MessageLock.Take(f.run.SettingsForStartUp().TempFileName + ".lock", 0);
    f.temp.Write("mail.$$$", "message");
    f.run.message.Recipients = {"ann@x.org"};
    EXPECT_EQ(0, f.Call([](quillpost::Run& run) { FinishProgram(run); }));
    EXPECT_EQ("done.\n", f.out.str());
    EXPECT_EQ("", f.temp.Listing());
    EXPECT_TRUE(f.run.message.Recipients.empty());
  }
}

TEST(FinishProgramTest, MissingMessageIsReported) {
  RunFixture f;
  EXPECT_EQ(0, f.Call([](quillpost::Run& run) { FinishProgram(run); }));
  EXPECT_EQ("cannot delete tmp file " + f.run.SettingsForStartUp().TempFileName + ".\ndone.\n",
            f.out.str());
}

// An end that sent nothing keeps the message this run prepared, and says where it is.
TEST(FinishProgramTest, UndeliveredMessageIsKept) {
  RunFixture f;
  ASSERT_EQ(RunLock::Result::kTaken,
            f.run.MessageLock.Take(f.run.SettingsForStartUp().TempFileName + ".lock", 0));
  f.temp.Write("mail.$$$", "prepared");
  // Passing 1 makes the finish return 1, keep the file with its contents, and still remove the
  // lock file.
  EXPECT_EQ(1, f.Call([](quillpost::Run& run) { FinishProgram(run, 1); }));
  EXPECT_EQ("message kept in " + f.run.SettingsForStartUp().TempFileName + ".\ndone.\n",
            f.out.str());
  EXPECT_EQ("prepared", ReadWholeFile(f.run.SettingsForStartUp().TempFileName));
  EXPECT_FALSE(PathExists(f.run.SettingsForStartUp().TempFileName + ".lock"));
}

// Another run's message is never removed.
TEST(FinishProgramTest, LeavesAMessageThatAnotherRunHolds) {
  RunFixture f;
  RunLock other;
  ASSERT_EQ(RunLock::Result::kTaken,
            other.Take(f.run.SettingsForStartUp().TempFileName + ".lock", 0));
  f.temp.Write("mail.$$$", "the other run's message");
  // Because the other lock stays held, the message counts as not deletable, and the output is the
  // same as for a missing file.
  EXPECT_EQ(0, f.Call([](quillpost::Run& run) { FinishProgram(run); }));
  EXPECT_EQ("cannot delete tmp file " + f.run.SettingsForStartUp().TempFileName + ".\ndone.\n",
            f.out.str());
  EXPECT_TRUE(PathExists(f.run.SettingsForStartUp().TempFileName));
  EXPECT_TRUE(other.Held());
  EXPECT_TRUE(PathExists(f.run.SettingsForStartUp().TempFileName + ".lock"));
}

}  // namespace
}  // namespace quillpost
