"""A recording SMTP server on aiosmtpd, for end-to-end tests.

It accepts mail like any server would and keeps, per connection, every
byte the client sent and every reply line, and per transaction the envelope
and the message data. Data is kept as bytes (decode_data=False): 8-bit
content is never decoded or refused, whether or not the client announced
8BITMIME (a HELO client cannot).

With a TLS context the server offers STARTTLS (and can insist on it),
or speaks TLS from the first byte; what the client sent before TLS began
is kept apart, so a test can show that nothing private went out in clear.

Debian's python3-aiosmtpd works with /usr/bin/python3 only.
"""

import asyncio
import dataclasses
import re
import socket
import threading
from typing import List, Optional, Tuple

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP, syntax

NO_SUCH_USER = "550 5.1.1 no such user"
TRY_LATER = "450 4.2.1 try later"


@dataclasses.dataclass
class Transaction:
    """One message the server accepted at the end of DATA."""
    mail_from: str
    rcpt_tos: List[str]
    # What the client meant: aiosmtpd has undone the dot-stuffing and cut
    # the final "." line; line ends are exactly as sent.
    data: bytes
    helo: Optional[str]
    connection: int


@dataclasses.dataclass
class Connection:
    """Everything seen on one client connection."""
    index: int
    # Every byte the client sent, dot-stuffing and all.
    raw: bytearray = dataclasses.field(default_factory=bytearray)
    # Each command line as read, with its line end ("HELO x\r\n").
    commands: List[bytes] = dataclasses.field(default_factory=list)
    # ("C", bytes) for client data as it arrived, ("S", bytes) for replies.
    transcript: List[Tuple[str, bytes]] = dataclasses.field(
        default_factory=list)
    closed: bool = False
    # The bytes the client sent before TLS began (all of them when it never
    # did; none with TLS from the start).
    clear: bytearray = dataclasses.field(default_factory=bytearray)
    # The protocol agreed ("TLSv1.3"), once the handshake is done.
    tls_version: Optional[str] = None

    def command_texts(self):
        """The command lines without line ends, decoded as Latin-1."""
        return [c.rstrip(b"\r\n").decode("latin-1") for c in self.commands]

    def clear_command_texts(self):
        """The command lines sent before TLS began, as command_texts."""
        return [line.decode("latin-1")
                for line in bytes(self.clear).split(b"\r\n") if line]


def sized(commands):
    """Command lines with the number of every SIZE= parameter written "<n>": for the tests of
    what else goes out (those of SIZE itself check the number)."""
    return [re.sub(r" SIZE=\d+", " SIZE=<n>", c) for c in commands]


class _Recorder:
    def __init__(self):
        self.cond = threading.Condition()
        self.connections = []
        self.transactions = []
        # Transactions whose end-of-data reply is being held back.
        self.held = []
        self.accepting = False   # off while the controller probes itself

    def new_connection(self):
        with self.cond:
            if not self.accepting:
                return Connection(index=-1)
            conn = Connection(index=len(self.connections))
            self.connections.append(conn)
            self.cond.notify_all()
            return conn

    def update(self, fn):
        with self.cond:
            fn()
            self.cond.notify_all()


class _RecordingSMTP(SMTP):
    # The reply to STARTTLS instead of starting TLS; None: aiosmtpd's way.
    starttls_reply = None

    def __init__(self, handler, recorder, **kwargs):
        super().__init__(handler, **kwargs)
        self._recorder = recorder
        self._conn = None

    def connection_made(self, transport):
        first = self._conn is None
        if first:
            self._conn = self._recorder.new_connection()
        super().connection_made(transport)
        # Called again, with the encrypted transport, once STARTTLS is done;
        # with TLS from the start the first call has it already.
        ssl_object = transport.get_extra_info("ssl_object")
        if ssl_object is not None:
            conn = self._conn
            self._recorder.update(
                lambda: setattr(conn, "tls_version", ssl_object.version()))
        # STARTTLS starts a new session.
        self.session.recorded_connection = self._conn
        if not first:
            return
        self._tls_from_start = ssl_object is not None
        conn, rec = self._conn, self._recorder
        read_until = self._reader.readuntil

        # The command loop reads with the default separator (LF), the DATA
        # loop with CR LF: that tells command lines from message lines.
        async def recording_readuntil(separator=b"\n"):
            line = await read_until(separator)
            if separator == b"\n":
                rec.update(lambda: conn.commands.append(bytes(line)))
            return line

        self._reader.readuntil = recording_readuntil

    def data_received(self, data):
        conn = self._conn
        # Once STARTTLS has switched the transport, only decrypted data
        # arrives here.
        in_clear = self._tls_protocol is None and not self._tls_from_start

        def record():
            conn.raw.extend(data)
            conn.transcript.append(("C", bytes(data)))
            if in_clear:
                conn.clear.extend(data)
        self._recorder.update(record)
        super().data_received(data)

    @syntax("STARTTLS", when="tls_context")
    async def smtp_STARTTLS(self, arg):
        if self.starttls_reply is not None and not arg:
            await self.push(self.starttls_reply)
            return
        await super().smtp_STARTTLS(arg)

    async def push(self, status):
        line = status.encode("utf-8") if isinstance(status, str) else status
        self._recorder.update(
            lambda: self._conn.transcript.append(("S", line + b"\r\n")))
        await super().push(status)

    def connection_lost(self, error):
        try:
            super().connection_lost(error)
        finally:
            conn = self._conn
            self._recorder.update(lambda: setattr(conn, "closed", True))


class _Handler:
    def __init__(self, recorder, refuse_rcpt, data_reply, defer_rcpt=(),
                 hold_data_for=()):
        self.recorder = recorder
        self.refuse_rcpt = {a.lower() for a in refuse_rcpt}
        self.defer_rcpt = {a.lower() for a in defer_rcpt}
        self.hold_data_for = {a.lower() for a in hold_data_for}
        self.released = threading.Event()
        self.data_reply = data_reply

    async def handle_RCPT(self, server, session, envelope, address,
                          rcpt_options):
        if address.lower() in self.refuse_rcpt:
            return NO_SUCH_USER
        if address.lower() in self.defer_rcpt:
            return TRY_LATER
        envelope.rcpt_tos.append(address)
        return "250 2.1.5 OK"

    async def handle_DATA(self, server, session, envelope):
        conn = getattr(session, "recorded_connection", None)
        if conn is None or conn.index < 0:
            return self.data_reply
        tx = Transaction(
            mail_from=envelope.mail_from,
            rcpt_tos=list(envelope.rcpt_tos),
            data=bytes(envelope.original_content),
            helo=session.host_name,
            connection=conn.index,
        )
        if any(a.lower() in self.hold_data_for for a in envelope.rcpt_tos):
            self.recorder.update(lambda: self.recorder.held.append(tx))
            while not self.released.is_set():
                await asyncio.sleep(0.05)
            return "451 4.3.0 held back"
        self.recorder.update(lambda: self.recorder.transactions.append(tx))
        return self.data_reply


class _EhloEditingHandler(_Handler):
    """Announces STARTTLS or hides it, whatever the server can do, and hides
    the extensions named in `hidden` (e.g. "8BITMIME")."""

    def __init__(self, recorder, refuse_rcpt, data_reply, announce_starttls,
                 hidden=(), defer_rcpt=(), hold_data_for=()):
        super().__init__(recorder, refuse_rcpt, data_reply, defer_rcpt,
                         hold_data_for)
        self.announce_starttls = announce_starttls
        self.hidden = {"250-" + name for name in hidden}

    async def handle_EHLO(self, server, session, envelope, hostname,
                          responses):
        # With this hook aiosmtpd leaves the client's name to it.
        session.host_name = hostname
        lines = [r for r in responses if r not in self.hidden]
        if self.announce_starttls is not None:
            lines = [r for r in lines if r != "250-STARTTLS"]
            if self.announce_starttls:
                lines.insert(len(lines) - 1, "250-STARTTLS")
        return lines


class _Controller(Controller):
    def __init__(self, handler, sock, recorder, smtp_class, **kwargs):
        self._sock = sock
        self._recorder = recorder
        self._smtp_class = smtp_class
        super().__init__(handler, hostname=sock.getsockname()[0],
                         port=sock.getsockname()[1], **kwargs)

    def factory(self):
        return self._smtp_class(self.handler, self._recorder,
                                **self.SMTP_kwargs)

    def _create_server(self):
        # Serve on the socket bound beforehand, so the port is known and
        # nobody can take it in between.
        return self.loop.create_server(self._factory_invoker, sock=self._sock,
                                       ssl=self.ssl_context)


class RecordingSmtpServer:
    """Context manager: an aiosmtpd server on 127.0.0.1:<port>.

    refuse_rcpt: addresses (any letter case) refused at RCPT TO with
                 "550 5.1.1 no such user"; all others are accepted.
    defer_rcpt:  addresses (any letter case) refused for now at RCPT TO
                 with "450 4.2.1 try later".
    data_reply:  the reply to the end of DATA (default "250 2.0.0 OK").
    hostname:    the name in the greeting and HELO reply.
    line_length_limit: longest accepted line, line end included (aiosmtpd's
                 default 1001 answers longer DATA lines with 500).
    tls_context: an ssl.SSLContext (server side) for STARTTLS, which is
                 then announced after EHLO.
    require_starttls: with tls_context, every command but EHLO, NOOP,
                 STARTTLS and QUIT gets "530 Must issue a STARTTLS command
                 first" until TLS is up.
    implicit_tls: an ssl.SSLContext (server side): TLS from the first byte,
                 as on port 465.
    announce_starttls: True or False announces STARTTLS or not, whatever
                 the server can do; None: announced with tls_context. A
                 server without tls_context answers STARTTLS with
                 "454 TLS not available".
    starttls_reply: the reply to STARTTLS instead of starting TLS, e.g.
                 "454 4.7.0 TLS not available due to temporary reason".
    defer_rcpt:  addresses (any letter case) answered at RCPT TO with
                 "450 4.2.1 try later" (see also set_deferred).
    hold_data_for: addresses (any letter case) whose transactions get no
                 reply to the end of the data until release_held(); they
                 are recorded in `held`, never in `messages`.
    port:        the port to listen on; 0 lets the system pick one.
    host:        the loopback address to listen on: "127.0.0.1" or "::1".
    hide_extensions: EHLO keywords not to announce, e.g. ("8BITMIME",).
    smtp_options: more keyword arguments for aiosmtpd's SMTP, e.g.
                 authenticator=, auth_required=, auth_exclude_mechanism=.
    auth_mechanisms: {name: async function(server, args)} for AUTH
                 mechanisms aiosmtpd lacks (its auth_<name> hook); each
                 returns an aiosmtpd AuthResult.
    """

    def __init__(self, refuse_rcpt=(), data_reply="250 2.0.0 OK",
                 hostname="mx.example.test", line_length_limit=None,
                 ready_timeout=30, tls_context=None, require_starttls=False,
                 implicit_tls=None, announce_starttls=None,
                 starttls_reply=None, host="127.0.0.1", smtp_options=None,
                 auth_mechanisms=None, hide_extensions=(), defer_rcpt=(),
                 hold_data_for=(), port=0):
        self._recorder = _Recorder()
        if announce_starttls is None and not hide_extensions:
            self._handler = _Handler(self._recorder, refuse_rcpt, data_reply,
                                     defer_rcpt, hold_data_for)
        else:
            self._handler = _EhloEditingHandler(
                self._recorder, refuse_rcpt, data_reply, announce_starttls,
                hide_extensions, defer_rcpt, hold_data_for)
        # aiosmtpd finds a handler's auth_<NAME> methods and offers NAME.
        for name, method in (auth_mechanisms or {}).items():
            setattr(self._handler, "auth_" + name, method)
        self.smtp_options = dict(smtp_options or {})
        self.hostname = hostname
        self.line_length_limit = line_length_limit
        self.ready_timeout = ready_timeout
        self.tls_context = tls_context
        self.require_starttls = require_starttls
        self.implicit_tls = implicit_tls
        self.starttls_reply = starttls_reply
        self.host = host
        self.port = None
        self._bind_port = port
        self._controller = None

    def start(self):
        overrides = {}
        if self.line_length_limit is not None:
            overrides["line_length_limit"] = self.line_length_limit
        if self.starttls_reply is not None:
            overrides["starttls_reply"] = self.starttls_reply
        smtp_class = _RecordingSMTP
        if overrides:
            smtp_class = type("_TunedSMTP", (_RecordingSMTP,), overrides)
        tls = {}
        if self.tls_context is not None:
            tls = {"tls_context": self.tls_context,
                   "require_starttls": self.require_starttls}
        family = socket.AF_INET6 if ":" in self.host else socket.AF_INET
        sock = socket.socket(family, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind((self.host, self._bind_port))
        sock.listen(16)
        self.port = sock.getsockname()[1]
        self._controller = _Controller(
            self._handler, sock, self._recorder, smtp_class,
            server_hostname=self.hostname,
            decode_data=False,
            # Non-ASCII bytes in command arguments are kept (as surrogate
            # escapes) instead of being answered "500 strict ASCII mode".
            enable_SMTPUTF8=True,
            ready_timeout=self.ready_timeout,
            ssl_context=self.implicit_tls,
            **tls,
            **self.smtp_options,
        )
        try:
            # start() opens one probe connection of its own; it is not
            # recorded because accepting is still off.
            self._controller.start()
        except BaseException:
            sock.close()
            self._controller = None
            raise
        self._recorder.update(
            lambda: setattr(self._recorder, "accepting", True))
        return self

    def stop(self):
        self._handler.released.set()
        if self._controller is not None:
            self._controller.stop()
            self._controller = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False

    def set_deferred(self, addresses):
        """From now on, answer these addresses (and no others) with 450."""
        self._handler.defer_rcpt = {a.lower() for a in addresses}

    def set_held(self, addresses):
        """From now on, hold back the end-of-data reply for these addresses."""
        self._handler.hold_data_for = {a.lower() for a in addresses}
        self._handler.released.clear()

    def release_held(self):
        """Stop holding back replies: held transactions get "451 4.3.0 held
        back", later ones are served as usual."""
        self._handler.hold_data_for = set()
        self._handler.released.set()

    # ------------------------------------------------------------ records
    @property
    def messages(self):
        """The accepted transactions, in order (a copy)."""
        with self._recorder.cond:
            return list(self._recorder.transactions)

    @property
    def held(self):
        """The transactions whose end-of-data reply was held back (a copy)."""
        with self._recorder.cond:
            return list(self._recorder.held)

    def wait_for_held(self, count=1, timeout=30):
        """Wait until `count` transactions are held back; return them all."""
        rec = self._recorder
        with rec.cond:
            if not rec.cond.wait_for(lambda: len(rec.held) >= count, timeout):
                raise AssertionError("expected %d held transaction(s), got %d"
                                     % (count, len(rec.held)))
            return list(rec.held)

    @property
    def connections(self):
        """The client connections, in order (a copy of the list)."""
        with self._recorder.cond:
            return list(self._recorder.connections)

    @property
    def connection_count(self):
        with self._recorder.cond:
            return len(self._recorder.connections)

    def commands(self):
        """All command lines of all connections, without line ends."""
        return [c for conn in self.connections for c in conn.command_texts()]

    def copies(self):
        """How many accepted messages each recipient got: {address: count}."""
        counts = {}
        for message in self.messages:
            for rcpt in message.rcpt_tos:
                counts[rcpt] = counts.get(rcpt, 0) + 1
        return counts

    def sized_commands(self):
        """commands(), as sized() writes them."""
        return sized(self.commands())

    def raw(self, connection=0):
        """All bytes the client sent on one connection."""
        with self._recorder.cond:
            return bytes(self._recorder.connections[connection].raw)

    def wait_for_messages(self, count=1, timeout=30):
        """Wait until `count` messages were accepted; return them all.
        Raises AssertionError when time runs out."""
        rec = self._recorder
        with rec.cond:
            ok = rec.cond.wait_for(lambda: len(rec.transactions) >= count,
                                   timeout)
            if not ok:
                raise AssertionError(
                    "expected %d message(s), got %d; commands: %r"
                    % (count, len(rec.transactions), self.commands()))
            return list(rec.transactions)

    def wait_closed(self, count=1, timeout=30):
        """Wait until at least `count` connections were made and every one
        of them is closed (the client said QUIT or went away), so that all
        it sent is recorded. Returns the connections."""
        rec = self._recorder
        with rec.cond:
            ok = rec.cond.wait_for(
                lambda: len(rec.connections) >= count
                and all(c.closed for c in rec.connections),
                timeout)
            if not ok:
                raise AssertionError(
                    "expected %d closed connection(s); have %d, open: %d"
                    % (count, len(rec.connections),
                       sum(not c.closed for c in rec.connections)))
            return list(rec.connections)
