"""A private Postfix instance for end-to-end tests.

Debian's Postfix runs as a second, throw-away instance: its own config
directory, queue and data directories under a temporary directory, one
smtpd on 127.0.0.1 and a port taken from the system. It never reads or
changes /etc/postfix/main.cf and needs neither systemd nor syslog.

Accepted mail is delivered by local(8) through a regexp alias table into
one shared Maildir, so each message (one per recipient) is one file that a
test can read back. Mail for any other domain is refused at RCPT time, and the
error transport stands in for every outbound route, so nothing ever
leaves the machine.

Requires root (Postfix's master must start as root) and the `postfix`
Debian package.
"""

import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time

POSTFIX = "/usr/sbin/postfix"
POSTCONF = "/usr/sbin/postconf"

# Every service runs unchrooted: a chroot below the private queue would need
# copies of /etc files and libraries, and buys nothing in a test.
_MASTER_CF = """\
{listen} inet n - n - - smtpd
pickup    unix  n       -       n       60      1       pickup
cleanup   unix  n       -       n       -       0       cleanup
qmgr      unix  n       -       n       300     1       qmgr
rewrite   unix  -       -       n       -       -       trivial-rewrite
bounce    unix  -       -       n       -       0       bounce
defer     unix  -       -       n       -       0       bounce
trace     unix  -       -       n       -       0       bounce
verify    unix  -       -       n       -       1       verify
flush     unix  n       -       n       1000?   0       flush
proxymap  unix  -       -       n       -       -       proxymap
proxywrite unix -       -       n       -       1       proxymap
showq     unix  n       -       n       -       -       showq
error     unix  -       -       n       -       -       error
retry     unix  -       -       n       -       -       error
discard   unix  -       -       n       -       -       discard
local     unix  -       n       n       -       -       local
anvil     unix  -       -       n       -       1       anvil
scache    unix  -       -       n       -       1       scache
postlog   unix-dgram n  -       n       -       1       postlogd
tlsmgr    unix  -       -       n       1000?   1       tlsmgr
"""

_LOCAL_PART = r"[A-Za-z0-9][A-Za-z0-9._+=-]*"


def default_parameters(config_dir):
    """The installed Postfix's default main.cf parameters, as a dict.

    postconf insists on reading some main.cf, and on a machine where the
    package was installed with "No configuration" /etc/postfix has none, so
    an empty one is made in config_dir when it has none.
    """
    main_cf = os.path.join(config_dir, "main.cf")
    if not os.path.exists(main_cf):
        open(main_cf, "w").close()
    out = subprocess.run(
        [POSTCONF, "-d", "-c", config_dir],
        check=True, capture_output=True, text=True, timeout=60,
    ).stdout
    params = {}
    for line in out.splitlines():
        name, sep, value = line.partition(" = ")
        if sep:
            params[name] = value
    return params


def _free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class PostfixError(RuntimeError):
    pass


class PostfixServer:
    """Context manager running a private Postfix on 127.0.0.1:<port>.

    users:     local parts that exist; None accepts any plain local part.
               Unknown users get "550 5.1.1 ... User unknown".
    domains:   the instance's mydestination.
    hostname:  myhostname (shown in the greeting and Received: lines).
    settings:  extra main.cf parameters, applied last (override defaults).
    bare_newline: value for smtpd_forbid_bare_newline when the installed
               Postfix knows it ("reject" refuses any bare LF with 550;
               "normalize" accepts it as a line end); None leaves it unset.
    tls_files: (certificate file, key file) in PEM: the listener offers
               STARTTLS with them.
    tls_level: smtpd_tls_security_level with tls_files: "encrypt" (the
               default) answers every mail command before STARTTLS with
               "530 5.7.0 Must issue a STARTTLS command first"; "may" only
               offers it.
    discard:   None delivers every message into the Maildir. "queued" takes
               it into the queue (cleanup writes and syncs the queue file)
               and the discard transport drops it; "at-end" drops it at its
               end of data, before it is queued for good, so that the server
               spends as little as it can on a message (for measuring a
               client). Nothing is ever delivered either way.
    """

    def __init__(self, users=None, domains=("example.test", "localhost"),
                 hostname="mx.example.test", settings=None,
                 bare_newline="reject", start_timeout=60, tls_files=None,
                 tls_level="encrypt", discard=None):
        if discard not in (None, "queued", "at-end"):
            raise ValueError("discard is None, \"queued\" or \"at-end\"")
        if os.geteuid() != 0:
            raise PostfixError("Postfix's master must be started as root")
        if not os.path.exists(POSTFIX):
            raise PostfixError("the postfix package is not installed")
        self.users = None if users is None else sorted(set(users))
        self.domains = tuple(domains)
        self.hostname = hostname
        self.settings = dict(settings or {})
        self.bare_newline = bare_newline
        self.start_timeout = start_timeout
        self.tls_files = tls_files
        self.tls_level = tls_level
        self.discard = discard
        self.port = None
        self.root = None
        self.bare_newline_setting = None
        self._running = False
        self.master_pid = None

    # ----------------------------------------------------------- layout
    @property
    def config_dir(self):
        return os.path.join(self.root, "etc")

    @property
    def queue_dir(self):
        return os.path.join(self.root, "spool")

    @property
    def mail_dir(self):
        """The one Maildir that receives every accepted message."""
        return os.path.join(self.root, "mail", "inbox")

    @property
    def log_path(self):
        return os.path.join(self.root, "maillog")

    def log_text(self):
        """Postfix's own log of this instance (for failure messages)."""
        try:
            with open(self.log_path, encoding="utf-8",
                      errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def _main_cf(self, defaults):
        nobody = pwd.getpwnam("nobody")
        alias_file = os.path.join(self.config_dir, "aliases.regexp")
        params = {
            "compatibility_level": "3.6",
            "queue_directory": self.queue_dir,
            "data_directory": os.path.join(self.root, "data"),
            "mail_owner": "postfix",
            "setgid_group": "postdrop",
            "myhostname": self.hostname,
            "mydomain": self.domains[0] if self.domains else "example.test",
            "myorigin": "$mydomain",
            "mydestination": ", ".join(self.domains),
            "inet_interfaces": "127.0.0.1",
            "inet_protocols": "ipv4",
            "mynetworks": "127.0.0.0/8",
            # Only the instance's own domains; anything else would be relaying.
            "smtpd_relay_restrictions": "reject_unauth_destination",
            "smtpd_recipient_restrictions": "",
            "strict_rfc821_envelopes": "yes",
            "smtpd_peername_lookup": "no",
            "alias_maps": "regexp:" + alias_file,
            "alias_database": "",
            "local_recipient_maps": "regexp:" + os.path.join(
                self.config_dir, "recipients.regexp"),
            "allow_mail_to_files": "alias",
            "default_privs": nobody.pw_name,
            "recipient_delimiter": "",
            "biff": "no",
            # Nothing may leave the machine: every non-local route fails.
            "default_transport": "error:no mail leaves the test server",
            "relay_transport": "error:no mail leaves the test server",
            "relayhost": "",
            "smtp_dns_support_level": "disabled",
            # Postfix logs to syslog unless told otherwise; there is none.
            "maillog_file": self.log_path,
            "maillog_file_prefixes": self.root,
            # Add no missing Date:/Message-ID:/From: and rewrite no header
            # addresses: a test sees the headers the client wrote.
            "local_header_rewrite_clients": "",
        }
        if self.bare_newline and "smtpd_forbid_bare_newline" in defaults:
            params["smtpd_forbid_bare_newline"] = self.bare_newline
            # The exclusions default to $mynetworks, which holds the test
            # client itself.
            params["smtpd_forbid_bare_newline_exclusions"] = ""
            self.bare_newline_setting = self.bare_newline
        if self.tls_files is not None:
            cert_file, key_file = self.tls_files
            # smtpd reads them as root before it drops privileges, so they
            # may stay in the test's private directory.
            params.update({
                "smtpd_tls_security_level": self.tls_level,
                "smtpd_tls_cert_file": os.path.abspath(cert_file),
                "smtpd_tls_key_file": os.path.abspath(key_file),
                "smtpd_tls_loglevel": "1",
            })
        if self.discard is not None:
            for transport in ("default_transport", "relay_transport",
                              "local_transport"):
                params[transport] = "discard:nothing is kept"
        if self.discard == "at-end":
            params["smtpd_end_of_data_restrictions"] = \
                "check_client_access static:DISCARD"
            # A message dropped this way never reaches qmgr, which alone
            # hands back the tokens of in_flow_delay: with it set, cleanup
            # would wait a second for each message.
            params["in_flow_delay"] = "0s"
        if "smtpd_forbid_unauth_pipelining" in defaults:
            # Drop a client that sends before it has read the reply it
            # waits for (a correct client is never caught by this).
            params["smtpd_forbid_unauth_pipelining"] = "yes"
        params.update(self.settings)
        return "".join("%s = %s\n" % kv for kv in params.items())

    def _local_parts(self):
        if self.users is None:
            users = _LOCAL_PART
        else:
            users = "|".join(re.escape(u) for u in self.users)
        # Bounces and notices go to postmaster; keep them readable too.
        return "(%s|postmaster|mailer-daemon)" % users

    def _aliases(self):
        # local(8) looks aliases up by the local part alone, and allows no
        # $1 substitution in them, so all users share one Maildir (the
        # trailing "/"): one file per message, told apart by Delivered-To:.
        # An "owner-NAME" alias would become the envelope sender of mail
        # for NAME (and so Return-Path:), hiding the client's MAIL FROM.
        return ("if !/^owner-/\n/^%s$/ %s/\nendif\n"
                % (self._local_parts(), self.mail_dir))

    def _recipients(self):
        # smtpd looks pattern tables up by the whole address only.
        domains = "|".join(re.escape(d) for d in self.domains)
        return "/^%s@(%s)$/ ok\n" % (self._local_parts(), domains)

    # ---------------------------------------------------------- control
    def _env(self):
        env = dict(os.environ)
        env["MAIL_CONFIG"] = self.config_dir
        env.pop("MAIL_DEBUG", None)
        return env

    def _postfix(self, *args, timeout=None):
        return subprocess.run(
            [POSTFIX, "-c", self.config_dir, *args],
            env=self._env(), stdin=subprocess.DEVNULL,
            capture_output=True, text=True,
            timeout=timeout or self.start_timeout,
        )

    def start(self):
        self.root = tempfile.mkdtemp(prefix="quillpost-postfix-")
        try:
            self._start()
        except BaseException:
            self.stop()
            raise
        return self

    def _start(self):
        # local(8) writes the mailboxes as "nobody", and the daemons run as
        # "postfix": both must be able to walk down from the root.
        os.chmod(self.root, 0o755)
        os.mkdir(self.config_dir, 0o755)
        defaults = default_parameters(self.config_dir)
        os.mkdir(self.queue_dir, 0o755)
        # local(8) makes the Maildir itself, as "nobody".
        os.mkdir(os.path.dirname(self.mail_dir))
        os.chmod(os.path.dirname(self.mail_dir), 0o1777)
        with open(os.path.join(self.config_dir, "aliases.regexp"), "w") as f:
            f.write(self._aliases())
        with open(os.path.join(self.config_dir, "recipients.regexp"),
                  "w") as f:
            f.write(self._recipients())
        last_error = ""
        # The port is free when chosen but is bound by Postfix's master a
        # moment later; retry with another one if something took it.
        for _ in range(3):
            self.port = _free_port()
            with open(os.path.join(self.config_dir, "main.cf"), "w") as f:
                f.write(self._main_cf(defaults))
            with open(os.path.join(self.config_dir, "master.cf"), "w") as f:
                f.write(_MASTER_CF.format(listen="127.0.0.1:%d" % self.port))
            self._age_config()
            result = self._postfix("start")
            self.master_pid = self._master_pid()
            if result.returncode == 0:
                self._running = True
                break
            last_error = result.stdout + result.stderr + self.log_text()
            self._kill_leftovers()
        else:
            raise PostfixError("postfix did not start:\n" + last_error)
        self._wait_listening()

    def _age_config(self):
        # Postfix waits (up to seconds) for a main.cf changed within the
        # last second to settle before it reads it; date the files back.
        past = time.time() - 60
        for name in os.listdir(self.config_dir):
            os.utime(os.path.join(self.config_dir, name), (past, past))

    def _wait_listening(self):
        deadline = time.monotonic() + self.start_timeout
        while True:
            try:
                with socket.create_connection(("127.0.0.1", self.port),
                                              timeout=5) as s:
                    s.settimeout(10)
                    banner = s.recv(512)
                    s.sendall(b"QUIT\r\n")
                    if banner.startswith(b"220"):
                        return
            except OSError:
                pass
            if time.monotonic() > deadline:
                raise PostfixError("postfix does not answer on port %d:\n%s"
                                   % (self.port, self.log_text()))
            time.sleep(0.1)

    def _master_pid(self):
        try:
            with open(os.path.join(self.queue_dir, "pid", "master.pid")) as f:
                return int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            return None

    def pids(self):
        """Ids of this instance's live processes (none once it is stopped):
        master daemonises with setsid(), and every daemon it starts stays in
        its session."""
        sid = self.master_pid
        if sid is None:
            return []
        pids = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % entry, "rb") as f:
                    stat = f.read()
            except OSError:
                continue
            # "pid (comm) state ppid pgrp session ..."; comm may hold blanks.
            # A zombie has ended; only its parent (init, here) can reap it.
            fields = stat[stat.rfind(b")") + 2:].split()
            if len(fields) > 3 and int(fields[3]) == sid \
                    and fields[0] != b"Z":
                pids.append(int(entry))
        return pids

    def _kill_leftovers(self):
        for pid in self.pids():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def stop(self):
        """Stop the instance, make sure none of its processes is left, and
        remove its directory. Safe to call more than once."""
        if self.root is None:
            return
        try:
            if self._running:
                self._running = False
                try:
                    self._postfix("stop", timeout=60)
                except subprocess.TimeoutExpired:
                    pass
                deadline = time.monotonic() + 30
                while time.monotonic() < deadline and self.pids():
                    time.sleep(0.05)
            self._kill_leftovers()
        finally:
            self._remove_tree()

    def _remove_tree(self):
        if self.root is not None:
            shutil.rmtree(self.root, ignore_errors=True)
            self.root = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False

    def discarded_count(self):
        """How many messages were dropped at their end of data so far
        (discard="at-end"), from the log."""
        return self.log_text().count(": discard: END-OF-MESSAGE")

    # --------------------------------------------------------- mailboxes
    def messages(self, recipient=None):
        """Delivered messages as bytes, oldest first; with `recipient` (an
        address or a bare local part, any letter case) only those delivered
        to it.

        local(8) stores them the Postfix way: LF line ends, the dot-stuffing
        undone, and Return-Path:, Delivered-To: and Received: prepended.
        """
        new = os.path.join(self.mail_dir, "new")
        try:
            names = os.listdir(new)
        except FileNotFoundError:
            return []
        found = []
        for name in names:
            path = os.path.join(new, name)
            try:
                with open(path, "rb") as f:
                    data = f.read()
                stamp = os.stat(path).st_mtime_ns
            except FileNotFoundError:
                continue
            if recipient is None or _delivered_to(data, recipient):
                found.append((stamp, name, data))
        found.sort()
        return [data for _, _, data in found]

    def wait_for_mail(self, count=1, timeout=60, recipient=None):
        """Wait until at least `count` messages were delivered (to
        `recipient`, or to anyone) and return them all, oldest first.
        Raises AssertionError, with Postfix's log, when time runs out."""
        deadline = time.monotonic() + timeout
        while True:
            found = self.messages(recipient)
            if len(found) >= count:
                return found
            if time.monotonic() > deadline:
                raise AssertionError(
                    "expected %d delivered message(s), found %d\n%s"
                    % (count, len(found), self.log_text()))
            time.sleep(0.05)


def _delivered_to(message, recipient):
    """Whether local(8)'s Delivered-To: line names recipient."""
    want = recipient.lower().encode()
    for line in message.split(b"\n"):
        if not line:
            break
        if line.lower().startswith(b"delivered-to:"):
            got = line.split(b":", 1)[1].strip().lower()
            if got == want or got.split(b"@")[0] == want:
                return True
    return False
