#!/usr/bin/env python3
"""Prints the benchmark's table from the lines that bench/run.sh collected.

  report.py RESULTS SCALE HITS [COLD_SKIPPED]

Each line of RESULTS: workload program wall user sys rss_kib. Medians of all
runs of a workload and program; ratios are tool / floor of the same run set.
Workload 2 also has the tool with the flush shims (no_flush, slow_flush), the
plain sequential script (plain) and the durable writes alone (durable). The
cold disk ("cold" on all cores, "cold2" on two) has the floor with reads in
flight (in_flight) beside the sequential floor. Only the workloads in RESULTS
are shown; COLD_SKIPPED, if it exists, says why the cold disk was not
measured.
"""

import os
import statistics
import sys

results, scale, hits = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
cold_skipped = sys.argv[4] if len(sys.argv) > 4 else None
runs = {}
for line in open(results):
    workload, program, wall, user, system, rss = line.split()
    runs.setdefault((workload, program), []).append(
        (float(wall), float(user) + float(system), int(rss) / 1024))


def has(workload, program="tool"):
    return (workload, program) in runs


def median(workload, program, field):
    return statistics.median(r[field] for r in runs[(workload, program)])


def count(workload, program="tool"):
    return len(runs[(workload, program)])


WALL, CPU, RSS = 0, 1, 2
NAMES = {
    "1": "1 collection, unchanged",
    "2": "2 collection, first run",
    "3": "3 one 256 MiB ASCII .ini",
    "4": "4 wide tree",
    "5": "5 one 256 MiB Chinese .ini",
}

if any(has(w) for w in "12345"):
    print()
    print("inirefresh against the floor (medians; ratios within the same run)")
    print()
    print("%-26s %4s  %9s %9s %6s  %9s %9s %6s" % (
        "workload", "runs", "floor s", "tool s", "wall×", "floor CPU",
        "tool CPU", "CPU×"))
for w in "12345":
    if not has(w):
        continue
    fw, tw = median(w, "floor", WALL), median(w, "tool", WALL)
    fc, tc = median(w, "floor", CPU), median(w, "tool", CPU)
    print("%-26s %4d  %9.3f %9.3f %6.2f  %9.3f %9.3f %6.2f" % (
        NAMES[w], count(w), fw, tw, tw / fw, fc, tc, tc / fc))
if has("2"):
    for program, name in (("no_flush", "  tool, no-flush shim"),
                          ("slow_flush", "  tool, slow-flush shim"),
                          ("plain", "  plain sequential script"),
                          ("durable", "  durable writes alone")):
        pw, pc = median("2", program, WALL), median("2", program, CPU)
        print("%-26s %4d  %9s %9.3f %6s  %9s %9.3f" % (
            name, count("2", program), "", pw, "", "", pc))
    dw = median("2", "durable", WALL)
    tw, fw = median("2", "tool", WALL), median("2", "floor", WALL)
    print("  workload 2: %d files rewritten; tool = floor %.3f s + durable "
          "writes %.3f s + %.3f s rest (%.2f× the durable writes alone)"
          % (hits, fw, dw, tw - fw - dw, tw / dw))

# The cold disk: the tool against both floors; on 2 cores only the tool and
# the floor with reads in flight run (the sequential floor uses one core).
print()
if has("cold"):
    print("cold disk: collection, unchanged, page cache dropped before each "
          "run (wall medians)")
    print()
    print("%-26s %4s  %9s %11s %9s  %10s %10s" % (
        "cores", "runs", "seq floor", "in flight", "tool s", "tool/seq",
        "tool/in fl"))
    for w, name in (("cold", "all"), ("cold2", "2 (taskset -c 0,1)")):
        if not has(w):
            continue
        tw, iw = median(w, "tool", WALL), median(w, "in_flight", WALL)
        if has(w, "floor"):
            fw = median(w, "floor", WALL)
            seq, seq_ratio = "%9.3f" % fw, "%9.2f×" % (tw / fw)
        else:
            seq, seq_ratio = "%9s" % "", "%10s" % ""
        print("%-26s %4d  %s %11.3f %9.3f  %s %9.2f×" % (
            name, count(w), seq, iw, tw, seq_ratio, tw / iw))
elif cold_skipped and os.path.exists(cold_skipped):
    print("cold disk: SKIPPED, %s" % open(cold_skipped).read().strip())

if has("1x") and has("4x") or has("3") or has("5"):
    print()
    print("peak memory (RSS, MiB)     %8s %8s %7s   %8s %8s %7s" % (
        "floor 1×", "tool 1×", "+", "floor %d×" % scale, "tool %d×" % scale,
        "+"))
    for w in "14":
        if not (has(w) and has(w + "x")):
            continue
        f1, t1 = median(w, "floor", RSS), median(w, "tool", RSS)
        fx, tx = median(w + "x", "floor", RSS), median(w + "x", "tool", RSS)
        print("%-26s %8.1f %8.1f %7.1f   %8.1f %8.1f %7.1f" % (
            NAMES[w], f1, t1, t1 - f1, fx, tx, tx - fx))
    for w in "35":
        if not has(w):
            continue
        f, t = median(w, "floor", RSS), median(w, "tool", RSS)
        print("%-26s %8.1f %8.1f %7.1f" % (NAMES[w], f, t, t - f))

targets = []


def target(text, measured, met):
    targets.append((text, measured, met))


for w, limit in (("1", 1.2), ("4", 1.1), ("3", 1.2), ("5", 1.5)):
    if not has(w):
        continue
    for field, name in ((WALL, "wall"), (CPU, "CPU")):
        ratio = median(w, "tool", field) / median(w, "floor", field)
        target("workload %s %s time <= %.1fx floor" % (w, name, limit),
               "%.2fx" % ratio, ratio <= limit)
for w, text in (
        ("cold", "cold disk wall time <= 1.5x floor with reads in flight"),
        ("cold2", "cold disk on 2 cores wall <= 1.5x floor, reads in flight")):
    if has(w):
        ratio = median(w, "tool", WALL) / median(w, "in_flight", WALL)
        target(text, "%.2fx" % ratio, ratio <= 1.5)
if has("2"):
    # The first run against the same tool without durability, against the
    # tool on a disk whose every flush takes 5 ms, and against the plain
    # sequential way.
    no_flush = median("2", "no_flush", WALL)
    for text, ratio, limit in (
            ("workload 2 wall time <= %.1fx the tool with no-flush shim",
             median("2", "tool", WALL) / no_flush, 1.4),
            ("workload 2 wall time <= %.1fx the plain sequential script",
             median("2", "tool", WALL) / median("2", "plain", WALL), 0.4),
            ("workload 2, slow-flush shim <= %.1fx the no-flush shim",
             median("2", "slow_flush", WALL) / no_flush, 2.5)):
        target(text % limit, "%.2fx" % ratio, ratio <= limit)
for w in "14":
    if not (has(w) and has(w + "x")):
        continue
    for suffix, size in (("", "1x"), ("x", "%dx" % scale)):
        extra = median(w + suffix, "tool", RSS) - median(w + suffix, "floor",
                                                         RSS)
        target("workload %s peak RSS <= floor + 4 MiB at %s" % (w, size),
               "%+.1f MiB" % extra, extra <= 4)
    growth = (median(w + "x", "tool", RSS) - median(w, "tool", RSS)) - \
        (median(w + "x", "floor", RSS) - median(w, "floor", RSS))
    target("workload %s peak RSS flat, 1x to %dx (within 1 MiB)" % (w, scale),
           "%+.1f MiB" % growth, growth <= 1)
for w in "35":
    if not has(w):
        continue
    extra = median(w, "tool", RSS) - median(w, "floor", RSS)
    target("workload %s peak RSS flat in file size (<= floor + 4 MiB)" % w,
           "%+.1f MiB" % extra, extra <= 4)

print()
print("%-58s %10s  %s" % ("target", "measured", "met"))
for text, measured, met in targets:
    print("%-58s %10s  %s" % (text, measured, "met" if met else "NOT met"))
skipped = not has("cold") and cold_skipped and os.path.exists(cold_skipped)
if skipped:
    print("%-58s %10s  %s" % (
        "cold disk wall time <= 1.5x floor with reads in flight", "-",
        "SKIPPED"))
print()
if not all(m for _, _, m in targets):
    print("some targets missed")
else:
    print("every measured target met; the cold disk was SKIPPED" if skipped
          else "every target met")
