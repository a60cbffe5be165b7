"""Queue flush: 40 messages queued while the server was down, then `quillpost --flush` through
bench/delay_proxy.py (10 ms each way) to a private Postfix that discards each message at its end
of data, with PIPELINING and CHUNKING, with PIPELINING only, and over STARTTLS with a login
(Dovecot's SASL). Today's program sends every entry over one session; beside it, the program
before that change (built from its commit), which opens a connection per entry. Each run's
queue is filled anew by 40 runs of the same program against a port that refuses connections."""

import collections
import os
import secrets
import socket
import statistics
import subprocess
import time

from kit import (RCPT, BenchError, Program, Section, build_commit, delay_proxy, ehlo_keywords,
                 medians, ratio, round_trip, text_block)
from support.dovecot_auth import DovecotAuth, DovecotError
from support.postfix_server import PostfixServer
from support.tls_certs import TlsCertificates

NAME = "flush"
PACKAGES = ["postfix", "git", "openssl", "dovecot-core"]
RUNS = 3
COUNT = 40
DELAY = 0.010
# The last commit whose --flush opened a connection per entry.
BASELINE = "7e12634"
USER = "bench"


def log_counts(postfix, proxy_log):
    """Postfix's connections, disconnections and messages discarded at their end, as its log
    tells them; then the connections to it that the proxy opened and ended, and the sum of their
    turns, as the proxy's log tells them (no proxy_log: none)."""
    log = postfix.log_text()
    proxy = []
    if proxy_log:
        with open(proxy_log) as f:
            proxy = [line.split() for line in f]
    port = str(postfix.port)
    ended = [int(w[2]) for w in proxy if w[:2] == ["closed", port]]
    return (log.count(": connect from "), log.count(": disconnect from "),
            log.count(": discard: END-OF-MESSAGE"), proxy.count(["open", port]),
            len(ended), sum(ended))


class Flush:
    """`binary --flush` to the server on `port` from a queue of COUNT entries that before()
    fills anew. The connections Postfix saw in each run go to `connections`, and through the
    proxy the turns it counted (its clients' waits for a reply) to `turns`."""

    def __init__(self, bench, binary, refusing_port, port, postfix, message, proxy_log=None,
                 **settings):
        self.postfix, self.proxy_log = postfix, proxy_log
        ws = bench.workspace(port, **settings)
        # A password is read only from a file nobody else can read.
        os.chmod(ws.root / "quillpost.cfg", 0o600)
        self.filler = bench.workspace(refusing_port, queuedir=ws.queue_dir)
        self.fill = [binary, RCPT, "-sBench", "-f" + message]
        self.connections, self.turns = [], []
        self.program = Program([binary, "--flush"], cwd=ws.root, env=ws.env(),
                               before=self.before, checks=[self.check])
        self.queue_entries = ws.queue_entries

    def counts(self):
        return log_counts(self.postfix, self.proxy_log)

    def before(self):
        for _ in range(COUNT):
            done = subprocess.run(self.fill, cwd=self.filler.root, env=self.filler.env(),
                                  capture_output=True, text=True, timeout=60)
            if done.returncode != 1 or "queued as" not in done.stdout:
                raise BenchError("quillpost did not queue the message:\n" + done.stdout)
        if len(self.queue_entries()) != COUNT:
            raise BenchError("the queue holds %d entries, not %d"
                             % (len(self.queue_entries()), COUNT))
        self.mark = self.counts()

    def check(self, sample):
        removed = sum(line.endswith(": delivered to every recipient, removed.")
                      for line in sample.stdout.splitlines())
        if removed != COUNT or self.queue_entries():
            raise BenchError("the flush did not deliver every entry:\n" + sample.stdout[-2000:])
        # The servers' log lines come a moment after the client has gone.
        deadline = time.monotonic() + 5
        while True:
            connected, gone, discarded, opened, ended, turns = (
                a - b for a, b in zip(self.counts(), self.mark))
            if (gone >= connected and ended >= opened and discarded >= COUNT) \
                    or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        if discarded != COUNT or ended != opened:
            raise BenchError("Postfix took %d messages, not %d; the proxy saw %d of %d "
                             "connections end" % (discarded, COUNT, ended, opened))
        self.connections.append(connected)
        self.turns.append(turns)


def tls_login_server(bench, section, certs):
    """Postfix over STARTTLS, asking Dovecot for the login; None, with a note, when Dovecot
    does not start here."""
    password = secrets.token_urlsafe(12)
    try:
        dovecot = bench.stack.enter_context(DovecotAuth({USER: password}))
    except DovecotError as e:
        section.notes.append("No STARTTLS row: Dovecot did not start (%s)."
                             % str(e).splitlines()[0])
        return None
    postfix = bench.stack.enter_context(PostfixServer(
        discard="at-end", tls_files=(certs.cert("server"), certs.key("server")), settings={
            "smtpd_sasl_auth_enable": "yes", "smtpd_sasl_type": "dovecot",
            "smtpd_sasl_path": dovecot.socket_path, "smtpd_tls_auth_only": "yes",
            "smtpd_recipient_restrictions": "permit_sasl_authenticated, reject"}))
    return postfix, {"tls": "starttls", "tlstrustfile": certs.ca_cert, "user": USER,
                     "password": password}


# A row's server, what its EHLO reply must offer, the settings it needs, and the target for
# the round trips per message.
Row = collections.namedtuple("Row", "server offers settings target")


def run(bench):
    runs = bench.runs(RUNS)
    enter = bench.stack.enter_context
    baseline, baseline_name = build_commit(BASELINE, bench.build_dir + "-flush-baseline")
    section = Section(NAME, "Queue flush: %d entries of one recipient, %g ms round trip (%s)" % (
        COUNT, 2000 * DELAY, medians(runs)), [
            "row", "server offers", "connections", "round trips per message", "wall (s)",
            "wall without the proxy (s)", "before: connections",
            "before: round trips per message", "before: wall (s)", "speed-up"])
    rows = {"PIPELINING+CHUNKING": Row(enter(PostfixServer(discard="at-end")),
                                       {"PIPELINING", "CHUNKING"}, {}, 0.5),
            "PIPELINING": Row(enter(PostfixServer(discard="at-end", settings={
                "smtpd_discard_ehlo_keywords": "chunking"})), {"PIPELINING"}, {}, 1.2)}
    tls = tls_login_server(bench, section, enter(TlsCertificates()))
    if tls:
        rows["STARTTLS, login, PIPELINING+CHUNKING"] = Row(
            tls[0], {"STARTTLS", "PIPELINING", "CHUNKING"}, tls[1], 0.5)
    for name, row in rows.items():
        found = ehlo_keywords(row.server.port, ("STARTTLS", "PIPELINING", "CHUNKING"))
        if found != row.offers:
            raise BenchError("the %s row's Postfix offers %s, not %s" % (name, found, row.offers))
    proxy_log = os.path.join(bench.work, "proxy-log")
    proxied = dict(zip(rows, enter(delay_proxy([r.server.port for r in rows.values()], DELAY,
                                               proxy_log))))
    rtt = round_trip(proxied["PIPELINING"])
    # A socket bound but not listening: every connection to it is refused.
    refusing = enter(socket.socket())
    refusing.bind(("127.0.0.1", 0))
    # A few kB of text, whole lines.
    message = bench.file("flush-message", lambda f: f.write(
        text_block(4)[:4000].rsplit(b"\n", 1)[0] + b"\n"))

    def flushes(ports, log=None):
        return {(name, who): Flush(bench, binary, refusing.getsockname()[1], ports[name],
                                   row.server, message, log, **row.settings)
                for name, row in rows.items()
                for who, binary in (("today", bench.quillpost_binary), ("before", baseline))}
    direct = bench.compare({key: f.program for key, f in flushes(
        {name: row.server.port for name, row in rows.items()}).items()}, runs)
    counted = flushes(proxied, proxy_log)
    delayed = bench.compare({key: f.program for key, f in counted.items()}, runs, warmup=False)

    section.notes.append(
        "\"before\" is quillpost %s, which opens a connection per entry. A NOOP round trip "
        "through the proxy took %.1f ms. Round trips are counted by the proxy: how often the "
        "client sent, or closed, after it had been handed bytes from the server since it last "
        "sent (median of the runs); connections are those Postfix logged (most of the runs)."
        % (baseline_name, rtt * 1000))
    for name, row in rows.items():
        now, old = delayed[name, "today"], delayed[name, "before"]
        seen = {who: max(counted[name, who].connections) for who in ("today", "before")}
        trips = {who: statistics.median(counted[name, who].turns) / COUNT
                 for who in ("today", "before")}
        section.rows.append([
            name, " ".join(sorted(row.offers)), seen["today"], "%.2f" % trips["today"],
            "%.3f" % now.wall, "%.3f" % direct[name, "today"].wall, seen["before"],
            "%.2f" % trips["before"], "%.3f" % old.wall, ratio(old.wall, now.wall) + "x"])
        section.target("%s: at most 2 connections" % name, str(seen["today"]),
                       seen["today"] <= 2)
        section.target("%s: <= %g round trips per message" % (name, row.target),
                       "%.2f" % trips["today"], trips["today"] <= row.target)
    return section
