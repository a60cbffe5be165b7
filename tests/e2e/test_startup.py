"""Start-up of the built program: configuration search, settings, temporary
directory, command-line errors and the debug lines, each compared as whole
output.

Run: cd tests/e2e && QUILLPOST=<binary> /usr/bin/python3 -m unittest -v test_startup
"""

import os
import socket
import unittest

from harness import BANNER, Workspace

SETTINGS = {"myemail": "ann@example.org", "myhost": "client.example",
            "smtphost": "127.0.0.1", "timeout": "5", "editor": "vi"}
SETTINGS_LINE = "using smtp server 127.0.0.1, email address ann@example.org."


def text(*lines):
    return "".join(line + "\n" for line in lines)


def usage(editor, error=None):
    """The usage text as a user sees it, error line included when given."""
    return text(
        "",
        *(["error: " + error] if error else []),
        "usage: mail [<email address>|@<file>] [option]",
        "",
        "option is one of the following:",
        "  -f<file>    : get mail from file, f.g. '-fd:\\mail\\mymail.txt'",
        "  -a<file>    : attach a file, f.g. '-areport.pdf' (more than one: -a again)",
        "  -i          : get mail from StdIn",
        "  -s<subject> : give subject, f.g. '-sThis Is My Subject'",
        "  -h          : get header from file",
        "  -d          : debug mode, mail writes every debug message to",
        "                stderr, which can be redirected to a file with 2>file.",
        "",
        "examples:",
        "  mail kelvar -sHi, this is a testmail -fd:\\mail\\mymail.txt",
        "  mail kelvar",
        "  mail @mylistfile (file in current dir or /etc)",
        "",
        "if no option is given, mail will ask you after a recipient and subject",
        "  and will start the specified editor which is: " + editor + ".",
        "")


def tree(root):
    """Every path below root, relative, so a test can see what a run left."""
    found = set()
    for base, dirs, files in os.walk(root):
        for name in dirs + files:
            found.add(os.path.relpath(os.path.join(base, name), root))
    return found


class StartUpTest(unittest.TestCase):
    def setUp(self):
        self.ws = Workspace(SETTINGS)
        self.addCleanup(self.ws.cleanup)
        # An empty ETC directory, so nothing in /etc can be found by accident.
        self.etc = self.ws.root / "etc"
        self.etc.mkdir()

    def run_program(self, *args, ws=None, **env):
        ws = ws or self.ws
        env.setdefault("ETC", str(self.etc))
        return ws.run(*args, env=ws.env(**env), timeout=30)

    def assertOutput(self, result, stdout, code, stderr=b""):
        self.assertEqual(result.stdout.decode("utf-8", "replace"), stdout)
        self.assertEqual(result.stderr, stderr)
        self.assertEqual(result.returncode, code)

    def test_no_configuration_aborts_before_anything_else(self):
        with Workspace() as ws:
            (ws.root / "etc").mkdir()
            before = tree(ws.root)
            result = ws.run("kelvar@example.test", "-fletter.txt",
                            env=ws.env(ETC=str(ws.root / "etc")), timeout=30)
            self.assertOutput(result, text(
                BANNER, "",
                "Aborting program, reason: cannot find quillpost.cfg!"), 1)
            self.assertEqual(tree(ws.root), before)

    def test_usage_requests_and_option_errors(self):
        cases = [
            # (words, configuration lines changed, settings line, editor, error)
            (["?"], {}, SETTINGS_LINE, "vi", None),
            (["kelvar@example.test", "-fletter.txt", "-?"], {}, SETTINGS_LINE,
             "vi", None),
            (["/?"], {"editor": None, "smtphost": None, "myemail": None},
             "using smtp server , email address an email.", "tedit.exe", None),
            (["?"], {"editor": ""}, SETTINGS_LINE, "", None),
            (["-f"], {}, SETTINGS_LINE, "vi", "no file for option -f given."),
            (["kelvar@example.test", "-f", "letter.txt"], {}, SETTINGS_LINE,
             "vi", "no file for option -f given."),
        ]
        for words, changes, settings_line, editor, error in cases:
            with self.subTest(words=words, changes=changes):
                settings = dict(SETTINGS, **changes)
                settings = {k: v for k, v in settings.items() if v is not None}
                with Workspace(settings) as ws:
                    result = self.run_program(*words, ws=ws)
                    self.assertOutput(result, text(BANNER, settings_line)
                                      + usage(editor, error), 1)
                    self.assertEqual(tree(ws.temp), set())

    def test_configuration_found_only_in_the_etc_directory(self):
        with Workspace() as ws:
            etc = ws.root / "etc"
            etc.mkdir()
            (etc / "quillpost.cfg").write_text(
                "[global]\nmyemail=etc@example.org\nsmtphost=etc-host\n"
                "editor=etc-editor\n")
            result = ws.run("?", env=ws.env(ETC=str(etc)), timeout=30)
            self.assertOutput(result, text(
                BANNER, "using smtp server etc-host, email address etc@example.org.")
                + usage("etc-editor"), 1)

            # A faulty file there is named by the path it was found under;
            # the ETC value is joined unchanged, trailing "/" and all.
            (etc / "quillpost.cfg").write_text("[global]\nsmtpport=0\n")
            result = ws.run("?", env=ws.env(ETC=str(etc) + "/"), timeout=30)
            self.assertOutput(result, text(
                BANNER, "",
                "Aborting program, reason: cannot open ini file %s//quillpost.cfg! "
                % etc), 1)

    def test_smtp_port_setting(self):
        for value in ["0", "70000", "65536", "abc", "", "-1", "25x"]:
            with self.subTest(smtpport=value):
                with Workspace(dict(SETTINGS, smtpport=value)) as ws:
                    result = self.run_program("?", ws=ws)
                    self.assertOutput(result, text(
                        BANNER, "",
                        "Aborting program, reason: cannot open ini file "
                        "quillpost.cfg! "), 1)
        for value in ["1", "65535"]:
            with self.subTest(smtpport=value):
                with Workspace(dict(SETTINGS, smtpport=value)) as ws:
                    result = self.run_program("?", ws=ws)
                    self.assertOutput(result, text(BANNER, SETTINGS_LINE)
                                      + usage("vi"), 1)

    def test_temporary_directory_choice(self):
        # A list file that cannot be found ends the run through the clean end,
        # which names the message file it could not delete.
        notice = "no temp path specified, using current directory for temp file."
        other = self.ws.root / "other"
        other.mkdir()
        cases = [
            # (TEMP, TMPDIR, notice shown, message file name)
            (str(self.ws.temp), str(other), False, "%s/mail.$$$" % self.ws.temp),
            (str(self.ws.temp) + "/", None, False, "%s//mail.$$$" % self.ws.temp),
            (None, str(other), False, "%s/mail.$$$" % other),
            ("", str(other), False, "%s/mail.$$$" % other),
            (None, None, True, "mail.$$$"),
            ("", "", True, "mail.$$$"),
        ]
        for temp, tmpdir, shown, name in cases:
            with self.subTest(TEMP=temp, TMPDIR=tmpdir):
                result = self.run_program("@missing", "-fletter.txt",
                                          TEMP=temp, TMPDIR=tmpdir)
                self.assertOutput(result, text(
                    BANNER, *([notice] if shown else []), SETTINGS_LINE,
                    "error: cannot load recipients list from file 'missing'.",
                    "done."), 1)

    def test_without_temporary_directory_the_message_stays_in_the_current_one(self):
        # A bound socket that does not listen: connecting is refused at once.
        closed = socket.socket()
        self.addCleanup(closed.close)
        closed.bind(("127.0.0.1", 0))
        # A queue that cannot be made leaves the message where it was made.
        with Workspace(dict(SETTINGS, smtpport=closed.getsockname()[1],
                            queuedir="/dev/null/queue")) as ws:
            ws.write("letter.txt", b"kept here\n")
            result = self.run_program("kelvar@example.test", "-fletter.txt",
                                      ws=ws, TEMP=None, TMPDIR=None)
            self.assertEqual(result.returncode, 1)
            self.assertTrue(result.stdout.decode().endswith(
                "Aborting program, reason: mail not sent, message kept in mail.$$$.\n"))
            self.assertEqual((ws.root / "mail.$$$").read_bytes(), b"kept here\n")
            self.assertEqual(tree(ws.temp), set())

    def test_no_recipient_and_no_terminal_shows_usage_at_once(self):
        # Without a controlling terminal no answer can come, so the prompt
        # must not wait out its minute (the run's limit here is 30 seconds).
        result = self.run_program("-fletter.txt", "-sHello")
        self.assertOutput(result, text(BANNER, SETTINGS_LINE)
                          + "mailto : \n" + usage("vi", "no mailto given."), 1)

    def test_debug_lines_of_the_header_and_footer_lists(self):
        self.ws.write("head.txt", b"X-One: 1\n")
        self.ws.write("foot.txt", b"bye\n")
        cases = [
            ({}, [b"creating header/footer lists.",
                  b"footer is: . Header is: ",
                  b"failed to load header from file.",
                  b"failed to load footer from file."]),
            ({"header": "head.txt", "footer": "foot.txt"},
             [b"creating header/footer lists.",
              b"footer is: foot.txt. Header is: head.txt",
              b"loaded header ok.",
              b"loaded footer ok."]),
            ({"header": "head.txt", "footer": "nowhere.txt"},
             [b"creating header/footer lists.",
              b"footer is: nowhere.txt. Header is: head.txt",
              b"loaded header ok.",
              b"failed to load footer from file."]),
        ]
        for changes, messages in cases:
            with self.subTest(changes=changes):
                (self.ws.root / "quillpost.cfg").write_text(
                    "[global]\n" + "".join(
                        "%s=%s\n" % kv for kv in dict(SETTINGS, **changes).items()))
                # A missing -f file ends the run before any connection, so
                # the lists' lines are all the debug output there is.
                result = self.run_program("-d", "kelvar@example.test",
                                          "-fmissing.txt")
                self.assertOutput(
                    result,
                    text(BANNER, SETTINGS_LINE,
                         "DosCopy error: return code = 2", "",
                         "Aborting program, reason: nothing to send!"),
                    1, stderr=b"".join(m + b"\n\r" for m in messages))


if __name__ == "__main__":
    unittest.main()
