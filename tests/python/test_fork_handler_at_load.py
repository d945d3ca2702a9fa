"""The module's own fork handler (a child forgets the parent's exit) is in place as soon as its shared
object has loaded, before its initialisation, let alone Python code, can call into it; the import
registers nothing more.

A preloaded shim stands in for the C library's registration of fork handlers and reports each one made
from the module's shared object, with which of the three handlers it gives. The core's handlers come
as all three, the module's own as a child handler alone.
"""
import importlib.util
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

SHIM = textwrap.dedent(
    r"""
    #define _GNU_SOURCE
    #include <dlfcn.h>
    #include <stdio.h>
    #include <string.h>

    typedef int (*Register)(void (*)(void), void (*)(void), void (*)(void), void*);

    int __register_atfork(void (*prepare)(void), void (*parent)(void), void (*child)(void), void* object) {
        static Register next;
        if (!next) next = (Register)dlsym(RTLD_NEXT, "__register_atfork");
        Dl_info info;
        void* any = child ? (void*)child : prepare ? (void*)prepare : (void*)parent;
        if (any && dladdr(any, &info) && info.dli_fname && strstr(info.dli_fname, "pykez")) {
            fprintf(stderr, "fork handlers from pykez: prepare=%d parent=%d child=%d\n", prepare != 0,
                    parent != 0, child != 0);
        }
        return next(prepare, parent, child, object);
    }
    """
)

CHILD_ALONE = "fork handlers from pykez: prepare=0 parent=0 child=1"


def test_the_modules_fork_handler_is_registered_at_load_and_once(tmp_path):
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler for the shim")
    source, shim = tmp_path / "shim.c", tmp_path / "shim.so"
    source.write_text(SHIM)
    subprocess.run([compiler, "-shared", "-fPIC", "-o", str(shim), str(source), "-ldl"], check=True, timeout=60)
    module = importlib.util.find_spec("pykez").origin
    script = textwrap.dedent(
        f"""
        import ctypes, sys
        ctypes.CDLL({module!r})  # loaded, not initialised
        print("loaded", file=sys.stderr, flush=True)
        import pykez
        print("imported", file=sys.stderr, flush=True)
        """
    )
    environment = dict(os.environ)
    environment["LD_PRELOAD"] = " ".join(filter(None, [environment.get("LD_PRELOAD"), str(shim)]))
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60,
                          env=environment)
    assert done.returncode == 0, done.stderr
    lines = done.stderr.splitlines()
    assert "loaded" in lines and "imported" in lines, done.stderr
    at_load = lines[: lines.index("loaded")]
    assert at_load.count(CHILD_ALONE) == 1, done.stderr
    assert lines.count(CHILD_ALONE) == 1, done.stderr
