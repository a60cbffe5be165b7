"""A scripted SMTP peer for wire-level end-to-end tests.

The server accepts one connection on 127.0.0.1 and plays a list of steps:
send these bytes, read a command line, read the message data, pause, send
bytes slowly, go silent, close. Every byte the client sends is recorded,
whenever it arrives, so a test can compare the client's whole side of the
dialogue byte for byte:

    script = [Send("220 ready"), Answer("250 hi"), Answer("250 ok"),
              Answer("250 ok"), Answer("354 go"), ReadData(),
              Send("250 queued"), ReadLine()]
    with ScriptedSmtpServer(script) as server:
        ...run the client against server.port...
    assert server.received == b"EHLO ...\r\n..."

Every wait is bounded: the server gives up on a client that does not
connect within accept_timeout, and ends the dialogue max_seconds after the
connection came in, whatever the script says.
"""

import select
import socket
import struct
import threading
import time

_POLL = 0.05   # how often a wait looks at the stop flag


class _PeerClosed(Exception):
    pass


class _OutOfTime(Exception):
    pass


class _Stopped(Exception):
    pass


def _to_bytes(data):
    """str gets CR LF appended (unless it ends in LF already) and is sent as
    UTF-8; bytes go out exactly as given."""
    if isinstance(data, str):
        if not data.endswith("\n"):
            data += "\r\n"
        return data.encode("utf-8")
    return bytes(data)


# ------------------------------------------------------------------ steps
class Step:
    def run(self, s):
        raise NotImplementedError

    def __repr__(self):
        fields = ", ".join("%s=%r" % kv for kv in vars(self).items())
        return "%s(%s)" % (type(self).__name__, fields)


class Send(Step):
    """Send a reply line (str, CR LF added) or raw bytes."""

    def __init__(self, data):
        self.data = _to_bytes(data)

    def run(self, s):
        s.send(self.data)


class ReadLine(Step):
    """Read one line (up to LF) from the client and record it."""

    def run(self, s):
        s.read_line()


class Answer(Step):
    """Read one command line, then send `reply`."""

    def __init__(self, reply):
        self.reply = _to_bytes(reply)

    def run(self, s):
        s.read_line()
        s.send(self.reply)


class ReadData(Step):
    """Read message data up to and including CR LF "." CR LF (the CR LF that
    ended the DATA command counts as the line start before a lone ".")."""

    def run(self, s):
        s.read_data()


class Sleep(Step):
    """Pause; what the client sends meanwhile is recorded. Ends early when
    the client closes the connection."""

    def __init__(self, seconds):
        self.seconds = seconds

    def run(self, s):
        s.pump(self.seconds)


class Hold(Step):
    """Pause without reading: what the client sends meanwhile waits in the
    socket buffers, so a client with much to send has to wait too."""

    def __init__(self, seconds):
        self.seconds = seconds

    def run(self, s):
        end = time.monotonic() + self.seconds
        while time.monotonic() < end:
            if s._stop.is_set():
                raise _Stopped()
            time.sleep(min(_POLL, max(0.0, end - time.monotonic())))


class SendSlowly(Step):
    """Send `data` one byte every `interval` seconds (the first at once)."""

    def __init__(self, data, interval):
        self.data = _to_bytes(data)
        self.interval = interval

    def run(self, s):
        for i in range(len(self.data)):
            if i:
                s.pump(self.interval)
                if s.eof:
                    raise _PeerClosed()
            s.send(self.data[i:i + 1])


class Silent(Step):
    """Never send again: wait for the client to close the connection (at
    most `seconds`, else up to the dialogue's limit). Ends the script."""

    def __init__(self, seconds=None):
        self.seconds = seconds

    def run(self, s):
        s.pump(self.seconds)
        s.finished = True


class Close(Step):
    """Close the connection now (reset=True: abortively, with a TCP RST).
    Ends the script."""

    def __init__(self, reset=False):
        self.reset = reset

    def run(self, s):
        s.close(reset=self.reset)
        s.finished = True


def standard_session(recipients=1, greeting="220 ready"):
    """The steps of a server that greets once (EHLO) and accepts
    `recipients` messages, each sent as MAIL FROM, RCPT TO, DATA and the
    data, then answers QUIT.

    (A client that closes at once after QUIT gets the 221 after it left;
    the QUIT line has been read and recorded before the reply goes out.)"""
    steps = [Send(greeting), Answer("250 hello")]
    for _ in range(recipients):
        steps += [Answer("250 sender ok"),
                  Answer("250 recipient ok"), Answer("354 send the data"),
                  ReadData(), Send("250 queued")]
    steps.append(Answer("221 bye"))
    return steps


# ----------------------------------------------------------------- server
class ScriptedSmtpServer:
    """Context manager: one scripted connection on 127.0.0.1:<port>.

    After the script's last step (unless it was Close or Silent) the server
    keeps reading until the client closes, within the time limit.

    Records (read them after wait() or leaving the with block):
      received   all bytes the client sent, in order
      sent       all bytes the server sent
      lines      each line read by ReadLine/Answer, line end included
      commands   the same without line ends, decoded as Latin-1
      data       each block read by ReadData, terminator included
      events     (seconds since connect, kind, bytes) with kind "recv",
                 "send", "eof" (client closed) or "close" (server closed)
      connected, peer_closed, completed (the script ran to its end, or to
      its Close/Silent step), error (why the script stopped early, or None)
    """

    def __init__(self, script, max_seconds=30, accept_timeout=60, port=0):
        self.script = list(script)
        self.max_seconds = max_seconds
        self.accept_timeout = accept_timeout
        self.host = "127.0.0.1"
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._done = threading.Event()
        self._received = bytearray()
        self._sent = bytearray()
        self.lines = []
        self.data = []
        self.events = []
        self.connected = False
        self.peer_closed = False
        self.completed = False
        self.error = None
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        # A port given (one a server held before) may still be in TIME_WAIT.
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind((self.host, port))
        self._listener.listen(1)
        self.port = self._listener.getsockname()[1]
        self._thread = None
        # Dialogue state.
        self._conn = None
        self._buf = bytearray()
        self._t0 = None
        self._deadline = None
        self.eof = False
        self.finished = False

    # ------------------------------------------------------ recorded data
    @property
    def received(self):
        with self._lock:
            return bytes(self._received)

    @property
    def sent(self):
        with self._lock:
            return bytes(self._sent)

    @property
    def commands(self):
        return [line.rstrip(b"\r\n").decode("latin-1") for line in self.lines]

    # ----------------------------------------------------------- control
    def start(self):
        self._thread = threading.Thread(target=self._main, daemon=True,
                                        name="scripted-smtp-%d" % self.port)
        self._thread.start()
        return self

    def wait(self, timeout=None):
        """Wait until the dialogue is over (the client closed, the script
        closed, or time ran out); returns self."""
        if timeout is None:
            timeout = self.accept_timeout + self.max_seconds + 5
        if not self._done.wait(timeout):
            raise AssertionError("scripted server still busy after %ss"
                                 % timeout)
        return self

    def stop(self):
        self._stop.set()
        if self._thread is not None:
            self._thread.join(10)
        self._close_all()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        # Let a dialogue that is winding down finish being recorded.
        if exc[0] is None:
            self._done.wait(5)
        self.stop()
        return False

    # ------------------------------------------------------------ thread
    def _main(self):
        try:
            if not self._accept():
                return
            index = -1
            try:
                for index, step in enumerate(self.script):
                    step.run(self)
                    if self.finished:
                        break
                self.completed = True
                if not self.finished:
                    self.pump(None)   # keep recording until the client quits
            except _PeerClosed:
                self.error = "client closed the connection at step %d (%r)" \
                    % (index, self.script[index])
            except _OutOfTime:
                self.error = "time limit reached at step %d (%r)" \
                    % (index, self.script[index])
            except _Stopped:
                self.error = "stopped at step %d" % index
            except Exception as e:   # a broken step must still end the run
                self.error = "step %d (%r): %r" % (index, self.script[index],
                                                   e)
        finally:
            self._close_all()
            self._done.set()

    def _accept(self):
        deadline = time.monotonic() + self.accept_timeout
        while not self._stop.is_set():
            left = deadline - time.monotonic()
            if left <= 0:
                self.error = "no client connected"
                return False
            ready, _, _ = select.select([self._listener], [], [],
                                        min(left, _POLL))
            if ready:
                self._conn, _ = self._listener.accept()
                # One connection only: later ones are refused.
                self._listener.close()
                self._conn.setblocking(False)
                self._t0 = time.monotonic()
                self._deadline = self._t0 + self.max_seconds
                self.connected = True
                return True
        return False

    def _event(self, kind, data=b""):
        with self._lock:
            self.events.append((time.monotonic() - self._t0, kind,
                                bytes(data)))
            if kind == "recv":
                self._received.extend(data)
            elif kind == "send":
                self._sent.extend(data)

    def _close_all(self):
        for sock in (self._conn, self._listener):
            try:
                sock.close()
            except (OSError, AttributeError):
                pass

    # ------------------------------------------------- used by the steps
    def _fill(self, until):
        """Wait for client bytes until `until` (monotonic); buffer and
        record them. Returns on data, on end of file or at `until`."""
        while True:
            if self._stop.is_set():
                raise _Stopped()
            left = until - time.monotonic()
            if left <= 0:
                return
            ready, _, _ = select.select([self._conn], [], [],
                                        min(left, _POLL))
            if not ready:
                continue
            try:
                chunk = self._conn.recv(65536)
            except (BlockingIOError, InterruptedError):
                continue
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                if not self.eof:
                    self.eof = True
                    self.peer_closed = True
                    self._event("eof")
                return
            self._buf.extend(chunk)
            self._event("recv", chunk)
            return

    def _take(self, find):
        """Return the buffer's first item ended as `find` says, waiting for
        more input as needed."""
        while True:
            end = find(self._buf)
            if end is not None:
                item = bytes(self._buf[:end])
                del self._buf[:end]
                return item
            if self.eof:
                raise _PeerClosed()
            if time.monotonic() >= self._deadline:
                raise _OutOfTime()
            self._fill(self._deadline)

    def read_line(self):
        def find(buf):
            i = buf.find(b"\n")
            return None if i < 0 else i + 1
        line = self._take(find)
        self.lines.append(line)
        return line

    def read_data(self):
        def find(buf):
            # The CR LF ending the DATA command precedes the first line.
            i = (b"\r\n" + buf).find(b"\r\n.\r\n")
            return None if i < 0 else i + 3
        block = self._take(find)
        self.data.append(block)
        return block

    def send(self, data):
        view = memoryview(data)
        while view:
            if self._stop.is_set():
                raise _Stopped()
            left = self._deadline - time.monotonic()
            if left <= 0:
                raise _OutOfTime()
            _, ready, _ = select.select([], [self._conn], [],
                                        min(left, _POLL))
            if not ready:
                continue
            try:
                n = self._conn.send(view)
            except (BlockingIOError, InterruptedError):
                continue
            except (BrokenPipeError, ConnectionResetError):
                raise _PeerClosed()
            self._event("send", view[:n])
            view = view[n:]

    def pump(self, seconds):
        """Record client input for `seconds` (None: until the time limit),
        ending early when the client closes."""
        until = self._deadline if seconds is None else \
            min(self._deadline, time.monotonic() + seconds)
        while not self.eof and time.monotonic() < until:
            self._fill(until)

    def close(self, reset=False):
        if reset:
            self._conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                  struct.pack("ii", 1, 0))
        self._conn.close()
        self._event("close")
