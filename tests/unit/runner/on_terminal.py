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
import sys

from pty_run import run_on_terminal


def main():
    expected = os.fsencode(sys.argv[1])
    status, received = run_on_terminal(sys.argv[2:], {"LANG": "C.UTF-8"})
    if expected in received and status == 0:
        return 0
    sys.stdout.write("expected %r on the terminal, status %d; got:\n%r\n" % (expected, status, received))
    return 1


if __name__ == "__main__":
    sys.exit(main())
