"""A call that waits (for the database's lock, for another handle's opening, for the files) lets every
other Python thread run meanwhile.

A ticker thread sleeps 5 ms in a loop and records the longest time between two of its wakes. Each
scenario runs in a fresh interpreter, so that a hang fails its test by the subprocess's timeout, on a
copy of one saved database big enough that a sync and an opening take a good while. It first times the
slow work alone, then does it again while the call under test runs, and the ticker's longest gap must
stay below half that time (it is some 10 ms when nothing stops it). Where the call under test waits
for work on another thread, its longest call must have lasted a good part of that work, so that a
scenario that missed the wait cannot pass.
"""
import json
import shutil
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import pykez

DIM = 128
# The slow work takes at least this long alone, on any machine: the database grows until its sync does.
SLOW = 0.2
FIRST_COUNT, MOST_VECTORS = 40_000, 320_000

PRELUDE = textwrap.dedent(
    """
    import json, threading, time
    import numpy as np
    import pykez

    path, dim = {path!r}, {dim}
    record = pykez.Metadata()

    def vector(i):
        return np.full(dim, float(i), np.float32)

    def timed(call):
        start = time.perf_counter()
        call()
        return time.perf_counter() - start

    class Ticker(threading.Thread):
        def __init__(self):
            super().__init__(daemon=True)
            self.longest, self.halt = 0.0, threading.Event()

        def run(self):
            last = time.perf_counter()
            while not self.halt.is_set():
                time.sleep(0.005)
                now = time.perf_counter()
                self.longest, last = max(self.longest, now - last), now

        def __enter__(self):
            self.start()
            time.sleep(0.05)
            return self

        def __exit__(self, *exc):
            self.halt.set()
            self.join()

    def report(**measures):
        print(json.dumps(measures))
    """
)


def scenario(script, database):
    """Runs the scenario on `database`; returns what it reported (it must exit with status 0)."""
    source = PRELUDE.format(path=str(database), dim=DIM) + textwrap.dedent(script)
    done = subprocess.run([sys.executable, "-c", source], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


@pytest.fixture(scope="module")
def saved_database(tmp_path_factory):
    """A saved database whose sync, once a vector was added, takes at least SLOW seconds."""
    path = tmp_path_factory.mktemp("saved") / "db"
    config = pykez.DatabaseConfig()
    config.path, config.dimension, config.hnsw_m, config.hnsw_ef_construction = path, DIM, 4, 8
    db = pykez.VectorDatabase(config)
    db.init()
    rng, record, count = np.random.default_rng(5), pykez.Metadata(), 0
    target = FIRST_COUNT
    while True:
        for row in rng.standard_normal((target - count, DIM), dtype=np.float32):
            db.add_vector(row, record)
        count = target
        db.sync()
        db.add_vector(rng.standard_normal(DIM, dtype=np.float32), record)
        count += 1
        start = time.perf_counter()
        db.sync()
        if time.perf_counter() - start >= SLOW or count >= MOST_VECTORS:
            break
        target = 2 * (count - 1)
    del db
    return path


@pytest.fixture
def database(saved_database, tmp_path):
    copy = tmp_path / "db"
    shutil.copytree(saved_database, copy)
    return copy


def assert_others_ran(measures, slow):
    # The slow work must really be slow here, or the bound below would prove nothing.
    assert measures[slow] >= SLOW / 2, measures
    assert measures["longest_gap"] < measures[slow] / 2, measures


LOOK_UPS = {
    "len": "len(db)",
    "size": "db.size()",
    "get_vector": "db.get_vector(1)",
    "get_metadata": "db.get_metadata(1)",
    "stats": "db.stats()",
}


@pytest.mark.parametrize("look_up", LOOK_UPS)
def test_a_look_up_waiting_for_another_threads_sync(database, look_up):
    measures = scenario(
        f"""
        db = pykez.open_database(path)
        db.add_vector(vector(1), record)
        sync_alone = timed(db.sync)
        stop = threading.Event()

        def sync_over_and_over():
            while not stop.is_set():
                db.add_vector(vector(2), record)
                db.sync()

        with Ticker() as ticker:
            syncer = threading.Thread(target=sync_over_and_over)
            syncer.start()
            longest_call, until = 0.0, time.perf_counter() + max(1.0, 4 * sync_alone)
            while time.perf_counter() < until:
                longest_call = max(longest_call, timed(lambda: {LOOK_UPS[look_up]}))
            stop.set()
            syncer.join()
        report(sync_alone=sync_alone, longest_call=longest_call, longest_gap=ticker.longest)
        """,
        database,
    )
    assert_others_ran(measures, "sync_alone")
    assert measures["longest_call"] > measures["sync_alone"] / 2, measures  # it did wait for a sync


def test_init_of_a_saved_database(database):
    measures = scenario(
        """
        def handle():
            config = pykez.DatabaseConfig()
            config.path, config.dimension, config.hnsw_m = path, dim, 4
            return pykez.VectorDatabase(config)

        first = handle()
        init_alone = timed(first.init)
        del first
        db = handle()
        with Ticker() as ticker:
            init_time = timed(db.init)
        report(init_alone=init_alone, init_time=init_time, longest_gap=ticker.longest, size=len(db))
        """,
        database,
    )
    assert_others_ran(measures, "init_alone")
    assert measures["size"] > 0, measures


def test_dropping_a_handle_whose_sync_is_slow(database):
    measures = scenario(
        """
        import gc
        db = pykez.open_database(path)
        before = len(db)
        db.add_vector(vector(1), record)
        sync_alone = timed(db.sync)
        db.add_vector(vector(2), record)
        with Ticker() as ticker:
            start = time.perf_counter()
            del db
            drop_time = time.perf_counter() - start
        gc.collect()
        report(sync_alone=sync_alone, drop_time=drop_time, longest_gap=ticker.longest,
               added=len(pykez.open_database(path)) - before)
        """,
        database,
    )
    assert_others_ran(measures, "sync_alone")
    assert measures["drop_time"] > measures["sync_alone"] / 2, measures  # the drop synchronised
    assert measures["added"] == 2, measures


def test_len_while_another_thread_opens_the_directory_again(database):
    measures = scenario(
        """
        earlier = pykez.open_database(path)
        start = time.perf_counter()
        db = pykez.open_database(path)  # closes `earlier`
        open_alone = time.perf_counter() - start
        del earlier
        opened = threading.Event()

        def open_again():
            global again
            again = pykez.open_database(path)
            opened.set()

        with Ticker() as ticker:
            opener = threading.Thread(target=open_again)
            longest_call, refusal = 0.0, None
            opener.start()
            while refusal is None:
                start = time.perf_counter()
                try:
                    len(db)
                except RuntimeError as error:
                    refusal = str(error)
                longest_call = max(longest_call, time.perf_counter() - start)
            opener.join()
        report(open_alone=open_alone, longest_call=longest_call, longest_gap=ticker.longest, refusal=refusal)
        """,
        database,
    )
    assert_others_ran(measures, "open_alone")
    assert measures["refusal"] == "Database was opened again by another handle", measures
    assert measures["longest_call"] > measures["open_alone"] / 4, measures  # it waited for the opening
