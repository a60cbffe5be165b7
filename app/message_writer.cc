#include "app/message_writer.h"

#include <cstdio>
#include <random>
#include <sstream>

#include "app/base64.h"
#include "app/encoded_words.h"
#include "app/quoted_printable.h"
#include "console/files.h"
#include "console/process.h"

namespace quillpost {

namespace {

// Large enough that reads and sends cost little per byte; small, since the block, its encoded
// form and its wire form are all held at once and count towards the program's peak memory.
constexpr size_t kFileBlock = 64 * 1024;

// Writes what `out` holds; false once the connection refuses it.
bool Put(TtcpBase& connection, std::string& out) {
  bool ok = connection.bWriteBlock(out.data(), out.size());
  out.clear();
  return ok;
}

}  // namespace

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

std::string NewMessageId(std::time_t when, const std::string& host) {
  std::random_device device;
  std::ostringstream text;
  text << '<' << std::hex << when << '.' << std::dec << ProcessId() << '.' << std::hex << device()
       << device() << '@' << host << '>';
  return text.str();
}

std::vector<std::string> MessageForm::MimeHeader() const {
  std::vector<std::string> lines = {"MIME-Version: 1.0"};
  if (attachments.empty()) {
    lines.push_back("Content-Type: text/plain; charset=" + charset);
    lines.push_back("Content-Transfer-Encoding: " + std::string(TransferEncodingName(encoding)));
  } else {
    lines.push_back("Content-Type: multipart/mixed; boundary=\"" + boundary + "\"");
  }
  return lines;
}

// The text on its way to the wire: through quoted-printable when the form says so, then the
// SMTP encoding (CR LF line ends, dot-stuffing).
class MessageWriter::Body {
 public:
  Body(bool quoted_printable, BodyEncoder& smtp)
      : quoted_printable_(quoted_printable), smtp_(smtp) {}

  void Encode(const char* data, size_t size, std::string& out) {
    if (size > 0) ended_by_line_end_ = data[size - 1] == '\n' || data[size - 1] == '\r';
    if (!quoted_printable_) return smtp_.Encode(data, size, out);
    encoded_.clear();
    qp_.Encode(data, size, encoded_);
    smtp_.Encode(encoded_, out);
  }
  // Ends the text: its last line gets its line end (a soft one in quoted-printable).
  void Finish(std::string& out) {
    if (quoted_printable_) {
      encoded_.clear();
      qp_.Finish(encoded_);
      smtp_.Encode(encoded_, out);
    }
    smtp_.Finish(out);
  }
  bool quoted_printable() const { return quoted_printable_; }
  bool ended_by_line_end() const { return ended_by_line_end_; }

 private:
  bool quoted_printable_;
  BodyEncoder& smtp_;
  QuotedPrintableEncoder qp_;
  std::string encoded_;
  bool ended_by_line_end_ = true;
};

MessageWriter::MessageWriter(int message_fd, const std::vector<std::string>& header_lines,
                             const std::vector<std::string>& footer_lines, MessageForm form,
                             Progress* progress)
    : fd_(message_fd),
      header_lines_(header_lines),
      footer_lines_(footer_lines),
      form_(std::move(form)),
      progress_(progress) {}

// A line of the program's own (header, footer, empty line): sent with bWriteS, so the trace
// shows it as a line and not only byte by byte. A folded header line carries its own breaks.
bool MessageWriter::Line(TtcpBase& connection, BodyEncoder& encoder, const std::string& text) {
  line_.clear();
  encoder.Encode(text + "\r\n", line_);
  return connection.bWriteS(line_);
}

bool MessageWriter::Write(TtcpBase& connection, const std::vector<std::string>& own_header) {
  BodyEncoder encoder;
  bool ok = true;
  for (size_t i = 0; ok && i < own_header.size(); ++i)
    ok = Line(connection, encoder, own_header[i]);
  if (!own_header.empty()) {
    for (const std::string& line : form_.MimeHeader()) {
      if (ok) ok = Line(connection, encoder, line);
    }
  }
  for (size_t i = 0; ok && i < header_lines_.size(); ++i) {
    ok = Line(connection, encoder, header_lines_[i]);
  }
  // Without a header of the program's own or from the header file, the message file's own
  // header follows the DATA command directly.
  if (ok && (!own_header.empty() || !header_lines_.empty())) ok = Line(connection, encoder, "");
  const bool multipart = !form_.attachments.empty();
  if (ok && multipart) {
    ok = Line(connection, encoder, "--" + form_.boundary) &&
         Line(connection, encoder, "Content-Type: text/plain; charset=" + form_.charset) &&
         Line(connection, encoder,
              "Content-Transfer-Encoding: " + std::string(TransferEncodingName(form_.encoding))) &&
         Line(connection, encoder, "");
  }
  Body body(form_.encoding == TransferEncoding::kQuotedPrintable, encoder);
  if (!ok || !Text(connection, body) || !Footer(connection, body, encoder)) return false;
  if (multipart) {
    // The line end before a boundary belongs to the boundary: an empty line keeps the text's
    // own last line end.
    for (const Attachment& attachment : form_.attachments) {
      if (!Line(connection, encoder, "") || !Line(connection, encoder, "--" + form_.boundary) ||
          !AttachedFile(connection, encoder, attachment)) {
        return false;
      }
    }
    if (!Line(connection, encoder, "") ||
        !Line(connection, encoder, "--" + form_.boundary + "--")) {
      return false;
    }
  }
  return connection.bWriteS(".\r\n");
}

// The footer, with the empty line before it, as part of the text (so quoted-printable too).
bool MessageWriter::Footer(TtcpBase& connection, Body& body, BodyEncoder& encoder) {
  if (!body.quoted_printable()) {
    // A last line without its line end is ended first: the footer's empty line and the end
    // line must stand on lines of their own.
    encoder.Finish(out_);
    if (!Put(connection, out_)) return false;
    bool ok = footer_lines_.empty() || Line(connection, encoder, "");
    for (size_t i = 0; ok && i < footer_lines_.size(); ++i) {
      ok = Line(connection, encoder, footer_lines_[i]);
    }
    return ok;
  }
  if (!footer_lines_.empty()) {
    std::string footer = body.ended_by_line_end() ? "\n" : "\n\n";
    for (const std::string& line : footer_lines_) footer += line + "\n";
    body.Encode(footer.data(), footer.size(), out_);
  }
  body.Finish(out_);
  return Put(connection, out_);
}

bool MessageWriter::AttachedFile(TtcpBase& connection, BodyEncoder& encoder,
                                 const Attachment& attachment) {
  bool ok = Line(connection, encoder, "Content-Type: " + attachment.type) &&
            Line(connection, encoder, "Content-Transfer-Encoding: base64");
  std::string disposition =
      FoldHeaderLine("Content-Disposition", "attachment; " + attachment.file_name_parameter);
  while (!disposition.empty() && (disposition.back() == '\n' || disposition.back() == '\r')) {
    disposition.pop_back();
  }
  if (!ok || !Line(connection, encoder, disposition) || !Line(connection, encoder, "")) {
    return false;
  }
  FileHandle file = OpenNonDirectoryForReading(attachment.path);
  if (!file.valid()) return false;
  Base64Encoder base64;
  for (;;) {
    long n = ReadSome(file.get(), block_.get(), kFileBlock);
    if (n < 0) return false;
    encoded_.clear();
    if (n == 0) {
      base64.Finish(encoded_);
    } else {
      base64.Encode(block_.get(), static_cast<size_t>(n), encoded_);
    }
    encoder.Encode(encoded_, out_);
    if (!Put(connection, out_)) return false;
    if (n == 0) break;
  }
  encoder.Finish(out_);
  return Put(connection, out_);
}

// Every message gets the whole text, read again from the start: every byte of it.
bool MessageWriter::Text(TtcpBase& connection, Body& body) {
  if (!Rewind(fd_)) return false;
  // A thousand messages must not cost a thousand fresh allocations.
  if (!block_) {
    block_ = std::make_unique<char[]>(kFileBlock);
    // Room for a block in base64 with its line ends, the largest common growth.
    out_.reserve(kFileBlock * 3 / 2);
  }
  out_.clear();
  if (progress_ != nullptr) progress_->Start(static_cast<std::uint64_t>(FileSize(fd_)));
  std::uint64_t sent = 0;
  bool ok = true;
  for (;;) {
    long n = ReadSome(fd_, block_.get(), kFileBlock);
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    body.Encode(block_.get(), static_cast<size_t>(n), out_);
    if (!Put(connection, out_)) {
      ok = false;
      break;
    }
    sent += static_cast<std::uint64_t>(n);
    if (progress_ != nullptr) progress_->Update(sent);
  }
  if (progress_ != nullptr) progress_->Clear();
  return ok;
}

}  // namespace quillpost
