"""The sendmail interface against aiosmtpd: each usual caller's own command line and message,
delivered with the caller's header as written (what the program adds aside), every recipient
served once, nothing on standard output and nothing on standard error; then every outcome with
its exit code of sysexits.h and its lines on standard error.

Run: cd tests/e2e && QUILLPOST=<binary> /usr/bin/python3 -m unittest -v test_sendmail
"""

import os
import re
import socket
import subprocess
import unittest

from harness import BINARY, Workspace
from sendmail_harness import (
    ADDED_IDENTITY, CRONIE, DEBIAN_CRON, EX_CONFIG, EX_DATAERR, EX_IOERR, EX_OK, EX_TEMPFAIL,
    EX_UNAVAILABLE, EX_USAGE, GIT_SEND_EMAIL, LABELS_7BIT, MUTT, PHP_MAIL,
    expected_data, links, mta_workspace, queued_entry, sendmail, stderr_lines, without_field)
from support.aiosmtpd_server import NO_SUCH_USER, TRY_LATER, RecordingSmtpServer

LETTER = b"Subject: report\n\nAll is well.\n"


def identity(data):
    """The Date and Message-ID lines of a message."""
    return re.findall(rb"^(?:Date|Message-ID): [^\r\n]*\r?\n", data, re.M)


class CallersTest(unittest.TestCase):
    def test_each_caller_is_served_as_it_expects(self):
        cases = [
            # name, (arguments, message), settings, files, sender, recipients, data
            ("Debian cron", DEBIAN_CRON, {"maildomain": "example.test"}, {},
             "root@example.test", ["root@example.test"],
             expected_data(DEBIAN_CRON[1], ADDED_IDENTITY)),
            ("cronie", CRONIE, {"maildomain": "example.test", "aliases": "aliases"},
             {"aliases": "# who reads root's mail\nroot: admin@example.test, ops\n"},
             "root@example.test", ["admin@example.test", "ops@example.test"],
             expected_data(CRONIE[1], ADDED_IDENTITY)),
            ("mutt", MUTT, {}, {}, "ann@example.org",
             ["bob@example.test", "carol@example.test", "dave@example.test"],
             expected_data(without_field(MUTT[1], b"bcc"))),
            ("git send-email", GIT_SEND_EMAIL, {}, {}, "ann@example.org",
             ["list@example.test", "maint@example.test"], expected_data(GIT_SEND_EMAIL[1])),
            ("PHP mail()", PHP_MAIL, {}, {}, "ann@example.org", ["bob@example.test"],
             expected_data(PHP_MAIL[1], [rb"From: ann@example\.org", *ADDED_IDENTITY,
                                         *LABELS_7BIT])),
        ]
        for name, (args, message), changes, files, sender, recipients, data in cases:
            with self.subTest(caller=name), RecordingSmtpServer() as server:
                ws = mta_workspace(self, server.port, files=files, **changes)
                result = sendmail(ws, *args, stdin=message)
                self.assertEqual((result.returncode, result.stdout, result.stderr),
                                 (EX_OK, b"", b""))
                received = server.wait_for_messages(len(recipients))
                self.assertEqual(server.copies(), dict.fromkeys(recipients, 1))
                self.assertEqual({m.mail_from for m in received}, {sender})
                for m in received:
                    self.assertRegex(m.data, data)
                # One message: the same header and identity for everyone.
                self.assertEqual(len({m.data for m in received}), 1)
                self.assertEqual(ws.queue_entries(), [])

    def test_recipients_from_the_header_and_the_command_line_each_get_one_copy(self):
        message = (b"From: Ann <ann@example.org>\nTo: Bob <bob@example.test>,\n"
                   b" carol@example.test\nCc: (the team) Team: BOB@example.test,\n"
                   b" dave@example.test;\nBcc: erin@example.test, carol@example.test\n"
                   b"Subject: plans\n\ntext\n")
        with RecordingSmtpServer() as server:
            ws = mta_workspace(self, server.port)
            result = sendmail(ws, "-t", "-i", "dave@example.test", "frank@example.test",
                              stdin=message)
            self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"", b""))
            server.wait_closed(1)
            self.assertEqual(server.copies(), dict.fromkeys(
                ["dave@example.test", "frank@example.test", "bob@example.test",
                 "carol@example.test", "erin@example.test"], 1))
            # The blind copy's field never leaves the program.
            for m in server.messages:
                self.assertNotIn(b"erin", m.data)
                self.assertNotIn(b"Bcc", m.data)

    def test_a_line_of_a_single_dot_ends_the_message_unless_i(self):
        text = b"Subject: dots\n\nfirst\n..two\n.\nafter the dot\n"
        for args, body in [([], b"first\r\n..two\r\n"),
                           (["-i"], b"first\r\n..two\r\n.\r\nafter the dot\r\n"),
                           (["-oi"], b"first\r\n..two\r\n.\r\nafter the dot\r\n")]:
            with self.subTest(args=args), RecordingSmtpServer() as server:
                ws = mta_workspace(self, server.port)
                result = sendmail(ws, *args, "bob@example.test", stdin=text)
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                [m] = server.wait_for_messages(1)
                self.assertTrue(m.data.endswith(b"\r\n\r\n" + body), m.data)

    def test_added_from_carries_the_envelope_sender_and_the_f_name(self):
        cases = [(["-f", "root", "-F", "Cron Daemon"], "root@example.test",
                  b"From: Cron Daemon <root@example.test>"),
                 (["-fbackup@example.test"], "backup@example.test",
                  b"From: backup@example.test"),
                 (["-r", "<ops@example.test>", "-F", "Lee, Ann"], "ops@example.test",
                  b'From: "Lee, Ann" <ops@example.test>'),
                 (["-F", "J\xf6rg"], "ann@example.org",
                  b"From: =?utf-8?B?SsO2cmc=?= <ann@example.org>")]
        for args, sender, from_line in cases:
            with self.subTest(args=args), RecordingSmtpServer() as server:
                ws = mta_workspace(self, server.port, maildomain="example.test")
                result = sendmail(ws, *args, "bob@example.test", stdin=LETTER,
                                  env=ws.env(LC_ALL="C.UTF-8"))
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                [m] = server.wait_for_messages(1)
                self.assertEqual(m.mail_from, sender)
                self.assertIn(b"\r\n" + from_line + b"\r\n", m.data)

    def test_mailq_and_bp_list_the_queue_and_q_flushes_it(self):
        closed = socket.socket()
        self.addCleanup(closed.close)
        closed.bind(("127.0.0.1", 0))
        ws = mta_workspace(self, closed.getsockname()[1])
        result = sendmail(ws, "-i", "bob@example.test", stdin=LETTER)
        self.assertEqual((result.returncode, result.stdout), (EX_TEMPFAIL, b""))
        self.assertEqual(stderr_lines(result)[0], "quillpost: Connect(): Connection refused")
        entry = queued_entry(self, result, 1, 1)
        self.assertEqual(ws.queue_entries(), [entry])
        queued = identity(ws.queued_text(entry))
        self.assertEqual(len(queued), 2)
        for args, name in [(["-bp"], "sendmail"), ([], "mailq")]:
            listing = sendmail(ws, *args, name=name)
            self.assertEqual((listing.returncode, listing.stderr), (0, b""))
            self.assertRegex(listing.stdout.decode(), r"\A%s, queued \d+s ago:\n"
                             r"  bob@example.test: .+ \(will retry\)\n\Z" % entry)
        with RecordingSmtpServer() as server:
            ws.write("quillpost.cfg", ws.root.joinpath("quillpost.cfg").read_text().replace(
                "smtpport=%d" % closed.getsockname()[1], "smtpport=%d" % server.port))
            flushed = sendmail(ws, "-q")
            self.assertEqual((flushed.returncode, flushed.stdout, flushed.stderr), (0, b"", b""))
            [m] = server.wait_for_messages(1)
            # The message that was queued, with its identity.
            self.assertEqual(identity(m.data), queued)
        self.assertEqual(ws.queue_entries(), [])
        self.assertEqual(sendmail(ws, name="mailq").stdout, b"queue is empty.\n")

    def test_a_killed_run_loses_nothing_and_sends_nothing_twice(self):
        server = RecordingSmtpServer(hold_data_for=["carol@example.test"]).start()
        self.addCleanup(server.stop)
        ws = mta_workspace(self, server.port)
        process = subprocess.Popen(
            [str(links(ws) / "sendmail"), "-i", "bob@example.test", "carol@example.test",
             "dave@example.test"], cwd=ws.root, env=ws.env(), stdin=subprocess.PIPE,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        self.addCleanup(process.wait)
        self.addCleanup(process.kill)
        process.stdin.write(LETTER)
        process.stdin.close()
        server.wait_for_held(1)
        # Bob's acceptance is on record already; Carol's reply is awaited, Dave's turn to come.
        [entry] = ws.queue_entries()
        listing = sendmail(ws, "-bp").stdout.decode()
        self.assertEqual(re.findall(r"^  (\S+):", listing, re.M),
                         ["carol@example.test", "dave@example.test"])
        process.kill()
        process.wait(timeout=30)
        server.release_held()
        flushed = sendmail(ws, "-q")
        self.assertEqual((flushed.returncode, flushed.stdout, flushed.stderr), (0, b"", b""))
        self.assertEqual(server.copies(), dict.fromkeys(
            ["bob@example.test", "carol@example.test", "dave@example.test"], 1))
        self.assertEqual(ws.queue_entries(), [])

    def test_v_traces_the_dialogue_on_standard_error(self):
        with RecordingSmtpServer() as server:
            ws = mta_workspace(self, server.port)
            result = sendmail(ws, "-v", "-i", "bob@example.test", stdin=LETTER)
            self.assertEqual((result.returncode, result.stdout), (0, b""))
            self.assertIn(b"RCPT TO:<bob@example.test>", result.stderr)


class OutcomesTest(unittest.TestCase):
    """Each outcome: its exit code, its lines on standard error, what the server got and what
    the queue keeps."""

    def outcome(self, args, stdin=LETTER, server_options=None, **changes):
        server = RecordingSmtpServer(**(server_options or {})).start()
        self.addCleanup(server.stop)
        ws = mta_workspace(self, server.port, **changes)
        result = sendmail(ws, *args, stdin=stdin)
        self.assertEqual(result.stdout, b"")
        return ws, server, result

    def test_delivery_outcomes(self):
        refuse = {"refuse_rcpt": ["nobody@example.test"]}
        defer = {"defer_rcpt": ["later@example.test"]}
        cases = [
            # arguments, server options, exit code, stderr lines before the queue line,
            # (unsent, total) or None, served, the queue's words for those left
            (["bob@example.test", "carol@example.test"], {}, EX_OK, [], None,
             ["bob@example.test", "carol@example.test"], []),
            (["nobody@example.test", "bob@example.test"], refuse, EX_UNAVAILABLE,
             ["quillpost: nobody@example.test: server refused: " + NO_SUCH_USER], (1, 2),
             ["bob@example.test"], ["(refused for good)"]),
            (["later@example.test", "bob@example.test"], defer, EX_TEMPFAIL,
             ["quillpost: later@example.test: server refused: " + TRY_LATER], (1, 2),
             ["bob@example.test"], ["(will retry)"]),
            (["nobody@example.test", "later@example.test"], {**refuse, **defer}, EX_TEMPFAIL,
             ["quillpost: nobody@example.test: server refused: " + NO_SUCH_USER,
              "quillpost: later@example.test: server refused: " + TRY_LATER], (2, 2),
             [], ["(refused for good)", "(will retry)"]),
            # An invalid address is a refusal for good, told before anything is sent.
            (["root", "bob@example.test"], {}, EX_UNAVAILABLE,
             ["quillpost: invalid address: root"], (1, 2), ["bob@example.test"],
             ["(refused for good)"]),
            (["root", "later@example.test"], defer, EX_TEMPFAIL,
             ["quillpost: invalid address: root",
              "quillpost: later@example.test: server refused: " + TRY_LATER], (2, 2), [],
             ["(will retry)", "(refused for good)"]),
        ]
        for args, options, code, lines, unsent, served, states in cases:
            with self.subTest(args=args):
                ws, server, result = self.outcome(["-i", *args], server_options=options)
                self.assertEqual(result.returncode, code, result.stderr)
                got = stderr_lines(result)
                self.assertEqual(got[:len(lines)], lines)
                if unsent is None:
                    self.assertEqual(got, [])
                    self.assertEqual(ws.queue_entries(), [])
                else:
                    self.assertEqual(len(got), len(lines) + 1, got)
                    entry = queued_entry(self, result, *unsent)
                    self.assertEqual(ws.queue_entries(), [entry])
                    listing = sendmail(ws, "-bp").stdout.decode()
                    self.assertEqual(re.findall(r"\((?:refused for good|will retry)\)", listing),
                                     states)
                server.wait_closed(1)
                self.assertEqual(server.copies(), dict.fromkeys(served, 1))

    def test_nothing_is_sent(self):
        cases = [
            # arguments, message, settings, exit code, stderr lines
            (["-i"], LETTER, {}, EX_DATAERR, ["quillpost: no recipient."]),
            (["-t", "-i"], LETTER, {}, EX_DATAERR, ["quillpost: no recipient."]),
            (["-i", "root", "cron"], LETTER, {}, EX_DATAERR,
             ["quillpost: invalid address: root", "quillpost: invalid address: cron"]),
            (["-i", "Bob Smith", "<x@y"], LETTER, {"maildomain": "example.test"}, EX_DATAERR,
             ["quillpost: invalid address: Bob Smith", "quillpost: invalid address: <x@y"]),
            (["-i", "bob@example.test"], b"Subject: x\n" + b"X-Long: " + b"y" * (1 << 20) +
             b"\n\nbody\n", {}, EX_DATAERR, ["quillpost: header of standard input is too long."]),
            (["-bs"], LETTER, {}, EX_USAGE, ["quillpost: option -bs is not supported"]),
            (["-bd"], LETTER, {}, EX_USAGE, ["quillpost: option -bd is not supported"]),
            (["-x", "bob@example.test"], LETTER, {}, EX_USAGE,
             ["quillpost: unknown option -x"]),
            (["bob@example.test", "-f"], LETTER, {}, EX_USAGE,
             ["quillpost: option -f needs a value"]),
            (["-f", "a b@x", "bob@example.test"], LETTER, {}, EX_USAGE,
             ["quillpost: invalid sender address: a b@x"]),
            (["-i", "bob@example.test"], LETTER, {"smtphost": ""}, EX_CONFIG,
             ["quillpost: no smtp host in quillpost.cfg."]),
            (["-i", "bob@example.test"], LETTER, {"smtpport": "x"}, EX_CONFIG,
             ["quillpost: cannot open ini file quillpost.cfg!"]),
            (["-i", "bob@example.test"], LETTER, {"myemail": "an email"}, EX_CONFIG,
             ["quillpost: invalid myemail in quillpost.cfg."]),
            (["-i", "root"], LETTER, {"aliases": "missing"}, EX_CONFIG,
             ["quillpost: cannot read aliases file missing: No such file or directory."]),
            (["-i", "root"], LETTER, {"maildomain": "a b"}, EX_CONFIG,
             ["quillpost: invalid maildomain in quillpost.cfg."]),
            # A queue directory that cannot be made: nothing goes to the server.
            (["-i", "bob@example.test"], LETTER, {"queuedir": "quillpost.cfg/queue"}, EX_IOERR,
             ["quillpost: cannot use queue directory quillpost.cfg/queue: Not a directory."]),
        ]
        for args, message, changes, code, lines in cases:
            with self.subTest(args=args, settings=changes):
                ws, server, result = self.outcome(args, stdin=message, **changes)
                self.assertEqual((result.returncode, stderr_lines(result)), (code, lines))
                self.assertEqual(server.connection_count, 0)
                self.assertEqual(ws.queue_entries(), [])
                self.assertEqual(list(ws.queue_dir.glob("*")) if ws.queue_dir.is_dir() else [],
                                 [])

    def test_standard_input_that_is_closed(self):
        with RecordingSmtpServer() as server:
            ws = mta_workspace(self, server.port)
            result = subprocess.run(
                [str(links(ws) / "sendmail"), "-i", "bob@example.test"], cwd=ws.root,
                env=ws.env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60,
                preexec_fn=lambda: os.close(0))
            self.assertEqual((result.returncode, result.stdout, stderr_lines(result)),
                             (EX_IOERR, b"", ["quillpost: cannot read standard input: it is "
                                                "closed"]))
            self.assertEqual(server.connection_count, 0)
            self.assertEqual(ws.queue_entries(), [])

    def test_no_settings_file(self):
        ws = Workspace()
        self.addCleanup(ws.cleanup)
        for args in (["-i", "bob@example.test"], ["-bp"], ["-q"]):
            with self.subTest(args=args):
                result = sendmail(ws, *args, stdin=LETTER)
                self.assertEqual((result.returncode, result.stdout, stderr_lines(result)),
                                 (EX_CONFIG, b"", ["quillpost: cannot find quillpost.cfg!"]))

    def test_the_first_word_sendmail_chooses_the_interface(self):
        with RecordingSmtpServer() as server:
            ws = mta_workspace(self, server.port)
            result = subprocess.run([BINARY, "--sendmail", "-i", "bob@example.test"],
                                    input=LETTER, cwd=ws.root, env=ws.env(),
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
            self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"", b""))
            self.assertEqual(server.copies(), {"bob@example.test": 1})


if __name__ == "__main__":
    unittest.main()
