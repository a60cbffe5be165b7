"""Nothing lost, nothing falsely reported: a message is delivered, or kept with a
line saying where, and the exit code tells the truth. Each case here was a way
the program once destroyed a message, reported a failure as success, or let
outside input through unchecked.

Run: cd tests/e2e && QUILLPOST=<binary> /usr/bin/python3 -m unittest -v test_nothing_lost
"""

import os
import pathlib
import shutil
import signal
import socket
import subprocess
import time
import unittest

import harness
from harness import BANNER, Workspace, lines
from support.aiosmtpd_server import RecordingSmtpServer
from support.scripted_server import Answer, ReadData, ScriptedSmtpServer, Send

RECIPIENT = "kelvar@example.test"
LETTER = b"Dear Kelvar,\nthe report is attached below.\n"
NOBODY = 65534


def settings(port, **changes):
    values = {"myemail": "ann@example.org", "myhost": "client.example",
              "smtphost": "127.0.0.1", "smtpport": port, "timeout": 5}
    values.update(changes)
    return {k: v for k, v in values.items() if v is not None}


def on_wire(data):
    return data.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")


def body_of(data):
    return data.split(b"\r\n\r\n", 1)[1]


def is_root():
    return os.geteuid() == 0


class Base(unittest.TestCase):
    def server(self, **options):
        server = RecordingSmtpServer(**options).start()
        self.addCleanup(server.stop)
        return server

    def listener(self):
        """A port that accepts connections and records whether any came."""
        sock = socket.socket()
        sock.bind(("127.0.0.1", 0))
        sock.listen(4)
        sock.setblocking(False)
        self.addCleanup(sock.close)

        class Listener:
            port = sock.getsockname()[1]

            @staticmethod
            def contacted():
                try:
                    conn, _ = sock.accept()
                    conn.close()
                    return True
                except BlockingIOError:
                    return False
        return Listener

    def workspace(self, port, config_text=None, **changes):
        ws = Workspace(settings(port, **changes)) if config_text is None else \
            Workspace(config_text=config_text)
        self.addCleanup(ws.cleanup)
        (ws.root / "etc").mkdir(exist_ok=True)
        ws.write("letter.txt", LETTER)
        return ws

    def run_in(self, ws, *args, **kwargs):
        kwargs.setdefault("env", ws.env(ETC=str(ws.root / "etc")))
        kwargs.setdefault("timeout", 30)
        return ws.run(*args, **kwargs)

    def abort_line(self, result):
        return lines(result.stdout)[-2]


class MessagesAreNeverDestroyed(Base):
    def test_a_kept_message_sent_again_goes_out_whole(self):
        server = self.server()
        cases = [
            # name, how the message file is named or fed in
            ("-f with the path", lambda ws: (["-f%s" % ws.message_file], None)),
            ("-f through a symbolic link", lambda ws: (["-flink"], None)),
            ("-f through a hard link", lambda ws: (["-fhard"], None)),
            ("-f relative", lambda ws: (["-ftmp/mail.$$$"], None)),
            ("-i from the file", lambda ws: (["-i"], ws.message_file)),
        ]
        for name, source in cases:
            with self.subTest(name):
                ws = self.workspace(server.port)
                ws.message_file.write_bytes(LETTER)
                os.chmod(ws.message_file, 0o600)
                os.symlink(ws.message_file, ws.root / "link")
                os.link(ws.message_file, ws.root / "hard")
                words, stdin_path = source(ws)
                before = len(server.messages)
                if stdin_path is None:
                    result = self.run_in(ws, RECIPIENT, "-sAgain", *words)
                else:
                    with open(stdin_path, "rb") as stdin:
                        result = subprocess.run(
                            [harness.BINARY, RECIPIENT, "-sAgain", *words], cwd=ws.root,
                            stdin=stdin, capture_output=True, env=ws.env(), timeout=30,
                            start_new_session=True)
                self.assertEqual(result.returncode, 0, result.stdout)
                self.assertTrue(result.stdout.endswith(b"successful.\ndone.\n"))
                [msg] = server.messages[before:]
                self.assertEqual(body_of(msg.data), on_wire(LETTER))

    def test_an_end_that_sends_nothing_keeps_an_earlier_message(self):
        ws = self.workspace(9)
        ws.message_file.write_bytes(b"kept by an earlier run\n")
        result = self.run_in(ws, "@missing", "-fletter.txt")
        self.assertEqual(result.stdout.decode(), "\n".join([
            BANNER, "using smtp server 127.0.0.1, email address ann@example.org.",
            "error: cannot load recipients list from file 'missing'.", "done.", ""]))
        self.assertEqual(result.returncode, 1)
        self.assertEqual(ws.message_file.read_bytes(), b"kept by an earlier run\n")

    def test_no_recipient_is_no_success(self):
        listener = self.listener()
        cases = [
            # name, words, files
            ("-h without a To: line", ["-h", "-fletter.txt"], {}),
            ("-h with an empty To: line", ["-h", "-fheader.txt"],
             {"header.txt": b"To: \nSubject: x\n\nbody\n"}),
            ("a recipient that is a comment", ["#kelvar@example.test", "-fletter.txt"], {}),
            ("a list of comments and blank lines", ["@list", "-fletter.txt"],
             {"list": b"# nobody yet\n\n   \n#kelvar@example.test\n"}),
        ]
        for name, words, files in cases:
            with self.subTest(name):
                ws = self.workspace(listener.port)
                for file_name, content in files.items():
                    ws.write(file_name, content)
                result = self.run_in(ws, *words)
                self.assertEqual(self.abort_line(result),
                                 "Aborting program, reason: no recipient, message kept in "
                                 "%s." % ws.message_file)
                self.assertEqual(result.returncode, 1)
                self.assertTrue(ws.message_file.exists())
                self.assertFalse(listener.contacted())


class FailuresAreReported(Base):
    def scripted(self, end_of_data_reply):
        script = [Send("220 ready"), Answer("250 hello"), Answer("250 ok"),
                  Answer("250 ok"), Answer("354 go"), ReadData(),
                  Send(end_of_data_reply), Answer("250 reset"), Answer("221 bye")]
        server = ScriptedSmtpServer(script, max_seconds=20).start()
        self.addCleanup(server.stop)
        return server

    def test_a_reply_code_is_three_ascii_digits(self):
        for reply in ["$FA queued", "+250 queued", " 250 queued", "25 0 queued", "2500 ok"]:
            with self.subTest(reply=reply):
                server = self.scripted(reply)
                ws = self.workspace(server.port)
                result = self.run_in(ws, RECIPIENT, "-sHi", "-fletter.txt")
                out = lines(result.stdout)
                self.assertIn("server refused: " + reply, out)
                self.assertIn("failed!", out)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(ws.queued(result.stdout)[:2], (1, 1))
                self.assertEqual(ws.queued_text(ws.queued(result.stdout)[2]), LETTER)

    def test_standard_input_that_cannot_be_read(self):
        listener = self.listener()
        cases = [
            # name, what standard input is (opened in the child), the reason
            ("closed", None, "Bad file descriptor"),
            ("a directory", ".", "Is a directory"),
            ("open for writing only", "w", "Bad file descriptor"),
        ]
        for name, stdin, reason in cases:
            with self.subTest(name):
                ws = self.workspace(listener.port)

                def setup(stdin=stdin, ws=ws):
                    os.setsid()
                    if stdin is None:
                        os.close(0)
                    elif stdin == ".":
                        os.dup2(os.open(ws.root, os.O_RDONLY), 0)
                    else:
                        os.dup2(os.open(ws.root / "out", os.O_WRONLY | os.O_CREAT), 0)
                result = subprocess.run([harness.BINARY, RECIPIENT, "-sHi", "-i"], cwd=ws.root,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        env=ws.env(), timeout=30, preexec_fn=setup)
                self.assertEqual(self.abort_line(result),
                                 "Aborting program, reason: cannot read standard input: %s."
                                 % reason)
                self.assertEqual(result.returncode, 1)
                self.assertFalse(listener.contacted())

    def test_ctrl_c_on_piped_input_cancels_the_run(self):
        listener = self.listener()
        ws = self.workspace(listener.port)
        child = subprocess.Popen([harness.BINARY, RECIPIENT, "-sHi", "-i"], cwd=ws.root,
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, env=ws.env(), start_new_session=True)
        self.addCleanup(lambda: child.poll() is None and child.kill())
        child.stdin.write(b"the first half of the message\n")
        child.stdin.flush()
        deadline = time.monotonic() + 10
        while ws.message_file.stat().st_size == 0 if ws.message_file.exists() else True:
            self.assertLess(time.monotonic(), deadline, "the copy never started")
            time.sleep(0.05)
        child.send_signal(signal.SIGINT)
        child.communicate(timeout=10)
        self.assertEqual(child.returncode, -signal.SIGINT)
        self.assertFalse(listener.contacted())
        self.assertFalse((ws.temp / "mail.$$$.lock").exists())


class InputIsHandledSafely(Base):
    def test_the_message_file_is_the_runs_own_regular_file(self):
        listener = self.listener()

        def fifo(path):
            os.mkfifo(path, 0o666)

        def others(path):
            path.write_bytes(b"someone else's\n")
            os.chmod(path, 0o666)
            os.chown(path, NOBODY, NOBODY)

        cases = [
            # name, plant at the message file's path, reason
            ("a FIFO", fifo, "not a regular file"),
            ("another user's file", others, "owned by another user"),
        ]
        sources = [("-f", ["-fletter.txt"]), ("-i", ["-i"]), ("editor", [])]
        for name, plant, reason in cases:
            if plant is others and not is_root():
                continue
            for source, words in sources:
                with self.subTest(name, source=source):
                    ws = self.workspace(listener.port, editor="/bin/true")
                    plant(ws.message_file)
                    result = self.run_in(ws, RECIPIENT, "-sHi", *words, stdin=b"typed\n",
                                         timeout=20)
                    self.assertEqual(self.abort_line(result),
                                     "Aborting program, reason: cannot write message file "
                                     "%s: %s." % (ws.message_file, reason))
                    self.assertEqual(result.returncode, 1)
                    self.assertFalse(listener.contacted())
                    if plant is others:
                        self.assertEqual(ws.message_file.read_bytes(), b"someone else's\n")

    def test_server_text_is_shown_never_obeyed(self):
        reply = "550 \x1b[2J\x1b[Hgone\x07 \x7f"
        script = [Send("220 ready"), Answer("250 hello"), Answer("250 ok"),
                  Answer(reply), Answer("250 reset"), Answer("221 bye")]
        server = ScriptedSmtpServer(script, max_seconds=20).start()
        self.addCleanup(server.stop)
        ws = self.workspace(server.port)
        result = self.run_in(ws, RECIPIENT, "-sHi", "-fletter.txt", "-d")
        self.assertIn("server refused: 550 ^[[2J^[[Hgone^G ^?", lines(result.stdout))
        self.assertNotIn(b"\x1b", result.stdout + result.stderr)
        self.assertNotIn(b"\x07", result.stdout + result.stderr)
        self.assertIn(b"TcpBase: bReadS, s = 550 ^[[2J^[[Hgone^G ^?\r\n\r\n\r", result.stderr)

    def test_addresses_that_would_change_a_command_are_not_sent(self):
        server = self.server()
        ws = self.workspace(server.port)
        bad = ["bob@example.test> NOTIFY=NEVER", "Bob <b ob@example.test>",
               "b ob@example.test", "bob\x1b@example.test", "<>"]
        ws.write("list", ("\n".join(bad + [RECIPIENT]) + "\n").encode())
        result = self.run_in(ws, "@list", "-sHi", "-fletter.txt")
        out = lines(result.stdout)
        for address in bad:
            shown = address.replace("\x1b", "^[")
            self.assertIn("invalid address: " + shown, out)
        self.assertEqual(result.returncode, 1)
        server.wait_closed(1)
        rcpts = [c for c in server.commands() if c.startswith("RCPT")]
        self.assertEqual(rcpts, ["RCPT TO:<%s>" % RECIPIENT])
        self.assertEqual(len(server.messages), 1)

    def test_control_bytes_from_outside_are_shown_and_never_sent(self):
        server = self.server()
        # A list entry: shown visibly, never in a header.
        ws = self.workspace(server.port)
        ws.write("list", b"Ann \x1b[2J <ann@example.test>\n" + RECIPIENT.encode() + b"\n")
        result = self.run_in(ws, "@list", "-sHi", "-fletter.txt")
        self.assertNotIn(b"\x1b", result.stdout + result.stderr)
        self.assertIn("sending to Ann ^[[2J <ann@example.test>...", lines(result.stdout))
        self.assertIn("invalid address: Ann ^[[2J <ann@example.test>", lines(result.stdout))
        self.assertEqual([m.rcpt_tos for m in server.messages], [[RECIPIENT]])
        self.assertNotIn(b"\x1b", server.messages[0].data)
        # A header line of -h: the run ends before any connection, the message kept.
        listener = self.listener()
        ws = self.workspace(listener.port)
        ws.write("letter.txt", b"Subject: hi\nTo: Ann \x1b]0;owned\x07 <ann@example.test>\n\ntext\n")
        result = self.run_in(ws, "-h", "-fletter.txt")
        self.assertEqual(self.abort_line(result), "Aborting program, reason: control byte in "
                         "the header of %s, line 2." % ws.message_file)
        self.assertEqual(result.returncode, 1)
        self.assertNotIn(b"\x1b", result.stdout)
        self.assertFalse(listener.contacted())
        self.assertTrue(ws.message_file.exists())

    def test_blind_copies_never_leave(self):
        server = self.server()
        ws = self.workspace(server.port, header="extra-header")
        ws.write("extra-header", b"X-Mailer: quillpost\nBcc : boss@example.test,\n\tother@example.test\n")
        ws.write("letter.txt", b"To: " + RECIPIENT.encode() + b"\nbcc : copy@example.test\n"
                 b"Subject: hi\n\ntext\n")
        result = self.run_in(ws, "-h", "-fletter.txt")
        self.assertEqual(result.returncode, 0, result.stdout)
        # The file's own Bcc: is a recipient; the header file's never is.
        self.assertEqual(sorted(r for m in server.messages for r in m.rcpt_tos),
                         sorted([RECIPIENT, "copy@example.test"]))
        for message in server.messages:
            self.assertNotIn(b"cc :", message.data.lower())
            self.assertNotIn(b"boss", message.data)
            self.assertIn(b"X-Mailer: quillpost\r\n", message.data)
        # Without -h the header file's lines go with the program's own header, Bcc: still not.
        result = self.run_in(ws, RECIPIENT, "-sHi", "-fletter.txt")
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertNotIn(b"boss", server.messages[-1].data)
        self.assertIn(b"X-Mailer: quillpost\r\n", server.messages[-1].data)

    def test_a_header_that_never_ends_is_refused(self):
        listener = self.listener()
        ws = self.workspace(listener.port)
        ws.write("letter.txt", b"To: " + RECIPIENT.encode() + b"\nBcc: hidden@example.test\n" +
                 b"X-Filler: " + b"y" * 70 + b"\n" * 1 + b"".join(
                     b"X-Filler-%d: %s\n" % (i, b"y" * 70) for i in range(15000)) +
                 b"\ntext\n")
        result = self.run_in(ws, "-h", "-fletter.txt")
        self.assertEqual(self.abort_line(result),
                         "Aborting program, reason: header of %s is too long." % ws.message_file)
        self.assertFalse(listener.contacted())

    def test_files_that_would_hold_the_run_are_refused(self):
        # A FIFO waits for a writer that never comes, a device never ends: neither is a
        # message nor an attachment.
        listener = self.listener()
        ws = self.workspace(listener.port)
        os.mkfifo(ws.root / "pipe")
        cases = [(["-fpipe"], "cannot read pipe: not a regular file."),
                 (["-fletter.txt", "-apipe"],
                  "Aborting program, reason: cannot read attachment pipe: not a regular file."),
                 (["-fletter.txt", "-a/dev/zero"], "Aborting program, reason: cannot read "
                  "attachment /dev/zero: not a regular file.")]
        for words, line in cases:
            with self.subTest(words=words):
                result = self.run_in(ws, RECIPIENT, "-sHi", *words, timeout=10)
                self.assertIn(line, lines(result.stdout))
                self.assertEqual(result.returncode, 1)
        self.assertFalse(listener.contacted())

    def test_settings_that_would_reach_the_wire_are_checked(self):
        listener = self.listener()
        cases = [
            ("myhost", "client example", "invalid myhost"),
            ("myhost", "client.example\x1b", "invalid myhost"),
            ("myemail", "ann@example.org\x07", "invalid myemail"),
            # Pinning a certificate or trusting roots means nothing without TLS.
            ("tlsfingerprint", "AB" * 32, "tlsfingerprint needs tls, set tls"),
            ("tlstrustfile", "/etc/ssl/certs/ca-certificates.crt",
             "tlstrustfile needs tls, set tls"),
        ]
        for key, value, reason in cases:
            with self.subTest(key=key, value=value):
                ws = self.workspace(listener.port, **{key: value})
                result = self.run_in(ws, RECIPIENT, "-sHi", "-fletter.txt")
                self.assertEqual(self.abort_line(result),
                                 "Aborting program, reason: %s in quillpost.cfg." % reason)
                self.assertEqual(result.returncode, 1)
                self.assertFalse(listener.contacted())

    def test_only_the_callers_own_configuration_is_read(self):
        server = self.server()
        cases = [("writable by the group", 0o664, None),
                 ("writable by others", 0o646, None),
                 ("another user's", 0o644, NOBODY)]
        for name, mode, owner in cases:
            if owner is not None and not is_root():
                continue
            with self.subTest(name):
                ws = self.workspace(server.port, editor="/bin/sh -c 'touch pwned'")
                planted = ws.root / "quillpost.cfg"
                trusted = ws.root / "etc" / "quillpost.cfg"
                trusted.write_text("[global]\n" + "".join(
                    "%s=%s\n" % kv for kv in settings(server.port).items()))
                os.chmod(planted, mode)
                if owner is not None:
                    os.chown(planted, owner, owner)
                result = self.run_in(ws, RECIPIENT, "-sHi", "-fletter.txt")
                out = lines(result.stdout)
                # The name as found: the current directory's file under its own name.
                self.assertEqual(out[1], "ignoring quillpost.cfg: not your own file.")
                self.assertEqual(result.returncode, 0, result.stdout)
                self.assertFalse((ws.root / "pwned").exists())

    @unittest.skipUnless(is_root() and shutil.which("unshare"),
                         "needs root and unshare for a private /etc/resolv.conf")
    def test_name_lookup_has_the_time_limit(self):
        # A name server that never answers: the lookup must end with the network limit.
        silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(silent.close)
        try:
            silent.bind(("127.0.0.77", 53))
        except OSError as error:
            self.skipTest("cannot bind a name server port: %s" % error)
        ws = self.workspace(25, smtphost="mail.quillpost.test", timeout=2)
        resolv = ws.root / "resolv.conf"
        resolv.write_text("nameserver 127.0.0.77\noptions timeout:30 attempts:5\n")
        script = 'mount --bind "$1" /etc/resolv.conf && shift && exec "$@"'
        started = time.monotonic()
        result = subprocess.run(
            ["unshare", "--mount", "sh", "-c", script, "sh", str(resolv), harness.BINARY,
             RECIPIENT, "-sHi", "-fletter.txt"], cwd=ws.root, capture_output=True,
            env=ws.env(), timeout=60)
        elapsed = time.monotonic() - started
        if b"mount" in result.stderr and result.returncode != 1:
            self.skipTest("no private mount: %r" % result.stderr)
        self.assertLess(elapsed, 20, result.stdout)
        self.assertIn(b"Resolve(): Connection timed out", result.stderr)
        self.assertIn("error during sending mails to recipient(s): ", lines(result.stdout))
        self.assertEqual(result.returncode, 1)


class Diagnostics(Base):
    def test_debug_trace_shows_every_line_sent(self):
        server = self.server()
        ws = self.workspace(server.port, header="head.txt", footer="foot.txt")
        ws.write("head.txt", b"X-Mailer: quillpost\n")
        ws.write("foot.txt", b"-- \nAnn\n")
        result = self.run_in(ws, RECIPIENT, "-sHi", "-fletter.txt", "-d")
        self.assertEqual(result.returncode, 0, result.stdout)
        trace = result.stderr
        for sent in [b"From: ann@example.org\r\n", b"To: kelvar@example.test\r\n",
                     b"Subject: Hi\r\n", b"X-Mailer: quillpost\r\n", b"-- \r\n", b"Ann\r\n",
                     b".\r\n"]:
            self.assertIn(b"TcpBase: bWriteS: written: " + sent + b"\n\r", trace)
        self.assertEqual(trace.count(b"TcpBase: bWriteS: written: \r\n\n\r"), 2,
                         "the empty lines after the header and before the footer")

    def test_debug_lines_are_short_texts(self):
        long_reply = "250-" + "x" * 600
        script = [Send("220 ready"), Answer(long_reply + "\r\n250 hello"), Answer("250 ok"),
                  Answer("250 ok"), Answer("354 go"), ReadData(), Send("250 queued"),
                  Answer("221 bye")]
        server = ScriptedSmtpServer(script, max_seconds=20).start()
        self.addCleanup(server.stop)
        ws = self.workspace(server.port)
        result = self.run_in(ws, RECIPIENT, "-sHi", "-fletter.txt", "-d")
        self.assertEqual(result.returncode, 0, result.stdout)
        for message in result.stderr.split(b"\n\r"):
            self.assertLessEqual(len(message), 255, message[:80])

    def test_backspace_rubs_out_a_whole_character(self):
        ws = self.workspace(9, editor=str(pathlib.Path(__file__).parent / "editors" /
                                           "write_text.sh"))
        child = ws.spawn_on_terminal(RECIPIENT, env=ws.env(LC_ALL="C.UTF-8"))
        self.addCleanup(child.close, force=True)
        child.expect_exact("subject: ")
        child.send("Zoë".encode())
        time.sleep(0.3)
        child.send(b"\x7fe\r")
        child.expect_exact("(cr = send it): ")
        self.assertIn(b"; subject: Zoe.", child.before)
        child.send("f")
        child.expect(harness_eof())


def harness_eof():
    import pexpect
    return pexpect.EOF


if __name__ == "__main__":
    unittest.main()
