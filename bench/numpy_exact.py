"""NumPy's exact search on the flat index benchmark's data, timed per query.

Called by flat_index_bench with the path of a raw file: count, dim (two u64),
then count x dim float32 rows and one dim-long float32 query. Prints one line:
best milliseconds per query over the rounds, then the ids of the ten best hits
of the dot-product search (nearest first), for the caller to compare.
"""
import sys
import time

import numpy as np


def main() -> None:
    path, rounds, k = sys.argv[1], int(sys.argv[2]), 10
    with open(path, "rb") as f:
        count, dim = np.frombuffer(f.read(16), dtype=np.uint64)
        rows = np.fromfile(f, dtype=np.float32, count=int(count) * int(dim)).reshape(int(count), int(dim))
        query = np.fromfile(f, dtype=np.float32, count=int(dim))

    def search():
        negated = -(rows @ query)  # the dot-product distance
        top = np.argpartition(negated, k)[:k]
        return top[np.argsort(negated[top], kind="stable")]

    search()
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        hits = search()
        best = min(best, time.perf_counter() - start)
    print(f"{best * 1e3:.3f}", *hits.tolist())


if __name__ == "__main__":
    main()
