"""Records of the local database, their text forms and look-ups, and the engine/session layer."""
import collections
import datetime
import pickle
import types

import numpy as np
import pytest
import sqlalchemy as sa
from sqlalchemy.exc import MultipleResultsFound

import quelvo_core  # noqa: F401
from quelvo_core.db import models
from quelvo_core.db.serializer import json_serializer
from quelvo_core.pipeline import Pipeline, PipelineState
from quelvo_core.project import Project

BiasParams = collections.namedtuple(
    "BiasParams", ["protected", "privileged", "unprivileged", "positive_outcome_label", "negative_outcome_label"]
)


class DataLike(Pipeline):
    """A data pipeline stand-in: a pipeline whose records carry a dataset loader."""

    TYPE = "data"


@pytest.fixture
def engine(fresh_dsn):
    """A separate engine on a new database of each kind with the current tables (no
    migration, no rows)."""
    sqlite = fresh_dsn.startswith("sqlite")
    eng = sa.create_engine(fresh_dsn, json_serializer=json_serializer,
                           **({"connect_args": {"check_same_thread": False}} if sqlite else {}))
    models.Base.metadata.create_all(bind=eng)
    yield eng
    eng.dispose()


@pytest.fixture
def session(engine):
    with sa.orm.Session(engine) as s:
        yield s


@pytest.fixture
def project_3(session):
    """The project row that the pipelines of make_pipeline name (a database that enforces
    foreign keys refuses a pipeline row of a project that has none)."""
    session.add(models.ProjectRecord(id=3, name="prj"))
    session.commit()


@pytest.fixture
def trusted(monkeypatch):
    """Let stored pipelines of this test module's classes load."""
    monkeypatch.setattr(models, "TRUSTED_PICKLE_MODULES", [__name__])


def raw(engine, sql):
    with engine.connect() as conn:
        return conn.execute(sa.text(sql)).fetchall()


def make_pipeline(name="p1", cls=Pipeline, project_id=3, loader=None):
    p = cls(name=name, project=Project("prj", _id=project_id), record_to_db=False)
    if loader is not None:
        p.dataset_loader = loader
    return p


def loader(splits=(0.7, 0.2, 0.1), bias=BiasParams("gender", "male", "female", 1, 0)):
    return types.SimpleNamespace(label="target", splits=splits, natural_bias_params=bias)


# --- tables --------------------------------------------------------------------------------


def test_ten_tables_and_key_indexes():
    tables = models.Base.metadata.tables
    assert sorted(tables) == sorted(
        ["schema_version", "config", "user", "project", "contributor", "pipeline", "datasetloader", "metrics",
         "biasparams", "datasetrecord"]
    )
    indexed = {name for name, t in tables.items() if "id" in t.c and t.c.id.index}
    assert indexed == {"user", "project", "contributor", "pipeline", "datasetloader", "metrics"}
    assert [c.name for c in tables["pipeline"].c] == [
        "id", "name", "type", "state", "created_date", "start_date", "last_modified_date", "project_id",
        "algorithm_class", "raw_pipeline", "issues_summary", "profiler_top5", "parent_id",
    ]
    assert models.PipelineRecord.state.type.enum_class is PipelineState
    fk = next(iter(tables["datasetloader"].c.data_pipeline_id.foreign_keys))
    assert fk.ondelete == "CASCADE"


# --- SchemaVersion and Config --------------------------------------------------------------


def test_schema_version_text_form():
    assert repr(models.SchemaVersion(version=5)) == "<QUELVO:Schema version 5>"
    assert str(models.SchemaVersion(version=5)) == "<QUELVO:Schema version 5>"


def test_config_get_and_set(session, engine):
    Config = models.Config
    assert Config.get(session, "nothing") is None
    assert session.query(Config).count() == 0
    Config.set(session, "k", {"a": 1, "b": 2})
    Config.set(session, "k", {"c": 3})
    assert Config.get(session, "k") == {"c": 3}
    assert raw(engine, "select key, CAST(value AS TEXT) from config") == [("k", '{"c": 3}')]
    Config.set(session, "k", None)
    assert Config.get(session, "k") is None
    assert session.query(Config).count() == 1


def test_config_value_the_serialiser_refuses(session):
    # wrapped by the ORM on SQLite, raised as it is by the PostgreSQL driver
    with pytest.raises((sa.exc.StatementError, TypeError), match="not JSON serializable"):
        models.Config.set(session, "bad", {1, 2})
    session.rollback()
    assert models.Config.get(session, "bad") is None


def test_config_set_commits_pending_changes(session, engine):
    session.add(models.User(username="pending"))
    models.Config.set(session, "x", "y")
    assert raw(engine, 'select username from "user"') == [("pending",)]


def test_config_current_project_id(session, engine):
    Config = models.Config
    assert Config.get_current_project_id(session) is None
    Config.set_current_project_id(session, 4)
    Config.set_current_project_id(session, 9)
    assert Config.get_current_project_id(session) == 9
    assert raw(engine, "select key, CAST(value AS TEXT) from config") == [("current-project", "9")]
    Config.set_current_project_id(session, None)
    assert Config.get_current_project_id(session) is None


def test_config_current_project_id_needs_table(tmp_path):
    bare = sa.create_engine("sqlite:///" + str(tmp_path / "bare.db"))
    with sa.orm.Session(bare) as s, pytest.raises(sa.exc.OperationalError):
        models.Config.get_current_project_id(s)


@pytest.mark.parametrize(
    "key, value, text",
    [
        ("uuid", "0e6ad2f4-1a9c-11ee-be56-0242ac120002", "<QUELVO:Config uuid=0e6ad2f4-1a9c-11ee-be56-0242ac120002>"),
        ("current-project", 3, "<QUELVO:Config current-project=3>"),
        ("k", {"a": [1]}, "<QUELVO:Config k={'a': [1]}>"),
        ("dashboard.server", None, "<QUELVO:Config dashboard.server=None>"),
        ("dashboard.token", "s3cret-token", "<QUELVO:Config dashboard.token=********>"),
        ("dashboard.token", None, "<QUELVO:Config dashboard.token=None>"),
    ],
)
def test_config_text_form(key, value, text):
    row = models.Config(key=key, value=value)
    assert str(row) == text
    assert "s3cret" not in repr(row)


# --- User ---------------------------------------------------------------------------------


def test_current_user_is_created_once(session, engine):
    user = models.User.get_current_user(session)
    assert user.id == 1
    assert raw(engine, 'select id, username, password, full_name, is_active, roles from "user"') == [
        (1, "demo", None, None, 1, None)
    ]
    assert models.User.get_current_user(session) is user
    assert session.query(models.User).count() == 1
    assert repr(user) == '<User [1] demo "None">'
    assert user.identity == 1


def test_duplicates_of_the_default_user_and_project_take_the_lowest_id(session):
    """A file set up twice at once by an older version holds two of each: it keeps working."""
    session.add_all([models.User(username="demo"), models.User(username="demo")])
    session.commit()
    user = models.User.get_current_user(session)
    assert user.id == 1 and session.query(models.User).count() == 2
    session.add_all([models.ProjectRecord(name="Default Project", owner=user) for _ in range(2)])
    session.commit()
    assert models.ProjectRecord.get_default_project(session).id == 1
    assert session.query(models.ProjectRecord).count() == 2


@pytest.mark.parametrize(
    "roles, names", [("admin,user", ["admin", "user"]), ("admin, user", ["admin", " user"]), ("", [""]), (None, [])]
)
def test_rolenames(roles, names):
    assert models.User(roles=roles).rolenames == names


def test_json_names_on_unsaved_records():
    assert models.User().__json__() == ("id", "username", "full_name", "is_active", "roles")
    assert models.ProjectRecord().__json__() == ("id", "name", "owner_id", "created_date", "end_date", "owner")
    assert models.Contributor().__json__() == ("id", "user_id", "project_id", "read_only")


def test_lookup_and_identify_use_thread_session(db):
    with db.get_session() as s:
        user = db.User(username="lookup-once", full_name="L O")
        s.add(user)
        s.commit()
        uid = user.id
    assert db.User.lookup("lookup-once").id == uid
    assert db.User.lookup("nobody-has-this-name") is None
    assert db.User.identify(uid).full_name == "L O"
    assert db.User.identify(10**9) is None
    with db.get_session() as s:
        s.add(db.User(username="lookup-once"))
        s.commit()
    with pytest.raises(MultipleResultsFound):
        db.User.lookup("lookup-once")
    db.close_session()


def test_password_hash_is_salted_and_checkable():
    h1, h2 = models.hash_password("krob"), models.hash_password("krob")
    assert h1 != h2 and "krob" not in h1
    assert models.check_password("krob", h1) and models.check_password("krob", h2)
    assert not models.check_password("krab", h1)
    assert not models.check_password("krob", None) and not models.check_password("krob", "plain")


# --- ProjectRecord and Contributor --------------------------------------------------------


def test_default_project(session):
    other = models.User(username="someone")
    session.add(models.ProjectRecord(name="Default Project", owner=other))
    session.commit()
    project = models.ProjectRecord.get_default_project(session)
    demo = models.User.get_current_user(session)
    assert project.owner is demo and project.name == models.ProjectRecord.DEFAULT_NAME == "Default Project"
    assert project.kpis == {} and isinstance(project.created_date, datetime.datetime)
    assert project.initial_pipeline_id is None and project.final_pipeline_id is None and project.end_date is None
    assert models.ProjectRecord.get_default_project(session) is project
    assert session.query(models.ProjectRecord).count() == 2


def test_renamed_default_project_is_made_again(session):
    first = models.ProjectRecord.get_default_project(session)
    first.name = "renamed"
    session.commit()
    assert models.ProjectRecord.get_default_project(session).id != first.id


def test_project_to_db(session):
    before = datetime.datetime.utcnow()
    record = models.ProjectRecord.to_db(session, Project("mine", _id=99))
    assert (record.id, record.created_date, record.kpis, record.name) == (None, None, None, "mine")
    session.add(record)
    session.commit()
    assert record.owner.username == "demo" and record in record.owner.projects
    assert record.id is not None and record.kpis == {}
    assert before <= record.created_date <= datetime.datetime.utcnow()
    assert record.created_date.tzinfo is None
    assert models.ProjectRecord.to_db.__doc__ == "Create a db record from a user project"


def test_contributor_defaults(session):
    user = models.User(username="c")
    project = models.ProjectRecord(name="p")
    c = models.Contributor(user=user, project=project)
    session.add(c)
    session.commit()
    assert c.read_only is False and user.users == [c]
    assert not hasattr(project, "contributors")


# --- PipelineRecord, DatasetLoaderRecord, MetricsRecord -----------------------------------


def test_pipeline_record_from_data_pipeline(session, engine, trusted, project_3):
    pipeline = make_pipeline("dp", DataLike, loader=loader())
    record = models.PipelineRecord.to_db(session, pipeline)
    assert repr(record) == "<PipelineRecord None data>"
    new = list(session.new)
    assert len(new) == 3
    assert {type(r).__name__ for r in new} == {"PipelineRecord", "DatasetLoaderRecord", "BiasParamsRecord"}
    assert record.id is None and record.created_date is None
    session.commit()
    assert repr(record) == "<PipelineRecord %d data>" % record.id
    assert isinstance(record.created_date, datetime.datetime)
    row = raw(engine, "select name, type, state, project_id, algorithm_class, issues_summary, profiler_top5, "
                      "start_date, last_modified_date, parent_id from pipeline")
    assert row == [("dp", "data", "IDLE", 3, None, None, None, None, None, None)]
    assert record.is_complete is False
    [loader_record] = record.datasets
    assert loader_record.test_splits == [0.7, 0.2, 0.1]
    assert loader_record.data_pipeline_id == record.id
    assert repr(loader_record) == "<DatasetLoaderRecord %d target>" % loader_record.id
    [bias] = loader_record.bias_params
    assert bias.dataloader_id == loader_record.id


@pytest.mark.parametrize("with_attr", [False, True])
def test_pipeline_record_without_loader(session, with_attr):
    pipeline = make_pipeline("plain")
    if with_attr:
        pipeline.dataset_loader = None
    models.PipelineRecord.to_db(session, pipeline)
    assert len(session.new) == 1


def test_pipeline_object_is_a_new_object_with_the_record_id(session, trusted, project_3):
    pipeline = make_pipeline("obj")
    record = models.PipelineRecord.to_db(session, pipeline)
    session.commit()
    assert pipeline.id == -1
    first, second = record.pipeline_object, record.pipeline_object
    assert first is not second and first is not pipeline
    assert (first.id, first.name, type(first)) == (record.id, "obj", Pipeline)
    record.raw_pipeline = None
    assert record.pipeline_object is None


def test_is_complete(session):
    assert models.PipelineRecord(state=PipelineState.COMPLETE).is_complete is True
    assert models.PipelineRecord(state=PipelineState.FAILED).is_complete is False
    assert models.PipelineRecord().is_complete is False


def test_to_db_errors(session):
    broken = make_pipeline("broken")
    broken.unpicklable = lambda: None
    with pytest.raises((pickle.PicklingError, AttributeError)):
        models.PipelineRecord.to_db(session, broken)
    assert len(session.new) == 0
    bad_loader = make_pipeline("badloader", loader=types.SimpleNamespace(splits=[1, 0, 0]))
    with pytest.raises(AttributeError):
        models.PipelineRecord.to_db(session, bad_loader)
    assert len(session.new) == 1  # the pipeline record was added before the loader failed


def test_unserialisable_splits_fail_at_commit(session):
    models.PipelineRecord.to_db(session, make_pipeline("sets", loader=loader(splits={0.5, 0.5})))
    with pytest.raises(sa.exc.StatementError):
        session.commit()
    session.rollback()
    assert session.query(models.PipelineRecord).count() == 0


def test_metrics_rows(session):
    record = models.PipelineRecord(name="m", type="data")
    record.metrics.append(models.MetricsRecord(kind="computed", result={"accuracy": 0.8}))
    record.metrics.append(models.MetricsRecord(kind="diff", result={"tpr": float("nan")}))
    record.metrics.append(
        models.MetricsRecord(kind="protected", result={"tpr": ("privileged", 0.5, "unprivileged", np.float32(0.25))})
    )
    session.add(record)
    session.commit()
    session.expire_all()
    computed, diff, protected = sorted(record.metrics, key=lambda r: r.id)
    assert repr(computed) == "<Metric: computed {'accuracy': 0.8}>"
    assert computed.pipeline is record
    assert diff.result == {"tpr": "nan"}
    assert protected.result == {"tpr": ["privileged", 0.5, "unprivileged", 0.25]}


def test_pipeline_kpis(session):
    project = models.ProjectRecord(name="k", kpis={})
    record = models.PipelineRecord(name="kp", type="data", project=project)
    session.add(record)
    session.commit()
    kpis = record.kpis
    assert [k.name for k in kpis] == list(models.PipelineRecord.KPI_COLUMNS)
    assert [k.name for k in kpis] == [
        "pipeline name", "percentage_fn_privileged", "percentage_fn_unprivileged", "diff_mislabeled_due_bias",
        "mislabeled_due_bias", "additional_prospects",
    ]
    assert all(k.value is None for k in kpis)
    assert type(kpis[0]).__name__ == "KPI" and repr(kpis[0]) == "KPI(name='pipeline name', value=None)"
    project.kpis = {
        "data_pipeline_kpis": [
            {"pipeline_id": record.id, "pipeline_name": "kp", "percentage_fn_privileged": 1.0,
             "percentage_fn_unprivileged": float("nan")},
            {"pipeline_id": record.id + 1, "pipeline_name": "other", "percentage_fn_privileged": 9.0},
        ],
        "debias_pipeline_kpis": [{"pipeline_id": record.id, "percentage_fn_privileged": 5.0}],
    }
    values = {k.name: k.value for k in record.kpis}
    assert values["percentage_fn_privileged"] == 1.0
    session.commit()
    session.expire_all()  # read back from the file, where NaN is kept as "nan"
    values = {k.name: k.value for k in record.kpis}
    assert values["percentage_fn_privileged"] == 1.0 and np.isnan(values["percentage_fn_unprivileged"])
    assert values["pipeline name"] is None
    with pytest.raises(AttributeError):
        models.PipelineRecord(name="orphan").kpis


# --- BiasParamsRecord and DatasetRecord ---------------------------------------------------


@pytest.mark.parametrize(
    "bias, stored",
    [
        (BiasParams("gender", "male", "female", 1, 0), ("gender", "male", "female", "1", "0")),
        (BiasParams("g", 1, 0, 1.0, 0.0), ("g", 1, 0, "1.0", "0.0")),
        (BiasParams("g", np.int64(1), (0, 2), None, True), ("g", 1, [0, 2], "None", "True")),
        (BiasParams("g", float("nan"), np.float32(2.5), "yes", "no"), ("g", "nan", 2.5, "yes", "no")),
    ],
)
def test_bias_params_record(session, bias, stored):
    record = models.BiasParamsRecord.to_db(session, bias)
    assert record.dataloader is None and record.id is None
    session.commit()
    session.expire_all()
    got = (record.protected, record.privileged, record.unprivileged, record.positive_outcome_label,
           record.negative_outcome_label)
    assert got == stored
    assert type(record.privileged) is type(stored[1])


def test_bias_params_needs_every_field(session):
    with pytest.raises(AttributeError):
        models.BiasParamsRecord.to_db(session, types.SimpleNamespace(protected="g"))
    assert len(session.new) == 0


def test_dataset_record(session, engine):
    kind = models.DatasetKind
    assert [(m.name, m.value) for m in kind] == [("INITIAL", "initial"), ("REPAIRED", "repaired")]
    assert kind.__doc__ == "The two kinds of dataset"
    record = models.DatasetRecord.to_db(session, types.SimpleNamespace(name="sample"))
    assert record.kind is kind.INITIAL and record.loader is None
    session.commit()
    assert raw(engine, "select name, kind, loader_id from datasetrecord") == [("sample", "INITIAL", None)]
    with pytest.raises(AttributeError):
        models.DatasetRecord.to_db(session, object())


# --- Stored pipelines load through a restricted unpickler ---------------------------------


class _Command:
    def __init__(self, func, *args):
        self.func, self.args = func, args

    def __reduce__(self):
        return self.func, self.args


def _crafted(module, name, arg="x"):
    return ("c%s\n%s\n(S'%s'\ntR." % (module, name, arg)).encode()


@pytest.mark.parametrize(
    "module, name",
    [
        ("os", "system"),
        ("posix", "system"),
        ("subprocess", "Popen"),
        ("builtins", "eval"),
        ("builtins", "exec"),
        ("builtins", "__import__"),
        ("builtins", "open"),
        ("numpy", "load"),
        ("numpy", "fromfile"),
        ("pandas", "read_pickle"),
        ("pandas", "eval"),
        ("pandas.io.pickle", "read_pickle"),
        ("numpy.lib._utils_impl", "os"),
        ("numpy.lib._utils_impl", "os.system"),
        ("sklearn._config", "os"),
        ("pandas.core.frame", "DataFrame.to_pickle"),
        ("quelvo_core.utils", "load_obj"),
        ("quelvo_core.db.models", "set_dsn"),
        ("sklearn.datasets", "fetch_openml"),
        ("collections", "namedtuple"),
        # library helpers that import a module by name, compile source text, write files or
        # run a test suite with caller-given arguments
        ("numpy.core", "_ufunc_reconstruct"),
        ("scipy._lib._uarray._backend", "unpickle_function"),
        ("scipy.optimize._nonlin", "_nonlin_wrapper"),
        ("scipy._lib.array_api_compat._internal", "clone_module"),
        ("pandas.compat._optional", "import_optional_dependency"),
        ("numpy._core._methods", "_dump"),
        ("numpy.lib.format", "open_memmap"),
        ("numpy.lib", "add_newdoc"),
        ("numpy", "genfromtxt"),
        ("pandas", "show_versions"),
        ("pandas", "test"),
        ("scipy", "test"),
        ("scipy._lib._testutils", "PytestTester"),
        ("sklearn.tree", "export_graphviz"),
    ],
)
def test_refused_globals(module, name):
    with pytest.raises(pickle.UnpicklingError, match="'%s.%s'" % (module, name)):
        models.restricted_loads(_crafted(module, name))


def test_getattr_reaches_enum_members_only():
    by_name = b"cbuiltins\ngetattr\n(cquelvo_core.pipeline\nPipelineState\nS'COMPLETE'\ntR."
    assert models.restricted_loads(by_name) is PipelineState.COMPLETE
    for crafted in (
        b"cbuiltins\ngetattr\n(cquelvo_core.pipeline\nPipelineState\nS'__class__'\ntR.",
        b"cbuiltins\ngetattr\n(cquelvo_core.pipeline\nPipeline\nS'run'\ntR.",
        b"cbuiltins\ngetattr\n(cnumpy\nndarray\nS'tofile'\ntR.",
    ):
        with pytest.raises(pickle.UnpicklingError, match="builtins.getattr"):
            models.restricted_loads(crafted)


def test_crafted_pickle_runs_no_command(tmp_path, session):
    import os

    marker = tmp_path / "ran"
    payload = pickle.dumps(_Command(os.system, "touch " + str(marker)))
    record = models.PipelineRecord(name="evil", raw_pipeline=payload)
    with pytest.raises(pickle.UnpicklingError, match="system"):
        record.pipeline_object
    assert not marker.exists()


def test_stored_objects_of_trusted_libraries_load():
    import uuid
    from decimal import Decimal

    import pandas as pd
    from sklearn.ensemble import RandomForestClassifier
    from sklearn.linear_model import LogisticRegression
    from sklearn.preprocessing import LabelEncoder

    x = np.random.default_rng(0).normal(size=(40, 3))
    y = (x[:, 0] > 0).astype(int)
    value = {
        "arr": x,
        "frame": pd.DataFrame({"a": [1, 2], "b": ["x", "y"], "c": pd.Categorical(["u", "v"])}),
        "series": pd.Series([1.5, None], index=["i", "j"]),
        "ts": pd.Timestamp("2024-01-02"),
        "index": pd.DatetimeIndex(["2024-01-02"], tz="UTC"),
        "nat": pd.NaT,
        "periods": pd.period_range("2024-01", periods=2, freq="M"),
        "rf": RandomForestClassifier(n_estimators=3, random_state=0).fit(x, y),
        "lr": LogisticRegression().fit(x, y),
        "enc": LabelEncoder().fit(["a", "b"]),
        "rng": np.random.RandomState(3),
        "when": datetime.datetime(2024, 1, 2, tzinfo=datetime.timezone.utc),
        "id": uuid.uuid4(),
        "dd": collections.defaultdict(list, {"k": [1]}),
        "od": collections.OrderedDict(a=1),
        "dec": Decimal("1.5"),
        "set": {1, 2},
        "state": PipelineState.COMPLETE,
        "project": Project("p", _id=5),
    }
    try:
        import xgboost

        value["xgb"] = xgboost.XGBClassifier(n_estimators=2).fit(x, y)
    except ImportError:  # pragma: no cover - xgboost is pinned in CI
        pass
    for protocol in (2, pickle.DEFAULT_PROTOCOL, pickle.HIGHEST_PROTOCOL):
        back = models.restricted_loads(pickle.dumps(value, protocol=protocol))
        assert np.array_equal(back["arr"], x)
        pd.testing.assert_frame_equal(back["frame"], value["frame"])
        pd.testing.assert_index_equal(back["index"], value["index"])
        assert np.array_equal(back["rf"].predict(x), value["rf"].predict(x))
        assert back["project"] == value["project"] and back["state"] is PipelineState.COMPLETE
        assert back["dd"]["k"] == [1] and back["id"] == value["id"]
        if "xgb" in value:
            assert np.array_equal(back["xgb"].predict(x), value["xgb"].predict(x))


def test_user_trusted_modules(monkeypatch):
    data = pickle.dumps(DataLike(name="own", project=Project("p", _id=1), record_to_db=False))
    with pytest.raises(pickle.UnpicklingError):
        models.restricted_loads(data)
    monkeypatch.setattr(models, "TRUSTED_PICKLE_MODULES", [__name__])
    assert models.restricted_loads(data).name == "own"


# --- Engine and sessions (a fresh interpreter each) ---------------------------------------


def test_first_use_creates_directory_and_file(run_fresh):
    out = run_fresh(
        """
        import os, stat
        from quelvo_core.db import models
        assert not os.path.exists(models.USER_DATA_DIR)
        assert models._dsn == "sqlite:///" + models.SQLITE_DB_PATH
        assert models.SQLITE_DB_PATH == os.path.join(models.USER_DATA_DIR, "quelvo.db")
        assert models.USER_DATA_DIR.startswith(os.environ["XDG_DATA_HOME"])
        models.close_session()
        assert models._engine is None and models._session is None
        s = models.get_session()
        assert s is models.get_session()
        print(oct(stat.S_IMODE(os.stat(models.USER_DATA_DIR).st_mode)))
        print(oct(stat.S_IMODE(os.stat(models.SQLITE_DB_PATH).st_mode)))
        """
    )
    assert out.split() == ["0o700", "0o600"]


def test_existing_directory_is_left_alone(run_fresh, tmp_path):
    out = run_fresh(
        """
        import os, stat
        from quelvo_core.db import models
        os.makedirs(models.USER_DATA_DIR, mode=0o755)
        os.chmod(models.USER_DATA_DIR, 0o755)
        models.get_session()
        print(oct(stat.S_IMODE(os.stat(models.USER_DATA_DIR).st_mode)))
        """
    )
    assert out.split() == ["0o755"]


def test_set_dsn_before_and_after_first_use(run_fresh, tmp_path):
    target = tmp_path / "elsewhere.db"
    out = run_fresh(
        """
        import os, threading
        from quelvo_core.db import models
        models.set_dsn("sqlite:///%s")
        s = models.get_session()
        print(models.get_engine().url.database)
        print(os.path.exists(models.SQLITE_DB_PATH))
        try:
            models.set_dsn("sqlite:///other.db")
        except RuntimeError:
            print("refused")
        print(models._dsn.endswith("elsewhere.db"))
        # A pooled SQLite connection opened here may serve another thread.
        s.query(models.Config).all()
        s.close()
        result = []
        def work():
            t = models.get_session()
            result.append((t is not s, t.get_bind() is s.get_bind(), len(t.query(models.Config).all())))
            t.close()
        th = threading.Thread(target=work); th.start(); th.join()
        print(result)
        """
        % target
    )
    lines = out.splitlines()
    assert lines[0] == str(target) and lines[1:4] == ["False", "refused", "True"]
    assert lines[4] == "[(True, True, 1)]"


def test_migrations_run_once_for_all_threads(run_fresh):
    out = run_fresh(
        """
        import threading
        import quelvo_core.db.migrate as migrate
        from quelvo_core.db import models
        calls = []
        original = migrate.migrate
        def counting(engine, factory):
            calls.append(1)
            original(engine, factory)
        migrate.migrate = counting
        sessions = []
        threads = [threading.Thread(target=lambda: sessions.append(models.get_session())) for _ in range(4)]
        for t in threads: t.start()
        for t in threads: t.join()
        sessions.append(models.get_session())
        print(len(calls), len({id(s) for s in sessions}))
        """
    )
    assert out.split() == ["1", "5"]


def test_failed_migration_is_not_retried(run_fresh):
    out = run_fresh(
        """
        import quelvo_core.db.migrate as migrate
        from quelvo_core.db import models
        def failing(engine, factory):
            raise RuntimeError("boom")
        migrate.migrate = failing
        try:
            models.get_session()
        except RuntimeError as e:
            print(e)
        print(models.get_session() is not None)
        """
    )
    assert out.split() == ["boom", "True"]


def test_inner_block_closes_outer_session(db):
    with db.get_session() as outer:
        user = db.User(username="block-test")
        outer.add(user)
        outer.commit()
        assert user in outer
        with db.get_session() as inner:
            assert inner is outer
        assert user not in outer  # detached by the inner block's end
        assert outer.query(db.User).filter_by(username="block-test").count() == 1
        db.Config.set(outer, "block-test", [1, 2])
    db.close_session()


def test_json_and_enum_columns_in_file(db):
    with db.get_session() as s:
        record = db.PipelineRecord(name="cols", state=PipelineState.COMPLETE, issues_summary=(1, float("inf")))
        s.add(record)
        s.commit()
        rid = record.id
        row = s.execute(sa.text("select state, cast(issues_summary as text) from pipeline where id = :i"), {"i": rid}).one()
        assert tuple(row) == ("COMPLETE", '[1, "inf"]')
        s.expire_all()
        assert record.issues_summary == [1, "inf"] and record.state is PipelineState.COMPLETE


def test_data_dir_name():
    import platformdirs

    assert models.USER_DATA_DIR == platformdirs.user_data_dir(appname="quelvo_core", appauthor="Quelvo")


def test_column_order_of_every_table():
    order = {name: [c.name for c in t.c] for name, t in models.Base.metadata.tables.items()}
    assert order["project"] == ["id", "name", "owner_id", "created_date", "end_date", "kpis", "initial_pipeline_id",
                                "final_pipeline_id"]
    assert order["user"] == ["id", "username", "password", "full_name", "is_active", "roles"]
    assert order["contributor"] == ["id", "user_id", "project_id", "read_only"]
    assert order["datasetloader"] == ["id", "label", "test_splits", "data_pipeline_id"]
    assert order["metrics"] == ["id", "pipeline_id", "kind", "result"]
    assert order["biasparams"] == ["id", "dataloader_id", "protected", "privileged", "unprivileged",
                                   "positive_outcome_label", "negative_outcome_label"]
    assert order["datasetrecord"] == ["id", "name", "kind", "loader_id"]


def test_stored_pipeline_with_model_and_results_loads(session, project_3):
    import pandas as pd
    from quelvo_core import model as qmodel

    x = np.random.default_rng(1).normal(size=(60, 3))
    y = (x[:, 1] > 0).astype(int)
    # (a fitted XGBoost estimator is covered by the library test above; its defaults fit slowly)
    for make in (qmodel.DefaultRandomForestClassifier, qmodel.DefaultLogisticRegression):
        pipeline = make_pipeline("with-" + make.__name__)
        pipeline.model = make()
        pipeline.model.fit(x, y)
        store = pipeline.store
        store.computed_metrics = {pipeline.name: [{"accuracy": np.float64(0.75)}]}
        store.protected_metrics = {pipeline.name: [{"tpr": ("privileged", 0.5, "unprivileged", np.nan)}]}
        store.segments = pd.DataFrame({"segment": [0, 1], "size": [10, 20]})
        store.mask = np.array([True, False])
        record = models.PipelineRecord.to_db(session, pipeline)
        session.commit()
        loaded = record.pipeline_object
        assert type(loaded) is Pipeline and loaded.id == record.id
        assert np.array_equal(loaded.model.predict(x), pipeline.model.predict(x))
        assert loaded.store.computed_metrics == store.computed_metrics
        pd.testing.assert_frame_equal(loaded.store.segments, store.segments)


def test_import_does_not_need_a_writable_data_directory(run_fresh, tmp_path):
    blocker = tmp_path / "not-a-directory"
    blocker.write_text("")
    out = run_fresh(
        """
        import quelvo_core
        from quelvo_core.db import models
        try:
            models.get_session()
        except OSError as e:
            print(type(e).__name__)
        """,
        env={"XDG_DATA_HOME": str(blocker)},
    )
    assert out.strip().splitlines()[-1] in ("NotADirectoryError", "FileExistsError", "PermissionError")


def test_relationships_between_projects_and_pipelines(session):
    # The two tables refer to each other; one flush writes both sides.
    project = models.ProjectRecord(name="cycle")
    parent = models.PipelineRecord(name="parent", type="data", project=project)
    child = models.PipelineRecord(name="child", type="identify", project=project, parent=parent)
    project.initial_pipeline = parent
    project.final_pipeline = child
    session.add(project)
    session.commit()
    session.expire_all()
    assert (project.initial_pipeline_id, project.final_pipeline_id) == (parent.id, child.id)
    assert child.parent_id == parent.id and parent.children == [child] and parent.parent is None
    assert sorted(p.name for p in project.data_pipelines) == ["child", "parent"]
    assert child.project is project
