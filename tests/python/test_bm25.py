"""BM25Config, BM25Result and BM25Engine as Python sees them."""
import math
import pathlib
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import pykez
from pykez import BM25Config, BM25Engine, BM25Result


def f32(value):
    return float(np.float32(value))


def test_config_defaults_and_float32_fields():
    config = BM25Config()
    assert (config.k1, config.b) == (f32(1.2), 0.75)
    assert (config.min_term_length, config.use_stemming, config.case_sensitive) == (2, True, False)
    config.k1 = 0.1
    assert config.k1 == 0.10000000149011612
    config.b = 2000  # an int is accepted as a float
    assert config.b == 2000.0 and type(config.b) is float
    config.use_stemming = 0
    assert config.use_stemming is False
    config.case_sensitive = None
    assert config.case_sensitive is False


@pytest.mark.parametrize("name, value", [
    ("min_term_length", -1), ("min_term_length", 2.0), ("k1", "1.2"), ("b", None),
])
def test_config_refuses_wrong_types(name, value):
    config = BM25Config()
    before = getattr(config, name)
    with pytest.raises(TypeError):
        setattr(config, name, value)
    assert getattr(config, name) == before


def test_docstrings():
    assert BM25Config.k1.__doc__ == "Term frequency saturation parameter (default: 1.2)"
    assert BM25Config.b.__doc__ == "Length normalization parameter (default: 0.75)"
    assert BM25Config.min_term_length.__doc__ == "Minimum term length (default: 2)"
    assert BM25Config.use_stemming.__doc__ == "Enable Porter stemming (default: true)"
    assert BM25Config.case_sensitive.__doc__ == "Case sensitive search (default: false)"
    assert BM25Result.id.__doc__ == "Document ID"
    assert BM25Result.score.__doc__ == "BM25 score"
    assert BM25Result.matched_terms.__doc__ == "List of matched terms"
    methods = {
        "add_document": ("add_document(self: pykez.BM25Engine, id: int, content: str) -> None",
                         "Add document to index"),
        "remove_document": ("remove_document(self: pykez.BM25Engine, id: int) -> None",
                            "Remove document from index"),
        "update_document": ("update_document(self: pykez.BM25Engine, id: int, content: str) -> None",
                            "Update document in index"),
        "search": ("search(self: pykez.BM25Engine, query: str, k: int = 10, min_score: float = 0.0)"
                   " -> list[pykez.BM25Result]", "Search documents"),
        "document_count": ("document_count(self: pykez.BM25Engine) -> int", "Get number of indexed documents"),
        "term_count": ("term_count(self: pykez.BM25Engine) -> int", "Get number of unique terms"),
        "average_document_length": ("average_document_length(self: pykez.BM25Engine) -> float",
                                    "Get average document length"),
        "save": ("save(self: pykez.BM25Engine, path: str) -> None", "Save index to file"),
    }
    for name, (signature, doc) in methods.items():
        assert getattr(BM25Engine, name).__doc__ == f"{signature}\n\n{doc}\n"
    init_doc = BM25Engine.__init__.__doc__
    assert "1. __init__(self: pykez.BM25Engine) -> None\n\nCreate BM25 engine with default config" in init_doc
    assert ("2. __init__(self: pykez.BM25Engine, config: pykez.BM25Config) -> None\n\n"
            "Create BM25 engine with custom config") in init_doc
    for cls in (BM25Config, BM25Result, BM25Engine):
        assert cls.__doc__ is None
        assert cls.__repr__ is object.__repr__
    assert not hasattr(BM25Engine, "load")


def test_new_result_is_all_zero_and_read_only():
    result = BM25Result()
    assert (result.id, result.score, result.matched_terms) == (0, 0.0, [])
    with pytest.raises(AttributeError):
        result.score = 1.0


def test_search_scores_and_matched_terms():
    engine = BM25Engine()
    assert engine.search("the and of") == []  # empty engine: no analysis at all
    engine.add_document(5, "gold gold silver")
    assert (engine.document_count(), engine.term_count(), engine.average_document_length()) == (1, 2, 3.0)
    [hit] = engine.search("gold")
    assert isinstance(hit, BM25Result)
    assert hit.id == 5
    assert hit.score == pytest.approx(math.log(4 / 3) * 4.4 / 3.2, rel=1e-6)
    assert hit.matched_terms == ["gold"]
    [twice] = engine.search(query="gold gold", k=3, min_score=0)
    assert twice.matched_terms == ["gold", "gold"]
    terms = twice.matched_terms
    terms.append("changed")  # a new list at every read
    assert twice.matched_terms == ["gold", "gold"]
    assert engine.search("gold", 0) == []
    assert engine.search("gold", min_score=1e9) == []


def test_errors_become_runtime_errors_with_their_messages():
    engine = BM25Engine()
    engine.add_document(id=7, content="gold rally")
    cases = [
        (lambda: engine.add_document(7, "silver"), "Document already exists"),
        (lambda: engine.add_document(1, "the and of"), "No valid terms in document"),
        (lambda: engine.update_document(7, "the and of"), "No valid terms in document"),
        (lambda: engine.remove_document(42), "Document not found: 42"),
        (lambda: engine.search("the"), "No valid terms in query"),
    ]
    for call, message in cases:
        with pytest.raises(RuntimeError) as raised:
            call()
        assert str(raised.value) == message
    assert engine.document_count() == 1  # the refused update kept the old text
    assert [hit.id for hit in engine.search("rally")] == [7]


@pytest.mark.parametrize("call", [
    lambda e: e.add_document(-1, "gold"),
    lambda e: e.add_document(1.0, "gold"),
    lambda e: e.add_document(1, 5),
    lambda e: e.search("gold", -1),
    lambda e: e.search("gold", 1, "x"),
    lambda e: e.remove_document(None),
    lambda e: e.save(pathlib.Path("x.bm25")),
    lambda e: BM25Engine(None),
    lambda e: BM25Engine(config=5),
])
def test_wrong_argument_types_raise_type_error(call):
    engine = BM25Engine()
    with pytest.raises(TypeError):
        call(engine)
    assert engine.document_count() == 0


def test_engine_copies_its_configuration():
    config = BM25Config()
    config.use_stemming = False
    engine = BM25Engine(config)
    config.use_stemming = True
    engine.add_document(1, "prices")
    assert engine.search("prices")[0].matched_terms == ["prices"]
    assert engine.search("price") == []


def test_update_and_remove():
    engine = BM25Engine()
    engine.update_document(3, "copper")  # unknown id: added
    engine.update_document(3, "zinc")
    assert engine.search("copper") == []
    engine.remove_document(3)
    assert (engine.document_count(), engine.term_count(), engine.average_document_length()) == (0, 0, 0.0)


def test_save_writes_the_file_and_logs_one_line(tmp_path):
    # The logger is process-wide and writes to the working directory of its
    # first call: run in a fresh interpreter inside tmp_path.
    script = textwrap.dedent("""
        import pykez
        engine = pykez.BM25Engine()
        engine.add_document(1, "Gold rose\\nsharply")
        engine.save(b"engine.bm25")
        try:
            engine.save("missing/engine.bm25")
        except RuntimeError as error:
            print(error)
    """)
    done = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "Failed to open file for writing: missing/engine.bm25\n"
    assert (tmp_path / "engine.bm25").read_bytes() == (
        b"BM25_ENGINE_V1\nk1=1.2\nb=0.75\nmin_term_length=2\nuse_stemming=1\ncase_sensitive=0\n"
        b"total_documents=1\ntotal_terms=3\navg_doc_length=3\nDOCUMENTS_START\n"
        b"1\t3\tGold rose\\nsharply\nDOCUMENTS_END\n")
    [line] = (tmp_path / "kezmora.log").read_text().splitlines()
    assert line.endswith("] [INFO] " + line.split("] [INFO] ")[1])
    assert line.endswith(" - Saved BM25 engine to: engine.bm25")
    assert line in done.stderr
