/*
 * Tests two readers of message text. DotLineEnd copies bytes until a line that holds only a dot,
 * and ReadMessageHeader collects a file's header lines and the offset where the body starts. Each
 * DotLineEnd case is fed whole and then byte by byte, and both ways must give the same output.
 * Feeding stops once the filter reports the end.
 */
#include <gtest/gtest.h>

#include <string>

#include "console/files.h"
#include "sendmail/message_input.h"
#include "tests/support/scoped_temp_dir.h"

namespace quillpost::sendmail {
namespace {

TEST(DotLineEndTest, Cases) {
  const struct {
    std::string text;
    std::string message;
    bool ended;
  } cases[] = {
      {"a\nb\n", "a\nb\n", false},
      {"a\n.\nb\n", "a\n", true},
      {"a\r\n.\r\nb\r\n", "a\r\n", true},
      {".\n", "", true},
      {"a\n.", "a\n", true},
      {"a\n.\r", "a\n", true},
      {"a\n..\n.x\n. \n x.\n", "a\n..\n.x\n. \n x.\n", false},
      {"a\n.\rb\n", "a\n.\rb\n", false},
      {"a.\n.\r.\n.\n", "a.\n.\r.\n", true},
      {"", "", false},
  };
  for (const auto& c : cases) {
    // Whole, and one byte at a time: a block may end anywhere.
    for (size_t step : {c.text.size() + 1, size_t{1}}) {
      DotLineEnd filter;
      std::string out;
      for (size_t i = 0; i < c.text.size() && !filter.Ended(); i += step) {
        filter.Feed(std::string_view(c.text).substr(i, step), out);
      }
      // Finish settles a final "." or ".\r" that has no line feed after it; as the "a\n." cases
      // show, that still ends the message.
      filter.Finish();
      EXPECT_EQ(c.message, out) << c.text << " step " << step;
      EXPECT_EQ(c.ended, filter.Ended()) << c.text << " step " << step;
    }
  }
}

TEST(ReadMessageHeaderTest, Cases) {
  // The second header line's name runs past 2^20 bytes, so the header is reported as too long.
  const std::string long_header = "Subject: x\n" + std::string(1 << 20, 'X') + ": y\n\nbody\n";
  const struct {
    std::string text;
    HeaderRead read;
    size_t lines;
    size_t body_offset;
  } cases[] = {
      {"To: root\nSubject: x\n\nbody\n", HeaderRead::kRead, 2, 21},
      {"body only\n", HeaderRead::kRead, 0, 0},
      {"", HeaderRead::kRead, 0, 0},
      {"\nbody\n", HeaderRead::kRead, 0, 1},
      {long_header, HeaderRead::kTooLong, 0, 0},
      // A long message without a header is no header too long.
      {"body only\n" + std::string((1 << 20) + 10, 'b') + "\n", HeaderRead::kRead, 0, 0},
  };
  testing::ScopedTempDir dir;
  for (const auto& c : cases) {
    std::string reason;
    FileHandle file = OpenOwnRegularFile(dir.Write("m", c.text), OwnFileOpen::kRead, reason);
    HeaderBlock block;
    EXPECT_EQ(c.read, ReadMessageHeader(file.get(), block)) << c.text.substr(0, 20);
    EXPECT_EQ(c.lines, block.lines.size()) << c.text.substr(0, 20);
    EXPECT_EQ(c.body_offset, block.body_offset) << c.text.substr(0, 20);
  }
}

}  // namespace
}  // namespace quillpost::sendmail
