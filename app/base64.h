#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillpost {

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
  void WriteGroup(uint32_t bits, int chars, std::string& out);

  uint8_t waiting_[2] = {0, 0};
  int waiting_count_ = 0;
  size_t line_length_ = 0;
};

}  // namespace quillpost
