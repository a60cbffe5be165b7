#include "app/credentials.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "console/file_handle.h"
#include "tests/support/pseudo_terminal.h"
#include "tests/support/run_fixture.h"
#include "tests/support/scoped_temp_dir.h"

namespace quillpost {
namespace {

using testing::PseudoTerminal;
using testing::RunFixture;

struct SourceCase {
  const char* name;
  std::string password_command;
  std::string password;
  // Expected:
  bool obtained;
  std::string secret;
  std::string failure;
};

void PrintTo(const SourceCase& c, std::ostream* os) { *os << c.name; }

class SecretSourceTest : public ::testing::TestWithParam<SourceCase> {};

TEST_P(SecretSourceTest, TakesTheFirstSourceThatIsSet) {
  const SourceCase& c = GetParam();
  RunFixture f;  // no terminal
  Settings& settings = f.run.SettingsForStartUp();
  settings.User = "ann";
  settings.PasswordCommand = c.password_command;
  settings.Password = c.password;
  SecretString secret;
  std::string failure;
  EXPECT_EQ(c.obtained, ObtainSecret(f.run, secret, failure));
  EXPECT_EQ(c.secret, secret.view());
  EXPECT_EQ(c.failure, failure);
  // Whatever the command printed stays out of every message.
  EXPECT_EQ(std::string::npos, f.out.str().find("leak"));
  EXPECT_EQ(std::string::npos, failure.find("leak"));
}

const std::string kNoCommand = "cannot get the password from passwordcommand.";

INSTANTIATE_TEST_SUITE_P(
    Sources, SecretSourceTest,
    ::testing::Values(
        SourceCase{"CommandsFirstLine", "printf 'from command\\nsecond line\\n'", "in file", true,
                   "from command", ""},
        SourceCase{"CommandLineWithCrLf", "printf 'tok\\r\\n'", "", true, "tok", ""},
        SourceCase{"CommandWithoutLineEnd", "printf 'tok'", "", true, "tok", ""},
        SourceCase{"CommandThatFails", "echo leak; exit 3", "in file", false, "", kNoCommand},
        SourceCase{"CommandWithEmptyFirstLine", "printf '\\nleak\\n'", "", false, "", kNoCommand},
        SourceCase{"CommandWithNoOutput", "true", "", false, "", kNoCommand},
        SourceCase{"CommandThatIsNotFound", "/nonexistent/leak", "", false, "", kNoCommand},
        // Up to 16 KiB are read to the end, so the command is not cut off by a closed pipe.
        SourceCase{"ManyLinesAreReadToTheEnd", "yes leak | head -n 3000", "", true, "leak", ""},
        SourceCase{"MoreThan16KiBIsNoSecret", "yes leak | head -n 100000", "", false, "",
                   "passwordcommand printed more than 16 KiB."},
        SourceCase{"PasswordSetting", "", "in file", true, "in file", ""},
        SourceCase{"NoSourceAndNoTerminal", "", "", false, "", "no password for ann."}),
    [](const ::testing::TestParamInfo<SourceCase>& info) { return info.param.name; });

TEST(SecretSourceTest, CommandRunsOnlyWhenAsked) {
  RunFixture f;
  const std::string marker = f.temp.File("ran");
  Settings& settings = f.run.SettingsForStartUp();
  settings.User = "ann";
  settings.PasswordCommand = "echo x >> " + marker + "; echo tok";
  SecretString secret;
  std::string failure;
  ASSERT_TRUE(ObtainSecret(f.run, secret, failure));
  EXPECT_EQ("x\n", testing::ReadWholeFile(marker));
}

// A command that takes longer than the time limit is ended, whatever it started, and the
// login gives up after the limit, not after the command.
TEST(SecretSourceTest, CommandHasTheTimeLimit) {
  RunFixture f;
  Settings& settings = f.run.SettingsForStartUp();
  settings.User = "ann";
  settings.NetworkTimeout = 1;
  const std::string marker = f.temp.File("late");
  settings.PasswordCommand = "sleep 3; echo leak > " + marker + "; echo leak";
  SecretString secret;
  std::string failure;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(ObtainSecret(f.run, secret, failure));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));
  EXPECT_EQ("passwordcommand did not finish within 1 seconds.", failure);
  // Without a terminal the shell and its sleep are ended together: nothing runs on. (At a
  // terminal only the shell is, so that a command may ask there.)
  if (FileHandle(::open("/dev/tty", O_RDONLY | O_NOCTTY)).valid()) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_FALSE(testing::PathExists(marker));
}

// The prompt on a terminal: nothing typed is echoed, Backspace works, a line end follows.
TEST(PasswordPromptTest, ReadsWithoutEcho) {
  struct Case {
    const char* name;
    std::string keys;
    bool obtained;
    std::string secret;
  };
  const Case cases[] = {
      {"Typed", "pa ss\r", true, "pa ss"},
      {"BackspaceRubsOut", "pax\x7fss\bs\b\r", true, "pas"},
      {"LongerThanALine", std::string(300, 'k') + "\r", true, std::string(300, 'k')},
      {"EmptyLineIsNoPassword", "\r", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PseudoTerminal pty;
    ASSERT_TRUE(pty.ok());
    RunFixture f;
    quillpost::Run run(f.out, Keyboard(pty.slave(), f.out));
    run.SettingsForStartUp().User = "ann";
    run.SettingsForStartUp().PromptTimeout = 20;
    pty.Type(c.keys);
    SecretString secret;
    std::string failure;
    EXPECT_EQ(c.obtained, ObtainSecret(run, secret, failure));
    pty.WaitTyped();
    EXPECT_EQ(c.secret, secret.view());
    EXPECT_EQ("password for ann: \n", f.out.str());
    EXPECT_EQ(c.obtained ? "" : "no password for ann.", failure);
    EXPECT_TRUE(pty.CanonicalWithEcho()) << "terminal mode not restored";
  }
}

}  // namespace
}  // namespace quillpost
