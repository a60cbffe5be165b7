/*
 * Tests MediaTypes, built from lines in the mime.types layout, and the functions that label and
 * name attachments. TypeFor maps a name's extension to the first type that lists it.
 * AttachmentType falls back on a TextClass of the content and on the locale's charset.
 * AttachmentFileNameParameter and AttachmentNameParameter write the filename= and name=
 * parameters. ReadFileName and DecodedPieces parse those back the way receivers do, and
 * FoldHeaderLine with SplitCrLfLines checks that folded headers keep every line within 78
 * characters.
 */
#include "mime/media_types.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "mime/encoded_words.h"
#include "tests/support/mime_decoders.h"

namespace quillpost {
namespace {

// Lines that must give no mapping sit among valid ones: a comment, a blank line, a type with no
// extensions, a first word without a slash, and one starting with a slash. The '#' on the jpeg
// line ends it, so png is not listed. txt appears twice to check that the first listing wins. The
// gzip line's trailing CR must not stay in its extension.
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
  // Only the text after the last dot of the last path component counts, matched without regard to
  // case; a dot in a directory, a name that is only an extension, or a trailing dot gives an empty
  // type.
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
  // A listed type wins whatever the content; for unlisted names the content decides, ascii and
  // utf8 giving text/plain with their charset, latin1 and with_nul giving
  // application/octet-stream.
  EXPECT_EQ("application/pdf", AttachmentType(types, "a.pdf", latin1));
  EXPECT_EQ("text/plain; charset=us-ascii", AttachmentType(types, "Makefile", ascii));
  EXPECT_EQ("text/plain; charset=utf-8", AttachmentType(types, "notes.md", utf8));
  EXPECT_EQ("application/octet-stream", AttachmentType(types, "notes.md", latin1));
  EXPECT_EQ("application/octet-stream", AttachmentType(types, "core", with_nul));
}

// A type listed as text gets the charset of what the file holds, as the message text does.
TEST(MediaTypesTest, ListedTextCarriesItsCharset) {
  const MediaTypes types(kMimeTypes);
  const TextClass ascii{false, true, false, false, 10};
  const TextClass utf8{true, true, false, false, 10};
  const TextClass latin1{true, false, false, false, 10};
  const TextClass with_nul{false, true, true, false, 10};
  // For a name listed as text/plain the charset follows the content and the given locale. utf8
  // content is utf-8 under any locale. latin1 content takes the locale's charset only under
  // ISO-8859-1 and is unknown-8bit otherwise. with_nul content gets no charset at all.
  const struct {
    TextClass content;
    const char* locale;
    const char* type;
  } cases[] = {
      {ascii, "UTF-8", "text/plain; charset=us-ascii"},
      {utf8, "UTF-8", "text/plain; charset=utf-8"},
      {utf8, "ISO-8859-1", "text/plain; charset=utf-8"},
      {latin1, "ISO-8859-1", "text/plain; charset=ISO-8859-1"},
      {latin1, "UTF-8", "text/plain; charset=unknown-8bit"},
      {with_nul, "UTF-8", "text/plain"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.type, AttachmentType(types, "notes.TXT", c.content, c.locale)) << c.locale;
  }
  // A type not listed as text stays as listed even for UTF-8 content.
  EXPECT_EQ("image/jpeg", AttachmentType(types, "a.jpg", utf8, "UTF-8"));
}

// Reads filename parameters back the way a receiver does: continuations joined in order,
// an extended value's charset prefix dropped and its %XX decoded, a quoted value unescaped.
std::string ReadFileName(const std::string& parameters, std::string* charset) {
  // Continuation numbers key the map, so the pieces join in numeric order whatever order they
  // arrive in.
  std::map<int, std::string> pieces;
  bool extended = false;
  size_t start = 0;
  while (start < parameters.size()) {
    size_t end = parameters.find("; ", start);
    if (end == std::string::npos) end = parameters.size();
    const std::string parameter = parameters.substr(start, end - start);
    // Parameters are taken to be separated by "; ", so the next one starts two characters past the
    // separator.
    start = end + 2;
    const size_t equals = parameter.find('=');
    std::string attribute = parameter.substr(0, equals);
    std::string value = parameter.substr(equals + 1);
    // A trailing '*' marks an extended piece; once any piece has one, the joined value is read as
    // extended.
    if (attribute.back() == '*') {
      extended = true;
      attribute.pop_back();
    }
    int number = 0;
    // The plain name is number 0; for "filename*1*" the trailing '*' is already gone, so the text
    // after the remaining '*' gives 1.
    if (attribute != "filename") number = std::stoi(attribute.substr(attribute.find('*') + 1));
    // A quoted value loses its outer quotes, and a backslash is dropped in favour of the character
    // after it.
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
  // The text before "''" is the charset and the bytes after it are decoded, so
  // "unknown-8bit''caf%E9" gives charset unknown-8bit and "caf" followed by byte 0xE9.
  const size_t quote = value.find("''");
  *charset = value.substr(0, quote);
  std::string decoded;
  for (size_t i = quote + 2; i < value.size(); ++i) {
    if (value[i] == '%') {
      // Two hex digits make one byte: the first shifted left by 4, ORed with the second.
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
  // Only the base name is kept. Printable ASCII is quoted, with '"' and '\' each escaped by a
  // backslash. Bytes above 127, control codes such as tab, and text a reader would take for an
  // encoded-word instead go into the extended form, with space, '=' and '?' percent-encoded. It is
  // labelled utf-8 for valid UTF-8 and unknown-8bit otherwise.
  const std::pair<std::string, std::string> cases[] = {
      {"report.pdf", "filename=\"report.pdf\""},
      {"/home/ann/my report (v2).pdf", "filename=\"my report (v2).pdf\""},
      {"say \"hi\\\".txt", "filename=\"say \\\"hi\\\\\\\".txt\""},
      {"\xE2\x82\xAC 5.txt", "filename*=utf-8''%E2%82%AC%205.txt"},
      {"caf\xE9.txt", "filename*=unknown-8bit''caf%E9.txt"},
      {"a%b*c'd.txt", "filename=\"a%b*c'd.txt\""},
      {"tab\there", "filename*=utf-8''tab%09here"},
      // Readers would decode "=?...?=" even in quotes.
      {"=?utf-8?Q?x?=.txt", "filename*=utf-8''%3D%3Futf-8%3FQ%3Fx%3F%3D.txt"},
  };
  for (const auto& [path, parameter] : cases) {
    EXPECT_EQ(parameter, AttachmentFileNameParameter(path)) << path;
  }
}

// Long names become continuations; folded into the header they keep every line within 78
// characters, and they read back as the name.
TEST(AttachmentFileNameParameterTest, LongNamesFoldAndReadBack) {
  // 60 two-byte characters are 120 bytes, which percent-encoding grows to 360 characters, far more
  // than one header line holds.
  std::string cyrillic;
  for (int i = 0; i < 60; ++i) cyrillic += "\xD0\x96";
  // The ASCII name past a line's length continues as quoted pieces holding a quote and a
  // backslash; its expected charset is empty because ReadFileName sets one only for extended
  // values.
  const std::pair<std::string, std::string> cases[] = {
      {std::string(150, 'a') + "\"\\.txt", ""},
      {cyrillic + ".txt", "utf-8"},
      {"x" + cyrillic, "utf-8"},
  };
  for (const auto& [name, expected_charset] : cases) {
    const std::string parameters = AttachmentFileNameParameter(name);
    // "filename*1" appears only when the value was cut into at least two continuations.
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

// Each continuation of an extended value, percent-decoded on its own, as readers that decode
// piece by piece see it.
std::vector<std::string> DecodedPieces(const std::string& parameters) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (start < parameters.size()) {
    size_t end = parameters.find("; ", start);
    if (end == std::string::npos) end = parameters.size();
    std::string value = parameters.substr(start, end - start);
    value = value.substr(value.find('=') + 1);
    // A piece with the "''" prefix has it dropped, so only its encoded bytes remain to decode.
    if (value.find("''") != std::string::npos) value = value.substr(value.find("''") + 2);
    std::string bytes;
    for (size_t i = 0; i < value.size(); ++i) {
      if (value[i] != '%') {
        bytes.push_back(value[i]);
        continue;
      }
      bytes.push_back(static_cast<char>(testing::HexValue(value[i + 1]) << 4 |
                                        testing::HexValue(value[i + 2])));
      i += 2;
    }
    pieces.push_back(bytes);
    // Steps past the "; " that separated this piece from the next.
    start = end + 2;
  }
  return pieces;
}

// Judges bytes by TextClassifier's own valid_utf8 flag.
bool IsUtf8(const std::string& bytes) {
  TextClassifier classifier;
  classifier.Add(bytes);
  return classifier.Result().valid_utf8;
}

// Characters of every UTF-8 length, shifted by one byte at a time so that each cut between
// continuations falls at every place within them: the cuts land between whole characters.
TEST(AttachmentFileNameParameterTest, ContinuationsCutBetweenWholeCharacters) {
  const std::string characters[] = {"\xC3\xA9", "\xE2\x9C\x93", "\xF0\x9F\x98\x80"};
  for (const std::string& character : characters) {
    // 12 is a multiple of 2, 3 and 4, so the shifts move each cut across every byte offset within
    // characters of each length.
    for (size_t shift = 0; shift < 12; ++shift) {
      std::string name(shift, 'a');
      while (name.size() < 200) name += character;
      name += ".txt";
      const std::string parameters = AttachmentFileNameParameter(name);
      const std::vector<std::string> pieces = DecodedPieces(parameters);
      ASSERT_GT(pieces.size(), 2u) << parameters;
      std::string joined;
      for (const std::string& piece : pieces) {
        // A piece that is not UTF-8 on its own would mean a character was split across a cut.
        EXPECT_TRUE(IsUtf8(piece)) << parameters;
        joined += piece;
      }
      EXPECT_EQ(name, joined);
      std::string charset;
      EXPECT_EQ(name, ReadFileName(parameters, &charset));
      EXPECT_EQ("utf-8", charset);
      const std::string folded = FoldHeaderLine("Content-Disposition", "attachment; " + parameters);
      std::vector<std::string_view> lines;
      ASSERT_TRUE(testing::SplitCrLfLines(folded, lines));
      for (std::string_view line : lines) EXPECT_LE(line.size(), 78u) << line;
    }
  }
  // A name that is no UTF-8 keeps its bytes, its valid characters still whole.
  std::string invalid = "\xFF";
  // 0xFF, then 40 groups of a whole three-byte character plus a lone lead byte, make a name that
  // is not UTF-8; it must still read back byte for byte, labelled unknown-8bit.
  for (int i = 0; i < 40; ++i) invalid += "\xE2\x9C\x93\xE2";
  std::string charset;
  const std::string parameters = AttachmentFileNameParameter(invalid);
  EXPECT_EQ(invalid, ReadFileName(parameters, &charset));
  EXPECT_EQ("unknown-8bit", charset);
}

// name= for readers that know no RFC 2231: quoted ASCII, else encoded-words in the quotes.
TEST(AttachmentNameParameterTest, Cases) {
  // Up to 70 ASCII characters stay quoted as they are. At 71 the name becomes Q encoded-words of
  // 56 and 15 characters inside the quotes. A name that looks like an encoded-word is itself
  // encoded, so readers cannot mistake it.
  const std::pair<std::string, std::string> cases[] = {
      {"/home/ann/report.pdf", "name=\"report.pdf\""},
      {"say \"hi\\\".txt", "name=\"say \\\"hi\\\\\\\".txt\""},
      {"\xE2\x9C\x93.txt", "name=\"=?utf-8?B?4pyTLnR4dA==?=\""},
      {"=?x?=", "name=\"=?us-ascii?B?PT94Pz0=?=\""},
      {std::string(70, 'a'), "name=\"" + std::string(70, 'a') + "\""},
      {std::string(71, 'a'), "name=\"=?us-ascii?Q?" + std::string(56, 'a') + "?= =?us-ascii?Q?" +
                                 std::string(15, 'a') + "?=\""},
  };
  for (const auto& [path, parameter] : cases) {
    EXPECT_EQ(parameter, AttachmentNameParameter(path)) << path;
  }
}

// 80 three-byte characters make 240 bytes, too many for one encoded-word, so each name is split
// over several; every word labelled utf-8 must hold valid UTF-8 alone and every unknown-8bit word
// must not.
TEST(AttachmentNameParameterTest, LongNamesFoldAndDecode) {
  std::string japanese;
  for (int i = 0; i < 80; ++i) japanese += "\xE6\x97\xA5";
  const std::string names[] = {japanese + ".txt", "a" + japanese, "\xFF" + japanese};
  for (const std::string& name : names) {
    const std::string parameter = AttachmentNameParameter(name);
    const std::string folded =
        FoldHeaderLine("Content-Type", "text/plain; charset=utf-8; " + parameter);
    std::vector<std::string_view> lines;
    ASSERT_TRUE(testing::SplitCrLfLines(folded, lines));
    for (std::string_view line : lines) EXPECT_LE(line.size(), 78u) << line;
    ASSERT_EQ("name=\"", parameter.substr(0, 6));
    std::vector<std::string> words;
    // Drops the leading name=" (6 characters) and the closing quote, hence size minus 7.
    const std::string inner = parameter.substr(6, parameter.size() - 7);
    EXPECT_EQ(name, testing::DecodeHeaderText(inner, &words));
    for (const std::string& word : words) {
      testing::EncodedWord decoded;
      ASSERT_TRUE(testing::DecodeEncodedWord(word, decoded));
      if (decoded.charset == "utf-8" || decoded.charset == "unknown-8bit") {
        EXPECT_EQ(decoded.charset == "utf-8", IsUtf8(decoded.bytes)) << word;
      }
    }
  }
}

}  // namespace
}  // namespace quillpost
