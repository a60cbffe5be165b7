#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "app/run.h"
#include "tests/support/scoped_temp_dir.h"

namespace quillpost::testing {

/// A run as one stage sees it: standard output in a string, no terminal (so every prompt gets
/// the empty answer at once), the message file in a directory of its own.
struct RunFixture {
  RunFixture() : run(out, Keyboard(-1, out)) {
    run.SettingsForStartUp().TempFileName = temp.File("mail.$$$");
  }

  /// Calls `stage` with the run; the exit code when an end routine ended it, else -1.
  template <typename Stage>
  int Call(Stage stage) {
    try {
      stage(run);
    } catch (const ProgramEnd& end) {
      return end.exit_code;
    }
    return -1;
  }

  ScopedTempDir temp;
  std::ostringstream out;
  Run run;
};

/// The list's entries in brackets, joined by ",": [a,b].
std::string Joined(const std::vector<std::string>& list);

}  // namespace quillpost::testing
