"""What a hostile environment does to a database: other processes, odd paths, odd files."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import pykez

HOLDER = """
import sys, pykez
db = pykez.create_selvane_db(sys.argv[1])
print("ready", flush=True)
sys.stdin.readline()
"""


@pytest.fixture
def holder(tmp_path):
    """Another process that keeps a database open until told to stop."""
    path = str(tmp_path / "db")
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(HOLDER), path], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
    assert child.stdout.readline() == "ready\n"
    yield path, child
    if child.poll() is None:
        child.communicate("stop\n", timeout=30)


def test_database_open_in_another_process_is_refused_untouched(holder):
    path, child = holder
    before = {name: os.stat(os.path.join(path, name)).st_mtime_ns for name in os.listdir(path)}
    for attempt in (lambda: pykez.open_database(path), lambda: pykez.create_selvane_db(path)):
        with pytest.raises(RuntimeError, match="^Database is locked by another process$"):
            attempt()
    assert {name: os.stat(os.path.join(path, name)).st_mtime_ns for name in os.listdir(path)} == before

    child.communicate("stop\n", timeout=30)
    db = pykez.open_database(path)
    assert db.size() == 0


def test_handles_in_one_process_share_the_directory(tmp_path):
    path = str(tmp_path / "db")
    db = pykez.create_selvane_db(path)
    db.add_vector(np.ones(512, dtype=np.float32), pykez.Metadata())
    db.sync()
    db = pykez.open_database(path)  # the old handle is still alive while this one opens
    assert db.size() == 1
    second = pykez.open_database(path)
    assert second.size() == 1


@pytest.mark.parametrize("factory", [pykez.open_database, pykez.create_selvane_db])
def test_path_with_a_nul_byte_is_refused_before_any_file_access(tmp_path, factory):
    cut = tmp_path / "db"
    pykez.create_selvane_db(str(cut))  # where the cut path is a database, it must still not be opened
    for path in (str(cut) + "\0tail", (str(tmp_path / "new") + "\0x").encode()):
        with pytest.raises(RuntimeError, match="^Path contains a NUL byte$"):
            factory(path)
    assert not (tmp_path / "new").exists()


@pytest.mark.parametrize("call", [
    lambda db, path: pykez.BM25Engine().save(path),
    lambda db, path: pykez.SelvaneIngest(db).ingest_journal(path),
    lambda db, path: pykez.SelvaneIngest(db).ingest_report(path),
    lambda db, path: pykez.SelvaneIngest(db).ingest_chart(path),
    lambda db, path: db.export_training_data(path),
], ids=["BM25Engine.save", "ingest_journal", "ingest_report", "ingest_chart", "export_training_data"])
def test_nul_byte_in_a_file_path_is_refused_before_any_file_access(tmp_path, monkeypatch, call):
    monkeypatch.chdir(tmp_path)  # whatever a save might log lands here
    db = pykez.create_selvane_db(str(tmp_path / "db"))
    cut = tmp_path / "Daily_Journal_2024-06-03.md"  # what the system would see: it must stay unread and unchanged
    cut.write_bytes(b"# Journal\nGold 2400\n")
    for path in (str(cut) + "\0junk", os.fsencode(cut) + b"\0junk"):
        with pytest.raises(RuntimeError, match="^Path contains a NUL byte$"):
            call(db, path)
    assert cut.read_bytes() == b"# Journal\nGold 2400\n"
    assert sorted(os.listdir(tmp_path)) == ["Daily_Journal_2024-06-03.md", "db"]


def test_output_folder_with_a_nul_byte_does_not_convert(tmp_path):
    config = pykez.IngestConfig()
    config.selvane_output = tmp_path
    with pytest.raises(TypeError):
        config.selvane_output = str(tmp_path) + "\0junk"
    assert config.selvane_output == tmp_path


def test_config_file_that_is_not_utf8_says_so(tmp_path):
    pykez.create_selvane_db(str(tmp_path))
    (tmp_path / "config.json").write_bytes(b'{"dimension": 8, "note": "\\xff"}'.replace(b"\\xff", b"\xff"))
    with pytest.raises(RuntimeError, match="^Invalid config file: not valid UTF-8$"):
        pykez.open_database(str(tmp_path))


@pytest.mark.parametrize("text", ['{"dimension": 4294967300}', '{"dimension": true}', '{"hnsw_m": -1}'])
def test_settings_that_do_not_fit_are_refused_and_not_rewritten(tmp_path, text):
    pykez.create_selvane_db(str(tmp_path))
    (tmp_path / "config.json").write_text(text)
    with pytest.raises(RuntimeError, match="^Invalid config file$"):
        pykez.open_database(str(tmp_path))
    assert (tmp_path / "config.json").read_text() == text


@pytest.mark.parametrize("metric", [99, 4, -1])
def test_unknown_metric_in_the_config_file_is_refused_and_named(tmp_path, metric):
    pykez.create_selvane_db(str(tmp_path / "db"))
    (tmp_path / "db" / "index.hnsw").unlink()  # so that only "config.json" can refuse
    text = f'{{"metric": {metric}}}'
    (tmp_path / "db" / "config.json").write_text(text)
    with pytest.raises(RuntimeError, match=f"^Invalid config file: unknown metric {metric}$"):
        pykez.open_database(str(tmp_path / "db"))
    assert (tmp_path / "db" / "config.json").read_text() == text


def metric_config(path, metric):
    config = pykez.DatabaseConfig()
    config.path, config.dimension, config.metric = path, 4, metric
    return config


def test_unknown_metric_in_the_settings_is_refused_before_any_file_access(tmp_path):
    db = pykez.VectorDatabase(metric_config(tmp_path / "db", pykez.DistanceMetric(99)))
    with pytest.raises(RuntimeError, match="^Unknown metric 99$"):
        db.init()
    assert not (tmp_path / "db").exists()


def test_index_of_another_metric_is_refused_and_the_earlier_handle_stays_open(tmp_path):
    path = tmp_path / "db"
    earlier = pykez.VectorDatabase(metric_config(path, pykez.L2))
    earlier.init()
    earlier.add_vector(np.ones(4, dtype=np.float32), pykez.Metadata())
    earlier.sync()
    config_text = (path / "config.json").read_text()
    with pytest.raises(RuntimeError, match="^Index metric mismatch: file has L2 but config has Cosine$"):
        pykez.VectorDatabase(metric_config(path, pykez.Cosine)).init()
    assert (path / "config.json").read_text() == config_text  # still opens as it was made
    (path / "config.json").write_text('{"dimension": 4, "metric": 2}')
    with pytest.raises(RuntimeError, match="^Index metric mismatch: file has L2 but config has DotProduct$"):
        pykez.open_database(str(path))
    assert earlier.is_ready() and earlier.add_vector(np.ones(4, dtype=np.float32), pykez.Metadata()) == 2
    (path / "config.json").write_text(config_text)
    again = pykez.open_database(str(path))
    assert not earlier.is_ready()
    assert again.config().metric == pykez.L2 and len(again) == 2


@pytest.mark.parametrize("name", ["index.hnsw", "metadata.jsonl", "config.json"])
def test_fifo_in_place_of_a_file_fails_instead_of_blocking(tmp_path, name):
    db = pykez.create_selvane_db(str(tmp_path))
    db.add_vector(np.ones(512, dtype=np.float32), pykez.Metadata())
    db.sync()
    del db
    os.remove(tmp_path / name)
    os.mkfifo(tmp_path / name)
    result = subprocess.run([sys.executable, "-c", f"import pykez; pykez.open_database({str(tmp_path)!r})"],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 1 and "RuntimeError: Failed to" in result.stderr


def test_a_sync_marker_that_is_a_directory_refuses_the_opening_before_any_add(tmp_path):
    db = pykez.create_selvane_db(str(tmp_path))
    for _ in range(3):
        db.add_vector(np.ones(512, dtype=np.float32), pykez.Metadata())
    db.sync()
    del db
    (tmp_path / "sync.pending").mkdir()
    files = {p.name: p.read_bytes() for p in tmp_path.iterdir() if p.is_file()}
    with pytest.raises(RuntimeError, match='^Failed to finish an interrupted sync: "sync.pending" is not a file$'):
        pykez.open_database(str(tmp_path))
    assert {p.name: p.read_bytes() for p in tmp_path.iterdir() if p.is_file()} == files
    (tmp_path / "sync.pending").rmdir()
    assert len(pykez.open_database(str(tmp_path))) == 3
