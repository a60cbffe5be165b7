/*
 * Test helpers that each hold one piece of process state for a scope and undo it in the
 * destructor. ScopedTempDir makes a fresh directory under TMPDIR (or /tmp) and removes it with all
 * its contents. ScopedEnv restores an environment variable or unsets it, and ScopedCwd changes the
 * working directory back. The free functions read whole files and test whether paths exist,
 * reporting failures to GoogleTest.
 */
#include "tests/support/scoped_temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace quillpost::testing {

ScopedTempDir::ScopedTempDir() {
  const char* base = std::getenv("TMPDIR");
  // mkdtemp replaces the trailing XXXXXX in place, so the pattern is copied into a writable,
  // NUL-terminated buffer.
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/quillpost-test-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed for " << pattern;
    // path_ stays empty on failure, which makes the destructor do nothing.
    return;
  }
  path_ = buffer.data();
}

ScopedTempDir::~ScopedTempDir() {
  if (path_.empty()) return;
  // The error_code overload keeps removal failures from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string ScopedTempDir::File(const std::string& name) const { return path_ + "/" + name; }

std::string ScopedTempDir::Write(const std::string& name, const std::string& content) const {
  std::string path = File(name);
  // trunc overwrites an existing file; binary keeps bytes such as CR unchanged.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  // Checked after close, so a failed flush is caught too.
  EXPECT_TRUE(out) << "cannot write " << path;
  return path;
}

std::string ScopedTempDir::Listing() const {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path_)) {
    names.push_back(entry.path().filename().string());
  }
  // Sorted because directory order is unspecified; names are joined by single spaces, e.g. "a b".
  std::sort(names.begin(), names.end());
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : " ") + name;
  return text;
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.is_open()) << "cannot read " << path;
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

bool PathExists(const std::string& path) {
  struct stat st;
  // lstat, so a dangling symbolic link still counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  const char* old = std::getenv(name);
  // Recording whether the variable was set lets the destructor unset it again rather than leave a
  // value behind.
  had_value_ = old != nullptr;
  if (had_value_) old_value_ = old;
  // A null value unsets the variable for the scope.
  if (value != nullptr) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (had_value_) {
    ::setenv(name_.c_str(), old_value_.c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

// The old directory is read before chdir, so the destructor can return to it.
ScopedCwd::ScopedCwd(const std::string& dir) : old_(std::filesystem::current_path().string()) {
  EXPECT_EQ(0, ::chdir(dir.c_str())) << "cannot change to " << dir;
}

ScopedCwd::~ScopedCwd() {
  if (::chdir(old_.c_str()) != 0) ADD_FAILURE() << "cannot change back to " << old_;
}

}  // namespace quillpost::testing
