#include "console/directories.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>

#include "console/files.h"

namespace quillpost {

namespace {

std::string SystemText(int err) { return std::strerror(err); }

bool SyncPath(const std::string& dir) {
  FileHandle handle(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return handle.valid() && ::fsync(handle.get()) == 0;
}

}  // namespace

bool EnsurePrivateDirectory(const std::string& path, std::string& reason) {
  reason.clear();
  if (path.empty()) {
    reason = SystemText(ENOENT);
    return false;
  }
  // Parents first, as mkdir -p does; one that exists already is left as it is.
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    const std::string parent = path.substr(0, slash);
    if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) {
      reason = SystemText(errno);
      return false;
    }
  }
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    reason = SystemText(errno);
    return false;
  }
  // The directory itself is not followed: a link planted in its place could send the queue
  // (and the messages in it) anywhere.
  FileHandle dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!dir.valid()) {
    reason = errno == ELOOP || errno == ENOTDIR ? "not your own" : SystemText(errno);
    return false;
  }
  if (::fstat(dir.get(), &st) != 0) {
    reason = SystemText(errno);
    return false;
  }
  if (st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    reason = "not your own";
    return false;
  }
  // Others may not even see which messages wait.
  if ((st.st_mode & 077) != 0 && ::fchmod(dir.get(), 0700) != 0) {
    reason = SystemText(errno);
    return false;
  }
  return true;
}

bool DirectoryNames(const std::string& path, std::vector<std::string>& names) {
  names.clear();
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return false;
  while (const dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return true;
}

bool ReadOwnFile(const std::string& path, std::string& content, std::string& reason) {
  content.clear();
  FileHandle handle = OpenOwnRegularFile(path, OwnFileOpen::kRead, reason);
  if (!handle.valid()) return false;
  char block[8192];
  for (;;) {
    long n = ReadSome(handle.get(), block, sizeof block);
    if (n < 0) {
      reason = SystemText(errno);
      return false;
    }
    if (n == 0) return true;
    content.append(block, static_cast<size_t>(n));
  }
}

long long SecondsNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

AtomicFile::~AtomicFile() {
  if (!temp_path_.empty()) ::unlink(temp_path_.c_str());
}

bool AtomicFile::Open(const std::string& dir, const std::string& name, std::string& reason) {
  dir_ = dir;
  final_path_ = dir + "/" + name;
  std::random_device random;
  // A name of its own per attempt: a temporary file left by a killed run is never reused.
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string temp = dir + "/." + name + "." + std::to_string(::getpid()) + "." +
                       std::to_string(random()) + ".tmp";
    handle_ = FileHandle(
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (handle_.valid()) {
      temp_path_ = temp;
      return true;
    }
    if (errno != EEXIST) break;
  }
  reason = SystemText(errno);
  return false;
}

bool AtomicFile::Commit(std::string& reason) {
  if (temp_path_.empty()) {
    reason = SystemText(EBADF);
    return false;
  }
  if (::fsync(handle_.get()) != 0 || !handle_.Close() ||
      ::rename(temp_path_.c_str(), final_path_.c_str()) != 0) {
    reason = SystemText(errno);
    return false;
  }
  temp_path_.clear();
  // The rename is durable only once the directory is on disk too.
  if (!SyncPath(dir_)) {
    reason = SystemText(errno);
    return false;
  }
  return true;
}

}  // namespace quillpost
