import atexit
import os
import shutil
import tempfile

import pytest
from stubs import StubProject

# Keep every test away from the user's real data directory: platformdirs reads
# XDG_DATA_HOME, and the package resolves its data directory from it.
_DATA_HOME = tempfile.mkdtemp(prefix="quelvo-test-data-")
os.environ["XDG_DATA_HOME"] = _DATA_HOME
# ...and removed when the test process ends (each xdist worker has its own).
atexit.register(shutil.rmtree, _DATA_HOME, ignore_errors=True)


@pytest.fixture
def qc():
    import quelvo_core

    return quelvo_core


# The database tests run against SQLite and, when this variable holds the connection string
# of a PostgreSQL server that the tests may use (scripts/postgres.sh start prints one), against
# PostgreSQL as well: one parameter of the database fixtures. Without it the PostgreSQL cases
# are skipped.
POSTGRES_DSN = "QUELVO_TEST_POSTGRES_DSN"
DATABASES = ["sqlite", "postgresql"]


def new_database(kind, folder):
    """(connection string of a new, empty database of `kind`, function that removes it)."""
    if kind == "sqlite":
        return "sqlite:///" + str(folder / "quelvo-test.db"), lambda: None
    base = os.environ.get(POSTGRES_DSN)
    if not base:
        pytest.skip("no PostgreSQL server: set %s to test against one" % POSTGRES_DSN)
    import importlib.util
    import uuid

    import sqlalchemy as sa

    if importlib.util.find_spec("psycopg") is None or int(sa.__version__.split(".")[0]) < 2:
        pytest.skip("PostgreSQL needs the postgres extra (psycopg 3, SQLAlchemy 2)")

    # A schema of its own on the shared server, first on the search path of every connection.
    schema = "quelvo_test_" + uuid.uuid4().hex[:12]
    admin = sa.create_engine(base)
    with admin.begin() as conn:
        conn.execute(sa.text("CREATE SCHEMA " + schema))
    dsn = sa.engine.make_url(base).update_query_dict({"options": "-csearch_path=" + schema})

    def remove():
        with admin.begin() as conn:
            conn.execute(sa.text("DROP SCHEMA %s CASCADE" % schema))
        admin.dispose()

    return dsn.render_as_string(hide_password=False), remove


def use_database(models, dsn):
    """Points the database layer at `dsn`: a new engine on first use, and no cached current
    project or dashboard login of another database. Returns what to restore."""
    from quelvo_core import project, saas

    saved = (models._dsn, models._engine, models._session, getattr(project, "__current_project", None))
    if models._session is not None:
        models._session.remove()
    models._engine = None
    models._session = None
    models.set_dsn(dsn)
    setattr(project, "__current_project", None)
    saas.__dict__["__current_config"].update(server=None, token=None)
    return saved


def restore_database(models, saved):
    from quelvo_core import project, saas

    if models._session is not None:
        models._session.remove()
    if models._engine is not None:
        models._engine.dispose()
    models._dsn, models._engine, models._session, cached = saved
    setattr(project, "__current_project", cached)
    saas.__dict__["__current_config"].update(server=None, token=None)


@pytest.fixture(scope="session", params=DATABASES)
def db(request, tmp_path_factory):
    """The database layer, pointed at a new database of each kind for the whole session.

    Tests share it: they make their own rows and compare against what they made. A test
    that needs a new file runs a fresh interpreter (see ``run_fresh``).
    """
    import quelvo_core  # noqa: F401
    from quelvo_core.db import models

    dsn, remove = new_database(request.param, tmp_path_factory.mktemp("db"))
    saved = use_database(models, dsn)
    yield models
    restore_database(models, saved)
    remove()


@pytest.fixture(params=DATABASES)
def fresh_dsn(request, tmp_path):
    """The connection string of a new, empty database of each kind, for this test alone."""
    dsn, remove = new_database(request.param, tmp_path)
    yield dsn
    remove()


def fresh_env(data_home):
    """The environment of a new interpreter that imports the build under test (from any folder)
    and keeps its data directory in `data_home`."""
    import quelvo_core

    env = dict(os.environ)
    env["XDG_DATA_HOME"] = str(data_home)
    # The child may run in another folder: give it the build under test, as absolute paths.
    paths = [os.path.dirname(os.path.abspath(quelvo_core.__file__))]
    paths += [os.path.abspath(p) for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    env["PYTHONPATH"] = os.pathsep.join(paths)
    return env


@pytest.fixture
def run_fresh(tmp_path):
    """Run Python code in a new interpreter whose data directory is a fresh temporary folder.

    Returns the code's standard output; a failing run fails the test with its error output.
    """
    import subprocess
    import sys
    import textwrap

    def run(code, env=None):
        full_env = fresh_env(tmp_path / "data-home")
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


@pytest.fixture
def allowed_project():
    return StubProject()


@pytest.fixture
def recording_group_metrics(monkeypatch):
    """Replaces the steps' metric_protected and metric_diff by stand-ins that record their
    calls (kind, metric name, keywords) and return fixed figures."""
    from quelvo_core.pipelines import steps

    calls = []

    def metric_protected(metric=None, **kwargs):
        calls.append(("protected", metric.__name__, kwargs))
        return {metric.__name__: ("privileged", 1.0, "unprivileged", 0.5)}

    def metric_diff(metric=None, **kwargs):
        calls.append(("diff", metric.__name__, kwargs))
        return {metric.__name__: 0.5}

    monkeypatch.setattr(steps, "metric_protected", metric_protected)
    monkeypatch.setattr(steps, "metric_diff", metric_diff)
    return calls
