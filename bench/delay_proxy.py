#!/usr/bin/python3
"""A TCP proxy on 127.0.0.1 that delays every byte by a fixed time each way.

    delay_proxy.py [--delay SEC] [--port-file FILE] [--log FILE] [--lifetime SEC] TARGET_PORT...

For each target port on 127.0.0.1 it listens on a port that the system picks,
and writes one line "TARGET_PORT LISTEN_PORT" per target, in the order given,
to standard output and (written whole, then renamed) to FILE. Each connection
accepted there gets a connection of its own to its target; every chunk read
from either side goes out to the other side DELAY seconds after it arrived, in
the order it arrived. Nothing paces the bytes otherwise: the delay adds round
trips, not a bandwidth limit. A half-close (end of data) is passed on after
the same delay, and a reset at once. With --log, each connection adds the line
"open TARGET_PORT" to FILE when accepted and "closed TARGET_PORT TURNS" when
it ends, TURNS being how often the client sent (or ended) after the proxy had
handed it bytes from the server since its last sending: every time it waited
for a reply counts, and so does a reply that crossed bytes the client was still
sending. The proxy ends on SIGTERM or SIGINT, by
itself after LIFETIME seconds when given, and when the process that started it
has gone (so that a benchmark killed outright leaves no proxy behind).
"""

import argparse
import asyncio
import collections
import os
import signal
import socket
import sys

_EOF = object()


class _Direction:
    """Bytes read from one socket, waiting to be written to the other."""

    def __init__(self, link, delay):
        self.link = link
        self.loop = link.loop
        self.delay = delay
        self.pending = collections.deque()  # (due time, bytes or _EOF)
        self.timer = None
        self.source = None  # the transport the bytes come from
        self.sink = None    # the transport they go to

    def push(self, item):
        self.pending.append((self.loop.time() + self.delay, item))
        if self.timer is None and self.sink is not None:
            self._schedule()

    def start(self, sink):
        self.sink = sink
        if self.pending and self.timer is None:
            self._schedule()

    def _schedule(self):
        self.timer = self.loop.call_at(self.pending[0][0], self._flush)

    def _flush(self):
        # One timer per direction, for the oldest chunk, so that chunks leave
        # in the order they came even when their due times are equal.
        self.timer = None
        now = self.loop.time()
        while self.pending and self.pending[0][0] <= now:
            _, item = self.pending.popleft()
            if self.sink.is_closing():
                self.pending.clear()
                return
            if item is _EOF:
                try:
                    self.sink.write_eof()
                except OSError:
                    # The peer went away meanwhile: nothing more can cross.
                    self.link.lost(None)
                    return
                self.link.eof_passed()
                return
            self.sink.write(item)
            if self is self.link.down:
                self.link.answered = True
        if self.pending:
            self._schedule()

    def cancel(self):
        if self.timer is not None:
            self.timer.cancel()
            self.timer = None
        self.pending.clear()


class _Side(asyncio.Protocol):
    """One socket of a proxied connection: what it reads goes to `out`, what
    goes to it comes from `back`."""

    def __init__(self, link, out, back):
        self.link = link
        self.out = out
        self.back = back
        self.transport = None

    def connection_made(self, transport):
        self.transport = transport
        self.out.source = transport
        self._quick_ack()
        self.link.made(self)

    def data_received(self, data):
        self._quick_ack()
        self.link.sent(self)
        self.out.push(data)

    def _quick_ack(self):
        # A wire acknowledges nothing: the proxy acknowledges what it reads at once (the kernel
        # drops the option after a while, so it is set again on every read), or a peer that
        # gathers its small writes would wait for the proxy's delayed acknowledgement, a
        # stall that no client would see without the proxy.
        sock = self.transport.get_extra_info("socket")
        if sock is not None and hasattr(socket, "TCP_QUICKACK"):
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_QUICKACK, 1)

    def eof_received(self):
        self.link.sent(self)
        self.out.push(_EOF)
        return True  # keep the other half open

    def pause_writing(self):
        # The peer reads slower than it is sent to: stop reading the other
        # socket until it catches up, so that memory stays bounded.
        if self.back.source is not None:
            self.back.source.pause_reading()

    def resume_writing(self):
        if self.back.source is not None and not self.back.source.is_closing():
            self.back.source.resume_reading()

    def connection_lost(self, exc):
        self.link.lost(exc)


class _Link:
    """A client connection and its own connection to the target."""

    def __init__(self, loop, delay, target_port, log):
        self.loop = loop
        self.target_port = target_port
        self.log = log
        self.turns = 0
        self.answered = False  # server bytes handed to the client since it last sent
        self.up = _Direction(self, delay)    # client to target
        self.down = _Direction(self, delay)  # target to client
        self.client = _Side(self, self.up, self.down)
        self.server = None
        self.eofs = 0
        self.closed = False

    def made(self, side):
        if side is not self.client:
            return
        # Nothing is read from the client before the target has taken the
        # connection; what it sends meanwhile waits in the socket.
        side.transport.pause_reading()
        self._write_log("open %d" % self.target_port)
        self.loop.create_task(self._connect())

    def sent(self, side):
        if side is self.client and self.answered:
            self.turns += 1
            self.answered = False

    def _write_log(self, line):
        if self.log is not None:
            self.log.write(line + "\n")
            self.log.flush()

    async def _connect(self):
        try:
            await self.loop.create_connection(
                lambda: self._server_side(), "127.0.0.1", self.target_port)
        except OSError as e:
            print("delay_proxy: cannot reach 127.0.0.1:%d: %s" % (self.target_port, e),
                  file=sys.stderr)
            self._abort()
            return
        if self.closed:
            self._abort()
            return
        self.up.start(self.server.transport)
        self.down.start(self.client.transport)
        self.client.transport.resume_reading()

    def _server_side(self):
        self.server = _Side(self, self.down, self.up)
        return self.server

    def eof_passed(self):
        # Both ways ended and passed on: nothing more can cross.
        self.eofs += 1
        if self.eofs == 2:
            self._end()
            self.client.transport.close()
            self.server.transport.close()

    def lost(self, exc):
        # A socket lost before both ways ended (a reset, or an error): the
        # other one is reset at once too.
        if not self.closed:
            self._abort()

    def _end(self):
        if not self.closed:
            self.closed = True
            self._write_log("closed %d %d" % (self.target_port, self.turns))

    def _abort(self):
        self._end()
        self.up.cancel()
        self.down.cancel()
        for side in (self.client, self.server):
            if side is not None and side.transport is not None:
                side.transport.abort()


async def _serve(args):
    loop = asyncio.get_running_loop()
    stop = loop.create_future()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, lambda: stop.done() or stop.set_result(None))
    if args.lifetime:
        loop.call_later(args.lifetime, lambda: stop.done() or stop.set_result(None))
    parent = os.getppid()
    log = open(args.log, "a") if args.log else None

    def watch_parent():
        if os.getppid() != parent:
            stop.done() or stop.set_result(None)
        else:
            loop.call_later(1, watch_parent)
    watch_parent()

    servers = []
    lines = []
    for target in args.targets:
        def factory(target=target):
            return _Link(loop, args.delay, target, log).client
        server = await loop.create_server(factory, "127.0.0.1", 0)
        servers.append(server)
        lines.append("%d %d\n" % (target, server.sockets[0].getsockname()[1]))
    text = "".join(lines)
    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(text)
        os.rename(tmp, args.port_file)
    sys.stdout.write(text)
    sys.stdout.flush()

    await stop
    for server in servers:
        server.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--delay", type=float, default=0.010,
                        help="seconds added each way (default 0.010)")
    parser.add_argument("--port-file", help="also write the port lines to this file")
    parser.add_argument("--log", help="add a line per connection opened and ended to this file")
    parser.add_argument("--lifetime", type=float,
                        help="end by itself after this many seconds")
    parser.add_argument("targets", type=int, nargs="+", metavar="TARGET_PORT")
    args = parser.parse_args()
    if args.delay < 0 or (args.lifetime is not None and args.lifetime <= 0):
        parser.error("--delay must be 0 or more and --lifetime above 0")
    for port in args.targets:
        if not 0 < port < 65536:
            parser.error("a target port is 1 to 65535")
    asyncio.run(_serve(args))


if __name__ == "__main__":
    main()
