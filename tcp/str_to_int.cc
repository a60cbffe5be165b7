/*
 * Parses optional leading spaces, an optional sign, then either decimal digits or "$" with
 * hexadecimal digits into a signed 32-bit int. Any text the grammar refuses, and any decimal value
 * outside the int32 range, ends in Fail, which throws EConvertError.
 */
#include "tcp/str_to_int.h"

#include <cstdint>

#include "console/ascii.h"

namespace quillpost {

namespace {

[[noreturn]] void Fail(const std::string& text) {
  throw EConvertError("'" + text + "' is not a valid integer value");
}

}  // namespace

int StrToInt(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i >= text.size()) Fail(text);
  if (text[i] == '$') {
    ++i;
    size_t digits = text.size() - i;
    // At most eight hexadecimal digits fill exactly 32 bits, so the uint32_t accumulator below
    // cannot overflow.
    if (digits == 0 || digits > 8) Fail(text);
    uint32_t value = 0;
    for (; i < text.size(); ++i) {
      int d = HexDigitValue(text[i]);
      if (d < 0) Fail(text);
      value = value * 16 + static_cast<uint32_t>(d);
    }
    // Eight hexadecimal digits are a 32-bit pattern, as the two's complement reads it.
    if (negative) value = 0u - value;
    return static_cast<int>(static_cast<int32_t>(value));
  }
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') Fail(text);
    value = value * 10 + (c - '0');
    // Stopping at INT32_MAX + 1 keeps the int64_t from overflowing on long inputs and still admits
    // "-2147483648"; "2147483648" without a minus is refused by the range check after the sign.
    if (value > static_cast<int64_t>(INT32_MAX) + 1) Fail(text);
  }
  if (negative) value = -value;
  if (value > INT32_MAX || value < INT32_MIN) Fail(text);
  return static_cast<int>(value);
}

}  // namespace quillpost
