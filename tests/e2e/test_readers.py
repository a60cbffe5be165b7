"""Every header the built program writes, as a mail reader reads it: each message a real SMTP
server (aiosmtpd) took is parsed with Python's email package (policy=default), every part and
every header value walked, and no defect may show up but the two notes readers make on an
attachment's RFC 2047 name= (kept for readers that know no RFC 2231 filename). Display names,
addresses and file names must read back as given: names with commas, periods, quotes and
non-ASCII text, in the program's own From: and To:, in a header of the message file's own (-h)
and in the names of attached files.

Run: cd tests/e2e && QUILLPOST=<binary> /usr/bin/python3 -m unittest -v test_readers
"""

import email
import email.errors
import email.policy
import unittest

from harness import server_workspace
from support.aiosmtpd_server import RecordingSmtpServer

LETTER = b"Dear all,\nsee below.\n"

# What Python's parser notes on name="=?utf-8?B?...?=": the one note for each encoded-word
# inside the quoted string, and the one for the closing quote right after the last word.
NAME_NOTES = ("encoded word inside quoted string",
              "missing trailing whitespace after encoded-word")

JAPANESE = "日本語の件名" * 10  # 60 characters, 180 bytes: folded as whole characters


def defects(mail):
    """(part, header name or None, defect) for every defect in the message: on the parts
    themselves and on every header value of every part."""
    found = []
    for index, part in enumerate(mail.walk()):
        found += [(index, None, d) for d in part.defects]
        for name, value in part.items():
            found += [(index, name, d) for d in getattr(value, "defects", ())]
    return found


class ReadersTest(unittest.TestCase):
    def send(self, *words, files=None, recipients=1, **settings):
        """Runs the program with `words` against a recording server; the messages it took."""
        server = RecordingSmtpServer(line_length_limit=10000).start()
        self.addCleanup(server.stop)
        ws = server_workspace(self, server.port, {"letter.txt": LETTER, **(files or {})},
                              **settings)
        result = ws.run("-fletter.txt", *words, env=ws.env(LC_ALL="C.UTF-8"), timeout=30)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        return server.wait_for_messages(recipients)

    def read(self, data, own_header=True):
        """The message as a reader sees it, checked: no defect but the name= notes, no line
        over 998 octets, and (for headers the program writes whole) none over 78."""
        mail = email.message_from_bytes(data, policy=email.policy.default)
        for index, name, defect in defects(mail):
            part = list(mail.walk())[index]
            raw = dict(part.raw_items()).get("Content-Type", "")
            allowed = (name == "Content-Type" and part.get_filename() is not None
                       and 'name="=?' in raw
                       and type(defect) is email.errors.InvalidHeaderDefect
                       and str(defect) in NAME_NOTES)
            self.assertTrue(allowed, f"part {index}, {name}: {type(defect).__name__}: {defect}")
        for block in data.split(b"\r\n\r\n")[:1] + data.split(b"\r\n--")[1:]:
            head = block.split(b"\r\n\r\n")[0] if own_header else b""
            for line in head.split(b"\r\n"):
                self.assertLessEqual(len(line), 78, line)
        for line in data.split(b"\r\n"):
            self.assertLessEqual(len(line), 998)
        return mail

    def assertMailboxes(self, header, expected):
        self.assertEqual([(a.display_name, a.addr_spec) for a in header.addresses], expected)

    def test_own_header_with_names_that_need_quotes_or_encoding(self):
        senders = [
            ("Lee, Ann <ann@example.org>", "Lee, Ann"),
            ('Ann "The Quill" Lee, PhD <ann@example.org>', 'Ann "The Quill" Lee, PhD'),
            ('"Lee, Ann" <ann@example.org>', "Lee, Ann"),
            ("Zoë Ändersson, Jr. <ann@example.org>", "Zoë Ändersson, Jr."),
            ("ann@example.org", ""),
        ]
        recipients = [
            ("Bob Smith, Jr. <bob@example.org>", "Bob Smith, Jr.", "bob@example.org"),
            ('J. R. "Bob" Dobbs <dobbs@example.org>', 'J. R. "Bob" Dobbs', "dobbs@example.org"),
            ("Müller, Jörg <jm@example.org>", "Müller, Jörg", "jm@example.org"),
            ('Odd <"odd,one"@example.org>', "Odd", '"odd,one"@example.org'),
            ("plain@example.org", "", "plain@example.org"),
        ]
        lines = "".join(written + "\n" for written, _, _ in recipients)
        for myemail, name in senders:
            with self.subTest(myemail):
                messages = self.send("@list.txt", "-s" + JAPANESE, files={"list.txt": lines},
                                     recipients=len(recipients), myemail=myemail)
                for message, (_, to_name, to_address) in zip(messages, recipients):
                    mail = self.read(message.data)
                    self.assertMailboxes(mail["From"], [(name, "ann@example.org")])
                    self.assertMailboxes(mail["To"], [(to_name, to_address)])
                    self.assertEqual(str(mail["Subject"]), JAPANESE)

    def test_file_header_with_non_ascii_and_specials(self):
        letter = ("From: Zoë Ändersson, Jr. <zoe@example.org>\n"
                  'To: "Lee, Ann" <ann@example.org>, Jörg Müller <jm@example.org>,\n'
                  " John Q. Public <jqp@example.org>\n"
                  "Cc: J. Doe <doe@example.org>, Kim <kim@example.org>\n"
                  "Reply-To: \"Lee, Ann\" <ann@example.org>\n"
                  "Subject: Grüße, \"quoted\" & more\n\nBody.\n").encode()
        messages = self.send("-h", files={"letter.txt": letter}, recipients=5)
        self.assertEqual(sorted(m.rcpt_tos[0] for m in messages),
                         sorted(["ann@example.org", "jm@example.org", "jqp@example.org",
                                 "doe@example.org", "kim@example.org"]))
        for message in messages:
            mail = self.read(message.data)
            self.assertMailboxes(mail["From"], [("Zoë Ändersson, Jr.", "zoe@example.org")])
            self.assertMailboxes(mail["To"], [("Lee, Ann", "ann@example.org"),
                                              ("Jörg Müller", "jm@example.org"),
                                              ("John Q. Public", "jqp@example.org")])
            self.assertMailboxes(mail["Cc"], [("J. Doe", "doe@example.org"),
                                              ("Kim", "kim@example.org")])
            self.assertMailboxes(mail["Reply-To"], [("Lee, Ann", "ann@example.org")])
            self.assertEqual(str(mail["Subject"]), 'Grüße, "quoted" & more')

    def test_attachments_with_long_and_non_ascii_names(self):
        # (The command line takes a file name up to a blank: none has one.)
        files = {
            "Übersicht_der_Prüfungsergebnisse_für_Zoë_✓✓✓_日本語のファイル名.pdf":
                b"%PDF" + bytes(range(256)),
            "✓.bin": b"\x00\x01\xff",
            "Notizen_für_Zoë,_Teil_2.txt": "Grüße aus Köln ✓\n".encode(),
            "LIESMICH": "Ünïcödé text without an extension\n".encode(),
            'plain_"notes".txt': b"only ASCII here\n",
            "a" * 120 + ".txt": b"long ASCII name\n",
        }
        [message] = self.send("kim@example.org", "-sFiles",
                              *["-a" + name for name in files], files=files,
                              myemail="Lee, Ann <ann@example.org>")
        mail = self.read(message.data)
        self.assertMailboxes(mail["From"], [("Lee, Ann", "ann@example.org")])
        _, *attached = mail.iter_parts()
        self.assertEqual([part.get_filename() for part in attached], list(files))
        # Readers of name= alone get the same names.
        self.assertEqual([part["Content-Type"].params["name"] for part in attached], list(files))
        for part, content in zip(attached, files.values()):
            self.assertEqual(part.get_payload(decode=True), content)
        self.assertEqual([(p.get_content_type(), p.get_param("charset")) for p in attached],
                         [("application/pdf", None), ("application/octet-stream", None),
                          ("text/plain", "utf-8"), ("text/plain", "utf-8"),
                          ("text/plain", "us-ascii"), ("text/plain", "us-ascii")])
        self.assertEqual(attached[2].get_content(), "Grüße aus Köln ✓\n")


if __name__ == "__main__":
    unittest.main()
