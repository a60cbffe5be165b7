"""A private Dovecot that does nothing but authenticate, for Postfix's SASL.

Its own configuration file, base directory and state directory under a
temporary directory; no mail protocol is served and the system's Dovecot
(its /etc/dovecot, its sockets) is never read or touched. Users come from a
passwd-file with plain-text passwords, so every mechanism it offers (PLAIN,
LOGIN, SCRAM-SHA-1, SCRAM-SHA-256) can check them. Postfix reaches it through
the socket at `socket_path` (smtpd_sasl_type = dovecot).

Requires root and the dovecot-core Debian package.
"""

import os
import shutil
import signal
import subprocess
import tempfile
import time

DOVECOT = "/usr/sbin/dovecot"

_CONFIG = """\
base_dir = {root}/run
state_dir = {root}/state
instance_name = quillpost-test-{pid}
log_path = {root}/dovecot.log
protocols =
ssl = no
auth_mechanisms = {mechanisms}
disable_plaintext_auth = no
auth_verbose = yes
passdb {{
  driver = passwd-file
  args = scheme=PLAIN {root}/users
}}
userdb {{
  driver = static
  args = uid=nobody gid=nogroup home=/nonexistent
}}
service auth {{
  unix_listener {root}/auth-postfix {{
    mode = 0666
  }}
}}
"""


class DovecotError(RuntimeError):
    pass


class DovecotAuth:
    """Context manager: Dovecot's auth service for `users` ({name: password})."""

    def __init__(self, users, mechanisms="plain login scram-sha-1 scram-sha-256",
                 start_timeout=30):
        if os.geteuid() != 0:
            raise DovecotError("Dovecot must be started as root")
        if not os.path.exists(DOVECOT):
            raise DovecotError("the dovecot-core package is not installed")
        self.users = dict(users)
        self.mechanisms = mechanisms
        self.start_timeout = start_timeout
        self.root = None
        self.process = None

    @property
    def socket_path(self):
        return os.path.join(self.root, "auth-postfix")

    @property
    def config_path(self):
        return os.path.join(self.root, "dovecot.conf")

    def log_text(self):
        try:
            with open(os.path.join(self.root, "dovecot.log"), errors="replace") as f:
                return f.read()
        except (OSError, TypeError):
            return ""

    def start(self):
        self.root = tempfile.mkdtemp(prefix="quillpost-dovecot-")
        try:
            self._start()
        except BaseException:
            self.stop()
            raise
        return self

    def _start(self):
        # Postfix's smtpd, running as "postfix", walks down to the socket.
        os.chmod(self.root, 0o755)
        for sub in ("run", "state"):
            os.mkdir(os.path.join(self.root, sub), 0o755)
        with open(os.path.join(self.root, "users"), "w") as f:
            for name, password in self.users.items():
                f.write("%s:{PLAIN}%s::::::\n" % (name, password))
        with open(self.config_path, "w") as f:
            f.write(_CONFIG.format(root=self.root, pid=os.getpid(),
                                   mechanisms=self.mechanisms))
        self.process = subprocess.Popen(
            [DOVECOT, "-F", "-c", self.config_path],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT)
        deadline = time.monotonic() + self.start_timeout
        while not os.path.exists(self.socket_path):
            if self.process.poll() is not None:
                raise DovecotError("dovecot ended:\n%s\n%s" % (
                    self.process.stdout.read().decode(errors="replace"),
                    self.log_text()))
            if time.monotonic() > deadline:
                raise DovecotError("dovecot made no auth socket:\n" + self.log_text())
            time.sleep(0.05)

    def stop(self):
        if self.process is not None:
            if self.process.poll() is None:
                # The master takes its auth and log processes with it.
                self.process.send_signal(signal.SIGTERM)
                try:
                    self.process.wait(30)
                except subprocess.TimeoutExpired:
                    self.process.kill()
                    self.process.wait(30)
            self.process.stdout.close()
            self.process = None
        if self.root is not None:
            shutil.rmtree(self.root, ignore_errors=True)
            self.root = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False
