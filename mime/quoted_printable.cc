#include "mime/quoted_printable.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "console/ascii.h"

namespace quillpost {
namespace {

constexpr size_t kMaxLine = 76;
// Input bytes encoded into one stretch of room made at the end of the output: small, so the
// room made and not used stays in the cache.
constexpr size_t kPiece = 4096;

// A byte's written form, in the first `width` of four characters.
struct Code {
  char text[4];
  uint32_t width;
};

// With `literal`, how a byte is written when it is not the last of its line: itself for
// printable ASCII but "=" and for the blanks, else "=XX"; without, "=XX" for every byte.
constexpr std::array<Code, 256> MakeCodes(bool literal) {
  std::array<Code, 256> codes{};
  for (size_t c = 0; c < codes.size(); ++c) {
    if (literal && ((c >= '!' && c <= '~' && c != '=') || c == ' ' || c == '\t')) {
      codes[c] = {{static_cast<char>(c), 0, 0, 0}, 1};
    } else {
      codes[c] = {{'=', kHexDigits[c >> 4], kHexDigits[c & 0xF], 0}, 3};
    }
  }
  return codes;
}
constexpr std::array<Code, 256> kCodes = MakeCodes(true);
constexpr std::array<Code, 256> kEncoded = MakeCodes(false);

// Where the encoded text goes: straight into room made for it, so a byte costs no check of the
// string's capacity.
struct Cursor {
  char* at;
  size_t column;

  // Writes one byte of the text, after a soft break when it would not fit on the line.
  // `AtLineEnd`: a blank must be encoded; `SoftBreakFollows`: the "=" needs a column. Four
  // characters are always stored and the cursor moves by the width: no branch on the kind.
  template <bool AtLineEnd, bool SoftBreakFollows>
  void Write(uint8_t c) {
    Code code = kCodes[c];
    // A blank at a line's end is encoded, or a reader might take it for padding; so is a "."
    // that starts a line: it would need dot-stuffing on its way to the wire, encoded it needs
    // nothing.
    if ((AtLineEnd && (c == ' ' || c == '\t')) || (c == '.' && column == 0)) code = kEncoded[c];
    // Only a line's last character may take the 76th column; any other leaves room for the
    // "=" of a soft break after it.
    constexpr size_t kLimit = SoftBreakFollows ? kMaxLine - 1 : kMaxLine;
    if (column + code.width > kLimit) {
      SoftBreak();
      if (c == '.') code = kEncoded[c];
    }
    std::memcpy(at, code.text, sizeof code.text);
    at += code.width;
    column += code.width;
  }
  // Writes the bytes of a stretch of text that are none the last of their line. Where eight
  // of them fit on the line whatever they are, and none can be a "." at its start, they go
  // without a check each.
  void WriteWithin(const uint8_t* p, const uint8_t* end) {
    while (p < end) {
      if (end - p >= 8 && column > 0 && column + 8 * 3 <= kMaxLine - 1) {
        for (int i = 0; i < 8; ++i) {
          const Code& code = kCodes[p[i]];
          std::memcpy(at, code.text, sizeof code.text);
          at += code.width;
          column += code.width;
        }
        p += 8;
      } else {
        Write<false, true>(*p++);
      }
    }
  }
  void SoftBreak() {
    at[0] = '=';
    at[1] = '\r';
    at[2] = '\n';
    at += 3;
    column = 0;
  }
  void HardBreak() {
    at[0] = '\r';
    at[1] = '\n';
    at += 2;
    column = 0;
  }
};

}  // namespace

void QuotedPrintableEncoder::Encode(const char* data, size_t size, std::string& out) {
  const auto* p = reinterpret_cast<const uint8_t*>(data);
  const auto* const end = p + size;
  // The state in locals, so that the compiler keeps it in registers across the stores.
  bool after_cr = after_cr_;
  bool has_pending = has_pending_;
  uint8_t pending = pending_;
  size_t column = line_length_;
  // Most text holds no CR at all; then only LF has to be looked for.
  const bool has_cr = std::memchr(data, '\r', size) != nullptr;
  while (p < end) {
    const uint8_t* const stop = p + std::min<size_t>(kPiece, static_cast<size_t>(end - p));
    // A byte takes at most 3 characters, a soft break 3 more at most every 24 bytes; the byte
    // held back from before, a lone CR and the four characters always stored need a few more.
    const size_t start = out.size();
    out.resize(start + 4 * static_cast<size_t>(stop - p) + 16);
    Cursor cursor{out.data() + start, column};
    auto line_break = [&] {
      if (has_pending) cursor.Write<true, false>(pending);
      has_pending = false;
      cursor.HardBreak();
    };
    while (p < stop) {
      if (after_cr) {
        // LF and CR LF are line breaks; a lone CR is text.
        after_cr = false;
        if (*p == '\n') {
          line_break();
          ++p;
          continue;
        }
        if (has_pending) cursor.Write<false, true>(pending);
        pending = '\r';
        has_pending = true;
      }
      // The stretch up to the next CR or LF: all of it but its last byte is written; that one
      // waits until the next shows whether it ends its line.
      const uint8_t* line_end = static_cast<const uint8_t*>(std::memchr(p, '\n', stop - p));
      if (line_end == nullptr) line_end = stop;
      if (has_cr) {
        const void* cr = std::memchr(p, '\r', line_end - p);
        if (cr != nullptr) line_end = static_cast<const uint8_t*>(cr);
      }
      if (line_end > p) {
        if (has_pending) cursor.Write<false, true>(pending);
        cursor.WriteWithin(p, line_end - 1);
        pending = line_end[-1];
        has_pending = true;
        p = line_end;
      }
      if (p == stop) break;
      if (*p++ == '\r') {
        after_cr = true;
      } else {
        line_break();
      }
    }
    column = cursor.column;
    out.resize(static_cast<size_t>(cursor.at - out.data()));
  }
  after_cr_ = after_cr;
  has_pending_ = has_pending;
  pending_ = pending;
  line_length_ = column;
}

void QuotedPrintableEncoder::Finish(std::string& out) {
  const size_t start = out.size();
  out.resize(start + 16);
  Cursor cursor{out.data() + start, line_length_};
  if (after_cr_) {
    if (has_pending_) cursor.Write<false, true>(pending_);
    pending_ = '\r';
    has_pending_ = true;
  }
  after_cr_ = false;
  if (has_pending_) {
    // The soft break to come needs its column, and a blank still gets encoded: the text ends
    // there, and a reader might take the blank for padding.
    cursor.Write<true, true>(pending_);
    has_pending_ = false;
  }
  if (cursor.column > 0) cursor.SoftBreak();
  line_length_ = 0;
  out.resize(static_cast<size_t>(cursor.at - out.data()));
}

}  // namespace quillpost
