"""Messages as a mail reader sees them: what the built program sends is parsed
with Python's email package (policy=default), as a reader would, and must
decode to exactly the input: the subject, the display names, the text in any
encoding and every attachment; no line over 998 octets, and 7-bit data to a
server without 8BITMIME.

Run: cd tests/e2e && QUILLPOST=<binary> /usr/bin/python3 -m unittest -v test_mime
"""

import email
import email.policy
import os
import unittest

from harness import Workspace, server_workspace
from support.aiosmtpd_server import RecordingSmtpServer
from support.postfix_server import POSTFIX, PostfixServer

RECIPIENT = "kelvar@example.test"
ASCII_TEXT = b"Dear Kelvar,\nall is well.\n"
UTF8_TEXT = "Grüße aus Köln, Zoë.\nЗдравствуйте!\n".encode()
LONG_LINE = b"log: " + b"x" * 4995 + b"\nshort line\n"


class MimeTest(unittest.TestCase):
    def send(self, text, *words, server_options=None, **settings):
        server = RecordingSmtpServer(line_length_limit=10000, **(server_options or {})).start()
        self.addCleanup(server.stop)
        settings.setdefault("myemail", "Ann Lee <ann@example.org>")
        ws = server_workspace(self, server.port, {"letter.txt": text}, **settings)
        result = ws.run(RECIPIENT, "-fletter.txt", *words, env=ws.env(LC_ALL="C.UTF-8"),
                        timeout=30)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        [msg] = server.wait_for_messages(1)
        for line in msg.data.split(b"\r\n"):
            self.assertLessEqual(len(line), 998)
        mail = email.message_from_bytes(msg.data, policy=email.policy.default)
        self.assertEqual(mail.defects, [])
        return mail, msg, server

    def test_text_in_every_encoding_decodes_to_the_input(self):
        cases = [
            # name, text, server options, charset, transfer encoding
            ("7-bit", ASCII_TEXT, None, "us-ascii", "7bit"),
            ("UTF-8 to a server with 8BITMIME", UTF8_TEXT, None, "utf-8", "8bit"),
            ("UTF-8 to a server without 8BITMIME", UTF8_TEXT,
             {"hide_extensions": ("8BITMIME",)}, "utf-8", "quoted-printable"),
            ("a line of 5,000 characters", LONG_LINE, None, "us-ascii", "quoted-printable"),
        ]
        for name, text, options, charset, encoding in cases:
            with self.subTest(name):
                mail, msg, server = self.send(text, "-sHi", server_options=options)
                self.assertEqual(mail.get_content_type(), "text/plain")
                self.assertEqual(mail.get_content_charset(), charset)
                self.assertEqual(mail["Content-Transfer-Encoding"], encoding)
                self.assertEqual(mail.get_payload(decode=True),
                                 text.replace(b"\n", b"\r\n"))
                if encoding == "quoted-printable":
                    self.assertTrue(all(b < 128 for b in msg.data), "7-bit data only")
                mail_from = [c for c in server.commands() if c.startswith("MAIL FROM")]
                self.assertEqual(mail_from[0].endswith(" BODY=8BITMIME"), encoding == "8bit")

    def test_subject_and_display_names_in_any_language(self):
        subject = "Grüße aus Köln – 東京 " + "wörter " * 20
        mail, _, _ = self.send(ASCII_TEXT, "-s" + subject,
                               myemail="Zoë Ändersson <zoe@example.org>")
        self.assertEqual(str(mail["Subject"]), subject.strip())
        self.assertEqual(mail["From"].addresses[0].display_name, "Zoë Ändersson")
        self.assertEqual(mail["From"].addresses[0].addr_spec, "zoe@example.org")
        for line in bytes(mail).split(b"\n\n")[0].split(b"\n"):
            self.assertLessEqual(len(line.rstrip(b"\r")), 78, line)

    def test_attachments_decode_to_their_files(self):
        files = {"report.pdf": bytes(range(256)) * 300,
                 "notes.txt": "Notizen für Zoë\n".encode(),
                 "Übersicht.bin": b"\x00\x01binary\xff"}
        server = RecordingSmtpServer().start()
        self.addCleanup(server.stop)
        ws = Workspace({"myemail": "ann@example.org", "myhost": "client.example",
                        "smtphost": "127.0.0.1", "smtpport": server.port, "timeout": 5})
        self.addCleanup(ws.cleanup)
        ws.write("letter.txt", ASCII_TEXT)
        for name, content in files.items():
            ws.write(name, content)
        result = ws.run(RECIPIENT, "-sFiles", "-fletter.txt",
                        *["-a" + name for name in files], env=ws.env(LC_ALL="C.UTF-8"))
        self.assertEqual(result.returncode, 0, result.stdout)
        [msg] = server.wait_for_messages(1)
        mail = email.message_from_bytes(msg.data, policy=email.policy.default)
        self.assertEqual(mail.defects, [])
        self.assertEqual(mail.get_content_type(), "multipart/mixed")
        text, *attached = mail.iter_parts()
        self.assertEqual(text.get_payload(decode=True), ASCII_TEXT.replace(b"\n", b"\r\n"))
        self.assertEqual([part.get_filename() for part in attached], list(files))
        for part, content in zip(attached, files.values()):
            self.assertEqual(part.get_payload(decode=True), content)
        types = [part.get_content_type() for part in attached]
        self.assertEqual(types, ["application/pdf", "text/plain", "application/octet-stream"])

    def test_an_attachment_that_cannot_be_read_ends_the_run_before_sending(self):
        ws = Workspace({"myemail": "ann@example.org", "smtphost": "127.0.0.1",
                        "smtpport": 9})
        self.addCleanup(ws.cleanup)
        ws.write("letter.txt", ASCII_TEXT)
        result = ws.run(RECIPIENT, "-sFiles", "-fletter.txt", "-amissing.pdf")
        self.assertEqual(result.returncode, 1)
        self.assertTrue(result.stdout.endswith(
            b"Aborting program, reason: cannot read attachment missing.pdf: "
            b"No such file or directory.\n"), result.stdout)


@unittest.skipUnless(os.path.exists(POSTFIX) and os.geteuid() == 0,
                     "needs root and Debian's postfix")
class StrictPostfixTest(unittest.TestCase):
    def test_a_long_line_and_a_utf8_subject_are_accepted(self):
        with PostfixServer(users=["kelvar"]) as postfix:
            ws = Workspace({"myemail": "ann@example.test", "myhost": "client.example",
                            "smtphost": "127.0.0.1", "smtpport": postfix.port, "timeout": 20})
            self.addCleanup(ws.cleanup)
            ws.write("letter.txt", LONG_LINE)
            result = ws.run("kelvar@localhost", "-sGrüße aus Köln", "-fletter.txt",
                            env=ws.env(LC_ALL="C.UTF-8"), timeout=60)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            [stored] = postfix.wait_for_mail(1)
            mail = email.message_from_bytes(stored, policy=email.policy.default)
            self.assertEqual(str(mail["Subject"]), "Grüße aus Köln")
            self.assertEqual(mail.get_payload(decode=True), LONG_LINE)


if __name__ == "__main__":
    unittest.main()
