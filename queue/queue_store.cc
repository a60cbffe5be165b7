/*
 * Keeps the mail queue as files in one directory. Each entry's description is line-based text that
 * FormatEntry writes and ParseEntry reads back, with backslash escapes so that a value may hold
 * any byte. QueueStore::Add writes the message text and the attachment copies through AtomicFile
 * before the description, and removes what it wrote when any step fails. Update replaces only the
 * description, and Drop deletes the description first. List and Drop check names with IsEntryName,
 * so that a path built from a name stays inside the directory.
 */
#include "queue/queue_store.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <random>
#include <sstream>

#include "console/directories.h"
#include "console/files.h"
#include "console/process.h"

namespace quillpost {

namespace {

// The first line of every description; ParseEntry refuses any text whose first line differs.
constexpr const char* kFirstLine = "quillpost queue entry 1";
constexpr size_t kMaxNameLength = 64;

// Line ends and tabs separate the fields; backslash escapes keep them inside a value.
std::string Escaped(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Reverses Escaped. Returns false for a backslash at the very end, or one followed by anything but
// backslash, n, r or t; Escaped never writes either, so such a line marks the text as damaged.
bool Unescaped(const std::string& text, std::string& out) {
  out.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (++i == text.size()) return false;
    switch (text[i]) {
      case '\\':
        out += '\\';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      default:
        return false;
    }
  }
  return true;
}

// At most 18 digits, so std::stoll cannot overflow: the largest, 999999999999999999, is below the
// long long limit of about 9.22e18. Signs, blanks and the empty string are refused.
bool WholeNumber(const std::string& text, long long& value) {
  if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != text.npos) {
    return false;
  }
  value = std::stoll(text);
  return true;
}

}  // namespace

size_t QueueEntry::RetryCount() const {
  size_t count = 0;
  for (const QueuedRecipient& recipient : recipients) count += recipient.retry ? 1 : 0;
  return count;
}

// Writes the six fixed fields first, then the list fields once per element, then the recipients.
// ParseEntry accepts the lines in any order and keeps each list in its own order.
std::string FormatEntry(const QueueEntry& entry) {
  std::string text = std::string(kFirstLine) + "\n";
  auto field = [&text](const char* key, const std::string& value) {
    text += key;
    text += ' ';
    text += Escaped(value);
    text += '\n';
  };
  field("queued", std::to_string(entry.queued));
  field("sender", entry.sender);
  field("subject", entry.subject);
  field("date", entry.date_line);
  field("message-id", entry.message_id_line);
  field("header-from-file", entry.header_from_file ? "yes" : "no");
  for (const std::string& line : entry.header_lines) field("header", line);
  for (const std::string& line : entry.footer_lines) field("footer", line);
  for (const std::string& file_name : entry.attachment_names) field("attachment", file_name);
  // An empty boundary is left out; ParseEntry then keeps its default empty string, so the round
  // trip still holds.
  if (!entry.boundary.empty()) field("boundary", entry.boundary);
  for (const QueuedRecipient& recipient : entry.recipients) {
    // A raw tab separates address and reply. Escaped turns every tab into backslash t, so
    // ParseEntry can split at the first tab.
    text += recipient.retry ? "retry " : "final ";
    text += Escaped(recipient.address) + "\t" + Escaped(recipient.reply) + "\n";
  }
  return text;
}

bool ParseEntry(const std::string& text, QueueEntry& entry) {
  // Reset first, so that a refused text never leaves an earlier entry's fields mixed with partly
  // parsed ones.
  entry = QueueEntry{};
  std::istringstream lines(text);
  std::string line;
  if (!std::getline(lines, line) || line != kFirstLine) return false;
  // The fixed fields must all be there: a description cut short is no entry.
  int fixed = 0;
  while (std::getline(lines, line)) {
    size_t blank = line.find(' ');
    // Every line has a blank after its key, even when the value is empty ("subject " followed by
    // nothing), so a line without one is damage.
    if (blank == std::string::npos) return false;
    const std::string key = line.substr(0, blank);
    const std::string raw = line.substr(blank + 1);
    if (key == "retry" || key == "final") {
      size_t tab = raw.find('\t');
      QueuedRecipient recipient;
      recipient.retry = key == "retry";
      if (tab == std::string::npos || !Unescaped(raw.substr(0, tab), recipient.address) ||
          !Unescaped(raw.substr(tab + 1), recipient.reply)) {
        return false;
      }
      entry.recipients.push_back(recipient);
      continue;
    }
    std::string value;
    if (!Unescaped(raw, value)) return false;
    if (key == "queued") {
      if (!WholeNumber(value, entry.queued)) return false;
      ++fixed;
    } else if (key == "sender") {
      entry.sender = value;
      ++fixed;
    } else if (key == "subject") {
      entry.subject = value;
      ++fixed;
    } else if (key == "date") {
      entry.date_line = value;
      ++fixed;
    } else if (key == "message-id") {
      entry.message_id_line = value;
      ++fixed;
    } else if (key == "header-from-file") {
      if (value != "yes" && value != "no") return false;
      entry.header_from_file = value == "yes";
      ++fixed;
    } else if (key == "header") {
      entry.header_lines.push_back(value);
    } else if (key == "footer") {
      entry.footer_lines.push_back(value);
    } else if (key == "attachment") {
      entry.attachment_names.push_back(value);
    } else if (key == "boundary") {
      entry.boundary = value;
    } else {
      // An unknown key refuses the whole text rather than dropping a field that a retry would
      // need.
      return false;
    }
  }
  // The last byte must be a line end; otherwise a file cut inside its last line would parse with
  // that line shortened.
  return fixed == 6 && !text.empty() && text.back() == '\n';
}

bool IsEntryName(const std::string& name) {
  // Only ASCII letters, digits and dash pass. Neither "/" nor "." can appear, so a name plus its
  // suffix is always one file directly in dir_.
  if (name.empty() || name.size() > kMaxNameLength) return false;
  for (char c : name) {
    bool ok =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Joins with dashes a UTC stamp (year to second, 16 characters including the T and Z), the process
// id and a random number in lower-case hex. Every character passes IsEntryName, and two names made
// by one process in the same second differ only in the random part.
std::string NewEntryName(long long now) {
  std::time_t when = static_cast<std::time_t>(now);
  std::tm tm{};
  gmtime_r(&when, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  std::random_device random;
  std::ostringstream name;
  name << stamp << '-' << ProcessId() << '-' << std::hex << random();
  return name.str();
}

bool QueueStore::Open(std::string& reason) const { return EnsurePrivateDirectory(dir_, reason); }

bool QueueStore::Add(const QueueEntry& entry, int message_fd, std::string& name,
                     std::string& reason, std::string_view head,
                     const std::vector<std::string>& attachment_files, RunLock* hold) const {
  // The name comes from the entry's queued time, not from the clock now.
  name = NewEntryName(entry.queued);
  // Taken without waiting. Anything but kTaken fails before any file is written, so there is
  // nothing to remove.
  if (hold != nullptr && hold->Take(LockPath(name), 0) != RunLock::Result::kTaken) {
    reason = "cannot lock " + LockPath(name);
    return false;
  }
  // The text and the copies go first: an entry is there only once its description is, and by
  // then everything it describes is on disk.
  size_t copied = 0;
  // Deletes the message text and the copies with index below copied, which are the ones already
  // committed; the description is not touched here.
  auto remove_parts = [this, &name, &copied] {
    DeleteFile(MessagePath(name));
    for (size_t i = 0; i < copied; ++i) DeleteFile(AttachmentPath(name, i));
  };
  AtomicFile text;
  if (!text.Open(dir_, name + ".msg", reason)) return false;
  // The head goes out before the rest of message_fd, which is copied from its current offset. err
  // holds an errno value, 0 meaning success.
  int err = WriteAll(text.fd(), head.data(), head.size()) ? 0 : errno;
  if (err == 0) err = CopyRestOfFile(message_fd, text.fd());
  if (err != 0) {
    reason = std::strerror(err);
    return false;
  }
  if (!text.Commit(reason)) {
    remove_parts();
    return false;
  }
  // The user may change or delete the originals once the run is over: the entry keeps its own.
  for (; copied < attachment_files.size(); ++copied) {
    const std::string& path = attachment_files[copied];
    AtomicFile copy;
    std::string why;
    FileHandle source = OpenRegularFileForReading(path, why);
    // A failed open with errno set is reported through strerror below; a failed open without errno
    // uses the message the open gave in why.
    err = source.valid() ? 0 : errno;
    if (!source.valid() && err == 0) {
      reason = "attachment " + path + ": " + why;
      remove_parts();
      return false;
    }
    if (err == 0 && !copy.Open(dir_, AttachmentFileName(name, copied), reason)) {
      remove_parts();
      return false;
    }
    if (err == 0) err = CopyRestOfFile(source.get(), copy.fd());
    if (err != 0) {
      reason = "attachment " + path + ": " + std::strerror(err);
      remove_parts();
      return false;
    }
    if (!copy.Commit(reason)) {
      // The copy being written is not yet counted in copied, so it is deleted here by its own
      // index before remove_parts deletes the earlier ones.
      DeleteFile(AttachmentPath(name, copied));
      remove_parts();
      return false;
    }
  }
  // The description comes last: only once Update commits do Exists and List see the entry.
  if (!Update(name, entry, reason)) {
    DeleteFile(MetaPath(name));
    remove_parts();
    return false;
  }
  return true;
}

bool QueueStore::Read(const std::string& name, QueueEntry& entry, std::string& reason) const {
  std::string text;
  if (!ReadOwnFile(MetaPath(name), text, reason)) return false;
  if (!ParseEntry(text, entry)) {
    reason = "not a queue entry";
    return false;
  }
  return true;
}

bool QueueStore::Update(const std::string& name, const QueueEntry& entry,
                        std::string& reason) const {
  AtomicFile meta;
  // The old description stays in place until Commit succeeds; a failed write returns without
  // committing.
  if (!meta.Open(dir_, name + ".meta", reason)) return false;
  const std::string text = FormatEntry(entry);
  if (!WriteAll(meta.fd(), text.data(), text.size())) {
    reason = std::strerror(errno);
    return false;
  }
  return meta.Commit(reason);
}

bool QueueStore::Drop(const std::string& name) const {
  // The description goes first: without it the entry is gone, whatever is left of the text.
  if (!IsEntryName(name) || !DeleteFile(MetaPath(name))) return false;
  // The message text may already be gone, and the result of deleting it does not change the
  // outcome.
  DeleteFile(MessagePath(name));
  // The copies are numbered from 1 without a gap: the first missing one ends them.
  size_t copy = 0;
  while (DeleteFile(AttachmentPath(name, copy))) ++copy;
  return true;
}

bool QueueStore::Exists(const std::string& name) const { return PathExists(MetaPath(name)); }

std::vector<std::string> QueueStore::List() const {
  std::vector<std::string> names, entries;
  // An unreadable directory gives an empty list, the same as an empty queue.
  if (!DirectoryNames(dir_, names)) return entries;
  const std::string suffix = ".meta";
  for (const std::string& file : names) {
    // Skips every file not ending in ".meta" (texts, copies, locks), and also a file named just
    // ".meta", which would give an empty name.
    if (file.size() <= suffix.size() ||
        file.compare(file.size() - suffix.size(), suffix.size(), suffix) != 0) {
      continue;
    }
    std::string name = file.substr(0, file.size() - suffix.size());
    // Names with any other character, such as files left by other tools, are left out.
    if (IsEntryName(name)) entries.push_back(name);
  }
  return entries;
}

}  // namespace quillpost
