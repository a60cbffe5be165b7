#include "console/find_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/scoped_temp_dir.h"

namespace quillpost {
namespace {

using testing::ScopedCwd;
using testing::ScopedEnv;
using testing::ScopedTempDir;

// A current directory and an ETC directory of their own, restored afterwards.
class FindFileTest : public ::testing::Test {
 protected:
  FindFileTest() : cwd_(work_.path()), env_("ETC", etc_.path().c_str()) {}

  ScopedTempDir work_;
  ScopedTempDir etc_;
  ScopedTempDir elsewhere_;
  ScopedCwd cwd_;
  ScopedEnv env_;
};

struct FindCase {
  const char* name;
  const char* in_cwd;  // what stands under the name in each place: "file", "dir", "link", ""
  const char* in_etc;
  const char* found;  // "given", "cwd", "etc" or "" (not found)
};

TEST_F(FindFileTest, CandidatesInOrder) {
  const FindCase cases[] = {
      {"both", "file", "file", "given"},
      {"etc-only", "", "file", "etc"},
      {"nowhere", "", "", ""},
      {"dir-in-cwd", "dir", "file", "etc"},
      {"dir-in-both", "dir", "dir", ""},
      {"link-in-cwd", "link", "", "given"},
      {"link-in-etc", "", "link", "etc"},
      {".hidden", "file", "", "given"},
  };
  const std::string target = elsewhere_.Write("target", "x");
  auto place = [&](const ScopedTempDir& dir, const std::string& name, const std::string& what) {
    if (what == "file") dir.Write(name, "x");
    if (what == "dir") {
      ASSERT_EQ(0, ::mkdir(dir.File(name).c_str(), 0700));
    }
    if (what == "link") {
      ASSERT_EQ(0, ::symlink(target.c_str(), dir.File(name).c_str()));
    }
  };
  for (const FindCase& c : cases) {
    place(work_, c.name, c.in_cwd);
    place(etc_, c.name, c.in_etc);
    // Not found leaves the name as it was; the first two candidates give it unchanged too.
    const std::string expected = std::string(c.found) == "etc" ? etc_.File(c.name) : c.name;
    std::string name = c.name;
    EXPECT_EQ(std::string(c.found) != "", FindFile(name)) << c.name;
    EXPECT_EQ(expected, name) << c.name;
  }
}

TEST_F(FindFileTest, RelativePathIsTriedAgainstTheCurrentDirectory) {
  ASSERT_EQ(0, ::mkdir(work_.File("sub").c_str(), 0700));
  work_.Write("sub/list", "x");
  std::string name = "sub/list";
  EXPECT_TRUE(FindFile(name));
  EXPECT_EQ("sub/list", name);
}

TEST_F(FindFileTest, AbsoluteNameIsTakenAsGiven) {
  std::string name = elsewhere_.Write("list", "x");
  const std::string given = name;
  EXPECT_TRUE(FindFile(name));
  EXPECT_EQ(given, name);
}

TEST_F(FindFileTest, DanglingLinkDoesNotCount) {
  ASSERT_EQ(0, ::symlink(elsewhere_.File("gone").c_str(), work_.File("list").c_str()));
  std::string name = "list";
  EXPECT_FALSE(FindFile(name));
  EXPECT_EQ("list", name);
}

TEST_F(FindFileTest, EtcValueIsJoinedUnchanged) {
  ScopedEnv trailing_slash("ETC", (etc_.path() + "/").c_str());
  etc_.Write("list", "x");
  std::string name = "list";
  EXPECT_TRUE(FindFile(name));
  EXPECT_EQ(etc_.path() + "//list", name);
}

// The system's configuration directory stands in for ETC when it is unset or empty; a file
// that every system has there is looked for, since /etc may not be writable.
TEST_F(FindFileTest, WithoutEtcTheSystemDirectoryIsTheThirdCandidate) {
  for (const char* etc : {static_cast<const char*>(nullptr), ""}) {
    ScopedEnv unset("ETC", etc);
    std::string name = "passwd";
    EXPECT_TRUE(FindFile(name));
    EXPECT_EQ("/etc/passwd", name);
    name = "no-such-file-here";
    EXPECT_FALSE(FindFile(name));
    EXPECT_EQ("no-such-file-here", name);
  }
}

TEST_F(FindFileTest, EmptyNameFindsNothing) {
  std::string name;
  EXPECT_FALSE(FindFile(name));
  EXPECT_EQ("", name);
}

}  // namespace
}  // namespace quillpost
