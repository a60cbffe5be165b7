"""What the benchmark cases share: timed runs of a child process, the programs they compare,
the messages, quillpost's workspaces, the delay proxy and the sections of the report.

The servers come from tests/e2e/support, the workspaces from tests/e2e/harness.py: the
benchmark keeps no harness of its own.
"""

import contextlib
import dataclasses
import os
import pathlib
import random
import resource
import shutil
import smtplib
import socket
import statistics
import subprocess
import sys
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO / "tests" / "e2e"))
from harness import Workspace  # noqa: E402

SENDER = "bench@example.test"
RCPT = "rcpt@example.test"
HELO = "client.example"
MB = 1_000_000
WORDS = ("the of and report log line value error warning status server request response total "
         "count daily weekly summary host disk memory queue mail delivered deferred bounced user "
         "job started finished took seconds ok").split()


def say(text):
    """A line of progress, on standard error: standard output has the tables."""
    print("bench: " + text, file=sys.stderr, flush=True)


def git(*args):
    """git's output in the repository, stripped; empty when it fails."""
    return subprocess.run(["git", "-C", str(REPO), *args], capture_output=True,
                          text=True).stdout.strip()


def cmake_build(source, build_dir, targets, options=()):
    """Builds the targets of the tree at source in Release in build_dir."""
    say("building %s (Release) in %s" % (" ".join(targets), build_dir))
    # Warnings are not errors here: a measurement needs no verdict on them.
    for cmd in (["cmake", "-S", str(source), "-B", str(build_dir), "-DCMAKE_BUILD_TYPE=Release",
                 "-DQUILLPOST_WERROR=OFF", "-DBUILD_TESTING=OFF", *options],
                ["cmake", "--build", str(build_dir), "-j%d" % os.cpu_count(), "--target",
                 *targets]):
        done = subprocess.run(cmd, capture_output=True, text=True)
        if done.returncode != 0:
            raise BenchError("build failed:\n" + (done.stdout + done.stderr)[-3000:])


def build_commit(commit, root):
    """quillpost as it was at `commit`, built in Release from that commit's own tree (root/src)
    in root/build; the tree is taken out again only when root holds another commit. Gives the
    binary's path and the commit as "<short name> of <date>"."""
    sha = git("rev-parse", "--verify", "--quiet", commit + "^{commit}")
    if not sha:
        raise BenchError("no commit " + commit)
    stamp = os.path.join(root, "commit")
    if not os.path.exists(stamp) or open(stamp).read() != sha:
        shutil.rmtree(root, ignore_errors=True)
        os.makedirs(os.path.join(root, "src"))
        tree = subprocess.run(["git", "-C", str(REPO), "archive", sha],
                              capture_output=True, check=True).stdout
        subprocess.run(["tar", "-x", "-C", os.path.join(root, "src")], input=tree, check=True)
        with open(stamp, "w") as f:
            f.write(sha)
    cmake_build(os.path.join(root, "src"), os.path.join(root, "build"), ["quillpost"])
    return os.path.join(root, "build", "quillpost"), git("log", "-1", "--format=%h of %cs", sha)


class BenchError(RuntimeError):
    """Stops the benchmark: a run failed, or a server is not what its case needs."""


@dataclasses.dataclass
class Sample:
    wall: float    # seconds, from just before the child starts to its end
    cpu: float     # user + system seconds of the child
    rss_kb: int    # its peak resident set (KiB)
    stdout: str


def time_child(cmd, cwd=None, env=None, stdin=None, limit=900):
    """Runs cmd once: its wall time, its CPU from getrusage() of the children, and its peak RSS
    as GNU time reports it (a child forked from this process would count this process's memory
    as its own peak: the kernel keeps the peak from before exec). Raises BenchError when it fails
    or outlasts `limit` seconds."""
    with open(stdin or os.devnull, "rb") as inp, tempfile.NamedTemporaryFile("r") as rss:
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        start = time.perf_counter()
        try:
            done = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", rss.name, *cmd], cwd=cwd,
                                  env=env, stdin=inp, capture_output=True, timeout=limit)
        except subprocess.TimeoutExpired:
            raise BenchError("%s took over %g s" % (cmd[0], limit)) from None
        wall = time.perf_counter() - start
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        text = done.stdout.decode(errors="replace")
        if done.returncode != 0:
            raise BenchError("%s exited with %d:\n%s%s" % (" ".join(map(str, cmd[:6])),
                             done.returncode, text[-2000:], done.stderr.decode()[-2000:]))
        rss_kb = int(rss.read().split()[-1])
    cpu = after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime
    return Sample(wall, cpu, rss_kb, text)


@dataclasses.dataclass
class Program:
    """One row's command and what every run of it must show."""
    cmd: list
    cwd: str = None
    env: dict = None
    stdin: str = None
    files: tuple = ()  # read before every run, so that no run waits for the disk
    before: object = None  # before(), untimed, sets up each run (say, fills a queue)
    # Each check(sample) raises BenchError when the run did not do its work.
    checks: list = dataclasses.field(default_factory=list)

    def run(self, limit):
        if self.before:
            self.before()
        for path in self.files:
            with open(path, "rb") as f:
                while f.read(1 << 20):
                    pass
        sample = time_child(self.cmd, self.cwd, self.env, self.stdin, limit)
        for check in self.checks:
            check(sample)
        return sample


class Stats:
    """The timed runs of one program: medians, and the fastest wall time."""

    def __init__(self, samples):
        self.samples = samples
        self.wall = statistics.median(s.wall for s in samples)
        self.fastest = min(s.wall for s in samples)
        self.cpu = statistics.median(s.cpu for s in samples)
        self.rss_mb = statistics.median(s.rss_kb for s in samples) * 1024 / MB


def served(recipients=1):
    """The check of a quillpost run: every recipient served, nothing refused."""
    def check(sample):
        lines = sample.stdout.splitlines()
        if (sum(line.startswith("sending to ") for line in lines) != recipients
                or any(line.startswith("server refused") for line in lines)
                or lines[-2:] != ["successful.", "done."]):
            raise BenchError("quillpost did not serve all %d recipients:\n%s"
                             % (recipients, sample.stdout[-2000:]))
    return check


def ehlo_keywords(port, wanted=("PIPELINING", "CHUNKING")):
    """Which of `wanted` the server on 127.0.0.1:port offers in its EHLO reply."""
    with smtplib.SMTP("127.0.0.1", port, local_hostname=HELO, timeout=30) as client:
        client.ehlo()
        return {k for k in wanted if client.has_extn(k)}


def round_trip(port, count=21):
    """Median seconds of a NOOP's round trip to the server on 127.0.0.1:port."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        replies = s.makefile("rb")
        replies.readline()
        times = []
        for _ in range(count):
            start = time.perf_counter()
            s.sendall(b"NOOP\r\n")
            if not replies.readline().startswith(b"250"):
                raise BenchError("NOOP refused on port %d" % port)
            times.append(time.perf_counter() - start)
        s.sendall(b"QUIT\r\n")
        replies.readline()
    return statistics.median(times)


@contextlib.contextmanager
def delay_proxy(ports, delay, log=None):
    """bench/delay_proxy.py in front of each port on 127.0.0.1, `delay` seconds each way,
    with `log` its --log file when given; gives its own ports, in the same order."""
    with tempfile.TemporaryDirectory() as d:
        port_file = os.path.join(d, "ports")
        proxy = subprocess.Popen(
            [sys.executable, str(REPO / "bench" / "delay_proxy.py"), "--delay", str(delay),
             "--port-file", port_file, *(["--log", log] if log else []), *map(str, ports)],
            stdout=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 10
            while not os.path.exists(port_file):
                if proxy.poll() is not None or time.monotonic() > deadline:
                    raise BenchError("the delay proxy did not start")
                time.sleep(0.02)
            with open(port_file) as f:
                yield [int(line.split()[1]) for line in f]
        finally:
            proxy.terminate()
            proxy.wait()


def text_block(seed, extra_words=()):
    """1,000,000 bytes of LF-ended text: lines of up to 78 bytes of whole words, paragraphs,
    and now and then a line that starts with "." so that dot-stuffing has work."""
    rnd = random.Random(seed)
    words = [w.encode() for w in WORDS + list(extra_words)]
    out = bytearray()
    while len(out) < MB:
        r = rnd.random()
        if r < 0.06 or r > 0.995:
            line = b"." if r > 0.995 else b""
        else:
            want = 20 + int(rnd.random() * 59)
            line = b"." if r > 0.96 else b""
            while True:
                word = rnd.choice(words)
                if len(line) + len(word) > (want if line.strip(b".") else 78):
                    break
                line += word + b" "
            line = line.rstrip(b" ")
        if len(out) + len(line) + 1 > MB:
            line = b"x" * (MB - len(out) - 1)
        out += line + b"\n"
    return bytes(out)


class Bench:
    """One benchmark run: its options, the work area and the files made in it."""

    def __init__(self, options, quillpost, build_dir, work):
        self.options = options
        self.quillpost_binary = quillpost
        self.build_dir = build_dir
        self.work = work
        self._files = {}
        # The current case's: its servers and workspaces end with it.
        self.stack = None

    def runs(self, default):
        return self.options.runs or default

    def file(self, name, make):
        """The work file `name`, made once by make(open binary file)."""
        if name not in self._files:
            path = os.path.join(self.work, name)
            with open(path, "wb") as f:
                make(f)
            self._files[name] = path
        return self._files[name]

    def message(self, mb, seed=1, extra_words=(), name="text"):
        """A message of mb MB: copies of one text_block."""
        def make(f):
            block = text_block(seed, extra_words)
            for _ in range(mb):
                f.write(block)
        return self.file("%s-%d" % (name, mb), make)

    def small_message(self):
        return self.file("small", lambda f: f.write(text_block(1)[:2000].rsplit(b"\n", 1)[0]
                                                      + b"\n"))

    def recipient_list(self, count):
        return self.file("list-%d" % count, lambda f: f.write(
            b"".join(b"rcpt%04d@example.test\n" % i for i in range(1, count + 1))))

    def workspace(self, port, **settings):
        """A quillpost workspace (configuration, TEMP, queue) for the server on port."""
        return self.stack.enter_context(Workspace({
            "myemail": SENDER, "myhost": HELO, "smtphost": "127.0.0.1", "smtpport": port,
            **settings}))

    def quillpost(self, port, *args, recipients=1, files=(), binary=None, **settings):
        """quillpost with these arguments, sending to the server on port."""
        ws = self.workspace(port, **settings)
        return Program([binary or self.quillpost_binary, *args], cwd=ws.root, env=ws.env(),
                       files=files, checks=[served(recipients)])

    def curl(self, port, message, ca=None):
        """curl sending message to RCPT, LF line ends made CR LF; with ca, over STARTTLS."""
        tls = ["--ssl-reqd", "--cacert", ca] if ca else []
        return Program(["curl", "-sS", *tls, "--crlf", "--url", "smtp://127.0.0.1:%d/%s"
                        % (port, HELO), "--mail-from", SENDER, "--mail-rcpt", RCPT,
                        "--upload-file", message], files=(message,))

    def msmtp(self, port, message, recipients=(RCPT,)):
        """msmtp sending message to the recipients in one transaction."""
        config = self.file("msmtprc-%d" % port, lambda f: f.write((
            "defaults\nauth off\ntls off\nsyslog off\naccount bench\nhost 127.0.0.1\n"
            "port %d\nfrom %s\ndomain %s\naccount default : bench\n"
            % (port, SENDER, HELO)).encode()))
        os.chmod(config, 0o600)
        return Program(["msmtp", "-C", config, *recipients], stdin=message, files=(message,))

    def compare(self, programs, runs, warmup=True):
        """Runs every program `runs` times, taking turns so that none always runs first, after
        an untimed run of each (which checks it and warms the caches). Gives their Stats."""
        names = list(programs)
        if warmup:
            for name in names:
                programs[name].run(self.options.run_limit)
        samples = {name: [] for name in names}
        for run in range(runs):
            for i in range(len(names)):
                name = names[(run + i) % len(names)]
                samples[name].append(programs[name].run(self.options.run_limit))
        return {name: Stats(samples[name]) for name in names}


@dataclasses.dataclass
class Section:
    """One case's part of the report: a table, and its targets met or missed."""
    case: str
    title: str
    columns: list
    rows: list = dataclasses.field(default_factory=list)
    targets: list = dataclasses.field(default_factory=list)
    notes: list = dataclasses.field(default_factory=list)

    def target(self, text, measured, met):
        self.targets.append((text, measured, "met" if met else "MISSED"))

    def markdown(self):
        def table(header, rows):
            lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
            return lines + ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
        lines = ["<!-- case %s -->" % self.case, "## " + self.title, ""]
        if self.notes:
            lines += [" ".join(self.notes), ""]
        lines += table(self.columns, self.rows)
        if self.targets:
            lines += [""] + table(["target", "measured", ""], self.targets)
        return "\n".join(lines) + "\n"


def medians(runs):
    return "1 run" if runs == 1 else "median of %d runs" % runs


def ratio(a, b, places=2):
    return "%.*f" % (places, a / b) if b else "-"


def versus(a, b, unit="s"):
    """a against b: "0.85x (0.563 s vs 0.662 s)"."""
    return "%sx (%.3f %s vs %.3f %s)" % (ratio(a, b), a, unit, b, unit)


PEER_COLUMNS = ["wall (s)", "MB/s", "CPU (s)", "peak RSS (MB)", "wall quillpost/x",
                "CPU quillpost/x", "RSS quillpost/x"]


def peer_row(s, mb, q):
    """The PEER_COLUMNS of the Stats s of an mb MB message, measured against quillpost's q."""
    ratios = ["-"] * 3 if s is q else [ratio(q.wall, s.wall), ratio(q.cpu, s.cpu),
                                       ratio(q.rss_mb, s.rss_mb)]
    return ["%.3f" % s.wall, "%.0f" % (mb / s.wall), "%.3f" % s.cpu, "%.2f" % s.rss_mb, *ratios]
