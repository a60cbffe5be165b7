#include "app/base64.h"

#include <algorithm>

namespace quillpost {
namespace {

constexpr size_t kLineLength = 76;
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

void Base64Encoder::Encode(const char* data, size_t size, std::string& out) {
  const auto* p = reinterpret_cast<const uint8_t*>(data);
  const auto* const end = p + size;
  while (waiting_count_ > 0 && waiting_count_ < 3 && p < end) {
    if (waiting_count_ == 2) {
      WriteGroup(waiting_[0] << 16 | waiting_[1] << 8 | *p++, 4, out);
      waiting_count_ = 0;
    } else {
      waiting_[waiting_count_++] = *p++;
    }
  }
  // The whole groups are written straight into room made for them, a line at a time: this is
  // the one pass over an attachment, so it must not cost a check per character.
  const size_t groups = static_cast<size_t>(end - p) / 3;
  if (groups > 0) {
    const size_t start = out.size();
    out.resize(start + groups * 4 + (groups * 4 / kLineLength + 1) * 2);
    char* q = out.data() + start;
    for (size_t left = groups; left > 0;) {
      if (line_length_ == kLineLength) {
        *q++ = '\r';
        *q++ = '\n';
        line_length_ = 0;
      }
      const size_t run = std::min(left, (kLineLength - line_length_) / 4);
      for (size_t i = 0; i < run; ++i, p += 3) {
        const uint32_t bits = p[0] << 16 | p[1] << 8 | p[2];
        q[0] = kAlphabet[bits >> 18];
        q[1] = kAlphabet[(bits >> 12) & 0x3F];
        q[2] = kAlphabet[(bits >> 6) & 0x3F];
        q[3] = kAlphabet[bits & 0x3F];
        q += 4;
      }
      line_length_ += run * 4;
      left -= run;
    }
    out.resize(static_cast<size_t>(q - out.data()));
  }
  while (p < end) waiting_[waiting_count_++] = *p++;
}

void Base64Encoder::Finish(std::string& out) {
  if (waiting_count_ == 1) {
    WriteGroup(waiting_[0] << 16, 2, out);
    out.append("==");
  } else if (waiting_count_ == 2) {
    WriteGroup(waiting_[0] << 16 | waiting_[1] << 8, 3, out);
    out.push_back('=');
  }
  waiting_count_ = 0;
  if (line_length_ > 0) out.append("\r\n");
  line_length_ = 0;
}

void Base64Encoder::WriteGroup(uint32_t bits, int chars, std::string& out) {
  // 76 is a multiple of 4: a group never straddles a line end, padding included.
  if (line_length_ == kLineLength) {
    out.append("\r\n");
    line_length_ = 0;
  }
  for (int i = 0; i < chars; ++i) out.push_back(kAlphabet[(bits >> (18 - 6 * i)) & 0x3F]);
  line_length_ += 4;
}

}  // namespace quillpost
