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
  /// The last line ("" before any reply was read).
  const std::string& Last() const;
};

/// The reply code of a server line: its first three characters as an integer, -1 when they
/// are none (letters, an empty line, two digits and a blank).
int ReplyCode(const std::string& line);

/// The code of a well-formed reply line: three ASCII digits followed by a blank, "-" or the
/// line end. -1 for any other line ("$FA queued", "2500 queued" and "250queued" carry none).
int StrictReplyCode(const std::string& line);

/// Reads one whole reply: lines "NNN-text" continue it, the first other line ends it. False
/// when the connection failed or closed first; `reply` then holds what came.
bool ReadReply(TtcpBase& connection, Reply& reply);

/// As ReadReply; on success `last_line` holds the reply's last line, else it is unchanged.
bool ReadWholeReply(TtcpBase& connection, std::string& last_line);

/// The address for the envelope: the text inside the first pair of angle brackets when the
/// value holds one, else the whole value.
std::string EnvelopeAddress(const std::string& value);

/// Whether an envelope address can go on the wire: not empty, and no blank, "<", ">" or
/// control byte that could end the command or smuggle parameters into it.
bool IsSendableAddress(const std::string& address);

/// What the server announced in its reply to EHLO.
struct Extensions {
  bool starttls = false;
  bool pipelining = false;
  bool eight_bit_mime = false;
  bool chunking = false;
  bool smtputf8 = false;
  long long size = 0;             // the largest message it takes; 0: none announced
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
  kBdat
};

enum class Outcome {
  kAccepted,  // the reply's code accepts the command
  kRefused,   // the server answered with another code (or none)
  kBroken,    // the connection failed, closed or timed out: the dialogue is over
};

/// Time limits of a session, in seconds.
struct SessionLimits {
  int command = 300;      // connecting, and each command with its whole reply
  int end_of_data = 600;  // the reply to the end of the data, as a whole
};

/// The protocol side of the SMTP dialogue over one connection: the greeting, commands and their
/// whole replies checked against the codes that accept them, and QUIT, each wait within its
/// time limit. It writes nothing to the console but what a refused greeting calls for.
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
  /// Bounds the data that follows: each write has its own limit, the whole transfer none.
  void StartData();
  /// Reads the reply to the end of the data, the longer limit bounding the whole wait.
  Outcome EndOfData();
  /// Sends QUIT; no reply is waited for.
  void Quit();

  /// For a server that takes commands in groups (PIPELINING): gathers the command line `text`
  /// (CR LF is added) without waiting; it goes out with the rest of its group, at the next read.
  /// Its reply is read later by Await, in the order the commands were queued.
  bool Queue(const std::string& text);
  /// Reads the next reply, the one to `command` queued before, within that command's limit (the
  /// longer one for kEndOfData). A reply that no command of that kind can get in step (354 to
  /// anything but DATA, a positive reply other than 354 to DATA) means the server answers out
  /// of step: kBroken, and out_of_step() tells it apart from a broken connection.
  Outcome Await(SmtpCommand command);
  /// Whether the server has sent more than the replies read so far: a reply to nothing asked.
  /// When it has, that reply is read into reply() and out_of_step() is true.
  bool AnsweredUnasked();
  /// Whether the last Await or AnsweredUnasked found the server answering out of step.
  bool out_of_step() const { return out_of_step_; }

  /// The last reply read.
  const Reply& reply() const { return reply_; }
  TtcpBase& connection() { return connection_; }

 private:
  Outcome Judge(SmtpCommand command, bool replied) const;

  TtcpBase& connection_;
  SessionLimits limits_;
  Reply reply_;
  Extensions extensions_;
  bool out_of_step_ = false;
};

}  // namespace quillpost
