#include "console/process.h"

#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>

#include "console/files.h"
#include "console/signals.h"

extern char** environ;

namespace quillpost {

namespace {

bool g_stdin_closed = false;

// Returns false when the program could not be started at all; `status` gets its wait status.
bool SpawnAndWait(const char* file, char* const argv[], int& status) {
  // The child inherits the mask; setting it around the start keeps this process's own files
  // unaffected, and there is only one thread to see the change.
  mode_t old_mask = ::umask(077);
  IgnoreInterruptsWhileChildRuns ignore_interrupts;
  // The child gets back the default handling of what this process ignores or catches.
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  sigset_t defaults;
  ::sigemptyset(&defaults);
  ::sigaddset(&defaults, SIGINT);
  ::sigaddset(&defaults, SIGQUIT);
  ::sigaddset(&defaults, SIGPIPE);
  ::sigaddset(&defaults, SIGXFSZ);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid;
  int err = ::posix_spawnp(&pid, file, nullptr, &attr, argv, environ);
  ::posix_spawnattr_destroy(&attr);
  ::umask(old_mask);
  status = 0;
  if (err == 0) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  return err == 0;
}

}  // namespace

bool StandardOutputIsTerminal() { return ::isatty(1) == 1; }

std::string LocaleCharset() {
  locale_t user = ::newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
  if (user == static_cast<locale_t>(0)) return "ANSI_X3.4-1968";
  std::string codeset = ::nl_langinfo_l(CODESET, user);
  ::freelocale(user);
  return codeset;
}

long ProcessId() { return static_cast<long>(::getpid()); }

void EnsureStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (fd == 0) g_stdin_closed = true;
    int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

bool StandardInputWasClosed() { return g_stdin_closed; }

bool RunEditor(const std::string& editor, const std::string& path) {
  std::string program = editor;
  std::string file = path;
  char* direct[] = {program.data(), file.data(), nullptr};
  int status;
  if (!editor.empty() && SpawnAndWait(program.data(), direct, status)) return true;
  std::string shell = "/bin/sh";
  std::string dash_c = "-c";
  std::string command = editor + " \"$1\"";
  std::string name = "sh";
  char* through_shell[] = {shell.data(), dash_c.data(), command.data(),
                           name.data(),  file.data(),   nullptr};
  if (!SpawnAndWait(shell.data(), through_shell, status)) return false;
  // The shell's own answers for a command it could not find or could not execute.
  bool refused = WIFEXITED(status) && (WEXITSTATUS(status) == 126 || WEXITSTATUS(status) == 127);
  return !refused;
}

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline`, at least 0; -1 (no limit) without one.
int MillisecondsLeft(const std::optional<Clock::time_point>& deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
  return static_cast<int>(std::max<long long>(0, std::min<long long>(left.count(), 1 << 30)));
}

bool HasControllingTerminal() {
  FileHandle tty(::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC));
  return tty.valid();
}

}  // namespace

void ForbidCoreDumps() { ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }

CommandResult FirstOutputLine(const std::string& command, int seconds, SecretString& line) {
  line.clear();
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return CommandResult::kFailed;
  FileHandle reader(pipe_fds[0]);
  FileHandle writer(pipe_fds[1]);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, writer.get(), STDOUT_FILENO);
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  sigset_t defaults;
  ::sigemptyset(&defaults);
  ::sigaddset(&defaults, SIGPIPE);
  ::sigaddset(&defaults, SIGXFSZ);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGDEF;
  // Without a terminal (cron, a script) the command and everything it starts form a group of
  // their own, which a time limit ends as a whole. At a terminal it stays in the foreground
  // group, so that it may ask there (as `timeout --foreground` does); then only the command
  // itself is ended.
  const bool own_group = !HasControllingTerminal();
  if (own_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    ::posix_spawnattr_setpgroup(&attr, 0);
  }
  ::posix_spawnattr_setflags(&attr, flags);
  std::string shell = "/bin/sh";
  std::string dash_c = "-c";
  std::string text = command;
  char* argv[] = {shell.data(), dash_c.data(), text.data(), nullptr};
  pid_t pid;
  int err = ::posix_spawn(&pid, shell.data(), &actions, &attr, argv, environ);
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return CommandResult::kFailed;
  // Only the child may hold the writing end now, so the read ends when the child is done.
  writer.Close();
  std::optional<Clock::time_point> deadline;
  if (seconds > 0) deadline = Clock::now() + std::chrono::seconds(seconds);
  CommandResult result = CommandResult::kOk;
  char buffer[512];
  size_t total = 0;
  bool line_ended = false;
  for (;;) {
    struct pollfd p {
      reader.get(), POLLIN, 0
    };
    const int ready = ::poll(&p, 1, MillisecondsLeft(deadline));
    if (ready < 0 && errno == EINTR && !StopRequested()) continue;
    if (ready <= 0) {
      result = ready == 0 ? CommandResult::kTimedOut : CommandResult::kFailed;
      break;
    }
    ssize_t n = ::read(reader.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    total += static_cast<size_t>(n);
    if (total > kMaxCommandOutput) {
      result = CommandResult::kTooLong;
      break;
    }
    for (ssize_t i = 0; i < n && !line_ended; ++i) {
      if (buffer[i] == '\n') {
        line_ended = true;
      } else {
        line.push_back(buffer[i]);
      }
    }
  }
  WipeMemory(buffer, sizeof buffer);
  reader.Close();
  // The command must be done by the deadline too, its output closed or not.
  int status = 0;
  for (;;) {
    if (result != CommandResult::kOk) ::kill(own_group ? -pid : pid, SIGKILL);
    const pid_t done = ::waitpid(pid, &status, result != CommandResult::kOk ? 0 : WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) break;
    if (done == 0) {
      if (MillisecondsLeft(deadline) == 0) {
        result = CommandResult::kTimedOut;
      } else if (StopRequested()) {
        result = CommandResult::kFailed;
      } else {
        ::usleep(10000);
      }
    }
  }
  if (result == CommandResult::kOk) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && !line.empty()) return result;
    result = CommandResult::kFailed;
  }
  line.clear();
  return result;
}

}  // namespace quillpost
