import pykez


def test_version_and_docstring():
    assert pykez.__version__ == "1.0.0"
    assert pykez.__doc__ == "Kezmora - High-performance vector database for Selvane"
