"""The README's Python snippets run as written, and the main job's example
runs offline within its time budget."""
import os
import pathlib
import re
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]


def test_readme_snippets_run(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.delenv("VARN_EVENTS", raising=False)
    text = (ROOT / "README.md").read_text()
    section = text.split("## Using it from Python", 1)[1].split("\n## ", 1)[0]
    snippets = re.findall(r"```python\n(.*?)```", section, re.S)
    assert len(snippets) >= 4
    namespace = {}
    try:
        for snippet in snippets:
            exec(compile(snippet, "README.md", "exec"), namespace)
    finally:
        os.environ.pop("VARN_EVENTS", None)


def test_example_runs_offline_and_quickly():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    start = time.monotonic()
    done = subprocess.run([sys.executable, str(ROOT / "examples" / "main.py")], env=env, capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert time.monotonic() - start < 15
    out = done.stdout
    assert "GET /flaky/a                 ok    attempts=3" in out
    assert "200 of 200 ok" in out
    assert re.search(r"real time taken: 0\.0\d\ds", out)
    assert "call_start=" in out
    assert re.search(r"127\.0\.0\.1 +calls=\d+ attempts=\d+ retries=\d+ successes=\d+ failures=\d+", out)
