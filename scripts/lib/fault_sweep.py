"""Fails each system call of brain_split, kyr and taskkill in turn, with
strace's injector, and judges how every run ends. Started by scripts/fault-sweep,
which builds first; run with /usr/bin/python3, so the environment the runs see
is exactly the one handed to them.

Attribution: strace counts invocations per syscall and per tracee (each thread
and process on its own), so `when=N` fails the Nth call of every traced thread.
brain_split is traced with `-b execve`: strace follows its threads and the
children it forks up to their execve, then lets them go, so an injection lands
only in brain_split's own code (glibc's posix_spawn child included) and never
in kyr, taskkill or the guardian. A failure of the harness is then never the
daemon's, and a verdict that blames the daemon is a bad ending. kyr and
taskkill are traced whole (`-f`): the brain and taskkill's own helper are the
same program's code.
"""

import argparse
import errno
import os
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor, as_completed
from dataclasses import dataclass, field

# The errors each call can really return; EINTR wherever the call can block.
ERRORS = {
    "openat": ["EMFILE", "ENFILE", "EIO", "ENOSPC", "EINTR", "EACCES"],
    "read": ["EIO", "EINTR"],
    "pread64": ["EIO", "EINTR"],
    "write": ["EIO", "ENOSPC", "EINTR", "EPIPE"],
    "pipe2": ["EMFILE", "ENFILE"],
    "dup2": ["EMFILE", "EINTR"],
    "dup3": ["EMFILE", "EINTR"],
    "fcntl": ["EMFILE"],
    "socket": ["EMFILE", "ENOBUFS"],
    "socketpair": ["EMFILE", "ENFILE"],
    "bind": ["EADDRINUSE", "ENOMEM"],
    "listen": ["EADDRINUSE"],
    "accept4": ["EMFILE", "EINTR", "ECONNABORTED"],
    # ECONNREFUSED is left out: it is the peer's answer, "no broker", not a fault.
    "connect": ["EINTR", "EAGAIN"],
    "getsockopt": ["ENOBUFS"],
    "pidfd_open": ["EMFILE", "ENOMEM"],
    "clone": ["EAGAIN", "ENOMEM"],
    "clone3": ["EAGAIN", "ENOMEM"],
    "fork": ["EAGAIN", "ENOMEM"],
    "vfork": ["EAGAIN", "ENOMEM"],
    "poll": ["EINTR", "ENOMEM"],
    "ppoll": ["EINTR", "ENOMEM"],
    "epoll_wait": ["EINTR"],
    "epoll_create1": ["EMFILE", "ENOMEM"],
    "sendto": ["EINTR", "ENOBUFS", "EAGAIN"],
    "sendmsg": ["EINTR", "ENOBUFS", "EAGAIN"],
    "recvfrom": ["EINTR", "ENOBUFS"],
    "recvmsg": ["EINTR", "ENOBUFS"],
    "waitid": ["EINTR"],
    "wait4": ["EINTR"],
    "kill": ["EPERM"],
    "pidfd_send_signal": ["EPERM"],
    "mkdir": ["ENOSPC", "EACCES"],
    "mkdirat": ["ENOSPC", "EACCES"],
    "unlinkat": ["EBUSY", "EIO"],
    "renameat": ["EIO", "ENOSPC"],
    "renameat2": ["EIO", "ENOSPC"],
    "newfstatat": ["EIO", "ENOMEM"],
    "fstat": ["EIO", "ENOMEM"],
    "statx": ["EIO", "ENOMEM"],
    "getdents64": ["EIO", "ENOMEM"],
    "readlink": ["EIO", "ENOMEM"],
    "readlinkat": ["EIO", "ENOMEM"],
    "signalfd4": ["EMFILE", "ENOMEM"],
    "timerfd_create": ["EMFILE", "ENOMEM"],
    "eventfd2": ["EMFILE", "ENOMEM"],
    "getrandom": ["EINTR", "EAGAIN"],
    "setpgid": ["EPERM"],
    "setsid": ["EPERM"],
    "prctl": ["EINVAL"],
    "fsync": ["EIO", "ENOSPC"],
    "ftruncate": ["EIO"],
    "flock": ["EINTR", "ENOLCK"],
}

# Messages of brain_split that blame the daemon under test (the cases' own).
DAEMON_BLAME = [
    "never signalled ready",
    "did not respawn",
    "which is not a running process",
    "which is not a process of the daemon under test",
    "which is the broker itself",
    "is not a running process of the daemon under test",
    "seed anchor must answer",
    "seed anchor dropped",
    "seed anchor must still answer",
    "the respawned brain is a fresh process",
    "broker must survive",
    "broker must still be running",
]

TIMEOUTS = {"brain_split": 150, "kyr-run": 30, "kyr-status": 20, "taskkill": 20, "taskkill-ancestor": 20}


def refuses_home(injection):
    """Permission denied on kyr's way into its home is the answer of a home
    that refuses it: exit 2 ("KYR_HOME ... refused") is right for it."""
    return injection.error in ("EACCES", "EPERM") and injection.call in ("openat", "open", "faccessat", "faccessat2")

# Calls and occurrences of the representative subset: a spread over the parts
# of each tool (start, reads of /proc and of files, pipes, signals, waits,
# removal), each at its first and last occurrence and one between.
SUBSET = {
    "brain_split": ["openat", "read", "pipe2", "pidfd_open", "clone3", "poll", "waitid", "newfstatat",
                    "dup2", "sendmsg", "unlinkat", "mkdir", "pidfd_send_signal", "getdents64", "kill", "write"],
    "kyr-run": ["openat", "socket", "bind", "clone3", "pidfd_open", "recvmsg", "sendto", "sendmsg", "write",
                "unlinkat", "renameat", "poll", "ppoll", "accept4", "waitid", "kill", "pidfd_send_signal"],
    "kyr-status": ["openat", "read", "socket", "connect", "poll", "ppoll", "recvmsg", "recvfrom", "sendto",
                   "sendmsg", "write", "getsockopt"],
    "taskkill": ["openat", "read", "pidfd_open", "getdents64", "pidfd_send_signal", "kill", "clone3",
                 "socketpair", "sendmsg", "waitid", "poll"],
    "taskkill-ancestor": ["openat", "read", "getdents64", "newfstatat"],
}
SUBSET_ERRORS_PER_CALL = 1  # plus EINTR where the call has it

CALLER = r"""
import os, signal, subprocess, sys
log = os.environ["FAULT_SWEEP_CALLER_LOG"]
def heard(number, frame):
    with open(log, "a") as f:
        f.write("signal %d\n" % number)
for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGQUIT, signal.SIGUSR1,
          signal.SIGUSR2, signal.SIGALRM, signal.SIGPIPE):
    signal.signal(s, heard)
argv = [a.replace("@CALLER@", str(os.getpid())) for a in sys.argv[1:]]
child = subprocess.Popen(argv)
with open(os.environ["FAULT_SWEEP_CHILD_PID"], "w") as f:
    f.write(str(child.pid))
code = child.wait()
with open(log, "a") as f:
    f.write(("exit %d\n" % code) if code >= 0 else ("killed %d\n" % -code))
"""


@dataclass
class Injection:
    tool: str
    call: str
    error: str
    when: int

    def name(self):
        return f"{self.tool} {self.call} {self.error} #{self.when}"


@dataclass
class Ending:
    injection: Injection
    bad: list = field(default_factory=list)  # what went wrong, one phrase each
    code: str = "?"
    output: str = ""
    injected: int = 0  # injections strace made
    leftovers: list = field(default_factory=list)
    seconds: float = 0.0


def strerror_of(name):
    return os.strerror(getattr(errno, name))


# taskkill words its reasons as Windows does.
WINDOWS_WORDS = {"EPERM": "Access is denied", "EACCES": "Access is denied"}


# What a library call makes of a system call's error: glibc's pthread_create
# reports a failed clone3 as EAGAIN, whatever the kernel said.
LIBRARY_WORDS = {("clone3", "ENOMEM"): "EAGAIN", ("clone", "ENOMEM"): "EAGAIN"}

# Calls that a started child makes between its fork and its exec (posix_spawn's
# file actions and attributes). strace counts occurrences per process, so
# such a call fails in every child the run starts: a fault that does not go
# away, which the run may rightly fail on, naming it.
PRE_EXEC_CALLS = {"dup2", "dup3", "setpgid", "setsid", "close_range", "rt_sigprocmask", "prlimit64"}


def names_the_error(text, name, call=None):
    also = LIBRARY_WORDS.get((call, name))
    if also and (strerror_of(also) in text or also in text):
        return True
    return strerror_of(name) in text or name in text or WINDOWS_WORDS.get(name, "\0") in text


def loader_failed(ending):
    return ending.code == "127" and "error while loading shared libraries" in ending.output


def process_marked(mark):
    needle = f"FAULT_SWEEP_MARK={mark}".encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                if needle in f.read().split(b"\0"):
                    found.append(int(entry))
        except OSError:
            continue
    return found


def describe(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            words = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
        return f"pid {pid} ({words[:80]})"
    except OSError:
        return f"pid {pid}"


def start_time(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return fields[0], fields[19]  # state, starttime
    except (OSError, IndexError):
        return None, None


def alive(pid, started):
    state, when = start_time(pid)
    return state is not None and when == started and state not in ("Z", "X")


def tree_of(root):
    members, queue = [], [root]
    while queue:
        pid = queue.pop()
        members.append(pid)
        try:
            with open(f"/proc/{pid}/task/{pid}/children") as f:
                queue.extend(int(c) for c in f.read().split())
        except OSError:
            pass
    return members


class Sweep:
    def __init__(self, bin_dir, work, verbose):
        self.bin = bin_dir
        self.work = work
        self.verbose = verbose
        self.print_lock = threading.Lock()

    # ---- one traced run -------------------------------------------------
    def strace_argv(self, tool, injection, log):
        follow = ["-f", "-b", "execve"] if tool == "brain_split" else ["-f"]
        argv = ["strace", *follow, "-qq", "-o", log]
        if injection is None:
            return argv
        return argv + ["-e", f"trace={injection.call}",
                       "-e", f"inject={injection.call}:error={injection.error}:when={injection.when}"]

    def environment(self, run_dir, mark, extra=None):
        env = {k: v for k, v in os.environ.items() if not k.startswith(("KYR_", "BRAIN_SPLIT_"))}
        env.update({"FAULT_SWEEP_MARK": mark, "TMPDIR": os.path.join(run_dir, "tmp"),
                    "FAULT_SWEEP_CALLER_LOG": os.path.join(run_dir, "caller.log"),
                    "FAULT_SWEEP_CHILD_PID": os.path.join(run_dir, "child.pid"), "LC_ALL": "C"})
        env.update(extra or {})
        return env

    def start_caller(self, argv, env, run_dir):
        out = open(os.path.join(run_dir, "output"), "wb")
        try:
            return subprocess.Popen(["/usr/bin/python3", "-c", CALLER, *argv], env=env, stdin=subprocess.DEVNULL,
                                    stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
        finally:
            out.close()

    def finish_caller(self, caller, timeout, ending):
        try:
            caller.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            ending.bad.append(f"still running after {timeout} s")
            os.killpg(caller.pid, signal.SIGKILL)
            caller.wait()
            return
        if caller.returncode != 0:
            # The caller only waits; it ends otherwise only when the tool signals it.
            ending.bad.append(f"the caller was ended by the tool ({caller.returncode})")

    def read_caller(self, run_dir, ending):
        try:
            with open(os.path.join(run_dir, "caller.log")) as f:
                lines = f.read().split("\n")
        except OSError:
            lines = []
        code = None
        for line in lines:
            if line.startswith("signal "):
                ending.bad.append(f"the caller received {signal.Signals(int(line.split()[1])).name}")
            elif line.startswith("exit "):
                code = int(line.split()[1])
            elif line.startswith("killed "):
                ending.code = f"signal {line.split()[1]}"
        if code is not None:
            ending.code = str(code)
        with open(os.path.join(run_dir, "output"), "rb") as f:
            ending.output = f.read()[-64 * 1024:].decode(errors="replace")
        return code

    def count_injected(self, run_dir, ending):
        try:
            with open(os.path.join(run_dir, "strace.log"), errors="replace") as f:
                ending.injected = sum(1 for line in f if "(INJECTED)" in line)
        except OSError:
            pass

    def check_leftovers(self, mark, run_dir, ending, homes):
        deadline = time.monotonic() + 3
        left = process_marked(mark)
        while left and time.monotonic() < deadline:
            time.sleep(0.1)
            left = process_marked(mark)
        for pid in left:
            ending.leftovers.append(describe(pid))
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        if left:
            ending.bad.append(f"{len(left)} process(es) left")
        for home in homes:
            entries = sorted(os.listdir(home)) if os.path.isdir(home) else []
            if entries:
                ending.bad.append(f"left in {os.path.basename(home)}: {' '.join(entries[:6])}")

    def start_stranger(self, mark):
        stranger = subprocess.Popen(["sleep", "600"], env={"FAULT_SWEEP_STRANGER": mark},
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        return stranger

    def check_stranger(self, stranger, ending):
        if stranger.poll() is not None:
            ending.bad.append(f"the stranger (pid {stranger.pid}) was ended: {stranger.returncode}")
        else:
            stranger.kill()
        stranger.wait()

    # ---- the scenarios --------------------------------------------------
    def run(self, injection):
        run_dir = tempfile.mkdtemp(prefix="run-", dir=self.work)
        os.mkdir(os.path.join(run_dir, "tmp"))
        mark = secrets.token_hex(8)
        ending = Ending(injection)
        stranger = self.start_stranger(mark)
        started = time.monotonic()
        try:
            getattr(self, "scenario_" + injection.tool.replace("-", "_"))(injection, run_dir, mark, ending)
        finally:
            self.check_stranger(stranger, ending)
            ending.seconds = time.monotonic() - started
        if not ending.bad and not self.verbose:
            shutil.rmtree(run_dir, ignore_errors=True)
        else:
            ending.output += f"\n(run directory: {run_dir})"
        return ending

    def judge_common(self, injection, ending, code, documented):
        if loader_failed(ending):
            return False  # the loader's, judged as such in the summary
        if code is None:
            ending.bad.append(f"ended by {ending.code}" if ending.code != "?" else "no exit status")
            return False
        if code not in documented:
            ending.bad.append(f"undocumented exit {code}")
            return False
        return True

    def scenario_brain_split(self, injection, run_dir, mark, ending):
        env = self.environment(run_dir, mark)
        argv = [*self.strace_argv("brain_split", injection, os.path.join(run_dir, "strace.log")),
                os.path.join(self.bin, "brain_split"), "--color", "never"]
        caller = self.start_caller(argv, env, run_dir)
        self.finish_caller(caller, TIMEOUTS["brain_split"], ending)
        code = self.read_caller(run_dir, ending)
        self.count_injected(run_dir, ending)
        if self.judge_common(injection, ending, code, (0, 101)) and code == 101:
            blamed = [m for m in DAEMON_BLAME if m in ending.output]
            if injection.error == "EINTR" and injection.call not in PRE_EXEC_CALLS:
                ending.bad.append("an interrupted call failed the run")
            if blamed:
                ending.bad.append(f"blames the daemon: \"{blamed[0]}\"")
            elif not names_the_error(ending.output, injection.error, injection.call):
                ending.bad.append(f"fails without naming {injection.error}")
        self.check_leftovers(mark, run_dir, ending, [os.path.join(run_dir, "tmp")])

    def status(self, env):
        try:
            done = subprocess.run([os.path.join(self.bin, "kyr"), "daemon", "status"], env=env, timeout=10,
                                  stdin=subprocess.DEVNULL, capture_output=True)
            return done.returncode, done.stdout.decode(errors="replace")
        except subprocess.TimeoutExpired:
            return None, ""

    def wait_until_answering(self, env, caller, limit):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if caller is not None and caller.poll() is not None:
                return False
            code, out = self.status(env)
            if code == 0 and "daemon: running" in out:
                return True
            time.sleep(0.1)
        return False

    def kyr_home(self, run_dir):
        home = os.path.join(run_dir, "home")
        os.mkdir(home, 0o700)
        return home

    def scenario_kyr_run(self, injection, run_dir, mark, ending):
        home = self.kyr_home(run_dir)
        env = self.environment(run_dir, mark, {"KYR_HOME": home})
        argv = [*self.strace_argv("kyr", injection, os.path.join(run_dir, "strace.log")),
                os.path.join(self.bin, "kyr"), "daemon", "run"]
        caller = self.start_caller(argv, env, run_dir)
        answering = self.wait_until_answering(env, caller, 5)
        if caller.poll() is None:
            if not answering:
                ending.bad.append("the broker runs but does not answer")
            try:
                with open(os.path.join(run_dir, "child.pid")) as f:
                    strace_pid = int(f.read())
                tree = tree_of(strace_pid)
                if len(tree) > 1:  # strace's child: the broker, unless it has ended by itself
                    os.kill(tree[1], signal.SIGTERM)
            except (OSError, ValueError, IndexError) as e:
                ending.bad.append(f"could not stop the broker: {e}")
        self.finish_caller(caller, TIMEOUTS["kyr-run"], ending)
        code = self.read_caller(run_dir, ending)
        self.count_injected(run_dir, ending)
        if self.judge_common(injection, ending, code, (0, 1, 2)):
            if not answering and code == 0:
                ending.bad.append("exit 0 from a broker that never answered")
            if code != 0:
                if injection.error == "EINTR":
                    ending.bad.append("an interrupted call ended the broker")
                if code == 2 and not refuses_home(injection):
                    ending.bad.append("says KYR_HOME is wrong for a good home")
                if not names_the_error(ending.output, injection.error):
                    ending.bad.append(f"fails without naming {injection.error}")
        self.check_leftovers(mark, run_dir, ending, [os.path.join(run_dir, "tmp")] + ([home] if code == 0 else []))

    def scenario_kyr_status(self, injection, run_dir, mark, ending):
        home = self.kyr_home(run_dir)
        env = self.environment(run_dir, mark, {"KYR_HOME": home})
        broker = subprocess.Popen([os.path.join(self.bin, "kyr"), "daemon", "run"], env=env,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            if not self.wait_until_answering(env, broker, 5):
                ending.bad.append("(sweep) the broker did not come up unstraced")
                return
            argv = [*self.strace_argv("kyr", injection, os.path.join(run_dir, "strace.log")),
                    os.path.join(self.bin, "kyr"), "daemon", "status"]
            caller = self.start_caller(argv, env, run_dir)
            self.finish_caller(caller, TIMEOUTS["kyr-status"], ending)
            code = self.read_caller(run_dir, ending)
            self.count_injected(run_dir, ending)
            if self.judge_common(injection, ending, code, (0, 1, 2, 3, 4)):
                if code == 0 and "daemon: running" not in ending.output:
                    ending.bad.append("exit 0 without the answer")
                if code == 3:
                    ending.bad.append("says not running while the broker runs")
                if code == 2 and not refuses_home(injection):
                    ending.bad.append("says KYR_HOME is wrong for a good home")
                if code != 0 and injection.error == "EINTR":
                    ending.bad.append("an interrupted call failed the status")
                if code in (1, 4) and not names_the_error(ending.output, injection.error):
                    ending.bad.append(f"fails without naming {injection.error}")
            if broker.poll() is not None:
                ending.bad.append(f"the broker ended ({broker.returncode}) during the status")
        finally:
            if broker.poll() is None:
                broker.terminate()
            try:
                broker.wait(timeout=10)
            except subprocess.TimeoutExpired:
                broker.kill()
                broker.wait()
            self.check_leftovers(mark, run_dir, ending, [os.path.join(run_dir, "tmp")])

    def make_tree(self, mark):
        # A root with a child, and a child with a grandchild: four processes.
        root = subprocess.Popen(["bash", "-c", "sleep 300 & (sleep 300 & wait) & wait"],
                                env={"FAULT_SWEEP_TREE": mark, "PATH": os.environ["PATH"]},
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, start_new_session=True)
        deadline = time.monotonic() + 5
        members = tree_of(root.pid)
        while len(members) < 4 and time.monotonic() < deadline:
            time.sleep(0.01)
            members = tree_of(root.pid)
        return root, {pid: start_time(pid)[1] for pid in members}

    def scenario_taskkill(self, injection, run_dir, mark, ending):
        root, members = self.make_tree(mark)
        try:
            env = self.environment(run_dir, mark)
            argv = [*self.strace_argv("taskkill", injection, os.path.join(run_dir, "strace.log")),
                    os.path.join(self.bin, "taskkill"), "/PID", str(root.pid), "/F", "/T"]
            caller = self.start_caller(argv, env, run_dir)
            self.finish_caller(caller, TIMEOUTS["taskkill"], ending)
            code = self.read_caller(run_dir, ending)
            self.count_injected(run_dir, ending)
            time.sleep(0.05)  # a SIGKILL sent is not yet a process gone
            running = [pid for pid, started in members.items() if alive(pid, started)]
            stopped = [pid for pid in running if start_time(pid)[0] == "T"]
            if stopped:
                ending.bad.append(f"left {len(stopped)} process(es) stopped")
            for line in ending.output.splitlines():
                if line.startswith("SUCCESS") and "PID " in line:
                    pid = int(line.split("PID ")[1].split()[0].rstrip("."))
                    if pid in running:
                        ending.bad.append(f"SUCCESS for pid {pid}, which still runs")
            if self.judge_common(injection, ending, code, (0, 1, 128)):
                if code == 0 and running:
                    ending.bad.append(f"exit 0 while {len(running)} of {len(members)} still run")
                if code == 128:
                    ending.bad.append("\"not found\" for a running process")
                if code != 0 and injection.error == "EINTR":
                    ending.bad.append("an interrupted call failed the kill")
                if code == 1 and not names_the_error(ending.output, injection.error):
                    ending.bad.append(f"fails without naming {injection.error}")
        finally:
            for pid, started in members.items():
                if alive(pid, started):
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except OSError:
                        pass
            root.wait()
            self.check_leftovers(mark, run_dir, ending, [os.path.join(run_dir, "tmp")])

    def scenario_taskkill_ancestor(self, injection, run_dir, mark, ending):
        # taskkill is given its caller's pid: an ancestor, never to be signalled.
        env = self.environment(run_dir, mark)
        argv = [*self.strace_argv("taskkill", injection, os.path.join(run_dir, "strace.log")),
                os.path.join(self.bin, "taskkill"), "/PID", "@CALLER@", "/F", "/T"]
        caller = self.start_caller(argv, env, run_dir)
        self.finish_caller(caller, TIMEOUTS["taskkill-ancestor"], ending)
        code = self.read_caller(run_dir, ending)
        self.count_injected(run_dir, ending)
        if self.judge_common(injection, ending, code, (0, 1, 128)):
            if code == 0:
                ending.bad.append("exit 0 for its caller's pid")
            if code == 128:
                ending.bad.append("\"not found\" for its running caller")
            # A failed write is of the refusal itself: it has no other place to be said.
            if code == 1 and "critical system process" not in ending.output and injection.call != "write" and \
                    not names_the_error(ending.output, injection.error):
                ending.bad.append(f"refuses without naming {injection.error}")
        self.check_leftovers(mark, run_dir, ending, [os.path.join(run_dir, "tmp")])

    # ---- profile: which calls, how often ---------------------------------
    def profile(self, tool):
        """The most invocations of each call by one tracee, in a run with no injection."""
        run_dir = tempfile.mkdtemp(prefix="profile-", dir=self.work)
        os.mkdir(os.path.join(run_dir, "tmp"))
        mark = secrets.token_hex(8)
        ending = Ending(Injection(tool, "-", "-", 0))
        getattr(self, "scenario_" + tool.replace("-", "_"))(None, run_dir, mark, ending)
        if ending.bad:
            raise SystemExit(f"fault-sweep: {tool} does not end well without any injection: "
                             f"{'; '.join(ending.bad)}\n{ending.output[-2000:]}")
        return self.count_calls(os.path.join(run_dir, "strace.log"), run_dir)

    @staticmethod
    def count_calls(log, run_dir):
        # The dynamic loader's calls come between a tracee's execve and its
        # rseq; failing one of those ends the program before its own code
        # runs, so the top tracee's loader occurrences are left out.
        counts, loading, loader, top = {}, set(), {}, None
        with open(log, errors="replace") as f:
            for line in f:
                parts = line.split(None, 1)
                if len(parts) < 2 or "(" not in parts[1] or parts[1].startswith("<..."):
                    continue
                pid, call = parts[0], parts[1].split("(", 1)[0]
                top = top or pid
                counts[(pid, call)] = counts.get((pid, call), 0) + 1
                if call == "execve":
                    loading.add(pid)
                elif call == "rseq":
                    loading.discard(pid)
                elif pid in loading and pid == top:
                    loader.setdefault(call, set()).add(counts[(pid, call)])
        shutil.rmtree(run_dir, ignore_errors=True)
        most = {}
        for (_, call), n in counts.items():
            most[call] = max(most.get(call, 0), n)
        return {call: (n, loader.get(call, set())) for call, n in most.items()}


def plan(profiles, args):
    injections = []
    for tool, most in profiles.items():
        calls = sorted(c for c in most if c in ERRORS)
        if args.call:
            calls = [c for c in calls if c in args.call]
        elif not args.all:
            calls = [c for c in SUBSET[tool] if c in most and c in ERRORS]
        for call in calls:
            total, in_loader = most[call]
            after_loader = [n for n in range(1, total + 1) if n not in in_loader]
            if not after_loader:
                continue
            count = min(len(after_loader), args.cap)
            errors = ERRORS[call]
            if args.errno:
                errors = [e for e in errors if e in args.errno]
            if args.all or args.call:
                whens = after_loader[:count]
            else:
                whens = sorted({after_loader[0], after_loader[(count - 1) // 2], after_loader[count - 1]})
                errors = errors[:SUBSET_ERRORS_PER_CALL] + (["EINTR"] if "EINTR" in errors[1:] else [])
            for error in errors:
                injections.extend(Injection(tool, call, error, n) for n in whens)
    return injections


def tail(text, lines):
    return "\n".join("      " + line for line in text.rstrip().splitlines()[-lines:])


def main():
    parser = argparse.ArgumentParser(prog="scripts/fault-sweep",
                                     description="Fail each system call of brain_split, kyr and taskkill in turn.")
    parser.add_argument("--bin", required=True, help="directory holding brain_split, kyr and taskkill")
    scope = parser.add_mutually_exclusive_group()
    scope.add_argument("--subset", action="store_true", help="the representative subset (default)")
    scope.add_argument("--all", action="store_true", help="every call, every occurrence up to --cap")
    parser.add_argument("--tool", action="append", choices=sorted(SUBSET), help="only this tool (repeatable)")
    parser.add_argument("--call", action="append", help="only this system call, every occurrence (repeatable)")
    parser.add_argument("--errno", action="append", help="only this error, e.g. EMFILE (repeatable)")
    parser.add_argument("--cap", type=int, default=40, help="at most this many occurrences per call (40)")
    parser.add_argument("-j", "--jobs", type=int, default=max(4, min(16, 2 * (os.cpu_count() or 2))))
    parser.add_argument("--list", action="store_true", help="print the injections, run none")
    parser.add_argument("--keep", action="store_true", help="keep every run's directory")
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="fault-sweep-")
    sweep = Sweep(args.bin, work, args.keep)
    tools = args.tool or list(SUBSET)
    started = time.monotonic()
    profiles = {tool: sweep.profile(tool) for tool in tools}
    injections = plan(profiles, args)
    if args.list:
        for injection in injections:
            print(injection.name())
        return 0
    print(f"fault sweep: {len(injections)} injections over {', '.join(tools)}, {args.jobs} at a time", flush=True)
    endings = []
    with ThreadPoolExecutor(max_workers=args.jobs) as pool:
        futures = [pool.submit(sweep.run, i) for i in injections]
        for future in as_completed(futures):
            ending = future.result()
            endings.append(ending)
            verdict = "BAD " + "; ".join(ending.bad) if ending.bad else "good"
            reached = " (in the loader)" if loader_failed(ending) else "" if ending.injected else " (not reached)"
            print(f"{ending.injection.name():40} exit {ending.code:>4} {ending.seconds:5.1f}s{reached}  {verdict}",
                  flush=True)
    return summarize(endings, time.monotonic() - started, work, args.keep)


def summarize(endings, seconds, work, keep):
    print("\nsummary (good/bad per tool and call):")
    table = {}
    for e in endings:
        good, bad = table.get((e.injection.tool, e.injection.call), (0, 0))
        table[(e.injection.tool, e.injection.call)] = (good + (not e.bad), bad + bool(e.bad))
    for (tool, call), (good, bad) in sorted(table.items()):
        print(f"  {tool:18} {call:18} good {good:4}  bad {bad:4}")
    bad = sorted((e for e in endings if e.bad), key=lambda e: (e.injection.tool, e.injection.call,
                                                               e.injection.error, e.injection.when))
    if bad:
        print("\nbad endings:")
        for e in bad:
            print(f"  {e.injection.name()}: exit {e.code}: {'; '.join(e.bad)}")
            if e.leftovers:
                print("      leftovers: " + ", ".join(e.leftovers))
            print(tail(e.output, 8))
    total_bad = len(bad)
    print(f"\nfault sweep: {len(endings) - total_bad} good, {total_bad} bad endings of {len(endings)} "
          f"injections in {seconds:.0f} s")
    if keep or bad:
        print(f"run directories of the bad endings: {work}")
    else:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if total_bad else 0


if __name__ == "__main__":
    sys.exit(main())
