"""Delivery by the built program to a real SMTP server (aiosmtpd): the typical
run, header and footer files, recipients lists, -h, refusals and the ways a
connection cannot be made.

Run: cd tests/e2e && QUILLPOST=<binary> /usr/bin/python3 -m unittest -v test_delivery
"""

import email.utils
import re
import socket
import time
import unittest

from harness import BANNER, Workspace, recording_server
from support.aiosmtpd_server import RecordingSmtpServer, sized

SETTINGS_LINE = "using smtp server 127.0.0.1, email address ann@example.org."
LETTER = b"Hello Kelvar,\nsee you on Monday.\n\nAnn\n"
LETTER_ON_WIRE = b"Hello Kelvar,\r\nsee you on Monday.\r\n\r\nAnn\r\n"
DATE = re.compile(rb"Date: ((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d{1,2} "
                  rb"(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} "
                  rb"\d\d:\d\d:\d\d [+-]\d{4})\r\n")
MESSAGE_ID = re.compile(rb"Message-ID: <[^<>@\s]+@client\.example>\r\n")
MIME_7BIT = (b"MIME-Version: 1.0\r\nContent-Type: text/plain; charset=us-ascii\r\n"
             b"Content-Transfer-Encoding: 7bit\r\n")


def settings(port, **changes):
    values = {"myemail": "ann@example.org", "myhost": "client.example",
              "smtphost": "127.0.0.1", "smtpport": port, "timeout": 5}
    values.update(changes)
    return {k: v for k, v in values.items() if v is not None}


def text(*lines):
    return "".join(line + "\n" for line in lines)


def queued(ws, result, unserved, selected):
    """The end line of a run that queued the message, naming the entry the run reports (or a
    placeholder that fails the comparison), and that entry."""
    entry = (ws.queued(result.stdout) or (0, 0, "<no entry>"))[2]
    return text("", "Aborting program, reason: mail not sent to %d of %d recipients, queued "
                "as %s." % (unserved, selected, entry)), entry


class DeliveryTest(unittest.TestCase):
    def workspace(self, port, **changes):
        ws = Workspace(settings(port, **changes))
        self.addCleanup(ws.cleanup)
        etc = ws.root / "etc"
        etc.mkdir()
        ws.write("letter.txt", LETTER)
        return ws

    def run_program(self, ws, *args):
        return ws.run(*args, env=ws.env(ETC=str(ws.root / "etc")), timeout=30)

    def split_own_header(self, data, to, subject):
        """Checks the header lines the program writes, its MIME labels for 7-bit text
        included; returns the rest."""
        fixed = (b"From: ann@example.org\r\nTo: %s\r\nSubject: %s\r\n"
                 % (to.encode(), subject.encode()))
        self.assertTrue(data.startswith(fixed), data)
        rest = data[len(fixed):]
        date = DATE.match(rest)
        self.assertIsNotNone(date, rest)
        rest = rest[date.end():]
        message_id = MESSAGE_ID.match(rest)
        self.assertIsNotNone(message_id, rest)
        rest = rest[message_id.end():]
        self.assertTrue(rest.startswith(MIME_7BIT), rest)
        return date.group(1).decode(), rest[len(MIME_7BIT):]

    def test_typical_run(self):
        server = recording_server(self)
        ws = self.workspace(server.port)
        before = int(time.time())
        result = self.run_program(ws, "kelvar@example.org", "-sHello", "-fletter.txt")
        after = time.time()
        self.assertEqual(result.stdout.decode(), text(
            BANNER, SETTINGS_LINE,
            "mailing to kelvar@example.org via smtp host 127.0.0.1...",
            "connected to: 127.0.0.1 (127.0.0.1)...",
            "sending to kelvar@example.org...",
            "successful.",
            "done."))
        self.assertEqual(result.stderr, b"")
        self.assertEqual(result.returncode, 0)

        [conn] = server.wait_closed(1)
        [msg] = server.messages
        self.assertEqual((msg.mail_from, msg.rcpt_tos, msg.helo),
                         ("ann@example.org", ["kelvar@example.org"], "client.example"))
        self.assertEqual(sized(conn.command_texts()), [
            "EHLO client.example", "MAIL FROM:<ann@example.org> SIZE=<n>",
            "RCPT TO:<kelvar@example.org>", "DATA", "QUIT"])
        date, rest = self.split_own_header(msg.data, "kelvar@example.org", "Hello")
        stamp = email.utils.parsedate_to_datetime(date).timestamp()
        self.assertTrue(before <= stamp <= after, (before, date, after))
        self.assertEqual(rest, b"\r\n" + LETTER_ON_WIRE)
        # A clean end leaves nothing behind.
        self.assertEqual(list(ws.temp.iterdir()), [])

    def test_header_and_footer_files(self):
        server = recording_server(self)
        ws = self.workspace(server.port, header="head.txt", footer="foot.txt")
        ws.write("head.txt", b"X-Mailer: quillpost\r\nOrganization: Example\n")
        ws.write("foot.txt", b"-- \n.signature\rAnn")
        result = self.run_program(ws, "kelvar@example.org", "-sHi", "there", "-fletter.txt")
        self.assertEqual(result.returncode, 0, result.stdout)
        [msg] = server.wait_for_messages(1)
        _, rest = self.split_own_header(msg.data, "kelvar@example.org", "Hi there")
        self.assertEqual(rest, b"X-Mailer: quillpost\r\nOrganization: Example\r\n\r\n"
                         + LETTER_ON_WIRE + b"\r\n-- \r\n.signature\r\nAnn\r\n")
        # The line starting with "." went out stuffed; the server undid it.
        self.assertIn(b"\r\n..signature\r\n", server.raw())

    def test_recipients_list(self):
        server = recording_server(self)
        ws = self.workspace(server.port)
        ws.write("list.txt", b"  kelvar@example.test \t\n\n# the team\nmira@example.test")
        result = self.run_program(ws, "@list.txt", "-sNews", "-fletter.txt")
        self.assertEqual(result.stdout.decode(), text(
            BANNER, SETTINGS_LINE,
            "found recipient list: list.txt",
            "mailing to @list.txt via smtp host 127.0.0.1...",
            "connected to: 127.0.0.1 (127.0.0.1)...",
            "sending to kelvar@example.test...",
            "sending to mira@example.test...",
            "successful.",
            "done."))
        self.assertEqual(result.returncode, 0)
        server.wait_closed(1)
        self.assertEqual(server.connection_count, 1)
        self.assertEqual(server.sized_commands(), [
            "EHLO client.example", "MAIL FROM:<ann@example.org> SIZE=<n>",
            "RCPT TO:<kelvar@example.test>", "DATA",
            "MAIL FROM:<ann@example.org> SIZE=<n>",
            "RCPT TO:<mira@example.test>", "DATA", "QUIT"])
        first, second = server.messages
        for msg, to in [(first, "kelvar@example.test"), (second, "mira@example.test")]:
            self.assertEqual(msg.rcpt_tos, [to])
            _, rest = self.split_own_header(msg.data, to, "News")
            self.assertEqual(rest, b"\r\n" + LETTER_ON_WIRE)

    def test_header_taken_from_the_message(self):
        letter = (b"To: kelvar@example.test\nFrom: Ann Lee <ann.lee@example.org>\n"
                  b"Subject: From the file\n\nBody text.\n")
        own = (b"To: kelvar@example.test\r\nFrom: Ann Lee <ann.lee@example.org>\r\n"
               b"Subject: From the file\r\nDate: <date>\r\nMessage-ID: <id>\r\n")
        cases = [
            # (header file, data the server receives): the file's header completed, the
            # header file's lines at its end
            (None, own + MIME_7BIT + b"\r\nBody text.\r\n"),
            (b"X-List: team\n", own + b"X-List: team\r\n" + MIME_7BIT + b"\r\nBody text.\r\n"),
        ]
        for header, data in cases:
            with self.subTest(header=header):
                server = recording_server(self)
                ws = self.workspace(server.port, header=header and "head.txt")
                if header:
                    ws.write("head.txt", header)
                ws.write("letter.txt", letter)
                result = self.run_program(ws, "-h", "-fletter.txt")
                self.assertEqual(result.stdout.decode(), text(
                    BANNER, SETTINGS_LINE,
                    "mailing to kelvar@example.test via smtp host 127.0.0.1...",
                    "connected to: 127.0.0.1 (127.0.0.1)...",
                    "sending to kelvar@example.test...",
                    "successful.",
                    "done."))
                self.assertEqual(result.returncode, 0)
                [msg] = server.wait_for_messages(1)
                self.assertEqual((msg.mail_from, msg.rcpt_tos),
                                 ("ann.lee@example.org", ["kelvar@example.test"]))
                self.assertEqual(MESSAGE_ID.sub(b"Message-ID: <id>\r\n",
                                                DATE.sub(b"Date: <date>\r\n", msg.data)), data)

    def test_refused_recipient_is_queued(self):
        server = recording_server(self, refuse_rcpt={"nobody@example.test"})
        ws = self.workspace(server.port)
        ws.write("list.txt", b"nobody@example.test\nkelvar@example.test\n")
        result = self.run_program(ws, "@list.txt", "-sHi", "-fletter.txt")
        end, entry = queued(ws, result, 1, 2)
        self.assertEqual(result.stdout.decode(), text(
            BANNER, SETTINGS_LINE,
            "found recipient list: list.txt",
            "mailing to @list.txt via smtp host 127.0.0.1...",
            "connected to: 127.0.0.1 (127.0.0.1)...",
            "sending to nobody@example.test...",
            "server refused: 550 5.1.1 no such user",
            "sending to kelvar@example.test...",
            "failed!") + end)
        self.assertEqual(result.returncode, 1)
        server.wait_closed(1)
        self.assertEqual(server.sized_commands(), [
            "EHLO client.example", "MAIL FROM:<ann@example.org> SIZE=<n>",
            "RCPT TO:<nobody@example.test>", "RSET",
            "MAIL FROM:<ann@example.org> SIZE=<n>",
            "RCPT TO:<kelvar@example.test>", "DATA", "QUIT"])
        [msg] = server.messages
        self.assertEqual(msg.rcpt_tos, ["kelvar@example.test"])
        # The message now waits in the queue, for the refused recipient alone.
        self.assertEqual(ws.queued_text(entry), LETTER)
        self.assertEqual(sorted(p.name for p in ws.temp.iterdir()), [])

    def test_server_that_cannot_be_reached(self):
        # Bound but not listening: a connection is refused at once, and no
        # one else can take the port meanwhile.
        closed = socket.socket()
        self.addCleanup(closed.close)
        closed.bind(("127.0.0.1", 0))
        # A label longer than 63 characters cannot be put into a DNS query,
        # so this name fails to resolve without a packet leaving the machine.
        unresolvable = "x" * 64 + ".invalid"
        cases = [
            ("127.0.0.1", closed.getsockname()[1],
             ["failed!"], b"Connect(): Connection refused\n"),
            (unresolvable, 25,
             ["error during sending mails to recipient(s): ", "list error in line 0."],
             b""),
        ]
        for host, port, lines, stderr in cases:
            with self.subTest(host=host):
                ws = self.workspace(port, smtphost=host)
                result = self.run_program(ws, "kelvar@example.test", "-fletter.txt")
                end, entry = queued(ws, result, 1, 1)
                self.assertEqual(result.stdout.decode(), text(
                    BANNER, "using smtp server %s, email address ann@example.org." % host,
                    "mailing to kelvar@example.test via smtp host %s..." % host,
                    *lines) + end)
                self.assertEqual(result.stderr, stderr)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(ws.queued_text(entry), LETTER)
                self.assertFalse(ws.message_file.exists())

    def test_no_smtp_host_and_no_terminal(self):
        for config in ["[global]\nmyemail=ann@example.org\nsmtphost=\n",
                       "[global]\nmyemail=ann@example.org\n"]:
            with self.subTest(config=config):
                with Workspace(config_text=config) as ws:
                    ws.write("letter.txt", LETTER)
                    result = ws.run("kelvar@example.test", "-fletter.txt", timeout=30)
                    self.assertEqual(result.stdout.decode(), text(
                        BANNER, "using smtp server , email address ann@example.org.",
                        "no smtp host specified.",
                        "please give one or <return> to abort: ",
                        "aborting... message kept in %s." % ws.message_file, "done."))
                    self.assertEqual(result.returncode, 1)
                    # Only a delivered message is deleted.
                    self.assertEqual(ws.message_file.read_bytes(), LETTER)


if __name__ == "__main__":
    unittest.main()
