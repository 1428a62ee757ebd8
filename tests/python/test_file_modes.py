"""Who may read what the core writes: the directories it creates are 0700
and its files 0600 whatever the umask, while what already exists keeps its
mode. Each case runs in a fresh interpreter with its own umask."""
import json
import os
import stat
import subprocess
import sys
import textwrap

# Builds journals and a feed under the current directory with umask 022,
# the usual one, then reports the mode of every path below it.
CHILD = textwrap.dedent("""
    import asyncio, json, os, stat, sys
    os.umask(0o022)
    from varn_core import VarnCore

    REQUEST = {"v": 1, "target": "api", "op": "GET /x", "idempotent": True, "args_hash": "h"}

    def use(core):
        core.enter_flow("main", "h")
        core.execute(REQUEST, lambda attempt: {"status": "ok", "payload": 1})
        core.exit_flow("completed")
        return core

    # The handles stay open while the modes are read: SQLite removes its
    # side files when the last connection closes.
    cores = []
    for case in sys.argv[1:]:
        if case == "journal_path":
            cores.append(use(VarnCore(journal_path="fresh/deeper/journal.db")))
        elif case == "policy_journal":
            core = VarnCore()
            core.configure({"journal": "file:state/j.db"})
            cores.append(use(core))
        elif case == "existing_journal":
            cores.append(use(VarnCore(journal_path="kept/journal.db")))
        elif case == "feed":
            core = VarnCore()
            core.execute(REQUEST, lambda attempt: {"status": "ok", "payload": 1})
            core.flush_events()
            cores.append(core)

    modes = {}
    for root, dirs, files in os.walk("."):
        for name in dirs + files:
            path = os.path.normpath(os.path.join(root, name))
            modes[path] = oct(stat.S_IMODE(os.lstat(path).st_mode))
    print(json.dumps(modes))
""")


def run_child(cwd, *cases, events=None):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    env.pop("VARN_EVENTS", None)
    if events is not None:
        env["VARN_EVENTS"] = events
    done = subprocess.run([sys.executable, "-c", CHILD, *cases], cwd=cwd, env=env, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[-1])


def test_new_journals_and_their_directories_are_owner_only(tmp_path):
    modes = run_child(tmp_path, "journal_path", "policy_journal")
    for directory in ("fresh", "fresh/deeper", "state"):
        assert modes[directory] == "0o700", (directory, modes)
    journal_files = [p for p in modes if p.startswith(("fresh/deeper/journal.db", "state/j.db"))]
    # The journals and the side files SQLite made beside them (write-ahead
    # log and shared memory).
    assert {"fresh/deeper/journal.db", "fresh/deeper/journal.db-wal", "fresh/deeper/journal.db-shm",
            "state/j.db", "state/j.db-wal", "state/j.db-shm"} <= set(journal_files), modes
    for path in journal_files:
        assert modes[path] == "0o600", (path, modes)


def test_a_new_feed_and_its_directories_are_owner_only(tmp_path):
    modes = run_child(tmp_path, "feed", events="1")
    feeds = [p for p in modes if p.startswith(".varn/events/") and p.endswith(".ndjson")]
    assert len(feeds) == 1, modes
    assert modes[".varn"] == "0o700" and modes[".varn/events"] == "0o700", modes
    assert modes[feeds[0]] == "0o600", modes


def test_what_exists_keeps_its_mode(tmp_path):
    # A directory and a journal that a user set up group-readable, and a
    # .varn the user made: the core uses them as they are.
    kept = tmp_path / "kept"
    kept.mkdir()
    os.chmod(kept, 0o750)
    journal = kept / "journal.db"
    journal.touch()
    os.chmod(journal, 0o640)
    (tmp_path / ".varn").mkdir()
    os.chmod(tmp_path / ".varn", 0o755)

    modes = run_child(tmp_path, "existing_journal", "feed")
    assert modes["kept"] == "0o750", modes
    assert modes["kept/journal.db"] == "0o640", modes
    assert modes[".varn"] == "0o755", modes
    assert modes[".varn/events"] == "0o700", modes  # made by the core
    assert stat.S_IMODE(os.stat(journal).st_mode) == 0o640
