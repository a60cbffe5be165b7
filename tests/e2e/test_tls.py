"""Encrypted delivery by the built program: STARTTLS and TLS from the first
byte against aiosmtpd with a throw-away CA, the certificate checks and their
refusals, a server that cannot encrypt, the private Postfix with a TLS-only
listener, and IPv6 and several addresses for one name.

Run: cd tests/e2e && QUILLPOST=<binary> /usr/bin/python3 -m unittest -v test_tls
"""

import logging
import os
import shutil
import socket
import subprocess
import unittest

import harness
from harness import Workspace, lines
from support.aiosmtpd_server import RecordingSmtpServer
from support.postfix_server import POSTFIX, PostfixServer
from support.tls_certs import TlsCertificates

RECIPIENT = "kelvar@example.test"
LETTER = b"Dear Kelvar,\nthis went over TLS.\n"


def setUpModule():
    global CERTS
    CERTS = TlsCertificates().start()
    # Refused handshakes are the point of several tests; the server need not report them.
    logging.getLogger("mail.log").setLevel(logging.CRITICAL)


def tearDownModule():
    CERTS.cleanup()


def on_wire(data):
    return data.replace(b"\n", b"\r\n")


def has_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


class TlsDeliveryTest(unittest.TestCase):
    def server(self, **options):
        server = RecordingSmtpServer(**options).start()
        self.addCleanup(server.stop)
        return server

    def run_program(self, port, host="localhost", **settings):
        values = {"myemail": "ann@example.org", "myhost": "client.example",
                  "smtphost": host, "smtpport": port, "timeout": 5}
        values.update(settings)
        ws = Workspace({k: v for k, v in values.items() if v is not None})
        self.addCleanup(ws.cleanup)
        ws.write("letter.txt", LETTER)
        result = ws.run(RECIPIENT, "-sOver TLS", "-fletter.txt", "-d", timeout=30)
        return ws, result

    def assert_delivered(self, server, ws, result):
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertTrue(result.stdout.endswith(b"successful.\ndone.\n"))
        [msg] = server.wait_for_messages(1)
        self.assertTrue(msg.data.endswith(on_wire(LETTER)))
        [conn] = server.wait_closed(1)
        self.assertIsNotNone(conn.tls_version)
        # Only the greeting's answer went out before the switch; the message never did.
        self.assertNotIn(b"this went over TLS", bytes(conn.clear))
        self.assertIn(b"TLS: TLSv1.", result.stderr)

    def assert_refused(self, server, ws, result, cause):
        out = lines(result.stdout)
        self.assertEqual(result.returncode, 1, result.stdout)
        self.assertIn(cause, out)
        self.assertLess(out.index(cause), out.index("failed!"))
        # Queued for a retry: corrected settings may let the next attempt through.
        queued = ws.queued(result.stdout)
        self.assertEqual(out[-2], "Aborting program, reason: mail not sent to 1 of 1 recipients, "
                         "queued as %s." % (queued or (0, 0, "<no entry>"))[2])
        self.assertEqual(ws.queued_text(queued[2]), LETTER)
        self.assertIn("\nretry %s\t" % RECIPIENT,
                      (ws.queue_dir / (queued[2] + ".meta")).read_text())
        self.assertEqual(server.messages, [])

    def test_encrypted_delivery(self):
        fingerprint = CERTS.fingerprint("self-signed", colons=True)
        cases = [
            # name, server options, settings, host
            ("STARTTLS", dict(tls_context=CERTS.server_context(), require_starttls=True),
             dict(tls="starttls", tlstrustfile=CERTS.ca_cert), "localhost"),
            ("STARTTLS to an address", dict(tls_context=CERTS.server_context()),
             dict(tls="starttls", tlstrustfile=CERTS.ca_cert), "127.0.0.1"),
            ("TLS from the first byte", dict(implicit_tls=CERTS.server_context()),
             dict(tls="implicit", tlstrustfile=CERTS.ca_cert), "localhost"),
            ("a pinned self-signed certificate",
             dict(tls_context=CERTS.server_context("self-signed"), require_starttls=True),
             dict(tls="starttls", tlsfingerprint=fingerprint), "localhost"),
        ]
        for name, options, settings, host in cases:
            with self.subTest(name):
                server = self.server(**options)
                ws, result = self.run_program(server.port, host=host, **settings)
                self.assert_delivered(server, ws, result)

    def test_certificates_that_do_not_check_out_are_refused(self):
        cases = [
            # name, server certificate, settings, the cause shown
            ("untrusted", "self-signed", {},
             "TLS: certificate verify failed: self-signed certificate"),
            ("wrong name", "wrong-name", dict(tlstrustfile=CERTS.ca_cert),
             "TLS: certificate verify failed: hostname mismatch"),
            ("wrong fingerprint", "server",
             dict(tlstrustfile=CERTS.ca_cert,
                  tlsfingerprint=CERTS.fingerprint("self-signed")),
             "TLS: certificate fingerprint mismatch"),
        ]
        for mode in ("starttls", "implicit"):
            for name, cert, settings, cause in cases:
                with self.subTest(name, mode=mode):
                    context = CERTS.server_context(cert)
                    options = (dict(tls_context=context, require_starttls=True)
                               if mode == "starttls" else dict(implicit_tls=context))
                    server = self.server(**options)
                    ws, result = self.run_program(server.port, tls=mode, **settings)
                    self.assert_refused(server, ws, result, cause)

    def test_a_server_that_cannot_encrypt_gets_nothing_but_ehlo_and_quit(self):
        cases = [
            ("no STARTTLS offered", dict(announce_starttls=False),
             "server offers no STARTTLS"),
            ("STARTTLS answered 454",
             dict(tls_context=CERTS.server_context(),
                  starttls_reply="454 4.7.0 TLS not available due to temporary reason"),
             "server refused: 454 4.7.0 TLS not available due to temporary reason"),
        ]
        for name, options, cause in cases:
            with self.subTest(name):
                server = self.server(**options)
                ws, result = self.run_program(server.port, tls="starttls",
                                              tlstrustfile=CERTS.ca_cert)
                self.assert_refused(server, ws, result, cause)
                [conn] = server.wait_closed(1)
                expected = ["EHLO client.example", "QUIT"]
                if "454" in cause:
                    expected.insert(1, "STARTTLS")
                self.assertEqual(conn.command_texts(), expected)
                self.assertIsNone(conn.tls_version)

    @unittest.skipUnless(has_ipv6_loopback(), "no IPv6 loopback on this machine")
    def test_ipv6_loopback(self):
        for host in ("::1", "[::1]"):
            with self.subTest(host=host):
                server = self.server(host="::1", tls_context=CERTS.server_context())
                ws, result = self.run_program(server.port, host=host, tls="starttls",
                                              tlstrustfile=CERTS.ca_cert)
                self.assertIn("connected to: %s (::1)..." % host, lines(result.stdout))
                self.assert_delivered(server, ws, result)

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare") and has_ipv6_loopback(),
                         "needs root, unshare and an IPv6 loopback for a private /etc/hosts")
    def test_a_name_whose_first_address_is_unreachable(self):
        # The name resolves to ::1 first (where nothing listens) and then 127.0.0.1.
        server = self.server()
        ws = Workspace({"myemail": "ann@example.org", "myhost": "client.example",
                        "smtphost": "mail.quillpost.test", "smtpport": server.port,
                        "timeout": 5})
        self.addCleanup(ws.cleanup)
        ws.write("letter.txt", LETTER)
        hosts = ws.write("hosts", b"::1 mail.quillpost.test\n127.0.0.1 mail.quillpost.test\n")
        script = 'mount --bind "$1" /etc/hosts && shift && exec "$@"'
        result = subprocess.run(
            ["unshare", "--mount", "sh", "-c", script, "sh", str(hosts), harness.BINARY,
             RECIPIENT, "-sTwo", "-fletter.txt"], cwd=ws.root, capture_output=True,
            env=ws.env(), timeout=60)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("connected to: mail.quillpost.test (127.0.0.1)...", lines(result.stdout))
        self.assertIn(b"Connect(): Connection refused", result.stderr)
        server.wait_for_messages(1)


@unittest.skipUnless(os.path.exists(POSTFIX) and os.geteuid() == 0,
                     "needs root and Debian's postfix")
class PostfixTlsDeliveryTest(unittest.TestCase):
    def test_delivery_through_a_listener_that_requires_tls(self):
        files = (CERTS.cert("server"), CERTS.key("server"))
        with PostfixServer(users=["kelvar"], tls_files=files, tls_level="encrypt") as postfix:
            ws = Workspace({"myemail": "ann@example.test", "myhost": "client.example",
                            "smtphost": "localhost", "smtpport": postfix.port, "timeout": 20,
                            "tls": "starttls", "tlstrustfile": CERTS.ca_cert})
            self.addCleanup(ws.cleanup)
            ws.write("letter.txt", LETTER)
            result = ws.run("kelvar@localhost", "-sTLS", "-fletter.txt", timeout=60)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            [mail] = postfix.wait_for_mail(1)
            self.assertIn(b"this went over TLS", mail)


if __name__ == "__main__":
    unittest.main()
