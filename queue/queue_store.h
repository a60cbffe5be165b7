#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "console/run_lock.h"

namespace quillpost {

/// A recipient the message still has to reach.
struct QueuedRecipient {
  std::string address;
  std::string reply;  // the last reply, or why no reply came
  bool retry = true;  // the failure was temporary: a later flush tries again
};

/// What a retry needs besides the message text, so that it sends the same bytes: the sender,
/// the program's own header values and the header and footer lines in force when queued.
struct QueueEntry {
  long long queued = 0;  // seconds since the epoch
  std::string sender;
  std::string subject;
  std::string date_line;          // "Date: ..."
  std::string message_id_line;    // "Message-ID: <...>"
  bool header_from_file = false;  // the text carries its own header
  std::vector<std::string> header_lines;
  std::vector<std::string> footer_lines;
  /// Each attached file's name as the reader sees it (the original's name without its
  /// directory, which also gives its type), in order; the entry keeps a copy of each.
  std::vector<std::string> attachment_names;
  std::string boundary;  // the multipart boundary sent, when a try got that far
  std::vector<QueuedRecipient> recipients;

  /// How many recipients a flush would try.
  size_t RetryCount() const;
};

/// The entry's description as text, one field a line; any byte survives a round trip through
/// ParseEntry.
std::string FormatEntry(const QueueEntry& entry);

/// Reads what FormatEntry wrote. False for any other text (a damaged or foreign file).
bool ParseEntry(const std::string& text, QueueEntry& entry);

/// Whether `name` can be an entry's name: letters, digits and "-" only, so that it can never
/// point out of the queue directory.
bool IsEntryName(const std::string& name);

/// A fresh entry name that sorts by time: UTC time, process id and a random part.
std::string NewEntryName(long long now);

/// The queue directory: each entry is the message text (name + ".msg"), a copy of each
/// attached file (name + "." + its number from 1 + ".att") and its description
/// (name + ".meta"); an entry exists once its description does. Every file is the caller's
/// own (mode 0600) and written whole or not at all.
class QueueStore {
 public:
  explicit QueueStore(std::string dir) : dir_(std::move(dir)) {}

  const std::string& dir() const { return dir_; }
  /// Creates the directory when missing (mode 0700) and checks that it is the caller's own and
  /// writable by nobody else. False with `reason` otherwise.
  bool Open(std::string& reason) const;
  /// Writes a new entry: its text (`head`, then the file open as `message_fd` from its offset
  /// on), a copy of each of `attachment_files` (the files `entry.attachment_names` name, in
  /// that order) and the description. On success `name` is the entry's name; on failure
  /// nothing of the entry is left.
  /// With `hold`, the new entry is locked (at LockPath) before any of it is written, and stays
  /// locked by `hold`: no flush can take it before its writer is done with it.
  bool Add(const QueueEntry& entry, int message_fd, std::string& name, std::string& reason,
           std::string_view head = {}, const std::vector<std::string>& attachment_files = {},
           RunLock* hold = nullptr) const;
  /// Reads an entry's description; refuses links and files that are not the caller's own.
  bool Read(const std::string& name, QueueEntry& entry, std::string& reason) const;
  /// Replaces an entry's description in one step: a crash leaves the old or the new one.
  bool Update(const std::string& name, const QueueEntry& entry, std::string& reason) const;
  /// Deletes an entry, its copies of attached files included. False when there is no such
  /// entry or it could not be deleted.
  bool Drop(const std::string& name) const;
  /// Whether the entry is there (its description is).
  bool Exists(const std::string& name) const;
  /// The entries' names, sorted.
  std::vector<std::string> List() const;

  std::string MessagePath(const std::string& name) const { return dir_ + "/" + name + ".msg"; }
  std::string MetaPath(const std::string& name) const { return dir_ + "/" + name + ".meta"; }
  std::string LockPath(const std::string& name) const { return dir_ + "/" + name + ".lock"; }
  /// The copy of the entry's attached file number `index` (from 0).
  std::string AttachmentPath(const std::string& name, size_t index) const {
    return dir_ + "/" + AttachmentFileName(name, index);
  }

 private:
  static std::string AttachmentFileName(const std::string& name, size_t index) {
    return name + "." + std::to_string(index + 1) + ".att";
  }

  std::string dir_;
};

}  // namespace quillpost
