// The line reader of the TCP client and the whole-reply reader of the SMTP dialogue, checked by
// what must hold for any bytes: the same bytes give the same lines and replies whether the
// server sends them at once or in pieces; lines and replies keep within their limits; no byte is
// lost or invented; every read that succeeds consumes bytes, so reading until failure ends and has
// consumed the whole input.
//
// Input: four bytes that seed the choices (piece sizes, trim per line, how the stream ends),
// then the bytes the server sends.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "smtp/session.h"
#include "fuzz/fuzz_support.h"
#include "tcp/tcp_base.h"
#include "tests/support/scripted_stream.h"

namespace {

using quillpost::testing::ScriptedStream;
using quillpost::testing::StreamScript;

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

// The bytes as the stream hands them over: all at once, or in pieces the seed decides (mostly
// small, so that lines and CR LF pairs get split; now and then all that is left). A closed
// peer and a failed read end the stream alike for the reader; the seed picks one.
std::shared_ptr<StreamScript> Script(const std::string& bytes, uint32_t seed, bool whole) {
  auto script = std::make_shared<StreamScript>();
  script->fail_at_end = (seed & 1) != 0;
  Choices choices(seed);
  for (size_t pos = 0; pos < bytes.size();) {
    const uint32_t pick = choices.Next();
    size_t n = whole || pick % 4 == 0 ? bytes.size() - pos : 1 + (pick >> 8) % 16;
    n = std::min(n, bytes.size() - pos);
    script->chunks.push_back(bytes.substr(pos, n));
    pos += n;
  }
  return script;
}

struct Read {
  bool ok;
  std::string text;
  bool operator==(const Read&) const = default;
};

// Every bReadS until the first that fails; trim is chosen per line by the seed.
std::vector<Read> ReadLines(quillpost::TtcpBase& client, const std::string& bytes, uint32_t seed,
                            bool whole) {
  auto script = Script(bytes, seed, whole);
  client.Attach(std::make_unique<ScriptedStream>(script));
  Choices trims(seed * 2654435761u);
  std::vector<Read> reads;
  for (;;) {
    // Each successful read takes at least its line end from the input.
    FUZZ_CHECK(reads.size() <= bytes.size());
    client.trim = trims.Next() % 2 == 0;
    Read read{false, ""};
    read.ok = client.bReadS(read.text);
    FUZZ_CHECK(read.text.size() <= kMaxLine);
    reads.push_back(std::move(read));
    if (!reads.back().ok) break;
  }
  FUZZ_CHECK(script->chunks.empty());
  return reads;
}

// Untrimmed lines under the limit are the input again, once the CR each one gets is dropped
// (and byte 255 read as a space, as the reader hands it over).
void CheckNothingLostOrInvented(const std::string& bytes, const std::vector<Read>& reads,
                                uint32_t seed) {
  Choices trims(seed * 2654435761u);
  std::string joined;
  for (const Read& read : reads) {
    if (trims.Next() % 2 == 0 || read.text.size() >= kMaxLine) return;
    FUZZ_CHECK(!read.text.empty() && read.text.back() == '\r');
    joined.append(read.text, 0, read.text.size() - 1);
  }
  std::string expected = bytes;
  for (char& c : expected) {
    if (static_cast<unsigned char>(c) == 255) c = ' ';
  }
  FUZZ_CHECK(joined == expected);
}

// A well-formed code is the line's first three digits, followed by a blank, "-" or a line end;
// the lenient code agrees with it wherever it is well-formed.
void CheckReplyCodes(const std::string& line) {
  const int strict = quillpost::StrictReplyCode(line);
  if (strict < 0) {
    FUZZ_CHECK(strict == -1);
    return;
  }
  FUZZ_CHECK(line.size() >= 3);
  for (size_t i = 0; i < 3; ++i) FUZZ_CHECK(line[i] >= '0' && line[i] <= '9');
  FUZZ_CHECK(strict == std::stoi(line.substr(0, 3)));
  FUZZ_CHECK(line.size() == 3 || std::string(" -\r\n").find(line[3]) != std::string::npos);
  FUZZ_CHECK(quillpost::ReplyCode(line) == strict);
}

// Every ReadWholeReply until the first that fails, untrimmed as the dialogue reads.
std::vector<Read> ReadReplies(quillpost::TtcpBase& client, const std::string& bytes, uint32_t seed,
                              bool whole) {
  auto script = Script(bytes, seed >> 1, whole);
  client.Attach(std::make_unique<ScriptedStream>(script));
  client.trim = false;
  std::vector<Read> reads;
  std::string last_line = "before";
  for (;;) {
    FUZZ_CHECK(reads.size() <= bytes.size());
    const std::string before = last_line;
    const bool ok = quillpost::ReadWholeReply(client, last_line);
    if (!ok) FUZZ_CHECK(last_line == before);  // a failed read leaves the last reply as it was
    // Pieces of a line that a NUL split are joined, the next only while the line is under the
    // limit: one line more at most.
    FUZZ_CHECK(last_line.size() < 2 * kMaxLine);
    reads.push_back({ok, last_line});
    if (!ok) break;
    CheckReplyCodes(last_line);
  }
  FUZZ_CHECK(script->chunks.empty());
  return reads;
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
  // The first call of each pair gets the bytes at once, the second in pieces.
  const std::vector<Read> lines = ReadLines(client, bytes, seed, true);
  FUZZ_CHECK(lines == ReadLines(client, bytes, seed, false));
  CheckNothingLostOrInvented(bytes, lines, seed);
  FUZZ_CHECK(ReadReplies(client, bytes, seed, true) == ReadReplies(client, bytes, seed, false));
  return 0;
}
