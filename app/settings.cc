/*
 * Start-up steps that fill the run's settings: finding the settings file, choosing the temp file
 * path, reading the settings, and loading the header and footer line lists. A failure to find or
 * read the settings ends the run through AbortProgram, while header and footer failures show only
 * in debug mode.
 */
#include "app/settings.h"

#include <cstdlib>
#include <ostream>

#include "app/end_routines.h"
#include "console/ascii.h"
#include "console/find_file.h"
#include "console/process.h"
#include "ini/ini_files.h"
#include "mime/line_list.h"
#include "tcp/tls_stream.h"

namespace quillpost {

namespace {

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

void LocateConfigAndTempFile(Run& run) {
  Settings& settings = run.SettingsForStartUp();
  std::string error;
  // Prints a notice for each path that FindSettingsFile passes over.
  auto passed_over = [&run](const std::string& path) {
    run.out << "ignoring " << path << ": not your own file.\n";
  };
  if (!FindSettingsFile(settings, passed_over, error)) AbortProgram(run, error);
  std::string temp = Environment("TEMP");
  // TEMP wins over TMPDIR, and an empty variable counts as unset; e.g. TEMP=/tmp gives
  // /tmp/mail.$$$.
  if (temp.empty()) temp = Environment("TMPDIR");
  if (temp.empty()) {
    run.out << "no temp path specified, using current directory for temp file.\n";
    settings.TempFileName = "mail.$$$";
  } else {
    settings.TempFileName = temp + "/" + "mail.$$$";
  }
}

void ReadSettings(Run& run) {
  std::string error;
  if (!ReadSettingsFile(run.SettingsForStartUp(), error)) AbortProgram(run, error);
}

void LoadHeaderAndFooter(Run& run) {
  Settings& settings = run.SettingsForStartUp();
  auto debug = [&run](const std::string& text) {
    if (run.options().DebugMode) run.Logger.WriteMsg(text);
  };
  debug("creating header/footer lists.");
  // The lists are cleared first, so a second call does not append to lines already loaded.
  settings.HeaderLines.clear();
  settings.FooterLines.clear();
  debug("footer is: " + settings.FooterFileName + ". Header is: " + settings.HeaderFileName);
  debug(LoadLineList(settings.HeaderFileName, settings.HeaderLines)
            ? "loaded header ok."
            : "failed to load header from file.");
  debug(LoadLineList(settings.FooterFileName, settings.FooterLines)
            ? "loaded footer ok."
            : "failed to load footer from file.");
}

}  // namespace quillpost
