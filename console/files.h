#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "console/file_handle.h"
// app/run.h still reaches RunLock through this header; drop this once it includes it itself.
#include "console/run_lock.h"

namespace quillpost {

/// Opens `path` for reading; symbolic links are followed. Refuses only a directory (errno
/// EISDIR); any other file opens, a FIFO or device included (a FIFO waits for its writer).
/// Invalid handle on failure, with errno saying why.
FileHandle OpenNonDirectoryForReading(const std::string& path);

/// How OpenOwnRegularFile opens its file.
enum class OwnFileOpen {
  kRead,    // an existing file, for reading
  kWrite,   // for writing, created (mode 0600) when missing; the content is left as it is
  kEnsure,  // created empty (mode 0600) when missing, else only checked; for reading
};

/// Opens `path` only when it is a regular file owned by the caller: never through a symbolic
/// link, never a directory, FIFO, device or another user's file, and without ever blocking (a
/// FIFO is refused, not waited on). An opened file is made private (mode 0600). On failure the
/// handle is invalid and `reason` says why, for the user ("Is a directory", "not a regular
/// file", "owned by another user", or the system's text).
FileHandle OpenOwnRegularFile(const std::string& path, OwnFileOpen how, std::string& reason);

/// Whether two descriptors name the same file (device and inode).
bool SameFile(int fd_a, int fd_b);

/// Empties a file open for writing; false with errno on failure.
bool Truncate(int fd);

/// The size of an open file, or -1.
long long FileSize(int fd);

/// What tells whether an open file still holds what it held: the file itself, its size and the
/// times of its last change of content and of state. Any write changes one of them.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  long long size = 0;
  long long modified_seconds = 0;
  long long modified_nanoseconds = 0;
  long long changed_seconds = 0;
  long long changed_nanoseconds = 0;

  bool operator==(const FileStamp&) const = default;
};

/// The stamp of an open file; false with errno on failure.
bool StampOf(int fd, FileStamp& stamp);
/// The stamp of the file at `path`, a link followed; false with errno on failure.
bool StampOf(const std::string& path, FileStamp& stamp);

/// Whether a regular file of the caller's own that holds something stands at `path` (a link is
/// not followed).
bool HoldsSomething(const std::string& path);

/// Opens `path` (a link followed) for reading only when it is a regular file, without ever
/// blocking on a FIFO or a device. Invalid handle on failure, with `reason` saying why: the
/// system's text with errno, or "not a regular file" with errno 0.
FileHandle OpenRegularFileForReading(const std::string& path, std::string& reason);

/// Moves an open file's offset back to its start; false on failure.
bool Rewind(int fd);

/// Moves an open file's offset to `offset` bytes from its start; false on failure.
bool SeekTo(int fd, std::uint64_t offset);

/// Reads up to `size` bytes: the count, 0 at the end, -1 with errno on failure.
long ReadSome(int fd, char* buffer, size_t size);

/// Writes every byte; false with errno on failure.
bool WriteAll(int fd, const char* data, size_t size);

/// Is shown each block a copy has written, in order: a caller that must look at every byte
/// does so without reading the file again.
using CopyWatcher = std::function<void(const char* data, size_t size)>;

/// Copies the bytes of the file open as `source_fd` over the file open for writing as
/// `target_fd`; a source that is that file itself is left as it stands (and `watcher` sees
/// nothing). Returns 0, or the errno value of the first failure.
int CopyFileOver(int source_fd, int target_fd, const CopyWatcher& watcher = {});

/// Copies the rest of the file open as `source_fd`, from its offset on, to `target_fd` at its
/// offset. Returns 0, or the errno value of the first failure.
int CopyRestOfFile(int source_fd, int target_fd, const CopyWatcher& watcher = {});

/// What a copy of standard input ended with.
struct InputCopy {
  int read_error = 0;   // errno of a failed read of standard input
  int write_error = 0;  // errno of a failed write of the target
};

/// Copies standard input into `target_fd` until its end. Every byte is copied. When standard
/// input is a terminal, Ctrl+C ends the copy too (what was typed is kept); otherwise Ctrl+C is
/// left to end the run.
InputCopy CopyStandardInput(int target_fd, const CopyWatcher& watcher = {});

/// Removes a file (a link itself, never its target). False when it could not be removed.
bool DeleteFile(const std::string& path);

/// Whether anything stands at `path` (a link is not followed).
bool PathExists(const std::string& path);

}  // namespace quillpost
