#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillpost {

/// Overwrites `size` bytes at `data` with zeros in a way the compiler may not leave out.
void WipeMemory(void* data, size_t size);

/// Overwrites every byte the string's buffer holds, its spare capacity included, and empties it.
void WipeString(std::string& text);

/// Text that must not outlive its use: a password, a token, or anything made from one. Its
/// memory is wiped when it is cleared or destroyed, and when it grows the old buffer is wiped
/// before it is given back. It cannot be copied by accident.
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string_view text) { append(text); }
  ~SecretString() { clear(); }
  SecretString(SecretString&& other) noexcept;
  SecretString& operator=(SecretString&& other) noexcept;
  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;

  void append(std::string_view text);
  void push_back(char c) { append(std::string_view(&c, 1)); }
  void pop_back() {
    value_.back() = '\0';
    value_.pop_back();
  }
  /// Wipes the text and empties it.
  void clear() { WipeString(value_); }

  bool empty() const { return value_.empty(); }
  size_t size() const { return value_.size(); }
  char back() const { return value_.back(); }
  std::string_view view() const { return value_; }
  const char* c_str() const { return value_.c_str(); }

 private:
  std::string value_;
};

}  // namespace quillpost
