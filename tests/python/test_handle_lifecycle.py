"""A handle across fork, across reopening from other threads, and at interpreter exit.

Each scenario runs in a fresh interpreter, so that the child of a fork and the exit of an interpreter can
end the way a real program ends them (sys.exit, falling off the end, os._exit).
"""
import gc
import shutil
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import pykez
from handle_calls import EVERY_CALL

ANOTHER_PROCESS = "Database was opened in another process"
OPENED_AGAIN = "Database was opened again by another handle"
DIM = 4

# Shared by every scenario: `path` holds a database of dimension DIM, `vector(i)` is the i-th vector.
PRELUDE = textwrap.dedent(
    """
    import os, sys, time
    import numpy as np
    import pykez
    sys.path.insert(0, {tests!r})
    from handle_calls import refusals
    path = {path!r}

    def vector(i):
        return np.full({dim}, float(i), np.float32)

    class Turn:  # one process waits until the other gives it the turn (across a fork)

        def __init__(self):
            self.r, self.w = os.pipe()

        def give(self):
            os.write(self.w, b"x")

        def wait(self):
            os.read(self.r, 1)
    """
)


def run(script, tmp_path, timeout=60):
    """Runs the scenario; returns its standard output (it must exit with status 0)."""
    source = PRELUDE.format(tests=str(pytest_dir()), path=str(tmp_path / "db"), dim=DIM) + textwrap.dedent(script)
    done = subprocess.run([sys.executable, "-c", source], capture_output=True, text=True, timeout=timeout,
                          cwd=tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "Traceback" not in done.stderr and "terminate called" not in done.stderr, done.stderr
    return done.stdout


def pytest_dir():
    import pathlib

    return pathlib.Path(__file__).parent


def create(tmp_path):
    config = pykez.DatabaseConfig()
    config.path, config.dimension = tmp_path / "db", DIM
    db = pykez.VectorDatabase(config)
    db.init()
    del db
    gc.collect()


def stored_ids(tmp_path):
    db = pykez.open_database(str(tmp_path / "db"))
    ids = sorted(record.id for record in db.find_by_type(pykez.Unknown))
    assert len(db) == len(ids) and all(db.get_vector(i) is not None for i in ids)
    del db
    gc.collect()
    return ids


class TestFork:
    """The parent adds id 1 (unsynced), forks, adds id 2 and syncs; the child ends its own way."""

    CHILD_ENDINGS = {
        "sys.exit": "sys.exit(0)",
        "falling off the end": "pass",
        "os._exit": "os._exit(0)",
        "a query with another ef_search": """
            options = pykez.QueryOptions()
            options.ef_search = 99
            try:
                db.query_vector(vector(1), options)
            except RuntimeError as error:
                print(error)
            sys.exit(0)
        """,
    }

    @pytest.mark.parametrize("ending", CHILD_ENDINGS)
    def test_the_childs_copy_never_writes_the_parents_files(self, tmp_path, ending):
        create(tmp_path)
        script = (
            textwrap.dedent(
                """
                db = pykez.open_database(path)
                db.add_vector(vector(1), pykez.Metadata())
                go = Turn()
                pid = os.fork()
                if pid == 0:
                    go.wait()
                """
            )
            + textwrap.indent(textwrap.dedent(self.CHILD_ENDINGS[ending]), "    ")
            + textwrap.dedent(
                """
                else:
                    db.add_vector(vector(2), pykez.Metadata())
                    db.sync()
                    go.give()
                    os.waitpid(pid, 0)
                    del db
                """
            )
        )
        out = run(script, tmp_path)
        if ending == "a query with another ef_search":
            assert out.strip() == ANOTHER_PROCESS
        assert stored_ids(tmp_path) == [1, 2]

    def test_every_method_of_the_childs_copy_raises_and_the_child_may_open_the_directory_itself(self, tmp_path):
        create(tmp_path)
        out = run(
            """
            import pathlib
            db = pykez.open_database(path)
            db.add_vector(vector(1), pykez.Metadata())
            go, tried = Turn(), Turn()
            pid = os.fork()
            if pid == 0:
                outcomes = refusals(db, vector(1), pathlib.Path(path).parent)
                print(sorted(set(outcomes.values())), db.is_ready(), db.config().path == pathlib.Path(path))
                try:
                    pykez.open_database(path)
                except RuntimeError as error:
                    print(error, flush=True)
                tried.give()
                go.wait()  # the parent has closed the directory by now
                mine = pykez.open_database(path)
                print(len(mine), mine.add_vector(vector(3), pykez.Metadata()))
                sys.exit(0)
            db.add_vector(vector(2), pykez.Metadata())
            tried.wait()
            del db
            go.give()
            os.waitpid(pid, 0)
            """,
            tmp_path,
        )
        assert out.splitlines() == [f"['{ANOTHER_PROCESS}'] False True", "Database is locked by another process", "2 3"]
        assert stored_ids(tmp_path) == [1, 2, 3]

    def test_the_parent_closing_first_or_another_process_opening_the_directory_changes_nothing(self, tmp_path):
        create(tmp_path)
        run(
            """
            db = pykez.open_database(path)
            db.add_vector(vector(1), pykez.Metadata())
            go = Turn()
            pid = os.fork()
            if pid == 0:
                go.wait()
                sys.exit(0)
            db.add_vector(vector(2), pykez.Metadata())
            del db  # the parent leaves first ...
            again = pykez.open_database(path)  # ... and opens the directory anew
            again.add_vector(vector(3), pykez.Metadata())
            again.sync()
            go.give()
            os.waitpid(pid, 0)  # the child's copy held only id 1 and an index never saved
            """,
            tmp_path,
        )
        assert stored_ids(tmp_path) == [1, 2, 3]

    def test_a_daemonising_parent_leaves_the_child_to_open_the_directory_itself(self, tmp_path):
        create(tmp_path)
        # The interpreter that run() waits for leaves at once through os._exit; run() still returns only once
        # the daemon, which inherited its output pipes, has ended too.
        run(
            """
            db = pykez.open_database(path)
            db.add_vector(vector(1), pykez.Metadata())
            db.sync()
            if os.fork() != 0:
                os._exit(0)
            os.setsid()
            try:
                db.add_vector(vector(2), pykez.Metadata())
                raise AssertionError("the copy added a vector")
            except RuntimeError as error:
                assert str(error) == "Database was opened in another process", error
            deadline = time.monotonic() + 30
            while True:
                try:
                    mine = pykez.open_database(path)
                    break
                except RuntimeError as error:
                    assert str(error) == "Database is locked by another process", error
                    assert time.monotonic() < deadline
                    time.sleep(0.01)
            assert len(mine) == 1 and mine.add_vector(vector(2), pykez.Metadata()) == 2
            """,
            tmp_path,
        )
        assert stored_ids(tmp_path) == [1, 2]


class TestReopenFromOtherThreads:
    def test_init_of_a_closed_handle_while_its_calls_run_on_other_threads(self, tmp_path):
        create(tmp_path)
        db = pykez.open_database(str(tmp_path / "db"))
        data = np.random.default_rng(3).standard_normal((50, DIM)).astype(np.float32)
        for row in data:
            db.add_vector(row, pykez.Metadata())
        added, unexpected, stop = [], [], threading.Event()

        def work(t):
            while not stop.is_set():
                try:
                    if t % 2:
                        added.append(db.add_vector(data[t], pykez.Metadata()))
                    else:
                        db.query_vector(data[t])
                        len(db)
                        db.find_by_type(pykez.Unknown)
                except RuntimeError as error:
                    if str(error) != OPENED_AGAIN:
                        unexpected.append(str(error))

        threads = [threading.Thread(target=work, args=(t,)) for t in range(4)]
        for thread in threads:
            thread.start()
        for _ in range(30):
            other = pykez.open_database(str(tmp_path / "db"))
            db.init()  # closes `other` and opens the directory again under the busy handle
            assert not other.is_ready() and db.is_ready()
            del other
        stop.set()
        for thread in threads:
            thread.join()
        assert unexpected == []
        assert len(db) == 50 + len(added) and len(set(added)) == len(added)
        del db
        gc.collect()


    def test_a_look_up_on_a_state_closed_meanwhile_raises_instead_of_answering_empty(self, tmp_path):
        create(tmp_path)
        db = pykez.open_database(str(tmp_path / "db"))
        record = pykez.Metadata()
        record.type, record.date, record.asset = pykez.Chart, "2024-08-08", "XAUUSD"
        for i in range(20):
            db.add_vector(np.full(DIM, float(i + 1), np.float32), record)
        look_ups = {  # each answer, reduced to the number of records it saw
            "find_by_date": lambda: len(db.find_by_date("2024-08-08")),
            "find_by_asset": lambda: len(db.find_by_asset("XAUUSD")),
            "find_by_type": lambda: len(db.find_by_type(pykez.Chart)),
            "count_by_type": lambda: db.count_by_type(pykez.Chart),
            "all_dates": lambda: 20 * len(db.all_dates()),
            "len": lambda: len(db),
            "get_metadata": lambda: 20 * (db.get_metadata(20) is not None),
        }
        answers, stop = [], threading.Event()

        def look(names):
            while not stop.is_set():
                for name in names:
                    try:
                        answers.append((name, look_ups[name]()))
                    except RuntimeError as error:
                        answers.append((name, str(error)))

        names = sorted(look_ups)
        readers = [threading.Thread(target=look, args=(names[t::3],)) for t in range(3)]
        for reader in readers:
            reader.start()
        for _ in range(300):
            other = pykez.open_database(str(tmp_path / "db"))
            db.init()  # closes `other` and opens the directory again under the busy handle
            del other
        stop.set()
        for reader in readers:
            reader.join()
        assert {answer for _, answer in answers} <= {20, OPENED_AGAIN}
        assert {name for name, _ in answers} == set(look_ups)
        del db
        gc.collect()

    def test_remove_by_date_on_a_state_closed_meanwhile_raises_instead_of_answering_0(self, tmp_path):
        # One thread adds a record and removes its date, over and over, on one handle that the main thread
        # keeps opening again. A call that answers found the record it added; one that raised removed nothing.
        create(tmp_path)
        db = pykez.open_database(str(tmp_path / "db"))
        record = pykez.Metadata()
        record.date = "2024-05-05"
        counts, unexpected, stop = {"added": 0, "reported": 0, "zero": 0}, [], threading.Event()

        def add_and_remove():
            while not stop.is_set():
                try:
                    db.add_vector(np.ones(DIM, np.float32), record)
                    counts["added"] += 1
                    removed = db.remove_by_date(record.date)
                    counts["reported"] += removed
                    counts["zero"] += removed == 0
                except RuntimeError as error:
                    if str(error) != OPENED_AGAIN:
                        unexpected.append(str(error))

        worker = threading.Thread(target=add_and_remove)
        worker.start()
        deadline = time.monotonic() + 30
        while counts["added"] < 1000 and time.monotonic() < deadline:
            other = pykez.open_database(str(tmp_path / "db"))
            db.init()  # closes `other` and opens the directory again under the busy handle
            del other
        stop.set()
        worker.join()
        assert unexpected == [] and counts["reported"] > 0
        assert counts["zero"] == 0, f"{counts['zero']} calls answered 0 for a record that was there"
        assert counts["added"] - len(db.find_by_date(record.date)) == counts["reported"]
        del db
        gc.collect()

    def test_remove_by_date_reports_every_removal_while_the_directory_is_opened_again(self, tmp_path):
        # One thread adds five records and removes them by date, over and over, on whichever handle is
        # current; another opens the directory again every 10 ms. Whatever call a reopening cuts short,
        # the counts that remove_by_date returned add up to the records that are gone.
        create(tmp_path)
        current = [pykez.open_database(str(tmp_path / "db"))]
        counts, unexpected, stop = {"added": 0, "reported": 0}, [], threading.Event()
        record = pykez.Metadata()
        record.date = "2024-03-03"

        def add_and_remove():
            while not stop.is_set():
                handle = current[0]
                try:
                    for _ in range(5):
                        handle.add_vector(np.ones(DIM, np.float32), record)
                        counts["added"] += 1
                    counts["reported"] += handle.remove_by_date(record.date)
                except RuntimeError as error:
                    if str(error) != OPENED_AGAIN:
                        unexpected.append(str(error))

        worker = threading.Thread(target=add_and_remove)
        worker.start()
        for _ in range(200):
            time.sleep(0.01)
            current[0] = pykez.open_database(str(tmp_path / "db"))
        stop.set()
        worker.join()
        assert unexpected == [] and counts["reported"] > 0
        assert counts["added"] - len(current[0].find_by_date(record.date)) == counts["reported"]
        del current
        gc.collect()


# What each call of EVERY_CALL does on a handle, outside teardown: "answered" or the message it raised.
def outcome(call, db, tmp):
    try:
        call(db, np.full(DIM, 1.0, np.float32), tmp)
        return "answered"
    except RuntimeError as error:
        return str(error)


def add_one_record(tmp_path):
    db = pykez.open_database(str(tmp_path / "db"))
    db.add_vector(np.full(DIM, 1.0, np.float32), pykez.Metadata())
    del db
    gc.collect()


class TestExit:
    # The call runs from the __del__ of a global, which runs while the interpreter tears its modules down.
    TEARDOWN = """
        import pathlib
        from handle_calls import EVERY_CALL

        class Journal:
            def __init__(self, db):
                self.db = db

            def __del__(self):
                try:
                    EVERY_CALL[{name!r}](self.db, vector(1), pathlib.Path(path).parent)
                    os.write(1, b"answered\\n")
                except RuntimeError as error:
                    os.write(1, f"{{error}}\\n".encode())

        config = pykez.DatabaseConfig()
        config.path, config.dimension = path, {dim}
        journal = Journal(pykez.open_database(path) if {opened} else pykez.VectorDatabase(config))
        """

    @pytest.mark.parametrize("opened", [True, False], ids=["open", "never opened"])
    @pytest.mark.parametrize("name", sorted(EVERY_CALL))
    def test_each_call_from_a_del_at_teardown_answers_as_it_does_before(self, tmp_path, name, opened):
        create(tmp_path)
        add_one_record(tmp_path)
        (tmp_path / "copy").mkdir()
        shutil.copytree(tmp_path / "db", tmp_path / "copy" / "db")
        out = run(self.TEARDOWN.format(name=name, dim=DIM, opened=opened), tmp_path, timeout=20)
        # The same call on a handle in the same state, in this process.
        config = pykez.DatabaseConfig()
        config.path, config.dimension = tmp_path / "copy" / "db", DIM
        db = pykez.open_database(str(config.path)) if opened else pykez.VectorDatabase(config)
        assert out.splitlines() == [outcome(EVERY_CALL[name], db, tmp_path / "copy")]
        del db
        gc.collect()

    def test_adds_syncs_and_openings_at_teardown_are_kept(self, tmp_path):
        create(tmp_path)
        (tmp_path / "other").mkdir()
        run(
            """
            class Journal:  # a wrapper that syncs on destruction
                def __init__(self):
                    self.db = pykez.open_database(path)

                def __del__(self):
                    self.db.add_vector(vector(2), pykez.Metadata())
                    self.db.sync()
                    other = pykez.open_database(path + "/../other/db")
                    other.add_vector(vector(9), pykez.Metadata())

            journal = Journal()
            journal.db.add_vector(vector(1), pykez.Metadata())
            config = pykez.DatabaseConfig()
            config.path, config.dimension = path + "/../other/db", 4
            made = pykez.VectorDatabase(config)
            made.init()
            del made
            """,
            tmp_path,
            timeout=20,
        )
        assert stored_ids(tmp_path) == [1, 2]
        other = pykez.open_database(str(tmp_path / "other" / "db"))
        assert len(other) == 1
        del other
        gc.collect()

    def test_daemon_threads_inside_calls_at_exit_neither_abort_nor_lose_adds(self, tmp_path):
        create(tmp_path)
        out = run(
            """
            import daemon_calls
            db = pykez.open_database(path)

            class Journal:  # the exiting thread keeps using the database during teardown
                def __init__(self, db):
                    self.db = db

                def __del__(self):
                    self.db.add_vector(vector(-1), pykez.Metadata())
                    os.write(1, f"teardown {len(self.db) > 100}\\n".encode())

            for i in range(100):
                db.add_vector(vector(i), pykez.Metadata())
            journal = Journal(db)
            daemon_calls.start(db, len(vector(0)), 8)
            time.sleep(0.2)
            print("exiting", flush=True)
            """,
            tmp_path,
            timeout=30,
        )
        # The daemon threads never came back to the interpreter once the exit had begun.
        assert out.splitlines() == ["exiting", "teardown True"]
        # The 101 adds of the main thread and every add of a daemon thread that returned.
        assert len(stored_ids(tmp_path)) >= 101

    def test_a_handle_that_is_never_destroyed_is_synchronised_at_exit(self, tmp_path):
        create(tmp_path)
        run(
            """
            import ctypes, threading
            db = pykez.open_database(path)
            db.add_vector(vector(1), pykez.Metadata())
            ctypes.pythonapi.Py_IncRef(ctypes.py_object(db))  # a leaked reference: no destructor ever runs

            class Journal:  # its add comes after the exit hook has synchronised
                def __del__(self):
                    db.add_vector(vector(2), pykez.Metadata())

            journal = Journal()
            """,
            tmp_path,
        )
        assert stored_ids(tmp_path) == [1, 2]


class TestExitFunctionsThatWaitForThreads:
    """Exit-time code hands the last adds to another thread and waits for it; the process ends with both."""

    # `{early}` runs before pykez is imported: exit functions registered then run after the module's own.
    SCRIPT = """
        import atexit, os, queue, sys, threading, weakref
        import numpy as np
        path = {path!r}
        {early}
        import pykez
        {late}
        db = pykez.open_database(path)

        def vector(i):
            return np.full({dim}, float(i), np.float32)

        def add_and_query(i):
            db.add_vector(vector(i), pykez.Metadata())
            assert db.query_vector(vector(i))

        def in_a_thread(*ids):
            for i in ids:
                worker = threading.Thread(target=add_and_query, args=(i,))
                worker.start()
                worker.join()

        work = queue.Queue()

        def serve():  # a daemon worker that runs what it is given until it gets None
            for i in iter(work.get, None):
                add_and_query(i)

        def stop_the_worker():
            work.put(2)
            work.put(None)
            server.join()

        server = threading.Thread(target=serve, daemon=True)
        server.start()
        {main}
        """

    KEEPER = "keeper = type('Keeper', (), {})()"
    CASES = {
        "an atexit hook registered before the import": ("atexit.register(lambda: in_a_thread(1, 2))", "", ""),
        "an atexit hook registered after the import": ("", "atexit.register(lambda: in_a_thread(1, 2))", ""),
        "an atexit hook that stops a queue's daemon worker": ("atexit.register(lambda: stop_the_worker())", "",
                                                              "work.put(1)"),
        "a weakref.finalize callback made before the import": (
            f"{KEEPER}; weakref.finalize(keeper, lambda: in_a_thread(1, 2))", "", ""),
        "a weakref.finalize callback made after an earlier one": (
            f"{KEEPER}; weakref.finalize(keeper, print)", "", "weakref.finalize(keeper, lambda: in_a_thread(1, 2))"),
        # Running the exit functions by hand is no exit: threads go on working, and the adds are kept.
        "exit functions run by hand before the adds": ("", "", "atexit._run_exitfuncs(); in_a_thread(1, 2)"),
    }

    @pytest.mark.parametrize("case", CASES)
    def test_the_exit_waits_for_them_and_keeps_their_adds(self, tmp_path, case):
        create(tmp_path)
        early, late, main = self.CASES[case]
        source = textwrap.dedent(self.SCRIPT).format(path=str(tmp_path / "db"), dim=DIM, early=early, late=late,
                                                     main=main)
        done = subprocess.run([sys.executable, "-c", source], capture_output=True, text=True, timeout=30,
                              cwd=tmp_path)
        assert done.returncode == 0 and "Traceback" not in done.stderr, done.stdout + done.stderr
        assert stored_ids(tmp_path) == [1, 2]

    @pytest.mark.parametrize("kind", ["query_vector", "find_by_date", "add_vector"])
    def test_a_child_forked_while_a_thread_is_inside_a_call_exits_normally(self, tmp_path, kind):
        create(tmp_path)
        out = run(
            f"""
            import threading
            db = pykez.open_database(path)
            db.add_vector(vector(1), pykez.Metadata())
            calls = {{"query_vector": lambda: db.query_vector(vector(1)),
                     "find_by_date": lambda: db.find_by_date(""),
                     "add_vector": lambda: db.add_vector(vector(2), pykez.Metadata())}}
            stop = threading.Event()

            def call_without_pause():
                while not stop.is_set():
                    calls[{kind!r}]()

            threading.Thread(target=call_without_pause).start()
            time.sleep(0.05)
            hung = 0
            for _ in range(6):
                pid = os.fork()
                if pid == 0:
                    sys.exit(0)  # runs the child's exit functions
                deadline = time.monotonic() + 10
                while os.waitpid(pid, os.WNOHANG) == (0, 0):
                    if time.monotonic() > deadline:
                        hung += 1
                        os.kill(pid, 9)
                        os.waitpid(pid, 0)
                        break
                    time.sleep(0.005)
                time.sleep(0.01)
            stop.set()
            print("hung", hung)
            """,
            tmp_path,
            timeout=120,
        )
        assert out.split() == ["hung", "0"]


class TestMultiprocessingWorkers:
    """A worker's own database keeps every add when multiprocessing ends the worker normally."""

    SCENARIO = """
        import multiprocessing
        import daemon_calls  # the workers find the test modules too

        worker_db = None

        def open_in_worker(directory):
            global worker_db
            worker_db = pykez.open_database(directory)

        def add(i):
            worker_db.add_vector(vector(i), pykez.Metadata())
            return i

        def target(directory):
            open_in_worker(directory)
            for i in range(40):
                add(i)

        if __name__ == "__main__":
            context = multiprocessing.get_context({method!r})
            if {use_pool}:
                pool = context.Pool(1, initializer=open_in_worker, initargs=(path,))
                assert pool.map(add, range(40)) == list(range(40))
                pool.close()
                pool.join()
            else:
                worker = context.Process(target=target, args=(path,))
                worker.start()
                worker.join()
                assert worker.exitcode == 0
        """

    @pytest.mark.parametrize("use_pool", [False, True], ids=["process", "pool"])
    @pytest.mark.parametrize("method", ["fork", "forkserver", "spawn"])
    def test_adds_of_a_worker_that_ends_normally_are_kept(self, tmp_path, method, use_pool):
        create(tmp_path)
        script = tmp_path / "scenario.py"  # spawned workers import the main module from its file
        script.write_text(
            PRELUDE.format(tests=str(pytest_dir()), path=str(tmp_path / "db"), dim=DIM)
            + textwrap.dedent(self.SCENARIO.format(method=method, use_pool=use_pool))
        )
        done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=60,
                              cwd=tmp_path)
        assert done.returncode == 0 and "Traceback" not in done.stderr, done.stdout + done.stderr
        assert stored_ids(tmp_path) == list(range(1, 41))
