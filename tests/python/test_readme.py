"""The README's Python quickstart runs as shown and prints what it promises."""
import os
import pathlib
import re
import subprocess
import sys

import pykez

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"

# A new interpreter imports pykez first, reports which file it loaded, then runs
# the quickstart, unchanged, as the main script.
RUNNER = "import runpy, pykez; print('PYKEZ', pykez.__file__, flush=True); runpy.run_path('quickstart.py', run_name='__main__')"


def quickstart_block():
    text = README.read_text(encoding="utf-8")
    heading = re.search(r"^#+[ \t]+[^\n]*quickstart[^\n]*$", text, re.IGNORECASE | re.MULTILINE)
    assert heading, f"{README} has no quickstart heading"
    block = re.compile(r"^```python[ \t]*\n(.*?)^```[ \t]*$", re.DOTALL | re.MULTILINE).search(text, heading.end())
    assert block, f"{README} has no ```python block after its quickstart heading"
    next_heading = re.compile(r"^#+[ \t]", re.MULTILINE).search(text, heading.end())
    assert next_heading is None or block.start() < next_heading.start(), \
        "the quickstart's ```python block is not in the quickstart section"
    return block.group(1)


def run_quickstart(tmp_path):
    (tmp_path / "quickstart.py").write_text(quickstart_block(), encoding="utf-8")
    # The child must import the very module these tests import.
    module_dir = str(pathlib.Path(pykez.__file__).resolve().parent)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([module_dir] + [p for p in [env.get("PYTHONPATH")] if p])
    # The working directory is a scratch one: the BM25 engine's logger may write "kezmora.log" there.
    return subprocess.run([sys.executable, "-c", RUNNER], cwd=tmp_path, env=env, capture_output=True, text=True,
                          timeout=120)


def rows(lines, tag):
    return [line.split() for line in lines if line.split()[:1] == [tag]]


def test_quickstart_runs_as_shown_and_prints_filtered_bm25_and_fused_hits(tmp_path):
    done = run_quickstart(tmp_path)
    assert done.returncode == 0, f"the quickstart failed:\n{done.stdout}\n{done.stderr}"
    lines = done.stdout.splitlines()
    # Everything it made lived in its temporary directory.
    assert sorted(path.name for path in tmp_path.iterdir() if path.name != "kezmora.log") == ["quickstart.py"]
    tag, _, loaded = lines[0].partition(" ")
    assert tag == "PYKEZ" and pathlib.Path(loaded).resolve() == pathlib.Path(pykez.__file__).resolve(), \
        f"the quickstart ran against another pykez: {lines[0]}"

    vector = rows(lines, "vector")  # vector <id> <score> <type> <date>
    assert vector, done.stdout
    assert all(row[3] == pykez.Journal.name for row in vector), "the type filter let another type through"
    assert vector[0][2] == "1.000", "the stored vector queried for itself is not the best hit"
    assert all(float(a[2]) >= float(b[2]) for a, b in zip(vector, vector[1:])), "vector hits are not best first"
    assert len({row[1] for row in vector}) == len(vector), "a vector hit came twice"

    lexical = rows(lines, "bm25")
    assert lexical, done.stdout
    assert all(float(a[2]) >= float(b[2]) > 0 for a, b in zip(lexical, lexical[1:])), "BM25 hits are not best first"

    fused = rows(lines, "fused")
    assert fused, "the fusion of the two lists is empty"
    known = {row[1] for row in vector} | {row[1] for row in lexical}
    assert {row[1] for row in fused} <= known, "fusion made up an id that neither side found"
    assert all(float(a[2]) >= float(b[2]) > 0 for a, b in zip(fused, fused[1:])), "fused hits are not best first"

