#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "mime/body_encoder.h"
#include "mime/text_class.h"

namespace quillpost {

/// "Wed, 16 Dec 2026 14:03:07 +0100" for the given time, in local time.
std::string Rfc5322Date(std::time_t when);

/// A Message-ID value, "<" + a part unique to this run and time + "@" + host + ">".
std::string NewMessageId(std::time_t when, const std::string& host);

/// A file sent along with the text.
struct Attachment {
  std::string path;
  std::string type;                 // the Content-Type value: application/pdf; name="a.pdf"
  std::string file_name_parameter;  // e.g. filename="report.pdf"
};

/// How the message goes out: its text's labels, and the files attached (a multipart message
/// then, its parts divided by `boundary`).
struct MessageForm {
  std::string charset = "us-ascii";
  TransferEncoding encoding = TransferEncoding::k7Bit;
  std::vector<Attachment> attachments;
  std::string boundary;
  /// Where the text starts in the message file: after the header of a file that carries its
  /// own (-h).
  std::uint64_t text_offset = 0;
  /// That header's lines as written, less the content fields moved to `text_fields`.
  std::vector<std::string> file_header;
  /// False when the file labels its own text and nothing is attached: no labels of ours then.
  bool labels = true;
  /// The file's own content fields, which head the text's part of a multipart message in
  /// place of ours: the text goes as the file labels it.
  std::vector<std::string> text_fields;
  /// What the text (the footer with it) was found to be: its size and line ends among it.
  TextClass text_class;

  /// "MIME-Version: 1.0" and the content fields of the message's own header; none when the
  /// file labels its own text.
  std::vector<std::string> MimeHeader() const;
};

/// Where the data of one message goes once encoded: after DATA, dot-stuffed and ended by the
/// "." line, or in BDAT chunks as it stands.
class DataSink {
 public:
  virtual ~DataSink() = default;
  /// Whether a "." at the start of a line is doubled.
  virtual bool DotStuffed() const = 0;
  /// A line of the program's own (header, footer, empty line), its CR LF included.
  virtual bool Line(const std::string& line) = 0;
  /// A block of the encoded text.
  virtual bool Block(const char* data, size_t size) = 0;
  /// Ends the message. False, like the others, once the data cannot go on.
  virtual bool End() = 0;
};

/// Told how far a long text has come, so that it can be shown.
class TransferObserver {
 public:
  virtual ~TransferObserver() = default;
  /// A text of `total` bytes begins.
  virtual void Start(std::uint64_t total) = 0;
  /// `sent` bytes of it have gone out.
  virtual void Update(std::uint64_t sent) = 0;
  /// It has ended.
  virtual void Clear() = 0;
};

/// Writes a message as SMTP data into a sink: the header lines given for it (the
/// program's own, or with -h the message file's own completed) with the MIME labels of `form`,
/// the header file's lines, the empty line that ends the header, the message file's text from
/// the form's `text_offset` (quoted-printable when the form says so), the footer, the
/// attachments in base64, and the end line ".". Every line goes out ended with CR LF and
/// dot-stuffed. The text is read anew for each message, in blocks: one block buffer serves
/// every message, and no file is ever held whole.
class MessageWriter {
 public:
  /// `message_fd` is the open message file; the lists are the header and footer files' lines;
  /// `progress`, when given, is told how far the text has come.
  MessageWriter(int message_fd, const std::vector<std::string>& header_lines,
                const std::vector<std::string>& footer_lines, MessageForm form = {},
                TransferObserver* progress = nullptr);

  /// Writes one message into `sink`; false when the sink or a file failed.
  bool Write(DataSink& sink, const std::vector<std::string>& own_header);
  /// An upper bound of the message's size as Write sends it (without dot-stuffing), from what
  /// is known of its text and files without reading them.
  std::uint64_t SizeBound(const std::vector<std::string>& own_header) const;
  /// The message's size as Write sends it, by writing it to nowhere: a read of the whole text.
  /// 0 when a file cannot be read.
  std::uint64_t ExactSize(const std::vector<std::string>& own_header);
  /// Whether the progress line is shown for the messages that follow.
  void ShowProgress(bool show) { show_progress_ = show; }

 private:
  class Body;
  bool Line(DataSink& sink, BodyEncoder& encoder, const std::string& text);
  bool Text(DataSink& sink, Body& body);
  bool Footer(DataSink& sink, Body& body, BodyEncoder& encoder);
  bool AttachedFile(DataSink& sink, BodyEncoder& encoder, const Attachment& attachment);

  int fd_;
  const std::vector<std::string>& header_lines_;
  const std::vector<std::string>& footer_lines_;
  MessageForm form_;
  TransferObserver* progress_;
  bool show_progress_ = true;
  std::unique_ptr<char[]> block_;
  std::string out_;
  std::string line_;
  std::string encoded_;
};

}  // namespace quillpost
