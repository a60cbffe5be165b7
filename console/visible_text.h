#pragma once

#include <string>
#include <string_view>

namespace quillpost {

/// The text with every control byte (codes 0 to 31 except Tab, and 127) written visibly as "^"
/// and a letter ("^[" for ESC, "^?" for 127), so that a peer's text shown on the console cannot
/// move the cursor, clear the screen or hide the lines that follow.
std::string VisibleText(std::string_view text);

/// Whether VisibleText would change the text: it holds a control byte other than Tab.
bool HasControlByte(std::string_view text);

/// The text's first `max` characters: code points when they are well-formed UTF-8, so that no
/// cut falls inside one, else bytes.
std::string CutToCharacters(std::string_view text, size_t max);

/// The length of the well-formed UTF-8 sequence at `at` (1 for ASCII); 0 when none starts
/// there (a stray continuation byte, an overlong form, a surrogate, a sequence cut short).
size_t Utf8SequenceLength(std::string_view bytes, size_t at);

/// Whether the text is well-formed UTF-8 (no overlong forms, surrogates or values past
/// U+10FFFF).
bool IsUtf8(std::string_view text);

}  // namespace quillpost
