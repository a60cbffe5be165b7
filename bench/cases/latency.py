"""Round trips: 200 recipients, one transaction each over one connection, through
bench/delay_proxy.py (10 ms each way) to a server without PIPELINING (smtp-sink -p: lock-step),
one with PIPELINING (smtp-sink) and one with PIPELINING and CHUNKING (a private Postfix that
discards each message at its end of data, so that it spends no time of its own on it)."""

import time

from kit import BenchError, Section, delay_proxy, ehlo_keywords, medians, ratio, round_trip
from support.postfix_server import PostfixServer
from support.smtp_sink import SmtpSink

NAME = "latency"
PACKAGES = ["postfix"]
RUNS = 3
COUNT = 200
DELAY = 0.010


def discarded_all(postfix, count):
    """A check that Postfix took every message of each run to its end."""
    seen = [postfix.discarded_count()]

    def check(sample):
        seen[0] += count
        deadline = time.monotonic() + 5
        while postfix.discarded_count() < seen[0] and time.monotonic() < deadline:
            time.sleep(0.05)
        if postfix.discarded_count() != seen[0]:
            raise BenchError("Postfix logged %d messages, not %d"
                             % (postfix.discarded_count(), seen[0]))
    return check


def run(bench):
    runs = bench.runs(RUNS)
    enter = bench.stack.enter_context
    postfix = enter(PostfixServer(discard="at-end"))
    # row: (server, its port, what its EHLO reply must offer, round-trip target per recipient)
    rows = {"lock-step": ("`smtp-sink -p`", enter(SmtpSink(["-p"])).port, set(), None),
            "PIPELINING": ("`smtp-sink`", enter(SmtpSink()).port, {"PIPELINING"}, 1.2),
            "PIPELINING+CHUNKING": ("Postfix `smtpd`", postfix.port,
                                    {"PIPELINING", "CHUNKING"}, 0.2)}
    for name, (server, port, offers, _) in rows.items():
        if ehlo_keywords(port) != offers:
            raise BenchError("%s offers %s, not %s" % (server, ehlo_keywords(port), offers))
    proxied = dict(zip(rows, enter(delay_proxy([r[1] for r in rows.values()], DELAY))))
    rtt = round_trip(proxied["PIPELINING"])
    message, rcpts = bench.small_message(), "@" + bench.recipient_list(COUNT)

    def programs(ports):
        found = {name: bench.quillpost(ports[name], rcpts, "-sBench", "-f" + message,
                                       recipients=COUNT) for name in rows}
        found["PIPELINING+CHUNKING"].checks.append(discarded_all(postfix, COUNT))
        return found
    direct = bench.compare(programs({name: row[1] for name, row in rows.items()}), runs)
    delayed = bench.compare(programs(proxied), runs, warmup=False)

    section = Section(NAME, "Latency: %d recipients, %g ms round trip (%s)" % (
        COUNT, 2000 * DELAY, medians(runs)), [
            "row", "server", "wall (s)", "round trips per recipient", "ms per recipient",
            "wall without the proxy (s)", "speed-up over lock-step"])
    section.notes.append("A NOOP round trip through the proxy took %.1f ms." % (rtt * 1000))
    lock = delayed["lock-step"].wall
    for name, (server, _, _, target) in rows.items():
        wall = delayed[name].wall
        trips = wall / (COUNT * 2 * DELAY)
        section.rows.append([name, server, "%.3f" % wall, "%.2f" % trips,
                             "%.1f" % (wall * 1000 / COUNT), "%.3f" % direct[name].wall,
                             "-" if name == "lock-step" else ratio(lock, wall) + "x"])
        if target is not None:
            section.target("%s (%s): <= %g round trips per recipient" % (name, server, target),
                           "%.2f" % trips, trips <= target)
    return section
