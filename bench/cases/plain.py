"""One recipient, 1, 50 and 500 MB of LF-ended text (so every program makes CR LF and
dot-stuffs), quillpost against curl --crlf and msmtp on smtp-sink."""

from kit import PEER_COLUMNS, RCPT, Section, medians, peer_row, versus
from support.smtp_sink import SmtpSink

NAME = "plain"
PACKAGES = ["curl", "msmtp", "postfix"]
RUNS = 5


def run(bench):
    sink = bench.stack.enter_context(SmtpSink())
    sizes, runs = bench.options.sizes, bench.runs(RUNS)
    section = Section(NAME, "One recipient, smtp-sink (%s)" % medians(runs),
                      ["message", "program", *PEER_COLUMNS])
    results = {}
    for mb in sizes:
        message = bench.message(mb)
        results[mb] = bench.compare({
            "quillpost": bench.quillpost(sink.port, RCPT, "-sBench", "-f" + message,
                                         files=[message]),
            "curl --crlf": bench.curl(sink.port, message),
            "msmtp": bench.msmtp(sink.port, message),
        }, runs, warmup=mb == sizes[0])
        for name, s in results[mb].items():
            section.rows.append(["%d MB" % mb, name, *peer_row(s, mb, results[mb]["quillpost"])])
    # The 50 MB row measures the pace; without it the largest message does.
    mb = 50 if 50 in sizes else sizes[-1]
    q, c = results[mb]["quillpost"], results[mb]["curl --crlf"]
    section.target("%d MB: wall <= 1.0x curl --crlf" % mb, versus(q.wall, c.wall),
                   q.wall <= c.wall)
    section.target("%d MB: CPU <= curl's" % mb, versus(q.cpu, c.cpu), q.cpu <= c.cpu)
    # Both load the system's shared OpenSSL (quillpost its C++ runtime too), whose pages count
    # in the peak: curl is the measure, not a fixed number.
    section.target("%d MB: peak RSS <= curl's" % mb, versus(q.rss_mb, c.rss_mb, "MB"),
                   q.rss_mb <= c.rss_mb)
    rss = [results[size]["quillpost"].rss_mb for size in sizes]
    section.target("peak RSS within 0.5 MB over %s MB" % "/".join(map(str, sizes)),
                   "spread %.2f MB" % (max(rss) - min(rss)), max(rss) - min(rss) <= 0.5)
    return section
