"""The scripts around the package leave the user's data directory alone: a benchmark records into
a data directory of its own that it removes however it ends, and scripts/test.sh names every
change made to a directory between two of its states."""
import os
import signal
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
from conftest import fresh_env

ROOT = Path(__file__).resolve().parents[2]

RECORD = """
import os
import common
import quelvo_core
from quelvo_core.db import models

models.get_session()  # the first use of the database: the file is made
assert os.path.isfile(models.SQLITE_DB_PATH)
print(common.DATA_HOME, models.SQLITE_DB_PATH, flush=True)
"""


def start_benchmark(code, user_home):
    """A process that runs `code` as a benchmark script would (bench/ on its path), in an
    environment whose data directory is `user_home`."""
    env = fresh_env(user_home)
    env["PYTHONPATH"] = os.pathsep.join([str(ROOT / "bench"), env["PYTHONPATH"]])
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


@pytest.mark.parametrize("ending, status", [
    ("", 0),
    ("raise RuntimeError('the benchmark failed')", 1),
    ("import time; time.sleep(60)", 128 + signal.SIGTERM),  # stopped with SIGTERM below
], ids=["success", "failure", "sigterm"])
def test_benchmark_records_into_its_own_directory_and_removes_it(tmp_path, ending, status):
    user_home = tmp_path / "user-data"
    proc = start_benchmark(RECORD + ending, user_home)
    own_home, database = proc.stdout.readline().split()
    if ending.endswith("sleep(60)"):
        proc.send_signal(signal.SIGTERM)
    _, err = proc.communicate(timeout=60)
    assert proc.returncode == status, err
    assert database.startswith(own_home + os.sep) and not own_home.startswith(str(user_home))
    assert not os.path.exists(own_home)
    assert not user_home.exists()


def test_child_of_a_benchmark_uses_its_parents_directory(tmp_path):
    proc = start_benchmark("""
        import subprocess, sys
        import common
        child = subprocess.run([sys.executable, "-c", "import common; print(common.DATA_HOME)"],
                               capture_output=True, text=True, check=True)
        print(common.DATA_HOME, child.stdout.strip())
        """, tmp_path / "user-data")
    out, err = proc.communicate(timeout=60)
    assert proc.returncode == 0, err
    parent, child = out.split()
    assert parent == child and not os.path.exists(parent)


def test_benchmark_that_imports_the_package_first_is_refused(tmp_path):
    proc = start_benchmark("import quelvo_core\nimport common\n", tmp_path / "user-data")
    _, err = proc.communicate(timeout=60)
    assert proc.returncode == 1
    assert "RuntimeError: bench/common.py must be imported before quelvo_core" in err


# The state of a directory as scripts/test.sh takes it, and the changes it reports.
def tree_state(top, out):
    subprocess.run(["bash", "-c", 'set -euo pipefail; source scripts/tree-state-lib.sh; tree_state "$1" >"$2"',
                    "-", str(top), str(out)], cwd=ROOT, check=True)


def tree_changes(before, after):
    proc = subprocess.run(["bash", "-c", 'source scripts/tree-state-lib.sh; tree_changes "$1" "$2"', "-",
                           str(before), str(after)], cwd=ROOT, check=True, capture_output=True, text=True)
    return proc.stdout.splitlines()


def with_database(top):
    (top / "sub").mkdir(parents=True)
    (top / "quelvo.db").write_bytes(b"tables")


def rewrite_keeping_size_and_time(top):
    db = top / "quelvo.db"
    stat = db.stat()
    db.write_bytes(b"TABLES")
    os.utime(db, ns=(stat.st_atime_ns, stat.st_mtime_ns))


def remove_all(top):
    (top / "quelvo.db").unlink()
    (top / "sub").rmdir()
    top.rmdir()


@pytest.mark.parametrize("before, change, expected", [
    (None, lambda top: None, []),
    (None, with_database, ["created: {top}", "created: {top}/quelvo.db", "created: {top}/sub"]),
    (with_database, lambda top: (top / "quelvo.db").read_bytes(), []),
    (with_database, rewrite_keeping_size_and_time, ["changed: {top}/quelvo.db"]),
    (with_database, lambda top: (top / "quelvo.db").chmod(0o600), ["changed: {top}/quelvo.db"]),
    (with_database, lambda top: (top / "sub" / "quelvo.db-journal").write_bytes(b""), ["created: {top}/sub/quelvo.db-journal"]),
    (with_database, lambda top: (top / "quelvo.db").unlink(), ["removed: {top}/quelvo.db"]),
    (with_database, remove_all, ["removed: {top}", "removed: {top}/quelvo.db", "removed: {top}/sub"]),
    (with_database, lambda top: (top / "link").symlink_to("quelvo.db"), ["created: {top}/link"]),
], ids=["absent", "created", "read", "rewritten", "mode", "new-below", "file-removed", "removed", "link"])
def test_changes_to_a_directory_are_named(tmp_path, before, change, expected):
    top = tmp_path / "quelvo_core"
    if before:
        before(top)
    tree_state(top, tmp_path / "before")
    change(top)
    tree_state(top, tmp_path / "after")
    assert tree_changes(tmp_path / "before", tmp_path / "after") == [line.format(top=top) for line in expected]
