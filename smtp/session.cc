#include "smtp/session.h"

#include <array>

#include "console/ascii.h"
#include "tcp/str_to_int.h"

namespace quillpost {

namespace {

constexpr size_t kMaxReplyLine = 255;

// What reply each command expects: the one place that answers "which codes accept this".
struct Expectation {
  SmtpCommand command;
  std::array<int, 2> accepted;  // -1 fills an unused place
};
constexpr Expectation kExpectations[] = {
    {SmtpCommand::kEhlo, {250, -1}},      {SmtpCommand::kHelo, {250, -1}},
    {SmtpCommand::kStartTls, {220, -1}},  {SmtpCommand::kMail, {250, -1}},
    {SmtpCommand::kRcpt, {250, 251}},     {SmtpCommand::kData, {354, -1}},
    {SmtpCommand::kEndOfData, {250, -1}}, {SmtpCommand::kRset, {250, -1}},
    {SmtpCommand::kAuth, {235, 334}},     {SmtpCommand::kBdat, {250, -1}},
    {SmtpCommand::kQuit, {221, -1}},
};
constexpr int kGreetingCode = 220;

bool Accepts(SmtpCommand command, int code) {
  for (const Expectation& e : kExpectations) {
    if (e.command == command) return code >= 0 && (e.accepted[0] == code || e.accepted[1] == code);
  }
  return false;
}

// The commands of a transaction, whose replies are matched to them by order: one that cannot
// belong to them means every later reply would land on the wrong recipient.
bool InTransaction(SmtpCommand command) {
  switch (command) {
    case SmtpCommand::kMail:
    case SmtpCommand::kRcpt:
    case SmtpCommand::kData:
    case SmtpCommand::kEndOfData:
    case SmtpCommand::kRset:
    case SmtpCommand::kBdat:
    case SmtpCommand::kQuit:
      return true;
    default:
      return false;
  }
}

std::string WithoutLineEnd(std::string line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  return line;
}

// A reply line ends at its LF. The client also ends a line at a NUL, so pieces that a NUL
// ended are joined; else a NUL inside a reply would put every later reply out of step.
bool ReadReplyLine(TtcpBase& connection, std::string& line) {
  if (!connection.bReadS(line)) return false;
  auto ended_by_nul = [](const std::string& piece) {
    return piece.size() >= 2 && piece[piece.size() - 2] == '\0' && piece.back() == '\r';
  };
  std::string piece = line;
  while (ended_by_nul(piece)) {
    if (!connection.bReadS(piece)) return false;
    line.resize(line.size() - 2);
    if (line.size() < kMaxReplyLine) line += piece;
  }
  return true;
}

}  // namespace

Extensions ParseExtensions(const std::vector<std::string>& lines) {
  Extensions found;
  for (size_t i = 1; i < lines.size(); ++i) {
    // "250-KEYWORD params" or "250 KEYWORD params"; keywords in any letter case.
    if (lines[i].size() < 5) continue;
    std::vector<std::string> words;
    std::string word;
    for (char c : lines[i].substr(4) + " ") {
      if (c == ' ' || c == '\t') {
        if (!word.empty()) words.push_back(word);
        word.clear();
      } else {
        word += AsciiUpper(c);
      }
    }
    if (words.empty()) continue;
    const std::string& keyword = words[0];
    if (keyword == "STARTTLS") found.starttls = true;
    if (keyword == "PIPELINING") found.pipelining = true;
    if (keyword == "8BITMIME") found.eight_bit_mime = true;
    if (keyword == "CHUNKING") found.chunking = true;
    if (keyword == "SMTPUTF8") found.smtputf8 = true;
    if (keyword == "SIZE") found.size_announced = true;
    if (keyword == "SIZE" && words.size() > 1 && words[1].size() <= 18 &&
        words[1].find_first_not_of("0123456789") == std::string::npos) {
      found.size = std::stoll(words[1]);
    }
    if (keyword == "AUTH") found.auth.assign(words.begin() + 1, words.end());
  }
  return found;
}

const std::string& Reply::Last() const {
  static const std::string kNone;
  return lines.empty() ? kNone : lines.back();
}

int ReplyCode(const std::string& line) {
  try {
    return StrToInt(line.substr(0, 3));
  } catch (const EConvertError&) {
    return -1;
  }
}

int StrictReplyCode(const std::string& line) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (line.size() < 3 || !digit(line[0]) || !digit(line[1]) || !digit(line[2])) return -1;
  if (line.size() > 3 && line[3] != ' ' && line[3] != '-' && line[3] != '\r' && line[3] != '\n') {
    return -1;
  }
  return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

bool ReadReply(TtcpBase& connection, Reply& reply) {
  reply.code = -1;
  reply.lines.clear();
  reply.malformed = false;
  std::string line;
  size_t bytes = 0;
  for (;;) {
    if (!ReadReplyLine(connection, line)) return false;
    const bool continued = !reply.lines.empty();
    bytes += line.size();
    reply.lines.push_back(WithoutLineEnd(line));
    const int code = StrictReplyCode(line);
    // A line without a code may stand alone as a reply (a refusal), never inside one.
    if (code < 0) {
      reply.malformed = continued;
      break;
    }
    if (line.size() < 4 || line[3] != '-') break;
    // A reply without end would take memory without end.
    if (reply.lines.size() >= kMaxReplyLines || bytes >= kMaxReplyBytes) {
      reply.malformed = true;
      break;
    }
  }
  reply.code = StrictReplyCode(reply.lines.back());
  return true;
}

bool ReadWholeReply(TtcpBase& connection, std::string& last_line) {
  Reply reply;
  if (!ReadReply(connection, reply)) return false;
  last_line = reply.Last();
  return true;
}

SmtpSession::SmtpSession(TtcpBase& connection, SessionLimits limits)
    : connection_(connection), limits_(limits) {
  connection_.SetTimeout(limits_.command);
}

Outcome SmtpSession::Greeting() {
  connection_.SetDeadline(limits_.command);
  if (!ReadReply(connection_, reply_)) return Outcome::kBroken;
  if (reply_.code == kGreetingCode && !reply_.malformed) return Outcome::kAccepted;
  Quit();
  return Outcome::kRefused;
}

Outcome SmtpSession::Hello(const std::string& host) {
  extensions_ = Extensions();
  Outcome outcome = Command(SmtpCommand::kEhlo, "EHLO " + host);
  if (outcome == Outcome::kAccepted) {
    extensions_ = ParseExtensions(reply_.lines);
    return outcome;
  }
  // Only "command unknown" or "not implemented" mean a server of the older kind.
  if (outcome == Outcome::kRefused &&
      (reply_.code == 500 || reply_.code == 502 || reply_.code == 504)) {
    return Command(SmtpCommand::kHelo, "HELO " + host);
  }
  return outcome;
}

Outcome SmtpSession::Judge(SmtpCommand command, bool replied) const {
  if (!replied) return Outcome::kBroken;
  if (reply_.malformed) return Outcome::kOutOfStep;
  if (Accepts(command, reply_.code)) return Outcome::kAccepted;
  // A server must take RSET: any other reply to it answers something else.
  if (command == SmtpCommand::kRset) return Outcome::kOutOfStep;
  const int code = reply_.code;
  if (code < 0 || code >= 400 || !InTransaction(command)) return Outcome::kRefused;
  // A positive or intermediate reply that is not this command's: it answers something else.
  return Outcome::kOutOfStep;
}

Outcome SmtpSession::Command(SmtpCommand command, const std::string& text) {
  // The command and its whole reply share one limit, however the bytes trickle in.
  connection_.SetDeadline(limits_.command);
  if (!connection_.bWriteS(text + "\r\n")) return Outcome::kBroken;
  return Judge(command, ReadReply(connection_, reply_));
}

Outcome SmtpSession::SecretCommand(SmtpCommand command, std::string_view line,
                                   std::string_view shown) {
  connection_.SetDeadline(limits_.command);
  if (!connection_.bWriteSecret(line, shown)) return Outcome::kBroken;
  return Judge(command, ReadReply(connection_, reply_));
}

void SmtpSession::StartData() { connection_.SetDeadline(0); }

bool SmtpSession::Queue(const std::string& text) { return connection_.bWriteS(text + "\r\n"); }

Outcome SmtpSession::Await(SmtpCommand command) {
  if (command != SmtpCommand::kEndOfData) {
    connection_.SetDeadline(limits_.command);
    return Judge(command, ReadReply(connection_, reply_));
  }
  // The server may take its time to accept a large message: the whole wait has the longer
  // limit, and no shorter limit per read cuts it.
  connection_.SetTimeout(limits_.end_of_data);
  connection_.SetDeadline(limits_.end_of_data);
  const bool replied = ReadReply(connection_, reply_);
  connection_.SetTimeout(limits_.command);
  return Judge(command, replied);
}

void SmtpSession::Quit() {
  connection_.SetDeadline(limits_.command);
  connection_.bWriteS("QUIT\r\n");
  connection_.Flush();
}

bool SmtpSession::AnsweredUnasked() {
  if (!connection_.InputReady()) return false;
  connection_.SetDeadline(limits_.command);
  ReadReply(connection_, reply_);
  return true;
}

Outcome SmtpSession::QuitAndAwait() {
  connection_.SetDeadline(limits_.command);
  // A server that closed may still have left a reply nobody asked for: it is read all the same.
  connection_.ReadAfterFailedWrite();
  connection_.bWriteS("QUIT\r\n");
  reply_ = Reply{};
  return Await(SmtpCommand::kQuit);
}

}  // namespace quillpost
