/*
 * Checks LoadLineList, which fills a vector with the lines of a file, and TrimControls. The cases
 * expect CR, LF and CR LF each to end a line, with no empty last line after a final line end.
 * Lines are cut to 255 characters, a NUL byte ends the list, and Ctrl-Z is kept as text. An
 * unreadable or empty path gives false with the list emptied.
 */
#include "mime/line_list.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/support/scoped_temp_dir.h"

namespace quillpost {
namespace {

using testing::ScopedTempDir;
using namespace std::string_literals;
using Lines = std::vector<std::string>;

TEST(LoadLineListTest, SplitsTheFileIntoLines) {
  const std::pair<std::string, Lines> cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\nb", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\rb\r", {"a", "b"}},
      {"a\n\nb\n", {"a", "", "b"}},
      {"\n", {""}},
      {"a\n\r\n", {"a", ""}},
      {"a\r\r\n", {"a", ""}},
      {"  # comment \t\n", {"  # comment \t"}},
      {"a\nb\0c\nd\n"s, {"a", "b"}},
      {"\0a\n"s, {}},
      {"\x1a"
       "a\n",
       {"\x1a"
        "a"}},
      {std::string(300, 'x') + "\nnext", {std::string(255, 'x'), "next"}},
  };
  ScopedTempDir dir;
  for (const auto& [content, lines] : cases) {
    // The list starts non-empty, so each case shows it is replaced, not appended to.
    Lines loaded = {"left over"};
    EXPECT_TRUE(LoadLineList(dir.Write("list", content), loaded)) << content;
    EXPECT_EQ(lines, loaded) << content;
  }
}

TEST(LoadLineListTest, UnreadableFileGivesFalseAndEmptyList) {
  ScopedTempDir dir;
  ASSERT_EQ(0, ::mkdir(dir.File("dir").c_str(), 0700));
  for (const std::string& path : {dir.File("missing"), dir.File("dir"), std::string()}) {
    Lines loaded = {"left over"};
    EXPECT_FALSE(LoadLineList(path, loaded)) << path;
    EXPECT_TRUE(loaded.empty()) << path;
  }
}

// Every byte up to 32, space included, goes from both ends; control codes inside the text and
// bytes above 127 such as 0xff stay.
TEST(TrimControlsTest, RemovesCodesUpTo32AtBothEnds) {
  const std::pair<std::string, std::string> cases[] = {
      {"  Hi there \t", "Hi there"}, {"\x01\r\nx\x1f", "x"}, {"", ""}, {" \t ", ""},
      {"a \x01 b", "a \x01 b"},      {"\xff", "\xff"},
  };
  for (const auto& [text, trimmed] : cases) EXPECT_EQ(trimmed, TrimControls(text));
}

}  // namespace
}  // namespace quillpost
