"""A tour of pykez: build a small market-journal database, query it, reopen it.

The embeddings are synthetic: every document lies near the direction of its
asset, drifts slowly with its date and carries some noise of its own, so the
nearest neighbours of a query are recognisably "the same asset, nearby dates".
"""
import datetime
import tempfile
import time

import numpy as np

import pykez

DIMENSION = 384
DOCUMENTS = 3000
ASSETS = ["XAUUSD", "XAGUSD", "DXY", "US10Y", "SPX"]
KINDS = [pykez.Journal, pykez.Chart, pykez.WeeklyRundown, pykez.MonthlyReport, pykez.CatalystWatchlist,
         pykez.PreMarket]
KIND_WEIGHTS = [0.35, 0.30, 0.12, 0.05, 0.10, 0.08]
BIASES = ["BULLISH", "BEARISH", "NEUTRAL"]
FIRST_DAY = datetime.date(2024, 1, 1)
DAYS = 180


def unit(vector):
    return (vector / np.linalg.norm(vector)).astype(np.float32)


class Market:
    """A reproducible market: one price path and one embedding direction per asset."""

    def __init__(self, seed=7):
        self.rng = np.random.default_rng(seed)
        self.asset_direction = {asset: unit(self.rng.standard_normal(DIMENSION)) for asset in ASSETS}
        # A slowly turning "market regime" direction: nearby dates share it,
        # dates months apart do not.
        self.regime_axes = self.rng.standard_normal((6, DIMENSION)) / np.sqrt(DIMENSION)
        self.regime_periods = np.array([90.0, 150.0, 240.0])
        walk = np.cumsum(self.rng.normal(0.0, 1.0, (DAYS, 5)), axis=0)
        self.gold = 2050.0 + 9.0 * walk[:, 0]
        self.silver = 23.5 + 0.25 * walk[:, 1]
        self.dxy = 102.0 + 0.3 * walk[:, 2]
        self.vix = np.clip(14.0 + 0.4 * walk[:, 3], 9.0, None)
        self.yield_10y = 4.1 + 0.03 * walk[:, 4]

    def embedding(self, asset, day, noise=0.4):
        phase = 2 * np.pi * day / self.regime_periods
        regime = np.concatenate([np.cos(phase), np.sin(phase)]) @ self.regime_axes
        along = self.asset_direction[asset] + 0.9 * unit(regime)
        return unit(unit(along) + noise * unit(self.rng.standard_normal(DIMENSION)))

    def document(self, index):
        day = int(self.rng.integers(DAYS))
        kind = KINDS[self.rng.choice(len(KINDS), p=KIND_WEIGHTS)]
        asset = ASSETS[self.rng.integers(len(ASSETS))]
        date = (FIRST_DAY + datetime.timedelta(days=day)).isoformat()
        record = pykez.Metadata()
        record.type = kind
        record.date = date
        record.asset = asset
        record.bias = BIASES[self.rng.integers(len(BIASES))]
        record.source_file = (f"charts/{date}/{asset}.png" if kind == pykez.Chart
                              else f"{kind.name}-{date}-{index}.md")
        record.gold_price = self.gold[day]
        record.silver_price = self.silver[day]
        record.gsr = self.gold[day] / self.silver[day]
        if kind != pykez.Chart:  # charts carry no figures of their own
            record.dxy = self.dxy[day]
            record.vix = self.vix[day]
            record.yield_10y = self.yield_10y[day]
        return self.embedding(asset, day), record


def show(title, hits, rows):
    print(f"\n{title}: {len(hits)} hits" + (f", first {rows} shown" if len(hits) > rows else ""))
    print(f"  {'id':>5}  {'score':>6}  {'type':<17} {'date':<10}  {'asset':<6}  {'bias':<7}  {'gold':>8}  {'gsr':>6}")
    for hit in hits[:rows]:
        md = hit.metadata
        gold = f"{md.gold_price:8.2f}" if md.gold_price is not None else f"{'-':>8}"
        gsr = f"{md.gsr:6.2f}" if md.gsr is not None else f"{'-':>6}"
        print(f"  {hit.id:>5}  {hit.score:6.3f}  {md.type.name:<17} {md.date:<10}  {md.asset:<6}  "
              f"{md.bias:<7}  {gold}  {gsr}")


def options(k=5, **filters):
    query = pykez.QueryOptions()
    query.k = k
    for name, value in filters.items():
        setattr(query, name, value)
    return query


def run_queries(db, market):
    """The same set of questions, asked before and after reopening."""
    def day(text):
        return (datetime.date.fromisoformat(text) - FIRST_DAY).days

    gold = market.embedding("XAUUSD", day("2024-02-05"), noise=0.0)
    gold_march = market.embedding("XAUUSD", day("2024-03-15"), noise=0.0)
    silver = market.embedding("XAGUSD", day("2024-04-29"), noise=0.0)
    asked = [
        ("Gold, early February: nearest documents", gold, options()),
        ("Gold, early February: journals only", gold, options(type_filter=pykez.Journal)),
        ("Silver, end of April: XAGUSD charts", silver, options(k=4, type_filter=pykez.Chart,
                                                                 asset_filter="XAGUSD")),
        ("Silver, end of April: documents dated 2024-04-29", silver, options(k=10, date_filter="2024-04-29")),
        ("Gold, mid-March: March only, one hit per date", gold_march, options(
            k=40, date_from="2024-03-01", date_to="2024-03-31", deduplicate_by_date=True)),
        ("Gold, early February: bearish documents only", gold, options(k=20, bias_filter="BEARISH")),
    ]
    answers = []
    for title, probe, query in asked:
        hits = db.query_vector(probe, query)
        show(title, hits, rows=min(query.k, 6))
        answers.append([(hit.id, hit.score) for hit in hits])
    return answers


def main():
    started = time.perf_counter()
    market = Market()
    with tempfile.TemporaryDirectory(prefix="pykez-quickstart-") as directory:
        config = pykez.DatabaseConfig()
        config.path = directory
        config.dimension = DIMENSION
        db = pykez.VectorDatabase(config)
        db.init()
        print(f"pykez {pykez.__version__}: new database in {db.config().path} (dimension {DIMENSION})")

        for index in range(DOCUMENTS):
            vector, record = market.document(index)
            db.add_vector(vector, record)
        elapsed = time.perf_counter() - started
        print(f"added {len(db)} documents in {elapsed:.2f} s; {db.stats()}")
        counts = ", ".join(f"{kind.name} {db.count_by_type(kind)}" for kind in KINDS)
        print(f"by type: {counts}")
        dates = db.all_dates()
        print(f"{len(dates)} distinct dates, {dates[0]} to {dates[-1]}")

        before = run_queries(db, market)

        db.sync()
        del db  # closing syncs too; the directory now holds the whole database

        reopened = pykez.open_database(directory)
        print(f"\nreopened: {len(reopened)} documents, {reopened.stats()}")
        after = run_queries(reopened, market)
        print(f"\nsame answers after reopening: {before == after}")
        print(f"records for 2024-02-01: {len(reopened.find_by_date('2024-02-01'))}, "
              f"XAGUSD records: {len(reopened.find_by_asset('XAGUSD'))}")
        del reopened
    print(f"done in {time.perf_counter() - started:.2f} s")


if __name__ == "__main__":
    main()
