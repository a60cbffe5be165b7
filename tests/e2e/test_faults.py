"""quillpost when its surroundings fail: an unusable TEMP, a file-size limit, closed standard
streams, runs that share one TEMP, a symbolic link planted at the message file's path.

Run: cd tests/e2e && QUILLPOST=<binary> /usr/bin/python3 -m unittest -v test_faults
"""

import os
import resource
import select
import shutil
import signal
import socket
import subprocess
import unittest

from harness import BINARY, Workspace, lines
from support.scripted_server import (Answer, Close, ReadData, ReadLine,
                                     ScriptedSmtpServer, Send, Sleep, Step,
                                     standard_session)

RECIPIENT = "kelvar@example.org"
LETTER = b"Dear Kelvar,\n.a line that starts with a dot\nbye\n"
LETTER_ON_WIRE = b"Dear Kelvar,\r\n..a line that starts with a dot\r\nbye\r\n.\r\n"
BIG_LETTER = b"".join(b"line %07d of a long letter\n" % i for i in range(320000))
NOBODY = 65534


def settings(port):
    return {"myemail": "ann@example.org", "myhost": "client.example",
            "smtphost": "127.0.0.1", "smtpport": port, "timeout": 5}


class Listener:
    """A port that nobody answers on; tells afterwards whether a client tried to connect
    (the kernel completes the handshake of a listening socket without accept)."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]

    def contacted(self):
        return bool(select.select([self.sock], [], [], 0.2)[0])

    def close(self):
        self.sock.close()


class Call(Step):
    """Runs `action` in the server's thread at this point of the dialogue."""

    def __init__(self, action):
        self.action = action

    def run(self, s):
        self.action()


def signal_name(returncode):
    return signal.Signals(-returncode).name if returncode < 0 else "no signal"


class FaultTest(unittest.TestCase):

    def workspace(self, port):
        ws = Workspace(settings(port))
        self.addCleanup(ws.cleanup)
        ws.write("letter.txt", LETTER)
        return ws

    def listener(self):
        listener = Listener()
        self.addCleanup(listener.close)
        return listener

    def server(self, script):
        server = ScriptedSmtpServer(script, max_seconds=30, accept_timeout=30)
        self.addCleanup(server.stop)
        return server.start()

    def assert_no_signal(self, result):
        self.assertGreaterEqual(result.returncode, 0, signal_name(result.returncode))

    def assert_delivered_once(self, server):
        self.assertEqual(len(server.data), 1)
        self.assertTrue(server.data[0].endswith(LETTER_ON_WIRE))
        self.assertTrue(server.received.endswith(LETTER_ON_WIRE + b"QUIT\r\n"))

    # --------------------------------------------------------- unusable TEMP

    def test_unusable_temp_aborts_before_anything_is_written(self):
        # Root ignores mode bits, so a root run tries the read-only directory as user
        # nobody; any other user keeps its own identity.
        cases = ["missing directory", "path under a regular file", "read-only directory"]
        for name in cases:
            with self.subTest(name):
                listener = self.listener()
                ws = self.workspace(listener.port)
                binary, kwargs = BINARY, {}
                if name == "missing directory":
                    temp = ws.root / "no-such-dir"
                elif name == "path under a regular file":
                    temp = ws.write("plain.txt", "just a file\n")
                else:
                    temp = ws.root / "read-only"
                    temp.mkdir(mode=0o555)
                    temp.chmod(0o555)
                    if os.geteuid() == 0:
                        # A copy, as the build may lie where nobody may not go.
                        ws.root.chmod(0o755)
                        binary = shutil.copy(BINARY, ws.root / "quillpost")
                        kwargs = {"user": NOBODY, "group": NOBODY, "extra_groups": []}
                result = subprocess.run(
                    [binary, RECIPIENT, "-sTemp", "-fletter.txt"], cwd=ws.root,
                    env=ws.env(TEMP=str(temp)), stdin=subprocess.DEVNULL,
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60,
                    start_new_session=True, **kwargs)
                self.assert_no_signal(result)
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertEqual(
                    lines(result.stdout)[-2:],
                    ["Aborting program, reason: cannot lock message file %s/mail.$$$."
                     % temp, ""])
                if name == "missing directory":
                    self.assertFalse(temp.exists())
                elif name == "path under a regular file":
                    self.assertEqual(temp.read_bytes(), b"just a file\n")
                else:
                    self.assertEqual(list(temp.iterdir()), [])
                self.assertFalse(listener.contacted())

    # --------------------------------------------------------- file-size limit

    def test_file_size_limit_is_a_clear_error_and_nothing_is_sent(self):
        limit = 64 * 1024

        def limit_file_size():
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

        cases = [("-f", ["-fbig.txt"], b"",
                  ["DosCopy error: return code = 27", "",
                   "Aborting program, reason: nothing to send!", ""]),
                 ("-i", ["-i"], BIG_LETTER[:1000000], None)]
        for name, args, stdin, tail in cases:
            with self.subTest(name):
                listener = self.listener()
                ws = self.workspace(listener.port)
                ws.write("big.txt", BIG_LETTER[:1000000])
                # No other thread runs in this process while the child is set up.
                result = subprocess.run(
                    [BINARY, RECIPIENT, "-sBig", *args], cwd=ws.root, env=ws.env(),
                    input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                    timeout=60, start_new_session=True, preexec_fn=limit_file_size)
                self.assert_no_signal(result)
                self.assertEqual(result.returncode, 1, result.stdout)
                if tail is None:
                    tail = ["", "Aborting program, reason: cannot write message file "
                            "%s: File too large." % ws.message_file, ""]
                self.assertEqual(lines(result.stdout)[-len(tail):], tail)
                self.assertFalse(listener.contacted())
                self.assertFalse((ws.temp / "mail.$$$.lock").exists())

    # ------------------------------------------------------ closed std streams

    def test_closed_standard_error_with_debug_output_delivers_intact(self):
        # Whatever the run opens first would take the free descriptor 2 and get the debug
        # lines: the lock file, the message file or the connection. The files are looked
        # at while the run waits for the reply to EHLO, having logged the greeting.
        seen = {}

        def look_at_temp():
            seen.update({p.name: p.read_bytes() for p in ws.temp.iterdir()})

        server = self.server([Send("220 ready"), ReadLine(), Call(look_at_temp),
                              Send("250 hello")] + standard_session()[2:])
        ws = self.workspace(server.port)
        # Through the shell, because a function run before exec is unsafe beside the
        # server's thread.
        result = subprocess.run(
            ["/bin/sh", "-c", 'exec "$0" "$@" 2>&-', BINARY, RECIPIENT, "-sClosed", "-d",
             "-fletter.txt"], cwd=ws.root, env=ws.env(), stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, timeout=60, start_new_session=True)
        server.wait(30)
        self.assert_no_signal(result)
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertIn("successful.", lines(result.stdout))
        self.assertEqual(server.commands[:4], [
            "EHLO client.example", "MAIL FROM:<ann@example.org>",
            "RCPT TO:<%s>" % RECIPIENT, "DATA"])
        self.assert_delivered_once(server)
        self.assertNotIn(b"TcpBase", server.received)
        self.assertEqual(seen, {"mail.$$$": LETTER, "mail.$$$.lock": b""})

    def test_standard_output_to_a_closed_pipe_sends_whole_or_not_at_all(self):
        cases = [
            ("accepting server", standard_session(), LETTER, 0),
            ("server that closes during the data",
             [Send("220 ready"), Answer("250 hello"), Answer("250 sender ok"),
              Answer("250 recipient ok"), Answer("354 send the data"), ReadLine(),
              Close()], BIG_LETTER, 1),
        ]
        for name, script, letter, code in cases:
            with self.subTest(name):
                server = self.server(script)
                ws = self.workspace(server.port)
                ws.write("letter.txt", letter)
                read_end, write_end = os.pipe()
                os.close(read_end)
                try:
                    proc = subprocess.Popen(
                        [BINARY, RECIPIENT, "-sPipe", "-fletter.txt"], cwd=ws.root,
                        env=ws.env(), stdin=subprocess.DEVNULL, stdout=write_end,
                        stderr=subprocess.PIPE, start_new_session=True)
                finally:
                    os.close(write_end)
                _, stderr = proc.communicate(timeout=60)
                self.assertGreaterEqual(proc.returncode, 0, signal_name(proc.returncode))
                server.wait(30)
                self.assertEqual(proc.returncode, code, stderr)
                if code == 0:
                    self.assert_delivered_once(server)
                    self.assertFalse(ws.message_file.exists())
                else:
                    self.assertEqual(server.data, [])
                    [entry] = ws.queue_entries()
                    self.assertEqual(ws.queued_text(entry), letter)
                    self.assertFalse(ws.message_file.exists())
                self.assertFalse((ws.temp / "mail.$$$.lock").exists())

    # ----------------------------------------------------------- shared TEMP

    def test_three_runs_sharing_temp_each_send_their_own_message(self):
        # The greeting comes late, so without the lock each run's file would be
        # overwritten (or deleted) by the next before it is read.
        script = [Sleep(0.5), Send("220 ready"), Answer("250 hello"),
                  Answer("250 sender ok"), Answer("250 recipient ok"),
                  Answer("354 send the data"), ReadData(), Sleep(0.5),
                  Send("250 queued"), Answer("221 bye")]
        shared = self.workspace(0).temp
        runs = []
        for i in range(3):
            server = self.server(script)
            ws = self.workspace(server.port)
            letter = b"letter number %d\n" % i * 2000
            ws.write("letter.txt", letter)
            runs.append((server, ws, letter))
        procs = [subprocess.Popen(
            [BINARY, "reader%d@example.org" % i, "-sShared", "-fletter.txt"], cwd=ws.root,
            env=ws.env(TEMP=str(shared)), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, start_new_session=True)
            for i, (server, ws, letter) in enumerate(runs)]
        outcomes = [proc.communicate(timeout=120) for proc in procs]
        for proc, (stdout, stderr), (server, ws, letter) in zip(procs, outcomes, runs):
            server.wait(30)
            self.assertEqual(proc.returncode, 0, stdout + stderr)
            self.assertEqual(len(server.data), 1)
            expected = letter.replace(b"\n", b"\r\n") + b".\r\n"
            self.assertTrue(server.data[0].endswith(b"\r\n\r\n" + expected))
        self.assertEqual(list(shared.iterdir()), [])

    # ------------------------------------------------------- planted symlink

    def test_symbolic_link_at_the_message_files_path_is_never_followed(self):
        cases = [
            ("message file to an existing file, -f", "mail.$$$", True, ["-fletter.txt"]),
            ("message file to an existing file, -i", "mail.$$$", True, ["-i"]),
            ("message file to a missing file, -f", "mail.$$$", False, ["-fletter.txt"]),
            ("message file to an existing file, editor", "mail.$$$", True, []),
            ("lock file to a missing file", "mail.$$$.lock", False, ["-fletter.txt"]),
        ]
        for name, link_name, target_exists, args in cases:
            with self.subTest(name):
                listener = self.listener()
                ws = self.workspace(listener.port)
                victim = ws.root / "victim.txt"
                if target_exists:
                    victim.write_bytes(b"precious\n")
                link = ws.temp / link_name
                link.symlink_to(victim)
                result = ws.run(RECIPIENT, "-sLink", *args, stdin=LETTER)
                self.assert_no_signal(result)
                self.assertEqual(result.returncode, 1, result.stdout)
                out = lines(result.stdout)
                if link_name.endswith(".lock"):
                    reason = "cannot lock message file %s." % ws.message_file
                else:
                    reason = ("cannot write message file %s: Too many levels of symbolic "
                              "links." % ws.message_file)
                self.assertEqual(out[-2:], ["Aborting program, reason: " + reason, ""])
                if target_exists:
                    self.assertEqual(victim.read_bytes(), b"precious\n")
                else:
                    self.assertFalse(victim.exists())
                self.assertTrue(link.is_symlink())
                self.assertFalse(listener.contacted())


if __name__ == "__main__":
    unittest.main()
