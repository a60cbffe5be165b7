/*
 * Tests what happens to the recipients a delivery did not serve. UnservedRecipients picks them out
 * of a DeliveryReport. EndUndelivered queues them together with the message file and its fixed
 * header values, or keeps the message file when no queue entry can be written. The fixture sets up
 * a run as if a delivery had just ended: message file written, message lock held, date and
 * Message-ID lines fixed, and a report with one recipient accepted, one refused and one deferred.
 * Each test calls End, which returns 1 in every case shown, and checks the printed lines, the
 * queue directory and the message file.
 */
#include "app/queue.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "console/directories.h"
#include "tests/support/run_fixture.h"
#include "tests/support/scoped_temp_dir.h"

namespace quillpost {
namespace {

using testing::PathExists;
using testing::ReadWholeFile;
using testing::RunFixture;

// Builds a result in the aggregate's field order: address, accepted, retry, reply.
RecipientResult Result(const std::string& address, bool accepted, bool retry,
                       const std::string& reply) {
  return {address, accepted, retry, reply};
}

TEST(UnservedRecipientsTest, AreThoseNotAccepted) {
  struct Case {
    const char* name;
    std::vector<RecipientResult> results;
    std::vector<QueuedRecipient> unserved;
  };
  // Accepted recipients are dropped. The rest keep report order, their reply and their retry flag;
  // refused ones are kept too, with retry false.
  const std::vector<Case> cases = {
      {"every recipient served",
       {Result("a@x.org", true, false, "accepted"), Result("b@x.org", true, false, "accepted")},
       {}},
      {"deferred and refused",
       {Result("a@x.org", false, true, "450 4.2.1 try later"),
        Result("b@x.org", true, false, "accepted"),
        Result("c@x.org", false, false, "550 5.1.1 no such user")},
       {{"a@x.org", "450 4.2.1 try later", true}, {"c@x.org", "550 5.1.1 no such user", false}}},
      {"cut off after the first",
       {Result("a@x.org", true, false, "accepted"),
        Result("b@x.org", false, true, "connection lost"),
        Result("c@x.org", false, true, "not tried")},
       {{"b@x.org", "connection lost", true}, {"c@x.org", "not tried", true}}},
      {"no connection at all",
       {Result("a@x.org", false, true, "Connect(): Connection refused"),
        Result("b@x.org", false, true, "Connect(): Connection refused")},
       {{"a@x.org", "Connect(): Connection refused", true},
        {"b@x.org", "Connect(): Connection refused", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeliveryReport report;
    report.results = c.results;
    const std::vector<QueuedRecipient> got = UnservedRecipients(report);
    ASSERT_EQ(c.unserved.size(), got.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(c.unserved[i].address, got[i].address) << i;
      EXPECT_EQ(c.unserved[i].reply, got[i].reply) << i;
      EXPECT_EQ(c.unserved[i].retry, got[i].retry) << i;
    }
  }
}

class EndUndeliveredTest : public ::testing::Test {
 protected:
  EndUndeliveredTest() {
    Settings& settings = f_.run.SettingsForStartUp();
    // The queue lies two levels below the scratch directory and is made only when an entry is
    // written.
    settings.QueueDir = f_.temp.File("state/queue");
    settings.MyHost = "client.example";
    settings.FooterLines = {"-- ", "Ann"};
    f_.run.message.MyEmail = "ann@example.org";
    f_.run.message.Subject = "Hi";
    f_.run.message.Recipients = {"a@x.org", "b@x.org", "c@x.org"};
    f_.temp.Write("mail.$$$", "Dear all,\n");
    // The lock is held on the message file's ".lock" name, as PrepareMessage leaves it, so the
    // test can check that it is released.
    EXPECT_EQ(RunLock::Result::kTaken, f_.run.MessageLock.Take(settings.TempFileName + ".lock", 0));
    // Fixed date and Message-ID lines let the test compare the queued values exactly.
    f_.run.message.DateLine = "Date: Wed, 16 Dec 2026 14:03:07 +0100";
    f_.run.message.MessageIdLine = "Message-ID: <1.2.3@client.example>";
    report_.results = {Result("a@x.org", true, false, "accepted"),
                       Result("b@x.org", false, false, "550 5.1.1 no such user"),
                       Result("c@x.org", false, true, "connection lost")};
  }

  int End() {
    // EndUndelivered returns nothing; End's code comes from f_.Call.
    return f_.Call([this](quillpost::Run& run) { EndUndelivered(run, report_); });
  }

  RunFixture f_;
  DeliveryReport report_;
};

TEST_F(EndUndeliveredTest, TheUnservedWaitInTheQueueAndTheMessageFileGoes) {
  EXPECT_EQ(1, End());
  QueueStore store(f_.run.settings().QueueDir);
  const std::vector<std::string> names = store.List();
  ASSERT_EQ(1u, names.size());
  // Two of three were not served, the refused and the deferred one, and the printed line names the
  // new entry.
  EXPECT_EQ("\nAborting program, reason: mail not sent to 2 of 3 recipients, queued as " +
                names[0] + ".\n",
            f_.out.str());
  // Once the entry is written, the message file is removed and the lock is released.
  EXPECT_FALSE(PathExists(f_.run.settings().TempFileName));
  EXPECT_FALSE(f_.run.MessageLock.Held());
  EXPECT_EQ("Dear all,\n", ReadWholeFile(store.MessagePath(names[0])));
  QueueEntry entry;
  std::string reason;
  ASSERT_TRUE(store.Read(names[0], entry, reason)) << reason;
  // What a retry needs to send the same bytes.
  EXPECT_EQ(f_.run.message.DateLine, entry.date_line);
  EXPECT_EQ(f_.run.message.MessageIdLine, entry.message_id_line);
  EXPECT_EQ("ann@example.org", entry.sender);
  EXPECT_EQ("Hi", entry.subject);
  EXPECT_EQ(std::vector<std::string>({"-- ", "Ann"}), entry.footer_lines);
  ASSERT_EQ(2u, entry.recipients.size());
  // The refused recipient is queued as well, with retry false, and kept in report order.
  EXPECT_EQ("b@x.org", entry.recipients[0].address);
  EXPECT_FALSE(entry.recipients[0].retry);
  EXPECT_EQ("c@x.org", entry.recipients[1].address);
  EXPECT_EQ("connection lost", entry.recipients[1].reply);
  EXPECT_TRUE(entry.recipients[1].retry);
}

// A message file with its own header waits with that header as it is sent: no blind copy in
// it, the additions made once, so the retry reads it back and adds nothing.
TEST_F(EndUndeliveredTest, AnOwnHeaderIsQueuedAsItIsSent) {
  f_.run.OptionsForStartUp().HeaderFromFile = true;
  f_.run.SettingsForStartUp().HeaderLines = {"X-Mailer: quillpost"};
  // The subject is UTF-8 text, so the stored header must hold it in an encoded word.
  f_.run.message.Subject =
      "Gr\xc3\xbc\xc3\x9f"
      "e";
  // A Bcc with a folded second line, which must not reach the queued text.
  f_.temp.Write("mail.$$$", "To: a@x.org\nBcc: b@x.org,\n c@x.org\n\nDear all,\n");
  EXPECT_EQ(1, End());
  QueueStore store(f_.run.settings().QueueDir);
  const std::vector<std::string> names = store.List();
  ASSERT_EQ(1u, names.size());
  // The stored text drops the Bcc and its continuation, and adds From, the encoded Subject, Date,
  // Message-ID and the configured header lines after To, each ending in CRLF; the body is kept as
  // it was.
  EXPECT_EQ(
      "To: a@x.org\r\nFrom: ann@example.org\r\nSubject: =?utf-8?B?R3LDvMOfZQ==?=\r\n"
      "Date: Wed, 16 Dec 2026 14:03:07 +0100\r\nMessage-ID: <1.2.3@client.example>\r\n"
      "X-Mailer: quillpost\r\n\r\nDear all,\n",
      ReadWholeFile(store.MessagePath(names[0])));
  QueueEntry entry;
  std::string reason;
  ASSERT_TRUE(store.Read(names[0], entry, reason)) << reason;
  EXPECT_TRUE(entry.header_from_file);
  EXPECT_TRUE(entry.header_lines.empty());
  EXPECT_EQ(std::vector<std::string>({"-- ", "Ann"}), entry.footer_lines);
}

// The entry keeps its own copy of every attached file with the name a reader sees; one that
// cannot be copied leaves no entry, and the message file stays.
TEST_F(EndUndeliveredTest, AttachedFilesAreQueuedAsCopies) {
  ASSERT_EQ(0, ::mkdir(f_.temp.File("files").c_str(), 0700));
  // The length is given so the string keeps the NUL and the byte after it.
  const std::string content("%PDF\x00\xff", 6);
  const std::string pdf = f_.temp.Write("files/report.pdf", content);
  const std::string notes = f_.temp.Write("notes", "plain\n");
  f_.run.message.Boundary = "=_quillpost_1f_42";
  f_.run.OptionsForStartUp().Attachments = {pdf, notes};
  EXPECT_EQ(1, End());
  QueueStore store(f_.run.settings().QueueDir);
  const std::vector<std::string> names = store.List();
  ASSERT_EQ(1u, names.size());
  QueueEntry entry;
  std::string reason;
  ASSERT_TRUE(store.Read(names[0], entry, reason)) << reason;
  // Only each file's base name is stored, in the order the files were given.
  EXPECT_EQ(std::vector<std::string>({"report.pdf", "notes"}), entry.attachment_names);
  EXPECT_EQ("=_quillpost_1f_42", entry.boundary);
  EXPECT_EQ(content, ReadWholeFile(store.AttachmentPath(names[0], 0)));
  EXPECT_EQ("plain\n", ReadWholeFile(store.AttachmentPath(names[0], 1)));
  ASSERT_TRUE(store.Drop(names[0]));

  // Gone since the delivery began: the entry cannot be written whole.
  f_.temp.Write("mail.$$$", "Dear all,\n");
  ASSERT_EQ(0, ::unlink(notes.c_str()));
  // Output is cleared so only the second End's lines are compared.
  f_.out.str("");
  EXPECT_EQ(1, End());
  // The reason for the write failure is printed first, then the abort line saying the message file
  // is kept.
  EXPECT_EQ("cannot write queue entry in " + store.dir() + ": attachment " + notes +
                ": No such file or directory.\n"
                "\nAborting program, reason: mail not sent, message kept in " +
                f_.run.settings().TempFileName + ".\n",
            f_.out.str());
  EXPECT_EQ("Dear all,\n", ReadWholeFile(f_.run.settings().TempFileName));
  std::vector<std::string> left;
  ASSERT_TRUE(DirectoryNames(store.dir(), left));
  // The failed write leaves nothing in the queue directory.
  EXPECT_EQ(std::vector<std::string>{}, left);
}

TEST_F(EndUndeliveredTest, WithoutAQueueTheMessageFileStays) {
  // Kept so the end of the test can show that the fixture's own queue directory was never made.
  const std::string dir = f_.run.settings().QueueDir;
  struct Case {
    const char* name;
    std::string queue_dir;
    std::string line;  // what stands before the end line
  };
  ASSERT_EQ(0, ::mkdir(f_.temp.File("shared").c_str(), 0777));
  // chmod after mkdir, so the umask cannot take bits off the shared mode.
  ASSERT_EQ(0, ::chmod(f_.temp.File("shared").c_str(), 0777));
  // A regular file stands where a parent directory would have to be.
  f_.temp.Write("file", "");
  const std::vector<Case> cases = {
      {"open to others", f_.temp.File("shared"),
       "queue directory " + f_.temp.File("shared") + " is not your own.\n"},
      {"a file in the way", f_.temp.File("file/queue"),
       "cannot use queue directory " + f_.temp.File("file/queue") + ": Not a directory.\n"},
      {"no place at all", "", "no queue directory: set queuedir or HOME.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f_.run.SettingsForStartUp().QueueDir = c.queue_dir;
    f_.out.str("");
    EXPECT_EQ(1, End());
    EXPECT_EQ(c.line + "\nAborting program, reason: mail not sent, message kept in " +
                  f_.run.settings().TempFileName + ".\n",
              f_.out.str());
    // In every case the message file keeps its text.
    EXPECT_EQ("Dear all,\n", ReadWholeFile(f_.run.settings().TempFileName));
  }
  // Every case used another directory, so the fixture's queue directory was never created.
  EXPECT_FALSE(PathExists(dir));
}

}  // namespace
}  // namespace quillpost
