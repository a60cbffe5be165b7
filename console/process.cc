#include "console/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace quillpost
