#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quillpost {

/// The INI reader's only error: a file that exists but cannot be read, or a missing file
/// that could not be created either.
class EIniFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// One section: its key lines in file order. Repeated keys all stay; lookups find the first.
class TIniSection {
 public:
  /// `value` as a short text (its line cut to 255 characters), `long_value` as written.
  void Add(std::string key, std::string value, std::string long_value);
  /// First key equal to `key` ignoring ASCII letter case.
  bool Find(const std::string& key, size_t& index) const;
  /// The index of the first such key and its value (with `whole`, as written), or -1 and the
  /// empty text.
  int GetValue(const std::string& key, std::string& value, bool whole = false) const;
  size_t Count() const { return entries_.size(); }

 private:
  struct Entry {
    std::string key;
    std::string value;
    std::string long_value;
  };
  std::vector<Entry> entries_;
};

/// A text INI file read whole into memory at construction. Never writes the file; a missing
/// file gives an empty object after a short creation probe (the file is created and removed
/// again), and raises only when that probe fails too.
class TAsciiIniFile {
 public:
  /// Reads the file. An empty name gives an empty object without touching the disk.
  /// Throws EIniFileError("Cannot open ini file.") as described above, and
  /// std::ios_base::failure on a read error after opening.
  explicit TAsciiIniFile(const std::string& file_name);
  virtual ~TAsciiIniFile() = default;
  TAsciiIniFile(const TAsciiIniFile&) = delete;
  TAsciiIniFile& operator=(const TAsciiIniFile&) = delete;

  /// The first `key` of the first section named `section`, or `default_value` when either is
  /// missing. A key with an empty value gives the empty text.
  std::string ReadString(const std::string& section, const std::string& key,
                         const std::string& default_value);
  /// The same value as written, not cut to a short text (up to 64 KiB of its line).
  std::string ReadLongString(const std::string& section, const std::string& key,
                             const std::string& default_value);
  /// Makes the section current, creating it at the end of the list when there is none.
  void AddSection(const std::string& name);
  /// Makes the section current; false when there is none.
  bool SelectSection(const std::string& name);

  const std::string& FileName() const { return FileName_; }
  size_t SectionCount() const { return Sections_.size(); }

 protected:
  [[noreturn]] virtual void RaiseError(const std::string& message);
  virtual void BeforeLoad() {}

 private:
  void Load();
  void ParseLine(const std::string& whole_line);
  std::string Read(const std::string& section, const std::string& key,
                   const std::string& default_value, bool whole);

  std::string FileName_;
  std::vector<std::pair<std::string, std::unique_ptr<TIniSection>>> Sections_;
  std::string CurrentName_;
  TIniSection* CurrentSection_ = nullptr;
};

/// Returns the text before the first `c` and removes it and `c` from `text`; without `c`, the
/// whole text, leaving `text` empty.
std::string Fetch(std::string& text, char c);

/// The text without leading and trailing space characters (tabs stay).
std::string TrimBlanks(const std::string& text);

}  // namespace quillpost
