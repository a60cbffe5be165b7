#include "app/composition.h"

#include <ostream>

#include "app/end_routines.h"
#include "app/header_block.h"
#include "app/message_file.h"
#include "console/files.h"
#include "console/process.h"
#include "console/visible_text.h"

namespace quillpost {

namespace {

constexpr int kMenuSeconds = 60;
constexpr char kEscape = 27;

void RunEditorOnce(Run& run) {
  // The editor opens the file by its name: whatever stands there must be our own regular file
  // (created empty when missing), never a planted link, FIFO or another user's file.
  OpenMessageFile(run, OwnFileOpen::kEnsure);
  run.out << "invoking editor " << VisibleText(run.settings().EditorName) << "\n" << std::flush;
  // An editor that never ran must not let the menu send an old message unseen.
  if (!RunEditor(run.settings().EditorName, run.settings().TempFileName)) {
    AbortProgram(run, "cannot start editor " + VisibleText(run.settings().EditorName) + ".");
  }
  if (run.options().HeaderFromFile) GetHeaderFromFile(run, run.settings().TempFileName);
}

std::string AskNew(Run& run) {
  run.out << "new    : " << std::flush;
  std::string answer;
  run.keyboard.LineInput(answer, run.settings().PromptSeconds(kMenuSeconds));
  run.out << "\n";
  return answer;
}

}  // namespace

void EditMessage(Run& run) {
  RunEditorOnce(run);
  MailMenu(run);
}

void MailMenu(Run& run) {
  for (;;) {
    run.out << "\n"
            << "mailto: " << VisibleText(run.message.MailTo)
            << "; subject: " << VisibleText(run.message.Subject) << ".\n"
            << "You can change s(u)bject or (r)eceiver,\n"
            << "(e)dit, (s)end or (f)orget the mail (cr = send it): " << std::flush;
    char key = run.keyboard.WaitKey(run.settings().PromptSeconds(kMenuSeconds));
    run.out << "\n";
    switch (key) {
      case 'f':
      case 'F':
      case 'q':
      case 'Q':
      case kEscape:
        AbortProgram(run, "end requested.");
      case 'e':
      case 'E':
        RunEditorOnce(run);
        break;
      case 'r':
      case 'R': {
        std::string receiver = AskNew(run);
        if (!receiver.empty()) {
          run.message.MailTo = receiver;
          run.message.Recipients.assign(1, receiver);
          // Typed at the menu, it wins over the header block from now on.
          run.message.RecipientsFromHeader = false;
        }
        break;
      }
      case 'u':
      case 'U': {
        std::string subject = AskNew(run);
        if (!subject.empty()) run.message.Subject = subject;
        break;
      }
      default:
        return;
    }
  }
}

}  // namespace quillpost
