#include "console/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "console/signals.h"

namespace quillpost {

namespace {

constexpr size_t kBlock = 64 * 1024;

}  // namespace

FileHandle OpenNonDirectoryForReading(const std::string& path) {
  FileHandle handle(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (handle.valid() && (::fstat(handle.get(), &st) != 0 || S_ISDIR(st.st_mode))) {
    handle.Close();
    errno = EISDIR;
  }
  return handle;
}

FileHandle OpenOwnRegularFile(const std::string& path, OwnFileOpen how, std::string& reason) {
  reason.clear();
  // O_NONBLOCK: opening a FIFO must not wait for a writer or reader; O_NOFOLLOW: a link planted
  // at the path is refused (ELOOP) instead of written through. Nothing is emptied before the
  // checks below: a planted file must not lose its content either.
  int flags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  switch (how) {
    case OwnFileOpen::kRead:
      flags |= O_RDONLY;
      break;
    case OwnFileOpen::kWrite:
      flags |= O_WRONLY | O_CREAT;
      break;
    case OwnFileOpen::kEnsure:
      flags |= O_RDONLY | O_CREAT;
      break;
  }
  FileHandle handle(::open(path.c_str(), flags, 0600));
  struct stat st;
  if (!handle.valid()) {
    int err = errno;
    // A FIFO without a reader refuses a non-blocking open for writing with ENXIO.
    bool special = err == ENXIO && ::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
    reason = special ? "not a regular file" : std::strerror(err);
    return handle;
  }
  if (::fstat(handle.get(), &st) != 0) {
    reason = std::strerror(errno);
  } else if (S_ISDIR(st.st_mode)) {
    reason = std::strerror(EISDIR);
  } else if (!S_ISREG(st.st_mode)) {
    reason = "not a regular file";
  } else if (st.st_uid != ::geteuid()) {
    reason = "owned by another user";
  } else if ((st.st_mode & 077) != 0 && ::fchmod(handle.get(), 0600) != 0) {
    reason = std::strerror(errno);
  } else {
    int fl = ::fcntl(handle.get(), F_GETFL);
    if (fl >= 0) ::fcntl(handle.get(), F_SETFL, fl & ~O_NONBLOCK);
    return handle;
  }
  handle.Close();
  return handle;
}

bool SameFile(int fd_a, int fd_b) {
  struct stat a, b;
  return ::fstat(fd_a, &a) == 0 && ::fstat(fd_b, &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

bool Truncate(int fd) {
  // An empty file is left alone: on ext4 a truncation to nothing marks the file for writing to
  // disk at once when it is closed (for files replaced in place), which costs a large message a
  // flush at the close and its blocks freed at the delete.
  struct stat st;
  if (::fstat(fd, &st) == 0 && st.st_size == 0) return true;
  int r;
  while ((r = ::ftruncate(fd, 0)) != 0 && errno == EINTR) {
  }
  return r == 0;
}

long long FileSize(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

namespace {

void FillStamp(const struct stat& st, FileStamp& stamp) {
  stamp.device = st.st_dev;
  stamp.inode = st.st_ino;
  stamp.size = st.st_size;
  stamp.modified_seconds = st.st_mtim.tv_sec;
  stamp.modified_nanoseconds = st.st_mtim.tv_nsec;
  stamp.changed_seconds = st.st_ctim.tv_sec;
  stamp.changed_nanoseconds = st.st_ctim.tv_nsec;
}

}  // namespace

bool StampOf(int fd, FileStamp& stamp) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  FillStamp(st, stamp);
  return true;
}

bool StampOf(const std::string& path, FileStamp& stamp) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  FillStamp(st, stamp);
  return true;
}

bool HoldsSomething(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
         st.st_size > 0;
}

FileHandle OpenRegularFileForReading(const std::string& path, std::string& reason) {
  // Non-blocking, so that a FIFO without a writer cannot hold the run; made blocking again once
  // it is known to be a regular file.
  FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st;
  if (!file.valid() || ::fstat(file.get(), &st) != 0) {
    reason = std::strerror(errno);
    return FileHandle();
  }
  if (S_ISDIR(st.st_mode)) {
    reason = std::strerror(errno = EISDIR);
    return FileHandle();
  }
  if (!S_ISREG(st.st_mode)) {
    reason = "not a regular file";
    errno = 0;
    return FileHandle();
  }
  ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
  return file;
}

bool Rewind(int fd) { return ::lseek(fd, 0, SEEK_SET) == 0; }

bool SeekTo(int fd, std::uint64_t offset) {
  const auto to = static_cast<off_t>(offset);
  return to >= 0 && ::lseek(fd, to, SEEK_SET) == to;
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

int CopyFileOver(int source_fd, int target_fd, const CopyWatcher& watcher) {
  // Resending a kept message names the message file itself: emptying the target first would
  // destroy the very text to be sent.
  if (SameFile(source_fd, target_fd)) return 0;
  if (!Truncate(target_fd)) return errno;
  return CopyRestOfFile(source_fd, target_fd, watcher);
}

int CopyRestOfFile(int source_fd, int target_fd, const CopyWatcher& watcher) {
  std::vector<char> buffer(kBlock);
  for (;;) {
    long n = ReadSome(source_fd, buffer.data(), buffer.size());
    if (n < 0) return errno;
    if (n == 0) return 0;
    if (!WriteAll(target_fd, buffer.data(), static_cast<size_t>(n))) return errno;
    if (watcher) watcher(buffer.data(), static_cast<size_t>(n));
  }
}

InputCopy CopyStandardInput(int target_fd, const CopyWatcher& watcher) {
  InputCopy result;
  // At a terminal Ctrl+C means "that is all"; from a pipe or a file it means "cancel", and the
  // run ends as on any fatal signal, sending nothing half read.
  std::optional<InterruptEndsCopy> guard;
  if (::isatty(0)) guard.emplace();
  std::vector<char> buffer(kBlock);
  for (;;) {
    ssize_t n = ::read(0, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) {
        if (guard && guard->Interrupted()) return result;
        continue;
      }
      result.read_error = errno;
      return result;
    }
    if (n == 0) return result;
    if (!WriteAll(target_fd, buffer.data(), static_cast<size_t>(n))) {
      result.write_error = errno;
      return result;
    }
    if (watcher) watcher(buffer.data(), static_cast<size_t>(n));
    if (guard && guard->Interrupted()) return result;
  }
}

bool DeleteFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

bool PathExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace quillpost
