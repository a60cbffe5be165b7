"""Runs the built quillpost binary the way a user or a script would, in a scratch directory.

Every run gets its own directory holding quillpost.cfg, and TEMP pointing at a folder in it.
The program runs in a session of its own, so it has no controlling terminal unless a test
hands it a pseudo-terminal on purpose (see `spawn_on_terminal`).
"""
import os
import pathlib
import re
import shutil
import subprocess
import tempfile

BINARY = os.environ.get("QUILLPOST") or str(
    pathlib.Path(__file__).resolve().parents[2] / "build" / "quillpost")


def sanitizers_of(build):
    """The sanitizers a build directory was configured with ("" for none)."""
    cache = pathlib.Path(build) / "CMakeCache.txt"
    if not cache.is_file():
        return ""
    match = re.search(r"^QUILLPOST_SANITIZE:\w+=(.*)$", cache.read_text(), re.M)
    return match.group(1).strip() if match else ""


BANNER = "Quillpost program OS/2 version 0.7beta1"

QUEUED_END = re.compile(r"Aborting program, reason: mail not sent to (\d+) of (\d+) "
                        r"recipients, queued as ([0-9A-Za-z-]+)\.\n")


class Workspace:
    """A scratch directory with a configuration file and a TEMP folder."""

    def __init__(self, settings=None, config_text=None):
        self.root = pathlib.Path(tempfile.mkdtemp(prefix="quillpost-e2e-"))
        self.temp = self.root / "tmp"
        self.temp.mkdir()
        if config_text is None and settings is not None:
            config_text = "[global]\n" + "".join(f"{k}={v}\n" for k, v in settings.items())
        if config_text is not None:
            (self.root / "quillpost.cfg").write_text(config_text)

    @property
    def queue_dir(self):
        """The default queue directory of runs with this workspace's environment."""
        return self.root / "state" / "quillpost" / "queue"

    @property
    def message_file(self):
        return self.temp / "mail.$$$"

    def queued(self, output):
        """(N, M, entry) from the end line "mail not sent to N of M recipients, queued as
        <entry>." in a run's standard output; None when there is no such line."""
        match = QUEUED_END.search(output.decode("utf-8", "replace"))
        return None if match is None else (int(match[1]), int(match[2]), match[3])

    def queue_entries(self):
        """The names of the entries in the default queue directory, sorted."""
        if not self.queue_dir.is_dir():
            return []
        return sorted(p.name[:-len(".meta")] for p in self.queue_dir.glob("*.meta"))

    def queued_text(self, entry):
        """The message text a queue entry holds."""
        return (self.queue_dir / (entry + ".msg")).read_bytes()

    def write(self, name, data):
        path = self.root / name
        path.write_bytes(data if isinstance(data, bytes) else data.encode())
        return path

    def env(self, **extra):
        env = {k: v for k, v in os.environ.items() if k not in ("TEMP", "TMPDIR", "ETC")}
        env["TEMP"] = str(self.temp)
        # A configuration in the tester's own ~/.config must not answer for the workspace's.
        env["XDG_CONFIG_HOME"] = str(self.root / "config")
        # Undelivered messages are queued under the state directory: never the tester's own.
        env["XDG_STATE_HOME"] = str(self.root / "state")
        env.setdefault("LC_ALL", "C")
        for key, value in extra.items():
            if value is None:
                env.pop(key, None)
            else:
                env[key] = value
        return env

    def run(self, *args, stdin=b"", env=None, timeout=60):
        """Runs quillpost with `args`; returns a CompletedProcess with bytes stdout/stderr."""
        return subprocess.run([BINARY, *args], cwd=self.root, input=stdin,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              env=env or self.env(), timeout=timeout, start_new_session=True)

    def spawn_on_terminal(self, *args, env=None, timeout=30):
        """Starts quillpost on a pseudo-terminal (pexpect), which becomes its controlling one."""
        import pexpect
        return pexpect.spawn(BINARY, list(args), cwd=str(self.root), env=env or self.env(),
                             timeout=timeout, echo=False)

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.cleanup()


def recording_server(test, **options):
    """A started RecordingSmtpServer with `options`, stopped when `test` ends."""
    from support.aiosmtpd_server import RecordingSmtpServer
    server = RecordingSmtpServer(**options).start()
    test.addCleanup(server.stop)
    return server


def server_workspace(test, port, files=None, **changes):
    """A workspace whose settings send to the server on 127.0.0.1:`port` (sender
    ann@example.org, host client.example, a 5 s network limit, then `changes`), with
    `files` (name: bytes) written in it; removed when `test` ends."""
    values = {"myemail": "ann@example.org", "myhost": "client.example",
              "smtphost": "127.0.0.1", "smtpport": port, "timeout": 5}
    values.update(changes)
    ws = Workspace(values)
    test.addCleanup(ws.cleanup)
    for name, content in (files or {}).items():
        ws.write(name, content)
    return ws


def lines(output):
    """The program's standard output as text lines (LF ends each line)."""
    return output.decode("utf-8", "replace").split("\n")
