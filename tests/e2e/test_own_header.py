"""A message that carries its own header (-h), as it reaches a real SMTP server
(aiosmtpd): the file's fields as written but for every Bcc:, what the header
lacks added before its empty line, raw 8-bit text in encoded words, the MIME
labels only when the file has none of its own, the text from after the header.
Each message is compared byte for byte and parsed with Python's email package
(policy=default) as a reader would, without defects.

Run: cd tests/e2e && QUILLPOST=<binary> /usr/bin/python3 -m unittest -v test_own_header
"""

import email
import email.policy
import re
import unittest

from harness import server_workspace
from support.aiosmtpd_server import RecordingSmtpServer

RECIPIENT = "kelvar@example.test"
MIME_7BIT = (b"MIME-Version: 1.0\r\nContent-Type: text/plain; charset=us-ascii\r\n"
             b"Content-Transfer-Encoding: 7bit\r\n")
ADDED = b"Date: <date>\r\nMessage-ID: <id>\r\n"


def masked(data):
    """The data with the Date and Message-ID that the program makes masked."""
    data = re.sub(rb"(?m)^Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d{1,2} [A-Z][a-z]{2} \d{4} "
                  rb"\d\d:\d\d:\d\d [+-]\d{4}\r\n", b"Date: <date>\r\n", data)
    return re.sub(rb"(?m)^Message-ID: <[^<>@\s]+@client\.example>\r\n", b"Message-ID: <id>\r\n",
                  data)


class OwnHeaderTest(unittest.TestCase):
    def send(self, letter, *words, server_options=None, files=None, **changes):
        """Runs -h -fletter.txt with `words`; returns the messages the server took."""
        server = RecordingSmtpServer(line_length_limit=10000, **(server_options or {})).start()
        self.addCleanup(server.stop)
        changes.setdefault("myemail", "Ann Lee <ann@example.org>")
        ws = server_workspace(self, server.port, {"letter.txt": letter, **(files or {})},
                              **changes)
        result = ws.run("-h", "-fletter.txt", *words, env=ws.env(LC_ALL="C.UTF-8"), timeout=30)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        server.wait_closed(1)
        return server.messages

    def parsed(self, data):
        """The message as a reader sees it; no defect anywhere, no line over 998 octets."""
        for line in data.split(b"\r\n"):
            self.assertLessEqual(len(line), 998)
        mail = email.message_from_bytes(data, policy=email.policy.default)
        self.assertEqual(mail.defects, [])
        for name, value in mail.items():
            self.assertEqual(getattr(value, "defects", ()), (), name)
        for part in mail.walk():
            self.assertEqual(part.defects, [])
        return mail

    def test_header_blocks_on_the_wire(self):
        subject = "Grüße aus Köln – 東京 " + "wörter " * 6
        cases = [
            # (name, letter, words, server options, header file, recipients, data sent)
            ("Bcc: goes with its continuation lines; From, a given Subject, Date and "
             "Message-ID are added",
             b"To: kelvar@example.test\nBcc: mira@example.test,\n\tolaf@example.test\n\nBody.\n",
             ["-sHello"], None, None,
             [RECIPIENT, "mira@example.test", "olaf@example.test"],
             b"To: kelvar@example.test\r\nFrom: Ann Lee <ann@example.org>\r\nSubject: Hello\r\n"
             + ADDED + MIME_7BIT + b"\r\nBody.\r\n"),
            ("fields present stay as written, and no subject is made up",
             b"from: Hal <hal@example.test>\nDATE: Mon, 01 Jan 2024 10:00:00 +0000\n"
             b"Message-Id: <1@example.test>\nTo:kelvar@example.test\nX-Folded: one\n  two\n"
             b"\nBody.\n",
             [], None, None, [RECIPIENT],
             b"from: Hal <hal@example.test>\r\nDATE: Mon, 01 Jan 2024 10:00:00 +0000\r\n"
             b"Message-Id: <1@example.test>\r\nTo:kelvar@example.test\r\nX-Folded: one\r\n"
             b"  two\r\n" + MIME_7BIT + b"\r\nBody.\r\n"),
            ("the header file's lines end the header, less a second Reply-To:",
             b"To: kelvar@example.test\nReply-To: ann@example.org\nSubject: s\n\nBody.\n",
             [], None, b"X-Mailer: quillpost\nReply-To: other@example.org\n", [RECIPIENT],
             b"To: kelvar@example.test\r\nReply-To: ann@example.org\r\nSubject: s\r\n"
             b"From: Ann Lee <ann@example.org>\r\n" + ADDED + b"X-Mailer: quillpost\r\n"
             + MIME_7BIT + b"\r\nBody.\r\n"),
            ("raw UTF-8 in the file's fields becomes encoded words, folded",
             ("To: Zoë Ändersson <kelvar@example.test>\nSubject: %s\nX-Trace: ok\n\nGrüße!\n"
              % subject).encode(),
             [], None, None, [RECIPIENT],
             b"To: =?utf-8?B?Wm/DqyDDhG5kZXJzc29u?= <kelvar@example.test>\r\n"
             b"Subject: =?utf-8?B?R3LDvMOfZSBhdXMgS8O2bG4g4oCTIOadseS6rCB3w7ZydGVyIHfDtnJ0?=\r\n"
             b" =?utf-8?B?ZXIgd8O2cnRlciB3w7ZydGVyIHfDtnJ0ZXIgd8O2cnRlcg==?=\r\n"
             b"X-Trace: ok\r\nFrom: Ann Lee <ann@example.org>\r\n" + ADDED
             + b"MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
             b"Content-Transfer-Encoding: 8bit\r\n\r\nGr\xc3\xbc\xc3\x9fe!\r\n"),
            ("a file that labels its own text gets no labels, and its text goes as it is",
             "MIME-Version: 1.0\nContent-Type: text/plain; charset=utf-8\n"
             "Content-Transfer-Encoding: 8bit\nTo: kelvar@example.test\n\nGrüße!\n".encode(),
             [], {"hide_extensions": ("8BITMIME",)}, None, [RECIPIENT],
             b"MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
             b"Content-Transfer-Encoding: 8bit\r\nTo: kelvar@example.test\r\n"
             b"From: Ann Lee <ann@example.org>\r\n" + ADDED + b"\r\nGr\xc3\xbc\xc3\x9fe!\r\n"),
            ("8-bit text to a server without 8BITMIME is quoted-printable",
             "To: kelvar@example.test\n\nGrüße!\n".encode(),
             [], {"hide_extensions": ("8BITMIME",)}, None, [RECIPIENT],
             b"To: kelvar@example.test\r\nFrom: Ann Lee <ann@example.org>\r\n" + ADDED
             + b"MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
             b"Content-Transfer-Encoding: quoted-printable\r\n\r\nGr=C3=BC=C3=9Fe!\r\n"),
            ("a long line of the text is quoted-printable",
             b"To: kelvar@example.test\nSubject: log\n\n" + b"x" * 1500 + b"\n",
             [], None, None, [RECIPIENT],
             b"To: kelvar@example.test\r\nSubject: log\r\nFrom: Ann Lee <ann@example.org>\r\n"
             + ADDED + b"MIME-Version: 1.0\r\nContent-Type: text/plain; charset=us-ascii\r\n"
             b"Content-Transfer-Encoding: quoted-printable\r\n\r\n"
             + (b"x" * 75 + b"=\r\n") * 19 + b"x" * 75 + b"\r\n"),
            ("a file without a header: the added lines are the header, the file the text",
             b"Dear Kelvar,\nTo: not a field here\n",
             [RECIPIENT, "-sHi"], None, None, [RECIPIENT],
             b"From: Ann Lee <ann@example.org>\r\nSubject: Hi\r\n" + ADDED + MIME_7BIT
             + b"\r\nDear Kelvar,\r\nTo: not a field here\r\n"),
            ("a block ended by a text line: the text starts at that line",
             b"To: kelvar@example.test\nDear Kelvar,\n\nsee you.\n",
             [], None, None, [RECIPIENT],
             b"To: kelvar@example.test\r\nFrom: Ann Lee <ann@example.org>\r\n" + ADDED
             + MIME_7BIT + b"\r\nDear Kelvar,\r\n\r\nsee you.\r\n"),
        ]
        for name, letter, words, options, header, recipients, sent in cases:
            with self.subTest(name):
                files = {"head.txt": header} if header else {}
                changes = {"header": "head.txt"} if header else {}
                messages = self.send(letter, *words, server_options=options, files=files,
                                     **changes)
                self.assertEqual([m.rcpt_tos for m in messages], [[r] for r in recipients])
                # Every recipient gets the same bytes, Date and Message-ID included.
                self.assertEqual({m.data for m in messages}, {messages[0].data})
                self.assertEqual(masked(messages[0].data), sent)
                mail = self.parsed(messages[0].data)
                self.assertIsNone(mail["Bcc"])
                self.assertEqual(len(mail.get_all("Date")), 1)
                self.assertEqual(len(mail.get_all("Message-ID")), 1)

        # What the reader makes of the encoded words and the text.
        [msg] = self.send(cases[3][1])
        mail = self.parsed(msg.data)
        self.assertEqual(str(mail["Subject"]), subject.strip())
        self.assertEqual(mail["To"].addresses[0].display_name, "Zoë Ändersson")
        self.assertEqual(mail["To"].addresses[0].addr_spec, RECIPIENT)
        self.assertEqual(mail.get_content(), "Grüße!\r\n")
        [msg] = self.send(cases[6][1])
        self.assertEqual(self.parsed(msg.data).get_payload(decode=True), b"x" * 1500 + b"\r\n")

    def test_attachments_with_an_own_header(self):
        pdf = bytes(range(256)) * 40
        cases = [
            # (name, letter, the text part's content type, its charset)
            ("the file labels nothing: the text part gets our labels",
             "To: kelvar@example.test\nSubject: Files\n\nGrüße, see the file.\n".encode(),
             "text/plain", "utf-8"),
            ("the file's own content fields go with its text into the first part",
             b"To: kelvar@example.test\nMIME-Version: 1.0\nContent-Type: text/html;\n"
             b" charset=us-ascii\nSubject: Files\n\n<p>see the file.</p>\n",
             "text/html", "us-ascii"),
        ]
        for name, letter, content_type, charset in cases:
            with self.subTest(name):
                [msg] = self.send(letter, "-areport.pdf", files={"report.pdf": pdf})
                head = msg.data.split(b"\r\n\r\n", 1)[0]
                self.assertTrue(head.startswith(b"To: kelvar@example.test\r\n"), head)
                self.assertEqual(head.count(b"MIME-Version: 1.0"), 1, head)
                mail = self.parsed(msg.data)
                self.assertEqual(str(mail["Subject"]), "Files")
                self.assertEqual(mail.get_content_type(), "multipart/mixed")
                text, attached = mail.iter_parts()
                self.assertEqual(text.get_content_type(), content_type)
                self.assertEqual(text.get_content_charset(), charset)
                body = letter.split(b"\n\n", 1)[1]
                self.assertEqual(text.get_payload(decode=True), body.replace(b"\n", b"\r\n"))
                self.assertEqual(attached.get_filename(), "report.pdf")
                self.assertEqual(attached.get_payload(decode=True), pdf)


if __name__ == "__main__":
    unittest.main()
