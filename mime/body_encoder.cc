#include "mime/body_encoder.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "mime/byte_words.h"

namespace quillpost {
namespace {

// Input bytes encoded into one stretch of room made at the end of the output: small, so the
// room made and not used stays in the cache.
constexpr size_t kPiece = 16 * 1024;

}  // namespace

void BodyEncoder::EncodeWithoutCr(const char* p, const char* const end, std::string& out) {
  bool line_start = at_line_start_;
  while (p < end) {
    const char* const stop = p + std::min<size_t>(kPiece, static_cast<size_t>(end - p));
    // A byte becomes two at most (LF to CR LF, a leading "." doubled); a word stored whole may
    // reach eight bytes past what is used.
    const size_t start = out.size();
    out.resize(start + 2 * static_cast<size_t>(stop - p) + 8);
    char* q = out.data() + start;
    while (p < stop) {
      if (line_start) {
        line_start = false;
        if (*p == '.' && dot_stuffing_) *q++ = '.';
      }
      // The line is copied a word at a time, each word stored whole before its LF is looked
      // for: lines are short, and a call to find each LF and another to copy cost more.
      for (;;) {
        if (stop - p < 8) {
          while (p < stop && *p != '\n') *q++ = *p++;
          break;
        }
        std::memcpy(q, p, 8);
        // Only the lowest LF is a position, and only the first is wanted.
        const uint64_t lf = words::ZeroBytesLowest(words::Load(p) ^ (words::kOnes * '\n'));
        if (lf == 0) {
          p += 8;
          q += 8;
          continue;
        }
        const auto before = static_cast<size_t>(words::FirstByte(lf));
        p += before;
        q += before;
        break;
      }
      if (p == stop) break;
      q[0] = '\r';
      q[1] = '\n';
      q += 2;
      ++p;
      line_start = true;
    }
    out.resize(static_cast<size_t>(q - out.data()));
  }
  at_line_start_ = line_start;
}

void BodyEncoder::Encode(const char* data, size_t size, std::string& out) {
  const char* p = data;
  const char* const end = data + size;
  // Most text holds no CR at all; then only LF has to be looked for.
  const bool has_cr = std::memchr(p, '\r', size) != nullptr;
  if (!has_cr && !after_cr_) {
    return EncodeWithoutCr(p, end, out);
  }
  while (p < end) {
    if (after_cr_) {
      after_cr_ = false;
      if (*p == '\n') {  // the LF of a CR LF pair split between blocks or just seen
        ++p;
        continue;
      }
    }
    if (at_line_start_) {
      at_line_start_ = false;
      if (*p == '.' && dot_stuffing_) out.push_back('.');
    }
    const char* stop = static_cast<const char*>(std::memchr(p, '\n', end - p));
    if (stop == nullptr) stop = end;
    if (has_cr) {
      const char* cr = static_cast<const char*>(std::memchr(p, '\r', stop - p));
      if (cr != nullptr) stop = cr;
    }
    out.append(p, stop);
    p = stop;
    if (p == end) break;
    after_cr_ = *p == '\r';
    out.append("\r\n", 2);
    at_line_start_ = true;
    ++p;
  }
}

void BodyEncoder::Finish(std::string& out) {
  if (!at_line_start_) out.append("\r\n", 2);
  at_line_start_ = true;
  after_cr_ = false;
}

}  // namespace quillpost
