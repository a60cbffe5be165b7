"""Whole SMTP transcripts of the built program against a scripted server:
every byte the client sends is compared, for unusual replies, broken and
silent servers, and the transparency of the message data.

Run: cd tests/e2e && QUILLPOST=<binary> /usr/bin/python3 -m unittest -v test_transcripts
"""

import re
import time
import unittest

from harness import BANNER, Workspace
from support.scripted_server import (Answer, Close, ReadData, ReadLine,
                                     ScriptedSmtpServer, Send, Silent,
                                     standard_session)

SETTINGS_LINE = "using smtp server 127.0.0.1, email address ann@example.org."
HELO = b"HELO client.example\r\n"
ENVELOPE = (HELO + b"MAIL FROM:<ann@example.org>\r\n"
            b"RCPT TO:<kelvar@example.test>\r\nDATA\r\n")
LETTER = b"Dear Kelvar,\nall is well.\n"
LETTER_ON_WIRE = b"Dear Kelvar,\r\nall is well.\r\n"
# The program's own header as sent; Date and Message-ID vary from run to run.
OWN_HEADER = (b"From: ann@example.org\r\nTo: kelvar@example.test\r\nSubject: Hi\r\n"
              b"Date: <date>\r\nMessage-ID: <id>\r\n\r\n")


def text(*lines):
    return "".join(line + "\n" for line in lines)


def masked(wire):
    """The client's bytes with the varying Date and Message-ID values masked."""
    wire = re.sub(rb"\r\nDate: [^\r\n]*\r\n", b"\r\nDate: <date>\r\n", wire)
    return re.sub(rb"\r\nMessage-ID: <[^<>@\s]+@client\.example>\r\n",
                  b"\r\nMessage-ID: <id>\r\n", wire)


class TranscriptTest(unittest.TestCase):
    def converse(self, script, body=LETTER, words=("-sHi",), files=None, timeout=5,
                 **changes):
        """Runs the program against `script`, with `files` in its directory and
        `changes` to its settings; returns (workspace, result, server)."""
        server = ScriptedSmtpServer(script, max_seconds=20, accept_timeout=20).start()
        self.addCleanup(server.stop)
        values = {"myemail": "ann@example.org", "myhost": "client.example",
                  "smtphost": "127.0.0.1", "smtpport": server.port, "timeout": timeout}
        values.update(changes)
        ws = Workspace(values)
        self.addCleanup(ws.cleanup)
        ws.write("letter.txt", body)
        for name, content in (files or {}).items():
            ws.write(name, content)
        result = ws.run("kelvar@example.test", "-fletter.txt", *words, timeout=30)
        server.wait(30)
        return ws, result, server

    def expected_stdout(self, ws, *lines, ok=False):
        head = text(BANNER, SETTINGS_LINE,
                    "mailing to kelvar@example.test via smtp host 127.0.0.1...",
                    "connected to: 127.0.0.1 (127.0.0.1)...", *lines)
        if ok:
            return head + text("successful.", "done.")
        return head + text(
            "failed!", "",
            "Aborting program, reason: mail not sent, message kept in %s." % ws.message_file)

    def test_multi_line_greeting(self):
        script = standard_session(
            greeting="220-mx.example.test ESMTP\r\n220-no spam, please\r\n220 ready")
        ws, result, server = self.converse(script)
        self.assertEqual(result.stdout.decode(), self.expected_stdout(
            ws, "sending to kelvar@example.test...", ok=True))
        self.assertEqual(result.returncode, 0)
        self.assertEqual(masked(server.received),
                         ENVELOPE + OWN_HEADER + LETTER_ON_WIRE + b".\r\nQUIT\r\n")

    def test_refused_greeting_sends_only_quit(self):
        ws, result, server = self.converse(
            [Send("554-mx.example.test\r\n554 5.3.2 not now"), ReadLine(), Close()])
        self.assertEqual(result.stdout.decode(), self.expected_stdout(
            ws, "server refused: 554 5.3.2 not now"))
        self.assertEqual(result.returncode, 1)
        self.assertEqual(server.received, b"QUIT\r\n")
        self.assertEqual(ws.message_file.read_bytes(), LETTER)

    def test_refusals_are_followed_by_reset(self):
        ok = [Answer("250 hello"), Answer("250 sender ok"),
              Answer("250 recipient ok"), Answer("354 go ahead")]
        stuffed_data = OWN_HEADER + LETTER_ON_WIRE + b".\r\n"
        commands = [HELO, b"MAIL FROM:<ann@example.org>\r\n",
                    b"RCPT TO:<kelvar@example.test>\r\n", b"DATA\r\n"]
        cases = [
            # (refused step, reply given, line shown)
            (0, "501 5.5.4 bad helo", "501 5.5.4 bad helo"),
            (1, "553 5.1.8 sender refused", "553 5.1.8 sender refused"),
            (2, "550-5.1.1 no such user\r\n550 5.1.1 try another", "550 5.1.1 try another"),
            (3, "554 5.5.1 no valid recipients", "554 5.5.1 no valid recipients"),
            (4, "554 5.7.1 message refused", "554 5.7.1 message refused"),
        ]
        for step, reply, shown in cases:
            with self.subTest(step=step, reply=reply):
                if step < 4:
                    script = ok[:step] + [Answer(reply)]
                    sent = b"".join(commands[:step + 1])
                else:
                    script = ok + [ReadData(), Send(reply)]
                    sent = ENVELOPE + stuffed_data
                script += [Answer("250 reset"), ReadLine(), Close()]
                ws, result, server = self.converse([Send("220 ready")] + script)
                self.assertEqual(result.stdout.decode(), self.expected_stdout(
                    ws, "sending to kelvar@example.test...", "server refused: " + shown))
                self.assertEqual(result.returncode, 1)
                self.assertEqual(masked(server.received), sent + b"RSET\r\nQUIT\r\n")
                self.assertEqual(ws.message_file.read_bytes(), LETTER)

    def test_server_closing_during_data(self):
        # Large enough that the client is still writing when the server goes.
        body = b"".join(b"line %06d of a long letter\n" % i for i in range(40000))
        for reset in (False, True):
            with self.subTest(reset=reset):
                script = [Send("220 ready"), Answer("250 hello"), Answer("250 ok"),
                          Answer("250 ok"), Answer("354 go ahead"), ReadLine(),
                          Close(reset=reset)]
                ws, result, server = self.converse(script, body=body)
                self.assertEqual(result.stdout.decode(), self.expected_stdout(
                    ws, "sending to kelvar@example.test..."))
                self.assertEqual(result.returncode, 1)
                self.assertTrue(server.received.startswith(ENVELOPE + b"From: "))
                self.assertEqual(ws.message_file.read_bytes(), body)

    def test_silent_server_is_given_up_after_the_timeout(self):
        cases = [
            ("no greeting", [Silent()], [], b""),
            ("no reply to the end of data",
             standard_session()[:6] + [Silent()],
             ["sending to kelvar@example.test..."],
             ENVELOPE + OWN_HEADER + LETTER_ON_WIRE + b".\r\n"),
        ]
        for name, script, lines, sent in cases:
            with self.subTest(name):
                started = time.monotonic()
                ws, result, server = self.converse(script, timeout=2)
                elapsed = time.monotonic() - started
                self.assertLess(elapsed, 10)
                self.assertEqual(result.stdout.decode(), self.expected_stdout(ws, *lines))
                self.assertEqual(result.stderr, b"Recv(): Connection timed out\n")
                self.assertEqual(result.returncode, 1)
                self.assertEqual(masked(server.received), sent)

    def test_data_transparency(self):
        cases = [
            # (name, message file, data after DATA up to the end line, with -h)
            ("end line inside", b"one\r\n.\r\ntwo\r\n", b"one\r\n..\r\ntwo\r\n.\r\n"),
            ("no final line end", b"first\nlast", b"first\r\nlast\r\n.\r\n"),
            ("empty body", b"", b".\r\n"),
            ("only a dot", b".\n", b"..\r\n.\r\n"),
            ("leading dots", b".hidden\n..two\nmid.dle\n",
             b"..hidden\r\n...two\r\nmid.dle\r\n.\r\n"),
            ("lone CR and LF", b"a\rb\nc\r\n\r.\r", b"a\r\nb\r\nc\r\n\r\n..\r\n.\r\n"),
            ("CR before CR LF", b"x\r\r\ny", b"x\r\n\r\ny\r\n.\r\n"),
            ("a dot as the last byte", b"text\n.", b"text\r\n..\r\n.\r\n"),
            ("Ctrl+Z is text like any other byte", b"kept\r\n.\x1a\r\nsent\r\n",
             b"kept\r\n..\x1a\r\nsent\r\n.\r\n"),
            ("8-bit and NUL", b"caf\xc3\xa9 \xff\x00\xe9\n", b"caf\xc3\xa9 \xff\x00\xe9\r\n.\r\n"),
        ]
        for name, body, data in cases:
            with self.subTest(name):
                # With -h the message file follows DATA directly.
                ws, result, server = self.converse(standard_session(), body=body,
                                                   words=("-h",))
                self.assertEqual(result.returncode, 0, result.stdout)
                self.assertEqual(server.received, ENVELOPE + data + b"QUIT\r\n")

    def test_data_transparency_of_own_lines(self):
        cases = [
            # (name, message file, settings and files, data after DATA)
            ("empty body", b"", {}, OWN_HEADER + b".\r\n"),
            ("dots in header and footer lines", b"body",
             {"header": "head.txt", "footer": "foot.txt",
              "files": {"head.txt": b".X-Dot: 1\n", "foot.txt": b".\n.sig"}},
             OWN_HEADER[:-2] + b"..X-Dot: 1\r\n\r\nbody\r\n\r\n..\r\n..sig\r\n.\r\n"),
        ]
        for name, body, changes, data in cases:
            with self.subTest(name):
                ws, result, server = self.converse(standard_session(), body=body, **changes)
                self.assertEqual(result.returncode, 0, result.stdout)
                self.assertEqual(masked(server.received), ENVELOPE + data + b"QUIT\r\n")


if __name__ == "__main__":
    unittest.main()
