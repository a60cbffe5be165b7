// Encoded-words and folding. As a Subject: the text encoded and folded is pure ASCII, every
// line at most 78 characters (the encoding leaves nothing that folding cannot cut), every
// encoded-word at most 75 and (UTF-8 in, UTF-8 out) whole characters only, and unfolding and
// decoding give the text back. As a display name: the phrase is atoms, a quoted string or
// encoded-words that only use what a phrase allows, and reads back as the name.
//
// Input: one byte that chooses the charset and whether the text is a Subject or a name, then
// the text.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "mime/encoded_words.h"
#include "mime/text_class.h"
#include "fuzz/fuzz_support.h"
#include "tests/support/mime_decoders.h"

namespace {

namespace testing = quillpost::testing;

bool IsValidUtf8(const std::string& bytes) {
  quillpost::TextClassifier classifier;
  classifier.Add(bytes);
  return classifier.Result().valid_utf8;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

void CheckSubject(const std::string& text, const std::string& charset) {
  const std::string folded =
      quillpost::FoldHeaderLine("Subject", quillpost::EncodeHeaderText(text, charset));
  std::vector<std::string_view> lines;
  FUZZ_CHECK(testing::SplitCrLfLines(folded, lines));
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    FUZZ_CHECK(line.size() <= 78);
    FUZZ_CHECK(line.find_first_not_of(" \t") != std::string_view::npos);
    if (i > 0) FUZZ_CHECK(IsBlank(line[0]));
    for (char c : line) FUZZ_CHECK((c >= ' ' && c <= '~') || c == '\t');
  }
  const std::string unfolded = testing::Unfold(folded.substr(0, folded.size() - 2));
  FUZZ_CHECK(unfolded.substr(0, 9) == "Subject: ");
  std::vector<std::string> words;
  FUZZ_CHECK(testing::DecodeHeaderText(unfolded.substr(9), &words) == text);
  const bool utf8 = charset == "utf-8" || charset == "UTF-8";
  const bool whole_characters = utf8 && IsValidUtf8(text);
  for (const std::string& word : words) {
    FUZZ_CHECK(word.size() <= 75);
    testing::EncodedWord decoded;
    FUZZ_CHECK(testing::DecodeEncodedWord(word, decoded));
    FUZZ_CHECK(decoded.charset == charset);
    if (whole_characters) FUZZ_CHECK(IsValidUtf8(decoded.bytes));
  }
}

bool IsAtext(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         (c != '\0' && std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr);
}

void CheckPhrase(const std::string& name, const std::string& charset) {
  const std::string phrase = quillpost::EncodePhrase(name, charset);
  for (char c : phrase) FUZZ_CHECK(c >= ' ' && c <= '~');
  if (name.empty()) {
    FUZZ_CHECK(phrase.empty());
  } else if (phrase.substr(0, 2) == "=?") {
    std::vector<std::string> words;
    FUZZ_CHECK(testing::DecodeHeaderText(phrase, &words) == name);
    for (const std::string& word : words) {
      FUZZ_CHECK(word.size() <= 75);
      const std::string_view payload =
          std::string_view(word).substr(charset.size() + 5, word.size() - charset.size() - 7);
      for (char c : payload) {
        FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   std::strchr("!*+-/=_", c) != nullptr);
      }
    }
  } else if (phrase[0] == '"') {
    FUZZ_CHECK(phrase.size() >= 2 && phrase.back() == '"');
    std::string unquoted;
    for (size_t i = 1; i + 1 < phrase.size(); ++i) {
      const bool escaped = phrase[i] == '\\';
      if (escaped) ++i;
      FUZZ_CHECK(i + 1 < phrase.size());
      FUZZ_CHECK(escaped || phrase[i] != '"');
      unquoted.push_back(phrase[i]);
    }
    FUZZ_CHECK(unquoted == name);
  } else {
    FUZZ_CHECK(phrase == name);
    for (char c : phrase) FUZZ_CHECK(IsAtext(c) || c == ' ');
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const char* const kCharsets[] = {"utf-8", "UTF-8", "ISO-8859-1", "windows-1252"};
  const std::string charset = kCharsets[data[0] % 4];
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 0x80) {
    CheckPhrase(text, charset);
  } else {
    CheckSubject(text, charset);
  }
  return 0;
}
