#include "app/lifecycle.h"

#include <exception>
#include <iostream>
#include <type_traits>

#include "app/command_line.h"
#include "app/delivery.h"
#include "app/message_sources.h"
#include "app/settings.h"
#include "console/process.h"
#include "console/signals.h"

namespace quillpost {

void StartUp(Run& run) {
  run.out << kProductName << " version " << kVersionText << "\n";
  run.Recipients.clear();
  LocateConfigAndTempFile(run);
  ReadSettings(run);
  run.out << "using smtp server " << run.SmtpHost << ", email address " << run.MyEmail << ".\n";
  ParseCommandLine(run);
  LoadHeaderAndFooter(run);
  run.Resolver = std::make_unique<TtcpBase>();
}

void AbortProgram(Run& run, const std::string& reason) {
  run.out << "\n"
          << "Aborting program, reason: " << reason << "\n"
          << std::flush;
  run.Resolver.reset();
  run.MessageLock.Release();
  throw ProgramEnd{1};
}

void FinishProgram(Run& run, int exit_code) {
  if (exit_code == 0) {
    // Another run's message file is never removed: without our lock, try once to take it.
    bool ours = run.MessageLock.Held() ||
                run.MessageLock.Take(run.TempFileName + ".lock", 0) == RunLock::Result::kTaken;
    if (!ours || !DeleteFile(run.TempFileName)) {
      run.out << "cannot delete tmp file " << run.TempFileName << ".\n";
    }
  } else if (run.MessageLock.Held()) {
    // Only a delivered message is deleted; one this run prepared stays, and the user is told.
    run.out << "message kept in " << run.TempFileName << ".\n";
  }
  run.MessageLock.Release();
  run.Recipients.clear();
  run.Resolver.reset();
  run.out << "done.\n" << std::flush;
  throw ProgramEnd{exit_code};
}

// Every stage may catch std::exception to report a failure and go on; an end of the run must
// pass through all of them to the catch below, never be swallowed as one more error.
static_assert(!std::is_base_of_v<std::exception, ProgramEnd>,
              "ProgramEnd must not derive from std::exception: a handler for std::exception "
              "would swallow the end of the run");

int RunProgram(int argc, char** argv) {
  EnsureStandardDescriptors();
  IgnoreFatalWriteSignals();
  InstallSignalCleanup();
  Run run(std::cout, Keyboard::ControllingTerminal(std::cout));
  run.Words = SplitWords(argc, argv);
  try {
    StartUp(run);
    PrepareMessage(run);
    if (!DeliverAll(run)) {
      AbortProgram(run, "mail not sent, message kept in " + run.TempFileName + ".");
    }
    FinishProgram(run);
  } catch (const ProgramEnd& end) {
    std::cout.flush();
    return end.exit_code;
  } catch (const std::exception& error) {
    std::cout.flush();
    std::cerr << "quillpost: " << error.what() << std::endl;
  } catch (...) {
    std::cout.flush();
    std::cerr << "quillpost: unexpected error" << std::endl;
  }
  return 1;
}

}  // namespace quillpost
