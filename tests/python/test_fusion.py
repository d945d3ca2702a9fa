"""FusionMethod, HybridSearchConfig, HybridResult and HybridSearchEngine.

The fused scores themselves are checked bit for bit by the C++ suite; here the
point is what crosses the boundary: argument conversion, copies, views and
float32 values as Python sees them.
"""
import gc
import struct

import numpy as np
import pytest

import pykez
from pykez import FusionMethod, HybridResult, HybridSearchConfig, HybridSearchEngine, QueryOptions

needs_bm25 = pytest.mark.skipif(not hasattr(pykez, "BM25Result"), reason="the BM25 classes are not in this build")

FUSION_MEMBERS = ["WeightedSum", "RRF", "CombSUM", "CombMNZ", "Borda"]
F32 = np.float32


def f32(value):
    """The Python float holding the float32 nearest to `value`."""
    return float(F32(value))


def from_bits(pattern):
    return struct.unpack("<f", struct.pack("<I", pattern))[0]


def rrf(*ranks, k=60):
    """Reciprocal-rank terms summed in float32, as the engine forms them."""
    total = F32(0)
    for rank in ranks:
        total = total + F32(1) / F32(rank + k)
    return float(total)


@pytest.fixture(scope="module")
def vector_hits(tmp_path_factory):
    """Three QueryResult objects for ids 1, 2, 3, nearest first, each with metadata."""
    config = pykez.DatabaseConfig()
    config.path = tmp_path_factory.mktemp("fusion") / "db"
    config.dimension = 4
    db = pykez.VectorDatabase(config)
    db.init()
    for day, vector in enumerate([[1, 0, 0, 0], [1, 1, 0, 0], [0, 1, 0, 0]], start=1):
        metadata = pykez.Metadata()
        metadata.date = f"2024-01-0{day}"
        db.add_vector(np.array(vector, dtype=np.float32), metadata)
    hits = db.query_vector(np.array([1, 0, 0, 0], dtype=np.float32), QueryOptions())
    assert [hit.id for hit in hits] == [1, 2, 3]
    del db
    gc.collect()
    return hits


@pytest.fixture
def lexical_hits():
    """BM25 hits for ids 4 and 2, in that order."""
    engine = pykez.BM25Engine()
    engine.add_document(2, "gold rallies as the dollar slips against the euro")
    engine.add_document(4, "gold and silver ratio widens")
    engine.add_document(5, "equities drift")
    hits = engine.search("gold silver")
    assert [hit.id for hit in hits] == [4, 2]
    return hits


def engine_for(method, **fields):
    config = HybridSearchConfig()
    config.fusion = method
    for name, value in fields.items():
        setattr(config, name, value)
    return HybridSearchEngine(config)


class TestFusionMethod:
    def test_members_values_and_docstring(self):
        assert list(FusionMethod.__members__) == FUSION_MEMBERS
        assert [member.value for member in FusionMethod.__members__.values()] == [0, 1, 2, 3, 4]
        assert FusionMethod.__doc__ == (
            "Members:\n\n  WeightedSum : Weighted combination of scores\n\n  RRF : Reciprocal Rank Fusion"
            "\n\n  CombSUM : Sum of normalized scores\n\n  CombMNZ : CombSUM * number of matching systems"
            "\n\n  Borda : Borda count voting")
        assert repr(pykez.CombMNZ) == "<FusionMethod.CombMNZ: 3>"

    def test_any_signed_32_bit_value_constructs(self):
        assert FusionMethod(1) == pykez.RRF and FusionMethod(1) != 1
        assert (FusionMethod(9).value, FusionMethod(9).name) == (9, "???")
        assert FusionMethod(-2**31).value == -2**31
        for value in (2**31, -2**31 - 1, 1.0, "1", None):
            with pytest.raises(TypeError):
                FusionMethod(value)


class TestHybridSearchConfig:
    def test_defaults_are_float32(self):
        config = HybridSearchConfig()
        assert (config.vector_weight, config.lexical_weight) == (f32(0.7), f32(0.3))
        assert config.vector_weight != 0.7
        assert (config.fusion, config.rrf_k, config.rerank) == (pykez.RRF, 60, True)

    def test_property_docstrings(self):
        docs = {name: getattr(HybridSearchConfig, name).__doc__
                for name in ("vector_weight", "lexical_weight", "fusion", "rrf_k", "rerank")}
        assert docs == {
            "vector_weight": "Weight for vector search (default: 0.7)",
            "lexical_weight": "Weight for lexical search (default: 0.3)",
            "fusion": "Fusion method (default: RRF)",
            "rrf_k": "RRF constant (default: 60)",
            "rerank": "Apply reranking (default: true)",
        }

    def test_fusion_is_a_view_of_the_field_that_keeps_the_config_alive(self):
        config = HybridSearchConfig()
        view = config.fusion
        config.fusion = pykez.Borda
        assert view == pykez.Borda
        orphan = HybridSearchConfig().fusion
        gc.collect()
        assert orphan == pykez.RRF

    def test_assignments(self):
        config = HybridSearchConfig()
        config.vector_weight, config.lexical_weight = 2, 0.1
        assert (config.vector_weight, config.lexical_weight) == (2.0, f32(0.1))
        config.rrf_k = 2**64 - 1
        assert config.rrf_k == 2**64 - 1
        config.rerank = 0
        assert config.rerank is False
        config.rerank = None
        assert config.rerank is False

    @pytest.mark.parametrize("name, value", [
        ("fusion", 1), ("fusion", None), ("fusion", pykez.Cosine),
        ("rrf_k", -1), ("rrf_k", 2**64), ("rrf_k", 2.0),
        ("vector_weight", "0.5"),
    ])
    def test_assignments_that_do_not_convert(self, name, value):
        config = HybridSearchConfig()
        before = getattr(config, name)
        with pytest.raises(TypeError):
            setattr(config, name, value)
        assert getattr(config, name) == before


class TestHybridResult:
    def test_new_result_is_all_zero_and_read_only(self):
        result = HybridResult()
        assert (result.id, result.combined_score, result.vector_score, result.lexical_score) == (0, 0.0, 0.0, 0.0)
        assert result.matched_keywords == []
        for name in ("id", "combined_score", "vector_score", "lexical_score", "matched_keywords"):
            with pytest.raises(AttributeError):
                setattr(result, name, getattr(result, name))
        assert not hasattr(result, "metadata")
        result.matched_keywords.append("gold")
        assert result.matched_keywords == []


class TestCombine:
    def test_vector_hits_alone(self, vector_hits):
        results = HybridSearchEngine().combine(vector_hits, [])
        assert [r.id for r in results] == [1, 2, 3]
        assert [r.combined_score for r in results] == [rrf(1), rrf(2), rrf(3)]
        assert [r.vector_score for r in results] == [hit.score for hit in vector_hits]
        assert all(r.lexical_score == 0.0 and r.matched_keywords == [] for r in results)
        assert isinstance(results[0], HybridResult)

    def test_the_engine_keeps_the_config_it_was_built_from(self, vector_hits):
        config = HybridSearchConfig()
        engine = HybridSearchEngine(config)
        config.fusion = pykez.Borda
        config.rrf_k = 0
        assert [r.combined_score for r in engine.combine(vector_hits, [])] == [rrf(1), rrf(2), rrf(3)]
        assert [r.combined_score for r in HybridSearchEngine(config).combine(vector_hits, [])] == [3.0, 2.0, 1.0]

    def test_an_unnamed_method_scores_zero_and_keeps_first_sight(self, vector_hits):
        results = engine_for(FusionMethod(9)).combine(vector_hits, [], 2)
        assert [(r.id, r.combined_score) for r in results] == [(1, 0.0), (2, 0.0)]

    def test_a_huge_rrf_constant_does_not_divide_by_zero(self, vector_hits):
        results = engine_for(pykez.RRF, rrf_k=2**64 - 1).combine(vector_hits, [])
        assert [r.combined_score for r in results] == [2.0**-64] * 3

    def test_sequences_and_k(self, vector_hits):
        engine = HybridSearchEngine()
        assert engine.combine([], []) == []
        assert engine.combine((), ()) == []
        assert [r.id for r in engine.combine(tuple(vector_hits), (), k=2)] == [1, 2]
        assert engine.combine(vector_hits, [], 0) == []
        assert len(engine.combine(vector_results=vector_hits, lexical_results=[], k=2**64 - 1)) == 3

    @pytest.mark.parametrize("arguments", [
        ("", []), ([], ""), (b"", []), ([], b""), ("abc", ()),
        ([pykez.Metadata()], []), ([None], []), (iter([]), []),
        ([], [], -1), ([], [], 2.0), ([], [], None),
    ])
    def test_arguments_that_do_not_convert(self, arguments):
        with pytest.raises(TypeError):
            HybridSearchEngine().combine(*arguments)

    def test_results_of_the_wrong_side_do_not_convert(self, vector_hits):
        with pytest.raises(TypeError):
            HybridSearchEngine().combine([], vector_hits)
        with pytest.raises(TypeError):
            HybridSearchEngine().combine([vector_hits[0], HybridResult()], [])

    def test_constructor_takes_only_a_config(self):
        with pytest.raises(TypeError):
            HybridSearchEngine(pykez.RRF)
        doc = HybridSearchEngine.__init__.__doc__
        assert "Create hybrid search engine with default config" in doc
        assert "Create hybrid search engine with custom config" in doc


@needs_bm25
class TestCombineWithLexicalHits:
    def test_both_sides_merge_by_id(self, vector_hits, lexical_hits):
        results = HybridSearchEngine().combine(vector_hits, lexical_hits)
        # Id 2: vector rank 2 and lexical rank 2; ids 1 and 4 tie at rank 1 of
        # one side each, the vector side seen first; id 3: vector rank 3.
        assert [(r.id, r.combined_score) for r in results] == [
            (2, rrf(2, 2)), (1, rrf(1)), (4, rrf(1)), (3, rrf(3))]
        both, _, lexical_only, _ = results
        assert (both.vector_score, both.lexical_score) == (vector_hits[1].score, lexical_hits[1].score)
        assert both.matched_keywords == lexical_hits[1].matched_terms
        assert (lexical_only.vector_score, lexical_only.lexical_score) == (0.0, lexical_hits[0].score)

    def test_tuples_and_empty_bm25_results(self, vector_hits):
        results = engine_for(pykez.Borda).combine((), (pykez.BM25Result(), pykez.BM25Result()))
        assert [(r.id, r.combined_score) for r in results] == [(0, 1.0)]  # the last position of two
        with pytest.raises(TypeError):
            HybridSearchEngine().combine(vector_hits, [pykez.BM25Result(), vector_hits[0]])
        with pytest.raises(TypeError):
            HybridSearchEngine().combine([pykez.BM25Result()], [])


class TestStaticFormulas:
    def test_are_static_methods(self):
        for name in ("weighted_sum", "reciprocal_rank_fusion", "comb_sum", "comb_mnz"):
            assert isinstance(HybridSearchEngine.__dict__[name], staticmethod)
        assert HybridSearchEngine().comb_sum(1, 2) == 3.0  # ints convert to float

    def test_values(self):
        assert HybridSearchEngine.reciprocal_rank_fusion(1, 1, 60) == rrf(1, 1)
        assert HybridSearchEngine.comb_mnz(0.5, 0.25, 2) == 1.5
        assert HybridSearchEngine.comb_sum(0.1, 0.2) == float(F32(0.1) + F32(0.2))
        # One rounding for the first product and the sum.
        assert HybridSearchEngine.weighted_sum(0.6, 0.9, 0.7) == from_bits(0x3F30A3D7)
        assert HybridSearchEngine.weighted_sum(vec_score=1.0, lex_score=0.0, vec_weight=0.25) == 0.25

    def test_edges(self):
        assert HybridSearchEngine.reciprocal_rank_fusion(0, 0, 0) == float("inf")
        assert HybridSearchEngine.reciprocal_rank_fusion(1, 1, 2**64 - 1) == 2.0**-63
        for arguments in ((-1, 1, 60), (1, 1, 2**64), (1.0, 1, 60)):
            with pytest.raises(TypeError):
                HybridSearchEngine.reciprocal_rank_fusion(*arguments)
        with pytest.raises(TypeError):
            HybridSearchEngine.comb_mnz(0.5, 0.25, -2)
