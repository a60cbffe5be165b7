"""Proves the end-to-end test servers with Python's own SMTP client, so a
failing quillpost test points at quillpost, not at its test servers.

Run: cd tests/e2e && /usr/bin/python3 -m unittest -v test_support_servers
"""

import os
import smtplib
import socket
import time
import unittest

from support.aiosmtpd_server import RecordingSmtpServer
from support.postfix_server import PostfixServer
from support.scripted_server import (Answer, Close, ReadData, ReadLine,
                                     ScriptedSmtpServer, Send, SendSlowly,
                                     Silent, standard_session)
from support.smtp_sink import SMTP_SINK, SmtpSink

SENDER = "ann@example.org"
BODY = b"Subject: hi\r\n\r\ncaf\xc3\xa9 \xe9\r\n.dot line\r\n\r\nend\r\n"


def helo_client(port):
    client = smtplib.SMTP("127.0.0.1", port, local_hostname="client.example",
                          timeout=30)
    client.helo("client.example")
    return client


class RecordingSmtpServerTest(unittest.TestCase):
    def test_records_envelope_data_and_wire(self):
        with RecordingSmtpServer(refuse_rcpt={"Nobody@example.test"}) as srv:
            client = helo_client(srv.port)
            refused = client.sendmail(
                SENDER, ["kelvar@example.test", "nobody@example.test"], BODY)
            client.quit()
            [msg] = srv.wait_for_messages(1)
            [conn] = srv.wait_closed(1)

        self.assertEqual(refused, {"nobody@example.test":
                                   (550, b"5.1.1 no such user")})
        self.assertEqual(msg.mail_from, SENDER)
        self.assertEqual(msg.rcpt_tos, ["kelvar@example.test"])
        self.assertEqual(msg.helo, "client.example")
        # 8-bit bytes kept; dot-stuffing undone in data, present on the wire.
        self.assertEqual(msg.data, BODY)
        self.assertIn(b"\r\n..dot line\r\n", bytes(conn.raw))
        self.assertTrue(bytes(conn.raw).endswith(b"end\r\n.\r\nquit\r\n"))
        self.assertEqual(conn.command_texts(), [
            "helo client.example", "mail FROM:<ann@example.org>",
            "rcpt TO:<kelvar@example.test>", "rcpt TO:<nobody@example.test>",
            "data", "quit"])
        self.assertIn(("S", b"550 5.1.1 no such user\r\n"), conn.transcript)
        self.assertEqual(b"".join(d for who, d in conn.transcript
                                  if who == "C"), bytes(conn.raw))
        self.assertEqual(srv.connection_count, 1)

    def test_wait_for_messages_gives_up(self):
        with RecordingSmtpServer() as srv:
            with self.assertRaises(AssertionError):
                srv.wait_for_messages(1, timeout=0.2)
            self.assertEqual(srv.connection_count, 0)


class ScriptedSmtpServerTest(unittest.TestCase):
    def test_standard_session_records_client_bytes(self):
        with ScriptedSmtpServer(standard_session()) as srv:
            client = helo_client(srv.port)
            client.sendmail(SENDER, ["kelvar@example.test"], BODY)
            client.quit()
            srv.wait()

        stuffed = BODY.replace(b"\r\n.dot", b"\r\n..dot")
        self.assertEqual(srv.received,
                         b"helo client.example\r\n"
                         b"mail FROM:<ann@example.org>\r\n"
                         b"rcpt TO:<kelvar@example.test>\r\n"
                         b"data\r\n" + stuffed + b".\r\n"
                         b"quit\r\n")
        self.assertEqual(srv.data, [stuffed + b".\r\n"])
        self.assertEqual(srv.commands[-1], "quit")
        self.assertTrue(srv.completed)
        self.assertIsNone(srv.error)
        self.assertTrue(srv.peer_closed)

    def test_steps(self):
        def helo(port):
            client = smtplib.SMTP("127.0.0.1", port, timeout=30)
            try:
                return client.helo("client.example")
            finally:
                client.close()

        def data(port):
            client = smtplib.SMTP("127.0.0.1", port, timeout=30)
            try:
                client.docmd("DATA")
                client.send(b"x\r\n.\r\n")
                return client.getreply()
            finally:
                client.close()

        # name, script, client, its result (or exception), bytes received
        cases = [
            ("slow greeting",
             [SendSlowly("220 slow", 0.01), Answer("250 hi"), Silent()],
             helo, (250, b"hi"), b"helo client.example\r\n"),
            ("reset after a command",
             [Send("220 ready"), ReadLine(), Close(reset=True)],
             helo, smtplib.SMTPServerDisconnected,
             b"helo client.example\r\n"),
            ("data block",
             [Send(b"220 ready\r\n"), Answer("354 go"), ReadData(),
              Send("250 ok"), Silent()],
             data, (250, b"ok"), b"DATA\r\nx\r\n.\r\n"),
        ]
        for name, script, client, result, received in cases:
            with self.subTest(name):
                with ScriptedSmtpServer(script) as srv:
                    if isinstance(result, type):
                        with self.assertRaises(result):
                            client(srv.port)
                    else:
                        self.assertEqual(client(srv.port), result)
                    srv.wait()
                self.assertEqual(srv.received, received)
                self.assertIsNone(srv.error)
                self.assertTrue(srv.completed)

    def test_silence_ends_when_client_leaves(self):
        with ScriptedSmtpServer([Send("220 ready"), Silent()],
                                max_seconds=60) as srv:
            with socket.create_connection(("127.0.0.1", srv.port)) as client:
                client.sendall(b"HELO client.example\r\n")
            srv.wait(30)
        self.assertTrue(srv.peer_closed)
        self.assertEqual(srv.received, b"HELO client.example\r\n")
        self.assertEqual(srv.events[-1][1], "eof")

    def test_no_client_is_bounded(self):
        with ScriptedSmtpServer([Send("220 ready")],
                                accept_timeout=0.2) as srv:
            srv.wait(10)
        self.assertFalse(srv.connected)
        self.assertEqual(srv.error, "no client connected")


class PostfixServerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.postfix = PostfixServer().start()

    @classmethod
    def tearDownClass(cls):
        cls.postfix.stop()

    def test_delivers_to_mailbox(self):
        client = helo_client(self.postfix.port)
        client.sendmail(SENDER, ["kelvar@example.test"], BODY)
        client.quit()
        [msg] = self.postfix.wait_for_mail(1, recipient="kelvar@example.test")
        # Postfix stores LF line ends and has undone the dot-stuffing.
        self.assertIn(b"\nDelivered-To: kelvar@example.test\n", msg)
        self.assertIn(b"Return-Path: <ann@example.org>\n", msg)
        self.assertTrue(msg.endswith(BODY.replace(b"\r\n", b"\n")))
        self.assertNotIn(b"Message-ID:", msg)   # none added on our behalf

    def test_refusals(self):
        cases = [
            ("outside domain", ["kim@example.org"], BODY, 554),
        ]
        if self.postfix.bare_newline_setting == "reject":
            cases.append(("bare LF", ["kelvar@example.test"],
                          b"Subject: x\r\n\r\none\ntwo\r\n", 550))
        for name, rcpts, body, code in cases:
            with self.subTest(name):
                client = helo_client(self.postfix.port)
                try:
                    with self.assertRaises(smtplib.SMTPException) as cm:
                        client.sendmail(SENDER, rcpts, body)
                finally:
                    client.quit()
                err = cm.exception
                got = (err.smtp_code if hasattr(err, "smtp_code")
                       else list(err.recipients.values())[0][0])
                self.assertEqual(got, code)

    def test_unknown_user_refused_and_nothing_left_behind(self):
        with PostfixServer(users={"kelvar"}) as postfix:
            client = helo_client(postfix.port)
            refused = client.sendmail(
                SENDER, ["kelvar@localhost", "nobody@localhost"], BODY)
            client.quit()
            self.assertEqual(refused["nobody@localhost"][0], 550)
            postfix.wait_for_mail(1, recipient="kelvar")
            root = postfix.root
            self.assertIn(postfix.master_pid, postfix.pids())
        self.assertFalse(os.path.exists(root))
        self.assertEqual(postfix.pids(), [])

    def test_discarding_instances_accept_and_deliver_nothing(self):
        for mode, dropped in [("queued", "status=sent (nothing is kept)"),
                              ("at-end", "discard: END-OF-MESSAGE")]:
            with self.subTest(mode), PostfixServer(discard=mode) as postfix:
                client = helo_client(postfix.port)
                refused = client.sendmail(
                    SENDER, ["kelvar@example.test", "mira@example.test"], BODY)
                client.quit()
                self.assertEqual(refused, {})
                deadline = time.monotonic() + 30
                while dropped not in postfix.log_text() and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertIn(dropped, postfix.log_text())
                self.assertEqual(postfix.discarded_count(), 1 if mode == "at-end" else 0)
                self.assertEqual(postfix.messages(), [])


@unittest.skipUnless(os.path.exists(SMTP_SINK), "needs the postfix package")
class SmtpSinkTest(unittest.TestCase):
    def test_options_shape_the_ehlo_reply(self):
        for options, wanted in [([], {"pipelining", "8bitmime"}),
                                (["-p"], {"8bitmime"}), (["-8"], {"pipelining"})]:
            with self.subTest(options), SmtpSink(options) as sink:
                client = smtplib.SMTP("127.0.0.1", sink.port, timeout=30)
                client.ehlo("client.example")
                offered = set(client.esmtp_features) & {"pipelining", "8bitmime"}
                client.quit()
                self.assertEqual(offered, wanted)

    def test_dump_keeps_each_message_and_stop_leaves_nothing(self):
        with SmtpSink(dump=True) as sink:
            client = helo_client(sink.port)
            client.sendmail(SENDER, ["kelvar@example.test"], BODY)
            client.sendmail(SENDER, ["mira@example.test"], b"second\r\n")
            client.quit()
            # smtp-sink stores LF line ends and has undone the dot-stuffing.
            self.assertEqual(sorted(sink.messages()),
                             sorted([BODY.replace(b"\r\n", b"\n"), b"second\n"]))
            sink.clear_messages()
            self.assertEqual(sink.messages(), [])
            process, root = sink.process, sink.root
        self.assertIsNotNone(process.poll())
        self.assertFalse(os.path.exists(root))


if __name__ == "__main__":
    unittest.main()
