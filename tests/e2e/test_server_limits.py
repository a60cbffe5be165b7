"""What servers announce and refuse: the message's size with MAIL FROM, a message over the
server's limit never sent, addresses in UTF-8 only where SMTPUTF8 is offered, and a refused
sender (530, a login missing) left to a later flush that serves everyone once.

Run: cd tests/e2e && QUILLPOST=<binary> /usr/bin/python3 -m unittest -v test_server_limits
"""

import re
import unittest

from harness import lines, recording_server, server_workspace
from support.aiosmtpd_server import RecordingSmtpServer
from support.postfix_server import PostfixServer
from support.tls_certs import TlsCertificates

LETTER = b"Dear all,\nthe meeting moves to Tuesday.\n"


class ServerLimitsTest(unittest.TestCase):
    def send(self, ws, *recipients, letter=LETTER):
        ws.write("letter.txt", letter)
        ws.write("list", "".join(r + "\n" for r in recipients).encode())
        return ws.run("@list", "-sLimits", "-fletter.txt")

    def test_the_size_goes_with_mail_from(self):
        server = recording_server(self)  # aiosmtpd announces SIZE with a limit
        ws = server_workspace(self, server.port)
        result = self.send(ws, "kelvar@example.test")
        self.assertEqual(result.returncode, 0, result.stdout)
        [mail] = [c for c in server.commands() if c.startswith("MAIL")]
        size = int(re.fullmatch(r"MAIL FROM:<ann@example.org> SIZE=(\d+)", mail)[1])
        [message] = server.messages
        # An upper bound, and a close one.
        self.assertGreaterEqual(size, len(message.data))
        self.assertLessEqual(size, len(message.data) + 400)

    def test_a_message_over_the_limit_is_never_sent(self):
        postfix = PostfixServer(settings={"message_size_limit": "20000"})
        postfix.start()
        self.addCleanup(postfix.stop)
        ws = server_workspace(self, postfix.port)
        big = b"".join(b"line %05d of a long letter\n" % i for i in range(2000))
        result = self.send(ws, "kelvar@example.test", "mira@example.test", letter=big)
        self.assertEqual(result.returncode, 1)
        out = lines(result.stdout)
        refusal = [line for line in out if line.startswith("message is ")]
        self.assertEqual(len(refusal), 2, out)
        self.assertTrue(refusal[0].endswith(" bytes, the server takes at most 20000."))
        # Refused for good: nothing to retry, and not a byte of the text went out.
        self.assertEqual(ws.queued(result.stdout)[:2], (2, 2))
        self.assertIn("(refused for good)", ws.run("--queue").stdout.decode())
        self.assertNotIn("DATA", postfix.log_text())
        self.assertNotIn("BDAT", postfix.log_text())
        self.assertEqual(postfix.messages(), [])

    def test_utf8_addresses_go_only_where_smtputf8_is_offered(self):
        for offered in (True, False):
            with self.subTest(offered=offered):
                server = recording_server(self, 
                    **({} if offered else {"hide_extensions": ("SMTPUTF8",)}))
                ws = server_workspace(self, server.port)
                result = self.send(ws, "j\u00f6rg@example.test", "kelvar@example.test")
                mails = [c for c in server.commands() if c.startswith("MAIL")]
                if offered:
                    self.assertEqual(result.returncode, 0, result.stdout)
                    self.assertTrue(all(m.endswith(" SMTPUTF8") for m in mails), mails)
                    self.assertEqual(sorted(r for m in server.messages for r in m.rcpt_tos),
                                     ["j\u00f6rg@example.test", "kelvar@example.test"])
                else:
                    self.assertEqual(result.returncode, 1)
                    self.assertIn("address needs SMTPUTF8, which the server does not offer: "
                                  "j\u00f6rg@example.test", lines(result.stdout))
                    self.assertEqual([m.rcpt_tos for m in server.messages],
                                     [["kelvar@example.test"]])
                    self.assertNotIn("j\u00f6rg", "".join(server.commands()))

    def test_a_refused_sender_is_retried_once_the_cause_is_gone(self):
        # A server that wants a login refuses MAIL FROM: that says nothing against the
        # recipients, who wait in the queue until the settings are right.
        recipients = ["r%d@example.test" % i for i in range(3)]
        demanding = recording_server(self, smtp_options={"auth_required": True})
        port = demanding.port
        ws = server_workspace(self, port)
        first = self.send(ws, *recipients)
        self.assertEqual(first.returncode, 1)
        self.assertEqual(ws.queued(first.stdout)[:2], (3, 3), first.stdout)
        listing = ws.run("--queue").stdout.decode()
        self.assertEqual(listing.count("(will retry)"), 3, listing)
        demanding.stop()

        willing = RecordingSmtpServer(port=port).start()
        self.addCleanup(willing.stop)
        flush = ws.run("--flush")
        self.assertEqual(flush.returncode, 0, flush.stdout)
        self.assertEqual(sorted(r for m in willing.messages for r in m.rcpt_tos), recipients)
        self.assertEqual(ws.queue_entries(), [])

    def test_the_queue_tells_why_each_recipient_waits(self):
        # The reason the run gave, not a generic one: the socket's, the encryption's.
        closed = recording_server(self)
        dead_port = closed.port
        closed.stop()
        with TlsCertificates() as certs:
            untrusted = recording_server(self, tls_context=certs.server_context("self-signed"))
            cases = [(dict(port=dead_port), "Connect(): Connection refused"),
                     (dict(port=untrusted.port, tls="starttls"),
                      "TLS: certificate verify failed")]
            for changes, reason in cases:
                with self.subTest(reason=reason):
                    port = changes.pop("port")
                    ws = server_workspace(self, port, **changes)
                    result = self.send(ws, "kelvar@example.test")
                    self.assertEqual(result.returncode, 1)
                    listing = ws.run("--queue").stdout.decode()
                    self.assertIn("  kelvar@example.test: " + reason, listing)


if __name__ == "__main__":
    unittest.main()
