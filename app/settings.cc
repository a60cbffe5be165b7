#include "app/settings.h"

#include <cstdlib>
#include <ostream>

#include "app/lifecycle.h"
#include "app/line_list.h"
#include "console/find_file.h"
#include "ini/ini_files.h"

namespace quillpost {

namespace {

constexpr size_t kMaxText = 255;

std::string Short(std::string text) {
  if (text.size() > kMaxText) text.resize(kMaxText);
  return text;
}

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// A whole number in [low, high], digits only; `fallback` when the key is absent.
int WholeNumberSetting(TAsciiIniFile& ini, const char* key, int fallback, int low, int high) {
  const std::string absent = "\x01";
  std::string text = ini.ReadString("global", key, absent);
  if (text == absent) return fallback;
  if (text.empty() || text.size() > 9 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    throw EIniFileError(std::string("bad value for ") + key);
  }
  int value = std::stoi(text);
  if (value < low || value > high) throw EIniFileError(std::string("bad value for ") + key);
  return value;
}

}  // namespace

void LocateConfigAndTempFile(Run& run) {
  if (!FindConfigFile(run.ConfigFileName, "quillpost")) {
    AbortProgram(run, "cannot find " + run.ConfigFileName + "!");
  }
  std::string temp = Environment("TEMP");
  if (temp.empty()) temp = Environment("TMPDIR");
  if (temp.empty()) {
    run.out << "no temp path specified, using current directory for temp file.\n";
    run.TempFileName = "mail.$$$";
  } else {
    run.TempFileName = temp + "/" + "mail.$$$";
  }
}

void ReadSettings(Run& run) {
  bool ok = true;
  try {
    TAsciiIniFile ini(run.ConfigFileName);
    run.MyEmail = Short(ini.ReadString("global", "myemail", "an email"));
    run.MyHost = Short(ini.ReadString("global", "myhost", "some.host"));
    run.SmtpHost = Short(ini.ReadString("global", "smtphost", ""));
    run.EditorName = Short(ini.ReadString("global", "editor", "tedit.exe"));
    run.HeaderFileName = Short(ini.ReadString("global", "header", ""));
    run.FooterFileName = Short(ini.ReadString("global", "footer", ""));
    run.SmtpPort = WholeNumberSetting(ini, "smtpport", 25, 1, 65535);
    run.NetworkTimeout = WholeNumberSetting(ini, "timeout", 0, 1, 100000000);
    run.PromptTimeout = WholeNumberSetting(ini, "prompttimeout", 0, 1, 100000000);
  } catch (...) {
    ok = false;
  }
  if (!ok) AbortProgram(run, "cannot open ini file " + run.ConfigFileName + "! ");
}

void LoadHeaderAndFooter(Run& run) {
  auto debug = [&run](const std::string& text) {
    if (run.DebugMode) run.Logger.WriteMsg(text);
  };
  debug("creating header/footer lists.");
  run.HeaderLines.clear();
  run.FooterLines.clear();
  debug("footer is: " + run.FooterFileName + ". Header is: " + run.HeaderFileName);
  debug(LoadLineList(run.HeaderFileName, run.HeaderLines) ? "loaded header ok."
                                                          : "failed to load header from file.");
  debug(LoadLineList(run.FooterFileName, run.FooterLines) ? "loaded footer ok."
                                                          : "failed to load footer from file.");
}

}  // namespace quillpost
