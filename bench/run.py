#!/usr/bin/python3
"""Measures quillpost against its peers and its own targets, one case at a time, and prints a
table per case; with --write it also puts them in bench/RESULTS.md.

    bench/run.py                        every case, each with its own number of runs
    bench/run.py --only tls,latency     those cases only
    bench/run.py --runs 1 --sizes 1     a quick pass
    bench/run.py --write                and write bench/RESULTS.md (cases not run keep theirs)

Run it as root (Postfix's master must start as root) with /usr/bin/python3, which has Debian's
python3-* packages. It builds quillpost in Release in build-bench/ unless given --quillpost.
Every server it starts listens on 127.0.0.1 on a port the system picks, with its own
configuration and directories, and is stopped when its case ends.
"""

import argparse
import contextlib
import datetime
import os
import platform
import re
import subprocess
import sys
import tempfile

import kit
from cases import flush, latency, mime, micro, plain, recipients, tls

# In report order; see cases/__init__.py for what a case module holds.
CASES = [plain, recipients, micro, tls, latency, flush, mime]
BUILD_PACKAGES = ["g++", "cmake", "make", "libssl-dev", "libgsasl-dev", "libbenchmark-dev"]
RESULTS = kit.REPO / "bench" / "RESULTS.md"


def options():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    names = [c.NAME for c in CASES]
    numbers = lambda text: [int(n) for n in text.split(",")]  # noqa: E731
    add = parser.add_argument
    add("--only", metavar="CASE,...", type=lambda text: text.split(","), default=names,
        help="cases to run: " + ", ".join(names))
    add("--runs", metavar="N", type=int, help="timed runs of every program (default: "
        + ", ".join("%s %d" % (c.NAME, c.RUNS) for c in CASES if c.RUNS) + ")")
    add("--sizes", metavar="MB,...", type=numbers, default=[1, 50, 500],
        help="message sizes of the plain case (default 1,50,500)")
    add("--mb", metavar="MB", type=int, default=50,
        help="message size of the tls and mime cases (default 50)")
    add("--quillpost", metavar="PATH", help="measure this binary instead of building one")
    add("--baseline", metavar="COMMIT", default=mime.BASELINE,
        help="the program before the MIME work (default %(default)s)")
    add("--baseline-quillpost", metavar="PATH", help="that program's binary, not built then")
    add("--build-dir", metavar="DIR", default=str(kit.REPO / "build-bench"),
        help="where to build (default %(default)s)")
    add("--run-limit", metavar="SECONDS", type=float, default=900,
        help="the longest a run may take before the benchmark stops (default 900)")
    add("--write", action="store_true", help="write " + str(RESULTS))
    args = parser.parse_args()
    unknown = set(args.only) - set(names)
    if unknown:
        parser.error("no case " + ", ".join(sorted(unknown)))
    if (args.runs is not None and args.runs < 1) or args.mb < 1 or min(args.sizes) < 1:
        parser.error("--runs, --sizes and --mb take whole numbers above 0")
    # A commit name for git, never an option to it.
    if not re.fullmatch(r"[0-9A-Za-z][0-9A-Za-z._/-]*", args.baseline):
        parser.error("--baseline takes a commit")
    args.sizes.sort()
    return args


def machine_line():
    cpu = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo")
                if line.startswith("model name")), platform.machine())
    memory = next(int(line.split()[1]) for line in open("/proc/meminfo")
                  if line.startswith("MemTotal")) / 2**20
    system = platform.freedesktop_os_release().get("PRETTY_NAME", "Linux")
    compiler = subprocess.run(["g++", "--version"], capture_output=True, text=True).stdout
    peers = []
    for cmd, pattern in [(["curl", "--version"], r"curl \S+"),
                         (["msmtp", "--version"], r"msmtp version \S+"),
                         (["dpkg-query", "-W", "-f=Postfix ${Version}", "postfix"], r"^.+")]:
        with contextlib.suppress(OSError, TypeError):
            out = subprocess.run(cmd, capture_output=True, text=True).stdout
            peers.append(re.search(pattern, out)[0])
    return "Machine: %s, %d cores, %.1f GiB; %s, Linux %s; %s; %s." % (
        cpu, os.cpu_count(), memory, system, platform.release(),
        compiler.splitlines()[0] if compiler else "no g++", ", ".join(peers))


def write_results(sections):
    """bench/RESULTS.md: the machine line and a section per case; a case not run this time
    keeps its section from the file as it was."""
    kept = {}
    if RESULTS.exists():
        for block in re.split(r"(?m)^(?=<!-- case )", RESULTS.read_text())[1:]:
            kept[block.split()[2]] = block.rstrip("\n") + "\n"
    kept.update(sections)
    parts = [kept[c.NAME] for c in CASES if c.NAME in kept]
    RESULTS.write_text("# quillpost benchmark results\n\nWritten by `bench/run.py --write`. "
                       + machine_line() + "\n\n" + "\n".join(parts))
    kit.say("results written to " + str(RESULTS))


def main():
    args = options()
    selected = [c for c in CASES if c.NAME in args.only]
    if os.geteuid() != 0:
        raise kit.BenchError("run it as root: Postfix's master must start as root")
    packages = list(BUILD_PACKAGES)
    for case in selected:
        packages += [p for p in case.PACKAGES if p not in packages]
    subprocess.run([str(kit.REPO / "scripts" / "ensure-packages"), *packages], check=True,
                   stdout=sys.stderr)
    build_dir = os.path.abspath(args.build_dir)
    targets = ([] if args.quillpost else ["quillpost"]) + (micro.TARGETS if micro in selected
                                                            else [])
    if targets:
        kit.cmake_build(kit.REPO, build_dir, targets, ["-DQUILLPOST_BENCH=ON"])
    if args.quillpost:
        measured = "binary " + args.quillpost
    else:
        measured = kit.git("rev-parse", "--short", "HEAD") or "uncommitted tree"
        if kit.git("status", "--porcelain", "--", ".", ":!bench/RESULTS.md"):
            measured += " with local changes"
    sections = {}
    print(machine_line() + "\n", flush=True)
    with tempfile.TemporaryDirectory(prefix="quillpost-bench-") as work:
        bench = kit.Bench(args, os.path.abspath(args.quillpost or build_dir + "/quillpost"),
                          build_dir, work)
        for case in selected:
            kit.say("case " + case.NAME)
            load = os.getloadavg()[0]
            with contextlib.ExitStack() as bench.stack:
                section = case.run(bench)
            date = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
            section.notes.insert(0, "quillpost %s, %s, load %.2f to %.2f." % (
                measured, date, load, os.getloadavg()[0]))
            sections[case.NAME] = section.markdown()
            print(sections[case.NAME], flush=True)
    if args.write:
        write_results(sections)


if __name__ == "__main__":
    try:
        main()
    except (kit.BenchError, subprocess.CalledProcessError) as e:
        kit.say(str(e))
        sys.exit(1)
