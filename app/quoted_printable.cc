#include "app/quoted_printable.h"

namespace quillpost {
namespace {

constexpr size_t kMaxLine = 76;
constexpr char kHex[] = "0123456789ABCDEF";

}  // namespace

void QuotedPrintableEncoder::Encode(const char* data, size_t size, std::string& out) {
  for (size_t i = 0; i < size; ++i) {
    const uint8_t c = static_cast<uint8_t>(data[i]);
    if (after_cr_) {
      after_cr_ = false;
      if (c == '\n') {
        Break(out);
        continue;
      }
      Put('\r', out);
    }
    if (c == '\r') {
      after_cr_ = true;
    } else if (c == '\n') {
      Break(out);
    } else {
      Put(c, out);
    }
  }
}

void QuotedPrintableEncoder::Finish(std::string& out) {
  if (after_cr_) Put('\r', out);
  after_cr_ = false;
  if (has_pending_) {
    // The soft break to come needs its column, and a blank still gets encoded: the text ends
    // there, and a reader might take the blank for padding.
    Write(pending_, true, true, out);
    has_pending_ = false;
  }
  if (line_length_ > 0) out.append("=\r\n");
  line_length_ = 0;
}

void QuotedPrintableEncoder::Put(uint8_t c, std::string& out) {
  if (has_pending_) Write(pending_, false, true, out);
  pending_ = c;
  has_pending_ = true;
}

void QuotedPrintableEncoder::Break(std::string& out) {
  if (has_pending_) Write(pending_, true, false, out);
  has_pending_ = false;
  out.append("\r\n");
  line_length_ = 0;
}

void QuotedPrintableEncoder::Write(uint8_t c, bool at_line_end, bool soft_break_follows,
                                   std::string& out) {
  const bool blank = c == ' ' || c == '\t';
  bool literal = (c >= '!' && c <= '~' && c != '=') || (blank && !at_line_end);
  size_t width = literal ? 1 : 3;
  // Only a line's last character may take the 76th column; any other leaves room for the "="
  // of a soft break after it.
  const size_t limit = soft_break_follows ? kMaxLine - 1 : kMaxLine;
  if (line_length_ + width > limit) {
    out.append("=\r\n");
    line_length_ = 0;
  }
  // A line that starts with "." would need dot-stuffing on its way to the wire; encoded, it
  // needs nothing.
  if (c == '.' && line_length_ == 0) {
    literal = false;
    width = 3;
  }
  if (literal) {
    out.push_back(static_cast<char>(c));
  } else {
    out.push_back('=');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  line_length_ += width;
}

}  // namespace quillpost
