"""--help and --version of the built program: answered before the configuration search, so
they work where no quillpost.cfg can be found, and they leave nothing behind.

Run: cd tests/e2e && QUILLPOST=<binary> /usr/bin/python3 -m unittest -v test_help_version
"""

import socket
import unittest

from harness import BANNER, Workspace, lines
from test_startup import tree, usage


class HelpAndVersionTest(unittest.TestCase):
    def test_answers_without_configuration(self):
        cases = [
            (["--help"], usage("tedit.exe")),
            (["--version"], BANNER + "\n"),
            (["kelvar@example.test", "-fletter.txt", "--version"], BANNER + "\n"),
            (["-d", "--help", "--version"], usage("tedit.exe")),
        ]
        for words, stdout in cases:
            with self.subTest(words=words), Workspace() as ws:
                (ws.root / "etc").mkdir()
                before = tree(ws.root)
                result = ws.run(*words, env=ws.env(ETC=str(ws.root / "etc")), timeout=30)
                self.assertEqual(result.stdout.decode(), stdout)
                self.assertEqual(result.stderr, b"")
                self.assertEqual(result.returncode, 0)
                self.assertEqual(tree(ws.root), before)

    def test_configuration_is_not_read_for_help(self):
        # Even a faulty file is no reason to refuse help; the editor named is the built-in one.
        with Workspace(config_text="[global]\neditor=vi\nsmtpport=0\n") as ws:
            result = ws.run("--help", timeout=30)
            self.assertEqual(result.stdout.decode(), usage("tedit.exe"))
            self.assertEqual(result.returncode, 0)

    def test_single_dash_h_still_means_header_from_file(self):
        # "-h" takes the recipients from the message's own header, so this one, without a To:
        # line, goes to nobody; it is not a request for help. A bound socket that does not
        # listen refuses the connection at once.
        closed = socket.socket()
        self.addCleanup(closed.close)
        closed.bind(("127.0.0.1", 0))
        settings = {"smtphost": "127.0.0.1", "smtpport": closed.getsockname()[1]}
        with Workspace(settings) as ws:
            ws.write("letter.txt", "Subject: hi\n\nbody\n")
            result = ws.run("-h", "-fletter.txt", timeout=30)
            self.assertEqual(lines(result.stdout)[:3], [
                BANNER, "using smtp server 127.0.0.1, email address an email.",
                "mailing to  via smtp host 127.0.0.1..."])
            self.assertEqual(result.returncode, 1)

if __name__ == "__main__":
    unittest.main()
