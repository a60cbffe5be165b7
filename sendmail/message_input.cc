/*
 * Copies a message from standard input into a file that no other process can open. Copying stops
 * at end of input or, with dot_ends, at a line holding a single dot, which DotLineEnd finds even
 * across read blocks. The file is then rewound, and ReadMessageHeader reads its header block from
 * the start.
 */
#include "sendmail/message_input.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "console/files.h"
#include "console/process.h"

namespace quillpost::sendmail {

namespace {

constexpr size_t kBlock = 64 * 1024;

// A file in `dir` that no other process can find: unnamed where the file system allows it,
// else named for a moment only.
FileHandle UnnamedFile(const std::string& dir) {
  FileHandle file(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (file.valid() || (errno != EOPNOTSUPP && errno != EISDIR)) return file;
  std::string path = dir + "/.message-XXXXXX";
  file = FileHandle(::mkostemp(path.data(), O_CLOEXEC));
  // Unlinked at once: the open descriptor stays usable while the name is gone.
  if (file.valid()) ::unlink(path.c_str());
  return file;
}

}  // namespace

// Lines are copied unchanged, leading dots included ("..x" comes out as "..x"). Only a line of
// just "." ending in LF or CR LF ends the input, and that line is not copied. The state carries
// across calls, so a dot at the end of one block is judged by the next block. Bytes after the end
// line are dropped. Returns true once ended.
bool DotLineEnd::Feed(std::string_view data, std::string& out) {
  size_t i = 0;
  while (i < data.size() && state_ != State::kEnded) {
    const char c = data[i];
    switch (state_) {
      case State::kInLine: {
        // The rest of the line goes as it is, in one piece.
        const size_t lf = data.find('\n', i);
        const size_t end = lf == std::string_view::npos ? data.size() : lf + 1;
        out.append(data.substr(i, end - i));
        i = end;
        if (lf != std::string_view::npos) state_ = State::kLineStart;
        continue;
      }
      case State::kLineStart:
        if (c == '.') {
          state_ = State::kDot;
          ++i;
          continue;
        }
        break;
      case State::kDot:
        if (c == '\n') {
          state_ = State::kEnded;
          continue;
        }
        if (c == '\r') {
          state_ = State::kDotCr;
          ++i;
          continue;
        }
        // The dot was held back in case the line ends; no line end followed, so it is written now
        // and the current byte is handled as the rest of the line.
        out += '.';
        break;
      case State::kDotCr:
        if (c == '\n') {
          state_ = State::kEnded;
          continue;
        }
        // Likewise for a held dot and CR that are not followed by LF.
        out += ".\r";
        break;
      case State::kEnded:
        continue;
    }
    // The byte starts the rest of an ordinary line.
    state_ = State::kInLine;
  }
  return state_ == State::kEnded;
}

void DotLineEnd::Finish() {
  // At end of input, a pending "." or ".\r" with no line end counts as the end line and is not
  // written.
  if (state_ == State::kDot || state_ == State::kDotCr) state_ = State::kEnded;
}

bool CopyMessage(const std::string& dir, bool dot_ends, FileHandle& file, std::string& error) {
  if (StandardInputWasClosed()) {
    error = "cannot read standard input: it is closed";
    return false;
  }
  file = UnnamedFile(dir);
  if (!file.valid()) {
    error = "cannot write the message in " + dir + ": " + std::strerror(errno);
    return false;
  }
  DotLineEnd dot_line;
  std::string block(kBlock, '\0');
  std::string out;
  for (;;) {
    const long n = ReadSome(0, block.data(), block.size());
    if (n < 0) {
      error = std::string("cannot read standard input: ") + std::strerror(errno);
      return false;
    }
    if (n == 0) break;
    const std::string_view data(block.data(), static_cast<size_t>(n));
    out.clear();
    // Without dot_ends each block is copied as read, and only end of input stops the loop.
    const bool ended = dot_ends ? dot_line.Feed(data, out) : (out.assign(data), false);
    if (!WriteAll(file.get(), out.data(), out.size())) {
      error = "cannot write the message in " + dir + ": " + std::strerror(errno);
      return false;
    }
    // After the end line no more of standard input is read.
    if (ended) break;
  }
  // Rewound so that the caller reads the message from its start.
  if (!Rewind(file.get())) {
    error = "cannot read the message back: " + std::string(std::strerror(errno));
    return false;
  }
  return true;
}

HeaderRead ReadMessageHeader(int fd, HeaderBlock& block) {
  // Rewinds first, so the header is read from offset 0 whatever was read from fd before.
  if (!Rewind(fd) || !ReadHeaderBlock(fd, block)) return HeaderRead::kUnreadable;
  return block.too_long ? HeaderRead::kTooLong : HeaderRead::kRead;
}

}  // namespace quillpost::sendmail
