#!/usr/bin/python3
"""The endings of a brain_split.exe run that only the Unix side of Wine can
bring about, each against the misbehaving daemon (brain_split_fake.exe):

- Ctrl+C typed at the terminal brain_split.exe runs on, mid-run;
- SIGTERM or SIGKILL to its process mid-run: Wine ends it without a say, as
  TerminateProcess would (its guardian cleans up);
- its standard output, or its standard output and error, closed (>&-,
  2>&-): Wine hands it, for each, a handle on which every call fails, which
  it takes for the null device; the exit status and the JUnit document are
  what they would be with the streams open.

In each, within about 3 seconds of its end no process of the run is left and
no home directory is left in its TMP. A process of the run is one whose Unix
environment holds this row's mark: Wine starts a Windows process as a Unix
process forked from its parent's, with the parent's Unix environment (the
Windows one travels apart), so every process the run starts inherits it.

Usage: wine_endings.py WINE_RUN PREFIX BIN_DIR
Exit 0 when every row holds, 1 otherwise. A row runs once more when a
process start failed inside Wine itself: its output shows it (cmake/wine-run),
or a start hung there. Wine starts a process by forking its parent's Unix
process and then executing the program; a forked copy that is still the
parent's program seconds later is stuck inside Wine (seen when Ctrl+C came
at the moment brain_split.exe started a process), and holds the parent in
CreateProcessW for good.
"""
import glob
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ElementTree

MID_RUN_LIMIT = 60
RUN_LIMIT = 120
LEFTOVER_LIMIT = 3
STUCK_START_LIMIT = 5
WINE_START_FAILURE = re.compile(rb"CreateProcessW.*\(os error 1359\)|\b(3221225794|0x[cC]0000142)\b")

SEED_CASE = "seed_anchor_survives_brain_cycle"
BROKER_CASE = "broker_survives_brain_kill_and_respawns_it"
INTERRUPTED = "interrupted before the case finished"


def windows_path(path):
    """The name under which Wine shows a Unix path (drive Z: is the root)."""
    return "Z:" + path.replace("/", "\\")


class Row:
    def __init__(self, wine_run, prefix, bin_dir, mode):
        self.work = tempfile.mkdtemp(prefix="wine-endings-")
        self.tmp = os.path.join(self.work, "tmp")
        self.log = os.path.join(self.work, "log")
        self.junit = os.path.join(self.work, "report.xml")
        os.mkdir(self.tmp)
        os.mkdir(self.log)
        self.marker = "BRAIN_SPLIT_ENDINGS_ROW=" + os.path.basename(self.work)
        self.environment = dict(os.environ, BRAIN_SPLIT_ENDINGS_ROW=os.path.basename(self.work))
        self.argv = [wine_run, prefix, os.path.join(bin_dir, "with_environment.exe"),
                     "TMP=" + windows_path(self.tmp), "TEMP=" + windows_path(self.tmp),
                     "KYR_FAKE_MODE=" + mode, "KYR_FAKE_LOG=" + windows_path(self.log), "--",
                     windows_path(os.path.join(bin_dir, "brain_split_fake.exe")),
                     "--junit", windows_path(self.junit)]
        self.output = b""
        self.forked_since = {}  # pid of a forked copy not yet executing its program: when first seen
        self.start_hung = False

    def close(self):
        for pid in self.processes():
            os.kill(pid, signal.SIGKILL)
        shutil.rmtree(self.work, ignore_errors=True)

    def processes(self, with_console_hosts=True):
        """The live processes of this run, by the mark in their environment.
        Wine starts a console host (conhost.exe) of its own beside each
        program started without a console; one may take a moment longer to go
        than the program it served, and is Wine's, not the run's."""
        found = []
        for entry in glob.glob("/proc/[0-9]*"):
            try:
                with open(entry + "/environ", "rb") as environ:
                    if self.marker.encode() not in environ.read().split(b"\0"):
                        continue
                if not with_console_hosts:
                    with open(entry + "/cmdline", "rb") as cmdline:
                        if b"\\conhost.exe" in cmdline.read():
                            continue
                with open(entry + "/stat", "rb") as stat:
                    state = stat.read().rsplit(b")", 1)[1].split()[0]
            except OSError:
                continue
            if state not in (b"Z", b"X"):
                found.append(int(os.path.basename(entry)))
        return found

    def brain_split_pid(self):
        for pid in self.processes():
            try:
                with open("/proc/%d/cmdline" % pid, "rb") as cmdline:
                    if cmdline.read().split(b"\0")[0].endswith(b"\\brain_split_fake.exe"):
                        return pid
            except OSError:
                pass
        return None

    def mid_run(self):
        """The seed anchor case's daemon is up and its status probe hangs."""
        return any(os.path.exists(home + "/brain.ready") and os.path.exists(home + "/status.waiting")
                   for home in glob.glob(self.tmp + "/*"))

    def left_behind(self):
        """What is left after LEFTOVER_LIMIT seconds at most."""
        deadline = time.monotonic() + LEFTOVER_LIMIT
        while True:
            left = [describe(pid) for pid in self.processes(with_console_hosts=False)]
            left += ["home " + name for name in os.listdir(self.tmp)]
            if not left or time.monotonic() >= deadline:
                return left
            time.sleep(0.05)

    def junit_cases(self):
        """{case name: failure message, or None when it passed}; None when the document is not whole."""
        try:
            root = ElementTree.parse(self.junit).getroot()
        except (OSError, ElementTree.ParseError):
            return None
        cases = {}
        for case in root.iter("testcase"):
            failure = case.find("failure")
            cases[case.get("name")] = None if failure is None else failure.get("message")
        return cases

    def a_start_hangs_inside_wine(self):
        """Whether a forked copy of a process of the run has not executed its
        program for STUCK_START_LIMIT seconds (the verdict sticks)."""
        now = time.monotonic()
        forked = set()
        for pid in self.processes():
            try:
                with open("/proc/%d/stat" % pid, "rb") as stat:
                    parent = int(stat.read().rsplit(b")", 1)[1].split()[1])
                with open("/proc/%d/cmdline" % pid, "rb") as own, open("/proc/%d/cmdline" % parent, "rb") as theirs:
                    if own.read() == theirs.read():
                        forked.add(pid)
            except (OSError, ValueError):
                continue
        self.forked_since = {pid: self.forked_since.get(pid, now) for pid in forked}
        if any(now - since >= STUCK_START_LIMIT for since in self.forked_since.values()):
            self.start_hung = True
        return self.start_hung

    def wine_failed_to_start_a_process(self):
        junit = b""
        if os.path.exists(self.junit):
            with open(self.junit, "rb") as document:
                junit = document.read()
        return self.start_hung or WINE_START_FAILURE.search(self.output + junit) is not None


def describe(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as cmdline:
            return "pid %d (%s)" % (pid, cmdline.read().replace(b"\0", b" ").decode(errors="replace").strip())
    except OSError:
        return "pid %d" % pid


def wait_until(condition, limit, row):
    """Whether `condition` came true within `limit` seconds, unless a start hangs inside Wine."""
    deadline = time.monotonic() + limit
    while not condition():
        if time.monotonic() >= deadline or row.a_start_hangs_inside_wine():
            return False
        time.sleep(0.02)
    return True


def ctrl_c_at_the_terminal(row):
    """On a terminal of its own, Ctrl+C once the seed case is mid-run."""
    pid, terminal = pty.fork()
    if pid == 0:
        os.execve(row.argv[0], row.argv, dict(row.environment, LANG="C.UTF-8"))
    problems = []
    deadline = time.monotonic() + MID_RUN_LIMIT
    typed = False
    while True:
        ready, _, _ = select.select([terminal], [], [], 0.02)
        if ready:
            try:
                chunk = os.read(terminal, 65536)
            except OSError:  # EIO: everything on the terminal has gone
                break
            if not chunk:
                break
            row.output += chunk
        if not typed and row.mid_run():
            os.write(terminal, b"\x03")
            typed = True
            deadline = time.monotonic() + RUN_LIMIT
        if time.monotonic() >= deadline or row.a_start_hangs_inside_wine():
            problems.append("the run never ended" if typed else "the seed case never got mid-run")
            for process in row.processes():
                os.kill(process, signal.SIGKILL)
            break
    _, status = os.waitpid(pid, 0)
    os.close(terminal)
    if not problems:
        code = os.waitstatus_to_exitcode(status)
        if code != 101:
            problems.append("exit status %d, not 101" % code)
        cases = row.junit_cases()
        if cases is None or cases.get(SEED_CASE) != INTERRUPTED:
            problems.append("the JUnit document does not report the seed case as interrupted: %r" % cases)
    return problems


def signal_mid_run(signal_number):
    def ending(row):
        with open(os.path.join(row.work, "output"), "wb") as output:
            run = subprocess.Popen(row.argv, stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT,
                                   start_new_session=True, env=row.environment)
        try:
            if not wait_until(row.mid_run, MID_RUN_LIMIT, row):
                return ["the seed case never got mid-run"]
            target = row.brain_split_pid()
            if target is None:
                return ["brain_split_fake.exe not found among the run's processes"]
            os.kill(target, signal_number)
            if not wait_until(lambda: run.poll() is not None, RUN_LIMIT, row):
                return ["the run never ended"]
            return []
        finally:
            if run.poll() is None:
                run.kill()
                run.wait()
            with open(os.path.join(row.work, "output"), "rb") as output:
                row.output = output.read()
    return ending


def streams_closed(descriptors, expected_status, expected_cases):
    """A run with `descriptors` closed: Wine hands it, for each, a handle on
    which every call fails, which brain_split takes for the null device. The
    exit status and the JUnit document are as with the streams open."""
    def ending(row):
        errors = os.path.join(row.work, "errors")

        def close_streams():
            for descriptor in descriptors:
                os.close(descriptor)
        with open(errors, "wb") as error_output:
            run = subprocess.Popen(row.argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=error_output,
                                   preexec_fn=close_streams, env=row.environment)
        ended = wait_until(lambda: run.poll() is not None, RUN_LIMIT, row)
        if not ended:
            run.kill()
        run.wait()
        with open(errors, "rb") as error_output:
            row.output = error_output.read()
        if not ended:
            return ["the run never ended"]
        problems = []
        if run.returncode != expected_status:
            problems.append("exit status %d, not %d" % (run.returncode, expected_status))
        cases = row.junit_cases()
        if cases != expected_cases:
            problems.append("the JUnit document is not whole, or not as expected: %r" % cases)
        return problems
    return ending


ROWS = [
    ("Ctrl+C at the terminal", "status_hangs", ctrl_c_at_the_terminal),
    ("SIGTERM to brain_split.exe", "status_hangs", signal_mid_run(signal.SIGTERM)),
    ("SIGKILL to brain_split.exe", "status_hangs", signal_mid_run(signal.SIGKILL)),
    ("stdout closed", "", streams_closed([1], 0, {BROKER_CASE: None, SEED_CASE: None})),
    ("stdout and stderr closed, a failed check", "status_never_running",
     streams_closed([1, 2], 101, {BROKER_CASE: None, SEED_CASE: "seed anchor must answer once the daemon is up"})),
]


def main():
    if len(sys.argv) != 4:
        sys.stderr.write("usage: wine_endings.py WINE_RUN PREFIX BIN_DIR\n")
        return 2
    wine_run, prefix, bin_dir = sys.argv[1:]
    os.environ["WINEDEBUG"] = "-all"
    # The prefix's server is started here, unmarked: it outlives every row.
    subprocess.run([wine_run, prefix, "--boot"], check=True)
    failures = 0
    for label, mode, ending in ROWS:
        for attempt in (1, 2):
            row = Row(wine_run, prefix, bin_dir, mode)
            try:
                problems = ending(row)
                problems += ["left behind: " + what for what in row.left_behind()]
                if problems and attempt == 1 and row.wine_failed_to_start_a_process():
                    print("note  %s: a process start failed or hung inside Wine; running it once more\n"
                          "      (%s)" % (label, "; ".join(problems)))
                    continue
            finally:
                row.close()
            break
        if problems:
            failures += 1
            print("FAIL  %s\n      %s\n      output: %r" % (label, "\n      ".join(problems), row.output[-2000:]))
        else:
            print("ok    %s" % label)
    print("%d passed, %d failed" % (len(ROWS) - failures, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
