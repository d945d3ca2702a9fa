"""Metadata and QueryOptions as Python objects (QueryResult needs a database: see test_database)."""
import gc

import pytest

import pykez
from pykez import DocumentType, Metadata, QueryOptions

FIGURES = ["gold_price", "silver_price", "gsr", "dxy", "vix", "yield_10y"]
STRINGS = ["date", "source_file", "asset", "bias"]


def test_new_metadata_defaults():
    md = Metadata()
    assert (md.id, md.type) == (0, pykez.Unknown)
    assert [getattr(md, name) for name in STRINGS] == ["", "", "", ""]
    assert [getattr(md, name) for name in FIGURES] == [None] * 6


@pytest.mark.parametrize("id_, type_, date, text", [
    (0, pykez.Unknown, "", "<Metadata id=0 type=unknown date=''>"),
    (42, pykez.Chart, "2024-01-15", "<Metadata id=42 type=chart date='2024-01-15'>"),
    (2**64 - 1, pykez.ThreeMonthReport, "x", "<Metadata id=18446744073709551615 type=3m_report date='x'>"),
    (1, DocumentType(9), "d", "<Metadata id=1 type=yearly_report date='d'>"),
    (1, DocumentType(200), "d", "<Metadata id=1 type=unknown date='d'>"),
    (1, pykez.WeeklyRundown, "it's", "<Metadata id=1 type=weekly_rundown date='it's'>"),
])
def test_metadata_repr(id_, type_, date, text):
    md = Metadata()
    md.id, md.type, md.date = id_, type_, date
    assert repr(md) == text


def test_market_figures_are_float32_and_optional():
    md = Metadata()
    md.gold_price = 2345.6
    assert md.gold_price == 2345.60009765625
    md.vix = 2000  # an int is accepted and stored as a float
    assert md.vix == 2000.0 and type(md.vix) is float
    md.gold_price = None
    assert md.gold_price is None


@pytest.mark.parametrize("name, value", [
    ("id", -1), ("id", 2.0), ("id", 2**64), ("id", None), ("id", "1"),
    ("type", 1), ("type", None), ("type", pykez.Cosine),
    ("date", None), ("date", 5), ("date", "\ud800"),  # a lone surrogate is not UTF-8
    ("gold_price", "1.5"),
])
def test_metadata_assignments_that_do_not_convert(name, value):
    md = Metadata()
    md.id, md.type, md.date, md.gold_price = 7, pykez.Chart, "2024-01-01", 1.5
    before = getattr(md, name)
    with pytest.raises(TypeError):
        setattr(md, name, value)
    assert getattr(md, name) == before


def test_strings_accept_bytes_and_fail_to_read_when_not_utf8():
    md = Metadata()
    md.asset = b"XAUUSD"
    assert md.asset == "XAUUSD"
    md.bias = bytearray(b"bull")
    assert md.bias == "bull"
    md.date = b"\xff2024"
    with pytest.raises(UnicodeDecodeError):
        md.date
    assert repr(md) == "<Metadata id=0 type=unknown date='\ufffd2024'>"  # a text form never fails
    md.source_file = "journal-é.md"
    assert md.source_file == "journal-é.md"


def test_enumeration_member_is_a_view_that_keeps_its_owner_alive():
    md = Metadata()
    md.type = pykez.Chart
    member = md.type
    del md
    gc.collect()
    assert member == pykez.Chart and member.name == "Chart"


def test_query_options_defaults():
    options = QueryOptions()
    assert (options.k, options.ef_search) == (10, 0)
    assert [options.type_filter, options.date_filter, options.date_from, options.date_to, options.asset_filter,
            options.bias_filter] == [None] * 6
    assert (options.include_metadata, options.deduplicate_by_date) == (True, False)
    assert repr(options).startswith("<pykez.QueryOptions object at ")


def test_query_options_filters():
    options = QueryOptions()
    options.type_filter = pykez.Journal
    assert options.type_filter == pykez.Journal
    options.type_filter = None
    assert options.type_filter is None
    options.date_from = ""
    assert options.date_from == ""  # an empty string is a present filter
    options.asset_filter = b"XAGUSD"
    assert options.asset_filter == "XAGUSD"
    options.asset_filter = None
    assert options.asset_filter is None


@pytest.mark.parametrize("value, stored", [(True, True), (False, False), (1, True), (0, False), (None, False),
                                           (2.5, True)])
def test_bool_members_convert_numbers_and_none(value, stored):
    options = QueryOptions()
    options.deduplicate_by_date = value
    assert options.deduplicate_by_date is stored


@pytest.mark.parametrize("name, value", [("k", -1), ("k", 2.0), ("ef_search", 2**64), ("type_filter", 0),
                                         ("date_to", 3), ("include_metadata", "yes")])
def test_query_options_assignments_that_do_not_convert(name, value):
    options = QueryOptions()
    before = getattr(options, name)
    with pytest.raises(TypeError):
        setattr(options, name, value)
    assert getattr(options, name) == before


def test_unsigned_members_take_the_full_range_and_index_objects():
    options = QueryOptions()
    options.k = 2**64 - 1
    assert options.k == 2**64 - 1
    options.k = pykez.PreMarket  # an object with __index__
    assert options.k == 10


def test_records_compare_by_identity():
    assert Metadata() != Metadata()
    with pytest.raises(TypeError):
        Metadata(1)
    with pytest.raises(TypeError):
        QueryOptions(k=5)
    with pytest.raises(TypeError, match=r"pykez\.QueryResult: No constructor defined!$"):
        pykez.QueryResult()
