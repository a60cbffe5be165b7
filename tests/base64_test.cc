/*
 * Tests a streaming Base64 encoder against known values, against its 76-character CR LF line
 * breaking, and by feeding random bytes in random small blocks. Encode may be called any number of
 * times before Finish. The block-wise output must equal one-piece output, decode back to the
 * input, and keep every line but the last at exactly 76 characters.
 */
#include "mime/base64.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "tests/support/mime_decoders.h"

namespace quillpost {
namespace {

using namespace std::string_literals;

// Reference encoding: the whole input in one Encode call, then Finish.
std::string EncodeWhole(const std::string& bytes) {
  Base64Encoder encoder;
  std::string out;
  encoder.Encode(bytes, out);
  encoder.Finish(out);
  return out;
}

TEST(Base64EncoderTest, KnownValues) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg==\r\n"},
      {"fo", "Zm8=\r\n"},
      {"foo", "Zm9v\r\n"},
      {"foob", "Zm9vYg==\r\n"},
      {"fooba", "Zm9vYmE=\r\n"},
      {"foobar", "Zm9vYmFy\r\n"},
      {"\xFF\xFE\x00\x3E\x3F"s, "//4APj8=\r\n"},
  };
  for (const auto& [bytes, encoded] : cases) {
    EXPECT_EQ(encoded, EncodeWhole(bytes)) << "'" << bytes << "'";
  }
}

TEST(Base64EncoderTest, LinesOf76) {
  // 57 bytes are 19 groups of three, and each group gives four characters: 19 × 4 = 76, one full
  // line.
  const std::string line(76, 'A');  // 57 zero bytes
  EXPECT_EQ(line + "\r\n", EncodeWhole(std::string(57, '\0')));
  // 58 bytes fill one line and leave one byte, which encodes as "AA==" on a line of its own.
  EXPECT_EQ(line + "\r\nAA==\r\n", EncodeWhole(std::string(58, '\0')));
  EXPECT_EQ(line + "\r\n" + line + "\r\n", EncodeWhole(std::string(114, '\0')));
}

TEST(Base64EncoderTest, RandomBytesInRandomBlocksDecodeBack) {
  std::mt19937 random(5);
  for (int round = 0; round < 1000; ++round) {
    std::string bytes(std::uniform_int_distribution<size_t>(0, 400)(random), '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    Base64Encoder encoder;
    std::string encoded;
    for (size_t pos = 0; pos < bytes.size();) {
      // Blocks of 0 to 5 bytes split the 3-byte groups at every offset and include empty calls.
      const size_t size = std::uniform_int_distribution<size_t>(0, 5)(random);
      const size_t take = std::min(size, bytes.size() - pos);
      encoder.Encode(bytes.data() + pos, take, encoded);
      pos += take;
    }
    encoder.Finish(encoded);
    ASSERT_EQ(EncodeWhole(bytes), encoded) << "round " << round;
    std::string decoded;
    ASSERT_TRUE(testing::DecodeBase64(encoded, decoded)) << encoded;
    ASSERT_EQ(bytes, decoded) << "round " << round;
    std::vector<std::string_view> lines;
    ASSERT_TRUE(testing::SplitCrLfLines(encoded, lines));
    // Only the last line may be shorter; the ASSERT_LE below covers it too.
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i + 1 < lines.size()) {
        ASSERT_EQ(76u, lines[i].size()) << "round " << round;
      }
      ASSERT_LE(lines[i].size(), 76u);
    }
  }
}

}  // namespace
}  // namespace quillpost
