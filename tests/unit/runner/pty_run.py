#!/usr/bin/python3
"""Runs a program on a terminal of its own and writes what the terminal got.

Usage: pty_run.py OUTPUT PROGRAM [ARGUMENT...]

The program's stdout and stderr are the terminal; what it wrote there goes
to the file OUTPUT byte for byte. Exits with the program's exit status.
"""
import os
import pty
import sys


def run_on_terminal(argv, environment=None):
    """Runs argv on a terminal of its own (with `environment` added to its
    variables); its exit status and every byte the terminal got."""
    pid, terminal = pty.fork()
    if pid == 0:
        os.environ.update(environment or {})
        os.execvp(argv[0], argv)
    received = b""
    while True:
        try:
            chunk = os.read(terminal, 65536)
        except OSError:  # EIO: the program and everything it started are gone
            break
        if not chunk:
            break
        received += chunk
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status), received


def main():
    status, received = run_on_terminal(sys.argv[2:])
    with open(sys.argv[1], "wb") as f:
        f.write(received)
    return status


if __name__ == "__main__":
    sys.exit(main())
