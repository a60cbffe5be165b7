"""Postfix's smtp-sink on 127.0.0.1: a server that accepts any mail at once
and keeps none of it, or with dump=True each message in a file of its own.
Fast enough that a client can be measured against it.

    with SmtpSink(["-p"]) as sink:   # -p: no PIPELINING, -8: no 8BITMIME
        ...smtpport=sink.port...

It listens on a port that the system picks, read back from its socket.
Requires the `postfix` Debian package.
"""

import os
import pwd
import shutil
import subprocess
import tempfile
import time

SMTP_SINK = "/usr/sbin/smtp-sink"

# smtp-sink's own lines at the top of a dumped message.
_DUMP_LINES = (b"X-Client-", b"X-Helo-Args:", b"X-Mail-Args:", b"X-Rcpt-Args:",
               b"Received:", b"\t")


class SmtpSinkError(RuntimeError):
    pass


def listening_port(process, timeout=10):
    """The TCP port on 127.0.0.1 that the subprocess.Popen `process`
    listens on, once it does. Raises SmtpSinkError when it ends first or
    time runs out."""
    deadline = time.monotonic() + timeout
    while process.poll() is None and time.monotonic() < deadline:
        inodes = set()
        fd_dir = "/proc/%d/fd" % process.pid
        try:
            for fd in os.listdir(fd_dir):
                link = os.readlink(os.path.join(fd_dir, fd))
                if link.startswith("socket:["):
                    inodes.add(link[len("socket:["):-1])
        except OSError:
            pass   # a descriptor closed while we looked: look again
        with open("/proc/net/tcp") as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                address, state, inode = fields[1], fields[3], fields[9]
                # 0A is LISTEN; 0100007F is 127.0.0.1 as the kernel prints it.
                if state == "0A" and inode in inodes and address.startswith("0100007F:"):
                    return int(address.split(":")[1], 16)
        time.sleep(0.02)
    raise SmtpSinkError("%s is not listening" % process.args[0])


class SmtpSink:
    """Context manager running smtp-sink with `options` (its command-line
    flags, e.g. ["-p", "-8"]) on 127.0.0.1:<port>."""

    def __init__(self, options=(), dump=False, hostname="sink.example"):
        self.options = list(options)
        self.dump = dump
        self.hostname = hostname
        self.root = None
        self.port = None
        self.process = None

    @property
    def dump_dir(self):
        return os.path.join(self.root, "dump")

    @property
    def log_path(self):
        return os.path.join(self.root, "sink.log")

    def start(self):
        self.root = tempfile.mkdtemp(prefix="quillpost-sink-")
        try:
            self._start()
        except BaseException:
            self.stop()
            raise
        return self

    def _start(self):
        command = [SMTP_SINK, *self.options, "-h", self.hostname]
        as_root = os.geteuid() == 0
        if as_root:
            # smtp-sink will not serve as root.
            command += ["-u", "nobody"]
        if self.dump:
            os.chmod(self.root, 0o755)
            os.mkdir(self.dump_dir)
            if as_root:
                nobody = pwd.getpwnam("nobody")
                os.chown(self.dump_dir, nobody.pw_uid, nobody.pw_gid)
            # It appends a random number to each name.
            command += ["-d", os.path.join(self.dump_dir, "%H%M%S.")]
        # Port 0: the system picks a free one. The last argument is the backlog.
        command += ["127.0.0.1:0", "1000"]
        with open(self.log_path, "wb") as log:
            self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                            stdout=log, stderr=subprocess.STDOUT)
        try:
            self.port = listening_port(self.process)
        except SmtpSinkError as e:
            with open(self.log_path, errors="replace") as log:
                raise SmtpSinkError("%s: %s" % (e, log.read())) from None

    def stop(self):
        """Stop smtp-sink and remove its directory. Safe to call more than once."""
        if self.process is not None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
            self.process = None
        if self.root is not None:
            shutil.rmtree(self.root, ignore_errors=True)
            self.root = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False

    def messages(self):
        """With dump=True, the messages received so far, oldest first (those
        within one tick of the file clock in any order), as smtp-sink keeps
        them: LF line ends, the dot-stuffing undone, its own lines at the top
        taken away."""
        paths = [os.path.join(self.dump_dir, n) for n in os.listdir(self.dump_dir)]
        found = []
        for path in sorted(paths, key=lambda p: os.stat(p).st_mtime_ns):
            with open(path, "rb") as f:
                data = f.read()
            pos = 0
            while data.startswith(_DUMP_LINES, pos):
                pos = data.index(b"\n", pos) + 1
            # It ends each message with an empty line of its own.
            found.append(data[pos:-1] if data.endswith(b"\n\n") else data[pos:])
        return found

    def clear_messages(self):
        for name in os.listdir(self.dump_dir):
            os.unlink(os.path.join(self.dump_dir, name))
