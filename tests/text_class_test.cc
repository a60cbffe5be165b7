#include "mime/text_class.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace quillpost {
namespace {

using namespace std::string_literals;

TextClass Classify(const std::string& text) {
  TextClassifier classifier;
  classifier.Add(text);
  return classifier.Result();
}

std::string Describe(const TextClass& c) {
  return "8bit=" + std::to_string(c.has_8bit) + " utf8=" + std::to_string(c.valid_utf8) +
         " nul=" + std::to_string(c.has_nul) + " lone_cr=" + std::to_string(c.has_lone_cr) +
         " longest=" + std::to_string(c.longest_line);
}

struct Case {
  std::string text;
  TextClass expected;
};

// Every classifier answer for texts that probe one rule each; each is also fed split at every
// point and byte by byte, which must not change the answer.
const Case kCases[] = {
    {"", {false, true, false, false, 0}},
    {"plain\nlines\n", {false, true, false, false, 5}},
    {"a\r\nbcd\r\n", {false, true, false, false, 3}},
    {"ab\rc", {false, true, false, true, 2}},
    {"ab\r", {false, true, false, true, 2}},
    {"\r\r\n", {false, true, false, true, 0}},
    {"a\0b\n"s, {false, true, true, false, 3}},
    {"last line without end", {false, true, false, false, 21}},
    {"caf\xC3\xA9\n", {true, true, false, false, 5}},
    {"\xE2\x82\xAC \xF0\x9F\x98\x80", {true, true, false, false, 8}},
    {"\xE0\xA0\x80 \xED\x9F\xBF \xF0\x90\x80\x80 \xF4\x8F\xBF\xBF", {true, true, false, false, 17}},
    {"\xC0\x80", {true, false, false, false, 2}},          // overlong NUL
    {"\xC1\xBF", {true, false, false, false, 2}},          // overlong
    {"\xE0\x9F\xBF", {true, false, false, false, 3}},      // overlong
    {"\xED\xA0\x80", {true, false, false, false, 3}},      // surrogate
    {"\xF0\x8F\xBF\xBF", {true, false, false, false, 4}},  // overlong
    {"\xF4\x90\x80\x80", {true, false, false, false, 4}},  // past U+10FFFF
    {"\xF5\x80\x80\x80", {true, false, false, false, 4}},  // no such lead byte
    {"\x80 stray", {true, false, false, false, 7}},        // continuation without lead
    {"caf\xC3", {true, false, false, false, 4}},           // cut at the end
    {"\xE2\x82 x", {true, false, false, false, 4}},        // cut in the middle
    {"caf\xE9 latin-1\n", {true, false, false, false, 12}},
};

TEST(TextClassifierTest, Cases) {
  for (const Case& c : kCases) {
    const std::string expected = Describe(c.expected);
    EXPECT_EQ(expected, Describe(Classify(c.text))) << "whole '" << c.text << "'";
    for (size_t split = 0; split <= c.text.size(); ++split) {
      TextClassifier classifier;
      classifier.Add(c.text.substr(0, split));
      classifier.Add(c.text.substr(split));
      EXPECT_EQ(expected, Describe(classifier.Result())) << "'" << c.text << "' at " << split;
    }
    TextClassifier bytewise;
    for (char ch : c.text) bytewise.Add(&ch, 1);
    EXPECT_EQ(expected, Describe(bytewise.Result())) << "byte by byte '" << c.text << "'";
  }
}

// The word-at-a-time scan must see a special byte at any offset within or across its words.
TEST(TextClassifierTest, SpecialByteAtEveryOffsetOfLongLines) {
  for (size_t at = 0; at < 40; ++at) {
    std::string text(40, 'x');
    text += '\n';
    text += std::string(100, 'y');

    std::string with_nul = text;
    with_nul[at] = '\0';
    TextClass c = Classify(with_nul);
    EXPECT_TRUE(c.has_nul) << at;
    EXPECT_EQ(100u, c.longest_line) << at;

    std::string with_cr = text;
    with_cr[at] = '\r';
    c = Classify(with_cr);
    EXPECT_EQ(at != 39, c.has_lone_cr) << at;  // at 39 it pairs with the LF
    EXPECT_EQ(100u, c.longest_line) << at;

    std::string with_high = text;
    with_high[at] = '\xE9';
    c = Classify(with_high);
    EXPECT_TRUE(c.has_8bit) << at;
    EXPECT_FALSE(c.valid_utf8) << at;

    std::string with_lf = text;
    with_lf[at] = '\n';
    EXPECT_EQ(100u, Classify(with_lf).longest_line) << at;
  }
}

// Long plain text is measured from where its LFs stand in whole chunks: the longest line is
// found wherever it lies, a short one among shorter ones, one that spans chunks, one after a
// stretch of 8-bit text.
TEST(TextClassifierTest, LongestLineAmongManyInLongText) {
  std::vector<std::vector<size_t>> layouts = {
      {10, 10, 10, 30, 10, 10, 10, 10, 10, 10},
      {63, 64, 65, 62},
      {20, 200, 20, 20, 20, 20, 20, 20},
      {40, 40, 40, 40, 40, 40, 40, 40, 40, 40, 41, 40, 40, 40, 40, 40, 40, 40},
  };
  // Many lines in one chunk: short ones, and empty ones but the last.
  layouts.push_back(std::vector<size_t>(28, 3));
  layouts.back().push_back(7);
  layouts.push_back(std::vector<size_t>(70, 0));
  layouts.back().push_back(1);
  for (const std::vector<size_t>& layout : layouts) {
    for (bool eight_bit_first : {false, true}) {
      // An 8-bit stretch first sends the scan to its slower paths before the plain text.
      std::string text = eight_bit_first ? std::string(90, 'z') + "caf\xC3\xA9\n" : "";
      size_t longest = eight_bit_first ? 95 : 0;
      for (int copy = 0; copy < 3; ++copy) {
        for (size_t length : layout) {
          text += std::string(length, 'x') + "\n";
          longest = std::max(longest, length);
        }
      }
      const std::string name =
          std::to_string(layout.size()) + "/" + std::to_string(eight_bit_first);
      EXPECT_EQ(longest, Classify(text).longest_line) << name;
      for (size_t split = 0; split <= text.size(); split += 7) {
        TextClassifier classifier;
        classifier.Add(text.substr(0, split));
        classifier.Add(text.substr(split));
        EXPECT_EQ(longest, classifier.Result().longest_line) << name << " at " << split;
      }
    }
  }
}

TEST(TextClassifierTest, LongestLineAcrossBlocks) {
  TextClassifier classifier;
  const std::string line(999, 'a');
  classifier.Add(line.substr(0, 500));
  classifier.Add(line.substr(500) + "\r");
  classifier.Add("\nshort\n");
  const TextClass c = classifier.Result();
  EXPECT_EQ(999u, c.longest_line);
  EXPECT_FALSE(c.has_lone_cr);
}

// Random texts of the bytes that matter, in random blocks, give the answer of the whole text.
TEST(TextClassifierTest, RandomBlocksAgreeWithTheWhole) {
  std::mt19937 random(7);
  const char alphabet[] = {'a', '\n', '\r', '\0', '\xC3', '\xA9', '\xE2', '\x82', '\xF0', ' '};
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int length = std::uniform_int_distribution<int>(0, 60)(random);
    for (int i = 0; i < length; ++i) {
      // Mostly plain letters, so that whole plain words occur.
      const int pick = std::uniform_int_distribution<int>(0, 29)(random);
      text += pick < 10 ? alphabet[pick] : 'a';
    }
    TextClassifier classifier;
    for (size_t pos = 0; pos < text.size();) {
      const size_t size = std::uniform_int_distribution<size_t>(0, text.size() - pos)(random);
      classifier.Add(text.data() + pos, size);
      pos += size;
    }
    ASSERT_EQ(Describe(Classify(text)), Describe(classifier.Result())) << "round " << round;
  }
}

// A sequence split between blocks is no proof of binary; a NUL or a byte no UTF-8 has is.
TEST(TextClassifierTest, KnownBinaryOnlyOnProof) {
  TextClassifier split;
  split.Add("caf\xC3");
  EXPECT_FALSE(split.KnownBinary());
  split.Add("\xA9 au lait\n");
  EXPECT_FALSE(split.KnownBinary());
  EXPECT_TRUE(split.Result().valid_utf8);
  for (std::string bad : {std::string("text\xFF"), std::string("a\0b", 3), std::string("\xC3(")}) {
    TextClassifier classifier;
    classifier.Add(bad);
    EXPECT_TRUE(classifier.KnownBinary()) << bad;
  }
}

TEST(ChooseCharsetTest, Cases) {
  const TextClass ascii{false, true, false, false, 10};
  const TextClass utf8{true, true, false, false, 10};
  const TextClass other{true, false, false, false, 10};
  const struct {
    TextClass text;
    std::string locale;
    std::string charset;
  } cases[] = {
      {ascii, "ISO-8859-1", "us-ascii"},
      {utf8, "ISO-8859-1", "utf-8"},
      {other, "ISO-8859-15", "ISO-8859-15"},
      {other, "KOI8-R", "KOI8-R"},
      {other, "EUC-JP", "EUC-JP"},
      {other, "UTF-8", "unknown-8bit"},
      {other, "ANSI_X3.4-1968", "unknown-8bit"},
      {other, "us-ascii", "unknown-8bit"},
      {other, "ISO-2022-JP", "unknown-8bit"},
      {other, "", "unknown-8bit"},
      {other, "bad name", "unknown-8bit"},
      {other, "x\";y", "unknown-8bit"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.charset, ChooseCharset(c.text, c.locale)) << c.locale;
  }
}

TEST(ChooseTransferEncodingTest, Cases) {
  const struct {
    TextClass text;
    bool eight_bit_mime;
    std::string encoding;
  } cases[] = {
      {{false, true, false, false, 998}, false, "7bit"},
      {{false, true, false, false, 999}, true, "quoted-printable"},
      {{false, true, true, false, 10}, true, "quoted-printable"},
      {{false, true, false, true, 10}, true, "quoted-printable"},
      {{true, true, false, false, 998}, true, "8bit"},
      {{true, false, false, false, 10}, true, "8bit"},
      {{true, true, false, false, 10}, false, "quoted-printable"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.encoding, TransferEncodingName(ChooseTransferEncoding(c.text, c.eight_bit_mime)))
        << Describe(c.text) << " 8BITMIME=" << c.eight_bit_mime;
  }
}

}  // namespace
}  // namespace quillpost
