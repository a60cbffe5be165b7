#pragma once

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "app/body_encoder.h"
#include "app/progress.h"
#include "tcp/tcp_base.h"

namespace quillpost {

/// "Wed, 16 Dec 2026 14:03:07 +0100" for the given time, in local time.
std::string Rfc5322Date(std::time_t when);

/// A Message-ID value, "<" + a part unique to this run and time + "@" + host + ">".
std::string NewMessageId(std::time_t when, const std::string& host);

/// Writes a message as SMTP data into a connection: the program's own header lines (none when
/// the message file carries its own header), the header file's lines, the empty line that ends
/// the header, the message file's text, the footer and the end line ".". Every line goes out
/// ended with CR LF and dot-stuffed. The text is read anew from the start of the file for each
/// message, in blocks: one block buffer serves every message, and the file is never held whole.
class MessageWriter {
 public:
  /// `message_fd` is the open message file; the lists are the header and footer files' lines;
  /// `progress`, when given, is told how far the text has come.
  MessageWriter(int message_fd, const std::vector<std::string>& header_lines,
                const std::vector<std::string>& footer_lines, Progress* progress = nullptr);

  /// Writes one message; false when the connection or the file failed.
  bool Write(TtcpBase& connection, const std::vector<std::string>& own_header);

 private:
  bool Line(TtcpBase& connection, BodyEncoder& encoder, const std::string& text);
  bool Text(TtcpBase& connection, BodyEncoder& encoder);

  int fd_;
  Progress* progress_;
  const std::vector<std::string>& header_lines_;
  const std::vector<std::string>& footer_lines_;
  std::unique_ptr<char[]> block_;
  std::string out_;
  std::string line_;
};

}  // namespace quillpost
