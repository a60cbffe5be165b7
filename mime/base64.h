#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "console/secret_string.h"

namespace quillpost {

/// Appends the base64 form of `data` (RFC 4648, with padding, no line breaks) to `out`.
void AppendBase64(std::string_view data, std::string& out);
/// The same into a secret: no copy of the encoded form is left outside it.
void AppendBase64(std::string_view data, SecretString& out);

/// Decodes strict base64 (RFC 4648, padded, no blanks). False for anything else.
bool DecodeBase64(std::string_view text, std::string& out);

/// Encodes bytes as base64 in lines of 76 characters ending in CR LF, in one streaming pass;
/// blocks may be split anywhere.
class Base64Encoder {
 public:
  /// Appends the encoded form of the bytes to `out`; up to two bytes wait for the next block.
  void Encode(const char* data, size_t size, std::string& out);
  void Encode(std::string_view bytes, std::string& out) { Encode(bytes.data(), bytes.size(), out); }
  /// Writes the waiting bytes with "=" padding and ends the last line with CR LF. Nothing at
  /// all for no bytes.
  void Finish(std::string& out);

 private:
  // Writes the first `bytes` waiting bytes as one group.
  void WriteGroup(size_t bytes, std::string& out);

  uint8_t waiting_[3] = {0, 0, 0};
  int waiting_count_ = 0;
  size_t line_length_ = 0;
};

}  // namespace quillpost
