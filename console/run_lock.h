#pragma once

#include <string>

#include "console/file_handle.h"

namespace quillpost {

/// A run's exclusive claim on the message file: a lock file with mode 0600 beside it, locked
/// with flock and removed again when the claim ends, or when a signal ends the run (see
/// InstallSignalCleanup). A link at the lock file's path is refused, never followed.
class RunLock {
 public:
  enum class Result { kTaken, kBusy, kFailed };

  RunLock() = default;
  ~RunLock() { Release(); }
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;
  /// The claim passes to the new object.
  RunLock(RunLock&& other) noexcept
      : path_(std::move(other.path_)), handle_(std::move(other.handle_)) {}
  RunLock& operator=(RunLock&& other) noexcept {
    Release();
    path_ = std::move(other.path_);
    handle_ = std::move(other.handle_);
    return *this;
  }

  /// Takes the lock at `lock_path`, waiting up to `wait_seconds` for another holder. kFailed
  /// when the lock file cannot be opened or locked (a link there, a missing directory).
  Result Take(const std::string& lock_path, int wait_seconds);
  bool Held() const { return handle_.valid(); }
  /// Removes the lock file and drops the lock; nothing when not held.
  void Release();

 private:
  std::string path_;
  FileHandle handle_;
};

}  // namespace quillpost
