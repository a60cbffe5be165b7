"""End-to-end tests of interactive composition: quillpost without -f and -i, on a pseudo-terminal
that becomes its controlling terminal, with small editor scripts of the tests' own (editors/)
and a recording SMTP server.

Run: cd tests/e2e && QUILLPOST=<binary> /usr/bin/python3 -m unittest -v test_composition
"""

import io
import pathlib
import re
import shutil
import signal
import stat
import termios
import time
import unittest

import pexpect

import harness
from support.aiosmtpd_server import RecordingSmtpServer

EDITORS = pathlib.Path(__file__).resolve().parent / "editors"

SENDER = "ann@example.org"
RECIPIENT = "kelvar@example.test"
# What editors/write_text.sh writes when not told otherwise.
LETTER = "Dear Kelvar,\nthe editor wrote this.\n"
MENU_HINT = "You can change s(u)bject or (r)eceiver,"
MENU_PROMPT = "(e)dit, (s)end or (f)orget the mail (cr = send it): "
NEW_PROMPT = "new    : "
END_REQUESTED = "Aborting program, reason: end requested."

# A prompt limit that no test reaches by typing; only tests about the limit wait for one.
LONG_LIMIT = 20
EXPECT_TIMEOUT = 30


def menu_line(mail_to, subject):
    return f"mailto: {mail_to}; subject: {subject}."


def crlf(text):
    return text.replace("\n", "\r\n").encode()


def split_message(data):
    """The header lines as a dict and the body of a message as received."""
    head, _, body = data.partition(b"\r\n\r\n")
    headers = {}
    for line in head.decode().split("\r\n"):
        name, _, value = line.partition(": ")
        headers.setdefault(name, value)
    return headers, body


def fresh_terminal_mode():
    """The mode of a new pseudo-terminal, read while a program runs on it that never changes it."""
    child = pexpect.spawn("/bin/sleep", ["60"], echo=True)
    try:
        return termios.tcgetattr(child.child_fd)
    finally:
        child.close(force=True)


class CompositionTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.normal_mode = fresh_terminal_mode()

    # ------------------------------------------------------------ one case
    def start_case(self, editor="{editors}/write_text.sh", prompt_timeout=LONG_LIMIT, temp=None,
                   files=None):
        """A fresh server and workspace. `editor` is the editor setting, where {editors} stands
        for the workspace's copy of editors/ (plus "no_shebang", write_text.sh without its "#!"
        line); `temp` is a folder name to use as TEMP instead of the workspace's own."""
        self.server = RecordingSmtpServer().start()
        self.addCleanup(self.server.stop)
        ws = self.ws = harness.Workspace()
        self.addCleanup(ws.cleanup)

        editors = ws.root / "editors"
        shutil.copytree(EDITORS, editors)
        script = (editors / "write_text.sh").read_text()
        self.assertTrue(script.startswith("#!"))
        (editors / "no_shebang").write_text(script.split("\n", 1)[1])
        for path in editors.iterdir():
            path.chmod(0o755)
        self.editor = editor.format(editors=editors)

        settings = {"myemail": SENDER, "myhost": "client.example", "smtphost": "127.0.0.1",
                    "smtpport": self.server.port, "timeout": 20, "editor": self.editor}
        if prompt_timeout:
            settings["prompttimeout"] = prompt_timeout
        ws.write("quillpost.cfg", "[global]\n" + "".join(f"{k}={v}\n" for k, v in settings.items()))
        for name, text in (files or {}).items():
            ws.write(name, text)

        self.temp = ws.temp
        if temp is not None:
            self.temp = ws.root / temp
            self.temp.mkdir()
        self.message_file = self.temp / "mail.$$$"
        self.lock_file = self.temp / "mail.$$$.lock"
        self.editor_log = ws.root / "editor.log"

    def env(self, **extra):
        return self.ws.env(TEMP=str(self.temp), QP_EDITOR_LOG=str(self.editor_log), **extra)

    def spawn(self, *args, **env):
        # A terminal that echoes, as a user's does, so that a mode left without echo shows.
        child = pexpect.spawn(harness.BINARY, list(args), cwd=str(self.ws.root),
                              env=self.env(**env), timeout=EXPECT_TIMEOUT, echo=True)
        child.logfile_read = io.BytesIO()
        self.addCleanup(child.close, force=True)
        return child

    def at(self, child, prompt):
        """Waits for `prompt` and then until the program reads the keyboard: keys typed before
        that would meet the terminal's own line editing and echo."""
        child.expect_exact(prompt)
        deadline = time.monotonic() + EXPECT_TIMEOUT
        while termios.tcgetattr(child.child_fd)[3] & termios.ICANON:
            if time.monotonic() > deadline:
                self.fail(f"the keyboard is not read after {prompt!r}")
            time.sleep(0.01)

    def answer_menu(self, child, keys):
        """Gives the menu each (key, answer) in turn (answer None: the key asks nothing),
        then sends the message; returns what finish returns."""
        for key, answer in keys:
            self.at(child, MENU_PROMPT)
            child.send(key)
            if answer is not None:
                self.at(child, NEW_PROMPT)
                child.send(answer)
        self.at(child, MENU_PROMPT)
        child.send("s")
        return self.finish(child)

    def finish(self, child):
        """Waits for the end of the run and checks that the terminal is back in its normal mode.
        Returns exit status, signal number and the output with LF line ends."""
        child.expect(pexpect.EOF)
        mode = termios.tcgetattr(child.child_fd)
        child.close()
        self.assertTrue(mode[3] & termios.ICANON and mode[3] & termios.ECHO,
                        "the terminal is left without line editing or echo")
        self.assertEqual(mode, self.normal_mode, "terminal mode after the run")
        output = child.logfile_read.getvalue().decode("utf-8", "replace")
        return child.exitstatus, child.signalstatus, output.replace("\r\n", "\n")

    def editor_runs(self):
        if not self.editor_log.exists():
            return []
        return self.editor_log.read_text().splitlines()

    def menu_block(self, mail_to, subject):
        return f"\n{menu_line(mail_to, subject)}\n{MENU_HINT}\n{MENU_PROMPT}\n"

    def assert_nothing_sent(self):
        self.assertEqual(self.server.connection_count, 0)

    # ------------------------------------------------------------ tests
    def test_prompts_editor_and_send(self):
        # Backspace first rubs out nothing; later it takes the last character back. A cursor
        # key and a control code are neither stored nor echoed.
        for backspace in ("\x08", "\x7f"):
            with self.subTest(backspace=repr(backspace)):
                self.start_case()
                mode_seen_by_editor = self.ws.root / "editor.mode"
                child = self.spawn(QP_EDITOR_MODE=str(mode_seen_by_editor))
                self.at(child, "mailto : ")
                child.send(RECIPIENT + "\r")
                self.at(child, "subject: ")
                child.send(f"{backspace}\x1b[AHel\x01lp{backspace}o\r")
                self.at(child, MENU_PROMPT)
                child.send("s")
                status, _, out = self.finish(child)

                self.assertEqual(status, 0, out)
                self.assertIn(f"mailto : {RECIPIENT}\n"
                              f"subject: Hellp\b \bo\n"
                              f"invoking editor {self.editor}\n"
                              + self.menu_block(RECIPIENT, "Hello")
                              + f"mailing to {RECIPIENT} via smtp host 127.0.0.1...\n", out)
                self.assertTrue(out.endswith("successful.\ndone.\n"), out)
                # The editor got the message file as its one argument, on a terminal in its
                # normal mode.
                self.assertEqual(self.editor_runs(), [f"[{self.message_file}]"])
                editor_mode = mode_seen_by_editor.read_text().split()
                self.assertIn("icanon", editor_mode)
                self.assertIn("echo", editor_mode)

                [msg] = self.server.wait_for_messages(1)
                self.assertEqual((msg.mail_from, msg.rcpt_tos), (SENDER, [RECIPIENT]))
                headers, body = split_message(msg.data)
                self.assertEqual(headers["Subject"], "Hello")
                self.assertEqual(body, crlf(LETTER))

    def test_time_limit_ends_prompt_with_typed_text_and_menu_sends(self):
        self.start_case(prompt_timeout=3)
        child = self.spawn(RECIPIENT)
        self.at(child, "subject: ")
        child.send("Latex\x7f")  # and no Enter
        self.at(child, MENU_PROMPT)  # and no key
        status, _, out = self.finish(child)

        self.assertEqual(status, 0, out)
        self.assertIn("subject: Latex\b \b\n"
                      f"invoking editor {self.editor}\n"
                      + self.menu_block(RECIPIENT, "Late")
                      + f"mailing to {RECIPIENT} ", out)
        [msg] = self.server.wait_for_messages(1)
        self.assertEqual(split_message(msg.data)[0]["Subject"], "Late")

    def test_menu_changes(self):
        lists = {"list": "first@example.test\nsecond@example.test\n"}
        cases = [
            # name, words, menu keys (each with what is typed at "new    : ", if asked),
            # menus shown, recipients of the one message, subject, body, editor runs
            ("e edits the same file again", [RECIPIENT, "-sHi"], [("e", None)],
             [(RECIPIENT, "Hi"), (RECIPIENT, "Hi")], [RECIPIENT], "Hi",
             LETTER + "edited again.\n", 2),
            ("u changes the subject", [RECIPIENT, "-sHi"], [("u", "New subject\r")],
             [(RECIPIENT, "Hi"), (RECIPIENT, "New subject")], [RECIPIENT], "New subject",
             LETTER, 1),
            ("r replaces a list by one address", ["@list", "-sHi"],
             [("r", "solo@example.test\r")],
             [("@list", "Hi"), ("solo@example.test", "Hi")], ["solo@example.test"], "Hi",
             LETTER, 1),
            ("r with Enter alone changes nothing", [RECIPIENT, "-sHi"], [("r", "\r")],
             [(RECIPIENT, "Hi"), (RECIPIENT, "Hi")], [RECIPIENT], "Hi", LETTER, 1),
            ("several changes in a row", [RECIPIENT, "-sHi"],
             [("U", "Two\r"), ("R", "other@example.test\r"), ("E", None)],
             [(RECIPIENT, "Hi"), (RECIPIENT, "Two"), ("other@example.test", "Two"),
              ("other@example.test", "Two")], ["other@example.test"], "Two",
             LETTER + "edited again.\n", 2),
        ]
        for name, words, keys, menus, rcpts, subject, body, runs in cases:
            with self.subTest(name):
                self.start_case(files=lists)
                child = self.spawn(*words)
                status, _, out = self.answer_menu(child, keys)

                self.assertEqual(status, 0, out)
                shown = re.findall(r"^mailto: .*$", out, re.MULTILINE)
                self.assertEqual(shown, [menu_line(*m) for m in menus])
                self.assertEqual(out.count(f"invoking editor {self.editor}\n"), runs)
                self.assertEqual(self.editor_runs(), [f"[{self.message_file}]"] * runs)
                [msg] = self.server.wait_for_messages(1)
                self.server.wait_closed(1)
                self.assertEqual(len(self.server.messages), 1)
                self.assertEqual(msg.rcpt_tos, rcpts)
                headers, sent_body = split_message(msg.data)
                self.assertEqual(headers["Subject"], subject)
                self.assertEqual(sent_body, crlf(body))

    def test_forget_keys_end_the_run_and_keep_the_message(self):
        for key in ("f", "F", "q", "Q", "\x1b"):
            with self.subTest(key=repr(key)):
                self.start_case()
                child = self.spawn(RECIPIENT, "-sHi")
                self.at(child, MENU_PROMPT)
                child.send(key)
                status, _, out = self.finish(child)

                self.assertEqual(status, 1, out)
                self.assertTrue(out.endswith(f"{MENU_PROMPT}\n\n{END_REQUESTED}\n"), out)
                self.assertEqual(self.message_file.read_text(), LETTER)
                self.assertEqual(self.message_file.stat().st_mode & 0o077, 0)
                self.assertFalse(self.lock_file.exists())
                self.assert_nothing_sent()

    def test_next_run_edits_the_message_kept_by_forget(self):
        self.start_case()
        child = self.spawn(RECIPIENT, "-sHi")
        self.at(child, MENU_PROMPT)
        child.send("f")
        self.assertEqual(self.finish(child)[0], 1)

        child = self.spawn(RECIPIENT, "-sHi")
        self.at(child, MENU_PROMPT)
        child.send("s")
        status, _, out = self.finish(child)

        self.assertEqual(status, 0, out)
        [msg] = self.server.wait_for_messages(1)
        self.assertEqual(split_message(msg.data)[1], crlf(LETTER + "edited again.\n"))
        self.assertFalse(self.message_file.exists())

    def test_other_keys_send(self):
        # Enter, a digit, a blank, and special keys, which arrive as escape sequences.
        for key in ("S", "\r", "7", " ", "\x1b[A", "\x1bOB", "\x1b[15~"):
            with self.subTest(key=repr(key)):
                self.start_case()
                child = self.spawn(RECIPIENT, "-sHi")
                self.at(child, MENU_PROMPT)
                child.send(key)
                status, _, out = self.finish(child)

                self.assertEqual(status, 0, out)
                self.assertIn(f"{MENU_PROMPT}\nmailing to {RECIPIENT} ", out)
                [msg] = self.server.wait_for_messages(1)
                self.assertEqual(split_message(msg.data)[1], crlf(LETTER))

    def test_editor_setting_started_directly_or_through_the_shell(self):
        # TEMP holds blanks, quotes and command substitutions: the path must reach the editor
        # as it is, and nothing in it may run (it would create files named pwned*).
        unsafe_temp = "it's a \"tmp\" dir $(touch pwned) `touch pwned2`; touch pwned3 &"
        cases = [
            # name, editor setting, the editor's log line (None: not logged), body sent
            ("a program started directly", "{editors}/write_text.sh", "[{file}]", LETTER),
            ("a script without #! line, through the shell", "{editors}/no_shebang",
             "[{file}]", LETTER),
            ("a command line with an argument", "{editors}/write_text.sh --keep",
             "[--keep][{file}]", LETTER),
            ("sh -c with a quoted script",
             "sh -c 'printf \"%s\\n\" \"written by sh -c\" > \"$0\"'", None,
             "written by sh -c\n"),
        ]
        for name, editor, logged, body in cases:
            with self.subTest(name):
                self.start_case(editor=editor, temp=unsafe_temp)
                child = self.spawn(RECIPIENT, "-sHi")
                self.at(child, MENU_PROMPT)
                child.send("s")
                status, _, out = self.finish(child)

                self.assertEqual(status, 0, out)
                self.assertIn(f"invoking editor {self.editor}\n" + self.menu_block(RECIPIENT, "Hi"),
                              out)
                expected_log = [] if logged is None else [logged.format(file=self.message_file)]
                self.assertEqual(self.editor_runs(), expected_log)
                [msg] = self.server.wait_for_messages(1)
                self.assertEqual(split_message(msg.data)[1], crlf(body))
                self.assertEqual(sorted(self.ws.root.rglob("pwned*")), [])

    def test_editor_that_leaves_no_message(self):
        missing = "no-such-editor-for-quillpost"
        cases = [
            # editor setting, words, whether the menu comes, the reason the run ends with
            ("{editors}/write_nothing.sh", [RECIPIENT, "-sHi"], True, "nothing to send!"),
            ("{editors}/write_nothing.sh", ["-h"], True, "nothing to send!"),
            # The shell's own complaint, then the end: an old message is never sent unseen.
            (missing, [RECIPIENT, "-sHi"], False, f"cannot start editor {missing}."),
        ]
        for editor, words, menu, reason in cases:
            with self.subTest(editor=editor, words=words):
                self.start_case(editor=editor)
                child = self.spawn(*words)
                if menu:
                    self.at(child, MENU_PROMPT)
                    child.send("s")
                status, _, out = self.finish(child)

                self.assertEqual(status, 1, out)
                if editor == missing:
                    self.assertRegex(out, f"invoking editor {missing}\n[^\n]*{missing}"
                                          f"[^\n]*not found\n\nAborting program")
                else:
                    self.assertEqual(self.editor_runs(), [f"[{self.message_file}]"])
                self.assertEqual(MENU_HINT in out, menu, out)
                self.assertTrue(out.endswith(f"\nAborting program, reason: {reason}\n"), out)
                # The file the editor was given stays, private and empty.
                self.assertEqual(self.message_file.read_bytes(), b"")
                self.assertEqual(stat.S_IMODE(self.message_file.stat().st_mode), 0o600)
                self.assert_nothing_sent()

    def test_menu_shows_the_header_lines_of_the_file(self):
        text = ("To: hdr@example.test\nFrom: Hal <hal@example.test>\nSubject: From the file\n"
                "\nThe body.\n")
        cases = [
            # words, recipient shown and sent to
            (["-h"], "hdr@example.test"),
            ([RECIPIENT, "-h"], RECIPIENT),
            ([RECIPIENT, "-h", "-sGiven"], RECIPIENT),
        ]
        for words, recipient in cases:
            with self.subTest(words=words):
                self.start_case()
                child = self.spawn(*words, QP_EDITOR_TEXT=text)
                self.at(child, MENU_PROMPT)
                child.send("s")
                status, _, out = self.finish(child)

                self.assertEqual(status, 0, out)
                self.assertIsNone(re.search(r"^(mailto :|subject:) ", out, re.MULTILINE), out)
                self.assertIn(self.menu_block(recipient, "From the file"), out)
                [msg] = self.server.wait_for_messages(1)
                self.assertEqual((msg.mail_from, msg.rcpt_tos), ("hal@example.test", [recipient]))
                # The file's header as written, completed; its own Subject: wins over -s.
                head, _, body = msg.data.partition(b"\r\n\r\n")
                own = crlf(text).partition(b"\r\n\r\n")[0]
                self.assertTrue(head.startswith(own + b"\r\nDate: "), head)
                self.assertNotIn(b"Given", head)
                self.assertEqual(body, b"The body.\r\n")

    def test_a_subject_typed_at_the_menu_completes_the_files_own_header(self):
        text = "To: hdr@example.test\n\nThe body.\n"
        cases = [
            # menu keys (each with what is typed at "new    : "), the header's Subject: line
            ([("u", "Typed here\r")], b"Subject: Typed here\r\n"),
            # No subject given: none is made up.
            ([], b""),
        ]
        for keys, subject_line in cases:
            with self.subTest(keys=keys):
                self.start_case()
                child = self.spawn("-h", QP_EDITOR_TEXT=text)
                status, _, out = self.answer_menu(child, keys)

                self.assertEqual(status, 0, out)
                [msg] = self.server.wait_for_messages(1)
                head, _, body = msg.data.partition(b"\r\n\r\n")
                self.assertTrue(head.startswith(b"To: hdr@example.test\r\nFrom: " +
                                                SENDER.encode() + b"\r\n" + subject_line +
                                                b"Date: "), head)
                self.assertEqual(head.count(b"Subject:"), len(keys))
                self.assertEqual(body, b"The body.\r\n")

    def test_without_a_terminal_prompts_and_menu_do_not_wait(self):
        self.start_case(prompt_timeout=None)  # the full 60 seconds
        started = time.monotonic()
        result = self.ws.run(RECIPIENT, env=self.env(), timeout=120)
        elapsed = time.monotonic() - started
        out = result.stdout.decode()

        self.assertEqual(result.returncode, 0, out)
        self.assertLess(elapsed, 30)
        self.assertIn("subject: \nno subject given, using default.\n"
                      f"invoking editor {self.editor}\n"
                      + self.menu_block(RECIPIENT, "")
                      + f"mailing to {RECIPIENT} ", out)
        [msg] = self.server.wait_for_messages(1)
        self.assertEqual(split_message(msg.data)[1], crlf(LETTER))

    def test_ctrl_c_ends_the_run_and_restores_the_terminal(self):
        cases = [
            # name, words, keys at the prompts before Ctrl+C, message file written by then
            ("at the subject prompt", [RECIPIENT], [("subject: ", "Par")], False),
            ("at the menu", [RECIPIENT, "-sHi"], [(MENU_PROMPT, "")], True),
            ("at the new receiver prompt", [RECIPIENT, "-sHi"],
             [(MENU_PROMPT, "r"), (NEW_PROMPT, "x")], True),
        ]
        for name, words, steps, written in cases:
            with self.subTest(name):
                self.start_case()
                child = self.spawn(*words)
                for prompt, keys in steps:
                    self.at(child, prompt)
                    child.send(keys)
                child.send("\x03")
                status, sig, out = self.finish(child)

                self.assertEqual((status, sig), (None, signal.SIGINT), out)
                self.assertEqual(self.message_file.exists(), written)
                self.assertFalse(self.lock_file.exists())
                self.assert_nothing_sent()


if __name__ == "__main__":
    unittest.main()
