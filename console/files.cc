#include "console/files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace quillpost {

namespace {

constexpr size_t kBlock = 64 * 1024;
constexpr char kCtrlZ = 26;

volatile sig_atomic_t g_interrupted = 0;
void NoteInterrupt(int) { g_interrupted = 1; }

// The held lock's path, for a signal handler that may not allocate or lock.
char g_lock_path[4096];
volatile sig_atomic_t g_lock_held = 0;

// Ctrl+C ends the copy of standard input instead of the run, while the copy lasts.
class InterruptEndsCopy {
 public:
  InterruptEndsCopy() {
    g_interrupted = 0;
    struct sigaction sa {};
    sa.sa_handler = NoteInterrupt;
    ::sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no restart: a blocked read must return
    ::sigaction(SIGINT, &sa, &old_);
  }
  ~InterruptEndsCopy() { ::sigaction(SIGINT, &old_, nullptr); }
  InterruptEndsCopy(const InterruptEndsCopy&) = delete;
  InterruptEndsCopy& operator=(const InterruptEndsCopy&) = delete;

 private:
  struct sigaction old_;
};

}  // namespace

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

bool FileHandle::Close() {
  if (fd_ < 0) return true;
  int r = ::close(fd_);
  fd_ = -1;
  return r == 0;
}

FileHandle OpenFileForReading(const std::string& path) {
  FileHandle handle(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (handle.valid() && (::fstat(handle.get(), &st) != 0 || S_ISDIR(st.st_mode))) {
    handle.Close();
    errno = EISDIR;
  }
  return handle;
}

FileHandle OpenForReading(const std::string& path) {
  return FileHandle(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
}

FileHandle CreatePrivateFile(const std::string& path) {
  FileHandle handle(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (handle.valid() && ::fchmod(handle.get(), 0600) != 0) {
    int err = errno;
    handle.Close();
    errno = err;
  }
  return handle;
}

long ReadSome(int fd, char* buffer, size_t size) {
  ssize_t n;
  do {
    n = ::read(fd, buffer, size);
  } while (n < 0 && errno == EINTR);
  return static_cast<long>(n);
}

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

int CopyFileOver(const std::string& source, const std::string& target) {
  FileHandle in = OpenFileForReading(source);
  if (!in.valid()) return errno;
  FileHandle out = CreatePrivateFile(target);
  if (!out.valid()) return errno;
  std::vector<char> buffer(kBlock);
  for (;;) {
    long n = ReadSome(in.get(), buffer.data(), buffer.size());
    if (n < 0) return errno;
    if (n == 0) break;
    if (!WriteAll(out.get(), buffer.data(), static_cast<size_t>(n))) return errno;
  }
  return out.Close() ? 0 : errno;
}

int CopyStandardInput(int target_fd) {
  InterruptEndsCopy guard;
  std::vector<char> buffer(kBlock);
  for (;;) {
    ssize_t n = ::read(0, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) {
        if (g_interrupted) return 0;
        continue;
      }
      return errno;
    }
    if (n == 0) return 0;
    size_t keep = static_cast<size_t>(n);
    bool ends = false;
    for (size_t i = 0; i < keep; ++i) {
      if (buffer[i] == kCtrlZ) {
        keep = i;
        ends = true;
        break;
      }
    }
    if (!WriteAll(target_fd, buffer.data(), keep)) return errno;
    if (ends || g_interrupted) return 0;
  }
}

bool IsSymbolicLink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool DeleteFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

RunLock::Result RunLock::Take(const std::string& lock_path, int wait_seconds) {
  if (Held()) return Result::kTaken;
  const int attempts = wait_seconds * 10 + 1;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (attempt > 0) {
      struct timespec ts {
        0, 100 * 1000000L
      };
      ::nanosleep(&ts, nullptr);
    }
    FileHandle handle(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!handle.valid()) return Result::kFailed;
    if (::flock(handle.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK) return Result::kFailed;
      continue;
    }
    // The holder before us removes the file as it lets go; a lock on a removed file is no
    // claim on the path, so check that we hold the file that is there now.
    struct stat held, now;
    if (::fstat(handle.get(), &held) != 0) return Result::kFailed;
    if (::stat(lock_path.c_str(), &now) != 0 || now.st_ino != held.st_ino ||
        now.st_dev != held.st_dev) {
      --attempt;  // not a wait: the path changed hands, take it anew
      continue;
    }
    path_ = lock_path;
    handle_ = std::move(handle);
    if (lock_path.size() < sizeof g_lock_path) {
      lock_path.copy(g_lock_path, lock_path.size());
      g_lock_path[lock_path.size()] = '\0';
      g_lock_held = 1;
    }
    return Result::kTaken;
  }
  return Result::kBusy;
}

void RemoveHeldLockFileOnSignal() {
  if (g_lock_held) ::unlink(g_lock_path);
}

void RunLock::Release() {
  if (!Held()) return;
  g_lock_held = 0;
  ::unlink(path_.c_str());
  handle_.Close();
}

}  // namespace quillpost
