#!/usr/bin/env python3
"""Prints the rows of one bench/compare shape from its hyperfine rounds.

   report.py LABEL SIZE REF PEAKS PAIRS ROUND.json...

Each ROUND.json is one hyperfine run over the same commands (named by
--command-name), in another order each round. For every command: the
median of all its times, and the median over the rounds of its ratio to
REF in the same round, with the lowest and highest of those ratios, so that
a load that comes and goes on a shared machine moves both sides of a ratio
at once. PEAKS holds "name KiB" lines (a name left out prints no peak).
PAIRS is a space-separated list of A/B: each prints the same per-round
ratio of A to B as a row of its own.
"""

import json
import statistics
import sys


def main():
    label, size, ref, peaks_path, pairs = sys.argv[1:6]
    rounds = []
    for path in sys.argv[6:]:
        results = json.load(open(path))["results"]
        rounds.append({r["command"]: statistics.median(r["times"]) for r in results})
    times = {}
    for path in sys.argv[6:]:
        for r in json.load(open(path))["results"]:
            times.setdefault(r["command"], []).extend(r["times"])
    peaks = {}
    for line in open(peaks_path):
        name, kib = line.split()
        peaks[name] = int(kib)

    def ratios(a, b):
        return [r[a] / r[b] for r in rounds if a in r and b in r]

    def row(name, median, values, peak):
        median_text = f"{median * 1000:10.1f}" if median is not None else f"{'':>10}"
        if values:
            ratio = f"{statistics.median(values):7.2f}"
            spread = f"{min(values):.2f}-{max(values):.2f}"
        else:
            ratio, spread = f"{'-':>7}", "-"
        peak_text = f"{peak / 1024:8.1f}" if peak is not None else f"{'':>8}"
        print(f"{label:<12} {size:<5} {name:<34} {median_text} {ratio} {spread:>11} {peak_text}")

    print(f"{'input':<12} {'size':<5} {'tool':<34} {'median_ms':>10} {'x_ref':>7}"
          f" {'range':>11} {'peak_MiB':>8}   (ref: {ref}; {len(rounds)} rounds)")
    for name, values in times.items():
        row(name, statistics.median(values), ratios(name, ref) if ref in times else [],
            peaks.get(name))
    for pair in pairs.split():
        a, b = pair.split("/")
        row(f"{a} / {b}", None, ratios(a, b), None)


if __name__ == "__main__":
    main()
