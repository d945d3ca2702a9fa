"""Hybrid search with pykez: vector hits and BM25 hits over the same notes, fused.

Each note gets one id, used both in the vector database (its embedding) and in
the BM25 engine (its text). The embeddings are synthetic: a note lies near the
direction of its topic. A query then asks both sides and the fusion engine
merges the two ranked lists by id.
"""
import tempfile

import numpy as np

import pykez

DIMENSION = 64
TOPICS = {
    "gold": "gold futures rallied as real yields fell and the dollar weakened",
    "silver": "silver lagged gold and the gold silver ratio widened above eighty",
    "dollar": "the dollar index climbed after strong payrolls and hawkish remarks",
    "rates": "ten year treasury yields rose ahead of the inflation report",
    "volatility": "equity volatility spiked while the vix term structure inverted",
}
DETAILS = [
    "traders watched support levels", "momentum faded into the close", "positioning looked crowded",
    "the calendar held no major releases", "a breakout above resistance was confirmed",
    "central bank buying stayed strong", "risk appetite returned in the afternoon",
]


def unit(vector):
    return (vector / np.linalg.norm(vector)).astype(np.float32)


def main():
    rng = np.random.default_rng(3)
    direction = {topic: unit(rng.standard_normal(DIMENSION)) for topic in TOPICS}
    with tempfile.TemporaryDirectory(prefix="pykez-hybrid-") as directory:
        config = pykez.DatabaseConfig()
        config.path = directory
        config.dimension = DIMENSION
        db = pykez.VectorDatabase(config)
        db.init()
        lexical = pykez.BM25Engine()
        texts = {}
        for index in range(200):
            topic = list(TOPICS)[index % len(TOPICS)]
            text = f"{TOPICS[topic]}; {DETAILS[rng.integers(len(DETAILS))]}"
            record = pykez.Metadata()
            record.type = pykez.Journal
            record.date = f"2024-05-{1 + index % 28:02d}"
            record.asset = topic.upper()
            vector = unit(direction[topic] + 0.8 * unit(rng.standard_normal(DIMENSION)))
            note_id = db.add_vector(vector, record)
            lexical.add_document(note_id, text)  # the same id on both sides
            texts[note_id] = text
        print(f"{len(db)} notes embedded, {lexical.document_count()} indexed for BM25 "
              f"({lexical.term_count()} terms, average length {lexical.average_document_length():.1f})")

        question = "gold silver ratio widened"
        options = pykez.QueryOptions()
        options.k = 20
        vector_hits = db.query_vector(direction["silver"], options)
        lexical_hits = lexical.search(question, k=20)
        print(f"\nquery: {question!r}: {len(vector_hits)} vector hits, {len(lexical_hits)} BM25 hits")
        print(f"best BM25 hit {lexical_hits[0].id} matched {lexical_hits[0].matched_terms}")

        for method in (pykez.RRF, pykez.WeightedSum, pykez.CombMNZ):
            fusion = pykez.HybridSearchConfig()
            fusion.fusion = method
            fused = pykez.HybridSearchEngine(fusion).combine(vector_hits, lexical_hits, k=3)
            print(f"\n{method.name}:")
            for hit in fused:
                print(f"  {hit.id:>4}  combined {hit.combined_score:.4f}  vector {hit.vector_score:.3f}  "
                      f"bm25 {hit.lexical_score:.3f}  {texts[hit.id][:60]}")
        del db


if __name__ == "__main__":
    main()
