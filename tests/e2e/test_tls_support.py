"""Proves the TLS side of the end-to-end test servers with Python's own SMTP
client and ssl module, before quillpost is run against them.

Run: cd tests/e2e && /usr/bin/python3 -m unittest -v test_tls_support
"""

import os
import smtplib
import socket
import ssl
import subprocess
import unittest

from support.aiosmtpd_server import RecordingSmtpServer
from support.postfix_server import POSTFIX, PostfixServer
from support.tls_certs import OPENSSL, TlsCertificates

SENDER = "ann@example.org"
BODY = b"Subject: hi\r\n\r\nsecret text\r\n"


def setUpModule():
    global CERTS
    CERTS = TlsCertificates().start()


def tearDownModule():
    CERTS.cleanup()


def plain_client(port):
    return smtplib.SMTP("127.0.0.1", port, local_hostname="client.example",
                        timeout=30)


def handshake(port, context, server_hostname="localhost"):
    """The TLS version agreed, and the server's certificate (DER)."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as raw:
        with context.wrap_socket(raw, server_hostname=server_hostname) as s:
            return s.version(), s.getpeercert(binary_form=True)


class CertificatesTest(unittest.TestCase):
    def test_fingerprint_agrees_with_openssl(self):
        out = subprocess.run(
            [OPENSSL, "x509", "-in", CERTS.cert("server"), "-noout",
             "-fingerprint", "-sha256"],
            check=True, capture_output=True, text=True).stdout
        printed = out.strip().split("=", 1)[1]
        self.assertEqual(CERTS.fingerprint("server", colons=True), printed)
        self.assertEqual(CERTS.fingerprint("server"),
                         printed.replace(":", "").lower())

    def test_only_the_issued_certificate_passes_a_checking_client(self):
        # (certificate, name the client expects, failure or None)
        cases = [
            ("server", "localhost", None),
            ("server", "127.0.0.1", None),
            ("self-signed", "localhost", "self-signed certificate"),
            ("wrong-name", "localhost", "Hostname mismatch"),
        ]
        for name, host, failure in cases:
            with self.subTest(certificate=name, host=host):
                srv = _TlsEcho(CERTS.server_context(name))
                with srv:
                    if failure is None:
                        _, der = handshake(srv.port, CERTS.client_context(),
                                           host)
                        with open(CERTS.cert(name)) as f:
                            pem = f.read()
                        self.assertEqual(
                            ssl.DER_cert_to_PEM_cert(der).strip(), pem.strip())
                    else:
                        with self.assertRaisesRegex(
                                ssl.SSLCertVerificationError, failure):
                            handshake(srv.port, CERTS.client_context(), host)


class _TlsEcho:
    """A bare TLS listener on 127.0.0.1 for one handshake at a time."""

    def __init__(self, context):
        import threading
        self.context = context
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.sock.settimeout(30)
        self.port = self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, daemon=True)

    def _serve(self):
        try:
            conn, _ = self.sock.accept()
        except OSError:
            return
        with conn:
            try:
                with self.context.wrap_socket(conn, server_side=True) as s:
                    s.recv(1)
            except (OSError, ssl.SSLError):
                pass

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.sock.close()
        self.thread.join(30)
        return False


class RecordingServerTlsTest(unittest.TestCase):
    def test_starttls_required_and_clear_text_kept_apart(self):
        with RecordingSmtpServer(tls_context=CERTS.server_context(),
                                 require_starttls=True) as srv:
            client = plain_client(srv.port)
            client.ehlo()
            self.assertTrue(client.has_extn("starttls"))
            self.assertEqual(client.mail(SENDER)[0], 530)
            client.starttls(context=CERTS.client_context())
            client.sendmail(SENDER, ["kelvar@example.test"], BODY)
            client.quit()
            [msg] = srv.wait_for_messages(1)
            [conn] = srv.wait_closed(1)

        self.assertEqual(msg.data, BODY)
        self.assertEqual(msg.rcpt_tos, ["kelvar@example.test"])
        self.assertEqual(conn.clear_command_texts(), [
            "ehlo client.example", "mail FROM:<ann@example.org>",
            "STARTTLS"])
        self.assertNotIn(b"secret", bytes(conn.clear))
        self.assertIn(b"secret", bytes(conn.raw))
        self.assertTrue(conn.tls_version.startswith("TLSv1."))

    def test_implicit_tls_sends_nothing_in_clear(self):
        with RecordingSmtpServer(implicit_tls=CERTS.server_context()) as srv:
            client = smtplib.SMTP_SSL(
                "127.0.0.1", srv.port, local_hostname="client.example",
                context=CERTS.client_context(), timeout=30)
            client.sendmail(SENDER, ["kelvar@example.test"], BODY)
            client.quit()
            [msg] = srv.wait_for_messages(1)
            [conn] = srv.wait_closed(1)

        self.assertEqual(msg.data, BODY)
        self.assertEqual(bytes(conn.clear), b"")
        self.assertEqual(conn.command_texts()[-1], "quit")
        self.assertTrue(conn.tls_version.startswith("TLSv1."))

    def test_starttls_announcement_follows_the_option(self):
        # (server options, announced)
        cases = [
            (dict(tls_context=CERTS.server_context()), True),
            (dict(tls_context=CERTS.server_context(),
                  announce_starttls=False), False),
            (dict(announce_starttls=True), True),
            (dict(), False),
        ]
        for options, announced in cases:
            with self.subTest(options=sorted(options)):
                with RecordingSmtpServer(**options) as srv:
                    client = plain_client(srv.port)
                    client.ehlo()
                    self.assertEqual(client.has_extn("starttls"), announced)
                    self.assertTrue(client.has_extn("8bitmime"))
                    client.quit()
                    srv.wait_closed(1)
                self.assertEqual(srv.messages, [])

    def test_refused_starttls_leaves_the_connection_in_clear(self):
        # (server options, reply to STARTTLS)
        cases = [
            (dict(announce_starttls=True), (454, b"TLS not available")),
            (dict(tls_context=CERTS.server_context(),
                  starttls_reply="454 4.7.0 TLS not available due to "
                                 "temporary reason"),
             (454, b"4.7.0 TLS not available due to temporary reason")),
        ]
        for options, reply in cases:
            with self.subTest(options=sorted(options)):
                with RecordingSmtpServer(**options) as srv:
                    client = plain_client(srv.port)
                    client.ehlo()
                    self.assertEqual(client.docmd("STARTTLS"), reply)
                    client.quit()
                    [conn] = srv.wait_closed(1)
                self.assertEqual(conn.clear_command_texts(), [
                    "ehlo client.example", "STARTTLS", "quit"])
                self.assertIsNone(conn.tls_version)

    def test_server_capped_at_tls11_really_offers_it(self):
        old = CERTS.server_context(maximum_version=ssl.TLSVersion.TLSv1_1)
        lenient = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        lenient.load_verify_locations(CERTS.ca_cert)
        lenient.minimum_version = ssl.TLSVersion.MINIMUM_SUPPORTED
        lenient.set_ciphers("DEFAULT:@SECLEVEL=0")
        with _TlsEcho(old) as srv:
            version, _ = handshake(srv.port, lenient)
        self.assertEqual(version, "TLSv1.1")
        with _TlsEcho(old) as srv:
            with self.assertRaises(ssl.SSLError):
                handshake(srv.port, CERTS.client_context())


def postfix_available():
    return os.geteuid() == 0 and os.path.exists(POSTFIX)


@unittest.skipUnless(postfix_available(), "needs root and the postfix package")
class PostfixTlsTest(unittest.TestCase):
    def test_listener_requires_starttls(self):
        files = (CERTS.cert("server"), CERTS.key("server"))
        with PostfixServer(users=["kelvar"], tls_files=files,
                           settings={"smtpd_tls_received_header": "yes"}
                           ) as pf:
            client = plain_client(pf.port)
            client.ehlo()
            self.assertTrue(client.has_extn("starttls"))
            code, text = client.mail(SENDER)
            self.assertEqual((code, text),
                             (530, b"5.7.0 Must issue a STARTTLS command "
                                   b"first"))
            client.starttls(context=CERTS.client_context())
            client.sendmail(SENDER, ["kelvar@example.test"], BODY)
            client.quit()
            [message] = pf.wait_for_mail(1)

        self.assertIn(b"secret text", message)
        self.assertRegex(message, rb"\(using TLSv1\.[23] with cipher ")


if __name__ == "__main__":
    unittest.main()
