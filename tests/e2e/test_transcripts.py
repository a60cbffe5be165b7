"""Smoke tests of whole SMTP transcripts of the built program against a
scripted server over a real socket: a plain send, a refused greeting, a server
that closes mid-data and silent servers given up after the time limit. The
dialogue's cases in detail (refusals, data transparency) are transcript tables
run in-process over a scripted stream (tests/delivery_test.cc).

Run: cd tests/e2e && QUILLPOST=<binary> /usr/bin/python3 -m unittest -v test_transcripts
"""

import re
import time
import unittest

from harness import BANNER, server_workspace
from support.scripted_server import (Answer, Close, ReadData, ReadLine,
                                     ScriptedSmtpServer, Send, Silent,
                                     standard_session)

SETTINGS_LINE = "using smtp server 127.0.0.1, email address ann@example.org."
HELO = b"EHLO client.example\r\n"
ENVELOPE = (HELO + b"MAIL FROM:<ann@example.org>\r\n"
            b"RCPT TO:<kelvar@example.test>\r\nDATA\r\n")
LETTER = b"Dear Kelvar,\nall is well.\n"
LETTER_ON_WIRE = b"Dear Kelvar,\r\nall is well.\r\n"
# The program's own header as sent; Date and Message-ID vary from run to run.
OWN_HEADER = (b"From: ann@example.org\r\nTo: kelvar@example.test\r\nSubject: Hi\r\n"
              b"Date: <date>\r\nMessage-ID: <id>\r\nMIME-Version: 1.0\r\n"
              b"Content-Type: text/plain; charset=us-ascii\r\nContent-Transfer-Encoding: 7bit\r\n"
              b"\r\n")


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
        ws = server_workspace(self, server.port, {"letter.txt": body, **(files or {})},
                              timeout=timeout, **changes)
        result = ws.run("kelvar@example.test", "-fletter.txt", *words, timeout=30)
        server.wait(30)
        return ws, result, server

    def expected_stdout(self, ws, *lines, ok=False, result=None):
        """The whole output; a failed run's ends by queueing the message as the entry that
        `result` names."""
        head = text(BANNER, SETTINGS_LINE,
                    "mailing to kelvar@example.test via smtp host 127.0.0.1...",
                    "connected to: 127.0.0.1 (127.0.0.1)...", *lines)
        if ok:
            return head + text("successful.", "done.")
        entry = (ws.queued(result.stdout) or (0, 0, "<no entry>"))[2]
        return head + text(
            "failed!", "",
            "Aborting program, reason: mail not sent to 1 of 1 recipients, queued as %s."
            % entry)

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
            ws, "server refused: 554 5.3.2 not now", result=result))
        self.assertEqual(result.returncode, 1)
        self.assertEqual(server.received, b"QUIT\r\n")
        self.assertEqual(ws.queued_text(ws.queued(result.stdout)[2]), LETTER)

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
                    ws, "sending to kelvar@example.test...", result=result))
                self.assertEqual(result.returncode, 1)
                self.assertTrue(server.received.startswith(ENVELOPE + b"From: "))
                self.assertEqual(ws.queued_text(ws.queued(result.stdout)[2]), body)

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
                self.assertEqual(result.stdout.decode(), self.expected_stdout(ws, *lines, result=result))
                self.assertEqual(result.stderr, b"Recv(): Connection timed out\n")
                self.assertEqual(result.returncode, 1)
                self.assertEqual(masked(server.received), sent)

if __name__ == "__main__":
    unittest.main()
