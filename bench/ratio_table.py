#!/usr/bin/env python3
"""Prints the side-by-side benchmark's table of ratios from the JSON files of tools/bench.

Every file is one run under one memory condition (default-R.json, warm-R.json) holding the median
of interleaved repetitions of every row. A figure is a ratio of two rows of the same run; the table
shows the median of the runs' figures and, in brackets, the lowest and highest of them.

Encoding rows compare the CPU time of the benchmark's thread (user and system, so page faults
count): on a machine shared with other work, wall time mostly measures who else was running. The
call rows compare wall time, measured for both sides within the same iterations.
"""
import glob
import json
import os
import platform
import statistics
import sys

SIZES = [1, 100, 10000, 1000000]

ENCODING_ROWS = [
    ("encode `GetHistoryReply` (definitions already sent), × hand-written encoder",
     "encode/wire", "encode/hand"),
    ("msgpack-cxx pack, same data, × hand-written encoder", "encode/msgpack", "encode/hand"),
    ("protobuf build + serialize, same data, × hand-written encoder", "encode/protobuf",
     "encode/hand"),
    ("decode into a fresh `GetHistoryReply`, × hand-written decoder", "decode/wire", "decode/hand"),
    ("msgpack-cxx unpack + convert, × hand-written decoder", "decode/msgpack", "decode/hand"),
    ("protobuf parse (heap), × hand-written decoder", "decode/protobuf", "decode/hand"),
]

# The call rows time both sides of each ratio in the same benchmark: (row, benchmark, counters).
CALL_ROWS = [
    ("one `GetHistory` call (median), empty history, × raw round trip of the same bytes",
     "calls/get/0", "call", "raw"),
    ("one `GetHistory` call (median), 100 messages, × raw round trip of the same bytes",
     "calls/get/100", "call", "raw"),
    ("one `GetHistory` call (median), empty history, × the floor of this client's threads (reader "
     "thread, hand-over through a queue, hand-written decoder)", "calls/get/0", "call", "floor"),
    ("one `GetHistory` call (median), 100 messages, × the floor of this client's threads",
     "calls/get/100", "call", "floor"),
    ("that floor, empty history, × raw round trip", "calls/get/0", "floor", "raw"),
    ("that floor, 100 messages, × raw round trip", "calls/get/100", "floor", "raw"),
    ("the call's bytes written and read by hand with `talkery-server`, empty history, × raw round "
     "trip (the server's part)", "calls/get/0", "server_raw", "raw"),
    ("the same, 100 messages, × raw round trip", "calls/get/100", "server_raw", "raw"),
    ("1000 pipelined calls, × 1000 sequential calls", "calls/batch1000", "pipelined",
     "sequential"),
    ("1000 pipelined calls, × 1000 raw exchanges pipelined, same bytes", "calls/pipelined1000",
     "pipelined", "raw_pipelined"),
    ("1000 pipelined calls, × their bytes written by hand to `talkery-server`, pipelined",
     "calls/pipelined1000", "pipelined", "server_pipelined"),
    ("those bytes by hand, × 1000 raw exchanges pipelined (the server's part)",
     "calls/pipelined1000", "server_pipelined", "raw_pipelined"),
]

CONDITIONS = [("default", "glibc defaults"), ("warm", "warm heap")]


def load(path):
    with open(path) as f:
        data = json.load(f)
    medians = {}
    for b in data["benchmarks"]:
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") == "median":
            if "error_occurred" in b:
                continue
            name = b["run_name"].removesuffix("/real_time")
            medians[name] = b["cpu_time"]
            for key, value in b.items():
                if key in ("call", "raw", "floor", "server_raw", "pipelined", "sequential",
                           "raw_pipelined", "server_pipelined"):
                    medians[name + ":" + key] = value
    return data.get("context", {}), medians


def figures(runs, numerator, denominator):
    out = []
    for medians in runs:
        if numerator in medians and denominator in medians and medians[denominator] > 0:
            out.append(medians[numerator] / medians[denominator])
    return out


def cell(values):
    if not values:
        return "–"
    mid = statistics.median(values)
    text = f"{mid:.2f}×"
    if len(values) > 1:
        text += f" ({min(values):.2f}–{max(values):.2f})"
    return text


def main():
    directory = sys.argv[1] if len(sys.argv) > 1 else "build/bench/results"
    runs = {}
    context = {}
    for key, _ in CONDITIONS:
        runs[key] = []
        for path in sorted(glob.glob(os.path.join(directory, f"{key}-*.json"))):
            try:
                context, medians = load(path)
            except (ValueError, KeyError):
                print(f"skipping {path}: not a finished run", file=sys.stderr)
                continue
            runs[key].append(medians)
    if not any(runs.values()):
        sys.exit(f"no results in {directory}")

    count = max(len(r) for r in runs.values())
    print(f"Machine: {platform.machine()}, {context.get('num_cpus', '?')} CPUs at "
          f"{context.get('mhz_per_cpu', '?')} MHz, {platform.system()} {platform.release()}; "
          f"g++ -O2; {count} runs per memory condition, each the median of 5 interleaved "
          f"repetitions. Figures: median of the runs (lowest–highest). Encoding: CPU time of "
          f"the benchmark thread; calls: wall time.")
    print()
    for key, title in CONDITIONS:
        if not runs[key]:
            continue
        print(f"Encoding, {title}:")
        print()
        print("| | " + " | ".join(f"N = {n}" for n in SIZES) + " |")
        print("|---|" + "---:|" * len(SIZES))
        for label, numerator, denominator in ENCODING_ROWS:
            cells = [cell(figures(runs[key], f"{numerator}/{n}", f"{denominator}/{n}"))
                     for n in SIZES]
            print(f"| {label} | " + " | ".join(cells) + " |")
        print()
    print("Calls over loopback:")
    print()
    present = [(k, t) for k, t in CONDITIONS if runs[k]]
    print("| | " + " | ".join(t for _, t in present) + " |")
    print("|---|" + "---:|" * len(present))
    for label, name, numerator, denominator in CALL_ROWS:
        cells = [cell(figures(runs[k], f"{name}:{numerator}", f"{name}:{denominator}"))
                 for k, _ in present]
        print(f"| {label} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
