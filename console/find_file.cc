#include "console/find_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace quillpost {

namespace {

bool IsOrdinaryFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string CurrentDirectory() {
  std::vector<char> buf(4096);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return "";
    buf.resize(buf.size() * 2);
  }
  return buf.data();
}

}  // namespace

bool FindFile(std::string& name) {
  return FindFile(name, [](const std::string&) { return true; });
}

bool IsOwnUnsharedFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  bool owner = st.st_uid == ::geteuid() || st.st_uid == 0;
  return owner && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool FindFile(std::string& name, const std::function<bool(const std::string&)>& accept) {
  // Both are taken before any test, so a change during the search cannot mix them.
  const std::string cwd = CurrentDirectory();
  const char* etc = std::getenv("ETC");
  const std::string etc_dir = (etc != nullptr && *etc != '\0') ? etc : "/etc";
  for (const std::string& candidate : {name, cwd + "/" + name, etc_dir + "/" + name}) {
    if (IsOrdinaryFile(candidate) && accept(candidate)) {
      name = candidate;
      return true;
    }
  }
  return false;
}

}  // namespace quillpost
