#!/usr/bin/python3
"""Runs a program on a terminal of its own and checks what the terminal got.

Usage: on_terminal.py EXPECTED PROGRAM [ARGUMENT...]

Under Wine a program whose standard streams are a terminal gets a console,
whose text Wine writes to the terminal in the locale's encoding (UTF-8 here).
Text that reaches that console through WriteConsoleW shows as written; UTF-8
bytes written to it as if they were text in the console's code page come out
garbled. Exit 0 when the terminal's output holds EXPECTED (UTF-8), else 1.
"""
import os
import pty
import sys


def main():
    expected = os.fsencode(sys.argv[1])
    argv = sys.argv[2:]
    pid, terminal = pty.fork()
    if pid == 0:
        os.environ["LANG"] = "C.UTF-8"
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
    if expected in received and os.waitstatus_to_exitcode(status) == 0:
        return 0
    sys.stdout.write("expected %r on the terminal, status %d; got:\n%r\n"
                     % (expected, os.waitstatus_to_exitcode(status), received))
    return 1


if __name__ == "__main__":
    sys.exit(main())
