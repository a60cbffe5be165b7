"""The built program against a strict Postfix: RFC 821 envelopes enforced and
bare line feeds refused where the installed Postfix can, so every byte the
program sends must be proper SMTP for the mail to arrive intact.

Run (as root, with the postfix package):
  cd tests/e2e && QUILLPOST=<binary> /usr/bin/python3 -m unittest -v test_postfix
"""

import email
import email.policy
import os
import re
import time
import unittest

from harness import BANNER, Workspace
from support.postfix_server import POSTFIX, PostfixServer

# Leading dots, a line that is only ".", 8-bit text in two encodings, LF-only,
# CR LF and lone CR line ends, and a last line without a line end.
LETTER = (b".leading dot\n..two dots\n.\nend line ahead:\r\n.\r\n"
          b"caf\xc3\xa9 cr\xe8me br\xfbl\xe9e\n"
          b"\ttabbed line\rlone CR before this\nlast line")
# The text as a mail reader decodes it from what local(8) stores: LF line ends, dot-stuffing
# undone; the lone CR makes the text quoted-printable, which keeps it.
DELIVERED_BODY = (b".leading dot\n..two dots\n.\nend line ahead:\n.\n"
                  b"caf\xc3\xa9 cr\xe8me br\xfbl\xe9e\n"
                  b"\ttabbed line\rlone CR before this\nlast line")

# A list longer than a client keeps in flight at once (64 transactions), with two
# refusals of different kinds: one just past the first 64, one further on.
LIST_MEMBERS = ["member%02d@example.test" % n for n in range(1, 71)]
LIST_REFUSED = {
    64: ("stranger@example.test", "550 5.1.1 <stranger@example.test>: Recipient address "
                                  "rejected: User unknown in local recipient table"),
    69: ("member@elsewhere.test", "554 5.7.1 <member@elsewhere.test>: Relay access denied"),
}

def available():
    return os.geteuid() == 0 and os.path.exists(POSTFIX)


@unittest.skipUnless(available(), "needs root and the postfix package")
class PostfixTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        users = {"kelvar", "mira"} | {a.split("@")[0] for a in LIST_MEMBERS}
        # Postfix offers PIPELINING and CHUNKING; the second one PIPELINING alone.
        cls.postfix = PostfixServer(users=users).start()
        try:
            cls.pipelining_only = PostfixServer(
                users=users, settings={"smtpd_discard_ehlo_keywords": "chunking"}).start()
        except BaseException:
            cls.postfix.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.pipelining_only.stop()
        cls.postfix.stop()

    def run_program(self, *args, files=(), postfix=None):
        postfix = postfix or self.postfix
        ws = Workspace({"myemail": "Ann Lee <ann@example.org>", "myhost": "client.example",
                        "smtphost": "127.0.0.1", "smtpport": postfix.port,
                        "timeout": 5})
        self.addCleanup(ws.cleanup)
        ws.write("letter.txt", LETTER)
        for name, content in files:
            ws.write(name, content)
        return ws, ws.run(*args, timeout=30)

    def test_message_arrives_intact(self):
        ws, result = self.run_program("kelvar@example.test", "-sStrict test", "-fletter.txt")
        self.assertEqual(result.stdout.decode(), "".join(line + "\n" for line in [
            BANNER, "using smtp server 127.0.0.1, email address Ann Lee <ann@example.org>.",
            "mailing to kelvar@example.test via smtp host 127.0.0.1...",
            "connected to: 127.0.0.1 (127.0.0.1)...",
            "sending to kelvar@example.test...",
            "successful.", "done."]), self.postfix.log_text())
        self.assertEqual(result.returncode, 0)
        [mail] = self.postfix.wait_for_mail(1, recipient="kelvar@example.test", timeout=30)
        header, body = mail.split(b"\n\n", 1)
        parsed = email.message_from_bytes(mail, policy=email.policy.default)
        self.assertEqual(parsed.get_payload(decode=True), DELIVERED_BODY)
        self.assertEqual(parsed["Content-Transfer-Encoding"], "quoted-printable")
        lines = header.split(b"\n")
        self.assertIn(b"Return-Path: <ann@example.org>", lines)
        self.assertIn(b"From: Ann Lee <ann@example.org>", lines)
        self.assertIn(b"To: kelvar@example.test", lines)
        self.assertIn(b"Subject: Strict test", lines)
        self.assertEqual(sum(line.startswith(b"Date: ") for line in lines), 1)
        self.assertEqual(sum(line.startswith(b"Message-ID: <") for line in lines), 1)

    def test_unknown_user_refused_the_other_served(self):
        ws, result = self.run_program(
            "@list.txt", "-sTwo", "-fletter.txt",
            files=[("list.txt", b"nobody@example.test\nmira@example.test\n")])
        out = result.stdout.decode()
        self.assertRegex(out, r"\nsending to nobody@example.test...\n"
                              r"server refused: 550 [^\n]*\n"
                              r"sending to mira@example.test...\nfailed!\n")
        self.assertEqual(result.returncode, 1)
        # Only the refused recipient waits in the queue; mira was served.
        self.assertEqual(ws.queued(result.stdout)[:2], (1, 2))
        self.assertEqual(ws.queued_text(ws.queued(result.stdout)[2]), LETTER)
        [mail] = self.postfix.wait_for_mail(1, recipient="mira@example.test", timeout=30)
        self.assertEqual(email.message_from_bytes(mail, policy=email.policy.default)
                         .get_payload(decode=True), DELIVERED_BODY)

    def test_long_list_with_refusals_served_in_order(self):
        # However many transactions are in flight, each reply must reach its own
        # recipient: the output is the lock-step one, line for line, and every
        # accepted recipient gets the letter once, intact. With CHUNKING the
        # messages go in BDAT chunks; with PIPELINING alone, RCPT and DATA go out
        # before the reply to MAIL is read.
        for postfix, chunked in ((self.postfix, True), (self.pipelining_only, False)):
            with self.subTest(chunking=chunked):
                stderr = self.deliver_list(postfix)
                self.assertEqual("BDAT " in stderr, chunked)
                grouped = re.search(r"written: MAIL FROM:[^\n]*\n(?:(?!bReadS)[^\n]*\n)*"
                                    r"[^\n]*written: RCPT TO:", stderr)
                self.assertIsNotNone(grouped, stderr[:3000])

    def deliver_list(self, postfix):
        recipients = list(LIST_MEMBERS)
        for position, (address, _) in sorted(LIST_REFUSED.items()):
            recipients.insert(position, address)
        refusals = dict(LIST_REFUSED.values())
        ws, result = self.run_program(
            "@list.txt", "-sRoll call", "-fletter.txt", "-d", postfix=postfix,
            files=[("list.txt", "".join(r + "\n" for r in recipients).encode())])
        progress = []
        for address in recipients:
            progress.append("sending to %s..." % address)
            if address in refusals:
                progress.append("server refused: " + refusals[address])
        entry = ws.queued(result.stdout)
        self.assertIsNotNone(entry, result.stdout.decode())
        self.assertEqual(result.stdout.decode(), "".join(line + "\n" for line in [
            BANNER, "using smtp server 127.0.0.1, email address Ann Lee <ann@example.org>.",
            "found recipient list: list.txt",
            "mailing to @list.txt via smtp host 127.0.0.1...",
            "connected to: 127.0.0.1 (127.0.0.1)...", *progress, "failed!", "",
            "Aborting program, reason: mail not sent to 2 of %d recipients, queued as %s."
            % (len(recipients), entry[2])]), postfix.log_text())
        self.assertEqual(result.returncode, 1)
        # The queue keeps the two refused recipients alone, for good.
        meta = (ws.queue_dir / (entry[2] + ".meta")).read_text()
        self.assertEqual(sorted(re.findall(r"^(retry|final) ([^\t\n]*)\t", meta, re.M)),
                         sorted(("final", address) for address in refusals))

        delivered = self.wait_for_members(postfix, LIST_MEMBERS)
        for address in LIST_MEMBERS:
            with self.subTest(address):
                [mail] = delivered[address]
                parsed = email.message_from_bytes(mail, policy=email.policy.default)
                self.assertEqual(parsed.get_payload(decode=True), DELIVERED_BODY)
                lines = mail.split(b"\n\n", 1)[0].split(b"\n")
                self.assertIn(b"Return-Path: <ann@example.org>", lines)
                self.assertIn(b"To: " + address.encode(), lines)
                self.assertIn(b"Subject: Roll call", lines)
        return result.stderr.decode(errors="replace")

    def wait_for_members(self, postfix, addresses, timeout=60):
        """The messages delivered to each of these addresses, once each has one."""
        deadline = time.monotonic() + timeout
        while True:
            found = {a: postfix.messages(recipient=a) for a in addresses}
            missing = [a for a, mails in found.items() if not mails]
            if not missing:
                return found
            if time.monotonic() > deadline:
                raise AssertionError("nothing delivered to %s\n%s"
                                     % (", ".join(missing), postfix.log_text()))
            time.sleep(0.1)


if __name__ == "__main__":
    unittest.main()
