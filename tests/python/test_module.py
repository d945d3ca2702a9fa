"""The module as a whole: its names, its enumerations and what importing it does."""
import glob
import inspect
import operator
import os
import pickle
import subprocess
import sys
import textwrap

import pytest

import pykez

# Public names in registration order; enumeration members follow their type.
DISTANCE_MEMBERS = ["Cosine", "L2", "DotProduct"]
DOCUMENT_MEMBERS = [
    "Journal", "Chart", "CatalystWatchlist", "InstitutionalMatrix", "EconomicCalendar", "WeeklyRundown",
    "ThreeMonthReport", "OneYearReport", "MonthlyReport", "PreMarket", "Unknown",
]
FUSION_MEMBERS = ["WeightedSum", "RRF", "CombSUM", "CombMNZ", "Borda"]
PUBLIC_NAMES = (
    ["__version__", "DistanceMetric", *DISTANCE_MEMBERS, "DocumentType", *DOCUMENT_MEMBERS]
    + ["Metadata", "QueryOptions", "QueryResult", "DatabaseConfig", "IndexStats", "VectorDatabase"]
    + ["IngestStats", "IngestConfig", "SelvaneIngest"]
    + ["create_selvane_db", "open_database", "has_llm_support"]
    + ["BM25Config", "BM25Result", "BM25Engine"]
    + ["FusionMethod", *FUSION_MEMBERS, "HybridSearchConfig", "HybridResult", "HybridSearchEngine"]
)


def test_version_and_docstring():
    assert pykez.__version__ == "1.0.0"
    assert pykez.__doc__ == "Kezmora - High-performance vector database for Selvane"


def test_public_names_in_registration_order():
    names = [name for name in vars(pykez) if not name.startswith("__") or name == "__version__"]
    assert names == PUBLIC_NAMES
    assert not hasattr(pykez, "L2Squared") and not hasattr(pykez, "YearlyReport")


def test_members_are_exported_as_the_same_objects():
    for enum, members in ((pykez.DistanceMetric, DISTANCE_MEMBERS), (pykez.DocumentType, DOCUMENT_MEMBERS),
                          (pykez.FusionMethod, FUSION_MEMBERS)):
        assert list(enum.__members__) == members
        for name in members:
            assert getattr(pykez, name) is getattr(enum, name)


def test_has_llm_support():
    assert pykez.has_llm_support() is False
    assert pykez.has_llm_support.__doc__.endswith("\n\nCheck if LLM support (llama.cpp) is compiled in\n")


class TestEnumerations:
    def test_values(self):
        assert [int(m) for m in pykez.DocumentType.__members__.values()] == [0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 11]
        assert [m.value for m in pykez.DistanceMetric.__members__.values()] == [0, 1, 2]
        assert operator.index(pykez.PreMarket) == 10
        assert hash(pykez.DotProduct) == 2

    def test_equality_is_by_enumeration_and_value(self):
        assert pykez.Journal != 0 and not (pykez.Journal == 0)
        assert pykez.Journal == pykez.DocumentType(0)
        assert pykez.DocumentType(0) is not pykez.Journal
        assert pykez.DotProduct != pykez.CatalystWatchlist  # both have the value 2
        assert pykez.Chart != None  # noqa: E711

    @pytest.mark.parametrize("compare", [operator.lt, operator.le, operator.gt, operator.ge])
    def test_no_ordering(self, compare):
        with pytest.raises(TypeError):
            compare(pykez.Journal, pykez.Chart)

    def test_no_arithmetic(self):
        with pytest.raises(TypeError):
            pykez.Journal + 1
        with pytest.raises(TypeError):
            pykez.Journal | pykez.Chart

    def test_unnamed_values(self):
        yearly = pykez.DocumentType(9)
        assert (yearly.value, yearly.name) == (9, "???")
        assert pykez.DistanceMetric(3).name == "???"
        assert pykez.DocumentType(255).value == 255

    @pytest.mark.parametrize("value", [256, -1, 1.0, "1", None])
    def test_construction_outside_the_byte_range_or_not_an_int(self, value):
        with pytest.raises(TypeError):
            pykez.DocumentType(value)

    def test_text_forms(self):
        assert repr(pykez.Chart) == "<DocumentType.Chart: 1>"
        assert str(pykez.Chart) == "DocumentType.Chart"
        assert repr(pykez.L2) == "<DistanceMetric.L2: 1>"
        assert pykez.DistanceMetric.__doc__ == "Members:\n\n  Cosine\n\n  L2\n\n  DotProduct"

    @pytest.mark.parametrize("member", [pykez.Cosine, pykez.DotProduct, pykez.Unknown, pykez.DocumentType(9)])
    def test_pickling(self, member):
        for protocol in range(2, pickle.HIGHEST_PROTOCOL + 1):
            copy = pickle.loads(pickle.dumps(member, protocol))
            assert type(copy) is type(member) and copy == member and copy.name == member.name


def module_types():
    """Every class and enumeration on the module, including those added later."""
    return [value for name, value in inspect.getmembers(pykez, inspect.isclass) if value.__module__ == "pykez"]


def is_enumeration(cls):
    return hasattr(cls, "__members__")


def some_instance(cls):
    try:
        return cls()
    except TypeError:
        return cls.__new__(cls)  # an instance that no constructor ran on is still an instance to pickle


@pytest.mark.parametrize("cls", module_types(), ids=lambda cls: cls.__name__)
def test_every_protocol_pickles_members_and_refuses_instances(cls):
    protocols = range(0, pickle.HIGHEST_PROTOCOL + 1)
    if is_enumeration(cls):
        for member in cls.__members__.values():
            for protocol in protocols:
                copy = pickle.loads(pickle.dumps(member, protocol))
                assert type(copy) is cls and copy == member and copy.name == member.name, protocol
    else:
        instance = some_instance(cls)
        for protocol in protocols:
            with pytest.raises(TypeError, match=f"cannot pickle '{cls.__module__}.{cls.__name__}' object"):
                pickle.dumps(instance, protocol)


def test_enumerations_and_classes_are_both_found():
    kinds = {is_enumeration(cls) for cls in module_types()}
    assert kinds == {True, False}
    assert {pykez.DocumentType, pykez.DistanceMetric, pykez.Metadata, pykez.VectorDatabase} <= set(module_types())


def test_calling_the_shared_base_type_raises_instead_of_aborting():
    result = run_python("""
        import copyreg, pickle, pykez
        base = pykez.Metadata.__mro__[1]
        for attempt in (lambda: base(), lambda: base.__new__(base), lambda: base(pykez.Chart),
                        lambda: copyreg._reduce_ex(pykez.Chart, 0), lambda: copyreg._reduce_ex(pykez.Metadata(), 1)):
            try:
                attempt()
            except TypeError:
                pass
            else:
                raise SystemExit("no error")
        # The classes themselves still make instances as before.
        print(pykez.Metadata().id, pykez.DocumentType(1).name, end="")
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "0 Chart"


def run_python(code, interpreter=sys.executable, cwd=None):
    return subprocess.run([interpreter, "-c", textwrap.dedent(code)], capture_output=True, text=True, cwd=cwd,
                          timeout=60)


def test_import_touches_no_file_and_does_not_load_numpy(tmp_path):
    result = run_python("""
        import sys
        import pykez
        assert "numpy" not in sys.modules, "numpy imported at import"
        print("ok")
    """, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert list(tmp_path.iterdir()) == []


def test_import_without_numpy_succeeds():
    result = run_python("""
        import sys
        sys.modules["numpy"] = None  # any attempt to import numpy now fails
        import pykez
        print(pykez.__version__, pykez.has_llm_support(), repr(pykez.Metadata()))
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n")[0] == "1.0.0 False <Metadata id=0 type=unknown date=''>"


def pyenv_root():
    """Where pyenv keeps its interpreters, found the way scripts/bootstrap.sh finds it."""
    try:
        found = subprocess.run(["pyenv", "root"], capture_output=True, text=True, timeout=30)
        if found.returncode == 0 and found.stdout.strip():
            return found.stdout.strip()
    except OSError:
        pass
    return os.environ.get("PYENV_ROOT") or os.path.expanduser("~/.pyenv")


def newest(paths):
    def version(path):
        number = path.split(os.sep)[-3]  # <root>/versions/<number>/bin/pythonX.Y
        return [int(part) if part.isdigit() else -1 for part in number.replace("-", ".").split(".")]
    return sorted(paths, key=version)[-1:]


def other_interpreters():
    root = pyenv_root()
    found = []
    for version in ("3.11", "3.9"):
        found += newest(glob.glob(os.path.join(root, "versions", f"{version}.*", "bin", f"python{version}")))
    if not found:
        return [pytest.param(None, marks=pytest.mark.skip(reason=f"no CPython 3.11 or 3.9 under {root}/versions"))]
    return found


@pytest.mark.parametrize("interpreter", other_interpreters())
def test_other_interpreter_versions_are_refused(interpreter):
    result = run_python(f"""
        import importlib.util, sys
        spec = importlib.util.spec_from_file_location("pykez", {pykez.__file__!r})
        try:
            importlib.util.module_from_spec(spec)
        except ImportError as error:
            print(error, end="")
        else:
            print("imported")
    """, interpreter=interpreter)
    assert result.returncode == 0, result.stderr
    version = run_python("import sys; print(sys.version, end='')", interpreter=interpreter).stdout
    assert result.stdout == ("Python version mismatch: module was compiled for Python 3.10, but the interpreter "
                             f"version is incompatible: {version}.")
