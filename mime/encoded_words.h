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
/// Of the blanks before that point only the first stays outside the encoded-words.
/// `name_length` is that of the field's name ("Subject": 7), which shares the first line.
std::string EncodeHeaderText(std::string_view text, std::string_view charset,
                             size_t name_length = 7);

/// A display name as a phrase: atoms separated by single spaces stay as they are; other
/// printable ASCII becomes a quoted string (with "\" before '"' and '\'); anything else
/// becomes encoded-words as above, Q restricted to the characters a phrase allows. Empty for
/// an empty name.
std::string EncodePhrase(std::string_view name, std::string_view charset);

/// The header line "name: value", folded before blanks of the value so that no line is
/// longer than 78 characters where a blank allows it, each line but the last ending in CR LF
/// and the last in CR LF too. A stretch without blanks longer than 998 characters is broken
/// with CR LF and a space added, the one case where folding changes the value. `value` holds
/// no CR or LF.
std::string FoldHeaderLine(std::string_view name, std::string_view value);

}  // namespace quillpost
