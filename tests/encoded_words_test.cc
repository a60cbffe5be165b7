#include "mime/encoded_words.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mime/text_class.h"
#include "tests/support/mime_decoders.h"

namespace quillpost {
namespace {

using namespace std::string_literals;

std::vector<std::string> Lines(const std::string& folded) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < folded.size()) {
    const size_t end = folded.find("\r\n", start);
    lines.push_back(folded.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

TEST(EncodeHeaderTextTest, Cases) {
  const struct {
    std::string text, charset, encoded;
  } cases[] = {
      {"", "utf-8", ""},
      {"Hello world", "utf-8", "Hello world"},
      {"  spaced\tout  ", "utf-8", "  spaced\tout  "},
      {"Gr\xC3\xBC\xC3\x9F\x65", "utf-8", "=?utf-8?B?R3LDvMOfZQ==?="},
      {"Re: caf\xC3\xA9 au lait", "utf-8", "Re: =?utf-8?Q?caf=C3=A9_au_lait?="},
      {"Re: caf\xE9", "ISO-8859-1", "Re: =?ISO-8859-1?Q?caf=E9?="},
      // A word the reader would decode cannot stay, nor can a control byte.
      {"x =?utf-8?Q?a?= y", "utf-8", "x =?utf-8?B?PT91dGYtOD9RP2E/PSB5?="},
      {"bell\x07 x", "utf-8", "=?utf-8?Q?bell=07_x?="},
      {"a\x7F", "utf-8", "=?utf-8?Q?a=7F?="},
      {"is 100% = ok?", "utf-8", "is 100% = ok?"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.encoded, EncodeHeaderText(c.text, c.charset)) << c.text;
  }
}

// Reads the encoded text back and checks every encoded-word: at most 75 characters and, for
// UTF-8 text, whole characters only.
void ExpectDecodesBack(const std::string& text, const std::string& charset) {
  const std::string encoded = EncodeHeaderText(text, charset);
  std::vector<std::string> words;
  EXPECT_EQ(text, testing::DecodeHeaderText(encoded, &words)) << encoded;
  for (const std::string& word : words) {
    EXPECT_LE(word.size(), 75u) << word;
    testing::EncodedWord decoded;
    ASSERT_TRUE(testing::DecodeEncodedWord(word, decoded));
    EXPECT_EQ(charset, decoded.charset);
    TextClassifier classifier;
    classifier.Add(decoded.bytes);
    EXPECT_TRUE(classifier.Result().valid_utf8) << word;
  }
  for (char c : encoded) EXPECT_TRUE((c >= ' ' && c < 0x7F) || c == '\t') << encoded;
}

TEST(EncodeHeaderTextTest, LongTextsSplitIntoWholeCharacters) {
  std::string cyrillic, emoji, mixed;
  for (int i = 0; i < 60; ++i) cyrillic += "\xD0\x96";
  for (int i = 0; i < 40; ++i) emoji += "\xF0\x9F\x98\x80";
  for (int i = 0; i < 30; ++i) mixed += "ab \xE2\x82\xAC= ";
  ExpectDecodesBack(cyrillic, "utf-8");
  ExpectDecodesBack(emoji, "utf-8");
  ExpectDecodesBack(mixed, "utf-8");
  ExpectDecodesBack("Prefix stays " + mixed + " and the rest", "utf-8");
  ExpectDecodesBack(std::string(78, 'a'), "utf-8");
  ExpectDecodesBack("short " + std::string(200, 'b') + " tail", "utf-8");
}

// What folding cannot cut, encoding must: long blank runs and long words, with the stretch
// that starts the text sharing its line with "Subject: ".
TEST(EncodeHeaderTextTest, EveryStretchFitsALine) {
  const std::string blanks(80, ' ');
  EXPECT_EQ("a =?utf-8?Q?" + std::string(63, '_') + "?= =?utf-8?Q?" + std::string(16, '_') + "b?=",
            EncodeHeaderText("a" + blanks + "b", "utf-8"));
  EXPECT_EQ("x " + std::string(77, 'w'), EncodeHeaderText("x " + std::string(77, 'w'), "utf-8"));
  EXPECT_EQ(std::string(69, 'w'), EncodeHeaderText(std::string(69, 'w'), "utf-8"));
  const std::string encoded = EncodeHeaderText(std::string(70, 'w'), "utf-8");
  EXPECT_EQ(0u, encoded.find("=?utf-8?Q?"));
  EXPECT_LE(encoded.find(' '), 69u) << "the first encoded word fits after \"Subject: \"";
  EXPECT_EQ("=?utf-8?Q?___?=", EncodeHeaderText("   ", "utf-8"));
  const std::string texts[] = {
      " ",
      "\t\t",
      "a" + blanks + "b",
      "word" + blanks,
      blanks,
      "x " + std::string(78, 'w'),
      std::string(78, 'w'),
      "a b" + std::string(70, ' ') + "cdefghij" + blanks + "\xC3\xA9",
  };
  for (const std::string& text : texts) {
    const std::string encoded = EncodeHeaderText(text, "utf-8");
    EXPECT_EQ(text, testing::DecodeHeaderText(encoded, nullptr)) << encoded;
    const std::string folded = FoldHeaderLine("Subject", encoded);
    for (const std::string& line : Lines(folded)) EXPECT_LE(line.size(), 78u) << folded;
  }
}

TEST(EncodePhraseTest, Cases) {
  const struct {
    std::string name, phrase;
  } cases[] = {
      {"", ""},
      {"John Doe", "John Doe"},
      {"o'Brien {x}", "o'Brien {x}"},
      {"John Q. Public", "\"John Q. Public\""},
      {"Doe, John", "\"Doe, John\""},
      {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
      {" lead", "\" lead\""},
      {"two  blanks", "\"two  blanks\""},
      // Readers decode "=?" words inside quotes too (and call the quotes broken): encoded.
      {"=?x?q?y?=", "=?utf-8?B?PT94P3E/eT89?="},
      {"Lee, =?Ann", "=?utf-8?Q?Lee=2C_=3D=3FAnn?="},
      {"Ann \"The Quill\" Lee, PhD", "\"Ann \\\"The Quill\\\" Lee, PhD\""},
      {"@", "\"@\""},
      {"a\tb", "=?utf-8?B?YQli?="},
      {"Jos\xC3\xA9", "=?utf-8?B?Sm9zw6k=?="},
      // Q in a phrase writes only letters, digits and !*+-/ as themselves.
      {"Ren\xC3\xA9 M. Muller-Smith", "=?utf-8?Q?Ren=C3=A9_M=2E_Muller-Smith?="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.phrase, EncodePhrase(c.name, "utf-8")) << c.name;
  }
}

// A phrase as a reader shows it: a quoted string's content, encoded-words decoded.
std::string ReadPhrase(const std::string& phrase) {
  if (phrase.empty() || phrase[0] != '"') return testing::DecodeHeaderText(phrase, nullptr);
  std::string name;
  for (size_t i = 1; i + 1 < phrase.size(); ++i) {
    if (phrase[i] == '\\') ++i;
    name.push_back(phrase[i]);
  }
  return name;
}

// Whatever folding cannot cut goes encoded: a stretch longer than its line, the first one
// sharing its line with what `lead` counts ("From: " and more).
TEST(EncodePhraseTest, StretchesFitTheirLines) {
  const struct {
    std::string name;
    size_t lead;
    bool encoded;
  } cases[] = {
      {std::string(77, 'a'), 1, false},
      {std::string(78, 'a'), 1, true},
      {std::string(72, 'a'), 6, false},
      {std::string(73, 'a'), 6, true},
      {std::string(74, 'a') + ",", 1, false},  // quoted: 77 with its quotes
      {std::string(75, 'a') + ",", 1, true},
      {"x " + std::string(77, 'a'), 1, false},  // " aaa..." opens a line of its own
      {"x " + std::string(78, 'a'), 1, true},
      {"x," + std::string(80, ' ') + "y", 1, true},  // blanks go with the word after them
  };
  for (const auto& c : cases) {
    const std::string phrase = EncodePhrase(c.name, "utf-8", c.lead);
    EXPECT_EQ(c.encoded, phrase.substr(0, 2) == "=?") << c.name << " " << phrase;
    EXPECT_EQ(c.name, ReadPhrase(phrase));
    EXPECT_EQ(!c.encoded,
              PhraseFitsLines(c.name.find(',') == std::string::npos ? c.name : "\"" + c.name + "\"",
                              c.lead));
    // After "To: x, " the phrase starts a line of its own when folded; after "F...: " it
    // shares the first line.
    const std::string folded = c.lead == 1 ? FoldHeaderLine("To", "x, " + phrase)
                                           : FoldHeaderLine(std::string(c.lead - 2, 'F'), phrase);
    for (const std::string& line : Lines(folded)) EXPECT_LE(line.size(), 78u) << folded;
  }
}

// Text that is neither UTF-8 nor the locale's (UTF-8 cut inside a character) still goes out
// in utf-8 words of whole characters; only the bytes of no charset are unknown-8bit.
TEST(EncodeHeaderTextTest, UnknownEightBitKeepsItsUtf8Readable) {
  std::string japanese;
  for (int i = 0; i < 102; ++i) japanese += "\xE6\x97\xA5";  // 306 bytes
  const std::string cut = "Re: " + japanese.substr(0, 251);  // 255 bytes: 0xE6 0x97 at the end
  const struct {
    std::string text;
    std::vector<std::string> charsets;  // of the words in order, runs of one collapsed
  } cases[] = {
      {cut, {"utf-8", "unknown-8bit"}},
      {"caf\xE9 au lait", {"utf-8", "unknown-8bit", "utf-8"}},
      {"\xFF\xFE", {"unknown-8bit"}},
      {"\xC3\xA9\xC0\xAF\xED\xA0\x80\xF0\x9F\x98\x80", {"utf-8", "unknown-8bit", "utf-8"}},
  };
  for (const auto& c : cases) {
    const std::string encoded = EncodeHeaderText(c.text, "unknown-8bit");
    std::vector<std::string> words;
    EXPECT_EQ(c.text, testing::DecodeHeaderText(encoded, &words)) << encoded;
    std::vector<std::string> charsets;
    for (const std::string& word : words) {
      testing::EncodedWord decoded;
      ASSERT_TRUE(testing::DecodeEncodedWord(word, decoded)) << word;
      EXPECT_LE(word.size(), 75u);
      if (charsets.empty() || charsets.back() != decoded.charset) {
        charsets.push_back(decoded.charset);
      }
      TextClassifier classifier;
      classifier.Add(decoded.bytes);
      EXPECT_EQ(decoded.charset == "utf-8", classifier.Result().valid_utf8) << word;
    }
    EXPECT_EQ(c.charsets, charsets) << encoded;
  }
}

TEST(HeaderCharsetTest, TextDecides) {
  EXPECT_EQ("us-ascii", HeaderCharset("Hello"));
  EXPECT_EQ("utf-8", HeaderCharset("Gr\xC3\xBC\xC3\x9F"
                                   "e"));
}

TEST(FoldHeaderLineTest, Cases) {
  const std::string w9 = "123456789";
  std::string ten_words;
  for (int i = 0; i < 10; ++i) ten_words += (i ? " " : "") + w9;
  const struct {
    std::string value, folded;
  } cases[] = {
      {"Hi", "Subject: Hi\r\n"},
      {"", "Subject: \r\n"},
      // "Subject:" and seven blanks and words make 78: the eighth word goes to the next line.
      {ten_words, "Subject: " + w9 + std::string(" ") + w9 + " " + w9 + " " + w9 + " " + w9 + " " +
                      w9 + " " + w9 + "\r\n " + w9 + " " + w9 + " " + w9 + "\r\n"},
      // Never folded right after the colon; no line of blanks only: trailing blanks stay.
      {std::string(75, 'a') + "    ", "Subject: " + std::string(75, 'a') + "    \r\n"},
      {"a  " + std::string(75, 'b'), "Subject: a\r\n  " + std::string(75, 'b') + "\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.folded, FoldHeaderLine("Subject", c.value)) << c.value;
  }
}

TEST(FoldHeaderLineTest, LongWordsKeepTheHardLimit) {
  const std::string word(2500, 'x');
  const std::string folded = FoldHeaderLine("Subject", "a " + word);
  const std::vector<std::string> lines = Lines(folded);
  ASSERT_EQ(4u, lines.size());
  EXPECT_EQ("Subject: a", lines[0]);
  EXPECT_EQ(998u, lines[1].size());
  EXPECT_EQ(998u, lines[2].size());
  EXPECT_EQ(" " + std::string(2500 - 997 - 997, 'x'), lines[3]);
}

TEST(FoldHeaderLineTest, EncodedTextFoldsWithinLimitsAndReadsBack) {
  std::string text = "Meeting notes:";
  for (int i = 0; i < 25; ++i) text += " caf\xC3\xA9 \xE2\x82\xAC";
  const std::string folded = FoldHeaderLine("Subject", EncodeHeaderText(text, "utf-8"));
  for (const std::string& line : Lines(folded)) EXPECT_LE(line.size(), 78u) << line;
  const std::string unfolded = testing::Unfold(folded.substr(0, folded.size() - 2));
  ASSERT_EQ("Subject: ", unfolded.substr(0, 9));
  EXPECT_EQ(text, testing::DecodeHeaderText(unfolded.substr(9), nullptr));
}

}  // namespace
}  // namespace quillpost
