"""Interpreter exits while daemon threads are inside calls: how many end cleanly.

Each trial is a fresh interpreter that opens a tiny database, starts daemon threads calling
query_vector, find_by_date and add_vector without pause, and falls off the end of its script.
Beside it, in the same run and taking turns with it, the same exit with daemon threads that run pure
Python (arithmetic and time.sleep(0), which gives up and takes back the interpreter lock as a call
does): the interpreter's own rate. Prints the count of each outcome per kind: exit status 0, a signal
(the crash window of the interpreter's own teardown), another status, or a hang (killed after the
time limit).

    .venv/bin/python bench/exit_stress.py [trials] [parallel] [threads]
"""
import collections
import concurrent.futures
import signal
import subprocess
import sys
import tempfile
import textwrap

SCENARIO = textwrap.dedent(
    """
    import sys, threading, time
    import numpy as np
    import pykez

    config = pykez.DatabaseConfig()
    config.path, config.dimension = sys.argv[1], 4
    db = pykez.VectorDatabase(config)
    db.init()
    vector = np.ones(4, np.float32)
    db.add_vector(vector, pykez.Metadata())

    def busy(kind):
        while True:
            if kind == 0:
                db.query_vector(vector)
            elif kind == 1:
                db.find_by_date("2024-01-01")
            else:
                db.add_vector(vector, pykez.Metadata())

    for t in range({threads}):
        threading.Thread(target=busy, args=(t % 3,), daemon=True).start()
    time.sleep(0.01)
    """
)

PURE_PYTHON = textwrap.dedent(
    """
    import sys, threading, time

    def busy(kind):
        total = 0
        while True:
            total += sum(range(50))
            if kind == 0:
                time.sleep(0)

    for t in range({threads}):
        threading.Thread(target=busy, args=(t % 2,), daemon=True).start()
    time.sleep(0.01)
    """
)


def trial(script):
    """The outcome of one exit, and what the interpreter wrote to its standard error."""
    with tempfile.TemporaryDirectory() as directory:
        try:
            done = subprocess.run([sys.executable, "-c", script, directory + "/db"], capture_output=True, timeout=30)
        except subprocess.TimeoutExpired:
            return "hang", ""
    if done.returncode == 0:
        return "exit 0", ""
    if done.returncode < 0:
        return f"signal {signal.Signals(-done.returncode).name}", done.stderr.decode(errors="replace")
    return f"exit {done.returncode}", done.stderr.decode(errors="replace")


def main():
    trials = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    parallel = int(sys.argv[2]) if len(sys.argv) > 2 else 4
    threads = int(sys.argv[3]) if len(sys.argv) > 3 else 8
    kinds = {"pykez calls": SCENARIO.format(threads=threads), "pure Python": PURE_PYTHON.format(threads=threads)}
    names = list(kinds) * trials  # the kinds take turns
    with concurrent.futures.ThreadPoolExecutor(parallel) as pool:
        results = list(pool.map(trial, [kinds[name] for name in names]))
    print(f"{trials} exits of each kind, {threads} daemon threads each, {parallel} at a time")
    for kind in kinds:
        mine = [result for name, result in zip(names, results) if name == kind]
        outcomes = collections.Counter(outcome for outcome, _ in mine)
        print(f"{kind}:")
        for outcome, count in sorted(outcomes.items()):
            print(f"  {outcome:16} {count:6}  ({100.0 * count / trials:.2f} %)")
        first_words = {}
        for outcome, stderr in mine:
            first_words.setdefault(outcome, stderr.strip()[-400:])
        for outcome, words in sorted(first_words.items()):
            if words:
                print(f"\nfirst standard error of '{outcome}':\n{textwrap.indent(words, '    ')}")


if __name__ == "__main__":
    main()
