/*
 * Tests an encoder that puts text into SMTP DATA form. LF, CR LF and lone CR each become CR LF, a
 * line starting with "." gets a second dot, and Finish ends an unterminated last line. The block
 * tests check the state carried between Encode calls, such as a CR still waiting for its LF or
 * being at a line start. The random test compares block-wise and whole output, and uses DataLines
 * to undo the form back to TextLines.
 */
#include "mime/body_encoder.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace quillpost {
namespace {

using namespace std::string_literals;

// Reference encoding: all text in one Encode call, then Finish.
std::string EncodeWhole(const std::string& text) {
  BodyEncoder encoder;
  std::string out;
  encoder.Encode(text, out);
  encoder.Finish(out);
  return out;
}

TEST(BodyEncoderTest, LineEndsAndDots) {
  // "\n\r" is two line ends (LF, then a lone CR), since only CR followed by LF is joined; "\r\r\n"
  // is likewise a lone CR and then a pair.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"a\nb\n", "a\r\nb\r\n"},
      {"a\r\nb\r\n", "a\r\nb\r\n"},
      {"a\rb\r", "a\r\nb\r\n"},
      {"a\n\rb", "a\r\n\r\nb\r\n"},
      {"a\r\r\nb", "a\r\n\r\nb\r\n"},
      {"\n\n", "\r\n\r\n"},
      {"no line end", "no line end\r\n"},
      {".", "..\r\n"},
      {".\n", "..\r\n"},
      {".leading\n", "..leading\r\n"},
      {"a\n.\nb\n", "a\r\n..\r\nb\r\n"},
      {"a\r\n.\r\n", "a\r\n..\r\n"},
      {"a\r.\r", "a\r\n..\r\n"},
      {"..two\n", "...two\r\n"},
      {"mid.dot\n", "mid.dot\r\n"},
      {" .blank first\n", " .blank first\r\n"},
      {"\0.\n"s, "\0.\r\n"s},
      {"\n.", "\r\n..\r\n"},
  };
  for (const auto& [text, data] : cases) {
    EXPECT_EQ(data, EncodeWhole(text)) << "'" << text << "'";
  }
}

TEST(BodyEncoderTest, CrLfSplitBetweenBlocks) {
  BodyEncoder encoder;
  std::string out;
  // The CR is written out as CR LF at once, so the LF arriving in a later call must be swallowed,
  // not doubled. The dot after it still counts as at a line start.
  encoder.Encode("line\r", out);
  EXPECT_EQ("line\r\n", out);
  encoder.Encode("\n.next\r", out);
  // An empty block between CR and LF must keep the pending CR state.
  encoder.Encode("", out);
  encoder.Encode("\n", out);
  encoder.Finish(out);
  EXPECT_EQ("line\r\n..next\r\n", out);
}

TEST(BodyEncoderTest, DotSplitFromItsLineStart) {
  BodyEncoder encoder;
  std::string out;
  encoder.Encode("a\n", out);
  // A dot alone in a block at a line start is doubled once; the dot in the next block is not at a
  // line start, so "a\n" + "." + ".b" gives "...b".
  encoder.Encode(".", out);
  encoder.Encode(".b", out);
  encoder.Finish(out);
  EXPECT_EQ("a\r\n...b\r\n", out);
}

TEST(BodyEncoderTest, FinishAfterLineEndAddsNothing) {
  BodyEncoder encoder;
  std::string out;
  encoder.Encode("a\r", out);
  encoder.Finish(out);
  EXPECT_EQ("a\r\n", out);
}

// The lines of a text, split at LF, CR LF and lone CR; a last line without a line end counts.
std::vector<std::string> TextLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\r') {
      // CR LF is one line end, so its LF is skipped here.
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      lines.push_back(line);
      line.clear();
    } else {
      line += text[i];
    }
  }
  // A text ending in a line end adds no empty last line, matching Finish, which adds nothing after
  // one.
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// Undoes the SMTP form: every CR and LF must come as a CR LF pair ending a line, and every
// line that starts with "." must start with "..".
std::vector<std::string> DataLines(const std::string& data, std::string& fault) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < data.size()) {
    size_t end = data.find("\r\n", start);
    if (end == std::string::npos) {
      fault = "no final CR LF";
      return lines;
    }
    std::string line = data.substr(start, end - start);
    // Lines are cut at the first CR LF, so any CR or LF left inside one was bare in the data.
    if (line.find_first_of("\r\n") != std::string::npos) fault = "bare CR or LF";
    if (!line.empty() && line[0] == '.') {
      if (line.size() < 2 || line[1] != '.') fault = "dot not doubled";
      line.erase(0, 1);
    }
    lines.push_back(line);
    start = end + 2;
  }
  return lines;
}

// Random texts from the characters that matter, encoded whole and in random blocks: both give
// the same data, and that data holds exactly the text's lines.
TEST(BodyEncoderTest, RandomBlocksGiveTheSameData) {
  std::mt19937 random(20240611);
  // Line ends and dots drive the encoder; the letter, blank and NUL stand for ordinary bytes.
  const char alphabet[] = {'\r', '\n', '.', 'a', ' ', '\0'};
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    const int length = std::uniform_int_distribution<int>(0, 40)(random);
    for (int i = 0; i < length; ++i) {
      text += alphabet[std::uniform_int_distribution<int>(0, 5)(random)];
    }
    const std::string whole = EncodeWhole(text);

    BodyEncoder encoder;
    std::string chunked;
    for (size_t pos = 0; pos < text.size();) {
      // Sizes run from 0 to all that remains, so some runs send everything at once and some make
      // empty calls.
      size_t size = std::uniform_int_distribution<size_t>(0, text.size() - pos)(random);
      encoder.Encode(text.data() + pos, size, chunked);
      pos += size;
    }
    encoder.Finish(chunked);

    ASSERT_EQ(whole, chunked) << "round " << round;
    std::string fault;
    ASSERT_EQ(TextLines(text), DataLines(whole, fault)) << "round " << round;
    ASSERT_EQ("", fault) << "round " << round;
  }
}

}  // namespace
}  // namespace quillpost
