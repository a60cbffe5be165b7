/*
 * Opens a pseudo-terminal pair for keyboard tests and types keys into its master from a helper
 * thread. Type first joins any earlier typist. The new thread then checks the slave's mode every
 * millisecond for up to ten seconds and writes the keys only once ICANON is cleared. If that never
 * happens, nothing is typed. The destructor joins the typist before closing both ends.
 */
#include "tests/support/pseudo_terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace quillpost::testing {

namespace {

// Waits, within a generous bound, for a condition that the reader thread brings about.
template <typename Condition>
bool AwaitCondition(Condition condition) {
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace

PseudoTerminal::PseudoTerminal() {
  // grantpt and unlockpt must succeed before the slave named by ptsname can be opened.
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
    ADD_FAILURE() << "cannot open a pseudo-terminal";
    return;
  }
  slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_ < 0) {
    ADD_FAILURE() << "cannot open the pseudo-terminal's slave";
    return;
  }
  struct termios mode;
  ::tcgetattr(slave_, &mode);
  // Clearing these stops CR and LF translation, XON/XOFF flow control and bit stripping, so typed
  // bytes arrive unchanged.
  mode.c_iflag &= ~(ICRNL | INLCR | IGNCR | IXON | IXOFF | ISTRIP);
  // Control keys reach the reader as bytes instead of raising signals.
  mode.c_lflag &= ~(ISIG | IEXTEN);
  mode.c_lflag |= ICANON | ECHO;
  ::tcsetattr(slave_, TCSANOW, &mode);
}

PseudoTerminal::~PseudoTerminal() {
  // Joining first keeps the typist from writing to a descriptor already closed.
  WaitTyped();
  if (slave_ >= 0) ::close(slave_);
  if (master_ >= 0) ::close(master_);
}

bool PseudoTerminal::CanonicalWithEcho() const {
  struct termios mode;
  if (::tcgetattr(slave_, &mode) != 0) return false;
  return (mode.c_lflag & (ICANON | ECHO)) == (ICANON | ECHO);
}

void PseudoTerminal::Type(std::string keys) {
  WaitTyped();
  typist_ = std::thread([this, keys = std::move(keys)] {
    const int slave = slave_;
    bool raw = AwaitCondition([slave] {
      struct termios mode;
      return ::tcgetattr(slave, &mode) == 0 && (mode.c_lflag & ICANON) == 0;
    });
    if (!raw) return;
    // A short write counts as a failure; the rest is not retried.
    if (::write(master_, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) {
      ADD_FAILURE() << "cannot type on the pseudo-terminal";
    }
  });
}

void PseudoTerminal::WaitTyped() {
  if (typist_.joinable()) typist_.join();
}

}  // namespace quillpost::testing
