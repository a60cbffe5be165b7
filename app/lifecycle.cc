/*
 * Runs the program from its start to an exit code: StartUp reads the settings and the command
 * line, PrepareMessage fills the message file, and DeliverAll sends it. Any stage may end the run
 * by throwing ProgramEnd, which RunProgram catches and turns into its exit code. Any other
 * exception that escapes is reported on standard error and gives exit code 1.
 */
#include "app/lifecycle.h"

#include <exception>
#include <iostream>
#include <type_traits>

#include "app/command_line.h"
#include "app/delivery.h"
#include "app/end_routines.h"
#include "app/message_sources.h"
#include "app/queue.h"
#include "app/settings.h"
#include "console/process.h"
#include "console/signals.h"
#include "console/visible_text.h"

namespace quillpost {

void StartUp(Run& run) {
  AnswerInformationRequest(run);
  run.out << kProductName << " version " << kVersionText << "\n";
  run.message.Recipients.clear();
  LocateConfigAndTempFile(run);
  ReadSettings(run);
  const Settings& settings = run.settings();
  // The header block that PrepareMessage reads later with -h may replace this sender.
  run.message.MyEmail = settings.MyEmail;
  run.message.SmtpHost = settings.SmtpHost;
  run.out << "using smtp server " << VisibleText(settings.SmtpHost) << ", email address "
          << VisibleText(settings.MyEmail) << ".\n";
  AnswerQueueRequest(run);
  ParseCommandLine(run);
  LoadHeaderAndFooter(run);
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
  run.OptionsForStartUp().Words = SplitWords(argc, argv);
  try {
    StartUp(run);
    PrepareMessage(run);
    DeliveryReport report;
    if (!DeliverAll(run, report)) EndUndelivered(run, report);
    // FinishProgram never returns; its default exit code 0 deletes the message file.
    FinishProgram(run);
  } catch (const ProgramEnd& end) {
    // Flushing here makes the run's output appear before the process exits or the error line
    // follows.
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
