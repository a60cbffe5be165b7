#include "app/delivery.h"

#include <exception>
#include <ostream>

#include "app/smtp_dialogue.h"

namespace quillpost {

bool DeliverAll(Run& run) {
  try {
    return SendMail(run);
  } catch (const std::exception&) {
    // The dialogue hands no position out, so the line number is always 0.
    run.out << "error during sending mails to recipient(s): \n"
            << "list error in line 0.\n"
            << std::flush;
    return false;
  }
}

}  // namespace quillpost
