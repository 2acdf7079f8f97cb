"""Schema migrations on real database files of every older schema version."""
import json
import re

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


def for_dialect(sql, dialect):
    """An old schema's statement as that database spells it (the user table quoted, which
    SQLite accepts too; PostgreSQL's names for the date and binary types)."""
    sql = sql.replace("TABLE user ", 'TABLE "user" ').replace("REFERENCES user ", 'REFERENCES "user" ')
    if dialect == "postgresql":
        sql = sql.replace("DATETIME", "TIMESTAMP").replace(" BLOB", " BYTEA")
    return sql


def execute(dsn, *statements):
    """Runs SQL statements (text, or (text, parameters)) on a database, outside the system."""
    engine = sa.create_engine(dsn)
    with engine.begin() as conn:
        for statement in statements:
            sql, params = statement if isinstance(statement, tuple) else (statement, {})
            conn.execute(sa.text(for_dialect(sql, engine.dialect.name)), params)
    engine.dispose()


def build_file(dsn, version, with_version_row=True):
    """A database as the system wrote it at `version`, with one user, project and pipeline."""
    statements = list(V1_TABLES)
    for step in (2, 3, 5):
        if version >= step:
            statements += STEP_SQL[step]
    if version >= 4:
        statements.append(("INSERT INTO config (key, value) VALUES ('uuid', :v)", {"v": json.dumps(OLD_UUID)}))
    if with_version_row:
        statements.append(("INSERT INTO schema_version (version) VALUES (:v)", {"v": version}))
    statements += [
        "INSERT INTO \"user\" (id, username, is_active) VALUES (1, 'demo', TRUE)",
        "INSERT INTO project (id, name, owner_id) VALUES (1, 'Default Project', 1)",
        "INSERT INTO pipeline (id, name, type, state, project_id) VALUES (1, 'old', 'data', 'COMPLETE', 1)",
    ]
    execute(dsn, *statements)


class Migration:
    """Runs the migration on a database through an engine of its own, recording the statements."""

    def __init__(self, dsn):
        self.engine = sa.create_engine(dsn, json_serializer=json_serializer)
        self.statements = []
        sa.event.listen(self.engine, "before_cursor_execute", self._record)

    def _record(self, conn, cursor, statement, params, context, executemany):
        self.statements.append(statement)

    def run(self):
        self.statements.clear()
        migrate.migrate(self.engine, sa.orm.sessionmaker(bind=self.engine))
        return [s for s in self.statements if s.startswith(("ALTER", "INSERT INTO config"))]

    def step_sql(self, step):
        return [for_dialect(sql, self.engine.dialect.name) for sql in STEP_SQL[step]]

    def rows(self, sql):
        with self.engine.connect() as conn:
            return [tuple(r) for r in conn.execute(sa.text(sql))]

    def columns(self, table):
        return [c["name"] for c in sa.inspect(self.engine).get_columns(table)]

    def uuid(self):
        [(value,)] = self.rows("select cast(value as text) from config where key = 'uuid'")
        return json.loads(value)


@pytest.fixture
def dbfile(fresh_dsn):
    """A new database of each kind (SQLite, PostgreSQL), by its connection string."""
    return fresh_dsn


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
    # no step ran (PostgreSQL adds the foreign keys that tables make in a cycle by ALTER)
    assert [s for s in run if s.startswith("ALTER") and "ADD COLUMN" in s] == []
    assert m.rows("select version from schema_version") == [(5,)]
    assert UUID1.match(m.uuid())
    assert m.rows('select p.name, u.username from project p join "user" u on p.owner_id = u.id') == [
        ("Default Project", "demo")
    ]
    assert m.rows("select count(*) from config") == [(1,)]  # no current-project row yet
    assert set(sa.inspect(m.engine).get_table_names()) == set(models.Base.metadata.tables)


@pytest.mark.parametrize("version", [1, 2, 3, 4])
def test_old_file_is_brought_forward(dbfile, version):
    build_file(dbfile, version)
    m = Migration(dbfile)
    run = m.run()
    expected = [sql for step in (2, 3, 5) if step > version for sql in m.step_sql(step)]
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
        execute(dbfile, ("UPDATE schema_version SET version = :v", {"v": version}))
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
    execute(dbfile, "ALTER TABLE project ADD COLUMN initial_pipeline_id INT",
            ("INSERT INTO config (key, value) VALUES ('uuid', :v)", {"v": json.dumps(OLD_UUID)}))
    m = Migration(dbfile)
    run = m.run()
    assert "ALTER TABLE project ADD COLUMN initial_pipeline_id INT" not in run
    assert not any(s.startswith("INSERT INTO config") for s in run)
    assert m.uuid() == OLD_UUID
    assert m.rows("select version from schema_version") == [(5,)]


def test_two_version_rows_are_an_error(dbfile):
    build_file(dbfile, 3)
    execute(dbfile, "INSERT INTO schema_version (version) VALUES (4)")
    m = Migration(dbfile)
    with pytest.raises(sa.exc.MultipleResultsFound):
        m.run()
    assert m.rows("select version from schema_version order by version") == [(3,), (4,)]


def test_first_session_migrates_the_configured_file(run_fresh, tmp_path):
    path = tmp_path / "legacy.db"
    build_file("sqlite:///" + str(path), 2)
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

folder, me = sys.argv[1], sys.argv[2]
with open(os.path.join(folder, "databases")) as f:
    databases = f.read().split()
for i, dsn in enumerate(databases):
    # both processes start round i together, each on its own engine for the round's new database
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
    models.set_dsn(dsn)
    setattr(project_module, "__current_project", None)
    try:
        print(i, project_module.get_current_project().id, flush=True)
    except Exception as error:  # reported by the test; the other process goes on
        print(i, repr(error).replace(" ", "_"), flush=True)
"""


@pytest.mark.parametrize("kind, rounds", [("sqlite", 20), ("postgresql", 6)])
def test_two_processes_setting_up_a_new_database_at_once(tmp_path, kind, rounds):
    """Two processes make their first use of one new database at the same moment, many
    times: every database ends with one acting user, one default project, one version row
    and one database id, and both processes get the same current project."""
    import os
    import subprocess
    import sys

    import quelvo_core
    from conftest import new_database

    databases, removers = [], []
    try:
        for i in range(rounds):
            folder = tmp_path / ("round-%d" % i)
            folder.mkdir()
            dsn, remove = new_database(kind, folder)
            databases.append(dsn)
            removers.append(remove)
        (tmp_path / "databases").write_text("\n".join(databases))
        env = dict(os.environ, XDG_DATA_HOME=str(tmp_path / "data-home"))
        env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(os.path.abspath(quelvo_core.__file__))] + [
            os.path.abspath(p) for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p])
        workers = [subprocess.Popen([sys.executable, "-c", FIRST_USE_WORKER, str(tmp_path), name], env=env,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                   for name in ("a", "b")]
        outputs = [w.communicate(timeout=120) for w in workers]
        for w, (out, err) in zip(workers, outputs):
            assert w.returncode == 0, err
        seen = [dict(line.split(" ", 1) for line in out.splitlines()) for out, _ in outputs]
        for i, dsn in enumerate(databases):
            assert seen[0][str(i)] == seen[1][str(i)] == "1", (i, seen[0][str(i)], seen[1][str(i)])
            engine = sa.create_engine(dsn)
            with engine.connect() as conn:
                def rows(sql):
                    return [tuple(r) for r in conn.execute(sa.text(sql))]

                assert rows("select version from schema_version") == [(5,)]
                assert rows("select count(*) from \"user\" where username = 'demo'") == [(1,)]
                assert rows("select id from project where name = 'Default Project'") == [(1,)]
                config = [(k, json.loads(v)) for k, v in rows("select key, cast(value as text) from config order by key")]
                assert [k for k, _ in config] == ["current-project", "uuid"] and config[0][1] == 1
                assert UUID1.match(config[1][1])
            engine.dispose()
    finally:
        for remove in removers:
            remove()
