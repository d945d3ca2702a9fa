"""One call of every method of VectorDatabase that must refuse on a closed handle.

Each entry takes the handle, a vector of its dimension and a scratch directory. `init`, `is_ready`,
`config`, `repr` and the destructor are not here: they work on every handle.
"""
import pykez


def _record():
    record = pykez.Metadata()
    record.date, record.type = "2024-01-02", pykez.Journal
    return record


def _wide():
    options = pykez.QueryOptions()
    options.ef_search = 77
    return options


EVERY_CALL = {
    "add_vector": lambda db, v, tmp: db.add_vector(v, _record()),
    "query_vector": lambda db, v, tmp: db.query_vector(v),
    "query_vector with ef_search": lambda db, v, tmp: db.query_vector(v, _wide()),
    "get_vector": lambda db, v, tmp: db.get_vector(1),
    "get_metadata": lambda db, v, tmp: db.get_metadata(1),
    "find_by_date": lambda db, v, tmp: db.find_by_date("2024-01-02"),
    "find_by_type": lambda db, v, tmp: db.find_by_type(pykez.Journal),
    "find_by_asset": lambda db, v, tmp: db.find_by_asset(""),
    "remove": lambda db, v, tmp: db.remove(1),
    "remove_by_date": lambda db, v, tmp: db.remove_by_date("2024-01-02"),
    "len": lambda db, v, tmp: len(db),
    "size": lambda db, v, tmp: db.size(),
    "count_by_type": lambda db, v, tmp: db.count_by_type(pykez.Journal),
    "all_dates": lambda db, v, tmp: db.all_dates(),
    "stats": lambda db, v, tmp: db.stats(),
    "optimize": lambda db, v, tmp: db.optimize(),
    "sync": lambda db, v, tmp: db.sync(),
    "compact": lambda db, v, tmp: db.compact(),
    "export_training_data": lambda db, v, tmp: db.export_training_data(str(tmp / "out.jsonl")),
    "add_text": lambda db, v, tmp: db.add_text("gold", _record()),
    "add_text by type": lambda db, v, tmp: db.add_text("gold", pykez.Journal, "2024-01-02"),
    "query_text": lambda db, v, tmp: db.query_text("gold"),
    "search": lambda db, v, tmp: db.search("gold"),
    "add_image": lambda db, v, tmp: db.add_image(str(tmp / "chart.png"), _record()),
    "add_image by path": lambda db, v, tmp: db.add_image(str(tmp / "chart.png")),
    "query_image": lambda db, v, tmp: db.query_image(str(tmp / "chart.png")),
}


def refusals(db, vector, tmp):
    """The message each call raised with, or what it answered when it did not raise."""
    outcomes = {}
    for name, call in EVERY_CALL.items():
        try:
            outcomes[name] = ("answered", call(db, vector, tmp))
        except RuntimeError as error:
            outcomes[name] = str(error)
    return outcomes
