"""The progress line of a long delivery: shown and rewritten in place on a
terminal once the transfer has run for more than a second, cleared before the
next line, and never written when standard output is not a terminal.

Run: cd tests/e2e && QUILLPOST=<binary> /usr/bin/python3 -m unittest -v test_progress
"""

import re
import unittest

import pexpect

from harness import Workspace
from support.scripted_server import Answer, Hold, ReadData, ScriptedSmtpServer, Send

RECIPIENT = "kelvar@example.test"
# Large enough that the socket buffers fill while the server holds back.
BIG = b"".join(b"line %07d of a long log file\n" % i for i in range(400000))


def slow_server():
    """Reads nothing of the data for a while, so the transfer takes seconds."""
    return ScriptedSmtpServer([Send("220 ready"), Answer("250 hello"), Answer("250 ok"),
                               Answer("250 ok"), Answer("354 go"), Hold(2.5), ReadData(),
                               Send("250 queued"), Answer("221 bye")], max_seconds=60).start()


class ProgressTest(unittest.TestCase):
    def workspace(self, port):
        ws = Workspace({"myemail": "ann@example.org", "myhost": "client.example",
                        "smtphost": "127.0.0.1", "smtpport": port, "timeout": 30})
        self.addCleanup(ws.cleanup)
        ws.write("big.txt", BIG)
        return ws

    def test_shown_on_a_terminal_and_cleared_before_the_next_line(self):
        server = slow_server()
        self.addCleanup(server.stop)
        ws = self.workspace(server.port)
        child = ws.spawn_on_terminal(RECIPIENT, "-sBig", "-fbig.txt", timeout=60)
        self.addCleanup(child.close, force=True)
        child.expect(pexpect.EOF)
        out = child.before.decode("latin-1")
        child.close()
        self.assertEqual(child.exitstatus, 0, out)
        shown = re.findall(r"\rsent (\d+\.\d) MB of (\d+\.\d) MB, \d+\.\d MB/s", out)
        self.assertTrue(shown, out)
        self.assertTrue(all(total == "%.1f" % (len(BIG) / 1e6) for _, total in shown))
        # Cleared: blanks over the line, back to its start, then the result line.
        self.assertRegex(out, r"MB/s *\r +\rsuccessful\.\r\n")

    def test_never_written_when_output_is_not_a_terminal(self):
        server = slow_server()
        self.addCleanup(server.stop)
        ws = self.workspace(server.port)
        result = ws.run(RECIPIENT, "-sBig", "-fbig.txt", timeout=60)
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertNotIn(b"\r", result.stdout)
        self.assertNotIn(b"sent ", result.stdout)
        self.assertTrue(result.stdout.endswith(b"sending to %s...\nsuccessful.\ndone.\n"
                                               % RECIPIENT.encode()))


if __name__ == "__main__":
    unittest.main()
