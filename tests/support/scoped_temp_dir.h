#pragma once

#include <string>

namespace quillpost::testing {

/// A fresh directory under $TMPDIR (or /tmp), removed with everything in it on destruction.
class ScopedTempDir {
 public:
  ScopedTempDir();
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  const std::string& path() const { return path_; }
  /// path() + "/" + name.
  std::string File(const std::string& name) const;
  /// Writes `content` to File(name), creating or replacing it; returns the full path.
  std::string Write(const std::string& name, const std::string& content) const;
  /// The names in the directory, sorted, without "." and "..".
  std::string Listing() const;

 private:
  std::string path_;
};

/// The whole content of a file; fails the current test when it cannot be read.
std::string ReadWholeFile(const std::string& path);

/// Whether anything (a link included) exists under the path.
bool PathExists(const std::string& path);

/// Sets (or, with nullptr, unsets) an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_value_;
  std::string old_value_;
};

/// Changes the current directory for the life of the object.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir);
  ~ScopedCwd();
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::string old_;
};

}  // namespace quillpost::testing
