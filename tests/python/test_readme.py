"""The README's Python examples run as written, each on its own in a new interpreter with a data
directory of its own, and print what their output lines (comments starting with "#>") show."""
import re
import subprocess
import sys
from pathlib import Path

import pytest
from conftest import fresh_env

README = Path(__file__).resolve().parents[2] / "README.md"
# The login example's address; the test points it at a local server instead.
DASHBOARD = "https://dashboard.example.org"


def readme_blocks():
    """(id, code) of every ```python block, the id made of the heading above it."""
    blocks, heading, seen = [], "top", {}
    lines = README.read_text(encoding="utf-8").splitlines(keepends=True)
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith("#"):
            heading = re.sub(r"[^a-z0-9]+", "-", line.lstrip("#").strip().lower()).strip("-")
        elif line.startswith("```"):
            end = next(j for j in range(i + 1, len(lines)) if lines[j].rstrip() == "```")
            if line.rstrip() == "```python":
                seen[heading] = seen.get(heading, 0) + 1
                blocks.append(("%s-%d" % (heading, seen[heading]), "".join(lines[i + 1:end])))
            i = end
        i += 1
    return blocks


BLOCKS = readme_blocks()


@pytest.fixture
def run_python(tmp_path):
    """Runs code in a new interpreter in `tmp_path`, with its data directory there too."""

    def run(code):
        env = fresh_env(tmp_path / "data-home")
        env["PYTHONIOENCODING"] = "utf-8"
        return subprocess.run([sys.executable, "-c", code], env=env, cwd=str(tmp_path), capture_output=True,
                              text=True, encoding="utf-8")

    return run


def shown_output(code):
    """The output lines the block shows, without their "#> " mark."""
    return [line.strip()[3:] for line in code.splitlines() if line.strip().startswith("#> ")]


def blanks_as_one(text):
    return re.sub(r"[ \t]+", " ", text)


def assert_shows(output, shown):
    """Every shown line is in the output, in order; "..." in a shown line stands for any text
    (on that line or across lines), and a run of blanks for any other."""
    output = blanks_as_one(output)
    at = 0
    for line in shown:
        for piece in (blanks_as_one(p).strip() for p in line.split("...")):
            if not piece:
                continue
            found = output.find(piece, at)
            assert found >= 0, "the output lacks %r (after position %d):\n%s" % (piece, at, output)
            at = found + len(piece)


def test_every_example_makes_its_own_imports():
    codes = [code for _, code in BLOCKS]
    assert codes and all("import " in code for code in codes)
    assert sum(DASHBOARD in code for code in codes) == 1


@pytest.mark.parametrize("code", [pytest.param(code, id=name) for name, code in BLOCKS])
def test_example_runs_as_written(code, httpserver, run_python):
    if DASHBOARD in code:
        httpserver.expect_request("/api/test-token", method="POST", json={"token": "my-token"}).respond_with_json(
            {"uuid": "the-dashboard-database"})
        code = code.replace(DASHBOARD, httpserver.url_for("").rstrip("/"))
    proc = run_python(code)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert_shows(proc.stdout, shown_output(code))
    # Our own code warns of nothing the user cannot act on.
    for message in ("Mean of empty slice", "invalid value encountered"):
        assert message not in proc.stderr


# After each logging recipe a pipeline logger writes one line at INFO and one at WARNING.
PROBE = """
import logging
logging.getLogger("quelvo_core.pipeline.probe").info("probe info")
logging.getLogger("quelvo_core.pipeline.probe").warning("probe warning")
"""


@pytest.mark.parametrize("marker, stdout, stderr, log_file", [
    # quieted: the warning still reaches standard output, the progress line does not
    ('setLevel(logging.WARNING)', ["WARNING:quelvo_core.pipeline.probe:probe warning"], [], None),
    # configured before the import: everything goes to the file, with its own format
    ('filename="quelvo.log"', [], [], ["INFO quelvo_core.pipeline.probe: probe info",
                                        "WARNING quelvo_core.pipeline.probe: probe warning"]),
    # replaced after the import: everything goes to standard error
    ("force=True", [], ["INFO:quelvo_core.pipeline.probe:probe info",
                        "WARNING:quelvo_core.pipeline.probe:probe warning"], None),
], ids=["quieted", "to-a-file-before-import", "to-stderr-with-force"])
def test_logging_recipes_do_what_the_readme_says(marker, stdout, stderr, log_file, tmp_path, run_python):
    [code] = [code for _, code in BLOCKS if marker in code and "logging" in code]
    proc = run_python(code + PROBE)
    assert proc.returncode == 0, proc.stderr
    assert [line for line in proc.stdout.splitlines() if "probe" in line] == stdout
    assert [line for line in proc.stderr.splitlines() if "probe" in line] == stderr
    if log_file is None:
        assert not (tmp_path / "quelvo.log").exists()
    else:
        lines = (tmp_path / "quelvo.log").read_text().splitlines()
        assert [line.split(" ", 2)[2] for line in lines if "probe" in line] == log_file


def test_without_the_recipes_the_log_goes_to_standard_output(tmp_path, run_python):
    proc = run_python("import quelvo_core\nimport logging\nlogging.basicConfig(filename='x.log')\n" + PROBE)
    assert proc.returncode == 0, proc.stderr
    assert [line for line in proc.stdout.splitlines() if "probe" in line] == [
        "INFO:quelvo_core.pipeline.probe:probe info", "WARNING:quelvo_core.pipeline.probe:probe warning"]
    assert not (tmp_path / "x.log").exists()


def test_failed_login_prints_why(httpserver, run_python):
    [code] = [code for _, code in BLOCKS if DASHBOARD in code]
    httpserver.expect_request("/api/test-token", method="POST").respond_with_json({"error": "bad token"},
                                                                                  status=401)
    proc = run_python(code.replace(DASHBOARD, httpserver.url_for("").rstrip("/")))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == ["Invalid authentication token: 401"]
