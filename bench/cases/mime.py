"""What the MIME work costs, one recipient on smtp-sink -8 (no 8BITMIME, so 8-bit text must go
as quoted-printable): (a) the program before the MIME work, built from its own commit, and (b)
today's on the same 50 MB of 7-bit text; today's on 50 MB of UTF-8 text, (c) with Greek and
Cyrillic words and (e) with Western European words now and then; (d) on a 2 kB text with a
50 MB attachment in base64. Before the timed runs each row's message goes once to a sink that
keeps it, and must arrive whole in the form of its row."""

import collections
import email
import hashlib
import os
import statistics
import time

from kit import MB, RCPT, BenchError, Section, build_commit, medians, ratio
from support.smtp_sink import SmtpSink

NAME = "mime"
PACKAGES = ["postfix", "git"]
# Many runs: on CPUs of unequal speed the wall times fall into two clusters.
RUNS = 21
# The last commit before the text classifier.
BASELINE = "763ecea"
UTF8_WORDS = "Zoë café naïve résumé über façade Ελλάδα λόγος καλημέρα θάλασσα привет спасибо " \
    "Москва книга".split()
LATIN_WORDS = "Zoë café Grüße résumé".split()


def build_baseline(bench):
    """The program before the MIME work, built from its commit's tree beside today's build."""
    given = bench.options.baseline_quillpost
    if given:
        return os.path.abspath(given), "binary " + given
    return build_commit(bench.options.baseline, bench.build_dir + "-baseline")


# The labels each form must carry: MIME-Version, type, charset, transfer encoding.
LABELS = {"as-is": (None, "text/plain", None, None),
          "7bit": ("1.0", "text/plain", "us-ascii", "7bit"),
          "quoted-printable": ("1.0", "text/plain", "utf-8", "quoted-printable"),
          "base64": ("1.0", "multipart/mixed", None, None)}


def check_form(form, message, original, attachment=None):
    """Raises BenchError unless the message as smtp-sink kept it (LF line ends) carries the
    original text, and the attachment, whole and in the form of its row. Gives its size as
    sent: CR LF line ends, dot-stuffed, and the final dot line."""
    parsed = email.message_from_bytes(message)
    body = message.partition(b"\n\n")[2]
    labels = (parsed["MIME-Version"], parsed.get_content_type(), parsed.get_content_charset(),
              (parsed["Content-Transfer-Encoding"] or "").lower() or None)
    if form == "base64":
        parts = parsed.get_payload() if parsed.is_multipart() else []
        with open(attachment, "rb") as f:
            whole = len(parts) == 2 and parts[0].get_payload(decode=True) == original and \
                parts[1]["Content-Transfer-Encoding"] == "base64" and \
                parts[1].get_payload(decode=True) == f.read()
    elif form == "quoted-printable":
        whole = max(body) < 128 and max(map(len, body.split(b"\n"))) <= 76 and \
            parsed.get_payload(decode=True) == original
    else:
        whole = body == original
    if labels != LABELS[form] or not whole:
        raise BenchError("the message of the %s row did not arrive whole in that form (%s)"
                         % (form, labels))
    return len(message) + message.count(b"\n") + message.count(b"\n.") \
        + message.startswith(b".") + 3


def cpu_speeds(path):
    """How fast each CPU hashes the file (median of 5): on CPUs of unequal speed the wall times
    of every row fall into clusters by where the scheduler put the program."""
    found = []
    everywhere = os.sched_getaffinity(0)
    with open(path, "rb") as f:
        data = f.read()
    for cpu in sorted(everywhere):
        os.sched_setaffinity(0, {cpu})
        times = []
        for _ in range(5):
            start = time.perf_counter()
            hashlib.sha256(data).digest()
            times.append(time.perf_counter() - start)
        found.append("CPU %d %.0f ms" % (cpu, statistics.median(times) * 1000))
    os.sched_setaffinity(0, everywhere)
    return ", ".join(found)


# A row: who sends what (binary None: today's quillpost), and in which form it must arrive.
Row = collections.namedtuple("Row", "program binary message text sent form attachment base limit")


def run(bench):
    mb, runs = bench.options.mb, bench.runs(RUNS)
    baseline, baseline_name = build_baseline(bench)
    seven_bit, small = bench.message(mb), bench.small_message()
    utf8 = bench.message(mb, 2, UTF8_WORDS, "utf8")
    latin = bench.message(mb, 3, LATIN_WORDS, "latin")
    attachment = bench.file("attachment.bin", lambda f: f.write(os.urandom(mb * MB)))

    def utf8_text(path):
        with open(path, "rb") as f:
            block = f.read(MB)
        return "%d MB UTF-8 text, %.1f %% 8-bit" % (mb, sum(b > 127 for b in block) * 100 / MB)
    # base and limit: its wall-time target, at most limit times that of the base row.
    rows = {
        "a": Row("quillpost before the MIME work", baseline, seven_bit, "%d MB 7-bit text" % mb,
                 "as it is, no MIME labels", "as-is", None, None, None),
        "b": Row("quillpost", None, seven_bit, "%d MB 7-bit text" % mb, "7bit", "7bit", None,
                 "a", 1.05),
        "c": Row("quillpost", None, utf8, utf8_text(utf8), "quoted-printable",
                 "quoted-printable", None, "b", 1.5),
        "d": Row("quillpost", None, small, "2 kB 7-bit text, %d MB attachment" % mb,
                 "multipart, the file in base64", "base64", attachment, "b", 1.5),
        "e": Row("quillpost", None, latin, utf8_text(latin), "quoted-printable",
                 "quoted-printable", None, "b", 1.5),
    }

    def programs(port):
        return {r: bench.quillpost(
            port, RCPT, "-sBench", "-f" + row.message,
            *(["-a" + row.attachment] if row.attachment else []), binary=row.binary,
            files=[row.message] + ([row.attachment] if row.attachment else []))
            for r, row in rows.items()}
    wire = {}
    keeper = bench.stack.enter_context(SmtpSink(["-8"], dump=True))
    for r, program in programs(keeper.port).items():
        program.run(bench.options.run_limit)
        [message] = keeper.messages()
        keeper.clear_messages()
        with open(rows[r].message, "rb") as f:
            wire[r] = check_form(rows[r].form, message, f.read(), rows[r].attachment) / MB
    sink = bench.stack.enter_context(SmtpSink(["-8"]))
    results = bench.compare(programs(sink.port), runs, warmup=False)

    section = Section(NAME, "MIME: %d MB of 7-bit text, of UTF-8 text and as an attachment, "
                      "smtp-sink -8 (%s)" % (mb, medians(runs)), [
                          "row", "program", "message", "sent as", "on the wire (MB)",
                          "wall (s)", "fastest wall (s)", "CPU (s)", "peak RSS (MB)",
                          "fastest-wall ratio", "wall ratio", "CPU ratio"])
    section.notes.append("(a) is quillpost %s; CPU speeds (sha256 of the 7-bit text): %s."
                         % (baseline_name, cpu_speeds(seven_bit)))
    for r, row in rows.items():
        s, b = results[r], results.get(row.base)
        ratios = ["(%s)/(%s) %s" % (r, row.base, ratio(x, y, 3)) for x, y in
                  [(s.fastest, b.fastest), (s.wall, b.wall), (s.cpu, b.cpu)]] if b else ["-"] * 3
        section.rows.append(["(%s)" % r, row.program, row.text, row.sent, "%.1f" % wire[r],
                             "%.3f" % s.wall, "%.3f" % s.fastest, "%.3f" % s.cpu,
                             "%.2f" % s.rss_mb, *ratios])
    # Fastest runs against fastest runs, not medians: see RUNS.
    for r in "bced":
        s, b, row = results[r], results[rows[r].base], rows[r]
        section.target("(%s) %s as %s: fastest wall <= %gx (%s)" % (
            r, row.text, row.sent, row.limit, row.base), "%sx (%.3f s vs %.3f s); medians %sx" % (
                ratio(s.fastest, b.fastest, 3), s.fastest, b.fastest, ratio(s.wall, b.wall, 3)),
            s.fastest <= b.fastest * row.limit)
    for r in "bced":
        section.target("(%s) peak RSS <= 5 MB" % r, "%.2f MB" % results[r].rss_mb,
                       results[r].rss_mb <= 5)
    return section
