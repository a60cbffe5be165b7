#pragma once

#include <signal.h>

#include <string>

struct termios;

namespace quillpost {

/// Makes writes to a closed pipe or socket, and past the file-size limit, fail with an error
/// instead of ending the process with a signal.
void IgnoreFatalWriteSignals();

/// Makes the signals that end a run (SIGINT, SIGTERM, SIGHUP, SIGQUIT) first put back the
/// terminal mode and remove the lock file registered below, then end the process as the signal
/// would have. Signals ignored at the time of the call stay ignored. Later calls do nothing.
void InstallSignalCleanup();

/// Registers the mode that terminal `fd` must get back should a signal end the run, until
/// ForgetTerminalMode. Installs the cleanup when that has not been done yet.
void RestoreTerminalModeOnSignal(int fd, const struct termios& mode);
void ForgetTerminalMode();

/// Registers the lock file that a signal ending the run removes, until ForgetLockFile. False
/// (and nothing registered) when the path is too long for the handler's fixed buffer.
bool RemoveLockFileOnSignal(const std::string& path);
void ForgetLockFile();

/// While alive, SIGINT no longer ends the run: it makes a blocking read fail with EINTR and is
/// noted for Interrupted(). The handling before is put back at the end.
class InterruptEndsCopy {
 public:
  InterruptEndsCopy();
  ~InterruptEndsCopy();
  InterruptEndsCopy(const InterruptEndsCopy&) = delete;
  InterruptEndsCopy& operator=(const InterruptEndsCopy&) = delete;

  /// Whether SIGINT arrived since this guard began.
  bool Interrupted() const;

 private:
  struct sigaction old_;
};

/// While alive, SIGINT, SIGTERM and SIGHUP (what Ctrl+C, `timeout`, a shutdown and a closed
/// terminal send) no longer end the run at once: each is noted for StopRequested() and makes a
/// waiting read or write fail, so that a delivery ends after the reply in hand and keeps what is
/// left for later. The handling before is put back at the end.
class StopOnSignals {
 public:
  StopOnSignals();
  ~StopOnSignals();
  StopOnSignals(const StopOnSignals&) = delete;
  StopOnSignals& operator=(const StopOnSignals&) = delete;

 private:
  struct sigaction old_[3];
};

/// Whether one of those signals came while a StopOnSignals was alive.
bool StopRequested();

/// While alive, SIGINT and SIGQUIT are ignored, as system() does while its child runs: Ctrl+C
/// belongs to the child, not to the run that waits for it. The handling before is put back at
/// the end.
class IgnoreInterruptsWhileChildRuns {
 public:
  IgnoreInterruptsWhileChildRuns();
  ~IgnoreInterruptsWhileChildRuns();
  IgnoreInterruptsWhileChildRuns(const IgnoreInterruptsWhileChildRuns&) = delete;
  IgnoreInterruptsWhileChildRuns& operator=(const IgnoreInterruptsWhileChildRuns&) = delete;

 private:
  struct sigaction old_int_;
  struct sigaction old_quit_;
};

}  // namespace quillpost
