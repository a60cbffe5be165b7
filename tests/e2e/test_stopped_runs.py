"""Runs that are stopped, killed or started twice at once: nothing is lost, nothing is sent
to anyone twice but what was in flight, and nobody's message is taken by another run.

Run: cd tests/e2e && QUILLPOST=<binary> /usr/bin/python3 -m unittest -v test_stopped_runs
"""

import pathlib
import signal
import subprocess
import time
import unittest

from harness import BINARY, lines, recording_server, server_workspace
from support.aiosmtpd_server import RecordingSmtpServer
from support.postfix_server import PostfixServer

LETTER = b"Dear all,\nthe meeting moves to Tuesday.\n"
RECIPIENTS = ["r%02d@example.test" % i for i in range(1, 31)]
DELAY_PROXY = pathlib.Path(__file__).resolve().parents[2] / "bench" / "delay_proxy.py"


class StoppedRunsTest(unittest.TestCase):
    def start(self, ws, *args, stdin=subprocess.DEVNULL):
        proc = subprocess.Popen([BINARY, *args], cwd=ws.root, env=ws.env(), stdin=stdin,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                start_new_session=True)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        return proc

    def list_run(self, ws):
        ws.write("list", "".join(r + "\n" for r in RECIPIENTS))
        ws.write("letter.txt", LETTER)
        return self.start(ws, "@list", "-sMeeting", "-fletter.txt")

    # ------------------------------------------------------------------ signals

    def test_a_signal_ends_the_session_and_queues_those_left(self):
        # The server holds back its reply to recipient 11 of 30: the run waits on it when
        # the signal comes, as `timeout`, a shutdown or a closed terminal would send it.
        for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
            with self.subTest(signal=sig.name):
                server = recording_server(self, hold_data_for={RECIPIENTS[10]})
                ws = server_workspace(self, server.port, timeout=60)
                run = self.list_run(ws)
                server.wait_for_held(1)
                run.send_signal(sig)
                out, err = run.communicate(timeout=30)
                self.assertEqual(run.returncode, 1, out + err)
                self.assertIn("stopped by a signal.", lines(out))
                unserved, selected, name = ws.queued(out)
                self.assertEqual((unserved, selected), (20, 30))
                self.assertFalse(ws.message_file.exists())

                # The one in flight stays to retry: the server never took it.
                server.release_held()
                flush = ws.run("--flush", timeout=60)
                self.assertEqual(flush.returncode, 0, flush.stdout)
                self.assertEqual(server.copies(), {r: 1 for r in RECIPIENTS})
                self.assertEqual(ws.queue_entries(), [])

    def test_a_killed_run_keeps_its_message_and_the_next_run_says_so(self):
        server = recording_server(self, hold_data_for={RECIPIENTS[10]})
        ws = server_workspace(self, server.port, timeout=60)
        run = self.list_run(ws)
        server.wait_for_held(1)
        run.send_signal(signal.SIGKILL)
        run.communicate(timeout=30)
        self.assertEqual(ws.message_file.read_bytes(), LETTER)
        server.release_held()
        self.assertEqual(len(server.messages), 10)

        # The next run neither reuses nor deletes it: it takes a file of its own.
        again = ws.run("kelvar@example.test", "-sAgain", "-i", stdin=b"another\n")
        self.assertEqual(again.returncode, 0, again.stdout)
        self.assertIn("earlier message kept in %s." % ws.message_file, lines(again.stdout))
        self.assertEqual(ws.message_file.read_bytes(), LETTER)
        self.assertTrue(server.messages[-1].data.endswith(b"\r\n\r\nanother\r\n"))

    # --------------------------------------------------------- two runs at once

    def test_two_runs_at_once_each_send_their_own_message(self):
        server = recording_server(self, hold_data_for={"first@example.test"})
        ws = server_workspace(self, server.port, timeout=60)
        first = self.start(ws, "first@example.test", "-sFirst", "-i", stdin=subprocess.PIPE)
        first.stdin.write(b"the first message\n")
        first.stdin.close()
        server.wait_for_held(1)
        # The first run holds mail.$$$ while its reply is held back: the second neither waits
        # for it nor loses what was piped to it.
        started = time.monotonic()
        second = ws.run("second@example.test", "-sSecond", "-i", stdin=b"the second\n",
                        timeout=30)
        self.assertLess(time.monotonic() - started, 10)
        self.assertEqual(second.returncode, 0, second.stdout)
        self.assertIn("mailing to second@example.test", second.stdout.decode())
        [message] = server.messages
        self.assertEqual(message.rcpt_tos, ["second@example.test"])
        self.assertTrue(message.data.endswith(b"\r\n\r\nthe second\r\n"))
        server.release_held()
        first.wait(timeout=30)
        first.stdout.close()
        first.stderr.close()

    def test_a_kept_message_is_never_overwritten(self):
        server = recording_server(self)
        ws = server_workspace(self, server.port)
        ws.message_file.write_bytes(b"kept for later\n")
        ws.message_file.chmod(0o600)
        for words, stdin in ((["-i"], b"piped\n"), (["-fletter.txt"], b"")):
            with self.subTest(words=words):
                ws.write("letter.txt", b"from a file\n")
                result = ws.run("kelvar@example.test", "-sNew", *words, stdin=stdin)
                self.assertEqual(result.returncode, 0, result.stdout)
                out = lines(result.stdout)
                kept = "earlier message kept in %s." % ws.message_file
                self.assertEqual(out.count(kept), 1)
                self.assertLess(out.index(kept), [i for i, line in enumerate(out)
                                                  if line.startswith("mailing to")][0])
                self.assertEqual(ws.message_file.read_bytes(), b"kept for later\n")
        self.assertEqual(len(server.messages), 2)

    # ----------------------------------------------------------- killed flush

    def test_a_killed_chunked_flush_repeats_at_most_what_was_in_flight(self):
        # A private Postfix offers PIPELINING and CHUNKING; a proxy adds a delay each way, so
        # that transactions are in flight when the flush is killed.
        postfix = PostfixServer()
        postfix.start()
        self.addCleanup(postfix.stop)
        proxy = subprocess.Popen(["/usr/bin/python3", str(DELAY_PROXY), "--delay", "0.25",
                                  str(postfix.port)], stdout=subprocess.PIPE, text=True)
        self.addCleanup(proxy.wait)
        self.addCleanup(proxy.terminate)
        proxy_port = int(proxy.stdout.readline().split()[1])
        proxy.stdout.close()

        # Queued while nothing listens there, then flushed through the proxy.
        closed = RecordingSmtpServer().start()
        dead_port = closed.port
        closed.stop()
        ws = server_workspace(self, dead_port, timeout=30)
        ws.write("list", "".join(r + "\n" for r in RECIPIENTS))
        ws.write("letter.txt", LETTER)
        queued = ws.run("@list", "-sMeeting", "-fletter.txt")
        unserved, selected, name = ws.queued(queued.stdout)
        self.assertEqual((unserved, selected), (30, 30), queued.stdout)
        config = ws.root / "quillpost.cfg"
        config.write_text(config.read_text().replace("smtpport=%d" % dead_port,
                                                     "smtpport=%d" % proxy_port))

        # Killed as soon as its entry shows the first acceptances: the next window is out.
        flush = self.start(ws, "--flush")
        meta = ws.queue_dir / (name + ".meta")
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if meta.read_text().count("\nretry ") < 30:
                break
            time.sleep(0.005)
        flush.send_signal(signal.SIGKILL)
        flush.communicate(timeout=30)
        self.assertLess(meta.read_text().count("\nretry "), 30)

        again = ws.run("--flush", timeout=120)
        self.assertEqual(again.returncode, 0, again.stdout)
        self.assertEqual(ws.queue_entries(), [])
        for r in RECIPIENTS:
            postfix.wait_for_mail(1, recipient=r, timeout=60)
        time.sleep(2)  # a second copy may still be on its way into the mailbox
        counts = {r: len(postfix.messages(recipient=r)) for r in RECIPIENTS}
        repeated = sum(n - 1 for n in counts.values())
        self.assertLessEqual(repeated, 16, counts)


if __name__ == "__main__":
    unittest.main()
