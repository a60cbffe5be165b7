/*
 * Tests that address lists are parsed into mailboxes and that mailboxes are formatted so they read
 * back the same. The parse tables give text and expected members, and Read flattens each result so
 * a whole list is compared at once. Members the parser cannot read go into a separate vector, and
 * ListForm records the obsolete and group syntax it meets. The formatting tests feed
 * FormatMailbox, FormatWrittenMailbox, FormatAddressList and FoldHeaderLine output back through
 * ParseAddressList and compare the round trip.
 */
#include "mime/address_list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mime/encoded_words.h"
#include "tests/support/mime_decoders.h"

namespace quillpost {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// "name|address" per mailbox, for whole-list comparisons.
std::vector<std::string> Read(const std::string& text, std::vector<std::string>* unreadable) {
  // Each mailbox becomes display name, '|', address; an empty name leaves a leading '|', so a bare
  // address compares as "|ann@x".
  std::vector<std::string> result;
  for (const Mailbox& m : ParseAddressList(text, unreadable)) {
    result.push_back(m.display_name + "|" + m.address);
  }
  return result;
}

// Each case shows a rule: comments vanish from names and addresses, quoted pairs are unescaped in
// names but kept in quoted local-parts, spaced dots are joined, route prefixes are dropped, groups
// flatten into their members, empty members are skipped, folds unfold, and encoded-words and raw
// UTF-8 are passed through undecoded.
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
  // Every case here must parse with nothing unreadable; the input text is streamed into each
  // failure so the failing row can be found.
  for (const auto& c : cases) {
    std::vector<std::string> unreadable;
    EXPECT_EQ(c.mailboxes, Read(c.text, &unreadable)) << c.text;
    EXPECT_THAT(unreadable, IsEmpty()) << c.text;
  }
}

// A member that cannot be read is reported, and the members around it still count.
TEST(ParseAddressListTest, UnreadableMembersAreSkipped) {
  // An unclosed quote or domain literal runs to the end of the text, commas included, so it is one
  // unreadable member and nothing after it counts. A group nested inside a group is reported by
  // its inner part only, and two addresses with no comma between them are one member.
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
  // Unreadable members must match exactly and in the order they appear in the text.
  for (const auto& c : cases) {
    std::vector<std::string> unreadable;
    EXPECT_EQ(c.mailboxes, Read(c.text, &unreadable)) << c.text;
    EXPECT_EQ(c.unreadable, unreadable) << c.text;
  }
}

// The third argument lets a bare local-part with no '@' stand as an address; forms broken in other
// ways still go to the unreadable list.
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
    // Passing true here turns local names on; the check below calls the parser without it.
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

// 200000 unclosed '(' make the whole input one open comment, so "a@x" inside it yields no mailbox.
// The test passes only if both huge inputs finish with these counts.
TEST(ParseAddressListTest, LongAndDeepInputsStayLinear) {
  std::string deep(200000, '(');
  EXPECT_THAT(ParseAddressList(deep + "a@x"), IsEmpty());  // all of it one open comment
  std::string many;
  // 20000 copies of "Name <a@x>, " give 20000 mailboxes; the trailing comma is an empty member and
  // adds none.
  for (int i = 0; i < 20000; ++i) many += "Name <a@x>, ";
  EXPECT_EQ(20000u, ParseAddressList(many).size());
}

// The name is left out when empty, quoted when it holds a comma, and sent as a B encoded-word in
// the given charset when it is not ASCII.
TEST(FormatMailboxTest, Cases) {
  EXPECT_EQ("ann@x.org", FormatMailbox("", "ann@x.org", "utf-8"));
  EXPECT_EQ("Ann Lee <ann@x.org>", FormatMailbox("Ann Lee", "ann@x.org", "utf-8"));
  EXPECT_EQ("\"Lee, Ann\" <ann@x.org>", FormatMailbox("Lee, Ann", "ann@x.org", "utf-8"));
  EXPECT_EQ("=?utf-8?B?Sm9zw6k=?= <j@x.org>", FormatMailbox("Jos\xC3\xA9", "j@x.org", "utf-8"));
}

// Names with commas, periods and quotes, a quoted local-part and a domain literal must come back
// as equal Mailbox values after being joined with ", ".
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

// The forms readers flag, and groups, which a list written anew from its mailboxes loses.
TEST(ParseAddressListTest, ListForm) {
  // obsolete is set by a period in an unquoted phrase, spaced dots, a comment inside the address,
  // a route, or empty members including a trailing comma; folding, trailing comments and spaces
  // inside the angle brackets leave it clear. group is set by any group, even an empty one.
  const struct {
    std::string text;
    bool obsolete, group;
  } cases[] = {
      {"Ann <a@x.org>, b@y.org", false, false},
      {"\"J. Smith\" <j@x.org>, a@x.org (Ann Lee), Ann Lee <ann@x.org> (work)", false, false},
      {"Ann\r\n Lee <ann@x.org>, < b@y.org >", false, false},
      {"John Q. Public <jqp@x.org>", true, false},
      {"ann . lee @ x . org", true, false},
      {"ann(c)@x.org", true, false},
      {"<@relay.org:ann@x.org>", true, false},
      {", ,a@x.org,,b@y.org", true, false},
      {"a@x.org,", true, false},
      {"Friends: a@x.org, B <b@y.org>;, c@z.org", false, true},
      {"undisclosed-recipients:;", false, true},
  };
  for (const auto& c : cases) {
    ListForm form;
    std::vector<std::string> unreadable;
    // false keeps local names off, and the ListForm pointer is filled by the parse.
    ParseAddressList(c.text, &unreadable, false, &form);
    EXPECT_THAT(unreadable, IsEmpty()) << c.text;
    EXPECT_EQ(c.obsolete, form.obsolete) << c.text;
    EXPECT_EQ(c.group, form.group) << c.text;
  }
}

// One mailbox as a setting or a recipient word gives it, as it goes into "From:".
TEST(FormatWrittenMailboxTest, Cases) {
  // The 4 matches the length of "From", the same measure the fold test passes as
  // std::strlen(field). Outer spaces are trimmed but inner runs stay, and a name that looks like
  // an encoded-word is wrapped in a us-ascii encoded-word so a reader shows it as written.
  const std::pair<std::string, std::string> cases[] = {
      // Specials make a quoted string, with '"' and '\' escaped.
      {"Lee, Ann <ann@example.org>", "\"Lee, Ann\" <ann@example.org>"},
      {"Bob Smith, Jr. <bob@example.org>", "\"Bob Smith, Jr.\" <bob@example.org>"},
      {"Ann \"The Quill\" Lee, PhD <ann@example.org>",
       "\"Ann \\\"The Quill\\\" Lee, PhD\" <ann@example.org>"},
      {"a\\b@c <x@example.org>", "\"a\\\\b@c\" <x@example.org>"},
      {"  Ann   Lee  <ann@example.org>", "\"Ann   Lee\" <ann@example.org>"},
      // Atoms, and a name written as one quoted string, stay as written.
      {"Ann Lee <ann@example.org>", "Ann Lee <ann@example.org>"},
      {"\"Lee, Ann\" <ann@example.org>", "\"Lee, Ann\" <ann@example.org>"},
      {"\"Ann\" <ann@example.org>", "\"Ann\" <ann@example.org>"},
      {"\"say \\\"hi\\\"\" <a@example.org>", "\"say \\\"hi\\\"\" <a@example.org>"},
      {"\"\" <ann@example.org>", "\"\" <ann@example.org>"},
      // Non-ASCII names go encoded; a quoted one as its content.
      {"Zo\xC3\xAB \xC3\x84ndersson <zoe@example.org>",
       "=?utf-8?B?Wm/DqyDDhG5kZXJzc29u?= <zoe@example.org>"},
      {"\"M\xC3\xBCller, J\xC3\xB6rg\" <jm@example.org>",
       "=?utf-8?B?TcO8bGxlciwgSsO2cmc=?= <jm@example.org>"},
      // Text that a reader would decode is shown as it stands, as in a Subject.
      {"=?utf-8?Q?Ren=C3=A9?= <r@example.org>",
       "=?us-ascii?B?PT91dGYtOD9RP1Jlbj1DMz1BOT89?= <r@example.org>"},
      // No name, or no angle brackets: the address as written; a quoted local-part kept.
      {"ann@example.org", "ann@example.org"},
      {"<ann@example.org>", "<ann@example.org>"},
      {"Ann <\"ann lee\"@example.org>", "Ann <\"ann lee\"@example.org>"},
      {"an email", "an email"},
      {"Jos\xC3\xA9", "=?utf-8?B?Sm9zw6k=?="},
      // The address as the envelope reads it; what follows its ">" is dropped.
      {"Ann < ann . lee @ example . org >", "Ann <ann.lee@example.org>"},
      {"Ann Lee <ann@example.org> (work)", "Ann Lee <ann@example.org>"},
  };
  for (const auto& [value, written] : cases) {
    // The value is streamed into each failure so the failing case is named.
    EXPECT_EQ(written, FormatWrittenMailbox(value, 4)) << value;
  }
}

// Whatever the names, the list reads back as given, once encoded-words are decoded, and
// folded every line keeps within 78 characters.
TEST(FormatAddressListTest, ReadsBackAndFolds) {
  // Twelve copies of a non-ASCII pair of words joined by commas make an encoded name far longer
  // than one 78-character line.
  std::string long_words;
  for (int i = 0; i < 12; ++i) long_words += "Wort\xC3\xA4 Name, ";
  // Names with quotes, backslashes, specials, an encoded-word look-alike, bytes that are not valid
  // UTF-8, and a 90-letter run all must survive formatting, folding, unfolding and parsing.
  const std::vector<Mailbox> mailboxes = {
      {"Lee, Ann", "ann@example.org"},
      {"Ann \"The Quill\" Lee, PhD", "quill@example.org"},
      {"", "\"odd one\"@example.org"},
      {"Zo\xC3\xAB \xC3\x84ndersson", "zoe@[192.0.2.1]"},
      {"=?utf-8?Q?x?=", "x@example.org"},
      {"caf\xE9 \xE6\x97\xA5\xE6", "cut@example.org"},
      {std::string(90, 'a'), "a@example.org"},
      {long_words, "w@example.org"},
      {"back\\slash \"and\" quotes", "b@example.org"},
  };
  // The two field names differ in length, and that length is handed to FormatAddressList, so the
  // mailboxes start at a different column under each field.
  for (const char* field : {"To", "Resent-Sender"}) {
    const std::string folded =
        FoldHeaderLine(field, FormatAddressList(mailboxes, std::strlen(field)));
    std::vector<std::string_view> lines;
    // The folded text must split into CRLF-ended lines, and each line is held to 78 characters.
    ASSERT_TRUE(testing::SplitCrLfLines(folded, lines));
    for (std::string_view line : lines) EXPECT_LE(line.size(), 78u) << line;
    // The final CRLF is cut before unfolding, and the substr below skips the field name plus ": ".
    const std::string value = testing::Unfold(folded.substr(0, folded.size() - 2));
    std::vector<std::string> unreadable;
    const std::vector<Mailbox> read =
        ParseAddressList(value.substr(std::strlen(field) + 2), &unreadable);
    EXPECT_THAT(unreadable, IsEmpty());
    ASSERT_EQ(mailboxes.size(), read.size()) << value;
    // Addresses must match as given; display names may come back as encoded-words, so they are
    // decoded before comparing.
    for (size_t i = 0; i < read.size(); ++i) {
      EXPECT_EQ(mailboxes[i].address, read[i].address);
      EXPECT_EQ(mailboxes[i].display_name,
                testing::DecodeHeaderText(read[i].display_name, nullptr));
    }
  }
}

}  // namespace
}  // namespace quillpost
