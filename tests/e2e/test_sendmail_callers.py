"""The callers themselves: Debian's mutt and git send-email, installed, run their own sendmail
calls through a `sendmail` link to the built program, which delivers to aiosmtpd. Each
recipient gets one copy, with the header and text the caller wrote; the caller sees success.

The test is skipped, with the reason, when mutt or git send-email is not installed
(scripts/test installs both).

Run: cd tests/e2e && QUILLPOST=<binary> /usr/bin/python3 -m unittest -v test_sendmail_callers
"""

import shutil
import subprocess
import unittest

from sendmail_harness import crlf, links, mta_workspace
from support.aiosmtpd_server import RecordingSmtpServer

ANN = "Ann Lee <ann@example.org>"
MUTT_BODY = "Hello B\u00f6b,\n.\nlunch at noon?\n".encode()


def git_send_email_missing():
    """Why git send-email cannot run here, or None."""
    if shutil.which("git") is None:
        return "git is not installed"
    exec_path = subprocess.run(["git", "--exec-path"], stdout=subprocess.PIPE, text=True,
                               timeout=30).stdout.strip()
    if not (shutil.which("git-send-email", path=exec_path)):
        return "git send-email is not installed (the git-email package)"
    # Debian's git takes Mail::Address from the system, not from a copy of its own.
    if subprocess.run(["perl", "-MMail::Address", "-e1"], stderr=subprocess.DEVNULL,
                      timeout=30).returncode != 0:
        return "Perl's Mail::Address is missing (the libmailtools-perl package)"
    return None


class CallersOwnCallsTest(unittest.TestCase):
    def setUp(self):
        self.server = RecordingSmtpServer().start()
        self.addCleanup(self.server.stop)
        self.ws = mta_workspace(self, self.server.port)
        self.link = links(self.ws) / "sendmail"

    def env(self):
        # No personal configuration of the tester's may take part.
        return self.ws.env(HOME=str(self.ws.root), GIT_CONFIG_NOSYSTEM="1",
                           GIT_AUTHOR_NAME="Ann Lee", GIT_AUTHOR_EMAIL="ann@example.org",
                           GIT_COMMITTER_NAME="Ann Lee", GIT_COMMITTER_EMAIL="ann@example.org",
                           LC_ALL="C.UTF-8")

    def run_caller(self, *command, stdin=b""):
        return subprocess.run(list(command), cwd=self.ws.root, input=stdin, env=self.env(),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120,
                              start_new_session=True)

    @unittest.skipIf(shutil.which("mutt") is None, "mutt is not installed")
    def test_mutt_in_batch_mode(self):
        self.ws.write("muttrc", 'set sendmail="%s -oem -oi"\nset from="%s"\nset use_from=yes\n'
                                'set record=""\nset charset="utf-8"\nset send_charset="utf-8"\n'
                      % (self.link, ANN))
        result = self.run_caller("mutt", "-n", "-F", str(self.ws.root / "muttrc"), "-s", "lunch",
                                 "-c", "carol@example.test", "-b", "dave@example.test", "--",
                                 "bob@example.test", stdin=MUTT_BODY)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        received = self.server.wait_for_messages(3)
        self.assertEqual(self.server.copies(), dict.fromkeys(
            ["bob@example.test", "carol@example.test", "dave@example.test"], 1))
        self.assertEqual({m.mail_from for m in received}, {"ann@example.org"})
        # One message for all, as mutt wrote it: its own header, no blind copy, the text whole.
        [data] = {m.data for m in received}
        head, body = data.split(b"\r\n\r\n", 1)
        fields = head.split(b"\r\n")
        for line in [b"From: Ann Lee <ann@example.org>", b"To: bob@example.test",
                     b"Cc: carol@example.test", b"Subject: lunch",
                     b"Content-Type: text/plain; charset=utf-8"]:
            self.assertIn(line, fields)
        self.assertFalse([f for f in fields if f.lower().startswith(b"bcc")], fields)
        self.assertEqual(body, crlf(MUTT_BODY))
        self.assertEqual(self.ws.queue_entries(), [])

    def test_git_send_email_with_the_link_as_smtp_server(self):
        missing = git_send_email_missing()
        if missing:
            self.skipTest(missing)
        repo = self.ws.root / "repo"
        repo.mkdir()
        git = ["git", "-C", str(repo)]
        self.run_caller(*git, "init", "-q")
        (repo / "frob.c").write_text("int first = 0;\n")
        self.run_caller(*git, "add", "frob.c")
        self.run_caller(*git, "commit", "-q", "-m", "frob: count from zero")
        (repo / "frob.c").write_text("int first = 1;\n.\n")
        self.run_caller(*git, "commit", "-q", "-a", "-m", "frob: count from one")
        made = self.run_caller(*git, "format-patch", "-q", "-1", "-o", str(self.ws.root))
        self.assertEqual(made.returncode, 0, made.stderr)
        [patch] = self.ws.root.glob("0001-*.patch")
        result = self.run_caller(
            "git", "send-email", "--smtp-server=%s" % self.link, "--confirm=never",
            "--from=%s" % ANN, "--to=list@example.test", "--cc=maint@example.test",
            "--suppress-cc=all", "--no-thread", str(patch))
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        received = self.server.wait_for_messages(2)
        self.assertEqual(self.server.copies(),
                         {"list@example.test": 1, "maint@example.test": 1})
        self.assertEqual({m.mail_from for m in received}, {"ann@example.org"})
        [data] = {m.data for m in received}
        head, body = data.split(b"\r\n\r\n", 1)
        self.assertIn(b"Subject: [PATCH] frob: count from one", head.split(b"\r\n"))
        # The patch's text as format-patch wrote it, its lines that start with a dot included.
        self.assertEqual(body, crlf(patch.read_bytes().split(b"\n\n", 1)[1]))
        self.assertIn(b"\r\n+.\r\n", body)
        self.assertEqual(self.ws.queue_entries(), [])


if __name__ == "__main__":
    unittest.main()
