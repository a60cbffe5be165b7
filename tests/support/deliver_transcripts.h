// Transcripts for Deliver: a scripted server's replies as a client in each way reads them, a
// run of Deliver over them told to a recording events object, and what the client wrote.

#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace quillpost::testing {

enum class Mode { kLockStep, kPipelining, kChunking };

// What the server does with one recipient's transaction.
enum class Answer {
  kAccept,
  kRefuseSender,     // MAIL FROM refused
  kRefuseRecipient,  // RCPT TO refused for good
  kDeferRecipient,   // RCPT TO refused for now
  kRefuseData,       // DATA refused (with CHUNKING: the BDAT)
  kRefuseMessage,    // the end of the data refused
  kClose,            // the server closes before answering anything of it
};

inline const std::string kNotNow = "450 4.2.1 try later\r\n";
inline const std::string kNoUser = "550 5.1.1 no such user\r\n";
inline const std::string kBadSender = "553 5.1.8 sender refused\r\n";
inline const std::string kNoData = "554 5.5.1 no valid recipients\r\n";
inline const std::string kNoMessage = "554 5.7.1 message refused\r\n";
inline const std::string kOk = "250 ok\r\n";
inline const std::string kBadSequence = "503 5.5.1 bad sequence\r\n";

// The server's replies, in the order a client in `mode` reads them; the reply to EHLO announces
// what the mode needs. A refusal in a group is followed by what a real server answers to the
// rest of the group.
std::vector<std::string> Replies(Mode mode, const std::vector<Answer>& answers, bool quit = true);

// One run of Deliver.
struct Session {
  bool accepted = false;
  std::string told;                // every event, one line each
  std::vector<std::string> sends;  // one entry per write to the connection
  std::vector<std::string> results;
};

// Deliver to `recipients` over a server that sends `replies`, the message text `body`; told to
// stop once `stop_after` results have come.
Session Deliver(const std::vector<std::string>& recipients, const std::vector<std::string>& replies,
                const std::string& body, size_t stop_after = static_cast<size_t>(-1));

// r0@example.test, r1@example.test, ...
std::vector<std::string> Addresses(size_t count);

// Everything the client sent.
std::string Wire(const Session& s);

size_t Count(const std::string& text, const std::string& what);

inline const std::string kBody = "Dear all,\n.a line with a dot\nall is well.\n";

}  // namespace quillpost::testing
