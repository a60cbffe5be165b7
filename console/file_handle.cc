/*
 * Closing and move assignment for FileHandle; both leave fd_ at -1, so later closes do nothing.
 */
#include "console/file_handle.h"

#include <unistd.h>

namespace quillpost {

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

bool FileHandle::Close() {
  if (fd_ < 0) return true;
  int r = ::close(fd_);
  fd_ = -1;
  return r == 0;
}

}  // namespace quillpost
