#include "app/lifecycle.h"

#include <exception>
#include <iostream>

#include "app/command_line.h"
#include "app/delivery.h"
#include "app/message_sources.h"
#include "app/queue.h"
#include "app/settings.h"
#include "console/process.h"

namespace quillpost {

void StartUp(Run& run) {
  AnswerInformationRequest(run);
  run.out << kProductName << " version " << kVersionText << "\n";
  run.message.Recipients.clear();
  LocateConfigAndTempFile(run);
  ReadSettings(run);
  const Settings& settings = run.settings();
  run.message.MyEmail = settings.MyEmail;
  run.message.SmtpHost = settings.SmtpHost;
  run.out << "using smtp server " << settings.SmtpHost << ", email address " << settings.MyEmail
          << ".\n";
  AnswerQueueRequest(run);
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
    const std::string& path = run.settings().TempFileName;
    bool ours = run.MessageLock.Held() ||
                run.MessageLock.Take(path + ".lock", 0) == RunLock::Result::kTaken;
    if (!ours || !DeleteFile(path)) {
      run.out << "cannot delete tmp file " << path << ".\n";
    }
  } else if (run.MessageLock.Held()) {
    // Only a delivered message is deleted; one this run prepared stays, and the user is told.
    run.out << "message kept in " << run.settings().TempFileName << ".\n";
  }
  run.MessageLock.Release();
  run.message.Recipients.clear();
  run.Resolver.reset();
  run.out << "done.\n" << std::flush;
  throw ProgramEnd{exit_code};
}

int RunProgram(int argc, char** argv) {
  EnsureStandardDescriptors();
  IgnoreFatalWriteSignals();
  InstallSignalCleanup();
  Run run(std::cout, Keyboard::ControllingTerminal(std::cout));
  run.OptionsForStartUp().Words = SplitWords(argc, argv);
  try {
    StartUp(run);
    PrepareMessage(run);
    DeliveryReport report;
    if (!DeliverAll(run, report)) EndUndelivered(run, report);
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
