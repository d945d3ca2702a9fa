"""A first look at pykez: prints the version of the installed module."""
import pykez

print(f"pykez {pykez.__version__}: {pykez.__doc__}")
