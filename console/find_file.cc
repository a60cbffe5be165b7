/*
 * Finds a file by trying a fixed list of candidate paths in order and taking the first one that
 * stat reports as a regular file, links followed; it also checks a file's owner and permission
 * bits. FindFile and FindConfigFile build their whole candidate list first, then hand it to
 * TakeFirstOrdinaryFile, which writes the winning path back into `name`. The list is the name as
 * given, the current directory, an optional user configuration directory and the ETC directory.
 */
#include "console/find_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
  // getcwd fails with ERANGE while the buffer is too short, so the size doubles (4096, 8192, …)
  // until the path fits. Any other failure returns "", which turns that candidate into "/" + name.
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return "";
    buf.resize(buf.size() * 2);
  }
  return buf.data();
}

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::string EtcDirectory() {
  const std::string etc = Environment("ETC");
  return etc.empty() ? "/etc" : etc;
}

// A relative value would make the place depend on wherever the program was started.
std::string UserConfigDirectory() {
  const std::string xdg = Environment("XDG_CONFIG_HOME");
  if (!xdg.empty() && xdg[0] == '/') return xdg;
  const std::string home = Environment("HOME");
  if (!home.empty() && home[0] == '/') return home + "/.config";
  return "";
}

bool TakeFirstOrdinaryFile(std::string& name, const std::vector<std::string>& candidates,
                           const std::function<bool(const std::string&)>& accept) {
  for (const std::string& candidate : candidates) {
    // IsOrdinaryFile is tested first, so `accept` is never called for a missing path, a directory
    // or a dangling link.
    if (IsOrdinaryFile(candidate) && accept(candidate)) {
      name = candidate;
      return true;
    }
  }
  return false;
}

}  // namespace

bool FindFile(std::string& name) {
  // Every place is taken before any test, so a change during the search cannot mix them.
  return TakeFirstOrdinaryFile(name,
                               {name, CurrentDirectory() + "/" + name, EtcDirectory() + "/" + name},
                               [](const std::string&) { return true; });
}

bool IsOwnUnsharedFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  // A file owned by root counts as the caller's own too.
  bool owner = st.st_uid == ::geteuid() || st.st_uid == 0;
  return owner && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool IsReadableByOthers(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) != 0 || (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

bool FindConfigFile(std::string& name, const std::string& folder,
                    const std::function<bool(const std::string&)>& accept) {
  std::vector<std::string> candidates = {name, CurrentDirectory() + "/" + name};
  const std::string user_dir = UserConfigDirectory();
  if (!user_dir.empty()) candidates.push_back(user_dir + "/" + folder + "/" + name);
  candidates.push_back(EtcDirectory() + "/" + name);
  return TakeFirstOrdinaryFile(name, candidates, accept);
}

}  // namespace quillpost
