#include "app/lifecycle.h"

#include <exception>
#include <iostream>

#include "app/command_line.h"
#include "app/delivery.h"
#include "app/end_routines.h"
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
