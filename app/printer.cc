/*
 * Turns delivery events into lines on the output stream and flushes each one so it shows at once.
 * Debug text goes to the logger only when debug is set, and GoOn is false once a stop has been
 * requested.
 */
#include "app/printer.h"

#include "console/process.h"
#include "console/signals.h"
#include "console/visible_text.h"

namespace quillpost {

// progress_ draws its line only when standard output is a terminal.
Printer::Printer(std::ostream& out, TStdErr& logger, bool debug)
    : out_(out), logger_(logger), debug_(debug), progress_(out, StandardOutputIsTerminal()) {}

void Printer::OnConnected(const std::string& host, const std::string& address) {
  out_ << "connected to: " << VisibleText(host) << " (" << address << ")...\n" << std::flush;
}

void Printer::OnRecipient(size_t, const Address& recipient) {
  out_ << "sending to " << VisibleText(recipient.written) << "...\n" << std::flush;
}

void Printer::OnProblem(const std::string& text) { out_ << text << "\n" << std::flush; }

void Printer::OnDebug(const std::string& text) {
  if (debug_) logger_.WriteMsg(text);
}

bool Printer::GoOn() { return !StopRequested(); }

}  // namespace quillpost
