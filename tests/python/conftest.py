import os
import tempfile

import pytest

# Keep every test away from the user's real data directory: platformdirs reads
# XDG_DATA_HOME, and the package resolves its data directory from it.
_DATA_HOME = tempfile.mkdtemp(prefix="quelvo-test-data-")
os.environ["XDG_DATA_HOME"] = _DATA_HOME


@pytest.fixture
def qc():
    import quelvo_core

    return quelvo_core


@pytest.fixture(scope="session")
def db(tmp_path_factory):
    """The database layer, pointed at a SQLite file in a temporary folder before first use.

    The engine lives for the whole process, so tests share this file: they make their own
    rows and compare against what they made. A test that needs a new file runs a fresh
    interpreter (see ``run_fresh``).
    """
    import quelvo_core  # noqa: F401
    from quelvo_core.db import models

    if models._engine is None:
        models.set_dsn("sqlite:///" + str(tmp_path_factory.mktemp("db") / "quelvo-test.db"))
    return models


@pytest.fixture
def run_fresh(tmp_path):
    """Run Python code in a new interpreter whose data directory is a fresh temporary folder.

    Returns the code's standard output; a failing run fails the test with its error output.
    """
    import subprocess
    import sys
    import textwrap

    def run(code, env=None):
        import quelvo_core

        full_env = dict(os.environ)
        full_env["XDG_DATA_HOME"] = str(tmp_path / "data-home")
        # The child runs in another folder: give it the build under test, as absolute paths.
        paths = [os.path.dirname(os.path.abspath(quelvo_core.__file__))]
        paths += [os.path.abspath(p) for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
        full_env["PYTHONPATH"] = os.pathsep.join(paths)
        full_env.update(env or {})
        proc = subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code)],
            env=full_env,
            cwd=str(tmp_path),
            capture_output=True,
            text=True,
        )
        if proc.returncode != 0:
            raise AssertionError("fresh interpreter failed:\n" + proc.stdout + proc.stderr)
        return proc.stdout

    return run


class AllowedProject:
    """A stand-in project that allows every run and records nothing."""

    id = None

    @property
    def run_validated(self):
        return True

    @run_validated.setter
    def run_validated(self, value):
        pass


@pytest.fixture
def allowed_project():
    return AllowedProject()
