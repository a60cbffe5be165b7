/*
 * Tests Keyboard against a pseudo terminal: keys are typed into one side while Keyboard reads the
 * slave and echoes into a string stream. Both what a read returns and what it wrote back can then
 * be checked. LineInput collects a line until Enter or its time limit, rubbing out with Backspace
 * or Delete and dropping escape sequences and control codes other than tab. WaitKey returns one
 * unechoed keystroke: 0 for an escape sequence, ' ' when time runs out. After every read, and
 * after a fatal signal during one, the terminal must be back in canonical mode with echo.
 */
#include "console/keyboard.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/pseudo_terminal.h"

namespace quillpost {
namespace {

using testing::PseudoTerminal;

// keys are typed all at once before the read; seconds is the read's limit; line is the expected
// result and echo is what Keyboard must have written back.
struct LineCase {
  const char* name;
  std::string keys;
  int seconds;
  std::string line;
  std::string echo;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class LineInputTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineInputTest, StoresAndEchoesTheTypedLine) {
  const LineCase& c = GetParam();
  PseudoTerminal pty;
  ASSERT_TRUE(pty.ok());
  std::ostringstream echo;
  Keyboard keyboard(pty.slave(), echo);
  pty.Type(c.keys);
  // line starts non-empty, so every case also shows that LineInput replaces it rather than
  // appending to it.
  std::string line = "left over";
  keyboard.LineInput(line, c.seconds);
  pty.WaitTyped();
  EXPECT_EQ(c.line, line);
  EXPECT_EQ(c.echo, echo.str());
  EXPECT_TRUE(pty.CanonicalWithEcho()) << "terminal mode not restored";
}

// Lines that end with Enter do so long before their limit; the others end at a 1 s limit.
INSTANTIATE_TEST_SUITE_P(
    Keys, LineInputTest,
    ::testing::Values(
        LineCase{"EnterAsCarriageReturn", "ann@x.org\r", 5, "ann@x.org", "ann@x.org"},
        LineCase{"EnterAsLineFeed", "Hello there\n", 5, "Hello there", "Hello there"},
        LineCase{"KeysAfterEnterAreNotTaken", "ab\rcd", 5, "ab", "ab"},
        LineCase{"BackspaceRubsOut", "ab\bc\r", 5, "ac", "ab\b \bc"},
        LineCase{"DeleteRubsOut",
                 "ab\x7f"
                 "c\r",
                 5, "ac", "ab\b \bc"},
        LineCase{"BackspaceOnEmptyLineDoesNothing", "\b\x7fx\b\by\r", 5, "y", "x\b \by"},
        LineCase{"CursorKeyIgnored", "a\x1b[Ab\r", 5, "ab", "ab"},
        LineCase{"SequenceWithParametersIgnored", "a\x1b[1;5Cb\x1bOPc\r", 5, "abc", "abc"},
        LineCase{"LoneEscapeIgnored", "a\x1b", 1, "a", "a"},
        LineCase{"ControlCodesIgnoredTabKept", "a\x01\x02\x07\tb\x0c\r", 5, "a\tb", "a\tb"},
        LineCase{"TimeLimitEndsTheLine", "abc", 1, "abc", "abc"},
        LineCase{"NothingTypedInTime", "", 1, "", ""}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return info.param.name; });

// key is the value WaitKey must return for the typed keys, with ' ' meaning nothing arrived in
// time.
struct KeyCase {
  const char* name;
  std::string keys;
  char key;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class WaitKeyTest : public ::testing::TestWithParam<KeyCase> {};

TEST_P(WaitKeyTest, GivesTheFirstKeystroke) {
  const KeyCase& c = GetParam();
  PseudoTerminal pty;
  ASSERT_TRUE(pty.ok());
  std::ostringstream echo;
  Keyboard keyboard(pty.slave(), echo);
  pty.Type(c.keys);
  char key = keyboard.WaitKey(1);
  pty.WaitTyped();
  // Compared as ints so a failure prints codes such as 0 or 27 instead of unprintable characters.
  EXPECT_EQ(static_cast<int>(c.key), static_cast<int>(key));
  EXPECT_EQ("", echo.str()) << "a key is never echoed";
  EXPECT_TRUE(pty.CanonicalWithEcho()) << "terminal mode not restored";
}

INSTANTIATE_TEST_SUITE_P(Keys, WaitKeyTest,
                         ::testing::Values(KeyCase{"Letter", "e", 'e'}, KeyCase{"Enter", "\r", 13},
                                           KeyCase{"CursorKeyIsZero", "\x1b[A", 0},
                                           KeyCase{"FunctionKeyIsZero", "\x1bOP", 0},
                                           KeyCase{"LoneEscape", "\x1b", 27},
                                           KeyCase{"NoKeyInTime", "", ' '}),
                         [](const ::testing::TestParamInfo<KeyCase>& info) {
                           return info.param.name;
                         });

// The whole sequence before 's' is one keystroke read as 0, so the second call gets 's' rather
// than a leftover '[' or 'B'.
TEST(KeyboardTest, AnEscapeSequenceIsOneKeystroke) {
  PseudoTerminal pty;
  ASSERT_TRUE(pty.ok());
  std::ostringstream echo;
  Keyboard keyboard(pty.slave(), echo);
  pty.Type("\x1b[Bs");
  EXPECT_EQ(0, keyboard.WaitKey(1));
  pty.WaitTyped();
  EXPECT_EQ('s', keyboard.WaitKey(1));
}

// A signal that ends the run while a read holds the terminal leaves it as it was.
TEST(KeyboardTest, FatalSignalRestoresTheTerminal) {
  PseudoTerminal pty;
  ASSERT_TRUE(pty.ok());
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::ostringstream echo;
    Keyboard keyboard(pty.slave(), echo);
    std::string line;
    keyboard.LineInput(line, 10);
    ::_exit(0);
  }
  // The child holds a 10 s read; the parent polls every millisecond for up to 5 s until the mode
  // leaves canonical-with-echo, proving the read has switched it before the signal is sent.
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (pty.CanonicalWithEcho() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(pty.CanonicalWithEcho()) << "the read never switched the terminal";
  ::kill(child, SIGTERM);
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  // The child must have died by SIGTERM, not reached _exit, so a restored mode afterwards cannot
  // come from LineInput returning normally.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
  EXPECT_TRUE(pty.CanonicalWithEcho()) << "terminal mode not restored";
}

// With -1 as the terminal, HasTerminal is false: LineInput empties the line and WaitKey gives ' '
// at once instead of waiting their 60 s, and nothing is echoed.
TEST(KeyboardTest, WithoutTerminalBothReadsReturnAtOnce) {
  std::ostringstream echo;
  Keyboard keyboard(-1, echo);
  EXPECT_FALSE(keyboard.HasTerminal());
  auto start = std::chrono::steady_clock::now();
  std::string line = "left over";
  keyboard.LineInput(line, 60);
  EXPECT_EQ("", line);
  EXPECT_EQ(' ', keyboard.WaitKey(60));
  // Far below either limit: nothing was waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ("", echo.str());
}

}  // namespace
}  // namespace quillpost
