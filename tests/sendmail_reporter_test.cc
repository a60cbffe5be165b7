/*
 * Tests the exit code chosen after a delivery run and the Reporter, which turns delivery events
 * into one-line messages on standard error. Each message is prefixed with "quillpost: ". A problem
 * reported between OnRecipient and that recipient's OnResult names the recipient. Debug lines
 * without -v, entries skipped as in use and accepted results print nothing. Lines written through
 * WriteErrorLine get the same prefix only while a Reporter exists.
 */
#include <gtest/gtest.h>
#include <sysexits.h>

#include <string>

#include "console/std_err.h"
#include "sendmail/reporter.h"
#include "tests/support/captured_stderr.h"

namespace quillpost::sendmail {
namespace {

TEST(DeliveryExitCodeTest, Table) {
  const struct {
    size_t retry;
    size_t refused;
    bool record_failed;
    int code;
  } cases[] = {
      {0, 0, false, EX_OK},       {1, 0, false, EX_TEMPFAIL}, {0, 1, false, EX_UNAVAILABLE},
      {2, 3, false, EX_TEMPFAIL}, {0, 0, true, EX_IOERR},     {1, 1, true, EX_IOERR},
  };
  // A failed record gives EX_IOERR whatever else happened. Otherwise any recipient to retry gives
  // EX_TEMPFAIL, even alongside refusals (2 and 3 still give EX_TEMPFAIL), and refusals alone give
  // EX_UNAVAILABLE.
  for (const auto& c : cases) {
    EXPECT_EQ(c.code, DeliveryExitCode(c.retry, c.refused, c.record_failed))
        << c.retry << " " << c.refused << " " << c.record_failed;
  }
}

TEST(ReporterTest, EveryProblemIsOneLineNamingItsRecipient) {
  testing::CapturedStderr captured;
  {
    // Built with false, so the OnDebug line below is not printed.
    Reporter reporter(false);
    reporter.OnProblem("server offers no STARTTLS");
    reporter.OnRecipient(0, Address::Of("bob@x.org"));
    reporter.OnProblem("server refused: 550 5.1.1 no such user");
    reporter.OnResult(0, 0, RecipientResult{});
    reporter.OnRecipient(0, Address::Of("carol@x.org"));
    reporter.OnResult(0, 1, RecipientResult{.accepted = true});
    reporter.OnProblem("server answered out of step: 250 ok");
    reporter.OnDebug("not shown without -v");
    // An entry in use is skipped with no line, while a refused entry is named as "queue entry e2".
    reporter.OnEntrySkipped("e1", "in use by another run, skipped");
    reporter.OnEntrySkipped("e2", "refused: not a queue entry.");
    // A failed record gets its own wording and a closing period, and it sets record_failed.
    reporter.OnRecordFailed("e3", "No space left on device");
    // The connection's own system-call lines come out in the same form while it lives.
    WriteErrorLine("Connect(): Connection refused");
    WriteErrorLine("Connect(): Connection refused");
    // Trailing blanks are trimmed and the escape byte is shown as "^[", as the expected lines
    // show.
    reporter.Problem("cannot open ini file /x/quillpost.cfg! ");
    reporter.Problem("ends with\x1b[2J");
    EXPECT_TRUE(reporter.record_failed());
  }
  WriteErrorLine("after the reporter");
  EXPECT_EQ(
      "quillpost: server offers no STARTTLS\n"
      "quillpost: bob@x.org: server refused: 550 5.1.1 no such user\n"
      "quillpost: server answered out of step: 250 ok\n"
      "quillpost: queue entry e2: refused: not a queue entry.\n"
      "quillpost: cannot update queue entry e3: No space left on device.\n"
      "quillpost: Connect(): Connection refused\n"
      "quillpost: cannot open ini file /x/quillpost.cfg!\n"
      "quillpost: ends with^[[2J\n"
      "after the reporter\n",
      captured.Finish());
}

}  // namespace
}  // namespace quillpost::sendmail
