"""The README's sample pass and failure are what a run prints today.

Runs brain_split against the bundled kyr (the pass) and the misbehaving
daemon whose status answers "daemon: stopped" (the failure), and compares
each with the README's block, times and pids masked. The cases run in
parallel, so the order of their "test ..." lines is not compared.

  readme_samples.py README BRAIN_SPLIT BRAIN_SPLIT_FAKE
"""
import os
import re
import subprocess
import sys


def blocks_after(readme, phrase):
    start = readme.index(phrase)
    open_at = readme.index("```\n", start) + 4
    return readme[open_at:readme.index("```", open_at)]


def masked(text):
    text = re.sub(r"\((\d+) ms\)", "(N ms)", text)
    text = re.sub(r"finished in [0-9.]+s", "finished in Ns", text)
    text = re.sub(r"pid \d+", "pid N", text)
    lines = text.rstrip("\n").splitlines()
    tests = sorted(line for line in lines if line.startswith("test ") and " ... " in line)
    others = [line for line in lines if not (line.startswith("test ") and " ... " in line)]
    return tests, others


def run(program, mode=None):
    env = dict(os.environ)
    env.pop("KYR_FAKE_MODE", None)
    if mode:
        env["KYR_FAKE_MODE"] = mode
    env.pop("GITHUB_ACTIONS", None)
    done = subprocess.run([program, "--color", "never"], env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=120, text=True)
    return done.returncode, done.stdout


def main():
    readme_path, brain_split, fake = sys.argv[1:4]
    readme = open(readme_path, encoding="utf-8").read()
    samples = [
        ("A passing run prints", brain_split, None, 0),
        ("whose status answers `daemon: stopped`:", fake, "status_never_running", 101),
    ]
    failed = False
    for phrase, program, mode, status in samples:
        expected = blocks_after(readme, phrase)
        code, printed = run(program, mode)
        if code != status or masked(printed) != masked(expected):
            failed = True
            print(f"README sample after {phrase!r} differs from what {os.path.basename(program)} prints "
                  f"(exit {code}, expected {status}):\n--- README\n{expected}--- printed\n{printed}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
