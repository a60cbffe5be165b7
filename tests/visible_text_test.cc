/*
 * Tests the console text helpers. VisibleText rewrites control bytes in caret notation, and
 * HasControlByte must agree exactly with it. CutToCharacters limits text by whole UTF-8
 * characters, or by bytes when the text is not UTF-8, and IsUtf8 refuses malformed sequences.
 */
#include "console/visible_text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace quillpost {
namespace {

TEST(VisibleTextTest, ControlBytesShowAsCaretLetters) {
  // ESC becomes ^[, BEL ^G and DEL ^?, while Tab and printable bytes stay as they are.
  EXPECT_EQ("a^[[2Jb^G^?\tc", VisibleText("a\x1b[2Jb\x07\x7f\tc"));
  // HasControlByte finds exactly what VisibleText changes: Tab and 8-bit text stay.
  const std::pair<std::string, bool> cases[] = {{"plain\ttext \xc3\xa9", false},
                                                {"esc\x1b", true},
                                                {"del\x7f", true},
                                                {std::string("nul\0", 4), true}};
  for (const auto& [text, control] : cases) {
    EXPECT_EQ(control, HasControlByte(text)) << VisibleText(text);
    EXPECT_EQ(control, VisibleText(text) != text) << VisibleText(text);
  }
}

// In the last case the cut-off tail is an incomplete character, yet the text is still cut by
// characters: max 1 keeps one whole three-byte kanji.
TEST(CutToCharactersTest, CutsUtf8AtWholeCharactersOtherTextAtBytes) {
  const std::string kanji = "\xe4\xbb\xb6";  // one character, three bytes
  const struct {
    const char* name;
    std::string text;
    size_t max;
    std::string cut;
  } cases[] = {
      {"short text stays", "abc", 5, "abc"},
      {"ascii", "abcdef", 3, "abc"},
      {"three-byte characters", kanji + kanji + kanji, 2, kanji + kanji},
      {"mixed", "a" + kanji + "b", 2, "a" + kanji},
      {"not utf-8", "\xff\xfe\xfd\xfc", 2, "\xff\xfe"},
      {"ends inside a character beyond the cut", kanji + kanji + "\xe4\xbb", 1, kanji},
  };
  for (const auto& c : cases) EXPECT_EQ(c.cut, CutToCharacters(c.text, c.max)) << c.name;
}

TEST(IsUtf8Test, RefusesOverlongsSurrogatesAndTruncation) {
  EXPECT_TRUE(IsUtf8("plain caf\xc3\xa9 \xf0\x9f\x98\x80"));
  EXPECT_FALSE(IsUtf8("\xc0\xaf"));          // overlong "/"
  EXPECT_FALSE(IsUtf8("\xed\xa0\x80"));      // a surrogate
  EXPECT_FALSE(IsUtf8("\xf4\x90\x80\x80"));  // past U+10FFFF
  EXPECT_FALSE(IsUtf8("\xe4\xbb"));          // cut short
}

}  // namespace
}  // namespace quillpost
