#include "console/visible_text.h"

namespace quillpost {

std::string VisibleText(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u == 127) {
      shown += "^?";
    } else if (u < 32 && c != '\t') {
      shown += '^';
      shown += static_cast<char>(u + 64);
    } else {
      shown += c;
    }
  }
  return shown;
}

}  // namespace quillpost
