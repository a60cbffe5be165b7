#include "console/signals.h"

#include <termios.h>
#include <unistd.h>

namespace quillpost {

namespace {

// The handlers may not allocate or lock: what they need sits in fixed storage, and each flag is
// set only after the data it guards is complete.
int g_raw_fd = -1;
struct termios g_saved_mode;
volatile sig_atomic_t g_raw_active = 0;

char g_lock_path[4096];
volatile sig_atomic_t g_lock_held = 0;

volatile sig_atomic_t g_interrupted = 0;
volatile sig_atomic_t g_stop = 0;

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

void CleanUpAndRedeliver(int sig) {
  if (g_raw_active) ::tcsetattr(g_raw_fd, TCSANOW, &g_saved_mode);
  if (g_lock_held) ::unlink(g_lock_path);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void NoteInterrupt(int) { g_interrupted = 1; }

void NoteStop(int) { g_stop = 1; }

}  // namespace

void IgnoreFatalWriteSignals() {
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
}

void InstallSignalCleanup() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    struct sigaction old;
    ::sigaction(sig, nullptr, &old);
    if (old.sa_handler == SIG_IGN) continue;  // ignored signals stay ignored
    struct sigaction sa {};
    sa.sa_handler = CleanUpAndRedeliver;
    ::sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
  }
}

void RestoreTerminalModeOnSignal(int fd, const struct termios& mode) {
  InstallSignalCleanup();
  g_raw_active = 0;
  g_raw_fd = fd;
  g_saved_mode = mode;
  g_raw_active = 1;
}

void ForgetTerminalMode() { g_raw_active = 0; }

bool RemoveLockFileOnSignal(const std::string& path) {
  g_lock_held = 0;
  if (path.size() >= sizeof g_lock_path) return false;
  path.copy(g_lock_path, path.size());
  g_lock_path[path.size()] = '\0';
  g_lock_held = 1;
  return true;
}

void ForgetLockFile() { g_lock_held = 0; }

InterruptEndsCopy::InterruptEndsCopy() {
  g_interrupted = 0;
  struct sigaction sa {};
  sa.sa_handler = NoteInterrupt;
  ::sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no restart: a blocked read must return
  ::sigaction(SIGINT, &sa, &old_);
}

InterruptEndsCopy::~InterruptEndsCopy() { ::sigaction(SIGINT, &old_, nullptr); }

bool InterruptEndsCopy::Interrupted() const { return g_interrupted != 0; }

StopOnSignals::StopOnSignals() {
  struct sigaction sa {};
  sa.sa_handler = NoteStop;
  ::sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no restart: a waiting call must return and look at the flag
  for (size_t i = 0; i < 3; ++i) {
    ::sigaction(kStopSignals[i], nullptr, &old_[i]);
    // A signal ignored when the run began (nohup) stays ignored.
    if (old_[i].sa_handler != SIG_IGN) ::sigaction(kStopSignals[i], &sa, nullptr);
  }
}

StopOnSignals::~StopOnSignals() {
  for (size_t i = 0; i < 3; ++i) ::sigaction(kStopSignals[i], &old_[i], nullptr);
}

bool StopRequested() { return g_stop != 0; }

IgnoreInterruptsWhileChildRuns::IgnoreInterruptsWhileChildRuns() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGINT, &ignore, &old_int_);
  ::sigaction(SIGQUIT, &ignore, &old_quit_);
}

IgnoreInterruptsWhileChildRuns::~IgnoreInterruptsWhileChildRuns() {
  ::sigaction(SIGINT, &old_int_, nullptr);
  ::sigaction(SIGQUIT, &old_quit_, nullptr);
}

}  // namespace quillpost
