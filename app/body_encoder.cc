#include "app/body_encoder.h"

#include <cstring>

namespace quillpost {

void BodyEncoder::Encode(const char* data, size_t size, std::string& out) {
  const char* p = data;
  const char* const end = data + size;
  // Most text holds no CR at all; then only LF has to be looked for.
  const bool has_cr = std::memchr(p, '\r', size) != nullptr;
  while (p < end) {
    if (after_cr_) {
      after_cr_ = false;
      if (*p == '\n') {  // the LF of a CR LF pair split between blocks or just seen
        ++p;
        continue;
      }
    }
    if (at_line_start_) {
      at_line_start_ = false;
      if (*p == '.' && dot_stuffing_) out.push_back('.');
    }
    const char* stop = static_cast<const char*>(std::memchr(p, '\n', end - p));
    if (stop == nullptr) stop = end;
    if (has_cr) {
      const char* cr = static_cast<const char*>(std::memchr(p, '\r', stop - p));
      if (cr != nullptr) stop = cr;
    }
    out.append(p, stop);
    p = stop;
    if (p == end) break;
    after_cr_ = *p == '\r';
    out.append("\r\n", 2);
    at_line_start_ = true;
    ++p;
  }
}

void BodyEncoder::Finish(std::string& out) {
  if (!at_line_start_) out.append("\r\n", 2);
  at_line_start_ = true;
  after_cr_ = false;
}

}  // namespace quillpost
