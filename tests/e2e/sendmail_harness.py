"""What the sendmail interface's end-to-end tests share: the program under the names sendmail
and mailq (symbolic links, as the quillpost-mta package installs them), the messages and command
lines of the usual callers, and a comparison of a received message with what was expected of it.
"""
import re
import subprocess

from harness import BINARY, server_workspace

# sysexits.h
EX_OK, EX_USAGE, EX_DATAERR, EX_UNAVAILABLE = 0, 64, 65, 69
EX_IOERR, EX_TEMPFAIL, EX_CONFIG = 74, 75, 78

# What the program adds to a header that lacks them, as a pattern.
DATE = (rb"Date: (?:Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d{1,2} [A-Z][a-z]{2} \d{4} "
        rb"\d\d:\d\d:\d\d [+-]\d{4}")
MESSAGE_ID = rb"Message-ID: <[^<>\s@]+@client\.example>"
ADDED_IDENTITY = [DATE, MESSAGE_ID]
LABELS_7BIT = [rb"MIME-Version: 1\.0", rb"Content-Type: text/plain; charset=us-ascii",
               rb"Content-Transfer-Encoding: 7bit"]

QUEUED_LINE = re.compile(r"^quillpost: mail not sent to (\d+) of (\d+) recipients, queued as "
                         r"([0-9A-Za-z-]+)\.$")

# The messages and command lines of the programs that call /usr/sbin/sendmail.
CRON_BODY = (b"/usr/local/bin/report: disk at 95 %, caf\xc3\xa9\n"
             b".\n..two dots\nthe last line\n")
DEBIAN_CRON = (
    ["-FCronDaemon", "-i", "-B8BITMIME", "-oem", "root"],
    b"From: root (Cron Daemon)\nTo: root\nSubject: Cron <root@host> /usr/local/bin/report\n"
    b"MIME-Version: 1.0\nContent-Type: text/plain; charset=UTF-8\n"
    b"Content-Transfer-Encoding: 8bit\nX-Cron-Env: <SHELL=/bin/sh>\nX-Cron-Env: <HOME=/root>\n"
    b"X-Cron-Env: <LOGNAME=root>\n\n" + CRON_BODY)
CRONIE = (
    ["-oi", "-t", "-f", "root"],
    b"From: \"(Cron Daemon)\" <root>\nTo: root\n"
    b"Subject: Cron <root@host> run-parts /etc/cron.hourly\nMIME-Version: 1.0\n"
    b"Content-Type: text/plain; charset=\"UTF-8\"\nAuto-Submitted: auto-generated\n"
    b"Precedence: bulk\nX-Cron-Env: <XDG_SESSION_ID=4>\n\n" + CRON_BODY)
MUTT = (
    ["-oem", "-oi", "--", "bob@example.test", "carol@example.test", "dave@example.test"],
    b"Date: Thu, 17 Dec 2026 10:00:00 +0100\nFrom: Ann Lee <ann@example.org>\n"
    b"To: Bob <bob@example.test>\nCc: carol@example.test\nBcc: dave@example.test\n"
    b"Subject: lunch\nMessage-ID: <20261217090000.GA1@example.org>\nMIME-Version: 1.0\n"
    b"Content-Type: text/plain; charset=utf-8\nContent-Disposition: inline\n"
    b"Content-Transfer-Encoding: 8bit\nUser-Agent: Mutt/2.2.12 (2023-09-09)\n\n"
    b"See you at n\xc3\xb6\xc3\xb6n.\n.\n-- \nAnn\n")
GIT_SEND_EMAIL = (
    ["-i", "list@example.test", "maint@example.test"],
    b"From: Ann Lee <ann@example.org>\nTo: list@example.test\nCc: maint@example.test\n"
    b"Subject: [PATCH] frob: count from one\nDate: Thu, 17 Dec 2026 10:00:00 +0100\n"
    b"Message-Id: <20261217090000.4242-1-ann@example.org>\nX-Mailer: git-send-email 2.39.5\n"
    b"MIME-Version: 1.0\nContent-Transfer-Encoding: 8bit\n\n"
    b"---\n frob.c | 2 +-\n 1 file changed, 1 insertion(+), 1 deletion(-)\n\n"
    b"diff --git a/frob.c b/frob.c\n--- a/frob.c\n+++ b/frob.c\n@@ -1 +1 @@\n"
    b"-int first = 0;\n+int first = 1;\n.\n-- \n2.39.5\n\n")
PHP_MAIL = (
    ["-t", "-i"],
    b"To: Bob <bob@example.test>\nSubject: order 42\nX-PHP-Originating-Script: 0:shop.php\n\n"
    b"Thank you for your order.\n")


def crlf(data):
    return data.replace(b"\n", b"\r\n")


def without_field(message, name):
    """The message without the header lines of field `name` (one line each here)."""
    head, body = message.split(b"\n\n", 1)
    kept = [line for line in head.split(b"\n") if not line.lower().startswith(name + b":")]
    return b"\n".join(kept) + b"\n\n" + body


def expected_data(message, added=()):
    """A pattern of the data a server gets for `message` (LF line ends) with the lines
    `added` (patterns) at the end of its header: every byte of the message as it was."""
    head, body = message.split(b"\n\n", 1)
    parts = [re.escape(crlf(head + b"\n"))]
    parts += [line + rb"\r\n" for line in added]
    parts.append(re.escape(b"\r\n" + crlf(body)))
    return re.compile(rb"\A" + b"".join(parts) + rb"\Z")


def links(ws):
    """The program under the names sendmail and mailq, in the workspace."""
    bin_dir = ws.root / "bin"
    if not bin_dir.exists():
        bin_dir.mkdir()
        for name in ("sendmail", "mailq"):
            (bin_dir / name).symlink_to(BINARY)
    return bin_dir


def sendmail(ws, *args, stdin=b"", name="sendmail", env=None, timeout=60):
    """Runs the program as `name` (a link to it) with `args`."""
    return subprocess.run([str(links(ws) / name), *args], cwd=ws.root, input=stdin,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env or ws.env(),
                          timeout=timeout, start_new_session=True)


def mta_workspace(test, port, **changes):
    """A workspace whose settings send to 127.0.0.1:`port` as ann@example.org."""
    return server_workspace(test, port, **changes)


def stderr_lines(result):
    return result.stderr.decode("utf-8", "replace").splitlines()


def queued_entry(test, result, unsent, total):
    """The entry named by the last stderr line, which must say `unsent` of `total`."""
    match = QUEUED_LINE.match(stderr_lines(result)[-1])
    test.assertIsNotNone(match, result.stderr)
    test.assertEqual((int(match[1]), int(match[2])), (unsent, total))
    return match[3]
