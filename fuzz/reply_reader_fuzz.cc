// The line reader of the TCP client and the whole-reply reader of the SMTP dialogue, over a
// scripted stream that hands the bytes over in chunks of varying size.
//
// Input: four bytes that seed the choices (chunk sizes, trim per line, how the stream ends),
// then the bytes the server sends.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "app/smtp_session.h"
#include "fuzz/fuzz_support.h"
#include "tcp/byte_stream.h"
#include "tcp/tcp_base.h"

namespace {

constexpr size_t kMaxLine = 255;

// xorshift32: cheap, and the same seed always gives the same choices.
class Choices {
 public:
  explicit Choices(uint32_t seed) : state_(seed != 0 ? seed : 0x9e3779b9u) {}
  uint32_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_;
  }

 private:
  uint32_t state_;
};

class ScriptedStream : public quillpost::ByteStream {
 public:
  ScriptedStream(const std::string& bytes, uint32_t seed)
      : bytes_(bytes), choices_(seed), end_result_(seed & 1 ? -1 : 0) {}

  long Receive(char* buffer, size_t size) override {
    if (pos_ == bytes_.size()) return end_result_;  // closed by the peer, or a failed read
    // Mostly small pieces, so lines and CR LF pairs get split; now and then all there is.
    uint32_t pick = choices_.Next();
    size_t n = pick % 4 == 0 ? bytes_.size() - pos_ : 1 + (pick >> 8) % 16;
    n = std::min({n, size, bytes_.size() - pos_});
    std::memcpy(buffer, bytes_.data() + pos_, n);
    pos_ += n;
    return static_cast<long>(n);
  }
  bool Send(const char*, size_t) override { return true; }
  void SetTimeout(int) override {}
  void SetDeadline(int) override {}
  int LastError() const override { return 0; }

 private:
  const std::string& bytes_;
  size_t pos_ = 0;
  Choices choices_;
  long end_result_;
};

// What bReadS must hand over for the line at `pos`; moves `pos` past the bytes it reads.
bool ExpectedLine(const std::string& bytes, size_t& pos, bool trim, std::string& line) {
  line.clear();
  bool complete = false;
  while (pos < bytes.size()) {
    char c = bytes[pos++];
    if (static_cast<unsigned char>(c) == 255) c = ' ';
    if (line.size() < kMaxLine) line.push_back(c);
    if (c == '\n' || c == '\0') {
      complete = true;
      break;
    }
  }
  if (!trim) {
    if (line.size() < kMaxLine) line.push_back('\r');
  } else {
    size_t begin = 0;
    while (begin < line.size() && static_cast<unsigned char>(line[begin]) <= 32) ++begin;
    size_t end = line.size();
    while (end > begin && static_cast<unsigned char>(line[end - 1]) <= 32) --end;
    line = line.substr(begin, end - begin);
  }
  return complete;
}

void CheckReplyCode(const std::string& line) {
  const int code = quillpost::ReplyCode(line);
  if (line.size() >= 3 &&
      std::all_of(line.begin(), line.begin() + 3, [](char c) { return c >= '0' && c <= '9'; })) {
    FUZZ_CHECK(code == std::stoi(line.substr(0, 3)));
  } else if (line.empty() || (line[0] != ' ' && line[0] != '+' && line[0] != '-' &&
                              line[0] != '$' && (line[0] < '0' || line[0] > '9'))) {
    FUZZ_CHECK(code == -1);
  }
}

void CheckLines(quillpost::TtcpBase& client, const std::string& bytes, uint32_t seed) {
  client.Attach(std::make_unique<ScriptedStream>(bytes, seed));
  Choices choices(seed * 2654435761u);
  size_t pos = 0;
  for (;;) {
    client.trim = choices.Next() % 2 == 0;
    std::string line;
    const bool read = client.bReadS(line);
    std::string expected;
    FUZZ_CHECK(read == ExpectedLine(bytes, pos, client.trim, expected));
    FUZZ_CHECK(line == expected);
    FUZZ_CHECK(line.size() <= kMaxLine);
    if (!read) break;
  }
  FUZZ_CHECK(pos == bytes.size());
}

// A reply line runs to its LF: pieces that a NUL ended are joined (the NUL and the CR that
// the reader appends after it dropped), up to the line limit.
bool ExpectedReplyLine(const std::string& bytes, size_t& pos, std::string& line) {
  if (!ExpectedLine(bytes, pos, false, line)) return false;
  std::string piece = line;
  while (piece.size() >= 2 && piece[piece.size() - 2] == '\0' && piece.back() == '\r') {
    if (!ExpectedLine(bytes, pos, false, piece)) return false;
    line.resize(line.size() - 2);
    if (line.size() < kMaxLine) line += piece;
  }
  return true;
}

// A reply ends at its first line that is not "NNN-...", as the dialogue reads it (no trim).
bool ExpectedReply(const std::string& bytes, size_t& pos, std::string& last_line) {
  std::string line;
  for (;;) {
    if (!ExpectedReplyLine(bytes, pos, line)) return false;
    if (line.size() < 4 || line[3] != '-') break;
  }
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  last_line = line;
  return true;
}

void CheckReplies(quillpost::TtcpBase& client, const std::string& bytes, uint32_t seed) {
  client.Attach(std::make_unique<ScriptedStream>(bytes, seed >> 1));
  client.trim = false;  // as the dialogue reads
  size_t pos = 0;
  std::string reply = "before";
  std::string expected = "before";
  for (;;) {
    const bool read = quillpost::ReadWholeReply(client, reply);
    FUZZ_CHECK(read == ExpectedReply(bytes, pos, expected));
    FUZZ_CHECK(reply == expected);  // a failed read leaves the last reply as it was
    // Most lines hold no code, and the conversion reports that by an exception, which is slow
    // under the sanitizers: only the lines the dialogue looks at are converted.
    CheckReplyCode(reply);
    if (!read) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  uint32_t seed;
  std::memcpy(&seed, data, 4);
  const std::string bytes(reinterpret_cast<const char*>(data) + 4, size - 4);
  // One client for every input, as Attach starts each stream afresh; a new one per input would
  // spend most of the time on its read buffer.
  static quillpost::TtcpBase client;
  CheckLines(client, bytes, seed);
  CheckReplies(client, bytes, seed);
  return 0;
}
