/*
 * Tests the sendmail command-line parser on the lines common callers send and on words it must
 * refuse. Summary turns the parsed Options into one string, so each case checks the whole result
 * at once. Accepted lines must leave the error empty. Refused ones give a single message naming
 * the word.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sendmail/options.h"

namespace quillpost::sendmail {
namespace {

// The options in a line that a whole-table comparison can show: what differs from the default.
std::string Summary(const Options& o) {
  std::string text;
  if (o.action == Action::kListQueue) text += " list";
  if (o.action == Action::kFlushQueue) text += " flush";
  if (o.recipients_from_header) text += " -t";
  // dot_ends_message starts true; -i or -oi clears it, so "-i" appears only when it is cleared.
  if (!o.dot_ends_message) text += " -i";
  if (o.debug) text += " -v";
  if (o.sender) text += " from=" + *o.sender;
  if (o.full_name) text += " name=" + *o.full_name;
  for (const std::string& r : o.recipients) text += " to=" + r;
  // Each part is added with a leading blank, and dropping the first gives, for example, "-t -i
  // from=root".
  return text.empty() ? text : text.substr(1);
}

TEST(SendmailOptionsTest, TheCallersLines) {
  const struct {
    std::vector<std::string> words;
    std::string options;
  } cases[] = {
      // Debian's cron, cronie, mutt, git send-email, PHP's mail().
      {{"-FCronDaemon", "-i", "-B8BITMIME", "-oem", "root"}, "-i name=CronDaemon to=root"},
      {{"-oi", "-t", "-f", "root"}, "-t -i from=root"},
      {{"-oem", "-oi", "--", "bob", "carol", "dave"}, "-i to=bob to=carol to=dave"},
      {{"-i", "list@example.org", "maint@example.org"},
       "-i to=list@example.org to=maint@example.org"},
      {{"-f", "ann@x.org", "-i", "bob@x.org"}, "-i from=ann@x.org to=bob@x.org"},
      {{"-t", "-i"}, "-t -i"},
      // Values attached or apart; the flags -t, -i and -v together; options after recipients.
      {{"-fann@x.org", "-F", "Ann Lee", "-r", "bob@x.org"}, "from=bob@x.org name=Ann Lee"},
      {{"-ti"}, "-t -i"},
      {{"-itv"}, "-t -i -v"},
      {{"bob", "-oi", "carol"}, "-i to=bob to=carol"},
      // After "--" every word is a recipient, an option's look-alike too.
      {{"--", "-t", "--"}, "to=-t to=--"},
      // Accepted and ignored.
      {{"-odi", "-odb", "-odq", "-oQ/tmp", "-em", "-bm", "-N", "never", "-Rhdrs", "-V", "id1", "-B",
        "7BIT", "x"},
       "to=x"},
      {{}, ""},
      {{"-bp"}, "list"},
      {{"-q"}, "flush"},
      {{"-v", "-q"}, "flush -v"},
  };
  for (const auto& c : cases) {
    Options options;
    std::string error;
    EXPECT_TRUE(ParseOptions(c.words, options, error)) << c.options << ": " << error;
    EXPECT_EQ(c.options, Summary(options));
    EXPECT_EQ("", error);
  }
}

TEST(SendmailOptionsTest, RefusedWithOneLine) {
  const struct {
    std::vector<std::string> words;
    std::string error;
  } cases[] = {
      {{"-bs"}, "option -bs is not supported"},
      {{"-bd"}, "option -bd is not supported"},
      {{"-bi"}, "option -bi is not supported"},
      {{"-x", "bob"}, "unknown option -x"},
      {{"-q30m"}, "unknown option -q30m"},
      {{"-d"}, "unknown option -d"},
      {{"-o"}, "unknown option -o"},
      {{"-"}, "unknown option -"},
      {{"-tx"}, "unknown option -tx"},
      {{"-ep"}, "unknown option -ep"},
      {{"-\x1b[2J"}, "unknown option -^[[2J"},
      {{"bob", "-f"}, "option -f needs a value"},
      {{"-F"}, "option -F needs a value"},
      {{"-V"}, "option -V needs a value"},
  };
  // Only a bare -q is accepted, so "-q30m" is unknown. "-tx" fails as a whole because x is not a
  // flag that combines. The escape byte in one word is echoed as "^[", so the message stays
  // printable. A missing value is reported even after a recipient.
  for (const auto& c : cases) {
    Options options;
    std::string error;
    EXPECT_FALSE(ParseOptions(c.words, options, error)) << c.error;
    EXPECT_EQ(c.error, error);
  }
}

}  // namespace
}  // namespace quillpost::sendmail
