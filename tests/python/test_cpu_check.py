"""The module must refuse a processor without AVX2/FMA instead of crashing.

Runs the interpreter under user-mode emulation of an older CPU model; the
emulator raises SIGILL on any AVX2 instruction, so this also proves that
nothing before the check executes AVX code.
"""
import shutil
import subprocess
import sys

import pytest

QEMU = shutil.which("qemu-x86_64")
pytestmark = pytest.mark.skipif(QEMU is None, reason="qemu-user is not installed")


def run_import(cpu_model):
    return subprocess.run(
        [QEMU, "-cpu", cpu_model, sys.executable, "-c", "import pykez; print(pykez.__version__)"],
        capture_output=True,
        text=True,
        timeout=120,
    )


def test_import_without_avx2_raises_import_error():
    result = run_import("Westmere")
    assert result.returncode == 1, result.stderr
    assert "ImportError: pykez requires an x86-64 processor with AVX2 and FMA support" in result.stderr


def test_import_with_avx2_succeeds_under_emulation():
    result = run_import("Haswell")
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "1.0.0"
