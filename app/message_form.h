#pragma once

#include <string>
#include <vector>

#include "app/message_writer.h"
#include "app/run.h"

namespace quillpost {

/// Looks at the message once per run and decides how it goes out: the text's charset and
/// transfer encoding (quoted-printable for a line over 998 octets, a NUL or lone CR, or 8-bit
/// text to a server without 8BITMIME), and each attachment's type and file name. The text is
/// read in blocks, never held whole.
MessageForm MakeMessageForm(const Settings& settings, const Options& options, int message_fd,
                            bool server_has_8bitmime);

/// The program's own header lines for one recipient, non-ASCII text in encoded words and every
/// line folded where it can be: From, To, Subject, then the given Date and Message-ID lines.
std::vector<std::string> OwnHeaderLines(const std::string& sender, const std::string& recipient,
                                        const std::string& subject, const std::string& date_line,
                                        const std::string& message_id_line);

/// The first attachment that cannot be read, with the reason, as "cannot read attachment
/// <file>: <reason>."; empty when every one can.
std::string UnreadableAttachment(const std::vector<std::string>& paths);

}  // namespace quillpost
