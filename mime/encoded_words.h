#pragma once

#include <string>
#include <string_view>

namespace quillpost {

/// Unstructured header text (a Subject) as it may stand in a header, each stretch of blanks
/// and a word short enough to be folded onto a line of 78 characters of its own. Text of
/// printable ASCII words is left as it is. Otherwise the text from the first word that cannot
/// stay (one with a byte outside printable ASCII, one that would read as an encoded-word, one
/// too long with its blanks), or from the word before blanks too long for a line, or all of a
/// text of blanks only, becomes encoded-words in `charset`: B or Q, whichever is shorter, each
/// word at most 75 characters (unless the charset name alone leaves no room), a UTF-8 sequence
/// never cut between two words when the charset is UTF-8, the words separated by one space.
/// Text labelled unknown-8bit keeps its well-formed UTF-8 stretches in utf-8 words of their own.
/// Of the blanks before that point only the first stays outside the encoded-words.
/// `name_length` is that of the field's name ("Subject": 7), which shares the first line.
std::string EncodeHeaderText(std::string_view text, std::string_view charset,
                             size_t name_length = 7);

/// The charset header text goes out in: chosen as the message text's is (ChooseCharset with
/// the locale's character set): us-ascii, utf-8, the locale's 8-bit charset, or unknown-8bit.
std::string HeaderCharset(std::string_view text);

/// A display name as a phrase that a reader shows as exactly `name`: atoms separated by single
/// spaces stay as they are; other printable ASCII becomes a quoted string (with "\" before '"'
/// and '\'); encoded-words as above, Q restricted to the characters a phrase allows, for a
/// name with a byte outside printable ASCII, with "=?" (which readers decode even inside
/// quotes), or with a stretch between blanks that folding could not fit on a line. `lead`
/// characters stand before the phrase on its line: 1 for the folding blank, more where the
/// phrase follows the field's name. Empty for an empty name.
std::string EncodePhrase(std::string_view name, std::string_view charset, size_t lead = 1);

/// The text as one quoted-string: in double quotes, with "\" before '"' and '\'.
std::string QuotedString(std::string_view text);

/// Whether folding can fit the phrase on lines of 78 characters: its first stretch after
/// `lead` characters, every other one (from a run of blanks to the next) on a line of its own.
bool PhraseFitsLines(std::string_view phrase, size_t lead);

/// The text as encoded-words only, each at most `max_word` characters (one character at the
/// least), Q restricted to what a phrase allows, separated by single spaces: the form of a
/// MIME parameter value for readers that decode RFC 2047 there.
std::string EncodeParameterWords(std::string_view text, std::string_view charset, size_t max_word);

/// The header line "name: value", folded before blanks of the value so that no line is
/// longer than 78 characters where a blank allows it, each line but the last ending in CR LF
/// and the last in CR LF too. A stretch without blanks longer than 998 characters is broken
/// with CR LF and a space added, the one case where folding changes the value. `value` holds
/// no CR or LF.
std::string FoldHeaderLine(std::string_view name, std::string_view value);

/// FoldHeaderLine without the last line's CR LF: for a writer that ends each line itself.
std::string FoldedField(std::string_view name, std::string_view value);

}  // namespace quillpost
