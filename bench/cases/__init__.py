"""The benchmark's cases, one module each: NAME (for --only and the results file), PACKAGES (the
Debian packages it needs), RUNS (its default number of timed runs) and run(bench), which starts
its servers on bench.stack, measures with bench.compare and gives a kit.Section."""
