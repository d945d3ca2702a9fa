"""IngestStats, IngestConfig and SelvaneIngest over a small output folder."""
import gc
import os
import pathlib
import weakref

import pytest

import pykez
from pykez import DatabaseConfig, IngestConfig, IngestStats, SelvaneIngest, VectorDatabase

TEXT_ERROR = "Text encoding requires ONNX Runtime (KEZ_USE_ONNX_RUNTIME)"
IMAGE_ERROR = "Image encoding requires ONNX Runtime (KEZ_USE_ONNX_RUNTIME)"


@pytest.fixture
def db(tmp_path):
    config = DatabaseConfig()
    config.path = tmp_path / "db"
    config.dimension = 8
    database = VectorDatabase(config)
    database.init()
    return database


@pytest.fixture
def output(tmp_path):
    root = tmp_path / "out"
    (root / "charts").mkdir(parents=True)
    (root / "Daily_Journal_2024-06-03.md").write_text("# Journal\nGold 2400\n")
    (root / "charts" / "GOLD_2024-06-03.png").write_bytes(b"\x89PNG")
    return root


def config_for(folder):
    config = IngestConfig()
    config.selvane_output = folder
    return config


class TestIngestConfig:
    def test_defaults(self):
        config = IngestConfig()
        assert config.selvane_output == pathlib.Path()
        assert isinstance(config.selvane_output, pathlib.Path)
        assert config.include_journals and config.include_charts and config.include_reports
        assert config.incremental is True
        assert config.overwrite_existing is False
        assert config.since_date is None

    def test_paths_and_optional_date(self):
        config = IngestConfig()
        config.selvane_output = pathlib.Path("/tmp/out")
        assert config.selvane_output == pathlib.Path("/tmp/out")
        config.selvane_output = "relative/out"
        assert config.selvane_output == pathlib.Path("relative/out")
        config.since_date = "2024-06-02"
        assert config.since_date == "2024-06-02"
        config.since_date = None
        assert config.since_date is None
        with pytest.raises(TypeError):
            config.since_date = 20240602
        with pytest.raises(TypeError):
            config.incremental = "yes"
        assert config.incremental is True

    def test_takes_no_arguments(self):
        with pytest.raises(TypeError):
            IngestConfig(selvane_output="x")


class TestIngestStats:
    def test_cannot_be_made_or_changed(self, db, tmp_path):
        with pytest.raises(TypeError, match="No constructor defined!"):
            IngestStats()
        stats = SelvaneIngest(db).ingest(config_for(tmp_path / "absent"))
        with pytest.raises(AttributeError):
            stats.errors = 1

    def test_missing_folder_gives_an_empty_pass(self, db, tmp_path):
        driver = SelvaneIngest(db)
        stats = driver.ingest(config_for(tmp_path / "absent"))
        assert repr(stats) == "<IngestStats journals=0 charts=0 reports=0 errors=0>"
        last = driver.last_stats()
        assert (last.journals_added, last.charts_added, last.reports_added, last.skipped, last.errors) == (0,) * 5
        assert last.error_messages == []


class TestSelvaneIngest:
    def test_without_encoders_every_file_is_an_error_line(self, db, output):
        driver = SelvaneIngest(db)
        stats = driver.ingest(config_for(output))
        assert stats.errors == 2
        assert stats.error_messages == [
            f"{output / 'Daily_Journal_2024-06-03.md'}: {TEXT_ERROR}",
            f"{output / 'charts' / 'GOLD_2024-06-03.png'}: {IMAGE_ERROR}",
        ]
        assert repr(stats) == "<IngestStats journals=0 charts=0 reports=0 errors=2>"
        messages = stats.error_messages
        messages.append("changed")
        assert len(stats.error_messages) == 2

    def test_last_stats_is_a_snapshot(self, db, output, tmp_path):
        driver = SelvaneIngest(db)
        driver.ingest(config_for(output))
        snapshot = driver.last_stats()
        driver.ingest(config_for(tmp_path / "absent"))
        assert snapshot.errors == 2
        assert driver.last_stats().errors == 0

    def test_single_files(self, db, output):
        driver = SelvaneIngest(db)
        with pytest.raises(RuntimeError, match=r"^Failed to open journal file$"):
            driver.ingest_journal(str(output / "missing.md"))
        with pytest.raises(RuntimeError, match=r"^Failed to open report file$"):
            driver.ingest_report(str(output / "missing.md"))
        with pytest.raises(RuntimeError, match=r"^Text encoding requires ONNX Runtime \(KEZ_USE_ONNX_RUNTIME\)$"):
            driver.ingest_report(os.fsencode(output / "Daily_Journal_2024-06-03.md"))
        with pytest.raises(RuntimeError, match=r"^Image encoding requires ONNX Runtime"):
            driver.ingest_chart(str(output / "charts" / "missing.png"))
        with pytest.raises(TypeError):
            driver.ingest_chart(output / "charts" / "GOLD_2024-06-03.png")
        with pytest.raises(TypeError):
            driver.ingest(None)

    def test_a_file_instead_of_a_folder_raises(self, db, output):
        with pytest.raises(RuntimeError, match="Daily_Journal"):
            SelvaneIngest(db).ingest(config_for(output / "Daily_Journal_2024-06-03.md"))

    def test_fifo_named_like_a_journal_is_one_error_line(self, db, output):
        os.mkfifo(output / "Pipe_Journal.md")
        stats = SelvaneIngest(db).ingest(config_for(output))
        assert stats.errors == 3
        assert f"{output / 'Pipe_Journal.md'}: Failed to open journal file: not a regular file" in stats.error_messages

    def test_name_that_is_not_utf8_reads_as_python_decodes_file_names(self, db, output):
        odd = os.fsencode(output) + b"/Journal_\xff.md"
        with open(odd, "wb") as file:
            file.write(b"# Journal\n")
        driver = SelvaneIngest(db)
        stats = driver.ingest(config_for(output))
        assert stats.errors == 3
        for lines in (stats.error_messages, driver.last_stats().error_messages):
            assert len(lines) == 3 and all(type(line) is str for line in lines)
            assert f"{output / 'Daily_Journal_2024-06-03.md'}: {TEXT_ERROR}" in lines
            assert os.fsdecode(odd) + ": " + TEXT_ERROR in lines
            raw = [os.fsencode(line) for line in lines]  # back to the bytes on disk
            assert [line for line in raw if line.startswith(odd)] == [odd + b": " + TEXT_ERROR.encode()]

    def test_constructor_takes_one_positional_database(self, db):
        with pytest.raises(TypeError):
            SelvaneIngest(db=db)
        with pytest.raises(TypeError):
            SelvaneIngest(None)

    def test_keeps_its_database_alive(self, tmp_path, output):
        config = DatabaseConfig()
        config.path = tmp_path / "kept"
        config.dimension = 8
        database = VectorDatabase(config)
        database.init()
        alive = weakref.ref(database)
        driver = SelvaneIngest(database)
        del database
        gc.collect()
        assert alive() is not None
        assert driver.ingest(config_for(output)).errors == 2
        del driver
        gc.collect()
        assert alive() is None

    def test_no_docstrings_or_own_repr(self, db):
        assert SelvaneIngest.ingest.__doc__.startswith("ingest(self: pykez.SelvaneIngest, config: pykez.IngestConfig)")
        assert SelvaneIngest.ingest.__doc__.rstrip().endswith("-> pykez.IngestStats")
        assert repr(IngestConfig()).startswith("<pykez.IngestConfig object at ")
        assert repr(SelvaneIngest(db)).startswith("<pykez.SelvaneIngest object at ")
        assert not hasattr(SelvaneIngest, "watch")
