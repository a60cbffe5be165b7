#include "console/secret_string.h"

#include <string.h>

namespace quillpost {

void WipeMemory(void* data, size_t size) {
  if (data != nullptr && size > 0) ::explicit_bzero(data, size);
}

void WipeString(std::string& text) {
  // Bytes beyond the size may still hold an earlier, longer text.
  text.resize(text.capacity());
  WipeMemory(text.data(), text.size());
  text.clear();
}

SecretString::SecretString(SecretString&& other) noexcept { *this = std::move(other); }

SecretString& SecretString::operator=(SecretString&& other) noexcept {
  if (this != &other) {
    clear();
    // A move would leave a short text behind in the other's own small buffer: copy, then wipe.
    value_.reserve(other.value_.size());
    value_.append(other.value_);
    other.clear();
  }
  return *this;
}

void SecretString::append(std::string_view text) {
  if (value_.size() + text.size() > value_.capacity()) {
    // Growing in place would free the old buffer unwiped.
    std::string larger;
    larger.reserve(2 * (value_.size() + text.size()));
    larger.append(value_);
    WipeString(value_);
    value_.swap(larger);
  }
  value_.append(text);
}

}  // namespace quillpost
