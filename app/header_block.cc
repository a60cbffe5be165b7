#include "app/header_block.h"

#include "app/end_routines.h"
#include "app/line_list.h"
#include "console/files.h"

namespace quillpost {

namespace {

constexpr char kCtrlZ = 26;

bool StartsWithKey(const std::string& line, const char* key) {
  size_t n = std::char_traits<char>::length(key);
  if (line.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    char c = line[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (c != key[i]) return false;
  }
  return true;
}

// The value starts one character after the colon, whatever that character is.
std::string ValueFrom(const std::string& line, size_t start) {
  return line.size() > start ? line.substr(start) : "";
}

}  // namespace

void GetHeaderFromFile(Run& run, const std::string& file_name) {
  std::string reason;
  FileHandle file = OpenOwnRegularFile(file_name, OwnFileOpen::kRead, reason);
  if (!file.valid()) AbortProgram(run, "cannot get header from file " + file_name);
  TextLineReader reader(file.get(), kCtrlZ);
  std::string line = "init";
  while (!line.empty() && !reader.AtEnd()) {
    reader.Next(line);
    if (StartsWithKey(line, "TO:") && run.message.MailTo.empty()) {
      run.message.MailTo = ValueFrom(line, 4);
      run.message.Recipients.assign(1, run.message.MailTo);
    }
    if (StartsWithKey(line, "FROM:")) run.message.MyEmail = ValueFrom(line, 6);
    if (StartsWithKey(line, "SUBJECT:")) run.message.Subject = ValueFrom(line, 9);
  }
  if (reader.Failed()) AbortProgram(run, "cannot get header from file " + file_name);
}

}  // namespace quillpost
