"""BM25 engine benchmark through the Python module, bm25s beside it.

A synthetic corpus whose words follow a Zipf law (no stop words, nothing the
stemmer would touch, stemming off) is indexed by pykez.BM25Engine and by
bm25s ("lucene" method: the same idf and the same length normalisation; its
scores lack the constant factor k1 + 1, which changes no ranking). Both then
answer the same queries one at a time. Printed: index seconds, single-query
QPS (best of several passes) and how often the two top-10 lists agree.

Then writes and searches take turns on a larger corpus of the same law (ours
only: bm25s indexes a corpus once and has no add): one add, update or
removal, one search, repeated, for a query of one rare term and one of the
most common term. Printed: a search alone, the write alone and a search
right after the write, against twice the search plus the write.

    pip install bm25s scipy     # into the worktree's .venv, for this script only
    python bench/bm25_vs_bm25s.py [--docs N] [--vocab V] [--queries Q] [--interleaved-docs N]
"""

import argparse
import os
import time

for _name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS", "NUMBA_NUM_THREADS"):
    os.environ.setdefault(_name, "1")

import numpy as np  # noqa: E402

import bm25s  # noqa: E402
import pykez  # noqa: E402


def zipf_words(rng, vocab, count, exponent):
    """`count` word ranks drawn from a Zipf law over `vocab` words."""
    weights = 1.0 / np.arange(1, vocab + 1) ** exponent
    return rng.choice(vocab, size=count, p=weights / weights.sum())


def make_corpus(docs, vocab, exponent, seed):
    rng = np.random.default_rng(seed)
    lengths = rng.integers(20, 120, size=docs)
    ranks = zipf_words(rng, vocab, int(lengths.sum()), exponent)
    names = [f"w{r}" for r in range(vocab)]
    texts, start = [], 0
    for length in lengths:
        texts.append(" ".join(names[r] for r in ranks[start:start + length]))
        start += length
    return texts, names


def make_queries(names, count, exponent, seed):
    """Two to five distinct terms per query, drawn from the corpus's own law."""
    rng = np.random.default_rng(seed)
    queries = []
    for _ in range(count):
        terms = []
        while len(terms) < rng.integers(2, 6):
            word = names[zipf_words(rng, len(names), 1, exponent)[0]]
            if word not in terms:
                terms.append(word)
        queries.append(terms)
    return queries


def best_of(passes, run):
    best = float("inf")
    for _ in range(passes):
        start = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - start)
    return best


def agreement(ours_full, theirs, k):
    """Counts of queries whose top-k lists are identical, identical up to
    ties, or different. Ties are judged on our exact scores, with a relative
    margin for bm25s's own float32 rounding."""
    exact = tied = 0
    for hits, their_ids in zip(ours_full, theirs):
        our_ids = [h.id for h in hits[:k]]
        if our_ids == list(their_ids):
            exact += 1
            continue
        score_of = {h.id: h.score for h in hits}
        ours = [h.score for h in hits[:k]]
        theirs_scored = [score_of.get(int(i), -1.0) for i in their_ids]
        if len(ours) == len(theirs_scored) and all(
                abs(a - b) <= 1e-5 * max(abs(a), 1e-30) for a, b in zip(ours, theirs_scored)):
            tied += 1
    return exact, tied, len(theirs) - exact - tied


def mean_us(calls):
    """Mean microseconds of the calls, each timed on its own."""
    total = 0.0
    for call in calls:
        start = time.perf_counter()
        call()
        total += time.perf_counter() - start
    return 1e6 * total / len(calls)


def interleaved(args, config):
    texts, names = make_corpus(args.interleaved_docs + args.rounds, args.vocab, args.exponent, seed=3)
    base, fresh = texts[:args.interleaved_docs], texts[args.interleaved_docs:]
    engine = pykez.BM25Engine(config)
    # Document 0 alone holds the rare term; the updates below leave it alone.
    engine.add_document(0, "qrare " + base[0])
    for i in range(1, len(base)):
        engine.add_document(i, base[i])
    rng = np.random.default_rng(4)
    updated = [int(i) for i in rng.integers(1, len(base), size=args.rounds)]
    first_new = len(base)
    writes = {
        "add": [lambda i=i: engine.add_document(first_new + i, fresh[i]) for i in range(args.rounds)],
        "remove": [lambda i=i: engine.remove_document(first_new + i) for i in range(args.rounds)],
        "update": [lambda i=i: engine.update_document(updated[i], fresh[i]) for i in range(args.rounds)],
    }
    # Each write alone, in this order, brings the corpus back to its size.
    write_us = {name: mean_us(calls) for name, calls in writes.items()}

    print()
    print(f"{args.interleaved_docs} documents; writes and searches taking turns, top {args.k}, us per call")
    print()
    print("| query | write | search alone | write alone | search right after the write | "
          "2 x search + write |")
    print("|---|---|---:|---:|---:|---:|")
    for query in ("qrare", names[0]):
        def search(query=query):
            engine.search(query, args.k)
        alone = min(mean_us([search] * args.rounds) for _ in range(2))
        for name, calls in writes.items():
            after = 0.0
            for call in calls:
                call()
                after += mean_us([search])
            after /= len(calls)
            print(f"| {query} | {name} | {alone:.2f} | {write_us[name]:.2f} | {after:.2f} | "
                  f"{2 * alone + write_us[name]:.2f} |")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--docs", type=int, default=50_000)
    parser.add_argument("--vocab", type=int, default=30_000)
    parser.add_argument("--exponent", type=float, default=1.07)
    parser.add_argument("--queries", type=int, default=1_000)
    parser.add_argument("--passes", type=int, default=3)
    parser.add_argument("--k", type=int, default=10)
    parser.add_argument("--interleaved-docs", type=int, default=200_000, help="0 skips the interleaved runs")
    parser.add_argument("--rounds", type=int, default=500, help="writes per interleaved run")
    args = parser.parse_args()

    texts, names = make_corpus(args.docs, args.vocab, args.exponent, seed=1)
    queries = make_queries(names, args.queries, args.exponent, seed=2)
    query_texts = [" ".join(q) for q in queries]
    k = args.k

    config = pykez.BM25Config()
    config.use_stemming = False
    engine = None

    def index_ours():
        nonlocal engine
        engine = pykez.BM25Engine(config)
        for i, text in enumerate(texts):
            engine.add_document(i, text)

    retriever = None

    def index_theirs():
        nonlocal retriever
        tokens = bm25s.tokenize(texts, stopwords=None, stemmer=None, show_progress=False)
        retriever = bm25s.BM25(method="lucene", k1=1.2, b=0.75)
        retriever.index(tokens, show_progress=False)

    index_ours_s = best_of(args.passes, index_ours)
    index_theirs_s = best_of(args.passes, index_theirs)

    def search_ours():
        for text in query_texts:
            engine.search(text, k)

    # bm25s gets its queries already split into tokens: its side of the
    # timing holds no tokenization, ours holds the full query analysis.
    their_results = []

    def search_theirs():
        their_results.clear()
        for terms in queries:
            ids, _ = retriever.retrieve([terms], k=k, show_progress=False, n_threads=1)
            their_results.append(ids[0])

    # Interleave the passes so that machine noise hits both sides alike.
    ours_s = theirs_s = float("inf")
    for _ in range(args.passes):
        ours_s = min(ours_s, best_of(1, search_ours))
        theirs_s = min(theirs_s, best_of(1, search_theirs))

    ours_full = [engine.search(text, 200) for text in query_texts]
    exact, tied, different = agreement(ours_full, their_results, k)
    postings = sum(len(set(t.split())) for t in texts)

    print(f"corpus: {args.docs} documents, {engine.term_count()} terms, {postings} postings, "
          f"average length {engine.average_document_length():.1f}; {len(queries)} queries of 2-5 terms")
    print()
    print("| engine | index s | single-query QPS |")
    print("|---|---:|---:|")
    print(f"| pykez.BM25Engine | {index_ours_s:.2f} | {len(queries) / ours_s:,.0f} |")
    print(f"| bm25s {bm25s.__version__} (lucene, numpy) | {index_theirs_s:.2f} | {len(queries) / theirs_s:,.0f} |")
    print()
    print(f"QPS ratio {theirs_s / ours_s:.2f}x, index time ratio {index_ours_s / index_theirs_s:.2f}")
    print(f"top-{k} lists: {exact} identical, {tied} identical up to ties, {different} different")

    if args.interleaved_docs > 1:
        interleaved(args, config)


if __name__ == "__main__":
    main()
