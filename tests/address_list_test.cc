#include "mime/address_list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillpost {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// "name|address" per mailbox, for whole-list comparisons.
std::vector<std::string> Read(const std::string& text, std::vector<std::string>* unreadable) {
  std::vector<std::string> result;
  for (const Mailbox& m : ParseAddressList(text, unreadable)) {
    result.push_back(m.display_name + "|" + m.address);
  }
  return result;
}

TEST(ParseAddressListTest, Mailboxes) {
  const struct {
    std::string text;
    std::vector<std::string> mailboxes;
  } cases[] = {
      {"", {}},
      {"ann@example.org", {"|ann@example.org"}},
      {"Ann Lee <ann@example.org>", {"Ann Lee|ann@example.org"}},
      {"<ann@example.org>", {"|ann@example.org"}},
      {"\"Lee, Ann\" <ann@x.org>, bob@y.org", {"Lee, Ann|ann@x.org", "|bob@y.org"}},
      {"John Q. Public <jqp@x.org>", {"John Q. Public|jqp@x.org"}},
      {"\"say \\\"hi\\\" \\\\o/\" <a@x>", {"say \"hi\" \\o/|a@x"}},
      {"Ann (the boss) Lee <ann@x>", {"Ann Lee|ann@x"}},
      {"ann@x (Ann (nested \\) paren) Lee)", {"|ann@x"}},
      {"(c)ann(c)@(c)x(c).(c)org(c)", {"|ann@x.org"}},
      {"ann . lee @ x . org", {"|ann.lee@x.org"}},
      {"\"ann lee\"@x.org", {"|\"ann lee\"@x.org"}},
      {"\"a\\\"b\\c\"@x", {"|\"a\\\"bc\"@x"}},
      {"user@[192.0.2.1]", {"|user@[192.0.2.1]"}},
      {"user@[ 192.0.2.1 ]", {"|user@[192.0.2.1]"}},
      {"Friends: a@x, B <b@y>;, c@z", {"|a@x", "B|b@y", "|c@z"}},
      {"undisclosed-recipients:;", {}},
      {"Team: a@x", {"|a@x"}},
      {"<@relay.org,@other.org:ann@x.org>", {"|ann@x.org"}},
      {", ,a@x,,b@y,", {"|a@x", "|b@y"}},
      {"Ann\r\n Lee <ann@x>", {"Ann Lee|ann@x"}},
      {"\"Ann\r\n Lee\" <ann@x>", {"Ann Lee|ann@x"}},
      {"=?utf-8?Q?Ren=C3=A9?= <r@x>", {"=?utf-8?Q?Ren=C3=A9?=|r@x"}},
      {"J\xC3\xB6rg <j\xC3\xB6@x>", {"J\xC3\xB6rg|j\xC3\xB6@x"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> unreadable;
    EXPECT_EQ(c.mailboxes, Read(c.text, &unreadable)) << c.text;
    EXPECT_THAT(unreadable, IsEmpty()) << c.text;
  }
}

// A member that cannot be read is reported, and the members around it still count.
TEST(ParseAddressListTest, UnreadableMembersAreSkipped) {
  const struct {
    std::string text;
    std::vector<std::string> mailboxes;
    std::vector<std::string> unreadable;
  } cases[] = {
      {"postmaster, b@y", {"|b@y"}, {"postmaster"}},
      {"John john@x, b@y", {"|b@y"}, {"John john@x"}},
      {"a@x b@y", {}, {"a@x b@y"}},
      {"<a@x, b@y", {"|b@y"}, {"<a@x"}},
      {"<>, b@y", {"|b@y"}, {"<>"}},
      {"a..b@x, a.@x, .a@x, c@x", {"|c@x"}, {"a..b@x", "a.@x", ".a@x"}},
      {"a@, @x, a@x.", {}, {"a@", "@x", "a@x."}},
      {"\"open quote <a@x>, b@y", {}, {"\"open quote <a@x>, b@y"}},
      {"a@[1.2.3.4, b@y", {}, {"a@[1.2.3.4, b@y"}},
      {"G: H: a@x;, b@y", {"|b@y"}, {"H: a@x"}},
      {"\"tab\there\"@x, \"nul\x01\"@x", {}, {"\"tab\there\"@x", "\"nul\x01\"@x"}},
      {"a@x\x01, b\x7F@y", {}, {"a@x\x01", "b\x7F@y"}},
      {"Ann <a@x> extra, b@y", {"|b@y"}, {"Ann <a@x> extra"}},
      {"a)b@x, [c]@y", {}, {"a)b@x", "[c]@y"}},
      {"a@[1.2.3.4>], b@[\xC3\xA9], c@[IPv6:2001:db8::1]", {"|c@[IPv6:2001:db8::1]"},
       {"a@[1.2.3.4>]", "b@[\xC3\xA9]"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> unreadable;
    EXPECT_EQ(c.mailboxes, Read(c.text, &unreadable)) << c.text;
    EXPECT_EQ(c.unreadable, unreadable) << c.text;
  }
}

TEST(ParseAddressListTest, LocalNamesWhenAsked) {
  const struct {
    std::string text;
    std::vector<std::string> mailboxes;
    std::vector<std::string> unreadable;
  } cases[] = {
      {"root", {"|root"}, {}},
      {"root (Cron Daemon)", {"|root"}, {}},
      {"Cron Daemon <root>, ann@x.org", {"Cron Daemon|root", "|ann@x.org"}, {}},
      {"\"a b\", c.d, Team: e;", {"|\"a b\"", "|c.d", "|e"}, {}},
      {"John Smith, a., root@, <>", {}, {"John Smith", "a.", "root@", "<>"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> unreadable;
    std::vector<std::string> result;
    for (const Mailbox& m : ParseAddressList(c.text, &unreadable, true)) {
      result.push_back(m.display_name + "|" + m.address);
    }
    EXPECT_EQ(c.mailboxes, result) << c.text;
    EXPECT_EQ(c.unreadable, unreadable) << c.text;
    // Without local names none of them is a mailbox.
    EXPECT_EQ(c.text == "Cron Daemon <root>, ann@x.org" ? 1u : 0u, ParseAddressList(c.text).size())
        << c.text;
  }
}

TEST(ParseAddressListTest, LongAndDeepInputsStayLinear) {
  std::string deep(200000, '(');
  EXPECT_THAT(ParseAddressList(deep + "a@x"), IsEmpty());  // all of it one open comment
  std::string many;
  for (int i = 0; i < 20000; ++i) many += "Name <a@x>, ";
  EXPECT_EQ(20000u, ParseAddressList(many).size());
}

TEST(FormatMailboxTest, Cases) {
  EXPECT_EQ("ann@x.org", FormatMailbox("", "ann@x.org", "utf-8"));
  EXPECT_EQ("Ann Lee <ann@x.org>", FormatMailbox("Ann Lee", "ann@x.org", "utf-8"));
  EXPECT_EQ("\"Lee, Ann\" <ann@x.org>", FormatMailbox("Lee, Ann", "ann@x.org", "utf-8"));
  EXPECT_EQ("=?utf-8?B?Sm9zw6k=?= <j@x.org>", FormatMailbox("Jos\xC3\xA9", "j@x.org", "utf-8"));
}

TEST(FormatMailboxTest, FormattedListReadsBack) {
  const std::vector<Mailbox> mailboxes = {{"Lee, Ann", "ann@x.org"},
                                          {"", "\"odd one\"@x.org"},
                                          {"J. R. \"Bob\" Dobbs", "bob@[10.0.0.1]"},
                                          {"plain", "p@x"}};
  std::string list;
  for (const Mailbox& m : mailboxes) {
    list += (list.empty() ? "" : ", ") + FormatMailbox(m.display_name, m.address, "utf-8");
  }
  EXPECT_EQ(mailboxes, ParseAddressList(list));
}

}  // namespace
}  // namespace quillpost
