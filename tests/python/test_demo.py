"""The end-to-end demo (examples/demo.py) prints the same report at every run of the same input,
whatever the interpreter's hash seed (which decides the order of sets of texts), and records
into a database of its own."""
import subprocess
import sys
from pathlib import Path

from conftest import fresh_env

DEMO = Path(__file__).resolve().parents[2] / "examples" / "demo.py"


def start_demo(folder, hash_seed):
    env = fresh_env(folder / "data-home")
    env["PYTHONHASHSEED"] = hash_seed
    folder.mkdir()
    # A part of the sample keeps the run short; every table of the report is still made.
    return subprocess.Popen([sys.executable, str(DEMO), "--rows", "3000", "--database", str(folder / "demo.db")],
                            env=env, cwd=str(folder), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def test_demo_report_is_the_same_under_other_hash_seeds(tmp_path):
    # Two seeds under which a set of the threshold report's (name, value) pairs comes out in
    # different orders.
    runs = {seed: start_demo(tmp_path / ("seed-" + seed), seed) for seed in ("1", "2")}
    reports = {}
    for seed, proc in runs.items():
        out, err = proc.communicate()
        assert proc.returncode == 0, err
        folder = tmp_path / ("seed-" + seed)
        reports[seed] = out.replace(str(folder), "<run folder>")
        # the log goes to standard error, the database into the file named
        assert "INFO:" in err and "INFO:" not in out
        assert (folder / "demo.db").stat().st_size > 0
        assert not (folder / "data-home" / "quelvo_core" / "quelvo.db").exists()
    assert reports["1"] == reports["2"]
    report = reports["1"]
    for title in ("Issues found", "Metrics before and after repair", "Threshold report",
                  "Evaluation: issues before and after repair", "Local database"):
        assert "--- " + title in report
    lines = report.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith("--- Threshold report"))
    rows = lines[start + 2:start + 2 + next(i for i, line in enumerate(lines[start + 2:]) if not line.strip())]
    names = [row.split()[0] for row in rows]
    assert names == ["index_threshold", "limited_features_threshold", "group_threshold", "sampling_threshold",
                     "skew_threshold", "correlation_threshold", "proxy_threshold"]
