#pragma once

namespace quillpost::sendmail {

/// Whether the program is to speak the sendmail interface: started under the name "sendmail"
/// or "mailq" (a symbolic link), or with "--sendmail" as its first word.
bool CalledAsSendmail(int argc, char** argv);

/// The sendmail interface, the whole run: the options, then the message from standard input
/// queued and delivered (or, with -bp or as mailq, the queue listed; with -q, the queue
/// flushed). Nothing on standard output but a listing; problems on standard error. Returns an
/// exit code of sysexits.h.
int RunSendmail(int argc, char** argv);

}  // namespace quillpost::sendmail
