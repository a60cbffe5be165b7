/*
 * Reads a descriptor through a fixed 8192-byte buffer, byte by byte: Peek refills the buffer and
 * Get advances through it. Next builds lines from those bytes, and LoadLineList collects every
 * line of a file. Once the end of the file, a read error or the end byte sets ended_, every later
 * Peek returns kEnd without reading.
 */
#include "mime/line_list.h"

#include "console/files.h"
#include "console/visible_text.h"

namespace quillpost {

namespace {
constexpr size_t kMaxLine = 255;
constexpr int kEnd = -1;
}  // namespace

int TextLineReader::Peek() {
  if (ended_) return kEnd;
  if (pos_ == len_) {
    long n = ReadSome(fd_, buffer_, sizeof buffer_);
    if (n <= 0) {
      failed_ = n < 0;
      ended_ = true;
      return kEnd;
    }
    pos_ = 0;
    len_ = static_cast<size_t>(n);
  }
  // The end byte is never consumed, so nothing after it is ever read.
  if (buffer_[pos_] == end_byte_) {
    ended_ = true;
    return kEnd;
  }
  return static_cast<unsigned char>(buffer_[pos_]);
}

int TextLineReader::Get() {
  int c = Peek();
  if (c != kEnd) ++pos_;
  return c;
}

bool TextLineReader::AtEnd() { return Peek() == kEnd; }

bool TextLineReader::Next(std::string& line) {
  line.clear();
  int c = Get();
  // Only a line with at least one byte can start here, so "a\n" gives the single line "a", with no
  // empty line after it.
  if (c == kEnd) return false;
  for (; c != kEnd; c = Get()) {
    if (c == '\n') break;
    if (c == '\r') {
      if (Peek() == '\n') Get();
      break;
    }
    // Room for 255 characters of four bytes each; the line is cut at whole characters below.
    if (line.size() < 4 * kMaxLine) line.push_back(static_cast<char>(c));
  }
  line = CutToCharacters(line, kMaxLine);
  return true;
}

bool LoadLineList(const std::string& path, std::vector<std::string>& lines) {
  lines.clear();
  if (path.empty()) return false;
  FileHandle file = OpenNonDirectoryForReading(path);
  if (!file.valid()) return false;
  TextLineReader reader(file.get(), '\0');
  std::string line;
  while (reader.Next(line)) lines.push_back(line);
  if (reader.Failed()) {
    // After a read error, the lines read so far are thrown away.
    lines.clear();
    return false;
  }
  return true;
}

std::string TrimControls(const std::string& text) {
  size_t begin = 0;
  while (begin < text.size() && static_cast<unsigned char>(text[begin]) <= 32) ++begin;
  size_t end = text.size();
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 32) --end;
  return text.substr(begin, end - begin);
}

}  // namespace quillpost
