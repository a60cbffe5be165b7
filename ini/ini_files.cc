/*
 * Reads a text INI file into memory. TextLines splits the bytes into lines, ParseLine sorts each
 * line into a section header, a comment or a key=value entry, and the current-section pointer set
 * by AddSection and SelectSection serves both parsing and later reads. Each entry keeps its value
 * cut to 255 characters beside the whole value (up to 64 KiB), and ReadString or ReadLongString
 * picks one. A missing file that could be created gives an empty object; any other open failure
 * goes through the virtual RaiseError.
 */
#include "ini/ini_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <ios>

#include "console/ascii.h"
#include "console/visible_text.h"

namespace quillpost {

namespace {

constexpr size_t kMaxLine = 255;
// Lines are kept whole up to this, so that a long value (an OAuth token) is never cut and one
// too long is seen as such; the rest of a longer line is skipped.
constexpr size_t kMaxLongLine = 64 * 1024;
constexpr char kCtrlZ = 26;

bool SameIgnoringAsciiCase(const std::string& a, const std::string& b) {
  return SameIgnoringCase(a, b);
}

// Lines end at LF, CR LF or a lone CR; a Ctrl+Z ends the text.
class TextLines {
 public:
  explicit TextLines(std::istream& in) : in_(in) {}

  // Returns false only when the text has ended before any byte of a new line was read. A last line
  // without a line end still comes back true, and ended_ makes the next call false: "a\r\nb" gives
  // "a", then "b", then false, while "a\n" gives "a", then false.
  bool Next(std::string& line) {
    line.clear();
    if (ended_) return false;
    int c = in_.get();
    if (c == std::char_traits<char>::eof() || c == kCtrlZ) return Stop();
    for (;;) {
      if (c == std::char_traits<char>::eof() || c == kCtrlZ) {
        ended_ = true;
        return true;
      }
      if (c == '\n') return true;
      if (c == '\r') {
        if (in_.peek() == '\n') in_.get();
        return true;
      }
      // Bytes past kMaxLongLine are still read, so the next call starts after this line's end, but
      // they are dropped.
      if (line.size() < kMaxLongLine) line.push_back(static_cast<char>(c));
      c = in_.get();
    }
  }

 private:
  bool Stop() {
    ended_ = true;
    return false;
  }

  std::istream& in_;
  bool ended_ = false;
};

bool FileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// A directory opens like a file here but can never be read as one.
bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether a file of that name could be made, leaving nothing behind.
bool CreationProbe(const std::string& path) {
  // O_EXCL fails if the name has appeared in the meantime, and O_NOFOLLOW refuses a symlink there,
  // so the probe never opens or removes someone else's file.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(path.c_str());
  return true;
}

}  // namespace

void TIniSection::Add(std::string key, std::string value, std::string long_value) {
  entries_.push_back({std::move(key), std::move(value), std::move(long_value)});
}

// A linear scan that stops at the first match, so a repeated key is shadowed by its earlier line.
bool TIniSection::Find(const std::string& key, size_t& index) const {
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (SameIgnoringAsciiCase(entries_[i].key, key)) {
      index = i;
      return true;
    }
  }
  return false;
}

int TIniSection::GetValue(const std::string& key, std::string& value, bool whole) const {
  size_t index;
  if (!Find(key, index)) {
    value.clear();
    return -1;
  }
  value = whole ? entries_[index].long_value : entries_[index].value;
  return static_cast<int>(index);
}

TAsciiIniFile::TAsciiIniFile(const std::string& file_name) {
  BeforeLoad();
  FileName_ = file_name;
  if (FileName_.empty()) return;
  Load();
}

void TAsciiIniFile::Load() {
  std::ifstream in(FileName_, std::ios::binary);
  if (!in.is_open() || IsDirectory(FileName_)) {
    // Only a missing name whose probe succeeds gives an empty object; an existing unreadable file
    // or a directory always raises, because FileExists is true for both.
    if (!FileExists(FileName_) && CreationProbe(FileName_)) return;
    RaiseError("Cannot open ini file.");
  }
  TextLines lines(in);
  std::string line;
  while (lines.Next(line)) ParseLine(line);
  // bad() marks a real read failure; reaching the end of the file only sets eof and fail.
  if (in.bad()) throw std::ios_base::failure("read error in " + FileName_);
}

void TAsciiIniFile::ParseLine(const std::string& whole_line) {
  // A line is a short text of 255 characters, its value too; the whole value is kept beside
  // it for what must never be cut.
  const std::string line = CutToCharacters(whole_line, kMaxLine);
  if (line.empty()) return;
  char first = line[0];
  if (first == '[') {
    std::string rest = line.substr(1);
    // Without a ']' the whole rest of the line becomes the section name.
    AddSection(Fetch(rest, ']'));
    return;
  }
  // A comment mark counts only as the very first character: "  ;x" is read as a key.
  if (first == '#' || first == '%' || first == ';') return;
  // Keys before any header go to a section with the empty name.
  if (CurrentSection_ == nullptr) AddSection("");
  std::string rest = line;
  std::string key = Fetch(rest, '=');
  // The long value is split from the uncut line, so "token=" followed by 300 ASCII letters keeps
  // 249 letters as the value and all 300 as the long value.
  std::string long_rest = whole_line;
  Fetch(long_rest, '=');
  CurrentSection_->Add(TrimBlanks(key), TrimBlanks(rest), TrimBlanks(long_rest));
}

void TAsciiIniFile::AddSection(const std::string& name) {
  // A header that repeats an earlier name reuses that section, so its keys are appended to the
  // earlier ones.
  if (CurrentSection_ != nullptr && SameIgnoringAsciiCase(CurrentName_, name)) return;
  if (SelectSection(name)) return;
  Sections_.emplace_back(name, std::make_unique<TIniSection>());
  CurrentName_ = name;
  CurrentSection_ = Sections_.back().second.get();
}

bool TAsciiIniFile::SelectSection(const std::string& name) {
  for (auto& [section_name, section] : Sections_) {
    if (SameIgnoringAsciiCase(section_name, name)) {
      CurrentName_ = section_name;
      CurrentSection_ = section.get();
      return true;
    }
  }
  return false;
}

std::string TAsciiIniFile::ReadString(const std::string& section, const std::string& key,
                                      const std::string& default_value) {
  return Read(section, key, default_value, false);
}

std::string TAsciiIniFile::ReadLongString(const std::string& section, const std::string& key,
                                          const std::string& default_value) {
  return Read(section, key, default_value, true);
}

std::string TAsciiIniFile::Read(const std::string& section, const std::string& key,
                                const std::string& default_value, bool whole) {
  // The current section acts as a cache; a successful lookup leaves it pointing at the section it
  // found, for parsing and reads alike.
  bool found = (CurrentSection_ != nullptr && SameIgnoringAsciiCase(CurrentName_, section)) ||
               SelectSection(section);
  if (!found) return default_value;
  std::string value;
  if (CurrentSection_->GetValue(key, value, whole) < 0) return default_value;
  return value;
}

void TAsciiIniFile::RaiseError(const std::string& message) { throw EIniFileError(message); }

std::string Fetch(std::string& text, char c) {
  size_t at = text.find(c);
  std::string head;
  if (at == std::string::npos) {
    head.swap(text);
    return head;
  }
  head = text.substr(0, at);
  text.erase(0, at + 1);
  return head;
}

std::string TrimBlanks(const std::string& text) {
  size_t begin = text.find_first_not_of(' ');
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(' ');
  return text.substr(begin, end - begin + 1);
}

}  // namespace quillpost
