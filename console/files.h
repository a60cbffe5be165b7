#pragma once

#include <cstddef>
#include <string>

namespace quillpost {

/// An owned file descriptor, closed on destruction.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle() { Close(); }
  FileHandle(FileHandle&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  /// Closes the descriptor; false when the close reported an error (data may be lost).
  bool Close();

 private:
  int fd_ = -1;
};

/// Opens a file (not a directory) for reading; links are followed. Invalid handle on failure.
FileHandle OpenFileForReading(const std::string& path);

/// Opens a file for reading, never through a symbolic link. Invalid handle and errno on failure.
FileHandle OpenForReading(const std::string& path);

/// Creates or empties a file for writing with mode 0600, never through a symbolic link; an
/// existing file is made private too. Invalid handle and errno on failure.
FileHandle CreatePrivateFile(const std::string& path);

/// Reads up to `size` bytes: the count, 0 at the end, -1 with errno on failure.
long ReadSome(int fd, char* buffer, size_t size);

/// Writes every byte; false with errno on failure.
bool WriteAll(int fd, const char* data, size_t size);

/// Copies the bytes of `source` over `target` (a private file, see CreatePrivateFile).
/// Returns 0, or the errno value of the first failure.
int CopyFileOver(const std::string& source, const std::string& target);

/// Copies standard input into `target_fd` until its end, a byte 26 (not copied) or Ctrl+C.
/// Returns 0, or the errno value of a failed read or write.
int CopyStandardInput(int target_fd);

/// Whether a symbolic link stands at `path` (not following it).
bool IsSymbolicLink(const std::string& path);

/// Removes a file (a link itself, never its target). False when it could not be removed.
bool DeleteFile(const std::string& path);

/// Removes the lock file of the RunLock currently held, if any. Safe inside a signal handler:
/// for the handlers that end the run on a signal.
void RemoveHeldLockFileOnSignal();

/// A run's exclusive claim on the message file: a lock file with mode 0600 beside it, locked
/// with flock and removed again when the claim ends.
class RunLock {
 public:
  enum class Result { kTaken, kBusy, kFailed };

  RunLock() = default;
  ~RunLock() { Release(); }
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;

  /// Takes the lock at `lock_path`, waiting up to `wait_seconds` for another holder.
  Result Take(const std::string& lock_path, int wait_seconds);
  bool Held() const { return handle_.valid(); }
  /// Removes the lock file and drops the lock; nothing when not held.
  void Release();

 private:
  std::string path_;
  FileHandle handle_;
};

}  // namespace quillpost
