#include "app/smtp_dialogue.h"

#include <cstring>
#include <ctime>
#include <iomanip>
#include <locale>
#include <ostream>
#include <random>
#include <sstream>
#include <vector>

#include "app/body_encoder.h"
#include "app/lifecycle.h"
#include "app/line_list.h"
#include "console/process.h"
#include "console/visible_text.h"
#include "tcp/str_to_int.h"

namespace quillpost {

namespace {

constexpr int kServerPromptSeconds = 10;
constexpr int kReplySeconds = 300;
constexpr int kEndOfDataSeconds = 600;
constexpr size_t kFileBlock = 256 * 1024;
constexpr size_t kMaxReplyLine = 255;

// The default subject's date and time, in the user's own form.
std::string LocalDateTime(std::time_t now) {
  std::tm tm{};
  localtime_r(&now, &tm);
  std::ostringstream text;
  try {
    text.imbue(std::locale(""));
  } catch (const std::exception&) {
    // An unknown locale in the environment: the plain form serves.
  }
  text << std::put_time(&tm, "%x");
  if (tm.tm_hour != 0 || tm.tm_min != 0 || tm.tm_sec != 0) text << ' ' << std::put_time(&tm, "%X");
  return text.str();
}

std::string UniquePart(std::time_t now) {
  std::random_device device;
  std::ostringstream text;
  text << std::hex << now << '.' << std::dec << ::getpid() << '.' << std::hex << device()
       << device();
  return text.str();
}

std::string WithoutLineEnd(std::string line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  return line;
}

enum class Outcome { kAccepted, kRefused, kInvalid, kBroken };

// One dialogue: commands, whole replies and their codes, kept in one place.
class Dialogue {
 public:
  Dialogue(Run& run, Delivery& delivery)
      : run_(run), delivery_(delivery), client_(*delivery.SmtpClient) {}

  bool ReadReply(int limit_seconds) {
    client_.SetDeadline(limit_seconds);
    return ReadWholeReply(client_, reply_);
  }

  int Code() const { return StrictReplyCode(reply_); }

  bool Send(const std::string& text) { return client_.bWriteS(text + "\r\n"); }

  // A command and its reply; kRefused when the code is not one of `expected`.
  Outcome Command(const std::string& text, std::initializer_list<int> expected) {
    client_.SetDeadline(CommandSeconds());
    if (!Send(text) || !ReadReply(CommandSeconds())) return Outcome::kBroken;
    for (int code : expected) {
      if (Code() == code) return Outcome::kAccepted;
    }
    return Outcome::kRefused;
  }

  void ReportRefusal() { run_.out << "server refused: " << VisibleText(reply_) << "\n"; }

  bool Greeting() {
    if (!ReadReply(CommandSeconds())) return false;
    if (Code() == 220) return true;
    ReportRefusal();
    Send("QUIT");
    client_.Flush();
    return false;
  }

  Outcome Transaction() {
    run_.out << "sending to " << run_.MailTo << "...\n" << std::flush;
    // An address that would carry parameters or line ends onto the wire is never sent.
    if (!IsSendableAddress(EnvelopeAddress(run_.MailTo))) {
      run_.out << "invalid address: " << VisibleText(run_.MailTo) << "\n";
      return Outcome::kInvalid;
    }
    Outcome outcome = Envelope();
    if (outcome == Outcome::kAccepted) outcome = Data();
    if (outcome != Outcome::kRefused) return outcome;
    ReportRefusal();
    // Leaves the server ready for the next recipient; its answer is of no further interest.
    if (Command("RSET", {250}) == Outcome::kBroken) return Outcome::kBroken;
    return Outcome::kRefused;
  }

  void Quit() {
    client_.SetDeadline(CommandSeconds());
    Send("QUIT");
    client_.Flush();
  }

 private:
  int CommandSeconds() const {
    return run_.NetworkTimeout > 0 ? run_.NetworkTimeout : kReplySeconds;
  }
  int EndOfDataSeconds() const {
    return run_.NetworkTimeout > 0 ? run_.NetworkTimeout : kEndOfDataSeconds;
  }

  Outcome Envelope() {
    Outcome o = Command("HELO " + run_.MyHost, {250});
    if (o == Outcome::kAccepted)
      o = Command("MAIL FROM:<" + EnvelopeAddress(run_.MyEmail) + ">", {250});
    if (o == Outcome::kAccepted)
      o = Command("RCPT TO:<" + EnvelopeAddress(run_.MailTo) + ">", {250, 251});
    if (o == Outcome::kAccepted) o = Command("DATA", {354});
    return o;
  }

  // Writes what `out` holds; false once the connection refuses it.
  bool Put(std::string& out) {
    bool ok = client_.bWriteBlock(out.data(), out.size());
    out.clear();
    return ok;
  }

  // A line of the program's own (header, footer, empty line): sent with bWriteS, so the trace
  // shows it as a line and not only byte by byte.
  bool Line(BodyEncoder& encoder, const std::string& text) {
    line_.clear();
    encoder.Encode(text + "\r\n", line_);
    return client_.bWriteS(line_);
  }

  Outcome Data() {
    // The message may be large: each write has its own limit, the whole transfer none.
    client_.SetDeadline(0);
    BodyEncoder encoder;
    bool ok = true;
    if (!run_.HeaderFromFile) {
      ok = Line(encoder, "From: " + run_.MyEmail) && Line(encoder, "To: " + run_.MailTo) &&
           Line(encoder, "Subject: " + run_.Subject) && Line(encoder, delivery_.DateLine) &&
           Line(encoder, delivery_.MessageId);
    }
    for (size_t i = 0; ok && i < run_.HeaderLines.size(); ++i) {
      ok = Line(encoder, run_.HeaderLines[i]);
    }
    if (ok && (!run_.HeaderLines.empty() || !run_.HeaderFromFile)) ok = Line(encoder, "");
    std::string& out = out_;
    out.clear();
    if (!ok || !SendMessageFile(encoder, out)) return Outcome::kBroken;
    // A last line without its line end is ended first: the footer's empty line and the end
    // line must stand on lines of their own.
    encoder.Finish(out);
    if (!Put(out)) return Outcome::kBroken;
    if (!run_.FooterLines.empty()) {
      ok = Line(encoder, "");
      for (size_t i = 0; ok && i < run_.FooterLines.size(); ++i) {
        ok = Line(encoder, run_.FooterLines[i]);
      }
    }
    if (!ok || !client_.bWriteS(".\r\n")) return Outcome::kBroken;
    // The server may take its time to accept a large message: the whole wait has the longer
    // limit, and no shorter limit per read cuts it.
    client_.SetTimeout(EndOfDataSeconds());
    bool replied = ReadReply(EndOfDataSeconds());
    client_.SetTimeout(CommandSeconds());
    if (!replied) return Outcome::kBroken;
    return Code() == 250 ? Outcome::kAccepted : Outcome::kRefused;
  }

  // Every recipient gets the whole text, read again from the start: every byte of it.
  bool SendMessageFile(BodyEncoder& encoder, std::string& out) {
    int fd = delivery_.MessageFile.get();
    if (!Rewind(fd)) return false;
    // One block and one output buffer serve every recipient: a thousand transactions must not
    // cost a thousand fresh allocations.
    if (!block_) {
      block_ = std::make_unique<char[]>(kFileBlock);
      out.reserve(kFileBlock + kFileBlock / 8);
    }
    char* block = block_.get();
    for (;;) {
      long n = ReadSome(fd, block, kFileBlock);
      if (n < 0) return false;
      if (n == 0) return true;
      encoder.Encode(block, static_cast<size_t>(n), out);
      if (!Put(out)) return false;
    }
  }

  Run& run_;
  Delivery& delivery_;
  TtcpClient& client_;
  std::string reply_;
  std::unique_ptr<char[]> block_;
  std::string out_;
  std::string line_;
};

}  // namespace

namespace {

// A reply line ends at its LF. The client also ends a line at a NUL, so pieces that a NUL
// ended are joined; else a NUL inside a reply would put every later reply out of step.
bool ReadReplyLine(TtcpBase& client, std::string& line) {
  if (!client.bReadS(line)) return false;
  auto ended_by_nul = [](const std::string& piece) {
    return piece.size() >= 2 && piece[piece.size() - 2] == '\0' && piece.back() == '\r';
  };
  std::string piece = line;
  while (ended_by_nul(piece)) {
    if (!client.bReadS(piece)) return false;
    line.resize(line.size() - 2);
    if (line.size() < kMaxReplyLine) line += piece;
  }
  return true;
}

}  // namespace

bool ReadWholeReply(TtcpBase& client, std::string& last_line) {
  std::string line;
  for (;;) {
    if (!ReadReplyLine(client, line)) return false;
    // Only a line with a code continues a reply: "NNN-text".
    if (StrictReplyCode(line) < 0 || line.size() < 4 || line[3] != '-') break;
  }
  last_line = WithoutLineEnd(line);
  return true;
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

bool IsSendableAddress(const std::string& address) {
  if (address.empty()) return false;
  for (char c : address) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u <= 32 || u == 127 || c == '<' || c == '>') return false;
  }
  return true;
}

std::string EnvelopeAddress(const std::string& value) {
  size_t open = value.find('<');
  if (open != std::string::npos) {
    size_t close = value.find('>', open + 1);
    if (close != std::string::npos) return value.substr(open + 1, close - open - 1);
  }
  return value;
}

std::string Rfc5322Date(std::time_t when) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  localtime_r(&when, &tm);
  long offset = tm.tm_gmtoff / 60;
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld",
                kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour,
                tm.tm_min, tm.tm_sec, sign, offset / 60, offset % 60);
  return text;
}

bool AnyRecipientSelected(const std::vector<std::string>& recipients) {
  for (const std::string& entry : recipients) {
    std::string address = TrimControls(entry);
    if (!address.empty() && address[0] != '#') return true;
  }
  return false;
}

void PrepareDelivery(Run& run, Delivery& delivery) {
  if (run.SmtpHost.empty()) {
    run.out << "no smtp host specified.\n"
            << "please give one or <return> to abort: " << std::flush;
    run.keyboard.LineInput(run.SmtpHost, run.PromptSeconds(kServerPromptSeconds));
    run.out << "\n";
    if (run.SmtpHost.empty()) {
      run.out << "aborting... ";
      FinishProgram(run, 1);
    }
  }
  run.out << "mailing to " << run.MailTo << " via smtp host " << run.SmtpHost << "...\n"
          << std::flush;
  std::string reason;
  delivery.MessageFile = OpenOwnRegularFile(run.TempFileName, OwnFileOpen::kRead, reason);
  if (!delivery.MessageFile.valid()) AbortProgram(run, "nothing to send!");
  // The editor's file exists from before the editor ran; left empty, it holds no message.
  if (run.UseEditor && FileSize(delivery.MessageFile.get()) == 0) {
    AbortProgram(run, "nothing to send!");
  }
  // Nobody to send to is no success: the message stays, and no connection is made for nothing.
  if (!AnyRecipientSelected(run.Recipients)) {
    AbortProgram(run, "no recipient, message kept in " + run.TempFileName + ".");
  }
  const int seconds = run.NetworkTimeout > 0 ? run.NetworkTimeout : kReplySeconds;
  run.Resolver->SetTimeout(seconds);
  delivery.SmtpAddress = run.Resolver->sGetHostByName(run.SmtpHost);
  delivery.SmtpClient = std::make_unique<TtcpClient>(run.SmtpPort, delivery.SmtpAddress);
  if (run.DebugMode) delivery.SmtpClient->debuglevel = 3;
  delivery.SmtpClient->term = false;
  delivery.SmtpClient->SetTimeout(seconds);
  delivery.SmtpClient->bInit();
}

bool SendMail(Run& run) {
  Delivery delivery;
  PrepareDelivery(run, delivery);
  bool all_accepted = false;
  try {
    TtcpClient& client = *delivery.SmtpClient;
    client.bConnect();
    run.out << "connected to: " << run.SmtpHost << " (" << delivery.SmtpAddress << ")...\n"
            << std::flush;
    Dialogue dialogue(run, delivery);
    if (dialogue.Greeting()) {
      const std::time_t now = std::time(nullptr);
      if (run.Subject.empty()) run.Subject = "mail from " + run.MyEmail + " " + LocalDateTime(now);
      delivery.DateLine = "Date: " + Rfc5322Date(now);
      delivery.MessageId = "Message-ID: <" + UniquePart(now) + "@" + run.MyHost + ">";
      all_accepted = true;
      bool broken = false;
      const size_t count = run.Recipients.size();
      for (size_t index = 0; index < count && !broken; ++index) {
        run.MailTo = TrimControls(run.Recipients[index]);
        if (run.MailTo.empty() || run.MailTo[0] == '#') continue;
        Outcome outcome = dialogue.Transaction();
        if (outcome != Outcome::kAccepted) all_accepted = false;
        broken = outcome == Outcome::kBroken;
      }
      if (!broken) dialogue.Quit();
    }
  } catch (const std::exception&) {
    all_accepted = false;
  }
  run.out << (all_accepted ? "successful." : "failed!") << "\n" << std::flush;
  return all_accepted;
}

}  // namespace quillpost
