/*
 * Turns any stream's errno failure into the system's readable message.
 */
#include "tcp/byte_stream.h"

#include <cstring>

namespace quillpost {

// Subclasses inherit this unless they override it.
std::string ByteStream::LastErrorText() const { return std::strerror(LastError()); }

}  // namespace quillpost
