// The base64 encoder: the bytes split at a chosen point and byte by byte give the same
// output; it decodes to the bytes, and every line but the last holds 76 characters, the last
// at most 76, each ending in CR LF.
//
// Input: two bytes that choose the split point, then the bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "mime/base64.h"
#include "fuzz/fuzz_support.h"
#include "tests/support/mime_decoders.h"

namespace {

std::string EncodeInPieces(const std::string& bytes, size_t split) {
  quillpost::Base64Encoder encoder;
  std::string out;
  encoder.Encode(bytes.data(), split, out);
  encoder.Encode(bytes.data() + split, bytes.size() - split, out);
  encoder.Finish(out);
  return out;
}

std::string EncodeByteByByte(const std::string& bytes) {
  quillpost::Base64Encoder encoder;
  std::string out;
  for (char c : bytes) encoder.Encode(&c, 1, out);
  encoder.Finish(out);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::string bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
  const size_t split = (static_cast<size_t>(data[0]) << 8 | data[1]) % (bytes.size() + 1);

  const std::string encoded = EncodeInPieces(bytes, split);
  FUZZ_CHECK(encoded == EncodeByteByByte(bytes));

  std::string decoded;
  FUZZ_CHECK(quillpost::testing::DecodeBase64(encoded, decoded));
  FUZZ_CHECK(decoded == bytes);

  std::vector<std::string_view> lines;
  FUZZ_CHECK(quillpost::testing::SplitCrLfLines(encoded, lines));
  for (size_t i = 0; i < lines.size(); ++i) {
    FUZZ_CHECK(lines[i].size() <= 76 && !lines[i].empty());
    if (i + 1 < lines.size()) FUZZ_CHECK(lines[i].size() == 76);
  }
  return 0;
}
