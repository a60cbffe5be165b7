"""The sendmail interface against a strict private Postfix (PIPELINING and CHUNKING, RFC 821
envelopes, bare line feeds refused): the usual callers' messages arrive in the mailbox exactly
as the callers wrote them, with only what the program adds, each recipient's once; a recipient
Postfix does not know is refused for good and the run says so.

Run (as root, with the postfix package):
  cd tests/e2e && QUILLPOST=<binary> /usr/bin/python3 -m unittest -v test_sendmail_postfix
"""

import os
import re
import unittest

from sendmail_harness import (ADDED_IDENTITY, DEBIAN_CRON, EX_OK, EX_UNAVAILABLE,
                              GIT_SEND_EMAIL, LABELS_7BIT, MUTT, PHP_MAIL, expected_data,
                              mta_workspace, queued_entry, sendmail, stderr_lines, without_field)
from support.postfix_server import POSTFIX, PostfixServer

USERS = {"root", "bob", "carol", "dave", "list", "maint"}
# What local(8) puts before a message it stores: Return-Path:, X-Original-To:, Delivered-To:
# and Received: with its continuation lines.
TRACE = re.compile(rb"\A(?:(?:Return-Path|X-Original-To|Delivered-To|Received):"
                   rb"[^\n]*\n(?:[ \t][^\n]*\n)*)+")


def available():
    return os.geteuid() == 0 and os.path.exists(POSTFIX)


def as_stored(pattern):
    """A pattern of received data (CR LF line ends) as local(8) stores it: LF line ends."""
    return re.compile(pattern.pattern.replace(rb"\r\n", rb"\n").replace(re.escape(b"\r\n"),
                                                                         rb"\n"))


@unittest.skipUnless(available(), "needs root and the postfix package")
class SendmailPostfixTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.postfix = PostfixServer(users=USERS).start()

    @classmethod
    def tearDownClass(cls):
        cls.postfix.stop()

    def delivered(self, recipient, count):
        """The messages delivered to `recipient` once `count` have come, trace lines cut."""
        found = self.postfix.wait_for_mail(count, recipient=recipient)
        return [TRACE.sub(b"", message) for message in found]

    def test_callers_messages_arrive_as_written(self):
        cases = [
            ("Debian cron", DEBIAN_CRON, {"maildomain": "example.test"}, "root@example.test",
             ["root"], expected_data(DEBIAN_CRON[1], ADDED_IDENTITY)),
            ("mutt", MUTT, {}, "ann@example.org", ["bob", "carol", "dave"],
             expected_data(without_field(MUTT[1], b"bcc"))),
            ("git send-email", GIT_SEND_EMAIL, {}, "ann@example.org", ["list", "maint"],
             expected_data(GIT_SEND_EMAIL[1])),
            ("PHP mail()", PHP_MAIL, {}, "ann@example.org", ["bob"],
             expected_data(PHP_MAIL[1], [rb"From: ann@example\.org", *ADDED_IDENTITY,
                                         *LABELS_7BIT])),
        ]
        counts = dict.fromkeys(USERS, 0)
        for name, (args, message), changes, sender, users, data in cases:
            with self.subTest(caller=name):
                ws = mta_workspace(self, self.postfix.port, **changes)
                result = sendmail(ws, *args, stdin=message)
                self.assertEqual((result.returncode, result.stdout, result.stderr),
                                 (EX_OK, b"", b""), self.postfix.log_text())
                for user in users:
                    counts[user] += 1
                    stored = self.delivered(user, counts[user])
                    # Each recipient's once: no copy more than this run's.
                    self.assertEqual(len(stored), counts[user])
                    self.assertRegex(stored[-1], as_stored(data))
                    raw = self.postfix.messages(user)[-1]
                    self.assertIn(b"Return-Path: <%s>\n" % sender.encode(), raw)
                self.assertEqual(ws.queue_entries(), [])

    def test_unknown_recipient_is_refused_for_good(self):
        ws = mta_workspace(self, self.postfix.port)
        before = len(self.postfix.messages("carol"))
        result = sendmail(ws, "-i", "stranger@example.test", "carol@example.test",
                          stdin=b"Subject: hello\n\nhi\n")
        self.assertEqual(result.returncode, EX_UNAVAILABLE, result.stderr)
        self.assertEqual(result.stdout, b"")
        lines = stderr_lines(result)
        self.assertEqual(len(lines), 2, lines)
        self.assertRegex(lines[0], r"^quillpost: stranger@example\.test: server refused: 550 "
                                   r"5\.1\.1 <stranger@example\.test>: Recipient address "
                                   r"rejected: User unknown")
        entry = queued_entry(self, result, 1, 2)
        self.assertEqual(ws.queue_entries(), [entry])
        self.assertEqual(len(self.delivered("carol", before + 1)), before + 1)
        listing = sendmail(ws, "-bp").stdout.decode()
        self.assertIn("  stranger@example.test: 550 5.1.1", listing)
        self.assertIn("(refused for good)\n", listing)


if __name__ == "__main__":
    unittest.main()
