/*
 * Checks the quoted-printable encoder against fixed tables and against random input. Each table
 * case passes the whole text to Encode and then calls Finish. When the text does not end in a line
 * break, Finish adds a soft break "=\r\n". The tables cover line ends (LF and CR LF become CR LF,
 * a lone CR becomes =0D), escaping of '=', non-ASCII and control bytes, trailing blanks, leading
 * dots and the 76-column limit. The random test feeds each text in arbitrary blocks, must match
 * the one-block output and must decode back.
 */
#include "mime/quoted_printable.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "tests/support/mime_decoders.h"

namespace quillpost {
namespace {

using namespace std::string_literals;

// Encodes in one block and then finishes. Block-wise encoding must match this output byte for
// byte.
std::string EncodeWhole(const std::string& text) {
  QuotedPrintableEncoder encoder;
  std::string out;
  encoder.Encode(text, out);
  encoder.Finish(out);
  return out;
}

TEST(QuotedPrintableEncoderTest, Cases) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"abc\n", "abc\r\n"},
      {"abc", "abc=\r\n"},
      {"a\r\nb\n\n", "a\r\nb\r\n\r\n"},
      {"a\rb\n", "a=0Db\r\n"},
      {"a\r", "a=0D=\r\n"},
      {"\r\r\n", "=0D\r\n"},
      {"a = b\n", "a =3D b\r\n"},
      {"trail \n", "trail=20\r\n"},
      {"tab\t\r\n", "tab=09\r\n"},
      {"two  \n", "two =20\r\n"},
      {" \n", "=20\r\n"},
      {"end ", "end=20=\r\n"},
      {"\tin the middle\t!\n", "\tin the middle\t!\r\n"},
      {"caf\xC3\xA9\n", "caf=C3=A9\r\n"},
      {"\0\x7F\x1B\xFF"s, "=00=7F=1B=FF=\r\n"},
      // A line's leading "." is encoded, so the output needs no dot-stuffing; others are not.
      {".\n", "=2E\r\n"},
      {"a.b\n.c.\n", "a.b\r\n=2Ec.\r\n"},
      {"From here\n", "From here\r\n"},
  };
  for (const auto& [text, encoded] : cases) {
    EXPECT_EQ(encoded, EncodeWhole(text)) << "'" << text << "'";
  }
}

TEST(QuotedPrintableEncoderTest, LineLengths) {
  // 75 'a's end just before column 76, so the next character decides between using the last column
  // and a soft break.
  const std::string a75(75, 'a');
  const std::pair<std::string, std::string> cases[] = {
      // The 76th column is free for a line's last character only.
      {a75 + "a\n", a75 + "a\r\n"},
      {a75 + "aa\n", a75 + "=\r\naa\r\n"},
      {a75 + "a", a75 + "=\r\na=\r\n"},
      // An "=XX" is never cut by a soft break.
      {a75.substr(1) + "\xC3\xA9\n", a75.substr(1) + "=\r\n=C3=A9\r\n"},
      {a75.substr(2) + "\xC3\n", a75.substr(2) + "=C3\r\n"},
      {a75.substr(2) + "\xC3x\n", a75.substr(2) + "=\r\n=C3x\r\n"},
      // A trailing blank that lands past the limit goes to the next line, still encoded.
      {a75 + " \n", a75 + "=\r\n=20\r\n"},
      {a75 + " b\n", a75 + "=\r\n b\r\n"},
  };
  for (const auto& [text, encoded] : cases) {
    EXPECT_EQ(encoded, EncodeWhole(text)) << "'" << text << "'";
  }
}

// The blank and the CR arrive before the LF that follows them, with an empty block in between. The
// encoder must hold them back until it sees the next byte: "line " before LF gives "line=20" and a
// hard break. The final CR comes before "x", not LF, so it becomes =0D.
TEST(QuotedPrintableEncoderTest, CrLfAndBlankSplitBetweenBlocks) {
  QuotedPrintableEncoder encoder;
  std::string out;
  encoder.Encode("line \r", out);
  encoder.Encode("", out);
  encoder.Encode("\nnext\r", out);
  encoder.Encode("x", out);
  encoder.Finish(out);
  EXPECT_EQ("line=20\r\nnext=0Dx=\r\n", out);
}

// The text as the decoder gives it back: CR LF becomes LF, a lone CR stays.
std::string Normalised(const std::string& text) {
  std::string result;
  for (size_t i = 0; i < text.size(); ++i) {
    // A CR is skipped only when an LF follows it, so "a\r\r\n" gives "a\r\n".
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    result.push_back(text[i]);
  }
  return result;
}

TEST(QuotedPrintableEncoderTest, RandomTextsInRandomBlocksDecodeBack) {
  // The fixed seed 11 draws the same 2000 texts on every run, so a reported round number can be
  // replayed.
  std::mt19937 random(11);
  const char alphabet[] = {'a', ' ', '\t', '\r', '\n', '=', '\0', '\xE9', '.', 'b'};
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    const int length = std::uniform_int_distribution<int>(0, 300)(random);
    for (int i = 0; i < length; ++i) {
      // Picks from 0 to 14, so each of the ten alphabet bytes has a chance of 1 in 15 and 'x'
      // takes the other 5 in 15. This weights the text toward bytes that need escaping or line
      // handling.
      const int pick = std::uniform_int_distribution<int>(0, 14)(random);
      text += pick < 10 ? alphabet[pick] : 'x';
    }
    QuotedPrintableEncoder encoder;
    std::string encoded;
    for (size_t pos = 0; pos < text.size();) {
      // A block may be anywhere from empty to all that is left, so splits inside CR LF, after a
      // blank or before a dot all occur.
      const size_t size = std::uniform_int_distribution<size_t>(0, text.size() - pos)(random);
      encoder.Encode(text.data() + pos, size, encoded);
      pos += size;
    }
    encoder.Finish(encoded);
    ASSERT_EQ(EncodeWhole(text), encoded) << "round " << round;
    std::string decoded;
    ASSERT_TRUE(testing::DecodeQuotedPrintable(encoded, decoded)) << encoded;
    // The decoder turns CR LF into LF but keeps a lone CR, so the input is compared in that same
    // form.
    ASSERT_EQ(Normalised(text), decoded) << "round " << round;
    std::vector<std::string_view> lines;
    ASSERT_TRUE(testing::SplitCrLfLines(encoded, lines));
    for (std::string_view line : lines) {
      // No encoded line may exceed 76 characters, and no line may end in a space or tab.
      ASSERT_LE(line.size(), 76u) << line;
      if (!line.empty()) {
        ASSERT_TRUE(line.back() != ' ' && line.back() != '\t') << line;
      }
    }
  }
}

}  // namespace
}  // namespace quillpost
