"""Daemon threads that call a database without pause, for scenarios of interpreter exit.

They live in a module of their own: a thread's frame holds the globals of its function's module, which
then outlive the interpreter's teardown, and the scenario's own globals must not.
"""
import os
import threading

import numpy as np

import pykez

KINDS = ("add_vector", "query_vector", "find_by_type")


def _call_forever(db, kind, vector, started):
    started.wait()
    try:
        while True:
            if kind == "add_vector":
                db.add_vector(vector, pykez.Metadata())
            elif kind == "query_vector":
                db.query_vector(vector)
            else:
                db.find_by_type(pykez.Unknown)
    except BaseException as error:
        os.write(1, f"{error!r}\n".encode())  # one write: lines of threads never mix
        raise


def start(db, dimension, count):
    """Starts `count` daemon threads taking turns over KINDS; returns once all of them are calling."""
    started = threading.Barrier(count + 1)
    for t in range(count):
        vector = np.full(dimension, float(t), np.float32)
        threading.Thread(target=_call_forever, args=(db, KINDS[t % len(KINDS)], vector, started), daemon=True).start()
    started.wait()
