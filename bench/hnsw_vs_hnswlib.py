"""The graph index through the Python module, side by side with hnswlib.

On the same clustered unit vectors, one thread, M 16, ef_construction 200,
k 10, cosine (hnswlib's inner-product space on unit vectors gives the same
order): build seconds, then an ef sweep with QPS (best of a few rounds) and
recall@10 against exact search for both, and QPS at recall 0.90 and 0.95
interpolated between sweep points. Then the fixed cost of one call on a
one-vector index (query_vector beside knn_query), and the QPS of four
threads querying one database against one thread, with the hits compared.

    python bench/hnsw_vs_hnswlib.py [--count N] [--dims 128,512] [--queries Q]

hnswlib is a benchmark-only peer: pip install hnswlib into the venv by hand.
"""

import argparse
import importlib.metadata
import os
import shutil
import tempfile
import threading
import time

for _name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_name, "1")

import hnswlib  # noqa: E402
import numpy as np  # noqa: E402

import pykez  # noqa: E402

K = 10
M = 16
EF_CONSTRUCTION = 200
EFS = [10, 15, 20, 30, 40, 50, 70, 100, 150, 200, 300, 400, 600, 800]
ROUNDS = 3
THREADS = 4


def clustered(count, dim, clusters, seed, spread=1.5):
    """Unit vectors around `clusters` Gaussian centres shared by data and queries.

    The noise of `spread` per coordinate makes recall at small beam widths fall
    well below 1, so the sweep crosses 0.90 and 0.95 between its points."""
    centres = np.random.default_rng(12345).standard_normal((clusters, dim), dtype=np.float32)
    rng = np.random.default_rng(seed)
    points = centres[rng.integers(0, clusters, count)] + spread * rng.standard_normal((count, dim), dtype=np.float32)
    points /= np.linalg.norm(points, axis=1, keepdims=True)
    return np.ascontiguousarray(points, dtype=np.float32)


def exact_top_k(data, queries):
    truth = []
    for start in range(0, len(queries), 100):
        scores = queries[start:start + 100] @ data.T
        top = np.argpartition(-scores, K, axis=1)[:, :K]
        truth.extend(set(row) for row in top)
    return truth


def recall(found, truth):
    return sum(len(truth[i] & set(ids)) for i, ids in enumerate(found)) / (len(truth) * K)


def best_qps(run, count):
    best = 0.0
    found = None
    for _ in range(ROUNDS):
        start = time.perf_counter()
        found = run()
        best = max(best, count / (time.perf_counter() - start))
    return best, found


def qps_at_recall(sweep, target):
    """Linear in recall between the two sweep points around the target; 0 when never reached."""
    for i, (_, qps, rec) in enumerate(sweep):
        if rec < target:
            continue
        if i == 0:
            return qps
        _, below_qps, below_rec = sweep[i - 1]
        t = (target - below_rec) / (rec - below_rec)
        return below_qps + t * (qps - below_qps)
    return 0.0


def new_database(path, dim, ef_search=50):
    config = pykez.DatabaseConfig()
    config.path = path
    config.dimension = dim
    config.max_elements = 1_000_000
    config.hnsw_ef_search = ef_search
    db = pykez.VectorDatabase(config)
    db.init()
    return db


def fixed_cost(work, dim):
    """Microseconds per call on a one-vector index, best of several rounds."""
    vector = clustered(1, dim, 1, 5)[0]
    db = new_database(os.path.join(work, f"one_{dim}"), dim)
    db.add_vector(vector, pykez.Metadata())
    peer = hnswlib.Index(space="ip", dim=dim)
    peer.init_index(max_elements=1, M=M, ef_construction=EF_CONSTRUCTION)
    peer.add_items(vector[None, :], np.array([0]))
    calls = 20_000

    def per_call(call):
        best = float("inf")
        for _ in range(5):
            start = time.perf_counter()
            for _ in range(calls):
                call()
            best = min(best, (time.perf_counter() - start) / calls)
        return best * 1e6

    ours = per_call(lambda: db.query_vector(vector))
    theirs = per_call(lambda: peer.knn_query(vector, k=1))
    del db
    return ours, theirs


def threaded_qps(db, queries, options, threads):
    """QPS of `threads` threads splitting the queries, and the hits per query."""
    hits = [None] * len(queries)

    def worker(first):
        for i in range(first, len(queries), threads):
            hits[i] = db.query_vector(queries[i], options)

    best = 0.0
    for _ in range(ROUNDS):
        workers = [threading.Thread(target=worker, args=(t,)) for t in range(threads)]
        start = time.perf_counter()
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        best = max(best, len(queries) / (time.perf_counter() - start))
    return best, [[(r.id, r.distance) for r in found] for found in hits]


def run_dim(work, dim, args):
    data = clustered(args.count, dim, args.clusters, 1)
    queries = clustered(args.queries, dim, args.clusters, 2)
    truth = exact_top_k(data, queries)

    peer = hnswlib.Index(space="ip", dim=dim)
    peer.init_index(max_elements=args.count, M=M, ef_construction=EF_CONSTRUCTION)
    peer.set_num_threads(1)
    start = time.perf_counter()
    for i in range(args.count):
        peer.add_items(data[i:i + 1], np.array([i]))
    their_build = time.perf_counter() - start

    db = new_database(os.path.join(work, f"db_{dim}"), dim)
    record = pykez.Metadata()
    start = time.perf_counter()
    ids = [db.add_vector(data[i], record) for i in range(args.count)]
    our_build = time.perf_counter() - start
    position = {id_: i for i, id_ in enumerate(ids)}

    print(f"\n{dim:<6} build seconds (one add per call): hnswlib {their_build:.2f}  pykez {our_build:.2f}  "
          f"(their time over ours {their_build / our_build:.2f})")
    print(f"{'dim':<6} {'ef':>5} | {'hnswlib QPS':>11} {'recall':>7} | {'pykez QPS':>10} {'recall':>7} | "
          f"{'QPS ratio':>9} {'recall diff':>11}")
    their_sweep, our_sweep = [], []
    for ef in EFS:
        peer.set_ef(ef)
        options = pykez.QueryOptions()
        options.ef_search = ef
        options.include_metadata = False
        # Only the calls are timed; reading the hits out happens afterwards.
        their_qps, their_found = best_qps(lambda: [peer.knn_query(q, k=K) for q in queries], len(queries))
        our_qps, our_found = best_qps(lambda: [db.query_vector(q, options) for q in queries], len(queries))
        their_recall = recall([labels[0] for labels, _ in their_found], truth)
        our_recall = recall([[position[r.id] for r in hits] for hits in our_found], truth)
        their_sweep.append((ef, their_qps, their_recall))
        our_sweep.append((ef, our_qps, our_recall))
        print(f"{dim:<6} {ef:>5} | {their_qps:>11.0f} {their_recall:>7.4f} | {our_qps:>10.0f} {our_recall:>7.4f} | "
              f"{our_qps / their_qps:>9.2f} {our_recall - their_recall:>+11.4f}", flush=True)
    for target in (0.90, 0.95):
        theirs = qps_at_recall(their_sweep, target)
        ours = qps_at_recall(our_sweep, target)
        ratio = f"{ours / theirs:.2f}" if theirs and ours else "-"
        print(f"{dim:<6} QPS at recall {target:.2f}: hnswlib {theirs:8.0f}  pykez {ours:8.0f}  ratio {ratio}")

    # Threads: the default options (metadata attached) at beam width 50. A
    # query that sets the width takes the database's lock exclusively, so the
    # width is set once and the timed queries keep it (ef_search 0).
    width = pykez.QueryOptions()
    width.ef_search = 50
    db.query_vector(queries[0], width)
    options = pykez.QueryOptions()
    one_qps, one_hits = threaded_qps(db, queries, options, 1)
    many_qps, many_hits = threaded_qps(db, queries, options, THREADS)
    same = "identical" if one_hits == many_hits else "DIFFERENT"
    print(f"{dim:<6} threads: 1 thread {one_qps:.0f} QPS, {THREADS} threads {many_qps:.0f} QPS "
          f"({many_qps / one_qps:.2f}x), hits {same}", flush=True)
    del db


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--count", type=int, default=100_000)
    parser.add_argument("--dims", default="128,512")
    parser.add_argument("--queries", type=int, default=1_000)
    parser.add_argument("--clusters", type=int, default=1_000)
    args = parser.parse_args()
    dims = [int(d) for d in args.dims.split(",")]
    work = tempfile.mkdtemp(prefix="kez_hnsw_bench_py_")
    try:
        print(f"pykez vs hnswlib {importlib.metadata.version('hnswlib')} through Python: "
              f"{args.count} unit vectors, {args.clusters} clusters, {args.queries} queries, M {M}, "
              f"ef_construction {EF_CONSTRUCTION}, k {K}, cosine, one thread, QPS best of {ROUNDS}")
        for dim in dims:
            ours, theirs = fixed_cost(work, dim)
            print(f"{dim:<6} fixed cost of one call (one-vector index): pykez query_vector {ours:.2f} us, "
                  f"hnswlib knn_query {theirs:.2f} us")
        for dim in dims:
            run_dim(work, dim, args)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
