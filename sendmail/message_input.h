#pragma once

#include <string>
#include <string_view>

#include "console/file_handle.h"
#include "mime/header_rewrite.h"

namespace quillpost::sendmail {

/// Passes a message's text on up to a line of a single "." (followed by LF or CR LF, or by the
/// end of the text), which ends the message and is not passed on. A line ".." or ". x" is
/// ordinary text: the callers of sendmail do not dot-stuff. Takes the text in blocks of any
/// size.
class DotLineEnd {
 public:
  /// Appends to `out` what of `data` belongs to the message. True once the end line has come;
  /// nothing more is taken after it.
  bool Feed(std::string_view data, std::string& out);
  /// The text has ended: a "." line that was still open ends the message (and is dropped).
  void Finish();
  bool Ended() const { return state_ == State::kEnded; }

 private:
  enum class State { kLineStart, kInLine, kDot, kDotCr, kEnded };
  State state_ = State::kLineStart;
};

/// Copies standard input, the message, into a new private file without a name in directory
/// `dir` (so that a run killed meanwhile leaves nothing behind): to its end, or with
/// `dot_ends` to a line of a single "." (see DotLineEnd). The file is left open for reading
/// and writing at its start. False with `error` (for the user) when standard input cannot be
/// read or the file cannot be made or written.
bool CopyMessage(const std::string& dir, bool dot_ends, FileHandle& file, std::string& error);

/// What reading the header of a message file found.
enum class HeaderRead { kRead, kUnreadable, kTooLong };

/// Reads the message's header block from the start of `fd`. kTooLong when the message starts
/// with a header field but its block does not end within the most a header may take.
HeaderRead ReadMessageHeader(int fd, HeaderBlock& block);

}  // namespace quillpost::sendmail
