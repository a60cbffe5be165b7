/*
 * Tests how the sendmail front end finds recipients and the sender. HeaderRecipients collects
 * addresses from the To, Cc and Bcc fields of a header block, continuation lines included.
 * ResolveRecipients takes the named recipients, optional aliases and a mail domain, and splits the
 * result into valid addresses and refused texts, with no duplicates. ChooseSender picks the
 * envelope address and the From field from -f, -F, the header's From and the configured sender. It
 * refuses a sender that could not be sent on the wire.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "mime/address_list.h"
#include "sendmail/recipients.h"

namespace quillpost::sendmail {
namespace {

TEST(HeaderRecipientsTest, EveryToCcAndBccFieldInOrder) {
  const std::vector<std::string> block = {
      "From: Ann <ann@x.org>", "To: Bob <bob@x.org>,",   " carol@x.org",
      "Subject: to: nobody@x", "cc: root (Cron Daemon)", "BCC: Friends: dave@x.org;",
      "To: erin@x.org",        "Reply-To: frank@x.org",  "Resent-To: gina@x.org",
  };
  EXPECT_EQ(
      (std::vector<std::string>{"bob@x.org", "carol@x.org", "root", "dave@x.org", "erin@x.org"}),
      HeaderRecipients(block));
}

TEST(ResolveRecipientsTest, Cases) {
  // "loop" maps to a name that is itself an alias, and "bad" holds an address with a blank in it.
  const Aliases aliases = Aliases::Parse(
      "root: ann@x.org, bob\n"
      "loop: root\n"
      "bad: a b@x.org\n"
      "twice: Carol@X.ORG\n");
  const Aliases with_default = Aliases::Parse("default: ops@x.org\n");
  // Each case gives the names, the aliases (null for none), the mail domain (empty for none) and
  // the expected valid and refused lists, in order.
  const struct {
    std::vector<std::string> named;
    const Aliases* aliases;
    std::string domain;
    std::vector<std::string> valid;
    std::vector<std::string> invalid;
  } cases[] = {
      {{"bob@x.org", "carol@y.org"}, nullptr, "", {"bob@x.org", "carol@y.org"}, {}},
      // A local name: refused without a mail domain, qualified with one.
      {{"root"}, nullptr, "", {}, {"root"}},
      {{"root"}, nullptr, "x.org", {"root@x.org"}, {}},
      // Aliases first; their own values get the domain but are not looked up again.
      {{"root"}, &aliases, "x.org", {"ann@x.org", "bob@x.org"}, {}},
      {{"root"}, &aliases, "", {"ann@x.org"}, {"bob"}},
      {{"loop"}, &aliases, "", {}, {"root"}},
      {{"nobody"}, &aliases, "x.org", {"nobody@x.org"}, {}},
      {{"nobody", "root"}, &with_default, "", {"ops@x.org"}, {}},
      // A qualified address is never an alias's name.
      {{"root@y.org"}, &with_default, "", {"root@y.org"}, {}},
      // Named twice, in any letter case: one copy. Invalid ones are told once too.
      {{"carol@x.org", "twice", "Carol@x.org", "carol@X.org", "dave@x.org"},
       &aliases,
       "",
       {"carol@x.org", "dave@x.org"},
       {}},
      {{"root", "root", "zed"}, nullptr, "", {}, {"root", "zed"}},
      // What cannot go on the wire is refused by the text named.
      {{"bad"}, &aliases, "", {}, {"a b@x.org"}},
      {{"a\x01@x.org", "<x@y.org", "root@", "@x.org", "John Smith"},
       nullptr,
       "z.org",
       {},
       {"a\x01@x.org", "<x@y.org", "root@", "@x.org", "John Smith"}},
      {{"\"a@b\"", "\"a b\"@x.org"}, nullptr, "z.org", {"\"a@b\"@z.org"}, {"\"a b\"@x.org"}},
  };
  for (const auto& c : cases) {
    // The failure message names the case's first recipient, which tells the cases apart.
    const Recipients r = ResolveRecipients(c.named, LocalNames{c.aliases, c.domain});
    EXPECT_EQ(c.valid, r.valid) << c.named.front();
    EXPECT_EQ(c.invalid, r.invalid) << c.named.front();
  }
}

TEST(ChooseSenderTest, Cases) {
  // The configured sender, used when neither -f nor the header gives a usable address.
  const std::string me = "Ann Lee <ann@x.org>";
  const std::vector<std::string> from_root = {"From: root (Cron Daemon)", "To: root"};
  const std::vector<std::string> from_bob = {"From: \"Bob B.\" <bob@y.org>"};
  const std::vector<std::string> none = {"Subject: x"};
  const struct {
    std::optional<std::string> given;
    std::optional<std::string> name;
    std::vector<std::string> block;
    std::string domain;
    std::string address;
    std::string from_field;
  } cases[] = {
      {std::nullopt, std::nullopt, none, "", "ann@x.org", "Ann Lee <ann@x.org>"},
      {std::nullopt, std::nullopt, from_bob, "", "bob@y.org", "bob@y.org"},
      {"carol@z.org", std::nullopt, from_bob, "", "carol@z.org", "carol@z.org"},
      {"<carol@z.org>", std::nullopt, none, "", "carol@z.org", "carol@z.org"},
      {"", std::nullopt, from_bob, "", "bob@y.org", "bob@y.org"},
      // Unqualified: the mail domain, else the configured sender.
      {"root", std::nullopt, none, "x.org", "root@x.org", "root@x.org"},
      {"root", std::nullopt, none, "", "ann@x.org", "Ann Lee <ann@x.org>"},
      {std::nullopt, std::nullopt, from_root, "h.x.org", "root@h.x.org", "root@h.x.org"},
      {std::nullopt, "CronDaemon", from_root, "", "ann@x.org", "CronDaemon <ann@x.org>"},
      // -F names the From: the program adds; a name with specials is quoted, brackets too.
      {"root", "Cron Daemon", none, "x.org", "root@x.org", "Cron Daemon <root@x.org>"},
      {"root", "Lee, Ann", none, "x.org", "root@x.org", "\"Lee, Ann\" <root@x.org>"},
      {"root", "Ann <admin>", none, "x.org", "root@x.org", "\"Ann <admin>\" <root@x.org>"},
  };
  // With no -f, the header's From is used. A bare "root" gets the mail domain, or without one the
  // configured sender replaces it; in that case a -F name such as CronDaemon is put on the
  // configured address. An empty -f behaves like no -f, and a bracketed -f is unwrapped.
  for (const auto& c : cases) {
    Sender sender;
    std::string error;
    ASSERT_TRUE(ChooseSender(c.given, c.name, c.block, me, c.domain, sender, error)) << error;
    EXPECT_EQ(c.address, sender.address) << c.given.value_or("(none)");
    // As the From: line it becomes.
    EXPECT_EQ(c.from_field, FormatWrittenMailbox(sender.from_field, 4))
        << c.given.value_or("(none)");
  }
}

TEST(ChooseSenderTest, ASenderThatCannotGoOnTheWireIsRefused) {
  // The three senders hold, in turn, a blank, a CR LF followed by command text, and a stray '>'.
  for (const std::string given : {"a b@x.org", "a\r\nRCPT TO:<x@y>", "<a@x>>"}) {
    Sender sender;
    std::string error;
    EXPECT_FALSE(ChooseSender(given, std::nullopt, {}, "ann@x.org", "", sender, error));
    // rfind from position 0 can match only at the start, so 0 means the error begins with "invalid
    // sender address: ". The next check keeps the message to one line.
    EXPECT_EQ(0u, error.rfind("invalid sender address: ", 0)) << error;
    EXPECT_EQ(std::string::npos, error.find_first_of("\r\n")) << error;
  }
}

}  // namespace
}  // namespace quillpost::sendmail
