/*
 * Encodes and decodes base64: AppendBase64 writes one padded string with no line breaks,
 * DecodeBase64 accepts only whole padded groups, and Base64Encoder streams bytes into 76-character
 * CR LF lines. Between Encode calls the encoder holds up to two bytes in waiting_ and the current
 * line's length in line_length_. A line end is written only when more characters follow a full
 * line, so Finish must come last to write the padded leftover group and close the line.
 */
#include "mime/base64.h"

#include <algorithm>

namespace quillpost {
namespace {

// Characters per line, not counting CR LF. It is a multiple of 4, so 19 whole groups fill a line.
constexpr size_t kLineLength = 76;
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The four characters for up to three bytes, "=" standing in for those missing.
void EncodeGroup(const char* data, size_t n, char group[4]) {
  uint32_t bits = static_cast<uint8_t>(data[0]) << 16;
  if (n > 1) bits |= static_cast<uint8_t>(data[1]) << 8;
  if (n > 2) bits |= static_cast<uint8_t>(data[2]);
  // Only n + 1 characters carry bits. For one byte (n = 1), j = 0 and j = 1 hold its bits, and j =
  // 2 and j = 3 become '='.
  for (size_t j = 0; j < 4; ++j) group[j] = j <= n ? kAlphabet[bits >> (18 - 6 * j) & 0x3F] : '=';
}

int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

template <typename Out>
void AppendGroups(std::string_view data, Out& out) {
  char group[4];
  for (size_t i = 0; i < data.size(); i += 3) {
    EncodeGroup(data.data() + i, std::min<size_t>(3, data.size() - i), group);
    out.append(std::string_view(group, 4));
  }
  // The last group holds encoded data, so it is wiped to leave no copy behind the SecretString
  // output.
  WipeMemory(group, sizeof group);
}

}  // namespace

void AppendBase64(std::string_view data, std::string& out) { AppendGroups(data, out); }

void AppendBase64(std::string_view data, SecretString& out) { AppendGroups(data, out); }

bool DecodeBase64(std::string_view text, std::string& out) {
  out.clear();
  // Empty text passes and yields nothing. Any length that is not a multiple of 4 fails.
  if (text.size() % 4 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pads = 0;
    // Only the last group may end in '='. A '=' anywhere else gets -1 from Sextet and fails.
    if (last && text[i + 3] == '=') pads = text[i + 2] == '=' ? 2 : 1;
    unsigned v = 0;
    for (size_t k = 0; k < 4; ++k) {
      // Padded positions count as zero bits, so "QQ==" gives v = 0x410000 and only the byte 0x41
      // is pushed.
      int s = k >= 4 - static_cast<size_t>(pads) ? 0 : Sextet(text[i + k]);
      if (s < 0) return false;
      v = v << 6 | static_cast<unsigned>(s);
    }
    out.push_back(static_cast<char>(v >> 16));
    if (pads < 2) out.push_back(static_cast<char>((v >> 8) & 0xff));
    if (pads < 1) out.push_back(static_cast<char>(v & 0xff));
  }
  return true;
}

void Base64Encoder::Encode(const char* data, size_t size, std::string& out) {
  const auto* p = reinterpret_cast<const uint8_t*>(data);
  const auto* const end = p + size;
  while (waiting_count_ > 0 && waiting_count_ < 3 && p < end) {
    if (waiting_count_ == 2) {
      waiting_[2] = *p++;
      WriteGroup(3, out);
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
    // Makes room for the groups and for each CR LF they may need: one per 76 characters, plus one
    // for a line that is already full. The unused surplus is cut by the resize after the loop.
    out.resize(start + groups * 4 + (groups * 4 / kLineLength + 1) * 2);
    char* q = out.data() + start;
    for (size_t left = groups; left > 0;) {
      if (line_length_ == kLineLength) {
        *q++ = '\r';
        *q++ = '\n';
        line_length_ = 0;
      }
      // With line_length_ at 40, nine groups (36 characters) fit before the line is full.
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
  if (waiting_count_ > 0) WriteGroup(static_cast<size_t>(waiting_count_), out);
  waiting_count_ = 0;
  // Also closes a line that is exactly full. A stream that was given no bytes writes nothing.
  if (line_length_ > 0) out.append("\r\n");
  line_length_ = 0;
}

void Base64Encoder::WriteGroup(size_t bytes, std::string& out) {
  // 76 is a multiple of 4: a group never straddles a line end, padding included.
  if (line_length_ == kLineLength) {
    out.append("\r\n");
    line_length_ = 0;
  }
  char group[4];
  EncodeGroup(reinterpret_cast<const char*>(waiting_), bytes, group);
  out.append(group, 4);
  line_length_ += 4;
}

}  // namespace quillpost
