#pragma once

#include <string>
#include <vector>

#include "mime/header_rewrite.h"
#include "mime/message_writer.h"

namespace quillpost {

/// A message as it is to be sent: its text in a file, and what goes around it.
struct MessageContent {
  int fd = -1;  ///< the open text file (not owned); with its own header at the top with -h
  bool header_from_file = false;            ///< the text starts with a header block of its own
  std::vector<std::string> header_lines{};  ///< the header file's lines
  std::vector<std::string> footer_lines{};  ///< the footer file's lines
  std::vector<std::string> attachments{};   ///< files attached, in order
  /// The name each attachment is shown and typed by when it is not its path's own (a queued
  /// copy sent again); empty otherwise.
  std::vector<std::string> attachment_names{};
  /// The multipart boundary when files are attached: one made by NewBoundary, kept with the
  /// message so that a retry sends the same bytes.
  std::string boundary{};
  /// The text's class when it is known already (from its copy into the file): the file is then
  /// not read for it again.
  const TextClassifier* known_text = nullptr;
};

/// A fresh multipart boundary, unlike any line of a text.
std::string NewBoundary();

/// Looks at the message once per run and decides how it goes out: the text's charset and
/// transfer encoding (quoted-printable for a line over 998 octets, a NUL or lone CR, or 8-bit
/// text to a server without 8BITMIME), and each attachment's type and file name. The text is
/// read in blocks, never held whole.
/// With -h the message file's header block is read first: the text is what follows it. A block
/// with a MIME field labels its text itself, which then goes as it is: with nothing attached
/// the message gets no labels of ours, with attachments the block's content fields head the
/// text's part. `known_text`, when given, is the whole file's text already classified (as it
/// was copied in): then the file is not read for it again, unless the text starts after a
/// header block.
MessageForm MakeMessageForm(const MessageContent& content, bool server_has_8bitmime);

/// The program's own header lines for one recipient, non-ASCII text in encoded words and every
/// line folded where it can be: From, To, Subject, then the given Date and Message-ID lines.
std::vector<std::string> OwnHeaderLines(const std::string& sender, const std::string& recipient,
                                        const std::string& subject, const std::string& date_line,
                                        const std::string& message_id_line);

/// The header a message file's own block (`block_lines`, -h) goes out with: the lines of
/// SendableHeader, where the program's additions are written as its own header is (encoded
/// words, folded) and a field holding raw 8-bit text is encoded the same way and folded: in
/// an address field its display names, in an unstructured one its text. Every other field
/// stays exactly as written (Date, Message-ID, MIME and other structured fields, an address
/// list with a member that cannot be read or an 8-bit address), but for one with a line over
/// 998 octets, which is folded. A folded field is one entry with its CR LF inside. Its own
/// output, read back as a header block and given the same additions less the header file's
/// lines (which it holds already), comes back unchanged: so a queued message goes out again
/// the same.
std::vector<std::string> FileHeaderLines(const std::vector<std::string>& block_lines,
                                         HeaderAdditions additions);

/// The first attachment that cannot be read, with the reason, as "cannot read attachment
/// <file>: <reason>."; empty when every one can.
std::string UnreadableAttachment(const std::vector<std::string>& paths);

}  // namespace quillpost
