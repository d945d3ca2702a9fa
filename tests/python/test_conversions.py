"""Vector arguments and results, QueryResult views, and the loading of NumPy."""
import gc
import os
import subprocess
import sys
import textwrap
import tracemalloc

import numpy as np
import pytest

import pykez

DIM = 4
VALUES = [0.1, -2.5, 3.0, 1e-3]


@pytest.fixture
def db(tmp_path):
    config = pykez.DatabaseConfig()
    config.path = tmp_path / "db"
    config.dimension = DIM
    config.metric = pykez.L2
    database = pykez.VectorDatabase(config)
    database.init()
    yield database
    del database
    gc.collect()


def stored_after_add(db, vector):
    return db.get_vector(db.add_vector(vector, pykez.Metadata()))


EXPECTED = np.array(VALUES, dtype=np.float32)
LONG = np.arange(2 * DIM, dtype=np.float32)


@pytest.mark.parametrize("vector, expected", [
    (EXPECTED, EXPECTED),
    (VALUES, EXPECTED),
    (tuple(VALUES), EXPECTED),
    (np.array(VALUES, dtype=np.float64), EXPECTED),  # rounded to float32
    (np.array([1, 2, 3, 4], dtype=np.int64), np.array([1, 2, 3, 4], np.float32)),
    ([True, False, True, True], np.array([1, 0, 1, 1], np.float32)),
    (LONG[::2], np.array([0, 2, 4, 6], np.float32)),  # strided view
    (EXPECTED[::-1], EXPECTED[::-1].copy()),  # reversed view
    (EXPECTED.astype(">f4"), EXPECTED),  # byte-swapped
    (np.broadcast_to(np.float32(5), (DIM,)), np.full(DIM, 5, np.float32)),  # zero stride
    (np.asfortranarray(EXPECTED), EXPECTED),
    (LONG.reshape(2, DIM)[1], LONG[DIM:]),  # a row of a matrix is one-dimensional
    (LONG.reshape(DIM, 2)[:, 0], np.array([0, 2, 4, 6], np.float32)),  # a column is strided
])
def test_vector_arguments_are_read_in_logical_order(db, vector, expected):
    result = stored_after_add(db, vector)
    assert result.dtype == np.float32
    np.testing.assert_array_equal(result, expected)


def test_strided_and_reversed_queries_match_their_contiguous_copies(db):
    rng = np.random.default_rng(3)
    for _ in range(20):
        db.add_vector(rng.standard_normal(DIM).astype(np.float32), pykez.Metadata())
    base = rng.standard_normal(3 * DIM).astype(np.float32)
    for view in (base[::3], base[DIM - 1::-1], base[:DIM].astype(">f4"), base[:DIM].astype(np.float64)):
        contiguous = np.ascontiguousarray(view, dtype=np.float32)
        got = [(hit.id, hit.distance) for hit in db.query_vector(view)]
        assert got == [(hit.id, hit.distance) for hit in db.query_vector(contiguous)]


WIDE = 1 << 16  # wide enough that a copy of the vector stands out of any other allocation


def misaligned(values):
    # A float32 view one byte into a buffer: contiguous and native, but reading
    # its elements through a float pointer would be undefined behaviour.
    raw = np.frombuffer(b"\0" + values.tobytes(), dtype=np.float32, offset=1, count=values.size)
    assert not raw.flags.aligned and raw.flags.c_contiguous
    return raw


@pytest.mark.parametrize("make, copied", [
    (lambda v: v, False),  # contiguous, aligned, native: read where it lies
    (lambda v: np.frombuffer(v.tobytes(), np.float32), False),  # read-only is fine too
    (misaligned, True),
    (lambda v: np.repeat(v, 2)[::2], True),
    (lambda v: v[::-1], True),
])
def test_only_contiguous_aligned_native_arrays_are_read_in_place(tmp_path, make, copied):
    config = pykez.DatabaseConfig()
    config.path = tmp_path / "db"
    config.dimension = WIDE
    db = pykez.VectorDatabase(config)
    db.init()
    values = np.linspace(-1, 1, WIDE, dtype=np.float32)
    vector = make(values)
    db.add_vector(values, pykez.Metadata())  # warm up: first-call allocations are not the vector's
    tracemalloc.start()
    try:
        tracemalloc.reset_peak()
        new_id = db.add_vector(vector, pykez.Metadata())
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert (peak >= vector.nbytes) is copied
    np.testing.assert_array_equal(db.get_vector(new_id), np.ascontiguousarray(vector))
    # The 2.6 GB vectors file is sparse: blocks only for the slots in use.
    assert os.stat(tmp_path / "db" / "vectors.bin").st_blocks * 512 < 64 << 20
    del db
    gc.collect()


def test_float64_is_rounded_to_float32(db):
    value = 0.1
    assert stored_after_add(db, np.full(DIM, value))[0] == np.float32(value)


@pytest.mark.parametrize("vector", [np.float32(1.0), np.zeros((1, DIM), np.float32), np.zeros((2, 2), np.float32),
                                    5.0, None, "1.5"])
def test_not_one_dimensional(db, vector):
    with pytest.raises(RuntimeError, match="^Expected 1D array$"):
        db.add_vector(vector, pykez.Metadata())
    with pytest.raises(RuntimeError, match="^Expected 1D array$"):
        db.query_vector(vector)
    assert len(db) == 0


@pytest.mark.parametrize("vector", ["abcd", ["a", "b", "c", "d"], [1.0, [2.0], 3.0, 4.0], object(), {"a": 1}])
def test_not_convertible(db, vector):
    with pytest.raises(TypeError):
        db.add_vector(vector, pykez.Metadata())
    with pytest.raises(TypeError):
        db.query_vector(vector)


@pytest.mark.parametrize("length", [0, DIM - 1, DIM + 1])
def test_wrong_length_reaches_the_dimension_check(db, length):
    with pytest.raises(RuntimeError, match="^Dimension mismatch$"):
        db.add_vector(np.zeros(length, np.float32), pykez.Metadata())
    with pytest.raises(RuntimeError, match="^Query dimension mismatch$"):
        db.query_vector(np.zeros(length, np.float32))


def test_an_array_too_long_for_a_32_bit_length_is_not_narrowed(tmp_path):
    # 2**32 + 1 floats would narrow to a length of 1: a database of dimension 1
    # must refuse the array instead of reading its first element as a vector.
    # The sparse file costs no memory: the array is refused before it is read.
    backing = tmp_path / "huge.f32"
    with open(backing, "wb") as file:
        file.truncate(4 * (2**32 + 1))
    huge = np.memmap(backing, dtype=np.float32, mode="r")
    assert huge.size == 2**32 + 1 and huge.flags.c_contiguous

    config = pykez.DatabaseConfig()
    config.path = tmp_path / "db"
    config.dimension = 1
    db = pykez.VectorDatabase(config)
    db.init()
    db.add_vector(np.ones(1, np.float32), pykez.Metadata())
    with pytest.raises(RuntimeError, match="^Dimension mismatch$"):
        db.add_vector(huge, pykez.Metadata())
    with pytest.raises(RuntimeError, match="^Query dimension mismatch$"):
        db.query_vector(huge)
    assert len(db) == 1 and db.add_vector(np.ones(1, np.float32), pykez.Metadata()) == 2
    del huge, db
    gc.collect()


@pytest.mark.parametrize("query, text", [
    ([0.25, 0, 0, 0], "<QueryResult id=1 score=0.750000>"),
    ([1.25, 0, 0, 0], "<QueryResult id=1 score=-0.250000>"),
    ([0, 0, 0, 0], "<QueryResult id=1 score=1.000000>"),
])
def test_query_result_repr(db, query, text):
    db.add_vector(np.zeros(DIM, np.float32), pykez.Metadata())
    (hit,) = db.query_vector(query)
    assert repr(hit) == text
    assert hit.score == np.float32(1) - np.float32(hit.distance)


def test_query_result_metadata_is_a_view_that_keeps_the_result_alive(db):
    md = pykez.Metadata()
    md.date, md.asset = "2024-05-06", "XAUUSD"
    db.add_vector(np.ones(DIM, np.float32), md)
    (hit,) = db.query_vector(np.ones(DIM, np.float32))
    hit.metadata.asset = "XAGUSD"
    assert hit.metadata.asset == "XAGUSD"
    assert db.get_metadata(1).asset == "XAUUSD"  # the result holds a copy of the stored record
    view = hit.metadata
    del hit
    gc.collect()
    assert (view.date, view.asset, view.type) == ("2024-05-06", "XAGUSD", pykez.Unknown)


def test_query_result_properties_are_read_only(db):
    db.add_vector(np.ones(DIM, np.float32), pykez.Metadata())
    (hit,) = db.query_vector(np.ones(DIM, np.float32))
    for name, value in (("score", 0.5), ("id", 3), ("distance", 0.1), ("metadata", None)):
        with pytest.raises(AttributeError):
            setattr(hit, name, value)
    assert hit.score == 1.0


def test_query_results_are_copies(db):
    db.add_vector(np.ones(DIM, np.float32), pykez.Metadata())
    (hit,) = db.query_vector(np.ones(DIM, np.float32))
    db.remove(1)
    assert hit.id == 1 and hit.metadata is not None


def run_python(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=60)


def test_numpy_is_loaded_by_the_first_array_conversion(tmp_path):
    result = run_python(f"""
        import sys
        import pykez
        config = pykez.DatabaseConfig()
        config.path = {str(tmp_path / "db")!r}
        config.dimension = 2
        db = pykez.VectorDatabase(config)
        db.init()
        assert db.get_vector(1) is None and db.find_by_date("x") == []
        assert "numpy" not in sys.modules, "loaded before any array"
        db.add_vector([1.0, 2.0], pykez.Metadata())
        assert "numpy" in sys.modules
        print(db.get_vector(1).tolist())
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "[1.0, 2.0]\n"


def test_missing_numpy_fails_the_array_call_each_time(tmp_path):
    result = run_python(f"""
        import sys
        sys.modules["numpy"] = None  # any import of numpy now fails
        import pykez
        config = pykez.DatabaseConfig()
        config.path = {str(tmp_path / "db")!r}
        config.dimension = 2
        db = pykez.VectorDatabase(config)
        db.init()
        for _ in range(2):
            try:
                db.add_vector([1.0, 2.0], pykez.Metadata())
            except ImportError as error:
                print("ImportError")
        del sys.modules["numpy"]
        print(db.add_vector([1.0, 2.0], pykez.Metadata()), len(db))
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "ImportError\nImportError\n1 1\n"
