"""The queue: a delivery that leaves recipients unserved keeps the message as an entry, and
--flush, --queue and --drop work on the entries. Nobody gets a second copy, no recipient is
lost, and the queue is the user's alone.

Run: cd tests/e2e && QUILLPOST=<binary> /usr/bin/python3 -m unittest -v test_queue
"""

import email
import email.policy
import os
import re
import signal
import socket
import stat
import subprocess
import unittest

from harness import BINARY, Workspace, lines, recording_server

LETTER = b"Dear all,\nthe meeting moves to Tuesday.\n\nAnn\n"
NOBODY = 65534
KEPT_END = "Aborting program, reason: mail not sent, message kept in %s."


def settings(port, **changes):
    values = {"myemail": "ann@example.org", "myhost": "client.example",
              "smtphost": "127.0.0.1", "smtpport": port, "timeout": 5}
    values.update(changes)
    return values


def config_text(values):
    return "[global]\n" + "".join("%s=%s\n" % kv for kv in values.items())


def identity(data):
    """The Date and Message-ID lines of a message's data."""
    return re.findall(rb"^(?:Date|Message-ID): [^\r\n]*\r\n", data, re.M)


class QueueTest(unittest.TestCase):
    def closed_port(self):
        """A port bound but not listening: connecting is refused, and nobody else takes it."""
        closed = socket.socket()
        closed.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.addCleanup(closed.close)
        closed.bind(("127.0.0.1", 0))
        return closed, closed.getsockname()[1]

    def workspace(self, port, **changes):
        ws = Workspace(settings(port, **changes))
        self.addCleanup(ws.cleanup)
        (ws.root / "etc").mkdir()
        ws.write("letter.txt", LETTER)
        return ws

    def run_in(self, ws, *args, **env):
        return ws.run(*args, env=ws.env(ETC=str(ws.root / "etc"), **env), timeout=60)

    def send(self, ws, *recipients, letter="letter.txt", **env):
        ws.write("list", "".join(r + "\n" for r in recipients))
        return self.run_in(ws, "@list", "-sMeeting", "-f" + letter, **env)

    def entry(self, ws, name):
        """An entry's recipients as (address, reply, retried) from its description."""
        text = (ws.queue_dir / (name + ".meta")).read_text()
        return [(m[2], m[3], m[1] == "retry")
                for m in re.finditer(r"^(retry|final) ([^\t\n]*)\t([^\n]*)$", text, re.M)]

    # ------------------------------------------------------------------ deliveries

    def test_deferred_recipient_gets_the_same_message_later_refused_one_never(self):
        server = recording_server(self, defer_rcpt={"dora@example.test"},
                                   refuse_rcpt={"rex@example.test"})
        ws = self.workspace(server.port)
        everyone = ["kelvar@example.test", "dora@example.test", "rex@example.test",
                    "mira@example.test"]
        # Another time zone for the flush: a Date made anew would differ.
        first = self.send(ws, *everyone, TZ="UTC0")
        self.assertEqual(first.returncode, 1, first.stdout)
        unserved, selected, name = ws.queued(first.stdout)
        self.assertEqual((unserved, selected), (2, 4))
        self.assertIn("server refused: 450 4.2.1 try later", lines(first.stdout))
        self.assertFalse(ws.message_file.exists())
        self.assertEqual(self.entry(ws, name), [
            ("dora@example.test", "450 4.2.1 try later", True),
            ("rex@example.test", "550 5.1.1 no such user", False)])

        listing = self.run_in(ws, "--queue")
        self.assertEqual(listing.returncode, 0)
        self.assertRegex(listing.stdout.decode(), (
            r"\n%s, queued \d+s ago:\n"
            r"  dora@example.test: 450 4.2.1 try later \(will retry\)\n"
            r"  rex@example.test: 550 5.1.1 no such user \(refused for good\)\n$") % name)

        server.set_deferred(())
        flush = self.run_in(ws, "--flush", TZ="IST-5:30")
        self.assertEqual(flush.returncode, 0, flush.stdout)
        out = lines(flush.stdout)
        self.assertIn("flushing %s: 1 of 2 recipients to retry." % name, out)
        self.assertIn("sending to dora@example.test...", out)
        self.assertIn("%s: delivered to 1, 0 to retry, 1 refused for good." % name, out)
        self.assertIn("nothing left to retry.", out)
        # The refused recipient was not asked for again.
        self.assertEqual([c for c in server.commands() if c.startswith("RCPT")], [
            "RCPT TO:<%s>" % r for r in everyone] + ["RCPT TO:<dora@example.test>"])

        # Only the refused one is left, and a further flush has nothing to try.
        again = self.run_in(ws, "--flush")
        self.assertEqual(again.returncode, 0, again.stdout)
        self.assertIn("flushing %s: nothing to retry." % name, lines(again.stdout))
        self.assertEqual(self.entry(ws, name), [
            ("rex@example.test", "550 5.1.1 no such user", False)])
        self.assertEqual(server.copies(), {"kelvar@example.test": 1, "mira@example.test": 1,
                                          "dora@example.test": 1})
        # The late copy is the same message: same Date and Message-ID, same text.
        by_rcpt = {m.rcpt_tos[0]: m.data for m in server.messages}
        self.assertEqual(len(identity(by_rcpt["dora@example.test"])), 2)
        self.assertEqual(identity(by_rcpt["dora@example.test"]),
                         identity(by_rcpt["kelvar@example.test"]))
        self.assertEqual(by_rcpt["dora@example.test"].replace(b"To: dora@", b"To: kelvar@"),
                         by_rcpt["kelvar@example.test"])

        dropped = self.run_in(ws, "--drop", name)
        self.assertEqual((dropped.returncode, lines(dropped.stdout)[-2]),
                         (0, "dropped %s." % name))
        self.assertEqual(ws.queue_entries(), [])
        self.assertEqual(lines(self.run_in(ws, "--queue").stdout)[-2], "queue is empty.")
        for word in [name, "../" + name, "/etc/passwd", ".."]:
            with self.subTest(drop=word):
                result = self.run_in(ws, "--drop", word)
                self.assertEqual(result.returncode, 1)
                self.assertIn("Aborting program, reason: no queue entry ", result.stdout.decode())
        nothing = self.run_in(ws, "--drop")
        self.assertEqual((nothing.returncode, lines(nothing.stdout)[-2]),
                         (1, "Aborting program, reason: no queue entry given."))

    def test_an_own_header_is_queued_and_flushed_as_sent(self):
        # -h: the blind copy is deferred. The queue keeps the header as it was sent, without
        # its Bcc: line, and the flush sends the very same bytes.
        server = recording_server(self, defer_rcpt={"dora@example.test"})
        ws = self.workspace(server.port, header="head.txt")
        ws.write("head.txt", b"X-Mailer: quillpost\n")
        ws.write("own.txt", "To: kelvar@example.test\nBcc: dora@example.test\n"
                            "Subject: Grüße\n\nDear all,\n".encode())
        first = self.run_in(ws, "-h", "-fown.txt", TZ="UTC0")
        self.assertEqual(first.returncode, 1, first.stdout)
        name = ws.queued(first.stdout)[2]
        [sent] = server.messages
        self.assertNotIn(b"dora", sent.data)
        # The labels are left to the flush, which chooses them for the server it reaches.
        head = [line for line in sent.data.split(b"\r\n\r\n")[0].split(b"\r\n")
                if not line.startswith((b"MIME-Version:", b"Content-"))]
        self.assertEqual(ws.queued_text(name), b"\r\n".join(head) + b"\r\n\r\nDear all,\n")

        server.set_deferred(())
        flush = self.run_in(ws, "--flush", TZ="IST-5:30")
        self.assertEqual(flush.returncode, 0, flush.stdout)
        [_, late] = server.messages
        self.assertEqual(late.rcpt_tos, ["dora@example.test"])
        self.assertEqual(late.data, sent.data)
        self.assertEqual(late.data.count(b"X-Mailer: quillpost\r\n"), 1)

    def test_attachments_wait_in_the_entry_as_they_were_sent(self):
        server = recording_server(self, defer_rcpt={"dora@example.test"})
        ws = self.workspace(server.port)
        (ws.root / "files").mkdir()
        picture = bytes(range(256)) * 50 + b"\r\n.\r\n\x00"
        ws.write("files/chart.png", picture)
        ws.write("notes", "Grüße\n")
        ws.write("list", "kelvar@example.test\ndora@example.test\n")
        first = self.run_in(ws, "@list", "-sMeeting", "-fletter.txt",
                            "-a" + str(ws.root / "files/chart.png"), "-anotes", TZ="UTC0")
        self.assertEqual(first.returncode, 1, first.stdout)
        name = ws.queued(first.stdout)[2]
        # What the user does with the originals after the run is no concern of the entry's.
        ws.write("files/chart.png", b"another picture")
        (ws.root / "notes").unlink()

        server.set_deferred(())
        flush = self.run_in(ws, "--flush", TZ="IST-5:30")
        self.assertEqual(flush.returncode, 0, flush.stdout)
        self.assertEqual(ws.queue_entries(), [])
        self.assertEqual(list(ws.queue_dir.iterdir()), [])
        [sent, late] = server.messages
        self.assertEqual(late.rcpt_tos, ["dora@example.test"])
        message = email.message_from_bytes(late.data, policy=email.policy.default)
        self.assertEqual(message.get_content_type(), "multipart/mixed")
        self.assertEqual([(part.get_filename(), part.get_content_type(), part.get_content())
                          for part in message.iter_attachments()],
                         [("chart.png", "image/png", picture),
                          ("notes", "text/plain", "Grüße\n")])
        # The same message as the first try's, boundary and all, but for its To: line.
        self.assertEqual(len(identity(late.data)), 2)
        self.assertEqual(late.data.replace(b"To: dora@", b"To: kelvar@"), sent.data)

    def test_server_down_for_a_whole_run_then_up(self):
        closed, port = self.closed_port()
        ws = self.workspace(port)
        recipients = ["kelvar@example.test", "mira@example.test"]
        down = self.send(ws, *recipients)
        self.assertEqual(down.returncode, 1, down.stdout)
        self.assertEqual(ws.queued(down.stdout)[:2], (2, 2))
        # Nothing retryable can be served while it is down: the entry stays whole.
        still_down = self.run_in(ws, "--flush")
        self.assertEqual(still_down.returncode, 1)
        self.assertEqual(lines(still_down.stdout)[-2], "2 recipient(s) left to retry.")
        self.assertEqual(len(ws.queue_entries()), 1)

        closed.close()
        server = recording_server(self, port=port)
        up = self.run_in(ws, "--flush")
        self.assertEqual(up.returncode, 0, up.stdout)
        self.assertEqual(lines(up.stdout)[-2], "nothing left to retry.")
        self.assertEqual(server.copies(), {r: 1 for r in recipients})
        self.assertEqual(ws.queue_entries(), [])
        self.assertEqual(sorted(p.name for p in ws.queue_dir.iterdir()), [])
        [a, b] = server.messages
        self.assertEqual(identity(a.data), identity(b.data))
        self.assertTrue(a.data.endswith(b"\r\n\r\n" + LETTER.replace(b"\n", b"\r\n")))

    def test_two_failing_runs_keep_both_messages(self):
        _, port = self.closed_port()
        ws = self.workspace(port)
        ws.write("second.txt", b"A second letter.\n")
        first = self.send(ws, "kelvar@example.test")
        second = self.send(ws, "kelvar@example.test", letter="second.txt")
        names = [ws.queued(first.stdout)[2], ws.queued(second.stdout)[2]]
        self.assertNotEqual(names[0], names[1])
        self.assertEqual(sorted(names), ws.queue_entries())
        self.assertEqual([ws.queued_text(n) for n in names], [LETTER, b"A second letter.\n"])
        listing = self.run_in(ws, "--queue").stdout.decode()
        for name in names:
            self.assertIn("\n%s, queued " % name, listing)

    def test_a_flush_killed_midway_loses_nobody_and_repeats_at_most_one(self):
        recipients = ["r1@example.test", "r2@example.test", "r3@example.test"]
        server = recording_server(self, defer_rcpt=set(recipients))
        ws = self.workspace(server.port, timeout=60)
        name = ws.queued(self.send(ws, *recipients).stdout)[2]

        # The server now holds its reply to r2's data until the client is gone.
        server.set_deferred(())
        server.set_held({"r2@example.test"})
        flush = subprocess.Popen([BINARY, "--flush"], cwd=ws.root,
                                 env=ws.env(ETC=str(ws.root / "etc")),
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 start_new_session=True)
        self.addCleanup(lambda: flush.poll() is None and flush.kill())
        server.wait_for_held(1)
        flush.send_signal(signal.SIGKILL)
        flush.communicate(timeout=30)
        self.assertEqual(flush.returncode, -signal.SIGKILL)
        # r1's acceptance was recorded before r2 began; r2 and r3 still wait.
        self.assertEqual([r for r, _, retry in self.entry(ws, name) if retry],
                         ["r2@example.test", "r3@example.test"])

        server.release_held()
        rerun = self.run_in(ws, "--flush")
        self.assertEqual(rerun.returncode, 0, rerun.stdout)
        self.assertEqual(server.copies(), {r: 1 for r in recipients})
        # The only transaction seen twice is the one that was in flight.
        self.assertEqual([m.rcpt_tos for m in server.held], [["r2@example.test"]])
        self.assertEqual(ws.queue_entries(), [])

    # ------------------------------------------------------------------ privacy

    def test_entries_are_private(self):
        _, port = self.closed_port()
        ws = self.workspace(port)
        old = os.umask(0)
        try:
            name = ws.queued(self.send(ws, "kelvar@example.test").stdout)[2]
        finally:
            os.umask(old)
        for directory in (ws.queue_dir, ws.queue_dir.parent):
            self.assertEqual(stat.S_IMODE(directory.stat().st_mode), 0o700, directory)
        files = sorted(ws.queue_dir.iterdir())
        self.assertEqual([p.name for p in files], [name + ".meta", name + ".msg"])
        for path in files:
            self.assertEqual(stat.S_IMODE(path.stat().st_mode), 0o600, path)

    def test_planted_and_foreign_entries_are_refused(self):
        server = recording_server(self)
        ws = self.workspace(server.port)
        ws.queue_dir.mkdir(parents=True, mode=0o700)
        # A description that would be a fine entry, reached through a link.
        lure = ws.write("lure.meta", (
            "quillpost queue entry 1\nqueued 0\nsender ann@example.org\nsubject Lure\n"
            "date Date: Thu, 1 Jan 1970 00:00:00 +0000\nmessage-id Message-ID: <x@y>\n"
            "header-from-file no\nretry victim@example.test\tnot tried\n"))
        ws.write("lure.msg", b"planted\n")
        os.symlink(lure, ws.queue_dir / "19700101T000000Z-1-link.meta")
        os.symlink(ws.root / "lure.msg", ws.queue_dir / "19700101T000000Z-1-link.msg")
        # A real description whose text is a link.
        (ws.queue_dir / "19700101T000000Z-3-text.meta").write_bytes(lure.read_bytes())
        (ws.queue_dir / "19700101T000000Z-3-text.meta").chmod(0o600)
        os.symlink(ws.root / "lure.msg", ws.queue_dir / "19700101T000000Z-3-text.msg")
        cases = [("19700101T000000Z-1-link", "Too many levels of symbolic links")]
        if os.geteuid() == 0:
            for suffix in (".meta", ".msg"):
                foreign = ws.queue_dir / ("19700101T000000Z-2-foreign" + suffix)
                foreign.write_bytes((ws.root / ("lure" + suffix)).read_bytes())
                foreign.chmod(0o600)
                os.chown(foreign, NOBODY, NOBODY)
            cases.append(("19700101T000000Z-2-foreign", "owned by another user"))

        listing = self.run_in(ws, "--queue")
        flush = self.run_in(ws, "--flush")
        self.assertIn("flushing 19700101T000000Z-3-text: refused: Too many levels of symbolic "
                      "links.", lines(flush.stdout))
        for name, reason in cases:
            with self.subTest(name):
                self.assertIn("%s: refused: %s." % (name, reason), lines(listing.stdout))
                self.assertIn("flushing %s: refused: %s." % (name, reason),
                              lines(flush.stdout))
        self.assertEqual(flush.returncode, 1)
        self.assertEqual(server.connection_count, 0)
        self.assertEqual(lure.read_text().count("victim"), 1)

    def test_a_queue_directory_not_ones_own_is_not_used(self):
        _, port = self.closed_port()
        cases = [("open to everyone", 0o777, None)]
        if os.geteuid() == 0:
            cases.append(("another user's", 0o700, NOBODY))
        for name, mode, owner in cases:
            with self.subTest(name):
                ws = self.workspace(port)
                ws.queue_dir.mkdir(parents=True)
                ws.queue_dir.chmod(mode)
                if owner is not None:
                    os.chown(ws.queue_dir, owner, owner)
                result = self.send(ws, "kelvar@example.test")
                out = lines(result.stdout)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(out[-4:], [
                    "queue directory %s is not your own." % ws.queue_dir, "",
                    KEPT_END % ws.message_file, ""])
                self.assertEqual(ws.message_file.read_bytes(), LETTER)
                self.assertEqual(list(ws.queue_dir.iterdir()), [])
                flush = self.run_in(ws, "--flush")
                self.assertEqual(flush.returncode, 1)
                self.assertEqual(lines(flush.stdout)[-2], "Aborting program, reason: queue "
                                 "directory %s is not your own." % ws.queue_dir)


if __name__ == "__main__":
    unittest.main()
