"""A process killed while it writes leaves no record without its vector behind."""
import gc
import json
import random
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np

import pykez
from pykez import DatabaseConfig, VectorDatabase

DIM = 8
TRIALS = 8
TYPES = list(pykez.DocumentType.__members__.values())

WRITER = """
import random, sys
import numpy as np
import pykez

path, dim, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
config = pykez.DatabaseConfig()
config.path, config.dimension = path, dim
db = pykez.VectorDatabase(config)
db.init()
rng = random.Random(seed)
vectors = np.random.default_rng(seed)
types = list(pykez.DocumentType.__members__.values())
print("ready", flush=True)
while True:
    md = pykez.Metadata()
    md.type, md.date = rng.choice(types), f"2024-01-{rng.randint(1, 28):02d}"
    db.add_vector(vectors.standard_normal(dim).astype(np.float32), md)
    if rng.random() < 0.05:
        db.sync()
"""


def open_db(path):
    config = DatabaseConfig()
    config.path, config.dimension = path, DIM
    db = VectorDatabase(config)
    db.init()
    return db


def ids_on_disk(path):
    """Every id "metadata.jsonl" names, readable lines only (as loading reads them)."""
    ids = []
    for line in (path / "metadata.jsonl").read_text(errors="replace").splitlines():
        try:
            ids.append(json.loads(line)["id"])
        except (ValueError, KeyError):
            pass
    return ids


def kill_while_writing(path, seed, delay):
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(WRITER), str(path), str(DIM), str(seed)],
                             stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "ready\n"
        time.sleep(delay)
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait(timeout=30)
        child.stdout.close()
    assert child.returncode == -signal.SIGKILL, "the writer stopped before it was killed"


def check_every_record_has_its_vector(db, label):
    by_type = [md for type_ in TYPES for md in db.find_by_type(type_)]
    dates = db.all_dates()
    by_date = [md for date in dates for md in db.find_by_date(date)]
    assert [md.id for md in by_type + by_date if db.get_vector(md.id) is None] == [], label
    assert len(db) == sum(db.count_by_type(type_) for type_ in TYPES) == len(by_type), label
    assert dates == sorted({md.date for md in by_type if md.date}), label


def test_records_after_a_kill_all_have_their_vectors(tmp_path):
    path = tmp_path / "db"
    rng = random.Random(20240101)
    lost_additions = 0
    for trial in range(TRIALS):
        seed = rng.randrange(2**32)
        label = f"trial {trial}, seed {seed}"
        kill_while_writing(path, seed, delay=rng.uniform(0.0, 0.2))
        stored_ids = ids_on_disk(path)

        db = open_db(path)
        check_every_record_has_its_vector(db, label)
        lost_additions += len(set(stored_ids)) - len(db)
        # No id that reached a file is handed out again within this open.
        assert db.add_vector(np.ones(DIM, np.float32), pykez.Metadata()) > max(stored_ids, default=0), label
        del db
        gc.collect()

    db = open_db(path)
    check_every_record_has_its_vector(db, "after the last trial")
    del db
    gc.collect()
    # Otherwise every kill came right after a sync and nothing was tested.
    assert lost_additions > 0
