#include "console/find_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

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

// The configuration search, with places of its own for XDG_CONFIG_HOME and HOME. Relative
// values name directories that do exist from the current directory, so one that were wrongly
// used would be noticed.
bool AcceptAll(const std::string&) { return true; }

class FindConfigFileTest : public FindFileTest {
 protected:
  // The directory that holds a place's file.
  std::string PlaceDir(const std::string& place) const {
    if (place == "cwd") return work_.path();
    if (place == "etc") return etc_.path();
    if (place == "xdg") return xdg_.path() + "/quillpost";
    if (place == "home") return home_.path() + "/.config/quillpost";
    if (place == "relative-xdg") return work_.File("rx/quillpost");
    if (place == "relative-home") return work_.File("rh/.config/quillpost");
    ADD_FAILURE() << "unknown place " << place;
    return work_.File("unknown");
  }

  void Put(const std::string& place, const std::string& name) const {
    std::filesystem::create_directories(PlaceDir(place));
    std::ofstream(PlaceDir(place) + "/" + name) << "x";
  }

  // The value a variable gets: "abs" its own directory, "rel" `relative`, nullptr unset.
  static std::optional<std::string> Value(const char* kind, const std::string& absolute,
                                          const std::string& relative) {
    if (kind == nullptr) return std::nullopt;
    const std::string k = kind;
    return k == "abs" ? absolute : k == "rel" ? relative : k;
  }

  ScopedTempDir xdg_;
  ScopedTempDir home_;
};

struct ConfigCase {
  const char* xdg;                 // XDG_CONFIG_HOME: "abs", "rel", "" or nullptr (unset)
  const char* home;                // HOME: "abs", "rel" or nullptr (unset)
  std::vector<std::string> files;  // the places that hold the file
  const char* found;               // the place whose file is taken; "" for none
};

TEST_F(FindConfigFileTest, UserConfigurationDirectoryComesBetweenCurrentDirectoryAndEtc) {
  const ConfigCase cases[] = {
      {"abs", "abs", {"cwd", "xdg", "home", "etc"}, "cwd"},
      {"abs", "abs", {"xdg", "home", "etc"}, "xdg"},
      {"abs", "abs", {"home", "etc"}, "etc"},  // a usable XDG_CONFIG_HOME replaces HOME's place
      {"abs", "abs", {}, ""},
      {nullptr, "abs", {"home", "etc"}, "home"},
      {"", "abs", {"home", "etc"}, "home"},
      {"rel", "abs", {"relative-xdg", "home", "etc"}, "home"},
      {"rel", "abs", {"relative-xdg", "etc"}, "etc"},
      {nullptr, nullptr, {"home", "etc"}, "etc"},
      {nullptr, "rel", {"relative-home", "etc"}, "etc"},
      {nullptr, "rel", {"relative-home"}, ""},
      {"abs", nullptr, {"xdg"}, "xdg"},
  };
  int index = 0;
  for (const ConfigCase& c : cases) {
    // A name of its own per case, so no file of an earlier case can answer.
    const std::string name = "case" + std::to_string(index++) + ".cfg";
    for (const std::string& place : c.files) Put(place, name);
    const auto xdg_value = Value(c.xdg, xdg_.path(), "rx");
    const auto home_value = Value(c.home, home_.path(), "rh");
    ScopedEnv xdg("XDG_CONFIG_HOME", xdg_value ? xdg_value->c_str() : nullptr);
    ScopedEnv home("HOME", home_value ? home_value->c_str() : nullptr);
    const std::string place = c.found;
    // The current directory's file, like a file not found, keeps the name as given.
    const std::string expected =
        place.empty() || place == "cwd" ? name : PlaceDir(place) + "/" + name;
    std::string found = name;
    EXPECT_EQ(!place.empty(), FindConfigFile(found, "quillpost", AcceptAll)) << name;
    EXPECT_EQ(expected, found) << name;
  }
}

TEST_F(FindConfigFileTest, DirectoryInTheUserPlaceDoesNotCount) {
  ScopedEnv xdg("XDG_CONFIG_HOME", xdg_.path().c_str());
  std::filesystem::create_directories(PlaceDir("xdg") + "/quillpost.cfg");
  std::string name = "quillpost.cfg";
  EXPECT_FALSE(FindConfigFile(name, "quillpost", AcceptAll));
  Put("etc", "quillpost.cfg");
  EXPECT_TRUE(FindConfigFile(name, "quillpost", AcceptAll));
  EXPECT_EQ(etc_.File("quillpost.cfg"), name);
}

TEST_F(FindConfigFileTest, ValueIsJoinedUnchanged) {
  ScopedEnv xdg("XDG_CONFIG_HOME", (xdg_.path() + "/").c_str());
  Put("xdg", "quillpost.cfg");
  std::string name = "quillpost.cfg";
  EXPECT_TRUE(FindConfigFile(name, "quillpost", AcceptAll));
  EXPECT_EQ(xdg_.path() + "//quillpost/quillpost.cfg", name);
}

// Lists of recipients are not configuration: their search keeps its three places.
TEST_F(FindConfigFileTest, FindFileDoesNotLookInTheUserPlace) {
  ScopedEnv xdg("XDG_CONFIG_HOME", xdg_.path().c_str());
  ScopedEnv home("HOME", home_.path().c_str());
  Put("xdg", "list");
  Put("home", "list");
  std::string name = "list";
  EXPECT_FALSE(FindFile(name));
  EXPECT_EQ("list", name);
  EXPECT_TRUE(FindConfigFile(name, "quillpost", AcceptAll));
}

}  // namespace
}  // namespace quillpost
