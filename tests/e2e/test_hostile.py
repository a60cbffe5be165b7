"""quillpost against servers that misbehave: silence, trickles, cut connections, huge or
binary replies, malformed reply codes, answers that come too early.

Whatever the server does, a run ends within the network time limit (plus a margin), tells
the truth ("successful." and exit 0 only when the server accepted the message with 250
after the end of the data; else "failed!" and exit 1 with the message file kept) and never
dies of a signal.

Run: cd tests/e2e && QUILLPOST=<binary> /usr/bin/python3 -m unittest -v test_hostile
"""

import pathlib
import resource
import signal
import subprocess
import time
import unittest

from harness import BINARY, Workspace, lines, sanitizers_of
from support.scripted_server import (Answer, Close, ReadData, ReadLine,
                                     ScriptedSmtpServer, Send, SendSlowly,
                                     Silent, Step)

TIMEOUT = 2            # the `timeout` setting of every run here
MARGIN = 3             # wall-time allowance above it
RECIPIENT = "kelvar@example.org"
LETTER = b"Dear Kelvar,\n.a line that starts with a dot\nbye\n"
LETTER_ON_WIRE = b"Dear Kelvar,\r\n..a line that starts with a dot\r\nbye\r\n.\r\n"

# Far more than the socket buffers of both ends hold, so the client is still writing
# when a server stops reading.
BIG_LETTER = b"".join(b"line %07d of a long letter\n" % i for i in range(320000))
# Small enough for the scripted server to drain quickly, large enough to span many writes.
MID_LETTER = BIG_LETTER[:200000]

# AddressSanitizer reserves its shadow memory as data: under a bound on the heap a sanitized
# program cannot start, so such a build runs unbounded and only the bytes read are checked.
SANITIZED = bool(sanitizers_of(pathlib.Path(BINARY).parent))


class Flood(Step):
    """Send `line` again and again, as fast as the client takes it, until the client goes or
    `limit` bytes went out."""

    def __init__(self, line, limit):
        self.line = line.encode()
        self.limit = limit

    def run(self, s):
        block = self.line * (65536 // len(self.line))
        for _ in range(self.limit // len(block)):
            s.send(block)


def up_to_data(greeting="220 ready"):
    """Greeting and envelope, all accepted, up to the 354 that invites the data."""
    return [Send(greeting), Answer("250 hello"), Answer("250 sender ok"),
            Answer("250 recipient ok"), Answer("354 send the data")]


def accepted_after(steps, data_reply="250 queued"):
    # The reply to QUIT confirms that every reply before it was in its place.
    return steps + [ReadData(), Send(data_reply), Answer("221 bye")]


class HostileServerTest(unittest.TestCase):

    def deliver(self, script, letter=LETTER, heap=None, **settings):
        """One run with -f against the scripted server, with `heap` bytes of memory at most
        when given; returns (result, seconds, server, workspace). The server is done when this
        returns."""
        server = ScriptedSmtpServer(script, max_seconds=20, accept_timeout=20)
        self.addCleanup(server.stop)
        server.start()
        ws = Workspace({"myemail": "ann@example.org", "myhost": "client.example",
                        "smtphost": "127.0.0.1", "smtpport": server.port,
                        "timeout": TIMEOUT, **settings})
        self.addCleanup(ws.cleanup)
        ws.write("letter.txt", letter)

        def bounded():
            if heap is not None and not SANITIZED:
                resource.setrlimit(resource.RLIMIT_DATA, (heap, heap))

        start = time.monotonic()
        result = subprocess.run([BINARY, RECIPIENT, "-sHostile", "-fletter.txt"], cwd=ws.root,
                                env=ws.env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                timeout=60, start_new_session=True, preexec_fn=bounded)
        seconds = time.monotonic() - start
        server.wait(30)
        return result, seconds, server, ws

    def assert_ended_in_time(self, result, seconds):
        self.assertGreaterEqual(
            result.returncode, 0,
            "killed by %s" % (signal.Signals(-result.returncode).name
                              if result.returncode < 0 else ""))
        self.assertLess(seconds, TIMEOUT + MARGIN, "the run outlived its time limit")

    def assert_failed(self, result, seconds, ws, letter=LETTER):
        self.assert_ended_in_time(result, seconds)
        out = lines(result.stdout)
        self.assertEqual(result.returncode, 1, result.stdout)
        self.assertIn("failed!", out)
        self.assertNotIn("successful.", out)
        # The message waits in the queue, and only there.
        queued = ws.queued(result.stdout)
        self.assertIsNotNone(queued, result.stdout)
        self.assertEqual(queued[:2], (1, 1))
        self.assertEqual(ws.queued_text(queued[2]), letter)
        self.assertEqual(sorted(p.name for p in ws.temp.iterdir()), [])

    def assert_delivered(self, result, seconds, server, ws):
        self.assert_ended_in_time(result, seconds)
        out = lines(result.stdout)
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertIn("successful.", out)
        self.assertNotIn("failed!", out)
        self.assertEqual(len(server.data), 1)
        self.assertTrue(server.data[0].endswith(LETTER_ON_WIRE))
        self.assertEqual(server.commands[:4], [
            "EHLO client.example", "MAIL FROM:<ann@example.org>",
            "RCPT TO:<%s>" % RECIPIENT, "DATA"])
        self.assertTrue(server.received.endswith(b"QUIT\r\n"))
        self.assertEqual(sorted(p.name for p in ws.temp.iterdir()), [])

    # ------------------------------------------------------------ time limits

    def test_silent_and_trickling_servers_fail_within_the_time_limit(self):
        # A trickle sends each byte well inside the limit of one read: only a limit on the
        # whole reply ends it.
        cases = [
            ("never answers the greeting", [Silent()], b""),
            ("trickles the greeting a byte at a time",
             [SendSlowly("220 " + "x" * 200, 0.4)], b""),
            ("trickles endless continuation lines to RCPT TO",
             [Send("220 ready"), Answer("250 hello"), Answer("250 sender ok"),
              ReadLine(), SendSlowly("250-still thinking\r\n" * 50, 0.2)], None),
            ("never answers the end of the data", up_to_data() + [ReadData(), Silent()],
             None),
            ("trickles the reply to the end of the data",
             up_to_data() + [ReadData(), SendSlowly("250 " + "q" * 200, 0.4)], None),
        ]
        for name, script, wire in cases:
            with self.subTest(name):
                result, seconds, server, ws = self.deliver(script)
                self.assert_failed(result, seconds, ws)
                self.assertIn(b"Connection timed out", result.stderr)
                if wire is not None:
                    # An unreadable greeting is a failed read: nothing is sent at all.
                    self.assertEqual(server.received, wire)

    # ------------------------------------------------------- cut connections

    def test_connection_cut_midway_fails(self):
        cases = [
            ("closes right after the greeting", [Send("220 ready"), Close()], LETTER),
            ("closes inside the greeting line", [Send(b"220 rea"), Close()], LETTER),
            ("closes inside a reply of several lines",
             [Send("220 ready"), ReadLine(), Send(b"250-first\r\n250-sec"), Close()],
             LETTER),
            ("closes while the data is still coming",
             up_to_data() + [ReadLine(), ReadLine(), Close()], BIG_LETTER),
            ("resets while the data is still coming",
             up_to_data() + [ReadLine(), ReadLine(), Close(reset=True)], BIG_LETTER),
            ("closes inside the end-of-data reply",
             up_to_data() + [ReadData(), Send(b"250 queu"), Close()], LETTER),
            ("closes after the data without a reply",
             up_to_data() + [ReadData(), Close()], LETTER),
            ("refuses while the data is still coming, then resets",
             up_to_data() + [ReadLine(), Send("554 no thanks"), Close(reset=True)],
             BIG_LETTER),
        ]
        for name, script, letter in cases:
            with self.subTest(name):
                result, seconds, server, ws = self.deliver(script, letter)
                self.assert_failed(result, seconds, ws, letter)

    # ------------------------------------------------- big and many-line replies

    def test_long_and_many_line_replies_are_delivered(self):
        long600 = "x" * 596
        long100k = "y" * 100000
        cases = [
            ("600-character lines in every reply",
             accepted_after([Send("220 " + long600), Answer("250 " + long600),
                             Answer("250 " + long600), Answer("250 " + long600),
                             Answer("354 " + long600)], "250 " + long600)),
            ("100,000-character greeting and end-of-data reply",
             accepted_after(up_to_data("220 " + long100k), "250 " + long100k)),
            ("1,000 lines, the most a reply holds, in greeting, EHLO and end-of-data replies",
             accepted_after(
                 [Send("220-greetings\r\n" * 999 + "220 ready"),
                  Answer("250-hello\r\n" * 999 + "250 hello"),
                  Answer("250 sender ok"), Answer("250 recipient ok"),
                  Answer("354 send the data")],
                 "250-stored\r\n" * 999 + "250 queued")),
            ("one continuation line of 100,000 characters",
             accepted_after(up_to_data("220-" + long100k + "\r\n220 ready"))),
        ]
        for name, script in cases:
            with self.subTest(name):
                result, seconds, server, ws = self.deliver(script)
                self.assert_delivered(result, seconds, server, ws)

    def test_refusal_at_the_end_of_a_huge_reply_fails(self):
        cases = [
            ("1,000 lines ending in 554",
             up_to_data() + [ReadData(), Send("250-fine\r\n" * 999 + "554 rejected"),
                             Answer("250 reset")], "554 rejected", 1),
            ("a refusal of 100,000 characters to RCPT TO",
             [Send("220 ready"), Answer("250 hello"), Answer("250 sender ok"),
              Answer("550 " + "z" * 100000), Answer("250 reset")], "550 zzz", 0),
        ]
        for name, script, refusal, data_blocks in cases:
            with self.subTest(name):
                result, seconds, server, ws = self.deliver(script)
                self.assert_failed(result, seconds, ws)
                refused = [line for line in lines(result.stdout)
                           if line.startswith("server refused: ")]
                self.assertEqual(len(refused), 1, result.stdout)
                self.assertTrue(refused[0].startswith("server refused: " + refusal))
                self.assertTrue(server.received.endswith(b"RSET\r\nQUIT\r\n"))
                self.assertEqual(len(server.data), data_blocks)

    def test_a_reply_without_end_takes_no_memory_without_end(self):
        # Continuation lines as fast as the client reads them, in the greeting and in the
        # reply to RCPT TO: past a reply's bounds the session ends as out of step. The run
        # has a heap of 32 MiB: lines kept without bound would break through it at once.
        line = "250-" + "x" * 120 + "\r\n"
        cases = [
            ("greeting", [Send("220-" + "x" * 120), Flood(line, 64 << 20)]),
            ("reply to RCPT TO",
             [Send("220 ready"), Answer("250 hello"), Answer("250 sender ok"), ReadLine(),
              Flood(line, 64 << 20)]),
        ]
        for name, script in cases:
            with self.subTest(name):
                result, seconds, server, ws = self.deliver(script, heap=32 << 20)
                self.assert_failed(result, seconds, ws)
                self.assertEqual(result.stderr, b"")
                # The client read no more than a reply holds before it went.
                self.assertLess(len(server.sent), 4 << 20)

    def test_a_trickled_tls_handshake_fails_within_the_time_limit(self):
        # A byte of a TLS record now and then: each read is within the limit, the handshake
        # as a whole is not.
        script = [SendSlowly(b"\x16\x03\x03" + b"\x00" * 60, 0.5)]
        result, seconds, server, ws = self.deliver(script, tls="implicit")
        self.assert_failed(result, seconds, ws)
        self.assertTrue(any(line.startswith("TLS: ") for line in lines(result.stdout)),
                        result.stdout)

    # ---------------------------------------------------------- binary bytes

    def test_binary_refusals_fail(self):
        cases = [
            ("greeting of binary bytes", [Send(b"\x00\xff\xfe\x01\x80junk\r\n"), ReadLine()]),
            ("binary refusal to RCPT TO",
             [Send("220 ready"), Answer("250 hello"), Answer("250 sender ok"),
              Answer(b"5\xff0 \x01\x02\x7f\r\n"), Answer("250 reset")]),
            ("binary bytes for the end-of-data reply",
             up_to_data() + [ReadData(), Send(b"\xff\xfe\x00\x80\r\n"),
                             Answer("250 reset")]),
        ]
        for name, script in cases:
            with self.subTest(name):
                result, seconds, server, ws = self.deliver(script)
                self.assert_failed(result, seconds, ws)
                self.assertTrue(server.received.endswith(b"QUIT\r\n"))

    def test_binary_text_in_accepting_replies_is_delivered(self):
        junk = b"\x01\x02\x1b\x7f\x80\xc3\x28\xfe\xff"
        cases = [
            ("binary text after 220 and in a continuation line",
             accepted_after([Send(b"220-" + junk + b"\r\n220 ready " + junk + b"\r\n"),
                             Answer("250 hello"), Answer("250 sender ok"),
                             Answer("250 recipient ok"), Answer("354 send the data")])),
            ("binary text and a NUL after 250 at the end of the data",
             up_to_data() + [ReadData(), Send(b"250 queued " + junk + b"\x00 tail\r\n"),
                             Answer("221 bye")]),
        ]
        for name, script in cases:
            with self.subTest(name):
                result, seconds, server, ws = self.deliver(script)
                self.assert_delivered(result, seconds, server, ws)

    # ----------------------------------------------------- malformed codes

    def test_reply_codes_that_are_not_three_digits_fail(self):
        for reply in ["25 queued", "2500 queued", "250queued", "2x0 queued", " 250 queued",
                      "+25 queued", "queued", ""]:
            with self.subTest("end-of-data reply %r" % reply):
                script = up_to_data() + [ReadData(), Send(reply), Answer("250 reset")]
                result, seconds, server, ws = self.deliver(script)
                self.assert_failed(result, seconds, ws)
                self.assertIn("server refused: " + reply, lines(result.stdout))
                self.assertTrue(server.received.endswith(b"RSET\r\nQUIT\r\n"))
        for reply in ["22 ready", "2200 ready", "ready"]:
            with self.subTest("greeting %r" % reply):
                result, seconds, server, ws = self.deliver([Send(reply), ReadLine()])
                self.assert_failed(result, seconds, ws)
                self.assertIn("server refused: " + reply, lines(result.stdout))
                self.assertEqual(server.received, b"QUIT\r\n")

    # --------------------------------------------------------- early answers

    def test_replies_sent_ahead_of_their_commands_are_out_of_step(self):
        # Every reply is already waiting when its command goes out: a reply that came before
        # its command cannot be told from one never asked for, so the session ends before any
        # text goes out.
        script = [Send("220 ready\r\n250 hello\r\n250 sender ok\r\n250 recipient ok\r\n"
                       "354 send the data"),
                  ReadLine(), ReadLine()]
        result, seconds, server, ws = self.deliver(script)
        self.assert_failed(result, seconds, ws)
        self.assertIn("server answered out of step: 250 recipient ok", lines(result.stdout))
        self.assertNotIn(b"Dear Kelvar", server.received)

    def test_refusal_sent_before_the_data_is_complete_fails(self):
        script = up_to_data() + [ReadLine(), Send("554 too much"), ReadData(),
                                 Answer("250 reset")]
        result, seconds, server, ws = self.deliver(script, MID_LETTER)
        self.assert_failed(result, seconds, ws, MID_LETTER)
        self.assertIn("server refused: 554 too much", lines(result.stdout))
        # The refusal is read only after the whole data went out, so the dialogue stays
        # in step: the next command is RSET.
        self.assertTrue(server.received.endswith(b"RSET\r\nQUIT\r\n"))


if __name__ == "__main__":
    unittest.main()
