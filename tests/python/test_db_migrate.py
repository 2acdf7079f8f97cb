"""Schema migrations on real database files of every older schema version."""
import json
import re
import sqlite3

import pytest
import sqlalchemy as sa

import quelvo_core  # noqa: F401
from quelvo_core.db import migrate, models
from quelvo_core.db.serializer import json_serializer

# The tables as each schema version had them. Version 1 lacks everything the steps add;
# each later version adds its step's columns (or, for 4, the database id).
V1_TABLES = [
    "CREATE TABLE schema_version (version INTEGER NOT NULL, PRIMARY KEY (version))",
    'CREATE TABLE config ("key" VARCHAR NOT NULL, value JSON, PRIMARY KEY ("key"))',
    "CREATE TABLE user (id INTEGER NOT NULL, username VARCHAR, password VARCHAR, full_name VARCHAR, "
    "is_active BOOLEAN DEFAULT 'true', roles VARCHAR, PRIMARY KEY (id))",
    "CREATE TABLE project (id INTEGER NOT NULL, name VARCHAR, owner_id INTEGER, created_date DATETIME, "
    "end_date DATETIME, PRIMARY KEY (id), FOREIGN KEY(owner_id) REFERENCES user (id))",
    "CREATE TABLE pipeline (id INTEGER NOT NULL, name VARCHAR, type VARCHAR, state VARCHAR(8), "
    "created_date DATETIME, start_date DATETIME, last_modified_date DATETIME, project_id INTEGER, "
    "algorithm_class VARCHAR, parent_id INTEGER, PRIMARY KEY (id))",
    "CREATE TABLE contributor (id INTEGER NOT NULL, user_id INTEGER, project_id INTEGER, read_only BOOLEAN, "
    "PRIMARY KEY (id))",
    "CREATE TABLE datasetloader (id INTEGER NOT NULL, label VARCHAR, test_splits JSON, data_pipeline_id INTEGER, "
    "PRIMARY KEY (id))",
    "CREATE TABLE metrics (id INTEGER NOT NULL, pipeline_id INTEGER, kind VARCHAR, result JSON, PRIMARY KEY (id))",
]
STEP_SQL = {
    2: [
        "ALTER TABLE project ADD COLUMN initial_pipeline_id INT",
        "ALTER TABLE project ADD COLUMN final_pipeline_id INT",
        "ALTER TABLE pipeline ADD COLUMN raw_pipeline BLOB",
    ],
    3: ["ALTER TABLE project ADD COLUMN kpis JSON"],
    5: [
        "ALTER TABLE pipeline ADD COLUMN issues_summary JSON",
        "ALTER TABLE pipeline ADD COLUMN profiler_top5 JSON",
    ],
}
OLD_UUID = "11111111-2222-1333-8444-555555555555"
UUID1 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-1[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}$")


def build_file(path, version, with_version_row=True):
    """A database file as the system wrote it at `version`, with one user, project and pipeline."""
    conn = sqlite3.connect(str(path))
    for sql in V1_TABLES:
        conn.execute(sql)
    for step in (2, 3, 5):
        if version >= step:
            for sql in STEP_SQL[step]:
                conn.execute(sql)
    if version >= 4:
        conn.execute("INSERT INTO config (key, value) VALUES ('uuid', ?)", (json.dumps(OLD_UUID),))
    if with_version_row:
        conn.execute("INSERT INTO schema_version (version) VALUES (?)", (version,))
    conn.execute("INSERT INTO user (id, username, is_active) VALUES (1, 'demo', 1)")
    conn.execute("INSERT INTO project (id, name, owner_id) VALUES (1, 'Default Project', 1)")
    conn.execute("INSERT INTO pipeline (id, name, type, state, project_id) VALUES (1, 'old', 'data', 'COMPLETE', 1)")
    conn.commit()
    conn.close()


class Migration:
    """Runs the migration on a file through an engine of its own, recording the statements."""

    def __init__(self, path):
        self.engine = sa.create_engine("sqlite:///" + str(path), json_serializer=json_serializer)
        self.statements = []
        sa.event.listen(self.engine, "before_cursor_execute", self._record)

    def _record(self, conn, cursor, statement, params, context, executemany):
        self.statements.append(statement)

    def run(self):
        self.statements.clear()
        migrate.migrate(self.engine, sa.orm.sessionmaker(bind=self.engine))
        return [s for s in self.statements if s.startswith(("ALTER", "INSERT INTO config"))]

    def rows(self, sql):
        with self.engine.connect() as conn:
            return [tuple(r) for r in conn.execute(sa.text(sql))]

    def columns(self, table):
        return [c["name"] for c in sa.inspect(self.engine).get_columns(table)]

    def uuid(self):
        [(value,)] = self.rows("select value from config where key = 'uuid'")
        return json.loads(value)


@pytest.fixture
def dbfile(tmp_path):
    return tmp_path / "quelvo.db"


def test_constants_and_docs():
    assert migrate.LATEST_SCHEMA_VERSION == 5
    assert migrate.migrate.__doc__ == "Connect to the db and ensure the tables are current"
    assert [f.__doc__ for f in (migrate.migrate_version_2, migrate.migrate_version_3, migrate.migrate_version_4,
                                migrate.migrate_version_5)] == [
        "Migrate to schema version 2", "Add KPI info to project", "Add uuid to each database",
        "Add 2 more JSON fields to pipeline record",
    ]


def test_new_file(dbfile):
    m = Migration(dbfile)
    run = m.run()
    assert [s for s in run if s.startswith("ALTER")] == []
    assert m.rows("select version from schema_version") == [(5,)]
    assert UUID1.match(m.uuid())
    assert m.rows("select p.name, u.username from project p join user u on p.owner_id = u.id") == [
        ("Default Project", "demo")
    ]
    assert m.rows("select count(*) from config") == [(1,)]  # no current-project row yet
    assert set(sa.inspect(m.engine).get_table_names()) == set(models.Base.metadata.tables)


@pytest.mark.parametrize("version", [1, 2, 3, 4])
def test_old_file_is_brought_forward(dbfile, version):
    build_file(dbfile, version)
    m = Migration(dbfile)
    run = m.run()
    expected = [sql for step in (2, 3, 5) if step > version for sql in STEP_SQL[step]]
    assert [s for s in run if s.startswith("ALTER")] == expected
    assert m.rows("select version from schema_version") == [(5,)]
    if version >= 4:
        assert m.uuid() == OLD_UUID
    else:
        assert UUID1.match(m.uuid())
    assert m.rows("select initial_pipeline_id, final_pipeline_id, kpis from project where id = 1") == [
        (None, None, None)
    ]
    assert m.rows("select raw_pipeline, issues_summary, profiler_top5, state from pipeline where id = 1") == [
        (None, None, None, "COMPLETE")
    ]
    # Tables the old file lacked are created empty.
    assert m.rows("select count(*) from biasparams") == [(0,)]
    assert m.rows("select count(*) from datasetrecord") == [(0,)]
    # The migrated file opens through the records.
    with sa.orm.Session(m.engine) as s:
        project = s.get(models.ProjectRecord, 1)
        assert project.kpis is None and project.data_pipelines[0].name == "old"
        assert models.Config.get(s, "uuid") == m.uuid()
    # Columns added by a step carry no foreign key in a migrated file.
    fks = sa.inspect(m.engine).get_foreign_keys("project")
    assert all("initial_pipeline_id" not in fk["constrained_columns"] for fk in fks)
    # A second run changes nothing.
    assert m.run() == []
    assert m.rows("select version from schema_version") == [(5,)]


@pytest.mark.parametrize("version", [5, 9])
def test_current_or_later_file_is_left_alone(dbfile, version):
    build_file(dbfile, 5)
    if version != 5:
        with sqlite3.connect(str(dbfile)) as conn:
            conn.execute("UPDATE schema_version SET version = ?", (version,))
    m = Migration(dbfile)
    assert m.run() == []
    assert m.rows("select version from schema_version") == [(version,)]
    assert m.uuid() == OLD_UUID


def test_file_without_version_row_is_new_and_gets_current_columns(dbfile):
    build_file(dbfile, 1, with_version_row=False)
    m = Migration(dbfile)
    m.run()
    assert m.rows("select version from schema_version") == [(5,)]
    assert "kpis" in m.columns("project") and "profiler_top5" in m.columns("pipeline")
    assert m.rows("select name from pipeline") == [("old",)]
    assert m.rows("select count(*) from project where name = 'Default Project'") == [(1,)]
    assert UUID1.match(m.uuid())


def test_interrupted_migration_is_finished_by_the_next_run(dbfile):
    build_file(dbfile, 1)
    m = Migration(dbfile)

    def fail_on_kpis(conn, cursor, statement, *args):
        if "ADD COLUMN kpis" in statement:
            raise RuntimeError("disk full")

    sa.event.listen(m.engine, "before_cursor_execute", fail_on_kpis)
    with pytest.raises(RuntimeError, match="disk full"):
        m.run()
    sa.event.remove(m.engine, "before_cursor_execute", fail_on_kpis)
    # Step 2 completed and is recorded; step 3 is not.
    assert m.rows("select version from schema_version") == [(2,)]
    m.run()
    assert m.rows("select version from schema_version") == [(5,)]
    assert "kpis" in m.columns("project")


def test_a_failing_step_leaves_none_of_its_columns(dbfile):
    build_file(dbfile, 1)
    m = Migration(dbfile)

    def fail_on_raw_pipeline(conn, cursor, statement, *args):
        if "ADD COLUMN raw_pipeline" in statement:
            raise RuntimeError("interrupted")

    sa.event.listen(m.engine, "before_cursor_execute", fail_on_raw_pipeline)
    with pytest.raises(RuntimeError, match="interrupted"):
        m.run()
    sa.event.remove(m.engine, "before_cursor_execute", fail_on_raw_pipeline)
    # The step's first two statements ran before the failure and were rolled back with it.
    assert "initial_pipeline_id" not in m.columns("project")
    assert m.rows("select version from schema_version") == [(1,)]
    m.run()
    assert m.rows("select version from schema_version") == [(5,)]


def test_steps_skip_what_is_already_there(dbfile):
    # A file at version 1 that already has one of step 2's columns and a database id
    # (left by an earlier, interrupted run).
    build_file(dbfile, 1)
    with sqlite3.connect(str(dbfile)) as conn:
        conn.execute("ALTER TABLE project ADD COLUMN initial_pipeline_id INT")
        conn.execute("INSERT INTO config (key, value) VALUES ('uuid', ?)", (json.dumps(OLD_UUID),))
    m = Migration(dbfile)
    run = m.run()
    assert "ALTER TABLE project ADD COLUMN initial_pipeline_id INT" not in run
    assert not any(s.startswith("INSERT INTO config") for s in run)
    assert m.uuid() == OLD_UUID
    assert m.rows("select version from schema_version") == [(5,)]


def test_two_version_rows_are_an_error(dbfile):
    build_file(dbfile, 3)
    with sqlite3.connect(str(dbfile)) as conn:
        conn.execute("INSERT INTO schema_version (version) VALUES (4)")
    m = Migration(dbfile)
    with pytest.raises(sa.exc.MultipleResultsFound):
        m.run()
    assert m.rows("select version from schema_version order by version") == [(3,), (4,)]


def test_first_session_migrates_the_configured_file(run_fresh, tmp_path):
    path = tmp_path / "legacy.db"
    build_file(path, 2)
    out = run_fresh(
        """
        from quelvo_core.db import models
        models.set_dsn("sqlite:///%s")
        with models.get_session() as s:
            print(s.query(models.SchemaVersion).one().version)
            print(sorted(c.key for c in s.query(models.Config)))
        """
        % path
    )
    assert out.split("\n")[:2] == ["5", "['uuid']"]


FIRST_USE_WORKER = r"""
import os, sys, time
from quelvo_core.db import models
from quelvo_core import project as project_module

folder, me, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
for i in range(rounds):
    # both processes start round i together, each on its own engine for the round's new file
    open(os.path.join(folder, "ready-%d-%s" % (i, me)), "w").close()
    deadline = time.monotonic() + 30
    while sum(name.startswith("ready-%d-" % i) for name in os.listdir(folder)) < 2:
        if time.monotonic() > deadline:
            sys.exit("the other process never started round %d" % i)
        time.sleep(0.0002)
    if models._session is not None:
        models._session.remove()
    if models._engine is not None:
        models._engine.dispose()
    models._engine = models._session = None
    models.set_dsn("sqlite:///" + os.path.join(folder, "round-%d.db" % i))
    setattr(project_module, "__current_project", None)
    try:
        print(i, project_module.get_current_project().id, flush=True)
    except Exception as error:  # reported by the test; the other process goes on
        print(i, repr(error).replace(" ", "_"), flush=True)
"""


def test_two_processes_setting_up_a_new_file_at_once(tmp_path):
    """Two processes make their first use of one new file at the same moment, many times:
    every file ends with one acting user, one default project, one version row and one
    database id, and both processes get the same current project."""
    import os
    import subprocess
    import sys

    import quelvo_core

    rounds = 20
    env = dict(os.environ, XDG_DATA_HOME=str(tmp_path / "data-home"))
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(os.path.abspath(quelvo_core.__file__))] + [
        os.path.abspath(p) for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p])
    workers = [subprocess.Popen([sys.executable, "-c", FIRST_USE_WORKER, str(tmp_path), name, str(rounds)],
                                env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
               for name in ("a", "b")]
    outputs = [w.communicate(timeout=120) for w in workers]
    for w, (out, err) in zip(workers, outputs):
        assert w.returncode == 0, err
    seen = [dict(line.split(" ", 1) for line in out.splitlines()) for out, _ in outputs]
    for i in range(rounds):
        assert seen[0][str(i)] == seen[1][str(i)] == "1", (i, seen[0][str(i)], seen[1][str(i)])
        m = Migration(tmp_path / ("round-%d.db" % i))
        assert m.rows("select version from schema_version") == [(5,)]
        assert m.rows("select count(*) from user where username = 'demo'") == [(1,)]
        assert m.rows("select id from project where name = 'Default Project'") == [(1,)]
        assert [(key, json.loads(str(value))) for key, value in m.rows("select key, value from config order by key")] \
            == [("current-project", 1), ("uuid", m.uuid())]
        m.engine.dispose()
