#pragma once

#include <string>
#include <vector>

#include "console/file_handle.h"

namespace quillpost {

/// Creates `path` with its missing parents (each mode 0700), then checks the directory itself:
/// it must be a real directory (not a symbolic link), owned by the caller, and writable by
/// nobody else. False with `reason` ("not your own", or the system's text) otherwise.
bool EnsurePrivateDirectory(const std::string& path, std::string& reason);

/// The names in a directory, sorted, without "." and "..". False when it cannot be read.
bool DirectoryNames(const std::string& path, std::vector<std::string>& names);

/// Reads a whole file, opened as OpenOwnRegularFile opens it: the caller's own regular file,
/// never through a link. False with `reason` when it cannot be opened or read.
bool ReadOwnFile(const std::string& path, std::string& content, std::string& reason);

/// Seconds since the epoch, now.
long long SecondsNow();

/// A file that appears whole under its name or not at all: written to a private temporary name
/// in the same directory, synced, renamed over the name and the directory synced. Without a
/// successful Commit the temporary file is removed again and the name is untouched.
class AtomicFile {
 public:
  AtomicFile() = default;
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  /// Creates the temporary file (mode 0600, exclusively) for `dir` + "/" + `name`. False with
  /// `reason` on failure.
  bool Open(const std::string& dir, const std::string& name, std::string& reason);
  /// The temporary file's descriptor, open for writing.
  int fd() const { return handle_.get(); }
  /// Syncs, closes and renames the file into place, then syncs the directory. False with
  /// `reason` when any step failed; the name then holds what it held before.
  bool Commit(std::string& reason);

 private:
  std::string dir_;
  std::string temp_path_;
  std::string final_path_;
  FileHandle handle_;
};

}  // namespace quillpost
