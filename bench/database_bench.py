"""Database benchmark through the Python module.

Adds vectors with metadata, syncs, reopens, then runs queries without a filter
and with a type or an asset filter. An exact NumPy search over the same
vectors runs beside the queries as the peer.

    python bench/database_bench.py [--count N] [--dim D] [--queries Q]
"""

import argparse
import os
import shutil
import tempfile
import time

# One thread, as the database queries use: a fair and steadier peer on a
# shared machine.
for _name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_name, "1")

import numpy as np  # noqa: E402

import pykez  # noqa: E402

ASSETS = ["XAUUSD", "XAGUSD", "DXY", "VIX", "US10Y", "GSR", "SPX", "WTI"]
TYPES = [pykez.DocumentType.Journal, pykez.DocumentType.Chart, pykez.DocumentType.WeeklyRundown,
         pykez.DocumentType.PreMarket]


def make_vectors(count, dim, seed):
    """Unit vectors of low intrinsic dimension (32), like real embeddings."""
    projection = np.random.default_rng(3).standard_normal((32, dim), dtype=np.float32)
    rng = np.random.default_rng(seed)
    data = rng.standard_normal((count, 32), dtype=np.float32) @ projection
    data += 0.05 * rng.standard_normal((count, dim), dtype=np.float32)
    data /= np.linalg.norm(data, axis=1, keepdims=True)
    return np.ascontiguousarray(data, dtype=np.float32)


def record_for(i):
    record = pykez.Metadata()
    record.type = TYPES[i % 4]
    record.asset = ASSETS[(i // 4) % 8]
    day = i % 1500
    record.date = f"{2020 + day // 336:04d}-{1 + (day // 28) % 12:02d}-{1 + day % 28:02d}"
    record.source_file = f"journals/{record.date}_Journal.md"
    record.bias = ("BULLISH", "BEARISH", "NEUTRAL")[i % 3]
    record.gold_price = 1800.0 + i % 900
    return record


def bytes_on_disk(path):
    return sum(os.path.getsize(os.path.join(root, name)) for root, _, names in os.walk(path) for name in names)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--count", type=int, default=100_000)
    parser.add_argument("--dim", type=int, default=512)
    parser.add_argument("--queries", type=int, default=1_000)
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="kez_database_bench_py_")
    path = os.path.join(work, "db")
    try:
        data = make_vectors(args.count, args.dim, 7)
        queries = make_vectors(args.queries, args.dim, 11)
        records = [record_for(i) for i in range(args.count)]
        rows = []

        config = pykez.DatabaseConfig()
        config.path = path
        config.dimension = args.dim
        db = pykez.VectorDatabase(config)
        db.init()
        start = time.perf_counter()
        for i in range(args.count):
            db.add_vector(data[i], records[i])
        rows.append(("adds per second (with metadata)", args.count / (time.perf_counter() - start), None, "1/s"))
        start = time.perf_counter()
        db.sync()
        rows.append(("sync after adds", time.perf_counter() - start, None, "s"))
        start = time.perf_counter()
        del db
        rows.append(("close", time.perf_counter() - start, None, "s"))

        start = time.perf_counter()
        db = pykez.open_database(path)
        rows.append(("open", time.perf_counter() - start, None, "s"))

        types = np.array([int(TYPES[i % 4]) for i in range(args.count)])
        assets = np.array([ASSETS[(i // 4) % 8] for i in range(args.count)])

        def ours(options):
            start = time.perf_counter()
            for q in queries:
                db.query_vector(q, options)
            return args.queries / (time.perf_counter() - start)

        def exact(mask):
            start = time.perf_counter()
            candidates = data if mask is None else data[mask]
            for q in queries:
                scores = candidates @ q
                np.argpartition(-scores, 10)[:10]
            return args.queries / (time.perf_counter() - start)

        plain = pykez.QueryOptions()
        by_type = pykez.QueryOptions()
        by_type.type_filter = pykez.DocumentType.Chart
        by_asset = pykez.QueryOptions()
        by_asset.asset_filter = "XAUUSD"
        rows.append(("queries per second, no filter", ours(plain), exact(None), "1/s"))
        rows.append(("queries per second, type filter", ours(by_type),
                     exact(types == int(pykez.DocumentType.Chart)), "1/s"))
        rows.append(("queries per second, asset filter", ours(by_asset), exact(assets == "XAUUSD"), "1/s"))
        rows.append(("bytes on disk", bytes_on_disk(path), data.nbytes, "B"))
        del db

        print(f"database benchmark (Python): {args.count} vectors of dimension {args.dim}, {args.queries} queries")
        print(f"\n{'measure':<34} {'pykez':>16} {'numpy exact':>16}  unit")
        for name, value, peer, unit in rows:
            peer_text = "-" if peer is None else f"{peer:16.3f}"
            print(f"{name:<34} {value:16.3f} {peer_text:>16}  {unit}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
