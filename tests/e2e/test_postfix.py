"""The built program against a strict Postfix: RFC 821 envelopes enforced and
bare line feeds refused where the installed Postfix can, so every byte the
program sends must be proper SMTP for the mail to arrive intact.

Run (as root, with the postfix package):
  cd tests/e2e && QUILLPOST=<binary> /usr/bin/python3 -m unittest -v test_postfix
"""

import email
import email.policy
import os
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


def available():
    return os.geteuid() == 0 and os.path.exists(POSTFIX)


@unittest.skipUnless(available(), "needs root and the postfix package")
class PostfixTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.postfix = PostfixServer(users={"kelvar", "mira"}).start()

    @classmethod
    def tearDownClass(cls):
        cls.postfix.stop()

    def run_program(self, *args, files=()):
        ws = Workspace({"myemail": "Ann Lee <ann@example.org>", "myhost": "client.example",
                        "smtphost": "127.0.0.1", "smtpport": self.postfix.port,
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


if __name__ == "__main__":
    unittest.main()
