"""Single-thread call rates of the module's cheap calls, several builds side by side.

    python bench/python_call_rates.py --build NAME=MODULE_DIR [--build NAME=MODULE_DIR ...]
                                      [--rounds R] [--seconds S] [--count N] [--dim D]

Each MODULE_DIR holds a built pykez module (bench/python_call_rates.sh builds two). One database of N
vectors is made once. Every build then runs in a process of its own, which imports its module from its
directory and opens the database; the processes measure one call at a time, S seconds each, in turns,
the first of them changing every round, so that a slower stretch of a shared machine falls on every
build alike. The table shows per call the median rate of each build over the R rounds, the spread of
its rounds ((max - min) / median), and the median over the rounds of each build's rate over the first
build's in the same round, with the middle half of those ratios.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

CALLS = ["len", "size", "get_vector", "get_metadata", "stats", "is_ready"]


def serve(database):
    """Answers each line "CALL SECONDS" from the parent with the rate of CALL over SECONDS."""
    import pykez

    db = pykez.open_database(database)
    middle = len(db) // 2 + 1
    calls = {
        "len": lambda: len(db),
        "size": db.size,
        "get_vector": lambda: db.get_vector(middle),
        "get_metadata": lambda: db.get_metadata(middle),
        "stats": db.stats,
        "is_ready": db.is_ready,
    }
    for call in calls.values():  # warm-up
        for _ in range(2_000):
            call()
    print(json.dumps({"module": pykez.__file__}), flush=True)
    for line in sys.stdin:
        name, seconds = line.split()
        call = calls[name]
        done, start = 0, time.perf_counter()
        deadline = start + float(seconds)
        while True:
            for _ in range(500):
                call()
            done += 500
            now = time.perf_counter()
            if now >= deadline:
                break
        print(done / (now - start), flush=True)


class Server:
    """A process measuring one build's module."""

    def __init__(self, module_dir, database):
        environment = dict(os.environ)
        environment["PYTHONPATH"] = module_dir + os.pathsep + environment.get("PYTHONPATH", "")
        self.process = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--serve", database],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                        env=environment)
        self.module = json.loads(self.process.stdout.readline())["module"]

    def rate(self, call, seconds):
        self.process.stdin.write(f"{call} {seconds}\n")
        self.process.stdin.flush()
        return float(self.process.stdout.readline())

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=60)


def make_database(module_dir, path, count, dim):
    environment = dict(os.environ)
    environment["PYTHONPATH"] = module_dir + os.pathsep + environment.get("PYTHONPATH", "")
    subprocess.run([sys.executable, os.path.abspath(__file__), "--make", path, "--count", str(count), "--dim",
                    str(dim)], env=environment, check=True, timeout=600)


def child_make(path, count, dim):
    import numpy as np

    import pykez

    config = pykez.DatabaseConfig()
    config.path, config.dimension = path, dim
    db = pykez.VectorDatabase(config)
    db.init()
    vectors = np.random.default_rng(7).standard_normal((count, dim), dtype=np.float32)
    for i in range(count):
        record = pykez.Metadata()
        record.type, record.date, record.asset = pykez.Journal, f"2024-01-{1 + i % 28:02d}", "XAUUSD"
        db.add_vector(vectors[i], record)
    db.sync()


def quartiles(values):
    ordered = sorted(values)
    return ordered[len(ordered) // 4], ordered[(3 * len(ordered)) // 4]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", action="append", default=[], help="NAME=MODULE_DIR, in table order")
    parser.add_argument("--rounds", type=int, default=40)
    parser.add_argument("--seconds", type=float, default=0.05, help="per call, round and build")
    parser.add_argument("--count", type=int, default=10_000)
    parser.add_argument("--dim", type=int, default=128)
    parser.add_argument("--serve", metavar="DATABASE", help=argparse.SUPPRESS)
    parser.add_argument("--make", metavar="DATABASE", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.serve:
        return serve(args.serve)
    if args.make:
        return child_make(args.make, args.count, args.dim)

    builds = [entry.split("=", 1) for entry in args.build]
    if not builds or any(len(entry) != 2 for entry in builds):
        parser.error("give every build as --build NAME=MODULE_DIR")
    scratch = tempfile.mkdtemp(prefix="python_call_rates_")
    rates = {name: {call: [] for call in CALLS} for name, _ in builds}
    try:
        # One directory per build: a process keeps its database open, and the directory is locked
        # against every other process meanwhile.
        first = os.path.join(scratch, "db0")
        make_database(builds[0][1], first, args.count, args.dim)
        servers = []
        for number, (name, module_dir) in enumerate(builds):
            database = os.path.join(scratch, f"db{number}")
            if number:
                shutil.copytree(first, database)
            servers.append(Server(module_dir, database))
            if not os.path.realpath(servers[-1].module).startswith(os.path.realpath(module_dir)):
                raise SystemExit(f"{name} imported {servers[-1].module}, not its own module")
        for round_number in range(args.rounds):
            turn = round_number % len(builds)
            order = list(range(turn, len(builds))) + list(range(turn))
            for call in CALLS:
                for number in order:
                    rates[builds[number][0]][call].append(servers[number].rate(call, args.seconds))
        for server in servers:
            server.close()
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    base_name = builds[0][0]
    print(f"Single-thread call rates from Python (calls/s), {args.count} vectors of {args.dim} floats, "
          f"{args.rounds} rounds of {args.seconds} s per call and build, builds taking turns")
    print("rate: median of the rounds, ± (max - min) / median; ratio: median of the rounds' ratios to "
          f"{base_name} [middle half]")
    header = f"{'call':<14}" + "".join(f"{name:>30}" for name, _ in builds)
    header += "".join(f"{name + ' / ' + base_name:>34}" for name, _ in builds[1:])
    print(header)
    for call in CALLS:
        line = f"{call:<14}"
        for name, _ in builds:
            values = rates[name][call]
            median = statistics.median(values)
            line += f"{median:>20,.0f} ±{100 * (max(values) - min(values)) / median:>5.1f}%  "
        for name, _ in builds[1:]:
            ratios = [mine / base for mine, base in zip(rates[name][call], rates[base_name][call])]
            low, high = quartiles(ratios)
            line += f"{statistics.median(ratios):>20.3f} [{low:.3f}, {high:.3f}]"
        print(line)


if __name__ == "__main__":
    main()
