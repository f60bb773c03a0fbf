#!/usr/bin/python3
"""A home left by a run killed together with its guardian is removed by the
next run, which says so, and a run that still lives keeps its homes.

`kill -KILL -1` ends every process the user may signal: the run, its daemons
and its guardian alike, so nothing of the killed run removes its homes. It is
sent inside a pid namespace of the test's own (unshare -pf), where this
script is pid 1, which the signal spares, and where it reaches nothing else.
    stale_homes_linux.py BRAIN_SPLIT_WRAPPED
Exits 77 (skipped) where no pid namespace can be made."""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SKIPPED = 77
MID_RUN_LIMIT = 30
RUN_LIMIT = 120


def reap():
    """As pid 1, this script inherits every orphan of the namespace."""
    try:
        while os.waitpid(-1, os.WNOHANG)[0] > 0:
            pass
    except ChildProcessError:
        pass


def homes_of(tmp, pid):
    mark = re.compile(r"^brain_split-[0-9a-f]{16}-" + format(pid, "08x") + r"-[0-9a-f]{16}-.+$")
    return sorted(name for name in os.listdir(tmp) if mark.match(name))


def start(program, tmp, status_answer, err_path):
    env = dict(os.environ, TMPDIR=tmp, BRAIN_SPLIT_TEST_THREADS="2")
    env.pop("KYR_WRAPPER_STATUS", None)
    if status_answer:
        env["KYR_WRAPPER_STATUS"] = status_answer
    return subprocess.Popen([program, "--format", "json"], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=open(err_path, "wb"), start_new_session=True)


def wait_for(condition, limit):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        reap()
        if condition():
            return True
        time.sleep(0.02)
    return False


def held_homes(tmp, pid):
    """The homes of the run's case that the status answer holds mid-run."""
    return [home for home in homes_of(tmp, pid)
            if all(os.path.exists(os.path.join(tmp, home, name)) for name in ("brain.ready", "status.waiting"))]


def mid_run(tmp, pid):
    return bool(held_homes(tmp, pid))


def kill_everything_but_this():
    try:
        os.kill(-1, signal.SIGKILL)
    except ProcessLookupError:
        pass


def scenario(program, work):
    tmp = os.path.join(work, "tmp")
    os.mkdir(tmp)
    failures = []
    killed = start(program, tmp, "slow", os.path.join(work, "killed.err"))
    if not wait_for(lambda: mid_run(tmp, killed.pid), MID_RUN_LIMIT):
        return ["the first run never got mid-run"]
    kill_everything_but_this()
    killed.wait()
    left = homes_of(tmp, killed.pid)
    if not left:
        return ["the killed run left no home: nothing to remove"]

    next_err = os.path.join(work, "next.err")
    living = start(program, tmp, "slow", next_err)
    if not wait_for(lambda: mid_run(tmp, living.pid), MID_RUN_LIMIT):
        return ["the next run never got mid-run"]
    if homes_of(tmp, killed.pid):
        failures.append(f"the killed run's homes are still there: {homes_of(tmp, killed.pid)}")
    said = open(next_err, encoding="utf-8", errors="replace").read()
    expected = [f"brain_split: removed {os.path.join(tmp, home)}, the home of run {killed.pid}, "
                f"which ended without removing it" for home in left]
    for line in expected:
        if line not in said.splitlines():
            failures.append(f"not said: {line!r}; standard error was:\n{said}")

    living_homes = held_homes(tmp, living.pid)
    later_err = os.path.join(work, "later.err")
    later = start(program, tmp, None, later_err)
    try:
        status = later.wait(RUN_LIMIT)
    except subprocess.TimeoutExpired:
        return failures + ["a run beside a living one never ended"]
    if status != 0:
        failures.append(f"a run beside a living one exited {status}")
    if held_homes(tmp, living.pid) != living_homes:
        failures.append(f"a living run's home was touched: {living_homes} became {held_homes(tmp, living.pid)}")
    if "removed" in open(later_err, encoding="utf-8", errors="replace").read():
        failures.append("a run beside a living one removed a home")
    kill_everything_but_this()
    living.wait()
    return failures


def main():
    program = sys.argv[1]
    if os.getpid() != 1:
        unshare = shutil.which("unshare")
        if unshare is None or subprocess.run([unshare, "-pf", "--mount-proc", "true"],
                                             capture_output=True).returncode != 0:
            print("skipped: no pid namespace can be made here (unshare -pf)")
            return SKIPPED
        return subprocess.run([unshare, "-pf", "--mount-proc", sys.executable, __file__, program]).returncode
    work = tempfile.mkdtemp(prefix="stale_homes_")
    try:
        failures = scenario(program, work)
    finally:
        kill_everything_but_this()
        reap()
        shutil.rmtree(work, ignore_errors=True)
    for failure in failures:
        print("FAILED: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
