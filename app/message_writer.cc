#include "app/message_writer.h"

#include <cstdio>
#include <random>
#include <sstream>

#include "console/files.h"
#include "console/process.h"

namespace quillpost {

namespace {

constexpr size_t kFileBlock = 256 * 1024;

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

MessageWriter::MessageWriter(int message_fd, const std::vector<std::string>& header_lines,
                             const std::vector<std::string>& footer_lines, Progress* progress)
    : fd_(message_fd),
      progress_(progress),
      header_lines_(header_lines),
      footer_lines_(footer_lines) {}

// A line of the program's own (header, footer, empty line): sent with bWriteS, so the trace
// shows it as a line and not only byte by byte.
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
  for (size_t i = 0; ok && i < header_lines_.size(); ++i) {
    ok = Line(connection, encoder, header_lines_[i]);
  }
  // Without a header of the program's own or from the header file, the message file's own
  // header follows the DATA command directly.
  if (ok && (!own_header.empty() || !header_lines_.empty())) ok = Line(connection, encoder, "");
  if (!ok || !Text(connection, encoder)) return false;
  // A last line without its line end is ended first: the footer's empty line and the end line
  // must stand on lines of their own.
  encoder.Finish(out_);
  if (!Put(connection, out_)) return false;
  if (!footer_lines_.empty()) {
    ok = Line(connection, encoder, "");
    for (size_t i = 0; ok && i < footer_lines_.size(); ++i) {
      ok = Line(connection, encoder, footer_lines_[i]);
    }
  }
  return ok && connection.bWriteS(".\r\n");
}

// Every message gets the whole text, read again from the start: every byte of it.
bool MessageWriter::Text(TtcpBase& connection, BodyEncoder& encoder) {
  if (!Rewind(fd_)) return false;
  // A thousand messages must not cost a thousand fresh allocations.
  if (!block_) {
    block_ = std::make_unique<char[]>(kFileBlock);
    out_.reserve(kFileBlock + kFileBlock / 8);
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
    encoder.Encode(block_.get(), static_cast<size_t>(n), out_);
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
