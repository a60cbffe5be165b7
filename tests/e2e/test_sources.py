"""Message sources of the built program: standard input (-i), a copied file
(-f), the private temporary message file and its lock, and the header block
read with -h, each checked end to end against a real SMTP server.

Run: cd tests/e2e && QUILLPOST=<binary> /usr/bin/python3 -m unittest -v test_sources
"""

import email
import email.policy
import os
import re
import socket
import stat
import subprocess
import threading
import time
import unittest

from harness import BANNER, BINARY, Workspace, recording_server
from support.scripted_server import (Answer, ReadData, ReadLine,
                                     ScriptedSmtpServer, Send, Sleep, Step)

SETTINGS_LINE = "using smtp server 127.0.0.1, email address ann@example.org."
STDIN_NOTICE = "input from StdIn, CTRL+C ends."
LOCK = "mail.$$$.lock"


def settings(port, **changes):
    values = {"myemail": "ann@example.org", "myhost": "client.example",
              "smtphost": "127.0.0.1", "smtpport": port, "timeout": 5}
    values.update(changes)
    return values


def text(*lines):
    return "".join(line + "\n" for line in lines)


def on_wire(body):
    """The body as SMTP data means it: every line end CR LF, the last line ended."""
    body = re.sub(rb"\r\n|\r|\n", b"\r\n", body)
    return body if body == b"" or body.endswith(b"\r\n") else body + b"\r\n"


def body_of(data):
    """What follows the header block the program wrote."""
    return data.split(b"\r\n\r\n", 1)[1]


class Umask:
    """The process umask for the runs started inside (children inherit it)."""

    def __init__(self, mask):
        self.mask = mask

    def __enter__(self):
        self.old = os.umask(self.mask)

    def __exit__(self, *exc):
        os.umask(self.old)


class SourcesTest(unittest.TestCase):
    def workspace(self, port, **changes):
        ws = Workspace(settings(port, **changes))
        self.addCleanup(ws.cleanup)
        (ws.root / "etc").mkdir()
        return ws

    def run_program(self, ws, *args, stdin=b"", **env):
        env.setdefault("ETC", str(ws.root / "etc"))
        return ws.run(*args, stdin=stdin, env=ws.env(**env), timeout=30)

    def test_standard_input_is_copied_byte_for_byte(self):
        # Every byte value but Ctrl+Z, with CR LF pairs, lone LF and lone CR.
        message = bytes(b for b in range(256) if b != 26) + b"\r\nCRLF\r\nLF\nCR\rend"
        # A server that refuses the message at its end: the message is queued
        # for comparison, and the server still saw what was sent.
        server = recording_server(self, data_reply="554 5.7.1 refused for the test")
        ws = self.workspace(server.port)
        result = self.run_program(ws, "kelvar@example.test", "-sBytes", "-i", stdin=message)
        self.assertEqual(result.stdout.decode("latin-1"), text(
            BANNER, SETTINGS_LINE, STDIN_NOTICE, "",
            "mailing to kelvar@example.test via smtp host 127.0.0.1...",
            "connected to: 127.0.0.1 (127.0.0.1)...",
            "sending to kelvar@example.test...",
            "server refused: 554 5.7.1 refused for the test",
            "failed!", "",
            "Aborting program, reason: mail not sent to 1 of 1 recipients, queued as %s."
            % (ws.queued(result.stdout) or (0, 0, "<no entry>"))[2]))
        self.assertEqual(result.returncode, 1)
        self.assertEqual(ws.queued_text(ws.queued(result.stdout)[2]), message)
        [msg] = server.wait_for_messages(1)
        # NUL and a lone CR make the text quoted-printable; decoded, it is the input, its line
        # ends (LF, CR LF) made CR LF and the lone CR kept.
        mail = email.message_from_bytes(msg.data, policy=email.policy.default)
        self.assertEqual(mail["Content-Transfer-Encoding"], "quoted-printable")
        self.assertEqual(mail.defects, [])
        self.assertEqual(mail.get_payload(decode=True),
                         message.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n"))

    def test_standard_input_sends_ctrl_z_like_any_other_byte(self):
        server = recording_server(self)
        ws = self.workspace(server.port)
        result = self.run_program(ws, "kelvar@example.test", "-sZ", "-i",
                                  stdin=b"before\r\nline\x1aafter\r\nmore\x1a")
        self.assertEqual(result.stdout.decode(), text(
            BANNER, SETTINGS_LINE, STDIN_NOTICE, "",
            "mailing to kelvar@example.test via smtp host 127.0.0.1...",
            "connected to: 127.0.0.1 (127.0.0.1)...",
            "sending to kelvar@example.test...",
            "successful.", "done."))
        self.assertEqual(result.returncode, 0)
        [msg] = server.wait_for_messages(1)
        self.assertEqual(body_of(msg.data), b"before\r\nline\x1aafter\r\nmore\x1a\r\n")

    def test_file_replaces_standard_input(self):
        server = recording_server(self)
        ws = self.workspace(server.port)
        ws.write("letter.txt", b"from the file\n")
        result = self.run_program(ws, "kelvar@example.test", "-i", "-fletter.txt",
                                  stdin=b"from standard input\n")
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertIn(STDIN_NOTICE + "\n\nmailing to ", result.stdout.decode())
        [msg] = server.wait_for_messages(1)
        self.assertEqual(body_of(msg.data), b"from the file\r\n")

    def test_missing_file_never_sends_an_old_message(self):
        # A listening socket nobody accepts on: had the program connected,
        # the connection would wait in its queue.
        listener = socket.socket()
        self.addCleanup(listener.close)
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        ws = self.workspace(listener.getsockname()[1])
        ws.message_file.write_bytes(b"an old message\n")
        ws.message_file.chmod(0o600)
        result = self.run_program(ws, "kelvar@example.test", "-fmissing.txt")
        self.assertEqual(result.stdout.decode(), text(
            BANNER, SETTINGS_LINE, "earlier message kept in %s." % ws.message_file,
            "DosCopy error: return code = 2", "", "Aborting program, reason: nothing to send!"))
        self.assertEqual(ws.message_file.read_bytes(), b"an old message\n")
        self.assertEqual(result.returncode, 1)
        listener.setblocking(False)
        with self.assertRaises(BlockingIOError):
            listener.accept()

    def test_message_file_is_private(self):
        server = recording_server(self, refuse_rcpt={"kelvar@example.test"})
        cases = [
            # (source words, standard input, mode of an older, empty message file)
            (["-fletter.txt"], b"", None),
            (["-i"], b"typed\n", None),
            (["-fletter.txt"], b"", 0o666),
            (["-i"], b"typed\n", 0o644),
        ]
        for words, stdin, old_mode in cases:
            with self.subTest(words=words, old_mode=old_mode):
                # A queue that cannot be made keeps the message file for a look.
                ws = self.workspace(server.port, queuedir="/dev/null/queue")
                ws.write("letter.txt", b"private\n")
                if old_mode is not None:
                    ws.message_file.write_bytes(b"")
                    ws.message_file.chmod(old_mode)
                with Umask(0):
                    result = self.run_program(ws, "kelvar@example.test", *words,
                                              stdin=stdin)
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn(b"message kept in", result.stdout)
                info = ws.message_file.lstat()
                self.assertTrue(stat.S_ISREG(info.st_mode))
                self.assertEqual(stat.S_IMODE(info.st_mode), 0o600)
                self.assertIn(ws.message_file.read_bytes(), (b"private\n", b"typed\n"))

    def test_symbolic_links_are_not_written_through(self):
        server = recording_server(self)
        cases = [
            # (link placed at, source words, standard input)
            ("mail.$$$", ["-fletter.txt"], b""),
            ("mail.$$$", ["-i"], b"typed\n"),
            (LOCK, ["-fletter.txt"], b""),
        ]
        for link, words, stdin in cases:
            with self.subTest(link=link, words=words):
                ws = self.workspace(server.port)
                ws.write("letter.txt", b"the letter\n")
                victim = ws.write("victim.txt", b"precious\n")
                os.symlink(victim, ws.temp / link)
                before = len(server.messages)
                result = self.run_program(ws, "kelvar@example.test", *words, stdin=stdin)
                self.assertEqual(victim.read_bytes(), b"precious\n")
                self.assertEqual(stat.S_IMODE(victim.stat().st_mode), 0o644)
                # Whatever the run did instead, it never sent the link's target.
                sent = server.messages[before:]
                self.assertNotIn(b"precious", b"".join(m.data for m in sent))
                self.assertEqual(result.returncode, 0 if sent else 1, result.stdout)

    def test_two_runs_at_once_keep_their_own_messages(self):
        # The first run's server holds back its answer to DATA, so the second
        # run starts while the first has not yet read its message file.
        first_script = [Send("220 ready"), Answer("250 hello"), Answer("250 ok"),
                        Answer("250 ok"), ReadLine(), Sleep(1.5), Send("354 go ahead"),
                        ReadData(), Send("250 queued"), Answer("221 bye")]
        first_server = ScriptedSmtpServer(first_script, max_seconds=30).start()
        self.addCleanup(first_server.stop)
        second_server = recording_server(self)
        first = self.workspace(first_server.port)
        second = self.workspace(second_server.port)
        first.write("letter.txt", b"for kelvar only\n")
        second.write("letter.txt", b"for mira only\n")

        def start(ws, recipient):
            return subprocess.Popen(
                [BINARY, recipient, "-sHi", "-fletter.txt"], cwd=ws.root,
                env=ws.env(TEMP=str(first.temp)), stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)

        first_run = start(first, "kelvar@example.test")
        self.addCleanup(kill, first_run)
        wait_until(lambda: first_server.received.endswith(b"DATA\r\n"), 20)
        second_run = start(second, "mira@example.test")
        self.addCleanup(kill, second_run)
        for run in (first_run, second_run):
            out, err = run.communicate(timeout=60)
            self.assertEqual(run.returncode, 0, out + err)
            self.assertTrue(out.endswith(b"successful.\ndone.\n"), out)
        first_server.wait(30)
        self.assertEqual(len(first_server.data), 1)
        self.assertTrue(first_server.data[0].endswith(b"\r\n\r\nfor kelvar only\r\n.\r\n"))
        [msg] = second_server.wait_for_messages(1)
        self.assertEqual(body_of(msg.data), b"for mira only\r\n")
        self.assertEqual(list(first.temp.iterdir()), [])

    def test_clean_end_leaves_another_runs_message_alone(self):
        # While one run is delivering, a second one that ends through the
        # clean end (a missing list) must not delete the first one's file.
        release = threading.Event()
        script = [Send("220 ready"), Answer("250 hello"), Answer("250 ok"),
                  Answer("250 ok"), ReadLine(), WaitFor(release, 20),
                  Send("354 go ahead"), ReadData(), Send("250 queued"),
                  Answer("221 bye")]
        server = ScriptedSmtpServer(script, max_seconds=30).start()
        self.addCleanup(server.stop)
        self.addCleanup(release.set)
        ws = self.workspace(server.port)
        ws.write("letter.txt", b"still here\n")
        delivering = subprocess.Popen(
            [BINARY, "kelvar@example.test", "-sHi", "-fletter.txt"], cwd=ws.root,
            env=ws.env(ETC=str(ws.root / "etc")), stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
        self.addCleanup(kill, delivering)
        wait_until(lambda: server.received.endswith(b"DATA\r\n"), 20)

        other = self.run_program(ws, "@missing", "-fletter.txt")
        self.assertEqual(other.stdout.decode(), text(
            BANNER, SETTINGS_LINE,
            "error: cannot load recipients list from file 'missing'.",
            "done."))
        self.assertEqual(other.returncode, 1)
        self.assertEqual(ws.message_file.read_bytes(), b"still here\n")

        release.set()
        out, _ = delivering.communicate(timeout=30)
        self.assertEqual(delivering.returncode, 0, out)
        server.wait(30)
        self.assertTrue(server.data[0].endswith(b"\r\n\r\nstill here\r\n.\r\n"))
        self.assertEqual(list(ws.temp.iterdir()), [])

    def test_no_lock_file_is_left_by_any_end(self):
        server = recording_server(self, refuse_rcpt={"nobody@example.test"})
        closed = socket.socket()
        self.addCleanup(closed.close)
        closed.bind(("127.0.0.1", 0))
        cases = [
            # (name, words, smtp port, exit code, message file kept); an undelivered message
            # moves to the queue.
            ("delivered", ["kelvar@example.test", "-fletter.txt"], server.port, 0, False),
            ("refused", ["nobody@example.test", "-fletter.txt"], server.port, 1, False),
            ("no connection", ["kelvar@example.test", "-fletter.txt"],
             closed.getsockname()[1], 1, False),
            ("nothing to send", ["kelvar@example.test", "-fmissing.txt"], server.port, 1,
             False),
            ("missing list", ["@missing", "-fletter.txt"], server.port, 1, False),
            ("usage", ["-f"], server.port, 1, False),
            ("no recipient", ["-fletter.txt"], server.port, 1, False),
            ("header from an empty file", ["-h", "-fempty.txt"], server.port, 1, True),
        ]
        for name, words, port, code, kept in cases:
            with self.subTest(name):
                ws = self.workspace(port)
                ws.write("letter.txt", b"hello\n")
                ws.write("empty.txt", b"")
                result = self.run_program(ws, *words)
                self.assertEqual(result.returncode, code, result.stdout)
                self.assertEqual(sorted(p.name for p in ws.temp.iterdir()),
                                 ["mail.$$$"] if kept else [])
                self.assertFalse(os.path.lexists(ws.root / LOCK))

    def test_temporary_directory_that_does_not_exist(self):
        ws = self.workspace(9)
        ws.write("letter.txt", b"hello\n")
        missing = ws.root / "gone"
        result = self.run_program(ws, "kelvar@example.test", "-fletter.txt",
                                  TEMP=str(missing))
        self.assertEqual(result.stdout.decode(), text(
            BANNER, SETTINGS_LINE, "",
            "Aborting program, reason: cannot lock message file %s/mail.$$$." % missing))
        self.assertEqual(result.returncode, 1)
        self.assertFalse(missing.exists())

    def test_header_block_rules(self):
        cases = [
            # (name, words besides -h -fletter.txt, letter, MAIL FROM, RCPT TOs)
            ("keys in any case, angle brackets", [],
             b"to: kelvar@example.test\r\nFROM: Ann Lee <ann.lee@example.org>\r\n"
             b"Subject: hi\r\n\r\nbody\r\n",
             "ann.lee@example.org", ["kelvar@example.test"]),
            ("LF line ends, last From: wins, every To: counts", [],
             b"To: \nFrom: one@example.org\nTo: kelvar@example.test\n"
             b"From: two@example.org\nTo: mira@example.test\n\nbody\n",
             "two@example.org", ["kelvar@example.test", "mira@example.test"]),
            ("the value starts after any blanks", [],
             b"To:kelvar@example.test\nFrom:\t ann.lee@example.org\n\nbody\n",
             "ann.lee@example.org", ["kelvar@example.test"]),
            ("To: and Cc: lists with names, quotes, comments and a group", [],
             b'To: Kel Var <kelvar@example.test>, "Lee, Mira" <mira@example.test>\r\n'
             b"Cc: olaf@example.test (Olaf), Team: pia@example.test;\r\n"
             b"From: Ann Lee <ann.lee@example.org>\r\n\r\nbody\r\n",
             "ann.lee@example.org",
             ["kelvar@example.test", "mira@example.test", "olaf@example.test",
              "pia@example.test"]),
            ("Bcc: recipients get it, folded lines are unfolded", [],
             b"To: kelvar@example.test\nBcc: mira@example.test,\n\tolaf@example.test\n"
             b"\nbody\n",
             "ann@example.org",
             ["kelvar@example.test", "mira@example.test", "olaf@example.test"]),
            ("lines after the empty line are not read", [],
             b"Subject: hi\n\nTo: kelvar@example.test\nFrom: mira@example.test\n",
             "ann@example.org", []),
            ("a key after a blank is no key", [],
             b" To: kelvar@example.test\n From: mira@example.test\n\nbody\n",
             "ann@example.org", []),
            ("a first line that is no field means no header", [],
             b"Dear Kel,\nTo: kelvar@example.test\n\nbody\n",
             "ann@example.org", []),
            ("a recipient on the command line wins over To:", ["mira@example.test"],
             b"To: kelvar@example.test\nFrom: <ann.lee@example.org>\n\nbody\n",
             "ann.lee@example.org", ["mira@example.test"]),
            ("a list wins over To:", ["@list.txt"],
             b"To: kelvar@example.test\n\nbody\n",
             "ann@example.org", ["mira@example.test", "olaf@example.test"]),
            ("Ctrl+Z ends the block", [],
             b"From: mira@example.test\x1a\nTo: kelvar@example.test\n\nbody\n",
             "mira@example.test", []),
        ]
        for name, words, letter, sender, recipients in cases:
            with self.subTest(name):
                server = recording_server(self)
                ws = self.workspace(server.port)
                ws.write("letter.txt", letter)
                ws.write("list.txt", b"mira@example.test\nolaf@example.test\n")
                result = self.run_program(ws, "-h", "-fletter.txt", *words)
                if not recipients:
                    # Nobody to send to: no connection, and the message stays.
                    self.assertEqual(result.returncode, 1, result.stdout)
                    self.assertTrue(result.stdout.endswith(
                        b"Aborting program, reason: no recipient, message kept in %s.\n"
                        % str(ws.message_file).encode()), result.stdout)
                    self.assertEqual(server.connection_count, 0)
                    self.assertEqual(ws.message_file.read_bytes(), letter)
                    continue
                self.assertEqual(result.returncode, 0, result.stdout)
                self.assertTrue(result.stdout.endswith(b"successful.\ndone.\n"))
                server.wait_closed(1)
                envelope = ["EHLO client.example"]
                for to in recipients:
                    envelope += ["MAIL FROM:<%s> SIZE=<n>" % sender, "RCPT TO:<%s>" % to, "DATA"]
                self.assertEqual(server.sized_commands(), envelope + ["QUIT"])
                # The file's header goes as written, less its Bcc: fields; only what it lacks
                # is added, and the text follows.
                head, body = on_wire(letter).split(b"\r\n\r\n", 1)
                kept = [line for line in re.sub(rb"(?im)^bcc:.*\r\n(?:[ \t].*\r\n)*", b"",
                                                head + b"\r\n").split(b"\r\n") if line]
                added = [b"Date", b"Message-ID", b"MIME-Version", b"Content-Type",
                         b"Content-Transfer-Encoding"]
                if not any(line.lower().startswith(b"from:") for line in kept):
                    added.insert(0, b"From")
                for msg in server.messages:
                    sent_head, sent_body = msg.data.split(b"\r\n\r\n", 1)
                    sent_lines = sent_head.split(b"\r\n")
                    self.assertEqual(sent_lines[:len(kept)], kept)
                    self.assertEqual([line.split(b":")[0] for line in sent_lines[len(kept):]],
                                     added)
                    self.assertEqual(sent_body, body)


class WaitFor(Step):
    """Hold the dialogue until the test sets `event` (at most `seconds`)."""

    def __init__(self, event, seconds):
        self.event = event
        self.seconds = seconds

    def run(self, s):
        deadline = time.monotonic() + self.seconds
        while not self.event.is_set() and not s.eof and time.monotonic() < deadline:
            s.pump(0.05)


def wait_until(condition, seconds):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("condition not met within %s s" % seconds)
        time.sleep(0.02)


def kill(process):
    if process.poll() is None:
        process.kill()
        process.wait()


if __name__ == "__main__":
    unittest.main()
