"""The README's and the reference's (docs/) Python snippets run as written,
and the main job's example runs offline within its time budget, with every
layer of the core visibly acting."""
import os
import pathlib
import re
import subprocess
import sys
import time

import tempfile

import pytest

from doc_blocks import DOCS, ROOT, compiled_blocks, python_blocks, readme_blocks


def run_blocks(path, blocks):
    """Runs the blocks in order in one namespace, as a reader pasting them
    into one interpreter would."""
    namespace = {"__name__": "__main__"}
    environ = dict(os.environ)
    try:
        for code in compiled_blocks(path, blocks):
            exec(code, namespace)
    finally:
        os.environ.clear()
        os.environ.update(environ)


def scratch(tmp_path, monkeypatch):
    """The README's blocks make their own scratch directory with tempfile:
    under tmp_path/tmp here, so the test leaves nothing behind."""
    (tmp_path / "tmp").mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path / "tmp"))
    monkeypatch.chdir(tmp_path)
    monkeypatch.delenv("VARN_EVENTS", raising=False)


def test_readme_snippets_run(tmp_path, monkeypatch):
    scratch(tmp_path, monkeypatch)
    blocks = readme_blocks()
    assert len(blocks) >= 4
    run_blocks(ROOT / "README.md", blocks)


def test_readme_snippets_run_twice_in_one_directory(tmp_path, monkeypatch):
    # A reader who runs them again where they ran them first: the blocks keep
    # their journal and feed in a directory of their own.
    scratch(tmp_path, monkeypatch)
    for _ in range(2):
        run_blocks(ROOT / "README.md", readme_blocks())
        os.chdir(tmp_path)
    assert [path.name for path in tmp_path.iterdir()] == ["tmp"]
    assert len(list((tmp_path / "tmp").iterdir())) == 2


def test_reference_exists_and_every_file_has_code():
    names = {path.name for path in DOCS}
    assert {"README.md", "policy.md", "calls-and-outcomes.md", "errors-and-events.md", "flows-and-journal.md",
            "threads-and-lifetimes.md"} <= names
    index = (ROOT / "docs" / "README.md").read_text()
    for path in DOCS:
        if path.name != "README.md":
            assert f"({path.name})" in index, f"docs/README.md does not link {path.name}"
            assert python_blocks(path), f"{path.name} has no python block"


@pytest.mark.parametrize("path", DOCS, ids=[path.name for path in DOCS])
def test_reference_snippets_run(path, tmp_path, monkeypatch):
    # Each file's blocks run in order, in a fresh directory, without a feed.
    monkeypatch.chdir(tmp_path)
    monkeypatch.delenv("VARN_EVENTS", raising=False)
    run_blocks(path, python_blocks(path))


def test_method_docstrings_name_arguments_result_and_errors():
    import varn_core

    methods = [name for name in dir(varn_core.VarnCore) if not name.startswith("_")]
    reference = "".join(path.read_text() for path in DOCS)
    for name in methods:
        member = getattr(varn_core.VarnCore, name)
        doc = member.__doc__ or ""
        assert len(doc) > 40, name
        if name == "persistent":
            continue
        assert re.search(r"\bReturns\b", doc), f"{name}: no Returns"
        assert re.search(r"\bRaises\b", doc), f"{name}: no Raises"
        parameters = re.findall(r"(\w+)(?:=[^,)]*)?[,)]", member.__text_signature__ or "()")
        for parameter in (parameter for parameter in parameters if parameter != "self"):
            assert parameter in doc or "Arguments: as execute()" in doc, f"{name}: {parameter} not described"
        for code in re.findall(r"VARN-E\d{3}", doc):
            assert code in reference, f"{name} names {code}, which the reference does not describe"
        assert f"`{name}" in reference or f"{name}(" in reference, f"the reference does not describe {name}"
    text = varn_core.VarnCore.__doc__
    assert varn_core.VarnCore.__text_signature__ == "(paused=False, journal_path=None)" and "docs/" in text


def test_example_runs_offline_and_quickly():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    env.pop("VARN_EVENTS", None)
    start = time.monotonic()
    done = subprocess.run([sys.executable, str(ROOT / "examples" / "main.py")], env=env, capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert time.monotonic() - start < 15
    out = done.stdout
    assert re.search(r"GET /flaky/a +ok +attempts=3 waits=\[50, 50\]", out)
    # Retry-After of 1 s lengthens the 50 ms backoff.
    assert re.search(r"GET /busy +ok +attempts=2 waits=\[1000\]", out)
    assert re.search(r"GET /cached/a again +ok +attempts=0 .*from_cache", out)
    # Eight calls at 4/s: unless the machine took a second for them, some waited.
    assert re.search(r"GET /limited/\d +ok +attempts=1 .*throttled\(\d+ms\)", out)
    # The breaker opens on the third failure, refuses the fourth call without
    # a request, and a probe after the cooldown closes it.
    assert re.search(r"GET /outage/2 \(down\) +error +attempts=1 waits=\[\] breaker=open", out)
    assert re.search(r"GET /outage/3 \(down\) +error +attempts=0 .*breaker OPEN for 127\.0\.0\.1/outage/\*", out)
    assert re.search(r"GET /outage/4 \(probe\) +ok +attempts=1 waits=\[\] breaker=closed", out)
    assert re.search(r"GET /jobs/1 +ok +attempts=3 .*'state': 'done'", out)
    assert "200 of 200 ok" in out
    assert re.search(r"real time taken: 0\.0\d\ds", out)
    assert "step 3: re-sent with its first key" in out
    feed = re.search(r"^  [0-9a-f]{11,}-[0-9a-f]{4}\.ndjson: (.*)$", out, re.M).group(1)
    counts = dict(item.split("=") for item in feed.split(", "))
    for event in ("cache_hit", "throttle", "breaker_open", "breaker_reject", "breaker_half_open", "breaker_close",
                  "backoff", "call_start"):
        assert int(counts.get(event, 0)) >= 1, (event, feed)
    assert re.search(r"127\.0\.0\.1/outage/\* +calls=6 .* breaker=closed breaker_opens=1", out)
    assert re.search(r"127\.0\.0\.1/cached/\* +calls=2 .* cache_hits=1 ", out)
    assert re.search(r"127\.0\.0\.1/limited/\* +calls=8 .* throttled=[1-4] ", out)


def test_reference_describes_every_error_code_and_event_kind():
    # The tables of the core's sources against the reference's tables, so a
    # new code or event kind cannot go undocumented.
    text = (ROOT / "docs" / "errors-and-events.md").read_text()
    codes_source = (ROOT / "src" / "records" / "error_code.cpp").read_text()
    codes = re.findall(r'"(VARN-E\d{3})"', codes_source.split("kCodeTexts", 1)[1].split("};", 1)[0])
    assert len(codes) == 18
    reserved = re.search(r"Codes not listed \(([^)]*)\) are reserved", text).group(1)
    for code in codes:
        assert f"| {code} |" in text or code.removeprefix("VARN-") in reserved, code
    events_source = (ROOT / "src" / "engine" / "events" / "live_event.cpp").read_text()
    names = '"run_start"' + events_source.split('"run_start"', 1)[1].split("};", 1)[0]
    events = re.findall(r'"([a-z_]+)"', names)
    assert len(set(events)) == 13
    table = text.split("| event | fields | when |", 1)[1].split("\n\n", 1)[0]
    for event in events:
        assert f"`{event}`" in table, event
