#!/usr/bin/env python3
"""Whole runs of brain_split: wall time, the test program's own CPU time, each
case's duration, and how runs scale when several go at once.

The program's own CPU is read from /proc/PID/stat while it is a zombie (waitid
with WNOWAIT), so the daemons and commands it starts and reaps are not counted.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

TICKS = os.sysconf("SC_CLK_TCK")

# Pauses that a case takes whatever the program does, given how fast kyr is:
# the first readiness attempt comes before kyr can have published (one 50 ms
# pause per case); in the broker case the first respawn attempt comes the
# moment taskkill returns, just before kyr has published the new brain (one
# more 50 ms pause). The seed anchor case's first respawn pass runs a status
# probe before it reads, long enough for kyr to publish.
DESIGN_WAIT = {
    "broker_survives_brain_kill_and_respawns_it": 0.100,
    "seed_anchor_survives_brain_cycle": 0.050,
}


def run_once(exe, args):
    with tempfile.TemporaryDirectory() as tmp, tempfile.TemporaryFile() as out:
        env = dict(os.environ, TMPDIR=tmp)
        start = time.monotonic()
        pid = os.posix_spawn(exe, [exe, "--format", "json", *args], env,
                             file_actions=[(os.POSIX_SPAWN_DUP2, out.fileno(), 1),
                                           (os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0)])
        os.waitid(os.P_PID, pid, os.WEXITED | os.WNOWAIT)
        wall = time.monotonic() - start
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        cpu = (int(fields[11]) + int(fields[12])) / TICKS  # utime + stime, self only
        _, status = os.waitpid(pid, 0)
        out.seek(0)
        cases = {}
        for line in out.read().decode(errors="replace").splitlines():
            try:
                event = json.loads(line)
            except ValueError:
                continue
            if event.get("type") == "test" and event.get("event") in ("ok", "failed"):
                cases[event["name"]] = (event["event"], event.get("exec_time", 0.0))
        return {"wall": wall, "cpu": cpu, "ok": os.waitstatus_to_exitcode(status) == 0, "cases": cases}


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


def series(exe, args, runs):
    results = [run_once(exe, args) for _ in range(runs)]
    walls = [r["wall"] for r in results]
    cpus = [r["cpu"] for r in results]
    cases = {}
    for name in DESIGN_WAIT:
        durations = [r["cases"][name][1] for r in results if name in r["cases"]]
        if durations:
            cases[name] = {"median": statistics.median(durations), "p95": percentile(durations, 95),
                           "design_wait": DESIGN_WAIT[name],
                           "overhead": statistics.median(durations) - DESIGN_WAIT[name]}
    return {"runs": runs, "passed": sum(r["ok"] for r in results),
            "wall_median": statistics.median(walls), "wall_p95": percentile(walls, 95),
            # CPU time comes in clock ticks (10 ms): a mean over the runs resolves it better.
            "cpu_mean": sum(cpus) / runs, "cpu_share": sum(cpus) / sum(walls), "cases": cases}


def scaling(exe, width):
    start = time.monotonic()
    with ThreadPoolExecutor(width) as pool:
        results = list(pool.map(lambda _: run_once(exe, []), range(width)))
    return {"width": width, "wall": time.monotonic() - start, "passed": sum(r["ok"] for r in results)}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--brain-split", required=True)
    parser.add_argument("--runs", type=int, default=20)
    options = parser.parse_args()
    exe = options.brain_split
    report = {"default": series(exe, [], options.runs),
              "one_thread": series(exe, ["--test-threads", "1"], options.runs),
              "scaling": [scaling(exe, w) for w in (1, 2, 4, 8)]}
    json.dump(report, sys.stdout, indent=2)
    print()


if __name__ == "__main__":
    main()
