#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tcp/tcp_base.h"

namespace quillpost {

/// One whole server reply: every line, without its line end, and the code it carries.
struct Reply {
  int code = -1;  // the last line's code; -1 when it carries none
  std::vector<std::string> lines;
  /// Set when the reply cannot be one: a line without a code inside a reply of several lines,
  /// or more lines or bytes than any reply holds. The server is out of step.
  bool malformed = false;
  /// The last line ("" before any reply was read).
  const std::string& Last() const;
};

/// The reply code of a server line: its first three characters as an integer, -1 when they
/// are none (letters, an empty line, two digits and a blank).
int ReplyCode(const std::string& line);

/// The code of a well-formed reply line: three ASCII digits followed by a blank, "-" or the
/// line end. -1 for any other line ("$FA queued", "2500 queued" and "250queued" carry none).
int StrictReplyCode(const std::string& line);

/// The most a reply may hold; past that the server is out of step, not slow.
inline constexpr size_t kMaxReplyLines = 1000;
inline constexpr size_t kMaxReplyBytes = 64 * 1024;

/// Reads one whole reply: lines "NNN-text" continue it, the first other line ends it; reading
/// stops at the limits above (the reply is then malformed). False when the connection failed
/// or closed first; `reply` then holds what came.
bool ReadReply(TtcpBase& connection, Reply& reply);

/// As ReadReply; on success `last_line` holds the reply's last line, else it is unchanged.
bool ReadWholeReply(TtcpBase& connection, std::string& last_line);

/// What the server announced in its reply to EHLO.
struct Extensions {
  bool starttls = false;
  bool pipelining = false;
  bool eight_bit_mime = false;
  bool chunking = false;
  bool smtputf8 = false;
  bool size_announced = false;    // SIZE, with a limit or none
  long long size = 0;             // the largest message it takes; 0: no limit
  std::vector<std::string> auth;  // the mechanisms offered, upper case
};

/// Reads the extensions from the lines of an EHLO reply (the first line is the greeting).
Extensions ParseExtensions(const std::vector<std::string>& lines);

/// The commands of the dialogue, each with the codes that accept it (one table in the .cc).
/// kAuth covers AUTH and every response of its exchange: 334 (a challenge) and 235 (logged in)
/// both accept it, the caller tells them apart.
/// kBdat is a chunk of the data that is not the last (RFC 3030); the reply to the last one, like
/// the reply to the end of the data after DATA, is kEndOfData.
enum class SmtpCommand {
  kEhlo,
  kHelo,
  kStartTls,
  kMail,
  kRcpt,
  kData,
  kEndOfData,
  kRset,
  kAuth,
  kBdat,
  kQuit
};

enum class Outcome {
  kAccepted,   // the reply's code accepts the command
  kRefused,    // a refusal: 4xx or 5xx, or one line without a code
  kBroken,     // the connection failed, closed or timed out: the dialogue is over
  kOutOfStep,  // a reply that cannot answer the command: the dialogue is over
};

/// Whether a refusal (its code) is for good: only 5xx is; 4xx and a reply without a code may
/// pass on another try.
inline bool RefusedForGood(int code) { return code >= 500 && code < 600; }

/// Time limits of a session, in seconds.
struct SessionLimits {
  int command = 300;      // connecting, and each command with its whole reply
  int end_of_data = 600;  // the reply to the end of the data, as a whole
};

/// The protocol side of the SMTP dialogue over one connection: the greeting, commands and their
/// whole replies checked against the codes that accept them, and QUIT, each wait within its
/// time limit. It writes nothing to the console.
class SmtpSession {
 public:
  SmtpSession(TtcpBase& connection, SessionLimits limits);

  /// Reads the greeting: kAccepted for 220; kRefused for another code, after which QUIT has
  /// been sent; kBroken when no greeting could be read.
  Outcome Greeting();
  /// Greets with "EHLO <host>" and reads the extensions; when EHLO is refused with 500, 502 or
  /// 504 (a server that knows only the older greeting), with "HELO <host>" and no extensions.
  Outcome Hello(const std::string& host);
  /// What the last Hello found.
  const Extensions& extensions() const { return extensions_; }
  /// Sends the command line `text` (CR LF is added) and reads its whole reply.
  Outcome Command(SmtpCommand command, const std::string& text);
  /// As Command, for a line that carries a secret: `line` (its CR LF included) goes on the
  /// wire, `shown` (likewise) in the debug trace.
  Outcome SecretCommand(SmtpCommand command, std::string_view line, std::string_view shown);
  /// Sends QUIT without waiting for its reply: for a session that is over anyway.
  void Quit();
  /// Sends QUIT and reads its reply as the very next one: kAccepted for 221, the one reply that
  /// shows every reply before it was in its place; kOutOfStep for anything else that came (a
  /// reply owed to an earlier command, or never asked for); kBroken when none came.
  Outcome QuitAndAwait();

  /// For a server that takes commands in groups (PIPELINING): gathers the command line `text`
  /// (CR LF is added) without waiting; it goes out with the rest of its group, at the next read.
  /// Its reply is read later by Await, in the order the commands were queued.
  bool Queue(const std::string& text);
  /// Reads the next reply, the one to `command` sent before, within that command's limit (the
  /// longer one for kEndOfData, bounding the whole wait). A reply that no command of that kind
  /// can get (354 to anything but DATA, a positive reply other than 354 to DATA, a malformed
  /// reply) is kOutOfStep.
  Outcome Await(SmtpCommand command);
  /// Whether the server has sent more than the replies read so far (what has come by now, taken
  /// in or waiting to be received): a reply to nothing asked. When it has, that reply is read
  /// into reply().
  bool AnsweredUnasked();
  /// Bounds the data that follows: each write has its own limit, the whole transfer none.
  void StartData();

  /// The last reply read.
  const Reply& reply() const { return reply_; }
  TtcpBase& connection() { return connection_; }

 private:
  Outcome Judge(SmtpCommand command, bool replied) const;

  TtcpBase& connection_;
  SessionLimits limits_;
  Reply reply_;
  Extensions extensions_;
};

}  // namespace quillpost
