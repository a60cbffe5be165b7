// The INI reader over arbitrary file content, and the settings read that sits on top of it.

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "app/run.h"
#include "app/settings.h"
#include "fuzz/fuzz_support.h"
#include "ini/ini_files.h"

namespace {

using quillpost::Fetch;
using quillpost::TrimBlanks;
using quillpost::fuzz::HasLineBreakOrEnd;

// Longest text accepted: names longer than this are not asked for, and every value read must fit
// within it.
constexpr size_t kMaxText = 255;
// Default handed to ReadString; a result equal to it counts as a missing key and skips the value
// checks.
const std::string kAbsent = "\x01<absent>";

// Changes only ASCII a–z; other bytes, including UTF-8, pass unchanged, so the case check below
// covers ASCII letters alone.
std::string Upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return text;
}

// Section and key names worth asking for: the settings' own and those the first lines name.
void NamesToAsk(const uint8_t* data, size_t size, std::vector<std::string>& sections,
                std::vector<std::string>& keys) {
  // Fixed names first, the empty section and key among them, whatever the file holds.
  sections = {"global", "", "GLOBAL"};
  keys = {"myemail", "myhost", "smtphost", "smtpport", "timeout", "editor", ""};
  std::string text(reinterpret_cast<const char*>(data), size);
  // Fetch takes each line off the front of text, so at most eight lines add names.
  for (int lines = 0; lines < 8 && !text.empty(); ++lines) {
    std::string line = Fetch(text, '\n');
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > kMaxText) continue;
    // "[mail]" adds section "mail"; without a "]" the rest of the line becomes the name.
    if (!line.empty() && line[0] == '[') {
      std::string rest = line.substr(1);
      sections.push_back(Fetch(rest, ']'));
    } else {
      // "  Host = x" adds key "Host", trimmed of blanks; a line without "=" adds the whole trimmed
      // line.
      keys.push_back(TrimBlanks(Fetch(line, '=')));
    }
  }
}

void CheckReader(const std::string& path, const uint8_t* data, size_t size) {
  // The file exists and is readable: no error may come out of the reader.
  quillpost::TAsciiIniFile ini(path);
  std::vector<std::string> sections;
  std::vector<std::string> keys;
  NamesToAsk(data, size, sections, keys);
  for (const std::string& section : sections) {
    for (const std::string& key : keys) {
      const std::string value = ini.ReadString(section, key, kAbsent);
      // Names compare without regard to ASCII letter case.
      FUZZ_CHECK(ini.ReadString(Upper(section), Upper(key), kAbsent) == value);
      if (value == kAbsent) continue;
      FUZZ_CHECK(value.size() <= kMaxText);
      FUZZ_CHECK(!HasLineBreakOrEnd(value));
      // Values come back trimmed: no blank at either end.
      FUZZ_CHECK(value.empty() || (value.front() != ' ' && value.back() != ' '));
    }
  }
}

void CheckSettings(const std::string& path) {
  std::ostringstream out;
  quillpost::Run run(out, quillpost::Keyboard(-1, out));
  run.SettingsForStartUp().ConfigFileName = path;
  try {
    quillpost::ReadSettings(run);
  } catch (const quillpost::ProgramEnd& end) {
    FUZZ_CHECK(end.exit_code == 1);
    return;
  }
  FUZZ_CHECK(run.SettingsForStartUp().SmtpPort >= 1 && run.SettingsForStartUp().SmtpPort <= 65535);
  FUZZ_CHECK(run.SettingsForStartUp().NetworkTimeout >= 0 &&
             run.SettingsForStartUp().PromptTimeout >= 0);
  for (const std::string* text :
       {&run.message.MyEmail, &run.SettingsForStartUp().MyHost, &run.message.SmtpHost,
        &run.SettingsForStartUp().EditorName, &run.SettingsForStartUp().HeaderFileName,
        &run.SettingsForStartUp().FooterFileName}) {
    FUZZ_CHECK(text->size() <= kMaxText && !HasLineBreakOrEnd(*text));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One path for every input: each run replaces the same file's content.
  static const std::string path = quillpost::fuzz::WorkDir() + "/quillpost.cfg";
  quillpost::fuzz::WriteFile(path, data, size);
  CheckReader(path, data, size);
  CheckSettings(path);
  return 0;
}
