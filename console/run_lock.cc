#include "console/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "console/signals.h"

namespace quillpost {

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
    RemoveLockFileOnSignal(lock_path);
    return Result::kTaken;
  }
  return Result::kBusy;
}

void RunLock::Release() {
  if (!Held()) return;
  ForgetLockFile();
  ::unlink(path_.c_str());
  handle_.Close();
}

}  // namespace quillpost
