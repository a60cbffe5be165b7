// The command-line words and their parse, prompts answered by an absent terminal.
//
// Input: the arguments, separated by NUL bytes. Files stay inside a private directory: the
// message file and its lock live there, ETC points there, and "@" names with a "/" (which
// could reach any file of the machine) are left alone.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "mime/line_list.h"
#include "app/run.h"
#include "fuzz/fuzz_support.h"

namespace {

using quillpost::fuzz::WorkDir;

constexpr size_t kMaxText = 255;

// A recipients list in the ETC directory, so that "@team" finds and loads one.
void PrepareEtc() {
  const std::string etc = WorkDir() + "/etc";
  std::filesystem::create_directory(etc);
  const std::string list = "ann@example.org\r\n# a comment\n\nbo@example.org\rcy@example.org";
  quillpost::fuzz::WriteFile(etc + "/team", reinterpret_cast<const uint8_t*>(list.data()),
                             list.size());
  ::setenv("ETC", etc.c_str(), 1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  PrepareEtc();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> arguments = {"quillpost"};
  std::string current;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      arguments.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  arguments.push_back(current);
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  std::ostringstream out;
  quillpost::Run run(out, quillpost::Keyboard(-1, out));
  run.SettingsForStartUp().TempFileName = WorkDir() + "/mail.$$$";
  run.OptionsForStartUp().Words =
      quillpost::SplitWords(static_cast<int>(arguments.size()), argv.data());
  for (const std::string& word : run.OptionsForStartUp().Words) {
    FUZZ_CHECK(!word.empty() && word.size() <= kMaxText);
    for (char c : word) FUZZ_CHECK(static_cast<unsigned char>(c) > 32);
    if (word[0] == '@' && word.find('/') != std::string::npos) return 0;
  }

  try {
    quillpost::ParseCommandLine(run);
  } catch (const quillpost::ProgramEnd& end) {
    FUZZ_CHECK(end.exit_code == 1);
    return 0;
  }
  FUZZ_CHECK(run.OptionsForStartUp().UseEditor ==
             (!run.OptionsForStartUp().FromFile && !run.OptionsForStartUp().FromStdIn));
  FUZZ_CHECK(!run.message.MailTo.empty() || run.OptionsForStartUp().HeaderFromFile);
  FUZZ_CHECK(run.message.Subject.size() <= kMaxText);
  FUZZ_CHECK(run.message.Subject == quillpost::TrimControls(run.message.Subject));
  if (run.OptionsForStartUp().FromFile) FUZZ_CHECK(!run.OptionsForStartUp().InputFileName.empty());
  if (run.message.MailTo.empty() || run.message.MailTo[0] != '@') {
    FUZZ_CHECK(run.message.Recipients.size() == 1 &&
               run.message.Recipients[0] == run.message.MailTo);
  }
  return 0;
}
