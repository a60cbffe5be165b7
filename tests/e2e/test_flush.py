"""--flush at scale: every entry over one session, an entry's refusal beside others' success, a
session broken in the middle, entries past their lifetime, and two flushes at once.

Run: cd tests/e2e && QUILLPOST=<binary> /usr/bin/python3 -m unittest -v test_flush
"""

import re
import subprocess
import time
import unittest

from harness import BINARY, lines, recording_server, server_workspace
from support.aiosmtpd_server import RecordingSmtpServer
from support.scripted_server import Answer, Close, ReadData, ReadLine, ScriptedSmtpServer, Send

LETTER = b"Dear all,\nthe meeting moves to Tuesday.\n"


class FlushTest(unittest.TestCase):
    def queue_while_down(self, messages):
        """A workspace whose queue holds one entry per list of recipients in `messages`, queued
        while nothing listened on the port; returns (workspace, port, entry names)."""
        down = RecordingSmtpServer().start()
        port = down.port
        down.stop()
        ws = server_workspace(self, port)
        names = []
        for i, recipients in enumerate(messages):
            ws.write("letter.txt", LETTER + b"number %d\n" % i)
            ws.write("list", "".join(r + "\n" for r in recipients))
            result = ws.run("@list", "-sMeeting %d" % i, "-fletter.txt")
            names.append(ws.queued(result.stdout)[2])
        return ws, port, names

    def test_every_entry_goes_over_one_session(self):
        messages = [["m%d-a@example.test" % i, "m%d-b@example.test" % i] for i in range(8)]
        ws, port, names = self.queue_while_down(messages)
        server = recording_server(self, port=port)
        flush = ws.run("--flush", timeout=60)
        self.assertEqual(flush.returncode, 0, flush.stdout)
        self.assertEqual(server.connection_count, 1)
        self.assertEqual(server.copies(), {r: 1 for m in messages for r in m})
        self.assertEqual(ws.queue_entries(), [])
        out = lines(flush.stdout)
        for name in names:
            self.assertIn("%s: delivered to every recipient, removed." % name, out)
        # Each entry went out as it was queued: its own text and subject.
        texts = {m.rcpt_tos[0]: m.data for m in server.messages}
        self.assertIn(b"Subject: Meeting 3\r\n", texts["m3-a@example.test"])
        self.assertTrue(texts["m3-a@example.test"].endswith(b"number 3\r\n"))

    def test_a_refusal_for_good_beside_entries_that_succeed(self):
        messages = [["a@example.test"], ["b@example.test", "gone@example.test"],
                    ["c@example.test"]]
        ws, port, names = self.queue_while_down(messages)
        server = recording_server(self, port=port, refuse_rcpt={"gone@example.test"})
        flush = ws.run("--flush", timeout=60)
        # Nothing is left to retry: the refused one stays, listed, never retried.
        self.assertEqual(flush.returncode, 0, flush.stdout)
        self.assertIn("%s: delivered to 1, 0 to retry, 1 refused for good." % names[1],
                      lines(flush.stdout))
        self.assertEqual(server.copies(), {"a@example.test": 1, "b@example.test": 1,
                                          "c@example.test": 1})
        self.assertEqual(ws.queue_entries(), [names[1]])
        again = ws.run("--flush", timeout=60)
        self.assertEqual(again.returncode, 0, again.stdout)
        self.assertEqual(server.connection_count, 1)  # nothing to retry: no session at all

    def test_a_session_broken_in_the_middle_and_the_next_flush(self):
        messages = [["a@example.test"], ["b@example.test"], ["c@example.test"]]
        ws, port, names = self.queue_while_down(messages)
        # A server that takes the first message and goes in the middle of the second; opened
        # again, it is gone.
        script = [Send("220 ready"), Answer("250 hello"), Answer("250 ok"), Answer("250 ok"),
                  Answer("354 go"), ReadData(), Send("250 queued"), Answer("250 ok"),
                  Answer("250 ok"), Answer("354 go"), ReadLine(), Close()]
        broken = ScriptedSmtpServer(script, max_seconds=20, port=port).start()
        self.addCleanup(broken.stop)
        flush = ws.run("--flush", timeout=60)
        broken.wait(30)
        self.assertEqual(flush.returncode, 1, flush.stdout)
        self.assertEqual(len(ws.queue_entries()), 3 - 1, flush.stdout)
        self.assertIn("2 recipient(s) left to retry.", lines(flush.stdout))
        broken.stop()

        server = recording_server(self, port=port)
        again = ws.run("--flush", timeout=60)
        self.assertEqual(again.returncode, 0, again.stdout)
        self.assertEqual(sorted(server.copies()), ["b@example.test", "c@example.test"])
        self.assertEqual(ws.queue_entries(), [])

    def test_an_entry_past_its_lifetime_is_kept_but_no_longer_retried(self):
        ws, port, names = self.queue_while_down([["old@example.test"], ["new@example.test"]])
        # Queued six days ago, by its description: a lifetime of five has run out.
        meta = ws.queue_dir / (names[0] + ".meta")
        meta.write_text(re.sub(r"(?m)^queued \d+$", "queued %d" % (time.time() - 6 * 86400),
                               meta.read_text()))
        listing = ws.run("--queue").stdout.decode()
        self.assertIn("%s, queued 6d 0h ago, expired (no longer retried):" % names[0], listing)
        self.assertIn("  old@example.test: ", listing)
        self.assertIn("(expired)", listing)

        server = recording_server(self, port=port)
        flush = ws.run("--flush", timeout=60)
        self.assertEqual(flush.returncode, 0, flush.stdout)
        self.assertIn("flushing %s: expired, not retried." % names[0], lines(flush.stdout))
        self.assertEqual(server.copies(), {"new@example.test": 1})
        self.assertEqual(ws.queue_entries(), [names[0]])
        dropped = ws.run("--drop", names[0])
        self.assertEqual(dropped.returncode, 0, dropped.stdout)
        self.assertEqual(ws.queue_entries(), [])

    def test_two_flushes_at_once_never_send_twice(self):
        messages = [["r%d@example.test" % i] for i in range(6)]
        ws, port, names = self.queue_while_down(messages)
        # The server holds its reply to the first message until both flushes are under way.
        server = recording_server(self, port=port, hold_data_for={"r0@example.test"})
        first = subprocess.Popen([BINARY, "--flush"], cwd=ws.root, env=ws.env(),
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 start_new_session=True)
        self.addCleanup(lambda: first.poll() is None and first.kill())
        server.wait_for_held(1)
        second = ws.run("--flush", timeout=60)
        # Every entry is the first flush's: the second skips them and has nothing left to do.
        self.assertEqual(second.returncode, 0, second.stdout)
        self.assertEqual(lines(second.stdout).count("nothing left to retry."), 1)
        for name in names:
            self.assertIn("flushing %s: in use by another run, skipped." % name,
                          lines(second.stdout))
        server.release_held()
        out, _ = first.communicate(timeout=60)
        # The held one was told 451: it waits for the next flush, which sends it once.
        self.assertEqual(first.returncode, 1, out)
        third = ws.run("--flush", timeout=60)
        self.assertEqual(third.returncode, 0, third.stdout)
        self.assertEqual(server.copies(), {r: 1 for m in messages for r in m})


if __name__ == "__main__":
    unittest.main()
