/*
 * Tests the parser and loader for an aliases file, and the address-list splitter used on alias
 * values. The sample file mixes LF, CR LF and lone CR line ends, and it includes a comment, a name
 * given twice, lines with no usable name and two "default" entries. The lookups show that names
 * match in any letter case and the first entry of a repeated name wins. Values split into bare
 * addresses and are not looked up again, and "default" answers any unknown name. Load explains
 * each failure in one short reason.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "sendmail/aliases.h"
#include "tests/support/scoped_temp_dir.h"

namespace quillpost::sendmail {
namespace {

// "Postmaster" ends in a lone CR, so the "ops" line after it is still read as its own line.
const char kFile[] =
    "# local names\n"
    "root: ann@example.org, Bob Lee <bob@example.org>\r\n"
    "Postmaster:ann@example.org\r"
    "ops: \"Lee, Ann\" <ann@example.org>, root, carol\n"
    "list: a#b@example.org # not a comment here\n"
    "root: second@example.org\n"
    "no colon on this line\n"
    ": nobody@example.org\n"
    "  # indented: x@example.org\n"
    "default: fallback@example.org\n"
    "default: ignored@example.org\n";

TEST(AliasesTest, LookUps) {
  // "# indented" shows that leading blanks are dropped from a name, but a '#' after them does not
  // start a comment. "www-data" is not in the file, so the first "default" entry answers for it.
  const Aliases aliases = Aliases::Parse(kFile);
  const struct {
    std::string name;
    std::vector<std::string> addresses;
  } cases[] = {
      {"root", {"ann@example.org", "bob@example.org"}},
      {"ROOT", {"ann@example.org", "bob@example.org"}},
      {"postmaster", {"ann@example.org"}},
      // The values are not looked up again: "root" stays a local name.
      {"ops", {"ann@example.org", "root", "carol"}},
      {"list", {"a#b@example.org # not a comment here"}},
      {"# indented", {"x@example.org"}},
      {"www-data", {"fallback@example.org"}},
      {"default", {"fallback@example.org"}},
  };
  for (const auto& c : cases) {
    const std::vector<std::string>* found = aliases.Find(c.name);
    ASSERT_NE(nullptr, found) << c.name;
    EXPECT_EQ(c.addresses, *found) << c.name;
  }
}

TEST(AliasesTest, WithoutADefaultAnUnknownNameHasNone) {
  // This "default" is commented out, so an unknown name finds nothing.
  const Aliases aliases = Aliases::Parse("root: ann@example.org\n#default: x@y\n");
  EXPECT_EQ(nullptr, aliases.Find("cron"));
  // An empty Aliases, as before any Parse or Load, finds nothing.
  EXPECT_EQ(nullptr, Aliases().Find("root"));
}

TEST(AliasesTest, LoadsAFileOrSaysWhyNot) {
  testing::ScopedTempDir dir;
  Aliases aliases;
  std::string reason;
  ASSERT_TRUE(Aliases::Load(dir.Write("aliases", kFile), aliases, reason)) << reason;
  EXPECT_EQ(std::vector<std::string>{"ann@example.org"}, *aliases.Find("postmaster"));
  EXPECT_FALSE(Aliases::Load(dir.File("missing"), aliases, reason));
  EXPECT_EQ("No such file or directory", reason);
  EXPECT_FALSE(Aliases::Load(dir.path(), aliases, reason));
  EXPECT_EQ("Is a directory", reason);
  // A FIFO without a writer would hold the run for ever.
  const std::string fifo = dir.File("fifo");
  // The FIFO must be refused with its own reason instead of being read.
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  EXPECT_FALSE(Aliases::Load(fifo, aliases, reason));
  EXPECT_EQ("not a regular file", reason);
}

TEST(ListedAddressesTest, Cases) {
  const struct {
    std::string list;
    std::vector<std::string> addresses;
  } cases[] = {
      {"bob@x.org", {"bob@x.org"}},
      {"Bob <bob@x.org>, carol@x.org", {"bob@x.org", "carol@x.org"}},
      {"root (Cron Daemon)", {"root"}},
      {"Friends: a@x.org, b;, undisclosed-recipients:;", {"a@x.org", "b"}},
      // What cannot be read is kept as written, to be refused by name.
      {"John Smith, <a@x.org", {"John Smith", "<a@x.org"}},
      {"", {}},
  };
  // Display names, parenthesised comments and group names are dropped. An empty group such as
  // "undisclosed-recipients:;" gives no address, and an empty list gives none.
  for (const auto& c : cases) EXPECT_EQ(c.addresses, ListedAddresses(c.list)) << c.list;
}

}  // namespace
}  // namespace quillpost::sendmail
