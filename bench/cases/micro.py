"""The body encoder and the MIME groundwork (text classifier, quoted-printable, base64) on
their own, with Google Benchmark: encoder_bench and mime_bench, built with
-DQUILLPOST_BENCH=ON."""

import csv
import os

from kit import Section, time_child

NAME = "micro"
PACKAGES = []
RUNS = None   # Google Benchmark decides how often to run each
TARGETS = ["encoder_bench", "mime_bench"]


def run(bench):
    section = Section(NAME, "Micro-benchmarks (Google Benchmark)", ["program", "case", "GB/s"])
    speed = {}
    for program in TARGETS:
        out = time_child([os.path.join(bench.build_dir, "bench", program),
                          "--benchmark_format=csv"], limit=bench.options.run_limit).stdout
        header = out.index("name,")
        for row in csv.DictReader(out[header:].splitlines()):
            speed[row["name"]] = float(row["bytes_per_second"]) / 1e9
            section.rows.append([program, row["name"], "%.2f" % speed[row["name"]]])
    lf = speed["BM_EncodeLfText/65536"]
    section.target("body encoder >= 1 GB/s (LF text, 64 KiB blocks)", "%.2f GB/s" % lf, lf >= 1)
    return section
