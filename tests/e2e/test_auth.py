"""Logging in (SMTP AUTH) by the built program: PLAIN and LOGIN against
aiosmtpd's authenticator, XOAUTH2 and OAUTHBEARER against this test's own
handlers, all over STARTTLS; the secret from passwordcommand, from the
configuration and from a prompt on a terminal; a search for the secret in
everything a run leaves behind; and a private Postfix with Dovecot SASL, as
submission servers run, where SCRAM-SHA-256 and PLAIN deliver.

Run: cd tests/e2e && QUILLPOST=<binary> /usr/bin/python3 -m unittest -v test_auth
"""

import base64
import io
import logging
import os
import pathlib
import resource
import shutil
import signal
import subprocess
import tempfile
import termios
import time
import unittest

import pexpect
from aiosmtpd.smtp import AuthResult, LoginPassword

from harness import BINARY, Workspace, lines
from support.aiosmtpd_server import RecordingSmtpServer
from support.dovecot_auth import DOVECOT, DovecotAuth
from support.postfix_server import POSTFIX, PostfixServer
from support.tls_certs import TlsCertificates

USER = "ann"
PASSWORD = "Corr3ct-h0rse"
TOKEN = "ya29.t0ken-for-ann"
RECIPIENT = "kelvar@example.test"
LETTER = b"Dear Kelvar,\nthis went out after a login.\n"
ERROR_CHALLENGE = '{"status":"invalid_token","schemes":"bearer","scope":"mail"}'
INVALID = "535 5.7.8 Authentication credentials invalid"


def setUpModule():
    global CERTS
    CERTS = TlsCertificates().start()
    logging.getLogger("mail.log").setLevel(logging.CRITICAL)


def tearDownModule():
    CERTS.cleanup()


def b64(data):
    return base64.b64encode(data.encode() if isinstance(data, str) else data).decode()


def xoauth2_response(token):
    return "user=%s\x01auth=Bearer %s\x01\x01" % (USER, token)


def oauthbearer_response(token, port):
    return "n,a=%s,\x01host=127.0.0.1\x01port=%d\x01auth=Bearer %s\x01\x01" % (USER, port, token)


class LoginServer:
    """aiosmtpd over STARTTLS that demands a login: PLAIN and LOGIN with PASSWORD, XOAUTH2 and
    OAUTHBEARER with TOKEN. Records what each token mechanism got after its error challenge."""

    def __init__(self, password=PASSWORD, token=TOKEN, **options):
        self.password = password
        self.token = token
        self.answers_to_error = []
        self.server = RecordingSmtpServer(
            tls_context=CERTS.server_context(), require_starttls=True,
            smtp_options={"authenticator": self.check_password, "auth_required": True},
            auth_mechanisms={"XOAUTH2": self.xoauth2, "OAUTHBEARER": self.oauthbearer},
            **options)

    def check_password(self, server, session, envelope, mechanism, auth_data):
        ok = isinstance(auth_data, LoginPassword) and \
            auth_data.login == USER.encode() and auth_data.password == self.password.encode()
        return AuthResult(success=ok, handled=False)

    async def token_exchange(self, server, args, expected):
        # A response too long for the AUTH line comes after an empty challenge (RFC 4954).
        given = base64.b64decode(args[1]) if len(args) == 2 else \
            await server.challenge_auth("")
        if given == expected.encode():
            return AuthResult(success=True)
        # RFC 7628: a failure is an error challenge; the final reply follows the client's answer.
        self.answers_to_error.append(await server.challenge_auth(ERROR_CHALLENGE))
        return AuthResult(success=False, handled=False)

    async def xoauth2(self, server, args):
        return await self.token_exchange(server, args, xoauth2_response(self.token))

    async def oauthbearer(self, server, args):
        return await self.token_exchange(server, args,
                                         oauthbearer_response(self.token, self.server.port))


class AuthTestCase(unittest.TestCase):
    def workspace(self, port, **settings):
        values = {"myemail": "ann@example.org", "myhost": "client.example",
                  "smtphost": "127.0.0.1", "smtpport": port, "timeout": 10,
                  "tls": "starttls", "tlstrustfile": CERTS.ca_cert, "user": USER}
        values.update(settings)
        ws = Workspace({k: v for k, v in values.items() if v is not None})
        self.addCleanup(ws.cleanup)
        # A password in it is accepted only from a file nobody else can read.
        os.chmod(ws.root / "quillpost.cfg", 0o600)
        ws.write("letter.txt", LETTER)
        return ws

    def secret_command(self, secret):
        """A passwordcommand that prints `secret` from a file outside every workspace, so that
        neither the configuration nor the command line holds it."""
        folder = pathlib.Path(tempfile.mkdtemp(prefix="quillpost-secret-"))
        self.addCleanup(shutil.rmtree, folder, True)
        (folder / "secret").write_text(secret + "\n")
        return "cat " + str(folder / "secret")

    def send(self, ws, *extra):
        return ws.run(RECIPIENT, "-sLogin", "-fletter.txt", *extra, timeout=60)

    def assert_delivered(self, result):
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertTrue(result.stdout.endswith(b"successful.\ndone.\n"), result.stdout)

    def assert_refused(self, ws, result, reply):
        """Exit 1 with the server's reply (`reply` begins it) and the message queued: a
        refused login comes before any transaction, so a corrected setting may cure it."""
        out = lines(result.stdout)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        refusals = [line for line in out if line.startswith("server refused: ")]
        self.assertEqual(len(refusals), 1, out)
        self.assertTrue(refusals[0].startswith("server refused: " + reply), out)
        self.assertIn("failed!", out)
        self.assertEqual(ws.queued(result.stdout)[:2], (1, 1), out)
        [entry] = ws.queue_entries()
        self.assertEqual(ws.queued_text(entry), LETTER)


class AiosmtpdLoginTest(AuthTestCase):
    def setUp(self):
        self.login = LoginServer()
        self.login.server.start()
        self.addCleanup(self.login.server.stop)
        self.server = self.login.server

    def test_right_secret_delivers(self):
        # (auth setting, secret, mechanism on the wire)
        cases = [("auto", PASSWORD, "PLAIN"), ("plain", PASSWORD, "PLAIN"),
                 ("login", PASSWORD, "LOGIN"), ("xoauth2", TOKEN, "XOAUTH2"),
                 ("oauthbearer", TOKEN, "OAUTHBEARER")]
        for count, (auth, secret, mechanism) in enumerate(cases, 1):
            with self.subTest(auth=auth):
                ws = self.workspace(self.server.port, auth=auth,
                                    passwordcommand=self.secret_command(secret))
                self.assert_delivered(self.send(ws))
                messages = self.server.wait_for_messages(count)
                self.assertTrue(messages[-1].data.endswith(LETTER.replace(b"\n", b"\r\n")))
                conn = self.server.wait_closed(count)[-1]
                auth_lines = [c for c in conn.command_texts() if c.startswith("AUTH")]
                self.assertEqual([line.split()[1] for line in auth_lines], [mechanism])
                # The login went over the encrypted connection only.
                self.assertNotIn(b"AUTH", bytes(conn.clear))
        self.assertEqual(self.login.answers_to_error, [])

    def test_wrong_secret_is_refused_and_the_message_kept(self):
        # (auth setting, secret, what the client answered to the error challenge)
        cases = [("plain", "wrong", None), ("login", "wrong", None),
                 ("xoauth2", "expired", b""), ("oauthbearer", "expired", b"\x01")]
        for auth, secret, answer in cases:
            with self.subTest(auth=auth):
                before = len(self.login.answers_to_error)
                ws = self.workspace(self.server.port, auth=auth, password=secret)
                self.assert_refused(ws, self.send(ws), INVALID)
                if answer is not None:
                    self.assertEqual(self.login.answers_to_error[before:], [answer])
        self.assertEqual(self.server.messages, [])

    def test_no_usable_mechanism(self):
        only_tokens = LoginServer()
        only_tokens.server.smtp_options["auth_exclude_mechanism"] = ["PLAIN", "LOGIN"]
        only_tokens.server.start()
        self.addCleanup(only_tokens.server.stop)
        ws = self.workspace(only_tokens.server.port, auth="auto", password=PASSWORD)
        result = self.send(ws)
        out = lines(result.stdout)
        self.assertEqual(result.returncode, 1)
        self.assertIn("server offers no usable AUTH mechanism", out)
        self.assertIn("failed!", out)
        self.assertEqual(only_tokens.server.messages, [])

    def test_secret_sources_that_give_nothing_queue_the_message(self):
        # A secret that cannot be had is a failure before the first transaction, which a
        # corrected setting cures: the message waits in the queue, and the reason is shown.
        # (settings, reason)
        cases = [
            ({"passwordcommand": "echo leaked-output; exit 1"},
             "cannot get the password from passwordcommand."),
            ({"passwordcommand": "echo"}, "cannot get the password from passwordcommand."),
            ({}, "no password for ann."),  # and no terminal to ask on
        ]
        for settings, reason in cases:
            with self.subTest(reason=reason, **settings):
                ws = self.workspace(self.server.port, **settings)
                result = self.send(ws)
                self.assertEqual(result.returncode, 1)
                out = lines(result.stdout)
                self.assertEqual(out[out.index("failed!") - 1], reason)
                unserved, selected, name = ws.queued(result.stdout)
                self.assertEqual((unserved, selected), (1, 1))
                self.assertEqual(ws.queued_text(name), LETTER)
                self.assertNotIn(b"leaked-output", result.stdout + result.stderr)
        self.assertEqual(self.server.messages, [])

    def test_long_secrets_are_sent_whole(self):
        # An OAuth2 token of 3,000 characters and a password of 1,000, to a server whose
        # command lines hold 512 octets (and whose other lines, a response to a challenge,
        # more): neither is cut, neither goes on the AUTH line.
        token = "ya29." + "t" * 2995
        password = "p4ss-" * 200
        cases = [("xoauth2", token, dict(token=token)),
                 ("plain", password, dict(password=password))]
        for auth, secret, server_options in cases:
            with self.subTest(auth=auth):
                login = LoginServer(line_length_limit=8192, **server_options)
                login.server.start()
                self.addCleanup(login.server.stop)
                ws = self.workspace(login.server.port, auth=auth, password=secret)
                self.assert_delivered(self.send(ws))
                conn = login.server.wait_closed(1)[-1]
                self.assertIn("AUTH " + auth.upper(), conn.command_texts())

    def test_a_password_command_is_bounded(self):
        # It gets the network time limit and 16 KiB of output; past either it is ended, and
        # the message waits in the queue like any failure before the first transaction.
        # (passwordcommand, reason)
        cases = [
            ("sleep 40; echo x", "passwordcommand did not finish within 2 seconds."),
            ("head -c 400000000 /dev/zero | tr '\\0' x",
             "passwordcommand printed more than 16 KiB."),
        ]
        for command, reason in cases:
            with self.subTest(reason=reason):
                ws = self.workspace(self.server.port, passwordcommand=command, timeout=2)
                started = time.monotonic()
                result = self.send(ws)
                self.assertLess(time.monotonic() - started, 15)
                self.assertEqual(result.returncode, 1)
                out = lines(result.stdout)
                self.assertEqual(out[out.index("failed!") - 1], reason)
                self.assertEqual(ws.queued(result.stdout)[:2], (1, 1))
        self.assertEqual(self.server.messages, [])

    def test_no_core_file_holds_the_secret(self):
        pattern = pathlib.Path("/proc/sys/kernel/core_pattern").read_text().strip()
        if not pattern or pattern.startswith("|") or "/" in pattern:
            self.skipTest("core files go to %r, not to the working directory" % pattern)

        def with_core_files():
            resource.setrlimit(resource.RLIMIT_CORE,
                               (resource.RLIM_INFINITY, resource.RLIM_INFINITY))

        # The server holds back its reply to the data: the run holds the secret then.
        held = LoginServer(hold_data_for={RECIPIENT})
        held.server.start()
        self.addCleanup(held.server.stop)
        ws = self.workspace(held.server.port, passwordcommand=self.secret_command(PASSWORD))
        run = subprocess.Popen([BINARY, RECIPIENT, "-sLogin", "-fletter.txt"], cwd=ws.root,
                               env=ws.env(), stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, preexec_fn=with_core_files)
        held.server.wait_for_held(1)
        run.send_signal(signal.SIGQUIT)
        self.assertEqual(run.wait(timeout=30), -signal.SIGQUIT)
        held.server.release_held()
        self.assertEqual([p.name for p in ws.root.iterdir() if p.name.startswith("core")], [])
        # Where a process that holds no secret does leave one.
        control = subprocess.Popen(["sleep", "30"], cwd=ws.root, preexec_fn=with_core_files)
        time.sleep(0.2)
        control.send_signal(signal.SIGQUIT)
        control.wait(timeout=30)
        self.assertTrue(any(p.name.startswith("core") for p in ws.root.iterdir()))

    def test_prompt_reads_the_password_without_echo(self):
        ws = self.workspace(self.server.port, auth="login")
        child = ws.spawn_on_terminal(RECIPIENT, "-sLogin", "-fletter.txt", timeout=30)
        child.logfile_read = io.BytesIO()
        self.addCleanup(child.close, True)
        child.expect_exact("password for ann: ")
        deadline = time.monotonic() + 30
        while termios.tcgetattr(child.child_fd)[3] & termios.ICANON:
            self.assertLess(time.monotonic(), deadline, "the keyboard is not read")
            time.sleep(0.01)
        # Nothing typed may show, even though the terminal echoes by default.
        self.assertFalse(termios.tcgetattr(child.child_fd)[3] & termios.ECHO)
        child.send(PASSWORD[:3] + "x\x7f" + PASSWORD[3:] + "\r")
        child.expect(pexpect.EOF)
        child.close()
        output = child.logfile_read.getvalue()
        self.assertEqual(child.exitstatus, 0, output)
        self.assertIn(b"password for ann: \r\n", output)
        self.assertNotIn(PASSWORD[:3].encode(), output.split(b"password for ann: ")[1])
        self.assertIn(b"successful.", output)
        self.server.wait_for_messages(1)

    def test_no_trace_of_the_secret_anywhere(self):
        # (auth setting, secret, initial response on the wire)
        port = self.server.port
        cases = [
            ("plain", PASSWORD, "\0%s\0%s" % (USER, PASSWORD)),
            ("login", PASSWORD, None),
            ("xoauth2", TOKEN, xoauth2_response(TOKEN)),
            ("oauthbearer", TOKEN, oauthbearer_response(TOKEN, port)),
        ]
        for auth, secret, initial in cases:
            for right in (True, False):
                with self.subTest(auth=auth, right=right):
                    used = secret if right else secret[::-1]
                    ws = self.workspace(port, auth=auth,
                                        passwordcommand=self.secret_command(used))
                    result = self.send(ws, "-d")
                    self.assertEqual(result.returncode, 0 if right else 1)
                    # The trace did show the exchange, masked.
                    self.assertIn(b"written: AUTH " + auth.upper().encode(), result.stderr)
                    forbidden = [used, b64(used)]
                    if initial is not None:
                        forbidden.append(b64(initial.replace(secret, used)))
                    places = {"stdout": result.stdout, "stderr": result.stderr}
                    for path in ws.root.rglob("*"):
                        if path.is_file():
                            places[str(path)] = path.read_bytes()
                    for name, data in places.items():
                        for text in forbidden:
                            self.assertNotIn(text.encode(), data, "%r in %s" % (text, name))


def postfix_and_dovecot_available():
    return os.geteuid() == 0 and os.path.exists(POSTFIX) and os.path.exists(DOVECOT)


@unittest.skipUnless(postfix_and_dovecot_available(),
                     "needs root and the postfix and dovecot-core packages")
class SubmissionServerTest(AuthTestCase):
    """Postfix asking Dovecot, over TLS only, as a submission server does."""

    @classmethod
    def setUpClass(cls):
        cls.dovecot = DovecotAuth({USER: PASSWORD}).start()
        try:
            cls.postfix = PostfixServer(
                users=["kelvar"], tls_files=(CERTS.cert("server"), CERTS.key("server")),
                settings={
                    "smtpd_sasl_auth_enable": "yes",
                    "smtpd_sasl_type": "dovecot",
                    "smtpd_sasl_path": cls.dovecot.socket_path,
                    "smtpd_tls_auth_only": "yes",
                    # Nobody may send without logging in, not even from the loopback.
                    "smtpd_recipient_restrictions": "permit_sasl_authenticated, reject",
                }).start()
        except BaseException:
            cls.dovecot.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.postfix.stop()
        cls.dovecot.stop()

    def test_scram_and_plain_deliver(self):
        # (auth setting, the mechanism the trace names)
        cases = [("auto", "SCRAM-SHA-256"), ("scram-sha-256", "SCRAM-SHA-256"),
                 ("plain", "PLAIN")]
        for count, (auth, mechanism) in enumerate(cases, 1):
            with self.subTest(auth=auth):
                ws = self.workspace(self.postfix.port, auth=auth, password=PASSWORD)
                result = self.send(ws, "-d")
                self.assert_delivered(result)
                self.assertIn(("written: AUTH %s ****" % mechanism).encode(), result.stderr)
                self.assertNotIn(PASSWORD.encode(), result.stdout + result.stderr)
                [*_, message] = self.postfix.wait_for_mail(count)
                self.assertIn(b"this went out after a login.", message)

    def test_wrong_password_is_refused(self):
        for auth in ("scram-sha-256", "plain"):
            with self.subTest(auth=auth):
                ws = self.workspace(self.postfix.port, auth=auth, password="not-" + PASSWORD)
                result = self.send(ws)
                self.assert_refused(ws, result, "535 5.7.8 Error: authentication failed:")


if __name__ == "__main__":
    unittest.main()
