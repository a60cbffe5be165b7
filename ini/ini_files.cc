#include "ini/ini_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <ios>

namespace quillpost {

namespace {

constexpr size_t kMaxLine = 255;
constexpr char kCtrlZ = 26;

char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

bool SameIgnoringAsciiCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
  }
  return true;
}

// Lines end at LF, CR LF or a lone CR; a Ctrl+Z ends the text. Only the first 255
// characters of a line are kept.
class TextLines {
 public:
  explicit TextLines(std::istream& in) : in_(in) {}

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
      if (line.size() < kMaxLine) line.push_back(static_cast<char>(c));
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
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(path.c_str());
  return true;
}

}  // namespace

void TIniSection::Add(std::string key, std::string value) {
  entries_.emplace_back(std::move(key), std::move(value));
}

bool TIniSection::Find(const std::string& key, size_t& index) const {
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (SameIgnoringAsciiCase(entries_[i].first, key)) {
      index = i;
      return true;
    }
  }
  return false;
}

int TIniSection::GetValue(const std::string& key, std::string& value) const {
  size_t index;
  if (!Find(key, index)) {
    value.clear();
    return -1;
  }
  value = entries_[index].second;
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
    if (!FileExists(FileName_) && CreationProbe(FileName_)) return;
    RaiseError("Cannot open ini file.");
  }
  TextLines lines(in);
  std::string line;
  while (lines.Next(line)) ParseLine(line);
  if (in.bad()) throw std::ios_base::failure("read error in " + FileName_);
}

void TAsciiIniFile::ParseLine(const std::string& line) {
  if (line.empty()) return;
  char first = line[0];
  if (first == '[') {
    std::string rest = line.substr(1);
    AddSection(Fetch(rest, ']'));
    return;
  }
  if (first == '#' || first == '%' || first == ';') return;
  if (CurrentSection_ == nullptr) AddSection("");
  std::string rest = line;
  std::string key = Fetch(rest, '=');
  CurrentSection_->Add(TrimBlanks(key), TrimBlanks(rest));
}

void TAsciiIniFile::AddSection(const std::string& name) {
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
  bool found = (CurrentSection_ != nullptr && SameIgnoringAsciiCase(CurrentName_, section)) ||
               SelectSection(section);
  if (!found) return default_value;
  std::string value;
  if (CurrentSection_->GetValue(key, value) < 0) return default_value;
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
