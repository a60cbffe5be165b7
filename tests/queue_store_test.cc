/*
 * Tests the queue store. FormatEntry and ParseEntry turn an entry's description into text and
 * back. NewEntryName makes entry names and IsEntryName checks them. QueueStore keeps each entry in
 * a private directory as a ".msg" text file, a ".meta" description and copies of attached files. A
 * QueueStore is built from a directory path and must be opened before use: Open makes missing
 * parents, tightens an own directory to 0700, and refuses a directory that is a link, open to
 * others or another user's. Add then writes an entry from an open message descriptor, and Read,
 * Update, List and Drop work by entry name. The tests also check that a failed write leaves no
 * part of an entry, that planted links are refused, and the Expired rule for the flush clock.
 */
#include "queue/queue_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "console/directories.h"
#include "console/files.h"
#include "queue/flush.h"
#include "tests/support/scoped_temp_dir.h"

namespace quillpost {
namespace {

using testing::PathExists;
using testing::ReadWholeFile;
using testing::ScopedTempDir;
using namespace std::string_literals;

// A user id other than root's, used with chown in the test that only root can run.
constexpr uid_t kNobody = 65534;

// A sample with one retryable and one refused recipient, one extra header line and a two-line
// footer; attachment names and boundary keep their defaults.
QueueEntry SampleEntry() {
  QueueEntry entry;
  entry.queued = 1797429787;
  entry.sender = "Ann Lee <ann@example.org>";
  entry.subject = "Hi";
  entry.date_line = "Date: Wed, 16 Dec 2026 14:03:07 +0100";
  entry.message_id_line = "Message-ID: <67a.42.beef@client.example>";
  entry.header_lines = {"Reply-To: ann@example.org"};
  entry.footer_lines = {"-- ", "Ann"};
  entry.recipients = {{"bob@example.org", "450 4.2.1 try later", true},
                      {"carl@example.org", "550 5.1.1 no such user", false}};
  return entry;
}

// Every field is compared; recipients are compared by index, so their order must survive too.
void ExpectSameEntry(const QueueEntry& want, const QueueEntry& got) {
  EXPECT_EQ(want.queued, got.queued);
  EXPECT_EQ(want.sender, got.sender);
  EXPECT_EQ(want.subject, got.subject);
  EXPECT_EQ(want.date_line, got.date_line);
  EXPECT_EQ(want.message_id_line, got.message_id_line);
  EXPECT_EQ(want.header_from_file, got.header_from_file);
  EXPECT_EQ(want.header_lines, got.header_lines);
  EXPECT_EQ(want.footer_lines, got.footer_lines);
  EXPECT_EQ(want.attachment_names, got.attachment_names);
  EXPECT_EQ(want.boundary, got.boundary);
  ASSERT_EQ(want.recipients.size(), got.recipients.size());
  for (size_t i = 0; i < want.recipients.size(); ++i) {
    EXPECT_EQ(want.recipients[i].address, got.recipients[i].address) << i;
    EXPECT_EQ(want.recipients[i].reply, got.recipients[i].reply) << i;
    EXPECT_EQ(want.recipients[i].retry, got.recipients[i].retry) << i;
  }
}

// lstat reports a link's own mode rather than its target's; the mask keeps only the permission
// bits.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(0, ::lstat(path.c_str(), &st)) << path;
  return st.st_mode & 07777;
}

// ------------------------------------------------------------------ the description's text

TEST(QueueEntryFormatTest, EveryValueSurvivesTheRoundTrip) {
  struct Case {
    const char* name;
    QueueEntry entry;
  };
  // Tabs, newlines, a CR, a literal backslash-n, control bytes, an empty header line, repeated
  // addresses, a non-ASCII file name and an empty one must all come back unchanged, so the text
  // format has to escape them.
  QueueEntry awkward = SampleEntry();
  // Values that would break a line-based format if taken literally.
  awkward.subject = "tab\there, line\nend, cr\r, backslash \\n and \\";
  awkward.header_lines = {"X-Odd: \x01\x1b[2J\x7f", "", "\\"};
  awkward.footer_lines = {};
  awkward.recipients = {{"bob\t@example.org", "5.1.1 \\t not a tab", false},
                        {"bob@example.org", "", true},
                        {"bob@example.org", "same address twice", true}};
  awkward.header_from_file = true;
  awkward.attachment_names = {"r\xc3\xa9sum\xc3\xa9 2026.pdf", "a\tb\nc\\.txt", ""};
  awkward.boundary = "=_quillpost_1f_42";
  // All defaults, with a zero time: empty strings and empty lists must round-trip too.
  QueueEntry bare;
  bare.queued = 0;
  const std::vector<Case> cases = {
      {"sample", SampleEntry()}, {"awkward bytes", awkward}, {"empty values and lists", bare}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QueueEntry read;
    // ParseEntry fills its output argument and returns false on any text it rejects.
    ASSERT_TRUE(ParseEntry(FormatEntry(c.entry), read));
    ExpectSameEntry(c.entry, read);
  }
}

TEST(QueueEntryFormatTest, DamagedTextIsNoEntry) {
  const std::string good = FormatEntry(SampleEntry());
  // Replaces the first occurrence of from in the good text; each case uses text that appears in
  // the formatted sample, so find succeeds.
  auto replaced = [&good](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    const char* name;
    std::string text;
  };
  // Each case damages good text in one way: no text, a truncated last line, a missing required
  // line, another first line, an unknown key, an unknown escape, a time that is not a number, a
  // retry line with no reply after it, and a yes-or-no value that is neither. Every one must be
  // rejected as a whole.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"cut in its last line", good.substr(0, good.size() - 3)},
      {"without the date", replaced("date Date: Wed, 16 Dec 2026 14:03:07 +0100\n", "")},
      {"another first line", replaced("quillpost queue entry 1", "quillpost queue entry 2")},
      {"an unknown field", good + "priority high\n"},
      {"an unknown escape", replaced("subject Hi", "subject H\\x")},
      {"a time that is no number", replaced("queued 1797429787", "queued soon")},
      {"a recipient without its reply", good + "retry dave@example.org\n"},
      {"a yes-or-no that is neither", replaced("header-from-file no", "header-from-file 1")},
  };
  for (const Case& c : cases) {
    QueueEntry entry;
    EXPECT_FALSE(ParseEntry(c.text, entry)) << c.name;
  }
}

TEST(QueueEntryFormatTest, OnlyPlainNamesAreEntryNames) {
  // A freshly made name and a hand-written one of the same shape are both accepted.
  EXPECT_TRUE(IsEntryName(NewEntryName(1797429787)));
  EXPECT_TRUE(IsEntryName("20261216T130307Z-4242-beef"));
  // Rejected are the empty name, dot names, anything with a slash, a suffix, a space, a newline,
  // and a 65-character name, so a name joined to the queue directory stays one plain file name
  // inside it.
  for (const std::string& name : {""s, "."s, ".."s, "../x"s, "a/b"s, "/etc/passwd"s, "x.meta"s,
                                  "a b"s, std::string(65, 'a'), "x\n"s}) {
    EXPECT_FALSE(IsEntryName(name)) << name;
  }
}

// Names start with the time, so sorting them as strings sorts by time; two names made for the same
// second still differ.
TEST(QueueEntryFormatTest, NamesSortByTimeAndDiffer) {
  const std::string earlier = NewEntryName(1797429787);
  const std::string later = NewEntryName(1797429787 + 3600);
  EXPECT_LT(earlier, later);
  // The name begins with the calendar day of the given time.
  EXPECT_EQ(0u, earlier.find("20261216T")) << earlier;
  EXPECT_NE(NewEntryName(1797429787), NewEntryName(1797429787));
}

// ------------------------------------------------------------------ the store on disk

class QueueStoreTest : public ::testing::Test {
 protected:
  // A queue two levels below the scratch directory: its parents are made too.
  QueueStoreTest() : store_(temp_.File("state/quillpost/queue")) {}

  // Writes the text to a scratch file, opens it for reading and adds it under entry; returns the
  // new name, and an EXPECT reports the reason if Add fails.
  std::string AddSample(const std::string& text, QueueEntry entry = SampleEntry()) {
    const std::string path = temp_.Write("message", text);
    std::string name, reason;
    FileHandle message = OpenOwnRegularFile(path, OwnFileOpen::kRead, reason);
    EXPECT_TRUE(store_.Add(entry, message.get(), name, reason)) << reason;
    return name;
  }

  // temp_ is declared before store_ so it is built first; the constructor's temp_.File call needs
  // it, because members start in order of declaration.
  ScopedTempDir temp_;
  QueueStore store_;
};

TEST_F(QueueStoreTest, AnEntryIsWrittenReadUpdatedAndDropped) {
  std::string reason;
  // Open makes the queue directory and its missing parents, each 0700.
  ASSERT_TRUE(store_.Open(reason)) << reason;
  EXPECT_EQ(0700u, ModeOf(store_.dir()));
  EXPECT_EQ(0700u, ModeOf(temp_.File("state")));
  // CRLF, LF, no final newline, a NUL and a 0xff byte: the ".msg" file must keep the text byte for
  // byte.
  const std::string text = "Dear Bob,\r\nline two\nno end"s + '\0' + "\xff";
  const std::string name = AddSample(text);
  ASSERT_TRUE(IsEntryName(name)) << name;

  EXPECT_EQ(std::vector<std::string>{name}, store_.List());
  EXPECT_EQ(text, ReadWholeFile(store_.MessagePath(name)));
  EXPECT_EQ(0600u, ModeOf(store_.MessagePath(name)));
  EXPECT_EQ(0600u, ModeOf(store_.MetaPath(name)));
  QueueEntry read;
  ASSERT_TRUE(store_.Read(name, read, reason)) << reason;
  ExpectSameEntry(SampleEntry(), read);

  // Update rewrites only the description; the mode stays 0600 afterwards.
  QueueEntry changed = SampleEntry();
  changed.recipients.erase(changed.recipients.begin());
  ASSERT_TRUE(store_.Update(name, changed, reason)) << reason;
  ASSERT_TRUE(store_.Read(name, read, reason)) << reason;
  ExpectSameEntry(changed, read);
  EXPECT_EQ(0600u, ModeOf(store_.MetaPath(name)));

  EXPECT_TRUE(store_.Drop(name));
  EXPECT_EQ(std::vector<std::string>{}, store_.List());
  EXPECT_FALSE(PathExists(store_.MessagePath(name)));
  // A second Drop of the same name returns false.
  EXPECT_FALSE(store_.Drop(name)) << "no such entry any more";
}

TEST_F(QueueStoreTest, AttachedFilesAreKeptAsCopiesOfTheirOwn) {
  std::string reason;
  ASSERT_TRUE(store_.Open(reason)) << reason;
  // Binary bytes with a NUL check that attachments are copied exactly.
  const std::string binary = "\x89PNG\r\n\x1a\n"s + '\0' + "\xff\xfe";
  const std::vector<std::string> files = {temp_.Write("pic.png", binary),
                                          temp_.Write("notes", "plain\n")};
  QueueEntry entry = SampleEntry();
  entry.attachment_names = {"pic.png", "notes"};
  entry.boundary = "=_quillpost_1f_42";
  const std::string path = temp_.Write("message", "text\n");
  std::string name;
  FileHandle message = OpenOwnRegularFile(path, OwnFileOpen::kRead, reason);
  // The last argument lists the attached files; their copies are found by position with
  // AttachmentPath.
  ASSERT_TRUE(store_.Add(entry, message.get(), name, reason, {}, files)) << reason;
  // The originals may change or go once the run is over; the entry's copies stay as they were.
  temp_.Write("pic.png", "changed");
  ASSERT_EQ(0, ::unlink(files[1].c_str()));
  EXPECT_EQ(binary, ReadWholeFile(store_.AttachmentPath(name, 0)));
  EXPECT_EQ("plain\n", ReadWholeFile(store_.AttachmentPath(name, 1)));
  for (size_t i = 0; i < 2; ++i) EXPECT_EQ(0600u, ModeOf(store_.AttachmentPath(name, i)));
  QueueEntry read;
  ASSERT_TRUE(store_.Read(name, read, reason)) << reason;
  ExpectSameEntry(entry, read);
  EXPECT_EQ(std::vector<std::string>{name}, store_.List());

  // Drop removes every file of the entry, attachment copies included, leaving the directory empty.
  EXPECT_TRUE(store_.Drop(name));
  std::vector<std::string> names;
  ASSERT_TRUE(DirectoryNames(store_.dir(), names));
  EXPECT_EQ(std::vector<std::string>{}, names);

  // A copy that cannot be made is an entry that cannot be written: nothing of it is left.
  ASSERT_TRUE(Rewind(message.get()));
  EXPECT_FALSE(store_.Add(entry, message.get(), name, reason, {}, files));
  // The reason names the attachment path and gives the system's error text.
  EXPECT_EQ("attachment " + files[1] + ": No such file or directory", reason);
  ASSERT_TRUE(DirectoryNames(store_.dir(), names));
  EXPECT_EQ(std::vector<std::string>{}, names);
}

TEST_F(QueueStoreTest, EntriesAreListedInOrderAndNothingElseIs) {
  std::string reason;
  ASSERT_TRUE(store_.Open(reason)) << reason;
  // The later entry is added first; List orders by name, and so by time, not by order of adding.
  QueueEntry later = SampleEntry();
  later.queued += 60;
  const std::string second = AddSample("two\n", later);
  const std::string first = AddSample("one\n");
  // What is not a whole entry's description: a killed write's temporary file, a text alone,
  // names that are no entry names.
  for (const char* stray : {".x.meta.1.2.tmp", "lonely.msg", "a.b.meta", "notes.txt", ".meta"}) {
    ::close(::open((store_.dir() + "/" + stray).c_str(), O_CREAT | O_WRONLY, 0600));
  }
  // Stray files are left out of List: a temporary file, a text with no description, and names that
  // are not entry names.
  EXPECT_EQ(std::vector<std::string>({first, second}), store_.List());
}

TEST_F(QueueStoreTest, AFailedWriteLeavesNoPartOfTheEntry) {
  std::string reason, name;
  ASSERT_TRUE(store_.Open(reason)) << reason;
  // The text cannot be copied from a directory: the entry must not appear in part.
  FileHandle directory(::open(temp_.path().c_str(), O_RDONLY | O_DIRECTORY));
  EXPECT_FALSE(store_.Add(SampleEntry(), directory.get(), name, reason));
  EXPECT_NE("", reason);
  std::vector<std::string> names;
  ASSERT_TRUE(DirectoryNames(store_.dir(), names));
  EXPECT_EQ(std::vector<std::string>{}, names);
}

TEST_F(QueueStoreTest, AnUncommittedRewriteLeavesTheOldDescription) {
  std::string reason;
  ASSERT_TRUE(store_.Open(reason)) << reason;
  const std::string name = AddSample("text\n");
  const std::string before = ReadWholeFile(store_.MetaPath(name));
  {
    // AtomicFile writes to a temporary file and puts it in place only on Commit; destroyed without
    // Commit, it removes the temporary file, so only the two entry files remain.
    AtomicFile meta;
    ASSERT_TRUE(meta.Open(store_.dir(), name + ".meta", reason)) << reason;
    ASSERT_TRUE(WriteAll(meta.fd(), "half", 4));
    // Dropped without Commit, as when the run dies in the middle.
  }
  EXPECT_EQ(before, ReadWholeFile(store_.MetaPath(name)));
  std::vector<std::string> names;
  ASSERT_TRUE(DirectoryNames(store_.dir(), names));
  EXPECT_EQ(std::vector<std::string>({name + ".meta", name + ".msg"}), names);
}

TEST_F(QueueStoreTest, PlantedLinksAreNeverFollowed) {
  std::string reason;
  ASSERT_TRUE(store_.Open(reason)) << reason;
  const std::string real = AddSample("text\n");
  // A link dressed as an entry, pointing at a valid description.
  const std::string planted = "20000101T000000Z-1-link";
  ASSERT_EQ(0, ::symlink(store_.MetaPath(real).c_str(), store_.MetaPath(planted).c_str()));
  QueueEntry entry;
  EXPECT_FALSE(store_.Read(planted, entry, reason));
  EXPECT_NE("", reason);
  EXPECT_TRUE(store_.Read(real, entry, reason)) << reason;

  // The queue directory itself as a link, or open to others: not used at all.
  ASSERT_EQ(0, ::symlink(store_.dir().c_str(), temp_.File("linked").c_str()));
  QueueStore linked(temp_.File("linked"));
  EXPECT_FALSE(linked.Open(reason));
  EXPECT_EQ("not your own", reason);
  ASSERT_EQ(0, ::mkdir(temp_.File("shared").c_str(), 0700));
  // chmod runs after mkdir because the umask may clear bits that mkdir was asked for.
  ASSERT_EQ(0, ::chmod(temp_.File("shared").c_str(), 0777));
  QueueStore shared(temp_.File("shared"));
  EXPECT_FALSE(shared.Open(reason));
  EXPECT_EQ("not your own", reason);
}

TEST_F(QueueStoreTest, AnOwnDirectoryIsMadePrivate) {
  ASSERT_EQ(0, ::mkdir(temp_.File("open").c_str(), 0755));
  // Set again with chmod, so the umask cannot leave the mode tighter than 0755.
  ASSERT_EQ(0, ::chmod(temp_.File("open").c_str(), 0755));
  QueueStore store(temp_.File("open"));
  std::string reason;
  // An own directory that others can only read is accepted and narrowed to 0700, unlike the 0777
  // one above, which is refused.
  EXPECT_TRUE(store.Open(reason)) << reason;
  EXPECT_EQ(0700u, ModeOf(temp_.File("open")));
}

TEST_F(QueueStoreTest, AnotherUsersDirectoryOrFileIsRefused) {
  // chown to another user needs root, so the test is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "only root can plant a file of another user";
  std::string reason;
  ASSERT_TRUE(store_.Open(reason)) << reason;
  const std::string name = AddSample("text\n");
  ASSERT_EQ(0, ::chown(store_.MetaPath(name).c_str(), kNobody, kNobody));
  QueueEntry entry;
  EXPECT_FALSE(store_.Read(name, entry, reason));
  EXPECT_EQ("owned by another user", reason);

  // The same ownership check applies to the queue directory in Open.
  ASSERT_EQ(0, ::chown(store_.dir().c_str(), kNobody, kNobody));
  EXPECT_FALSE(store_.Open(reason));
  EXPECT_EQ("not your own", reason);
}

}  // namespace
}  // namespace quillpost

namespace quillpost {
namespace {

// An entry is retried for its lifetime, measured on the clock the flush is given.
TEST(ExpiredTest, PastTheLifetimeOnly) {
  // Times are in seconds. An entry queued at q expires once now minus q exceeds lifetime: queued
  // at 5 days less 1 second, it is 5 days plus 1 second old at now = 10 days, so it has expired. A
  // lifetime of 0 turns expiry off.
  const FlushClock clock{.now = 10 * 86400, .lifetime = 5 * 86400};
  EXPECT_FALSE(Expired(10 * 86400, clock));
  EXPECT_FALSE(Expired(5 * 86400, clock));  // exactly its lifetime old
  EXPECT_TRUE(Expired(5 * 86400 - 1, clock));
  EXPECT_TRUE(Expired(0, clock));
  EXPECT_FALSE(Expired(0, FlushClock{.now = 10 * 86400, .lifetime = 0}));  // no lifetime set
}

}  // namespace
}  // namespace quillpost
