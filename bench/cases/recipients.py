"""1000 recipients over one connection, a 2 kB message: quillpost's transaction per recipient
on smtp-sink, beside msmtp's single transaction for all of them."""

from kit import Section, medians, ratio
from support.smtp_sink import SmtpSink

NAME = "list"
PACKAGES = ["msmtp", "postfix"]
RUNS = 5
COUNT = 1000


def run(bench):
    sink = bench.stack.enter_context(SmtpSink())
    runs = bench.runs(RUNS)
    message, rcpts = bench.small_message(), bench.recipient_list(COUNT)
    with open(rcpts) as f:
        addresses = f.read().split()
    results = bench.compare({
        "quillpost": bench.quillpost(sink.port, "@" + rcpts, "-sBench", "-f" + message,
                                     recipients=COUNT),
        "msmtp": bench.msmtp(sink.port, message, addresses),
    }, runs)
    section = Section(NAME, "%d recipients, one connection, 2 kB message, smtp-sink (%s)"
                      % (COUNT, medians(runs)), ["program", "transactions", "wall (s)",
                                                 "per transaction (ms)", "CPU (s)",
                                                 "peak RSS (MB)", "wall quillpost/x"])
    q = results["quillpost"]
    for name, s, transactions in [("quillpost", q, COUNT), ("msmtp", results["msmtp"], 1)]:
        section.rows.append([name, transactions, "%.3f" % s.wall,
                             "%.3f" % (s.wall * 1000 / transactions), "%.3f" % s.cpu,
                             "%.2f" % s.rss_mb, "-" if s is q else ratio(q.wall, s.wall)])
    per = q.wall * 1000 / COUNT
    section.target("%d recipients: <= 0.25 ms per transaction" % COUNT, "%.3f ms" % per,
                   per <= 0.25)
    return section
