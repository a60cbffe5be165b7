#pragma once

#include <stdexcept>
#include <string>

namespace quillpost {

/// A text that is no integer.
class EConvertError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// An integer outside the range a value allows.
class ERangeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Leading blanks, an optional "+" or "-", then decimal digits or "$" and at most eight
/// hexadecimal digits, and nothing after them. Throws EConvertError otherwise, also for a
/// decimal value outside the signed 32-bit range.
int StrToInt(const std::string& text);

}  // namespace quillpost
