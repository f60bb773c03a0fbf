#!/usr/bin/env python3
"""Prints bench/run's table from the measurements in a directory, checks the
aims, and writes everything as one JSON file beside them (results.json)."""
import json
import sys
from pathlib import Path

out = Path(sys.argv[1])
whole = json.loads((out / "whole_run.json").read_text())
bench = {}
for name in ("readiness_bench.json", "harness_bench.json"):
    for b in json.loads((out / name).read_text())["benchmarks"]:
        unit = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b["time_unit"]]
        bench[b["name"]] = b["real_time"] * unit
kyr_text = (out / "kyr_latency.txt").read_text()

ms = lambda seconds: f"{seconds * 1000:8.1f}"
lines = ["brain_split, whole runs                         wall med   wall p95   own CPU    CPU/wall  passed"]
for key, label in (("default", "default (cases in parallel)"), ("one_thread", "--test-threads 1")):
    s = whole[key]
    lines.append(f"  {label:<44} {ms(s['wall_median'])} ms {ms(s['wall_p95'])} ms {ms(s['cpu_mean'])} ms"
                 f"  {s['cpu_share'] * 100:5.1f} %  {s['passed']}/{s['runs']}")
lines.append("each case (default run)                          med        p95    design wait  overhead")
for name, c in whole["default"]["cases"].items():
    lines.append(f"  {name:<44} {ms(c['median'])} ms {ms(c['p95'])} ms {ms(c['design_wait'])} ms"
                 f" {ms(c['overhead'])} ms")
lines.append("runs at once                                     wall       passed")
for s in whole["scaling"]:
    lines.append(f"  {s['width']:<44} {ms(s['wall'])} ms   {s['passed']}/{s['width']}")
lines.append("google benchmark")
for name, seconds in bench.items():
    lines.append(f"  {name:<44} {seconds * 1e6:10.2f} us")
lines.append("")
lines.append(kyr_text.rstrip())

probe = bench.get("daemon_reports_running_against_kyr", float("inf"))
parse = bench.get("parse_ready_pid_typical", float("inf"))
eight = whole["scaling"][-1]
aims = [
    ("whole default run, median < 300 ms", whole["default"]["wall_median"] < 0.300,
     f"{whole['default']['wall_median'] * 1000:.0f} ms"),
    ("own CPU < 15 % of wall", whole["default"]["cpu_share"] < 0.15, f"{whole['default']['cpu_share'] * 100:.1f} %"),
    ("status probe < 3 ms", probe < 0.003, f"{probe * 1000:.2f} ms"),
    ("parse_ready_pid < 1 us", parse < 1e-6, f"{parse * 1e9:.0f} ns"),
    ("8 runs at once all pass", eight["passed"] == eight["width"], f"{eight['passed']}/{eight['width']}"),
]
lines.append("")
lines.append("aims")
for label, met, value in aims:
    lines.append(f"  {label:<44} {'met' if met else 'MISSED'}  ({value})")
print("\n".join(lines))

(out / "results.json").write_text(json.dumps(
    {"whole_run": whole, "benchmarks_seconds": bench, "kyr_latency": kyr_text,
     "aims": {label: {"met": met, "value": value} for label, met, value in aims}}, indent=2) + "\n")
