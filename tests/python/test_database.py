"""DatabaseConfig, IndexStats, VectorDatabase and the two factories."""
import gc
import os
import pathlib
import pickle
import stat
import threading

import numpy as np
import pytest

import pykez
from pykez import DatabaseConfig, Metadata, QueryOptions, VectorDatabase

from handle_calls import EVERY_CALL, refusals

DIM = 8


def make_config(path, dimension=DIM, metric=pykez.Cosine):
    config = DatabaseConfig()
    config.path = path
    config.dimension = dimension
    config.metric = metric
    return config


def open_new(path, dimension=DIM, metric=pykez.Cosine):
    db = VectorDatabase(make_config(path, dimension, metric))
    db.init()
    return db


def record(date="2024-01-02", asset="XAUUSD", type_=pykez.Journal, bias="bullish"):
    md = Metadata()
    md.date, md.asset, md.type, md.bias = date, asset, type_, bias
    return md


def basis(i, dimension=DIM):
    vector = np.zeros(dimension, dtype=np.float32)
    vector[i % dimension] = 1.0
    vector[(i + 1) % dimension] = 0.1 * (i // dimension + 1)
    return vector


@pytest.fixture
def db(tmp_path):
    database = open_new(tmp_path / "db")
    yield database
    del database
    gc.collect()


class TestDatabaseConfig:
    def test_defaults(self):
        config = DatabaseConfig()
        assert config.path == pathlib.Path("") and isinstance(config.path, pathlib.Path)
        assert (config.dimension, config.metric, config.hnsw_m, config.hnsw_ef_construction,
                config.hnsw_ef_search, config.max_elements) == (512, pykez.Cosine, 16, 200, 50, 1_000_000)
        assert (config.text_model_path, config.image_model_path, config.vocab_path) == ("", "", "")
        assert (config.num_threads, config.memory_only, config.auto_sync) == (0, False, True)
        assert repr(config).startswith("<pykez.DatabaseConfig object at ")

    @pytest.mark.parametrize("value", ["/tmp/a b", b"/tmp/ab", pathlib.Path("/tmp/x/y"), pathlib.PurePosixPath("rel")])
    def test_path_takes_anything_path_like(self, value):
        config = DatabaseConfig()
        config.path = value
        expected = pathlib.Path(value.decode() if isinstance(value, bytes) else value)
        assert config.path == expected and isinstance(config.path, pathlib.Path)

    @pytest.mark.parametrize("name, value", [
        ("dimension", -1), ("dimension", 2**32), ("dimension", 8.0), ("hnsw_m", -1), ("hnsw_m", 1.5),
        ("max_elements", 2**64), ("num_threads", 2**31), ("num_threads", -2**31 - 1), ("metric", 1),
        ("metric", pykez.Chart), ("path", 5), ("path", "a\0b"), ("path", None), ("vocab_path", None),
    ])
    def test_assignments_that_do_not_convert(self, name, value):
        config = DatabaseConfig()
        before = getattr(config, name)
        with pytest.raises(TypeError):
            setattr(config, name, value)
        assert getattr(config, name) == before

    def test_range_limits_are_accepted(self):
        config = DatabaseConfig()
        config.dimension, config.num_threads, config.hnsw_m = 2**32 - 1, -2**31, 2**64 - 1
        assert (config.dimension, config.num_threads, config.hnsw_m) == (2**32 - 1, -2**31, 2**64 - 1)

    def test_invalid_utf8_model_path_fails_to_read(self):
        config = DatabaseConfig()
        config.text_model_path = b"\xfe"
        with pytest.raises(UnicodeDecodeError):
            config.text_model_path

    def test_constructor_copies_and_config_is_a_live_view(self, tmp_path):
        config = make_config(tmp_path / "db", dimension=512)
        db = VectorDatabase(config)
        config.dimension = 3
        assert db.config().dimension == 512
        view = db.config()
        view.hnsw_ef_search = 100
        assert db.config().hnsw_ef_search == 100 and view.hnsw_ef_search == 100
        assert config.hnsw_ef_search == 50

    def test_config_view_keeps_the_database_alive(self, tmp_path):
        db = open_new(tmp_path / "db")
        view = db.config()
        view.metric = pykez.L2
        metric = view.metric  # a member view of a member view
        del db
        gc.collect()
        assert view.dimension == DIM and metric == pykez.L2
        assert not (tmp_path / "db" / "index.hnsw").exists()  # still open, not yet closed
        del view
        gc.collect()
        assert metric == pykez.L2
        del metric
        gc.collect()
        assert (tmp_path / "db" / "index.hnsw").exists()  # closing synchronised it


class TestNotReady:
    def test_answers_as_empty_and_writes_nothing(self, tmp_path):
        db = VectorDatabase(make_config(tmp_path / "db"))
        assert db.is_ready() is False
        assert (db.size(), len(db), bool(db)) == (0, 0, False)
        assert db.get_metadata(1) is None and db.get_vector(1) is None
        assert db.find_by_date("2024-01-02") == [] and db.find_by_type(pykez.Journal) == []
        assert db.find_by_asset("XAUUSD") == [] and db.all_dates() == [] and db.count_by_type(pykez.Chart) == 0
        assert db.remove_by_date("2024-01-02") == 0  # a plain count, never an error
        db.optimize()
        for call in (lambda: db.add_vector(basis(0), record()), lambda: db.remove(1), db.sync,
                     lambda: db.query_vector(basis(0)), db.compact):
            with pytest.raises(RuntimeError):
                call()
        del db
        gc.collect()
        assert not (tmp_path / "db").exists()

    def test_init_makes_it_ready(self, tmp_path):
        db = VectorDatabase(make_config(tmp_path / "db"))
        db.init()
        assert db.is_ready()
        assert (tmp_path / "db" / "config.json").exists()

    def test_constructors_take_positional_arguments_only(self, tmp_path):
        with pytest.raises(TypeError):
            VectorDatabase(config=make_config(tmp_path))
        with pytest.raises(TypeError):
            VectorDatabase(None)
        with pytest.raises(TypeError, match=r"pykez\.IndexStats: No constructor defined!$"):
            pykez.IndexStats()


class TestLifecycle:
    def test_add_query_get_remove(self, db):
        assert [db.add_vector(basis(i), record()) for i in range(2)] == [1, 2]
        with pytest.raises(RuntimeError, match="^Dimension mismatch$"):
            db.add_vector(np.zeros(DIM + 1, np.float32), record())
        assert db.add_vector(basis(2), record(date="2024-01-03")) == 3
        assert (len(db), db.size(), bool(db)) == (3, 3, True)

        hits = db.query_vector(basis(1))
        assert hits[0].id == 2 and hits[0].score == pytest.approx(1.0, abs=1e-6)
        assert hits[0].metadata.date == "2024-01-02"
        with pytest.raises(RuntimeError, match="^Query dimension mismatch$"):
            db.query_vector(np.zeros(DIM - 1, np.float32))

        stored = db.get_vector(2)
        assert stored.dtype == np.float32 and stored.shape == (DIM,) and stored.flags.writeable
        np.testing.assert_array_equal(stored, basis(1))
        stored[:] = 7
        np.testing.assert_array_equal(db.get_vector(2), basis(1))

        db.remove(2)
        assert db.get_vector(2) is None and db.get_metadata(2) is None and len(db) == 2
        with pytest.raises(RuntimeError, match="^Vector ID not found$"):
            db.remove(2)
        assert db.get_vector(0) is None and db.get_vector(999) is None

    def test_add_vector_leaves_the_callers_record_alone(self, db):
        md = record()
        md.id = 99
        new_id = db.add_vector(basis(0), md)
        assert md.id == 99 and db.get_metadata(new_id).id == new_id and db.get_metadata(99) is None

    def test_look_ups_counts_and_removal_by_date(self, db):
        plan = [("2024-03-01", "XAUUSD", pykez.Journal), ("", "XAGUSD", pykez.Chart),
                ("2024-01-15", "XAUUSD", pykez.Chart), ("2024-03-01", "DXY", pykez.WeeklyRundown)]
        for i, (date, asset, type_) in enumerate(plan):
            db.add_vector(basis(i), record(date, asset, type_))
        assert db.all_dates() == ["2024-01-15", "2024-03-01"]
        assert sorted(md.id for md in db.find_by_date("2024-03-01")) == [1, 4]
        assert sorted(md.id for md in db.find_by_asset(b"XAUUSD")) == [1, 3]
        assert [md.id for md in db.find_by_type(pykez.WeeklyRundown)] == [4]
        assert (db.count_by_type(pykez.Chart), db.count_by_type(pykez.PreMarket)) == (2, 0)
        found = db.get_metadata(3)
        found.asset = "changed"  # a copy: the stored record stays
        assert db.get_metadata(3).asset == "XAUUSD"
        assert db.remove_by_date("2024-03-01") == 2 and db.remove_by_date("1999-01-01") == 0
        assert len(db) == 2 and db.find_by_date("2024-03-01") == []
        db.optimize()
        db.compact()

    def test_query_options_reach_the_database(self, db):
        for i in range(6):
            db.add_vector(basis(0) + 0.01 * i, record(date=f"2024-01-0{1 + i // 2}",
                                                        type_=pykez.Chart if i % 2 else pykez.Journal))
        assert {hit.metadata.type for hit in db.query_vector(basis(0), _options(type_filter=pykez.Chart))} == {
            pykez.Chart}
        dedup = db.query_vector(basis(0), _options(deduplicate_by_date=True))
        assert len({hit.metadata.date for hit in dedup}) == len(dedup) == 3
        assert all(hit.metadata is None for hit in db.query_vector(basis(0), _options(include_metadata=False)))
        assert len(db.query_vector(basis(0), _options(k=2))) == 2
        assert db.query_vector(basis(0), _options(k=0)) == []
        with pytest.raises(TypeError):
            db.query_vector(basis(0), None)
        with pytest.raises(TypeError):
            db.add_vector(basis(0), None)

    def test_stats(self, db):
        empty = db.stats()
        assert (empty.total_vectors, empty.dimension, empty.index_type) == (0, DIM, "HNSW")
        for i in range(5):
            db.add_vector(basis(i), record())
        stats = db.stats()
        assert empty.total_vectors == 0 and stats.total_vectors == 5  # snapshots
        assert repr(stats) == (f"<IndexStats vectors=5 dim={DIM} memory={stats.memory_usage_bytes >> 20}MB>")
        for name in ("total_vectors", "dimension", "memory_usage_bytes", "index_size_bytes", "index_type"):
            with pytest.raises(AttributeError):
                setattr(stats, name, 1)

    def test_empty_stats_repr(self, tmp_path):
        assert repr(pykez.create_selvane_db(str(tmp_path)).stats()) == "<IndexStats vectors=0 dim=512 memory=0MB>"

    def test_sync_and_reopen(self, tmp_path):
        path = tmp_path / "db"
        db = open_new(path)
        for i in range(20):
            db.add_vector(basis(i), record(date=f"2024-02-{1 + i:02d}"))
        before = [(hit.id, hit.score) for hit in db.query_vector(basis(3))]
        db.sync()
        assert (path / "index.hnsw").exists() and (path / "metadata.jsonl").exists()
        del db
        gc.collect()

        reopened = pykez.open_database(str(path))
        assert reopened.is_ready() and len(reopened) == 20 and reopened.config().dimension == DIM
        assert [(hit.id, hit.score) for hit in reopened.query_vector(basis(3))] == before
        assert reopened.get_metadata(4).date == "2024-02-04"
        np.testing.assert_array_equal(reopened.get_vector(4), basis(3))

    def test_export_training_data(self, db, tmp_path):
        db.add_vector(basis(0), record())
        out = tmp_path / "train.jsonl"
        db.export_training_data(str(out))
        assert out.read_text().startswith('{"asset":"XAUUSD","bias":"bullish","date":"2024-01-02","id":1,')
        db.export_training_data(bytes(out))
        with pytest.raises(TypeError):
            db.export_training_data(out)
        with pytest.raises(RuntimeError, match="^Failed to create output file$"):
            db.export_training_data(str(tmp_path / "missing" / "train.jsonl"))

    def test_export_to_a_fifo_without_a_reader_fails_at_once_and_blocks_nothing(self, db, tmp_path):
        db.add_vector(basis(0), record())
        fifo = tmp_path / "queue"
        os.mkfifo(fifo)
        raised = []

        def export():
            try:
                db.export_training_data(str(fifo))
            except Exception as error:  # judged on the test's own thread
                raised.append(error)

        worker = threading.Thread(target=export)
        worker.start()
        worker.join(timeout=10)
        if worker.is_alive():
            reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)  # releases the open, so the suite goes on
            worker.join()
            os.close(reader)
            pytest.fail("export to a FIFO without a reader blocked")
        assert [(type(error), str(error)) for error in raised] == [(RuntimeError, "Failed to create output file")]
        assert stat.S_ISFIFO(os.stat(fifo).st_mode)
        assert db.add_vector(basis(1), record()) == 2
        db.sync()
        assert len(db) == 2

    @pytest.mark.parametrize("id_", [-1, 2**64, 1.0, None, "1"])
    def test_ids_that_do_not_convert(self, db, id_):
        with pytest.raises(TypeError):
            db.get_vector(id_)
        with pytest.raises(TypeError):
            db.remove(id_)


def _options(**fields):
    options = QueryOptions()
    for name, value in fields.items():
        setattr(options, name, value)
    return options


class TestFactories:
    def test_create_selvane_db(self, tmp_path):
        db = pykez.create_selvane_db(path=str(tmp_path / "a"))
        assert db.is_ready() and db.config().dimension == 512 and db.config().path == tmp_path / "a"
        assert (tmp_path / "a" / "models").is_dir() and (tmp_path / "a" / "config.json").exists()
        assert pykez.create_selvane_db(bytes(tmp_path / "b")).is_ready()
        assert pykez.create_selvane_db(bytearray(bytes(tmp_path / "c"))).is_ready()
        with pytest.raises(TypeError):
            pykez.create_selvane_db(tmp_path / "d")
        with pytest.raises(TypeError):
            pykez.create_selvane_db()
        assert not (tmp_path / "d").exists()

    def test_open_database_without_configuration(self, tmp_path):
        with pytest.raises(RuntimeError, match="^Database not found at path$"):
            pykez.open_database(str(tmp_path / "nothing"))
        assert not (tmp_path / "nothing").exists()
        with pytest.raises(TypeError):
            pykez.open_database(tmp_path)

    @pytest.mark.parametrize("text", ["{not json", "[1, 2]", '{"dimension": "eight"}'])
    def test_malformed_configuration_file_raises_runtime_error(self, tmp_path, text):
        (tmp_path / "config.json").write_text(text)
        with pytest.raises(RuntimeError):
            pykez.open_database(str(tmp_path))

    def test_databases_cannot_be_pickled(self, db):
        with pytest.raises(TypeError):
            pickle.dumps(db)

    def test_docstrings(self):
        assert pykez.create_selvane_db.__doc__ == (
            "create_selvane_db(path: str) -> pykez.VectorDatabase\n\nCreate a new database optimized for Selvane\n")
        assert pykez.open_database.__doc__ == (
            "open_database(path: str) -> pykez.VectorDatabase\n\nOpen an existing database\n")


class TestRecordText:
    @pytest.mark.parametrize("field", ["date", "source_file", "asset", "bias"])
    def test_text_that_is_not_utf8_is_refused_and_nothing_is_stored(self, db, tmp_path, field):
        assert db.add_vector(basis(0), record()) == 1
        db.sync()
        stored = (tmp_path / "db" / "metadata.jsonl").read_bytes()
        md = record()
        setattr(md, field, b"2024-\xff")
        with pytest.raises(RuntimeError, match=f"^Metadata field '{field}' is not valid UTF-8$"):
            db.add_vector(basis(1), md)
        assert len(db) == 1 and db.get_metadata(2) is None
        assert db.all_dates() == ["2024-01-02"]
        assert (tmp_path / "db" / "metadata.jsonl").read_bytes() == stored
        assert db.add_vector(basis(1), record()) == 2  # the refusal took no id

    def test_text_beyond_ascii_is_kept_as_given(self, tmp_path):
        path = tmp_path / "db"
        db = open_new(path)
        md = record(date="2024-01-02", asset="Gold €")
        md.source_file = "journal-é.md"
        new_id = db.add_vector(basis(0), md)
        assert db.get_metadata(new_id).asset == "Gold €" and db.all_dates() == ["2024-01-02"]
        assert [found.id for found in db.find_by_asset("Gold €")] == [new_id]
        db.export_training_data(str(tmp_path / "train.jsonl"))
        assert '"asset":"Gold €"' in (tmp_path / "train.jsonl").read_text(encoding="utf-8")
        db.sync()
        del db
        gc.collect()
        reopened = pykez.open_database(str(path))
        kept = reopened.get_metadata(new_id)
        assert (kept.date, kept.asset, kept.source_file) == ("2024-01-02", "Gold €", "journal-é.md")


class TestEncoderOperations:
    TEXT_ADD = "Text encoding requires ONNX Runtime (KEZ_USE_ONNX_RUNTIME)"
    TEXT_QUERY = "Text query requires ONNX Runtime (KEZ_USE_ONNX_RUNTIME)"
    IMAGE_ADD = "Image encoding requires ONNX Runtime (KEZ_USE_ONNX_RUNTIME)"
    IMAGE_QUERY = "Image query requires ONNX Runtime (KEZ_USE_ONNX_RUNTIME)"

    @pytest.mark.parametrize("call, message", [
        (lambda db: db.add_text("gold rallies", record()), TEXT_ADD),
        (lambda db: db.add_text("gold rallies", pykez.Journal, "2024-01-02"), TEXT_ADD),
        (lambda db: db.add_text(text="gold", type=pykez.Journal, date="2024-01-02"), TEXT_ADD),
        (lambda db: db.add_text(text="gold", metadata=record()), TEXT_ADD),
        (lambda db: db.query_text("gold"), TEXT_QUERY),
        (lambda db: db.query_text("gold", _options(k=3)), TEXT_QUERY),
        (lambda db: db.search("gold"), TEXT_QUERY),
        (lambda db: db.search("gold", 3), TEXT_QUERY),
        (lambda db: db.add_image("charts/XAUUSD.png", record()), IMAGE_ADD),
        (lambda db: db.add_image("charts/XAUUSD.png"), IMAGE_ADD),
        (lambda db: db.add_image(b"charts/XAUUSD.png"), IMAGE_ADD),
        (lambda db: db.query_image("charts/XAUUSD.png"), IMAGE_QUERY),
    ])
    def test_messages(self, db, call, message):
        with pytest.raises(RuntimeError) as raised:
            call(db)
        assert str(raised.value) == message

    def test_failures_consume_no_id(self, db):
        with pytest.raises(RuntimeError):
            db.add_text("gold", record())
        assert db.add_vector(basis(0), record()) == 1

    @pytest.mark.parametrize("call", [
        lambda db: db.add_text("gold", "Journal", "2024-01-02"),
        lambda db: db.add_text("gold", 0, "2024-01-02"),
        lambda db: db.add_image(pathlib.Path("charts/XAUUSD.png")),
        lambda db: db.query_image(pathlib.Path("charts/XAUUSD.png")),
        lambda db: db.search("gold", -1),
        lambda db: db.search(None),
    ])
    def test_arguments_that_fit_no_signature(self, db, call):
        with pytest.raises(TypeError):
            call(db)

    def test_signatures(self):
        doc = VectorDatabase.add_text.__doc__
        assert "1. add_text(self: pykez.VectorDatabase, text: str, metadata: pykez.Metadata) -> int" in doc
        assert "2. add_text(self: pykez.VectorDatabase, text: str, type: pykez.DocumentType, date: str) -> int" in doc
        assert VectorDatabase.search.__doc__.startswith(
            "search(self: pykez.VectorDatabase, query: str, k: int = 10) -> list[pykez.QueryResult]")
        assert VectorDatabase.get_vector.__doc__.startswith("get_vector(self: pykez.VectorDatabase, id: int) -> object")
        assert VectorDatabase.add_vector.__doc__.startswith(
            "add_vector(self: pykez.VectorDatabase, vector: numpy.ndarray[numpy.float32], metadata: pykez.Metadata)")


class TestThreads:
    """The database calls run without the interpreter lock; the database's own lock orders them."""

    @staticmethod
    def run_together(work, count):
        import threading

        threads = [threading.Thread(target=work, args=(t,)) for t in range(count)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()

    def test_queries_from_threads_match_one_thread(self, tmp_path):
        db = open_new(tmp_path / "threads", dimension=16)
        data = np.random.default_rng(5).standard_normal((300, 16)).astype(np.float32)
        for i, vector in enumerate(data):
            db.add_vector(vector, record(date=f"2024-01-{1 + i % 28:02d}"))
        hits = lambda q: [(r.id, r.distance, r.metadata.date) for r in db.query_vector(q)]  # noqa: E731
        expected = [hits(q) for q in data[:60]]
        seen = [None] * 60

        def query(first):
            for i in range(first, 60, 4):
                seen[i] = hits(data[i])

        self.run_together(query, 4)
        assert seen == expected

    def test_adds_from_threads_hand_out_every_id_once(self, tmp_path):
        db = open_new(tmp_path / "adds", dimension=16)
        data = np.random.default_rng(6).standard_normal((200, 16)).astype(np.float32)
        added = [[] for _ in range(4)]

        def add(first):
            for i in range(first, 200, 4):
                added[first].append((db.add_vector(data[i], record()), i))

        self.run_together(add, 4)
        pairs = [pair for part in added for pair in part]
        assert sorted(id_ for id_, _ in pairs) == list(range(1, 201))
        for id_, i in pairs:
            assert np.array_equal(db.get_vector(id_), data[i])
        db.sync()
        del db
        gc.collect()
        assert len(pykez.open_database(str(tmp_path / "adds"))) == 200


class TestOneHandlePerDirectory:
    """Opening a directory again closes the earlier handle of this process instead of letting both write."""

    OPENED_AGAIN = "Database was opened again by another handle"

    def test_the_issue_sequence_loses_nothing_and_the_stale_handle_refuses(self, tmp_path):
        path = tmp_path / "db"
        a = open_new(path, dimension=4)
        a.sync()
        b = pykez.open_database(str(path))
        assert not a.is_ready() and b.is_ready()
        with pytest.raises(RuntimeError, match=f"^{self.OPENED_AGAIN}$"):
            a.add_vector(np.ones(4, np.float32), Metadata())
        assert b.add_vector(-np.ones(4, np.float32), Metadata()) == 1
        b.sync()
        del a, b
        gc.collect()
        assert np.array_equal(pykez.open_database(str(path)).get_vector(1), -np.ones(4, np.float32))

    def test_reopening_sees_unsynced_work_however_the_path_is_spelled(self, tmp_path):
        path = tmp_path / "db"
        (tmp_path / "side").mkdir()
        (tmp_path / "link").symlink_to(path, target_is_directory=True)
        db = open_new(path)
        for n, spelling in enumerate([tmp_path / "link", tmp_path / "side" / ".." / "db", str(path) + "/."]):
            db.add_vector(basis(n), record(date=f"2024-02-0{n + 1}"))
            again = pykez.open_database(str(spelling))
            assert not db.is_ready()
            assert len(again) == n + 1 and again.all_dates() == [f"2024-02-0{i + 1}" for i in range(n + 1)]
            db = again

    def test_every_method_of_a_closed_handle_raises_and_says_why(self, tmp_path):
        path = tmp_path / "db"
        old = open_new(path)
        old.add_vector(basis(0), record())
        new = pykez.open_database(str(path))
        assert refusals(old, basis(0), tmp_path) == {name: self.OPENED_AGAIN for name in EVERY_CALL}
        assert not (tmp_path / "out.jsonl").exists()
        assert old.is_ready() is False and repr(old).startswith("<pykez.VectorDatabase object at ")
        assert old.config().path == path  # its own settings, the way to open the directory again
        del old
        gc.collect()
        assert len(new) == 1 and new.get_metadata(1).date == "2024-01-02"

    def test_an_opening_that_fails_leaves_the_earlier_handle_open_and_usable(self, tmp_path):
        path = tmp_path / "db"
        db = open_new(path, dimension=DIM)
        db.add_vector(basis(0), record())
        with pytest.raises(RuntimeError, match="^Index dimension mismatch: file has 8 but config has 512$"):
            pykez.create_selvane_db(str(path))
        assert db.is_ready() and len(db) == 1 and db.add_vector(basis(1), record()) == 2
        db.sync()
        (path / "index.hnsw").write_bytes(b"damaged")
        with pytest.raises(RuntimeError):
            pykez.open_database(str(path))
        # The good index in memory is still there, and it is what reaches the disk.
        assert db.is_ready() and len(db) == 2
        np.testing.assert_array_equal(db.get_vector(2), basis(1))
        db.sync()
        del db
        gc.collect()
        assert len(pykez.open_database(str(path))) == 2

    def test_queries_on_other_threads_finish_or_fail_cleanly_while_the_directory_is_reopened(self, tmp_path):
        import threading

        path = tmp_path / "db"
        db = open_new(path, dimension=16)
        data = np.random.default_rng(7).standard_normal((200, 16)).astype(np.float32)
        for vector in data:
            db.add_vector(vector, record())
        outcomes, stop = [], threading.Event()

        def work(t):
            adding = t % 2 == 1
            while not stop.is_set():
                try:
                    if adding:
                        db.add_vector(data[t], record(date="2024-09-09"))
                    else:
                        db.query_vector(data[t])
                    outcomes.append("added" if adding else "queried")
                except RuntimeError as error:
                    outcomes.append(str(error))
                    if str(error) == self.OPENED_AGAIN:
                        return

        threads = [threading.Thread(target=work, args=(t,)) for t in range(4)]
        for thread in threads:
            thread.start()
        reopened = pykez.open_database(str(path))
        stop.set()
        for thread in threads:
            thread.join()
        assert set(outcomes) <= {"added", "queried", self.OPENED_AGAIN}
        # Every add that returned before the close reached the new handle.
        assert len(reopened) == 200 + outcomes.count("added")
        assert len(reopened.find_by_date("2024-09-09")) == outcomes.count("added")
