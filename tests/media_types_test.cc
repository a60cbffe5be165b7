#include "mime/media_types.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "mime/encoded_words.h"
#include "tests/support/mime_decoders.h"

namespace quillpost {
namespace {

const std::vector<std::string> kMimeTypes = {
    "# comment line: text/x-none none",
    "",
    "application/pdf\t\t\t\tpdf",
    "image/jpeg\t\t\t\tjpeg jpg jpe  # trailing comment png",
    "text/plain\t\t\t\tasc txt text pot brf srt",
    "text/x-other\t\t\t\ttxt",
    "application/x-no-extension",
    "notatype  foo",
    "/bad  bar",
    "application/gzip gz\r",
};

TEST(MediaTypesTest, TypeFor) {
  const MediaTypes types(kMimeTypes);
  const std::pair<std::string, std::string> cases[] = {
      {"report.pdf", "application/pdf"},
      {"/home/ann/Photo.JPG", "image/jpeg"},
      {"x.jpe", "image/jpeg"},
      {"notes.txt", "text/plain"},  // the first listing wins
      {"archive.tar.gz", "application/gzip"},
      {"dir.pdf/README", ""},
      {".pdf", ""},
      {"trailing.", ""},
      {"none.none", ""},
      {"icon.png", ""},
      {"x.foo", ""},
      {"x.bar", ""},
      {"no_extension", ""},
  };
  for (const auto& [name, type] : cases) {
    EXPECT_EQ(type, types.TypeFor(name)) << name;
  }
}

TEST(MediaTypesTest, AttachmentType) {
  const MediaTypes types(kMimeTypes);
  const TextClass ascii{false, true, false, false, 10};
  const TextClass utf8{true, true, false, false, 10};
  const TextClass latin1{true, false, false, false, 10};
  const TextClass with_nul{false, true, true, false, 10};
  EXPECT_EQ("application/pdf", AttachmentType(types, "a.pdf", latin1));
  EXPECT_EQ("text/plain; charset=us-ascii", AttachmentType(types, "Makefile", ascii));
  EXPECT_EQ("text/plain; charset=utf-8", AttachmentType(types, "notes.md", utf8));
  EXPECT_EQ("application/octet-stream", AttachmentType(types, "notes.md", latin1));
  EXPECT_EQ("application/octet-stream", AttachmentType(types, "core", with_nul));
}

// Reads filename parameters back the way a receiver does: continuations joined in order,
// an extended value's charset prefix dropped and its %XX decoded, a quoted value unescaped.
std::string ReadFileName(const std::string& parameters, std::string* charset) {
  std::map<int, std::string> pieces;
  bool extended = false;
  size_t start = 0;
  while (start < parameters.size()) {
    size_t end = parameters.find("; ", start);
    if (end == std::string::npos) end = parameters.size();
    const std::string parameter = parameters.substr(start, end - start);
    start = end + 2;
    const size_t equals = parameter.find('=');
    std::string attribute = parameter.substr(0, equals);
    std::string value = parameter.substr(equals + 1);
    if (attribute.back() == '*') {
      extended = true;
      attribute.pop_back();
    }
    int number = 0;
    if (attribute != "filename") number = std::stoi(attribute.substr(attribute.find('*') + 1));
    if (value.size() >= 2 && value.front() == '"') {
      std::string unquoted;
      for (size_t i = 1; i + 1 < value.size(); ++i) {
        if (value[i] == '\\') ++i;
        unquoted.push_back(value[i]);
      }
      value = unquoted;
    }
    pieces[number] = value;
  }
  std::string value;
  for (const auto& [number, piece] : pieces) value += piece;
  if (!extended) return value;
  const size_t quote = value.find("''");
  *charset = value.substr(0, quote);
  std::string decoded;
  for (size_t i = quote + 2; i < value.size(); ++i) {
    if (value[i] == '%') {
      decoded.push_back(static_cast<char>(testing::HexValue(value[i + 1]) << 4 |
                                          testing::HexValue(value[i + 2])));
      i += 2;
    } else {
      decoded.push_back(value[i]);
    }
  }
  return decoded;
}

TEST(AttachmentFileNameParameterTest, Cases) {
  const std::pair<std::string, std::string> cases[] = {
      {"report.pdf", "filename=\"report.pdf\""},
      {"/home/ann/my report (v2).pdf", "filename=\"my report (v2).pdf\""},
      {"say \"hi\\\".txt", "filename=\"say \\\"hi\\\\\\\".txt\""},
      {"\xE2\x82\xAC 5.txt", "filename*=utf-8''%E2%82%AC%205.txt"},
      {"caf\xE9.txt", "filename*=unknown-8bit''caf%E9.txt"},
      {"a%b*c'd.txt", "filename=\"a%b*c'd.txt\""},
      {"tab\there", "filename*=utf-8''tab%09here"},
  };
  for (const auto& [path, parameter] : cases) {
    EXPECT_EQ(parameter, AttachmentFileNameParameter(path)) << path;
  }
}

// Long names become continuations; folded into the header they keep every line within 78
// characters, and they read back as the name.
TEST(AttachmentFileNameParameterTest, LongNamesFoldAndReadBack) {
  std::string cyrillic;
  for (int i = 0; i < 60; ++i) cyrillic += "\xD0\x96";
  const std::pair<std::string, std::string> cases[] = {
      {std::string(150, 'a') + "\"\\.txt", ""},
      {cyrillic + ".txt", "utf-8"},
      {"x" + cyrillic, "utf-8"},
  };
  for (const auto& [name, expected_charset] : cases) {
    const std::string parameters = AttachmentFileNameParameter(name);
    EXPECT_NE(std::string::npos, parameters.find("filename*1")) << parameters;
    std::string charset;
    EXPECT_EQ(name, ReadFileName(parameters, &charset)) << parameters;
    EXPECT_EQ(expected_charset, charset);
    const std::string folded = FoldHeaderLine("Content-Disposition", "attachment; " + parameters);
    std::vector<std::string_view> lines;
    ASSERT_TRUE(testing::SplitCrLfLines(folded, lines));
    for (std::string_view line : lines) EXPECT_LE(line.size(), 78u) << line;
  }
}

}  // namespace
}  // namespace quillpost
