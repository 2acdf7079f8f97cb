"""Projects: construction, the current project, stored pipeline look-ups and KPIs.

The event bus is emptied for each test and given recording handlers plus small stand-ins
for the storing handlers (write the project row, record the final pipeline), so these tests
see exactly the events that `Project` raises.
"""
import json
import logging
import math
import pickle
import types

import pandas as pd
import pytest
from sqlalchemy.exc import MultipleResultsFound, NoResultFound

import quelvo_core  # noqa: F401
from quelvo_core.pipeline import Pipeline
from quelvo_core.project import Project, get_all_projects, get_current_project, set_current_project

KPI_KEYS = [
    "nr_issues_found", "nr_issues_tested", "nr_pipelines_run", "types_pipeline_run", "data_pipeline_kpis",
    "debias_pipeline_kpis", "percentage_fn_privileged", "percentage_fn_unprivileged",
    "diff_priv_unpriv_due_mislabel", "additional_good_customers_potential_gain",
    "decrease_in_diff_priv_unpriv_due_mislabel", "decrease_in_nr_customers_mislabeled_due_bias",
    "percentage_capture_additional_good_customers",
]
DATA_KEYS = [
    "pipeline_id", "pipeline_name", "nr_issues_tested", "nr_issues_found", "percentage_fn_privileged",
    "percentage_fn_unprivileged", "diff_priv_unpriv_due_mislabel", "nr_customers_mislabeled_due_bias",
    "additional_good_customers_potential_gain", "decrease_in_diff_priv_unpriv_due_mislabel",
    "decrease_in_nr_customers_mislabeled_due_bias", "percentage_capture_additional_good_customers",
]
DEBIAS_KEYS = DATA_KEYS[:2] + ["nr_issues_found", "nr_issues_tested"] + DATA_KEYS[4:]


class DataLike(Pipeline):
    TYPE = "data"


class Bus:
    def __init__(self, events):
        self.events = events
        self.calls = []

    def of(self, name):
        return [args for ev, args in self.calls if ev is getattr(self.events.Events, name)]


@pytest.fixture
def bus(db, monkeypatch):
    from quelvo_core.db import events

    monkeypatch.setattr(db, "TRUSTED_PICKLE_MODULES", [__name__])
    # a project made here becomes the cached current project: later tests get the real one back
    import quelvo_core.project as project_module

    monkeypatch.setattr(project_module, "__current_project", getattr(project_module, "__current_project"))
    saved = {k: list(v) for k, v in events.EVENT_HANDLERS.items()}
    events.EVENT_HANDLERS.clear()
    b = Bus(events)
    for ev in events.Events:
        events.register_handler(ev, lambda *args, ev=ev: b.calls.append((ev, args)))
    yield b
    events.EVENT_HANDLERS.clear()
    events.EVENT_HANDLERS.update(saved)


@pytest.fixture
def store(bus, db):
    """Stand-ins for the storing handlers of project creation and final-pipeline assignment."""

    def created(project):
        with db.get_session() as s:
            record = db.ProjectRecord.to_db(s, project)
            s.add(record)
            s.commit()
            project.id = record.id

    def assign_final(pipeline):
        with db.get_session() as s:
            s.get(db.ProjectRecord, pipeline.project_id).final_pipeline_id = pipeline.id
            s.commit()

    bus.events.register_handler(bus.events.Events.PROJECT_CREATED, created)
    bus.events.register_handler(bus.events.Events.ASSIGN_FINAL, assign_final)
    return bus


def stored_pipeline(db, project, name, cls=Pipeline, keep_pickle=True, initial=False):
    """A pipeline of `project` with its row in the database; its id is the row's id."""
    p = cls(name=name, project=project, record_to_db=False)
    with db.get_session() as s:
        record = db.PipelineRecord.to_db(s, p)
        if not keep_pickle:
            record.raw_pipeline = None
        s.commit()
        p.id = record.id
        if initial:
            s.get(db.ProjectRecord, project.id).initial_pipeline_id = record.id
            s.commit()
    return p


def poison(db, pipeline_id):
    """Make a stored pipeline unloadable: its pickle now names a refused global."""
    with db.get_session() as s:
        s.get(db.PipelineRecord, pipeline_id).raw_pipeline = b"cos\nsystem\n(S'true'\ntR."
        s.commit()


def current_row(db):
    with db.get_session() as s:
        return db.Config.get_current_project_id(s)


# --- construction, name, text form, equality --------------------------------------------


def test_new_project_is_recorded_and_becomes_current(store, db):
    project = Project("alpha")
    assert store.of("PROJECT_CREATED") == [(project,)]
    assert isinstance(project.id, int)
    with db.get_session() as s:
        assert s.get(db.ProjectRecord, project.id).name == "alpha"
    assert get_current_project() is project
    assert current_row(db) == project.id
    assert project.run_validated is False
    assert list(project.kpis) == KPI_KEYS


def test_failed_creation_keeps_the_current_project(bus):
    before = get_current_project()

    def failing(project):
        raise RuntimeError("disk full")

    bus.events.register_handler(bus.events.Events.PROJECT_CREATED, failing)
    with pytest.raises(RuntimeError, match="disk full"):
        Project("never")
    assert get_current_project() is before


@pytest.mark.parametrize("pid", [7, 0])
def test_handle_raises_nothing(bus, pid):
    before = get_current_project()
    project = Project("handle", _id=pid)
    assert bus.calls == []
    assert get_current_project() is before
    assert project.id == pid and project.name == "handle"
    assert list(project.kpis) == KPI_KEYS
    assert all(project.kpis[k] == [] for k in KPI_KEYS[3:6])
    assert all(type(project.kpis[k]) is int and project.kpis[k] == 0 for k in KPI_KEYS[:3] + KPI_KEYS[6:])
    assert project.kpis["data_pipeline_kpis"] is not Project("other", _id=8).kpis["data_pipeline_kpis"]


def test_given_kpis_are_completed_in_place(bus):
    given = {"nr_pipelines_run": 3}
    project = Project("k", _id=1, kpis=given)
    assert project.kpis is given
    assert list(given) == ["nr_pipelines_run"] + [k for k in KPI_KEYS if k != "nr_pipelines_run"]
    assert given["nr_pipelines_run"] == 3
    extra = Project("k", _id=1, kpis={"mine": "x"}).kpis
    assert len(extra) == 14 and extra["mine"] == "x"
    empty = {}
    project = Project("k", _id=1, kpis=empty)
    assert empty == {} and project.kpis is not empty and len(project.kpis) == 13
    with pytest.raises(AttributeError):
        Project("k", _id=1, kpis=[1])


def test_rename_raises_update_each_time(bus):
    project = Project("old", _id=3)
    project.name = "new"
    project.name = "new"
    assert project.name == "new"
    assert bus.of("PROJECT_UPDATED") == [(project,), (project,)]


def test_text_form(bus):
    assert repr(Project("named", _id=12)) == "<QUELVO:Project [12] named>"
    unrecorded = Project("nobody stores me")  # no storing handler: it keeps no id
    assert repr(unrecorded) == "<QUELVO:Project [None] nobody stores me>"


def test_equality_and_hash(bus):
    a, b = Project("a", _id=4), Project("b", _id=4)
    assert a == b and not (a != b)
    assert Project("a", _id=4) != Project("a", _id=5)
    assert Project("a", _id=4) != 4
    none_a = Project.__new__(Project)
    none_b = Project.__new__(Project)
    none_a.id = none_b.id = None
    assert none_a == none_b

    class Sub(Project):
        pass

    assert Sub("s", _id=4) == a
    with pytest.raises(TypeError):
        {a: 1}
    with pytest.raises(TypeError):
        {a}


def test_from_record(bus, db):
    record = types.SimpleNamespace(name="r", id=21, kpis=None)
    project = Project.from_record(record)
    assert (project.name, project.id, list(project.kpis)) == ("r", 21, KPI_KEYS)
    stored = {"nr_pipelines_run": 2, "diff_priv_unpriv_due_mislabel": "nan",
              "data_pipeline_kpis": [{"pipeline_name": "nan", "percentage_fn_privileged": "inf"}]}
    project = Project.from_record(types.SimpleNamespace(name="r", id=21, kpis=stored))
    assert project.kpis["nr_pipelines_run"] == 2
    assert math.isnan(project.kpis["diff_priv_unpriv_due_mislabel"])
    assert project.kpis["data_pipeline_kpis"][0] == {"pipeline_name": "nan", "percentage_fn_privileged": math.inf}
    assert bus.calls == []
    with pytest.raises(AttributeError):
        Project.from_record(types.SimpleNamespace(name="r"))


def test_pickles_without_events(bus):
    project = Project("p", _id=3, kpis={"nr_pipelines_run": 1})
    project.run_validated = True
    back = pickle.loads(pickle.dumps(project))
    assert vars(back) == vars(project)
    assert bus.calls == []


# --- current project and the project list ------------------------------------------------


def test_set_current_project_with_a_handle(store, db):
    recorded = Project("for handle")
    handle = Project("handle", _id=recorded.id)
    set_current_project(handle)
    assert get_current_project() is handle
    assert current_row(db) == recorded.id
    with pytest.raises(AttributeError):
        set_current_project(object())
    assert get_current_project() is handle


def test_all_projects(store, db):
    Project("listed one")
    current = Project("listed two")
    projects = get_all_projects()
    with db.get_session() as s:
        rows = [(r.id, r.name) for r in s.query(db.ProjectRecord)]
    assert [(p.id, p.name) for p in projects] == rows
    [entry] = [p for p in projects if p == current]
    assert entry is not current and get_current_project() is current


def test_current_project_in_a_fresh_database(run_fresh):
    out = run_fresh(
        """
        from quelvo_core.db import models
        from quelvo_core.project import get_current_project
        first = get_current_project()
        with models.get_session() as s:
            row = models.Config.get_current_project_id(s)
        print(first.name, first.id == row, get_current_project() is first)
        """
    )
    assert out.strip() == "Default Project True True"


def test_current_project_across_processes(run_fresh):
    make = """
        from quelvo_core.db import models
        from quelvo_core.project import Project, get_current_project, set_current_project
        with models.get_session() as s:
            rec = models.ProjectRecord(name="kept", kpis={"nr_pipelines_run": 4})
            s.add(rec)
            s.commit()
            pid = rec.id
        set_current_project(Project("kept", _id=pid))
        print(pid)
        """
    pid = run_fresh(make).strip()
    out = run_fresh(
        """
        from quelvo_core.project import get_current_project
        p = get_current_project()
        print(p.id, p.name, p.kpis["nr_pipelines_run"])
        """
    )
    assert out.split() == [pid, "kept", "4"]


@pytest.mark.parametrize("value", ["null", "999"])
def test_missing_or_dangling_current_project_falls_back_to_default(run_fresh, value):
    out = run_fresh(
        """
        from sqlalchemy import text
        from quelvo_core.db import models
        from quelvo_core.project import get_current_project
        with models.get_session() as s:
            s.execute(text("INSERT INTO config (key, value) VALUES ('current-project', '%s')"))
            s.commit()
        p = get_current_project()
        with models.get_session() as s:
            print(p.name, models.Config.get_current_project_id(s) == p.id)
        """
        % value
    )
    lines = out.strip().splitlines()
    assert lines[-1] == "Default Project True"
    assert any("does not exist any more" in line for line in lines) == (value == "999")


# --- pipeline look-ups --------------------------------------------------------------------


def test_initial_and_final_pipeline(store, db):
    project = Project("look-ups")
    assert project.get_initial_pipeline() is None
    live = stored_pipeline(db, project, "first", initial=True)
    one, two = project.get_initial_pipeline(), project.get_initial_pipeline()
    assert (one.name, one.id) == ("first", live.id)
    assert one is not live and one is not two
    assert project.get_final_pipeline() is None


def test_initial_pipeline_without_pickle(store, db):
    project = Project("no pickle")
    stored_pipeline(db, project, "bare", keep_pickle=False, initial=True)
    assert project.get_initial_pipeline() is None


def test_unloadable_pipelines_are_skipped_with_a_warning(store, db, caplog):
    project = Project("unloadable")
    bad = stored_pipeline(db, project, "bad", initial=True)
    good = stored_pipeline(db, project, "good")
    poison(db, bad.id)
    with caplog.at_level(logging.WARNING, logger="quelvo_core.project"):
        assert project.get_initial_pipeline() is None
        assert [p.name for p in project.get_all_data_pipelines()] == ["good"]
        assert project.get_data_pipeline(bad.id) is None
    assert sum("bad" in r.getMessage() and r.levelno == logging.WARNING for r in caplog.records) == 3
    assert good.id != bad.id


def test_get_data_pipeline(store, db):
    mine, other = Project("mine"), Project("other")
    a = stored_pipeline(db, mine, "unique-name-a")
    b = stored_pipeline(db, other, "unique-name-b", cls=DataLike)
    stored_pipeline(db, mine, "twice")
    stored_pipeline(db, other, "twice")
    bare = stored_pipeline(db, mine, "unique-bare", keep_pickle=False)
    assert mine.get_data_pipeline("unique-name-a").id == a.id
    assert mine.get_data_pipeline(b.id).name == "unique-name-b"  # another project's pipeline
    assert isinstance(mine.get_data_pipeline("unique-name-b"), DataLike)
    assert mine.get_data_pipeline(10**9) is None
    assert mine.get_data_pipeline(bare.id) is None
    with pytest.raises(NoResultFound) as err:
        mine.get_data_pipeline("no-such-pipeline")
    assert str(err.value) == "There are no pipelines matching no-such-pipeline"
    assert isinstance(err.value.__context__, NoResultFound)
    with pytest.raises(MultipleResultsFound) as err:
        mine.get_data_pipeline("twice")
    assert str(err.value) == "Found more than one pipeline with the name twice"
    assert isinstance(err.value.__context__, MultipleResultsFound)
    with pytest.raises(TypeError, match="^id should either be an integer id or string name$"):
        mine.get_data_pipeline(2.5)


@pytest.mark.parametrize("name, error", [("nothing-by-this-name", NoResultFound),
                                         ("twice-in-handler", MultipleResultsFound)])
def test_look_up_error_keeps_the_orm_error_inside_a_handler(store, db, name, error):
    # Called while the caller handles another exception, the look-up's error still has the
    # ORM's own error as its context.
    project = Project("in handler")
    stored_pipeline(db, project, "twice-in-handler")
    stored_pipeline(db, project, "twice-in-handler")
    with pytest.raises(error) as err:
        try:
            raise KeyError("the caller's own")
        except KeyError:
            project.get_data_pipeline(name)
    assert type(err.value.__context__) is error and err.value.__context__ is not err.value


def test_all_pipelines_and_by_type(store, db):
    project = Project("several")
    assert project.get_all_pipelines_by_type(42) == []  # nothing stored: the type is never tested
    names = ["d1", "i1", "d2"]
    stored_pipeline(db, project, "d1", cls=DataLike)
    stored_pipeline(db, project, "i1")
    stored_pipeline(db, project, "d2", cls=DataLike)
    stored_pipeline(db, project, "no-pickle", keep_pickle=False)
    assert sorted(p.name for p in project.get_all_data_pipelines()) == sorted(names)
    assert sorted(p.name for p in project.get_all_pipelines_by_type(Pipeline)) == sorted(names)
    assert sorted(p.name for p in project.get_all_pipelines_by_type(DataLike)) == ["d1", "d2"]
    assert len(project.get_all_pipelines_by_type((DataLike, Pipeline))) == 3
    with pytest.raises(TypeError):
        project.get_all_pipelines_by_type(42)


@pytest.mark.parametrize("look_up,relation", [("get_initial_pipeline", "initial_pipeline"),
                                              ("get_final_pipeline", "final_pipeline"),
                                              ("get_all_data_pipelines", "data_pipelines"),
                                              ("get_all_pipelines_by_type", "data_pipelines")])
def test_look_ups_need_a_record(bus, look_up, relation):
    project = Project("unrecorded", _id=10**9)
    args = (Pipeline,) if look_up == "get_all_pipelines_by_type" else ()
    with pytest.raises(AttributeError) as info:
        getattr(project, look_up)(*args)
    assert str(info.value) == ("'NoneType' object has no attribute '" + relation + "': project 'unrecorded' "
                               "(id 1000000000) has no record in the database")


# --- KPIs ---------------------------------------------------------------------------------


def data_kpis(pid, diff, name="d"):
    values = [pid, name, 0, 0, 1.0 + diff, 2.0 + diff, diff, 7, 8.0 + diff, 0, 0, 0]
    return dict(zip(DATA_KEYS, values))


def debias_kpis(pid, decrease, name="b"):
    values = [pid, name, 2, 5, 0.1, 0.2, 0.3, 4, 9.0, decrease, decrease + 1, decrease + 2]
    return dict(zip(DEBIAS_KEYS, values))


def test_update_without_arguments(bus):
    project = Project("k", _id=1, kpis={"types_pipeline_run": ["a", "a", "b"]})
    before = dict(project.kpis)
    project.update_kpis()
    assert project.kpis["types_pipeline_run"] == ["a", "b"]  # first-seen order
    assert {k: v for k, v in project.kpis.items() if k != "types_pipeline_run"} == {
        k: v for k, v in before.items() if k != "types_pipeline_run"
    }
    assert bus.of("PROJECT_KPIS_UPDATED") == [(project, project.kpis)]
    assert bus.of("PROJECT_KPIS_UPDATED")[0][1] is project.kpis


def test_counts_and_tags(bus):
    project = Project("k", _id=1)
    project.update_kpis(nr_pipelines_run=0, nr_issues_found=3, nr_issues_tested=4)
    project.update_kpis(["a", "b"], 1)
    project.update_kpis(types_pipeline_run=["b", "c"], nr_pipelines_run=1, nr_issues_found=2)
    project.update_kpis(types_pipeline_run=(tag for tag in ["c", "a"]))  # any iterable of tags, read once
    assert sorted(project.kpis["types_pipeline_run"]) == ["a", "b", "c"]
    assert (project.kpis["nr_pipelines_run"], project.kpis["nr_issues_found"], project.kpis["nr_issues_tested"]) == (
        2, 5, 4)


BAD_PROJECT_CALLS = [
    # where the system reads the argument's attributes, the refusal keeps that AttributeError
    (lambda p: set_current_project("x"), AttributeError, "'project' must be a Project, not str"),
    (lambda p: set_current_project(5), AttributeError, "'project' must be a Project, not int"),
    (lambda p: Project("k", kpis=[1, 2]), AttributeError, "'kpis' must be a dict of KPI figures, not list"),
    (lambda p: Project("k", kpis="kpis"), AttributeError, "'kpis' must be a dict of KPI figures, not str"),
    (lambda p: p.update_kpis(nr_pipelines_run="x"), TypeError, "'nr_pipelines_run' must be a real number, not str"),
    (lambda p: p.update_kpis(types_pipeline_run=["b"], nr_issues_found=[1]), TypeError,
     "'nr_issues_found' must be a real number, not list"),
    (lambda p: p.update_kpis(nr_issues_tested=True), TypeError, "'nr_issues_tested' must be a real number, not bool"),
    (lambda p: p.update_kpis(types_pipeline_run="data pipeline"), TypeError,
     "'types_pipeline_run' must be a list of tag texts, not str"),
    (lambda p: p.update_kpis(types_pipeline_run=5), TypeError,
     "'types_pipeline_run' must be a list of tag texts, not int"),
    (lambda p: p.update_kpis(types_pipeline_run=["b", ["c"]]), TypeError,
     "'types_pipeline_run' must be a list of tag texts; item 1 is list, which cannot be a tag (it has no hash)"),
    (lambda p: p.update_kpis(nr_pipelines_run=1, data_pipeline_kpis=[1]), TypeError,
     "'data_pipeline_kpis' must be a dict of KPI figures, not list"),
    (lambda p: p.update_kpis(debias_pipeline_kpis="kpis", pipeline_object=object()), TypeError,
     "'debias_pipeline_kpis' must be a dict of KPI figures, not str"),
]


@pytest.mark.parametrize("call, error, message", BAD_PROJECT_CALLS)
def test_bad_arguments_are_refused_before_anything_changes(bus, db, call, error, message):
    project = Project("k", _id=1, kpis={"types_pipeline_run": ["a", "a"]})
    cached, row, kpis = get_current_project(), current_row(db), json.dumps(project.kpis)
    with pytest.raises(error) as info:
        call(project)
    assert str(info.value) == message
    assert json.dumps(project.kpis) == kpis and bus.calls == []
    assert get_current_project() is cached and current_row(db) == row


def test_data_figures_with_an_initial_pipeline(store, db):
    project = Project("data runs")
    stored_pipeline(db, project, "initial", initial=True)
    runs = [data_kpis(1, 5), data_kpis(2, 5), data_kpis(3, 3)]
    for run in runs:
        project.update_kpis(data_pipeline_kpis=run, nr_pipelines_run=1)
    assert project.kpis["data_pipeline_kpis"] == runs
    assert project.kpis["data_pipeline_kpis"][0] is runs[0]
    assert project.kpis["diff_priv_unpriv_due_mislabel"] == 5
    assert project.kpis["percentage_fn_privileged"] == 6.0  # from the second run of 5
    assert project.kpis["additional_good_customers_potential_gain"] == 13.0
    assert project.kpis["nr_pipelines_run"] == 3

    fresh = Project("negative first")
    stored_pipeline(db, fresh, "initial", initial=True)
    fresh.update_kpis(data_pipeline_kpis=data_kpis(1, -1))
    assert fresh.kpis["diff_priv_unpriv_due_mislabel"] == 0 and fresh.kpis["percentage_fn_privileged"] == 0


def test_data_figures_without_an_initial_pipeline(store):
    project = Project("unrecorded runs")
    for diff in (5, -2):
        project.update_kpis(data_pipeline_kpis=data_kpis(1, diff))
    assert project.kpis["diff_priv_unpriv_due_mislabel"] == -2
    assert store.of("ASSIGN_FINAL") == []


def test_unloadable_initial_pipeline_does_not_fail_the_update(store, db):
    project = Project("poisoned initial")
    initial = stored_pipeline(db, project, "initial", initial=True)
    poison(db, initial.id)
    project.update_kpis(data_pipeline_kpis=data_kpis(1, -3))
    assert project.kpis["diff_priv_unpriv_due_mislabel"] == -3


def test_debias_runs_and_the_final_pipeline(store, db):
    project = Project("debias runs")
    first = stored_pipeline(db, project, "first")
    project.update_kpis(debias_pipeline_kpis=debias_kpis(first.id, 2), pipeline_object=first, nr_pipelines_run=0)
    assert [args[0].id for args in store.of("ASSIGN_FINAL")] == [first.id]
    assert project.get_final_pipeline().id == first.id
    assert [project.kpis[k] for k in KPI_KEYS[10:]] == [2, 3, 4]

    smaller = stored_pipeline(db, project, "smaller")
    project.update_kpis(debias_pipeline_kpis=debias_kpis(smaller.id, 1), pipeline_object=smaller)
    assert len(store.of("ASSIGN_FINAL")) == 1 and project.get_final_pipeline().id == first.id
    assert len(project.kpis["debias_pipeline_kpis"]) == 2

    equal = stored_pipeline(db, project, "equal")
    project.update_kpis(debias_pipeline_kpis=debias_kpis(equal.id, 2), pipeline_object=equal)
    assert project.get_final_pipeline().id == equal.id

    nan_run = stored_pipeline(db, project, "nan")
    project.update_kpis(debias_pipeline_kpis=debias_kpis(nan_run.id, float("nan")), pipeline_object=nan_run)
    assert project.get_final_pipeline().id == equal.id and project.kpis[KPI_KEYS[10]] == 2


def test_debias_without_pipeline_object(store):
    project = Project("no pipeline object")
    with pytest.raises(AttributeError):
        project.update_kpis(debias_pipeline_kpis=debias_kpis(1, 2), nr_issues_found=3)
    assert project.kpis["nr_issues_found"] == 3 and len(project.kpis["debias_pipeline_kpis"]) == 1
    assert store.of("PROJECT_KPIS_UPDATED") == []


@pytest.mark.parametrize("stored", [float("nan"), "nan"])
def test_nan_figures_are_never_better(bus, store, db, stored):
    # A NaN read back from the database ("nan") compares like a float NaN.
    with db.get_session() as s:
        rec = db.ProjectRecord(name="nan kpis", kpis={"diff_priv_unpriv_due_mislabel": stored})
        s.add(rec)
        s.commit()
        project = Project.from_record(rec)
    stored_pipeline(db, project, "initial", initial=True)
    project.update_kpis(data_pipeline_kpis=data_kpis(1, 4))
    assert math.isnan(project.kpis["diff_priv_unpriv_due_mislabel"])
    assert project.kpis["percentage_fn_privileged"] == 0


def test_get_kpis_text(bus):
    text = Project("k", _id=1).get_kpis()
    assert text.startswith('{\n  "nr_issues_found": 0,\n  "nr_issues_tested": 0,')
    assert '"types_pipeline_run": [],' in text
    assert list(json.loads(text)) == KPI_KEYS
    project = Project("k", _id=1)
    project.kpis["bad"] = {1, 2}
    with pytest.raises(TypeError):
        project.get_kpis()


@pytest.mark.filterwarnings("error")
def test_kpis_dataframe(bus):
    # every pandas version builds the tables without a deprecation warning
    project = Project("frames", _id=1)
    empty = project.get_kpis_dataframe()
    assert empty.shape == (0, 0)
    project.kpis["data_pipeline_kpis"] = [data_kpis(1, 1), data_kpis(2, 2)]
    project.kpis["debias_pipeline_kpis"] = [debias_kpis(3, 1)]
    frame = project.get_kpis_dataframe()
    assert list(frame.index) == [0, 1, 2]
    assert list(frame.columns) == DATA_KEYS
    assert list(frame["pipeline_name"]) == ["d", "d", "b"]
    only_debias = Project("frames", _id=1)
    only_debias.kpis["debias_pipeline_kpis"] = [debias_kpis(3, 1)]
    frame = only_debias.get_kpis_dataframe()
    assert list(frame.columns) == DEBIAS_KEYS and len(frame) == 1
    partial = Project("frames", _id=1)
    partial.kpis["data_pipeline_kpis"] = [{"pipeline_id": 1}]
    partial.kpis["debias_pipeline_kpis"] = [{"pipeline_id": 2, "extra": 5}]
    frame = partial.get_kpis_dataframe()
    assert list(frame.columns) == ["pipeline_id", "extra"] and pd.isna(frame.loc[0, "extra"])


def test_pipelines_the_system_stores_load_back(run_fresh):
    # The package's own recording handlers store a data pipeline built on a dataset loader at
    # creation and after its run; the project's look-ups load both back.
    out = run_fresh(
        """
        import json, logging
        logging.disable(logging.WARNING)
        import quelvo_core as q
        df = q.load_sample("adult").sample(600, random_state=1)
        bp = q.BiasParams("sex", "Male", "Female", ">50K", "<=50K")
        loader = q.dataset_loader_from_pandas(df, label="income-per-year", bias_params=bp,
                                              transforms=[q.ConvertUnknownToNaN, q.Dropna, q.EncodeLabels])
        dp = q.DataPipeline(loader, model=q.DefaultRandomForestClassifier())
        dp.run()
        project = q.get_current_project()
        initial = project.get_initial_pipeline()
        by_name = project.get_data_pipeline(dp.name)
        from quelvo_core.db import models
        with models.get_session() as s:
            record = s.get(models.PipelineRecord, dp.id)
            record.raw_pipeline = __import__("pickle").dumps(dp)  # the pipeline as its run left it
            s.commit()
        after_run = project.get_data_pipeline(dp.id)
        print(json.dumps({
            "state": str(dp.state),
            "initial": [type(initial).__name__, initial.id == dp.id, initial is not dp],
            "by_name": by_name.id == dp.id,
            "loader": after_run.dataset_loader.label,
            "model": type(after_run.model).__name__,
            "all": [p.name for p in project.get_all_pipelines_by_type(q.DataPipeline)] == [dp.name],
            "kpi_rows": len(project.get_kpis_dataframe()),
        }))
        """
    )
    got = json.loads(out.strip().splitlines()[-1])
    assert got == {
        "state": "PipelineState.COMPLETE",
        "initial": ["DataPipeline", True, True],
        "by_name": True,
        "loader": "income-per-year",
        "model": "DefaultRandomForestClassifier",
        "all": True,
        "kpi_rows": 1,
    }
