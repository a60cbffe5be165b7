#include "mime/message_writer.h"

#include <cstdio>
#include <random>
#include <sstream>

#include "console/files.h"
#include "console/process.h"
#include "mime/base64.h"
#include "mime/encoded_words.h"
#include "mime/quoted_printable.h"

namespace quillpost {

namespace {

// Large enough that reads and sends cost little per byte; small, since the block, its encoded
// form and its wire form are all held at once and count towards the program's peak memory.
constexpr size_t kFileBlock = 64 * 1024;

// Writes what `out` holds; false once the sink refuses it.
bool Put(DataSink& sink, std::string& out) {
  bool ok = out.empty() || sink.Block(out.data(), out.size());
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
  if (!labels) return {};
  std::vector<std::string> lines = {"MIME-Version: 1.0"};
  if (attachments.empty()) {
    lines.push_back("Content-Type: text/plain; charset=" + charset);
    lines.push_back("Content-Transfer-Encoding: " + std::string(TransferEncodingName(encoding)));
  } else {
    lines.push_back("Content-Type: multipart/mixed; boundary=\"" + boundary + "\"");
  }
  return lines;
}

// The text on its way to the wire: the SMTP encoding (CR LF line ends, dot-stuffing), or
// quoted-printable, whose lines already end in CR LF and never start with ".", so that they
// need no second pass.
class MessageWriter::Body {
 public:
  Body(bool quoted_printable, BodyEncoder& smtp)
      : quoted_printable_(quoted_printable), smtp_(smtp) {}

  void Encode(const char* data, size_t size, std::string& out) {
    if (size > 0) ended_by_line_end_ = data[size - 1] == '\n' || data[size - 1] == '\r';
    if (quoted_printable_) return qp_.Encode(data, size, out);
    smtp_.Encode(data, size, out);
  }
  // Ends the text: its last line gets its line end (a soft one in quoted-printable).
  void Finish(std::string& out) {
    if (quoted_printable_) return qp_.Finish(out);
    smtp_.Finish(out);
  }
  bool quoted_printable() const { return quoted_printable_; }
  bool ended_by_line_end() const { return ended_by_line_end_; }

 private:
  bool quoted_printable_;
  BodyEncoder& smtp_;
  QuotedPrintableEncoder qp_;
  bool ended_by_line_end_ = true;
};

MessageWriter::MessageWriter(int message_fd, const std::vector<std::string>& header_lines,
                             const std::vector<std::string>& footer_lines, MessageForm form,
                             TransferObserver* progress)
    : fd_(message_fd),
      header_lines_(header_lines),
      footer_lines_(footer_lines),
      form_(std::move(form)),
      progress_(progress) {}

// A line of the program's own (header, footer, empty line): handed over as a line, so the trace
// shows it as one and not only byte by byte. A folded header line carries its own breaks.
bool MessageWriter::Line(DataSink& sink, BodyEncoder& encoder, const std::string& text) {
  line_.clear();
  encoder.Encode(text + "\r\n", line_);
  return sink.Line(line_);
}

bool MessageWriter::Write(DataSink& sink, const std::vector<std::string>& own_header) {
  BodyEncoder encoder(sink.DotStuffed());
  bool ok = true;
  for (size_t i = 0; ok && i < own_header.size(); ++i) ok = Line(sink, encoder, own_header[i]);
  if (!own_header.empty()) {
    for (const std::string& line : form_.MimeHeader()) {
      if (ok) ok = Line(sink, encoder, line);
    }
  }
  for (size_t i = 0; ok && i < header_lines_.size(); ++i) {
    ok = Line(sink, encoder, header_lines_[i]);
  }
  // Without a header of the program's own or from the header file, the message file's own
  // header follows the DATA command directly.
  if (ok && (!own_header.empty() || !header_lines_.empty())) ok = Line(sink, encoder, "");
  const bool multipart = !form_.attachments.empty();
  if (ok && multipart) {
    ok = Line(sink, encoder, "--" + form_.boundary);
    if (form_.text_fields.empty()) {
      ok = ok && Line(sink, encoder, "Content-Type: text/plain; charset=" + form_.charset) &&
           Line(sink, encoder,
                "Content-Transfer-Encoding: " + std::string(TransferEncodingName(form_.encoding)));
    }
    for (size_t i = 0; ok && i < form_.text_fields.size(); ++i) {
      ok = Line(sink, encoder, form_.text_fields[i]);
    }
    ok = ok && Line(sink, encoder, "");
  }
  Body body(form_.encoding == TransferEncoding::kQuotedPrintable, encoder);
  if (!ok || !Text(sink, body) || !Footer(sink, body, encoder)) return false;
  if (multipart) {
    // The line end before a boundary belongs to the boundary: an empty line keeps the text's
    // own last line end.
    for (const Attachment& attachment : form_.attachments) {
      if (!Line(sink, encoder, "") || !Line(sink, encoder, "--" + form_.boundary) ||
          !AttachedFile(sink, encoder, attachment)) {
        return false;
      }
    }
    if (!Line(sink, encoder, "") || !Line(sink, encoder, "--" + form_.boundary + "--")) {
      return false;
    }
  }
  return sink.End();
}

// The footer, with the empty line before it, as part of the text (so quoted-printable too).
bool MessageWriter::Footer(DataSink& sink, Body& body, BodyEncoder& encoder) {
  if (!body.quoted_printable()) {
    // A last line without its line end is ended first: the footer's empty line and the end
    // line must stand on lines of their own.
    encoder.Finish(out_);
    if (!Put(sink, out_)) return false;
    bool ok = footer_lines_.empty() || Line(sink, encoder, "");
    for (size_t i = 0; ok && i < footer_lines_.size(); ++i) {
      ok = Line(sink, encoder, footer_lines_[i]);
    }
    return ok;
  }
  if (!footer_lines_.empty()) {
    std::string footer = body.ended_by_line_end() ? "\n" : "\n\n";
    for (const std::string& line : footer_lines_) footer += line + "\n";
    body.Encode(footer.data(), footer.size(), out_);
  }
  body.Finish(out_);
  return Put(sink, out_);
}

bool MessageWriter::AttachedFile(DataSink& sink, BodyEncoder& encoder,
                                 const Attachment& attachment) {
  // The type carries the name too, so it may need folding as the disposition does.
  if (!Line(sink, encoder, FoldedField("Content-Type", attachment.type)) ||
      !Line(sink, encoder, "Content-Transfer-Encoding: base64") ||
      !Line(sink, encoder,
            FoldedField("Content-Disposition", "attachment; " + attachment.file_name_parameter)) ||
      !Line(sink, encoder, "")) {
    return false;
  }
  std::string reason;
  FileHandle file = OpenRegularFileForReading(attachment.path, reason);
  if (!file.valid()) return false;
  // Base64 lines end in CR LF and never start with ".": they are SMTP data as they stand, and
  // go out without another pass.
  Base64Encoder base64;
  for (;;) {
    long n = ReadSome(file.get(), block_.get(), kFileBlock);
    if (n < 0) return false;
    if (n == 0) {
      base64.Finish(out_);
    } else {
      base64.Encode(block_.get(), static_cast<size_t>(n), out_);
    }
    if (!Put(sink, out_)) return false;
    if (n == 0) return true;
  }
}

// Every message gets the whole text, read again from where it starts: every byte of it.
bool MessageWriter::Text(DataSink& sink, Body& body) {
  if (!SeekTo(fd_, form_.text_offset)) return false;
  // A thousand messages must not cost a thousand fresh allocations.
  if (!block_) {
    block_ = std::make_unique<char[]>(kFileBlock);
    // Room for a block in base64 with its line ends, the largest common growth.
    out_.reserve(kFileBlock * 3 / 2);
  }
  out_.clear();
  TransferObserver* progress = show_progress_ ? progress_ : nullptr;
  if (progress != nullptr) {
    const long long size = FileSize(fd_);
    const auto total = size > 0 ? static_cast<std::uint64_t>(size) : 0;
    progress->Start(total > form_.text_offset ? total - form_.text_offset : 0);
  }
  std::uint64_t sent = 0;
  bool ok = true;
  for (;;) {
    long n = ReadSome(fd_, block_.get(), kFileBlock);
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    body.Encode(block_.get(), static_cast<size_t>(n), out_);
    if (!Put(sink, out_)) {
      ok = false;
      break;
    }
    sent += static_cast<std::uint64_t>(n);
    if (progress != nullptr) progress->Update(sent);
  }
  if (progress != nullptr) progress->Clear();
  return ok;
}

namespace {

// Counts what a message would send.
class CountingSink : public DataSink {
 public:
  bool DotStuffed() const override { return false; }
  bool Line(const std::string& line) override { return Block(line.data(), line.size()); }
  bool Block(const char*, size_t size) override {
    bytes += size;
    return true;
  }
  bool End() override { return true; }
  std::uint64_t bytes = 0;
};

}  // namespace

std::uint64_t MessageWriter::SizeBound(const std::vector<std::string>& own_header) const {
  std::uint64_t size = 0;
  auto line = [&size](const std::string& text) { size += text.size() + 2; };
  for (const std::string& text : own_header) line(text);
  if (!own_header.empty()) {
    for (const std::string& text : form_.MimeHeader()) line(text);
  }
  for (const std::string& text : header_lines_) line(text);
  size += 2;
  // Every line end may become a CR LF; quoted-printable triples a byte at most and breaks a line
  // every 73 characters at least. The footer was classified with the text.
  const TextClass& text = form_.text_class;
  if (form_.encoding == TransferEncoding::kQuotedPrintable) {
    size += 3 * text.bytes + 3 * (3 * text.bytes / 73 + 1) + 2 * text.line_ends;
  } else {
    size += text.bytes + text.line_ends;
  }
  size += 4 + 2 * footer_lines_.size() + 2;
  if (form_.attachments.empty()) return size;
  // Each part's boundary line and fields, the text part's too, and the closing boundary.
  size += (form_.attachments.size() + 2) * (form_.boundary.size() + 8) + 200;
  for (const std::string& text : form_.text_fields) line(text);
  for (const Attachment& attachment : form_.attachments) {
    FileStamp stamp;
    const std::uint64_t bytes = StampOf(attachment.path, stamp) ? stamp.size : 0;
    const std::uint64_t base64 = (bytes + 2) / 3 * 4;
    size += base64 + 2 * (base64 / 76 + 1) + attachment.type.size() +
            2 * attachment.file_name_parameter.size() + 256;
  }
  return size;
}

std::uint64_t MessageWriter::ExactSize(const std::vector<std::string>& own_header) {
  CountingSink sink;
  const bool show = show_progress_;
  show_progress_ = false;
  const bool written = Write(sink, own_header);
  show_progress_ = show;
  return written ? sink.bytes : 0;
}

}  // namespace quillpost
