"""Recording of pipelines, projects, KPIs and run permissions against a real SQLite file."""
import json
import logging
import pickle

import numpy as np
import pytest

import quelvo_core as qc
from quelvo_core.db import events, handlers, models
from quelvo_core.pipeline import Pipeline, PipelineState, Step
from quelvo_core.pipelines import DebiasPipeline, IdentifyBiasSources, RepairResamplePipeline

E = events.Events


class StandInProject:
    def __init__(self, id=None, name="Stand-in"):
        self.id = id
        self.name = name
        self.run_validated = False


class WriteMetrics(Step):
    """Writes two results of each kind under the running pipeline's name."""

    def execute(self, log, pipeline):
        store = pipeline.store
        store.set_default("computed_metrics", {})
        store.set_default("diff_metrics", {})
        store.set_default("protected_metrics", {})
        store.computed_metrics[pipeline.name] = [{"accuracy": 0.75}, {"true_pos_rate": float("nan")}]
        store.diff_metrics[pipeline.name] = [{"accuracy": 0.1}, {"true_pos_rate": -0.2}]
        store.protected_metrics[pipeline.name] = [{"accuracy": ("privileged", 0.8, "unprivileged", 0.7)},
                                                  {"true_pos_rate": ("privileged", 1, "unprivileged", 2)}]


class WriteFindings(Step):
    def execute(self, log, pipeline):
        pipeline.store.issues__summary_json = json.dumps([
            {"issue": "proxy_issue", "features": "N/A", "segments": ["All"]},
            {"issue": "skewed_unpriv_sample", "features": "age", "segments": ["1__sex", "Ünï"]},
            {"issue": "low_unpriv_sample", "features": None},
        ])
        pipeline.store.profiler_json_top5 = json.dumps([{"feature": "age", "score": 0.5}])


class StandInDataPipeline(Pipeline):
    TYPE = "data"

    def get_model(self):
        return self.model


def make_debias(make, record_to_db=True, **kwargs):
    """A debias pipeline on a stand-in data pipeline with an unfitted model."""
    data = make(StandInDataPipeline, record_to_db=record_to_db)
    data.model = qc.Model(model_architecture="arch")
    return make(DebiasPipeline, data_pipeline=data, record_to_db=record_to_db, **kwargs)


class Explode(Step):
    def execute(self, log, pipeline):
        raise RuntimeError("step broke")


@pytest.fixture(autouse=True)
def info_logs(caplog):
    caplog.set_level(logging.INFO)


@pytest.fixture
def db(fresh_dsn):
    """A new database for this test (shadows the shared session-wide one: these tests count
    rows and look at the project's initial and final pipelines), reached through the normal
    engine and sessions; the shared engine is put back afterwards."""
    from conftest import restore_database, use_database

    saved = use_database(models, fresh_dsn)
    yield models
    restore_database(models, saved)


@pytest.fixture
def bus(db):
    """Exactly the recording handlers on the bus, plus a spy on DB_RECORD_CREATED."""
    saved = {k: list(v) for k, v in events.EVENT_HANDLERS.items()}
    events.EVENT_HANDLERS.clear()
    handlers.register_db_handlers()
    created = []
    # (record class, row id), taken while the handler's session is still open: the spy runs
    # before the dashboard hand-off, whose session block closes the thread's session.
    events.EVENT_HANDLERS[E.DB_RECORD_CREATED].insert(0, lambda r: created.append((type(r).__name__, r.id)))
    yield created
    events.EVENT_HANDLERS.clear()
    events.EVENT_HANDLERS.update(saved)


@pytest.fixture
def default_project_id(db):
    with db.get_session() as s:
        return s.query(db.ProjectRecord).filter_by(name="Default Project").one().id


@pytest.fixture
def project(default_project_id):
    return StandInProject(id=default_project_id, name="Default Project")


@pytest.fixture
def make(project, bus):
    def make(cls=Pipeline, **kwargs):
        kwargs.setdefault("project", project)
        return cls(**kwargs)

    return make


def row(db, cls, id):
    s = db.get_session()
    return s.get(getattr(db, cls), id)


# ----------------------------------------------------------------------------------------------


def test_module_surface():
    assert handlers.__all__ == ["register_db_handlers"]
    assert handlers.__doc__.startswith("Handle events within the library, storing things to DB as needed.")
    assert "This isolates our database code from the data science objects." in handlers.__doc__
    assert qc.register_db_handlers is handlers.register_db_handlers


def test_package_import_registers_one_handler_per_event():
    import subprocess
    import sys

    code = ("import quelvo_core\nfrom quelvo_core.db import events, handlers\n"
            "print([(e.name, [h.__name__ for h in hs]) for e, hs in events.EVENT_HANDLERS.items()])")
    # registration order: the bus keeps its events in the order of their first handler
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert eval(out) == [
        ("PIPELINE_CREATED", ["store_pipeline"]), ("PIPELINE_FINISHED", ["record_pipeline_run"]),
        ("PIPELINE_MODIFIED", ["record_pipeline_change"]), ("PROJECT_CREATED", ["store_created_project"]),
        ("PROJECT_UPDATED", ["store_updated_project"]), ("ASSIGN_FINAL", ["assign_final_pipeline"]),
        ("PROJECT_KPIS_UPDATED", ["store_updated_kpis"]), ("DB_RECORD_CREATED", ["push_content_to_dashboard"]),
        ("VALIDATE_PERMISSIONS_TO_RUN_PIPELINE", ["validate_permissions_to_run_pipeline"]),
    ]


def test_second_registration_doubles_every_handler(bus, make, db):
    handlers.register_db_handlers()
    assert all(len(events.EVENT_HANDLERS[e]) == (3 if e is E.DB_RECORD_CREATED else 2) for e in E)
    make()
    with db.get_session() as s:
        assert s.query(db.PipelineRecord).count() == 2


# ----------------------------------------------------------------------------------------------
# Pipeline rows


class TestStorePipeline:
    def test_unrecorded_pipeline_leaves_no_trace(self, make, db, bus):
        p = make(record_to_db=False, steps=[WriteMetrics()])
        p.run()
        assert p.id == -1 and bus == []
        with db.get_session() as s:
            assert s.query(db.PipelineRecord).count() == 0

    def test_new_pipeline_row(self, make, db, bus, default_project_id):
        p = make(name="First")
        assert p.id > 0 and bus == [("PipelineRecord", p.id)]
        r = row(db, "PipelineRecord", p.id)
        assert (r.name, r.type, r.state, r.project_id) == ("First", "base", PipelineState.IDLE, default_project_id)
        assert r.created_date is not None and r.start_date is None and r.parent_id is None
        restored = pickle.loads(r.raw_pipeline)
        assert restored.name == "First" and restored.id == -1  # pickled before the id was known
        assert row(db, "ProjectRecord", default_project_id).initial_pipeline_id == p.id

    def test_initial_pipeline_is_kept(self, make, db, default_project_id):
        first, second = make(), make()
        assert row(db, "ProjectRecord", default_project_id).initial_pipeline_id == first.id != second.id

    def test_registered_under_its_row_id(self, make):
        from quelvo_core.pipeline import _pipelines_by_id

        p = make()
        assert _pipelines_by_id[p.id] is p

    def test_project_without_id_takes_the_current_project(self, make, db, monkeypatch, default_project_id):
        from quelvo_core import project as project_module

        monkeypatch.setattr(project_module, "get_current_project",
                            lambda: StandInProject(id=default_project_id), raising=False)
        unsaved = StandInProject(id=None)
        p = make(project=unsaved)
        assert p.project_id == default_project_id and p.project is unsaved and unsaved.id is None
        assert row(db, "PipelineRecord", p.id).project_id == default_project_id

    def test_missing_project_row_fails_the_constructor(self, make, db):
        from quelvo_core.pipeline import _pipelines_by_id

        before = set(_pipelines_by_id.keys())
        with pytest.raises(AttributeError):
            make(project=StandInProject(id=9999))
        assert set(_pipelines_by_id.keys()) == before
        with db.get_session() as s:
            assert s.query(db.PipelineRecord).count() == 0

    def test_algorithm_class_is_recorded(self, make, db):
        class Named:
            NAME = "RandomForest"

        parent = make()
        parent.model = Named()
        child = make(parent_pipeline=parent)
        assert row(db, "PipelineRecord", child.id).algorithm_class == "RandomForest"


class TestRecordRun:
    def test_finished_run(self, make, db, bus):
        p = make(steps=[WriteMetrics()])
        bus.clear()
        p.run()
        r = row(db, "PipelineRecord", p.id)
        assert r.state == PipelineState.COMPLETE and r.start_date == p.start_date
        assert r.last_modified_date >= r.start_date
        assert [(m.kind, m.result) for m in r.metrics] == [
            ("computed", {"accuracy": 0.75}), ("computed", {"true_pos_rate": "nan"}),
            ("diff", {"accuracy": 0.1}), ("diff", {"true_pos_rate": -0.2}),
            ("protected", {"accuracy": ["privileged", 0.8, "unprivileged", 0.7]}),
            ("protected", {"true_pos_rate": ["privileged", 1, "unprivileged", 2]}),
        ]
        assert (r.issues_summary, r.profiler_top5) == ([], [])
        assert bus == [("PipelineRecord", p.id)]
        p.run()
        assert len(row(db, "PipelineRecord", p.id).metrics) == 12

    def test_failed_run_is_recorded(self, make, db):
        p = make(steps=[Explode()])
        p.run()
        assert p.state is PipelineState.FAILED
        assert row(db, "PipelineRecord", p.id).state == PipelineState.FAILED

    def test_findings(self, make, db):
        p = make(steps=[WriteFindings()])
        p.run()
        r = row(db, "PipelineRecord", p.id)
        assert r.issues_summary == [
            {"issue": "proxy_issue", "features": "N/A", "segments": '["All"]'},
            {"issue": "skewed_unpriv_sample", "features": "age", "segments": '["1__sex", "\\u00dcn\\u00ef"]'},
            {"issue": "low_unpriv_sample", "features": None},
        ]
        assert len(r.issues_summary[0]["segments"]) == 7
        assert r.profiler_top5 == [{"feature": "age", "score": 0.5}]

    def test_findings_are_read_through_the_store_chain(self, make, db, qc):
        top = qc.Store()
        top.profiler_json_top5 = "[1, 2]"
        p = make(inherit_store=top, steps=[WriteMetrics()])
        p.run()
        assert row(db, "PipelineRecord", p.id).profiler_top5 == [1, 2]

    def test_parent_id(self, make, db):
        parent = make()
        child = make(parent_pipeline=parent, steps=[WriteMetrics()])
        child.run()
        assert row(db, "PipelineRecord", child.id).parent_id == parent.id

        unrecorded = make(record_to_db=False)
        orphan = make(parent_pipeline=unrecorded, steps=[WriteMetrics()])
        orphan.run()
        assert orphan.parent_id == -1
        assert row(db, "PipelineRecord", orphan.id).parent_id is None

    def test_child_run_records_parent_from_the_run(self, make, db):
        child = make(steps=[WriteMetrics()])
        parent = make(steps=[child])
        parent.run()
        assert row(db, "PipelineRecord", child.id).parent_id == parent.id
        # the child wrote its metrics into the parent's store under its own name
        assert len(row(db, "PipelineRecord", child.id).metrics) == 6
        assert len(row(db, "PipelineRecord", parent.id).metrics) == 0

    def test_missing_row_error_reaches_the_caller(self, make, db):
        p = make(steps=[WriteMetrics()])
        p.id = 424242
        with pytest.raises(AttributeError):
            p.run()
        assert p.state is PipelineState.COMPLETE

    def test_record_pipeline_change_renews_the_pickle(self, make, db, bus):
        p = make(name="Changing")
        p.model = "a model"
        bus.clear()
        events.handle_event(E.PIPELINE_MODIFIED, p)
        assert pickle.loads(row(db, "PipelineRecord", p.id).raw_pipeline).model == "a model"
        assert len(bus) == 1
        q = make(record_to_db=False)
        events.handle_event(E.PIPELINE_MODIFIED, q)  # nothing to record
        assert len(bus) == 1

    def test_an_identification_run_with_an_unpicklable_fit_metric_completes_without_the_object(self, make, db,
                                                                                             caplog):
        rng = np.random.default_rng(0)

        def part(n):
            x = np.column_stack([rng.normal(40, 10, n), rng.integers(0, 3, n).astype(float)])
            return x, (x[:, 0] > 40).astype(np.int64), rng.integers(0, 2, n)

        (xt, yt, pt), (xv, yv, pv) = part(300), part(150)
        dataset = qc.Dataset(x_train=xt, y_train=yt, protected_train=pt, x_valid=xv, y_valid=yv, protected_valid=pv,
                             col={"features_col": np.array(["age", "job"]), "cat_col": ["job"], "cont_col": ["age"]})
        data = make(qc.DataPipeline, dataset=dataset, model=qc.DefaultLogisticRegression(),
                    bias_params=qc.BiasParams("sex", 1, 0, 1, 0))
        p = make(IdentifyBiasSources, pipeline=data, name="WithLambda",
                 fit_metrics=[lambda **kw: {"<lambda>": float(np.mean(kw["pred"] == kw["label"]))}])
        caplog.clear()
        p.run()
        assert p.state is PipelineState.COMPLETE and p.model is data.model
        assert all("<lambda>" in fits for fits in p.store.segment_fit_metrics.values())
        r = row(db, "PipelineRecord", p.id)
        assert r.state == PipelineState.COMPLETE and r.raw_pipeline is None and r.pipeline_object is None
        [warning] = [w.getMessage() for w in caplog.records if w.levelno == logging.WARNING and w.name == p.log.name]
        assert warning.startswith("The pipeline cannot be pickled (")
        assert warning.endswith("); its record is stored without the pipeline object")

    def test_a_pickle_that_the_run_start_cannot_renew_is_not_left_stale(self, make, db, caplog):
        data = make(StandInDataPipeline, record_to_db=False)
        data.model = qc.Model(model_architecture=lambda: "local estimator")
        p = make(IdentifyBiasSources, pipeline=data, steps=[WriteMetrics()], name="Renewed")
        assert pickle.loads(row(db, "PipelineRecord", p.id).raw_pipeline).model is not data.model
        p.run()
        assert p.state is PipelineState.COMPLETE
        r = row(db, "PipelineRecord", p.id)
        assert r.raw_pipeline is None and len(r.metrics) == 6
        assert any("cannot be pickled" in w.getMessage() for w in caplog.records if w.levelno == logging.WARNING)


class TestMetricLookups:
    def test_own_entry_and_absence(self, make, qc):
        assert handlers.get_metric_from_pipeline(None, "computed") == []
        p = make(record_to_db=False)
        assert handlers.get_metric_from_pipeline(p, "computed") == []
        p.store.computed_metrics = {p.name: [{"a": 1}], "other": [{"b": 2}]}
        assert handlers.get_metric_from_pipeline(p, "computed") is p.store.computed_metrics[p.name]
        assert handlers.get_metric_from_pipeline(p, "diff") == []

    def test_repair_falls_back_to_its_debias_ancestor(self, make, db):
        debias = make_debias(make, steps=[WriteMetrics()])
        repair = make(RepairResamplePipeline, parent_pipeline=debias, steps=[WriteMetrics()])
        debias.run()
        own = handlers.get_metric_from_pipeline(debias, "computed")
        assert handlers.get_metric_from_pipeline(repair, "computed") == own
        repair.run()  # writes under its own name now
        assert handlers.get_metric_from_pipeline(repair, "computed") is repair.store.computed_metrics[repair.name]

    def test_repair_without_debias_ancestor_gets_none(self, make):
        base = make(record_to_db=False, steps=[WriteMetrics()])
        base.run()
        repair = make(RepairResamplePipeline, record_to_db=False, parent_pipeline=base, inherit_store=base.store)
        assert handlers.get_metric_from_pipeline(repair, "computed") == []

    def test_identify_copies_its_data_pipelines_metrics(self, make, db, monkeypatch):
        # The fallback looks the data pipeline class up among the package's names at each call.
        monkeypatch.setattr(qc, "DataPipeline", StandInDataPipeline, raising=False)
        data = make(StandInDataPipeline, steps=[WriteMetrics()])
        middle = make(parent_pipeline=data)
        ident = make(IdentifyBiasSources, pipeline=middle, steps=[WriteFindings()])
        data.run()
        ident.run()
        ident_row = row(db, "PipelineRecord", ident.id)
        data_row = row(db, "PipelineRecord", data.id)
        assert [(m.kind, m.result) for m in ident_row.metrics] == [(m.kind, m.result) for m in data_row.metrics]
        assert len(ident_row.metrics) == 6

    def test_identify_without_data_ancestor_gets_none(self, make, db):
        parent = make(steps=[WriteMetrics()])
        parent.run()
        ident = make(IdentifyBiasSources, pipeline=parent, steps=[WriteFindings()])
        ident.run()
        assert row(db, "PipelineRecord", ident.id).metrics == []

    def test_get_pipeline_parent(self, make):
        top = make_debias(make, record_to_db=False)
        mid = make(parent_pipeline=top, record_to_db=False)
        low = make(RepairResamplePipeline, parent_pipeline=mid, record_to_db=False)
        assert handlers.get_pipeline_parent(mid, DebiasPipeline) is top
        assert handlers.get_pipeline_parent(low, DebiasPipeline) is top
        assert handlers.get_pipeline_parent(low, Pipeline) is mid
        assert handlers.get_pipeline_parent(top, Pipeline) is top.data_pipeline
        assert handlers.get_pipeline_parent(top.data_pipeline, Pipeline) is None

    def test_get_pipeline_parent_stops_on_a_cycle(self, make):
        a = make()
        b = make(parent_pipeline=a)
        a.parent_id = b.id
        assert handlers.get_pipeline_parent(a, DebiasPipeline) is None
        assert handlers.get_metric_from_pipeline(make(RepairResamplePipeline, parent_pipeline=a), "computed") == []


# ----------------------------------------------------------------------------------------------
# Projects and KPIs


class TestProjects:
    def test_created_project(self, db, bus):
        project = StandInProject(name="Credit model")
        events.handle_event(E.PROJECT_CREATED, project)
        r = row(db, "ProjectRecord", project.id)
        assert (r.name, r.owner.username, r.kpis, r.initial_pipeline_id, r.final_pipeline_id) == (
            "Credit model", "demo", {}, None, None)
        assert bus == [("ProjectRecord", project.id)]

    def test_renamed_project_changes_the_name_only(self, db, bus):
        project = StandInProject(name="Old")
        events.handle_event(E.PROJECT_CREATED, project)
        events.handle_event(E.PROJECT_KPIS_UPDATED, project, {"a": 1})
        project.name = "New"
        events.handle_event(E.PROJECT_UPDATED, project)
        r = row(db, "ProjectRecord", project.id)
        assert (r.name, r.kpis, r.owner.username) == ("New", {"a": 1}, "demo")
        assert len(bus) == 3

    def test_kpis_are_replaced_as_a_whole(self, db, project):
        events.handle_event(E.PROJECT_KPIS_UPDATED, project, {"a": 1, "b": float("nan")})
        assert row(db, "ProjectRecord", project.id).kpis == {"a": 1, "b": "nan"}
        events.handle_event(E.PROJECT_KPIS_UPDATED, project, {"c": [1, 2]})
        assert row(db, "ProjectRecord", project.id).kpis == {"c": [1, 2]}

    def test_missing_project_row(self, db, bus):
        with pytest.raises(AttributeError):
            events.handle_event(E.PROJECT_KPIS_UPDATED, StandInProject(id=777), {})
        with pytest.raises(AttributeError):
            events.handle_event(E.PROJECT_UPDATED, StandInProject(id=777))
        assert bus == []

    def test_assign_final(self, make, db, project, bus):
        first, second = make(), make()
        first.assign_final()
        second.assign_final()
        assert row(db, "ProjectRecord", project.id).final_pipeline_id == second.id
        bus.clear()
        make(record_to_db=False).assign_final()  # never recorded: nothing to point at
        assert row(db, "ProjectRecord", project.id).final_pipeline_id == second.id and bus == []


class TestRunPermission:
    @pytest.fixture
    def other_project(self, db):
        s = db.get_session()
        other = db.User(username="someone-else")
        demo = db.User.get_current_user(s)
        record = db.ProjectRecord(name="Theirs", owner=other)
        s.add_all([other, record])
        s.commit()
        ids = (record.id, demo.id, other.id)
        s.close()
        return ids

    def add_contributor(self, db, project_id, user_id, read_only):
        with db.get_session() as s:
            c = db.Contributor(project_id=project_id, user_id=user_id, read_only=read_only)
            s.add(c)
            s.commit()
            if read_only is None:  # the column default would fill it in on insert
                s.query(db.Contributor).filter_by(id=c.id).update({"read_only": None})
                s.commit()

    def check(self, id):
        project = StandInProject(id=id)
        handlers.validate_permissions_to_run_pipeline(project)
        return project.run_validated

    def test_owner_is_always_allowed(self, project, db):
        self.add_contributor(db, project.id, 1, True)
        assert self.check(project.id) is True

    @pytest.mark.parametrize("rows, allowed", [
        ([("demo", False)], True),
        ([("demo", True)], False),
        ([("other", False)], False),
        ([], False),
        ([("demo", None)], False),
        ([("demo", True), ("demo", False)], True),
    ])
    def test_contributors_of_another_users_project(self, db, other_project, rows, allowed):
        project_id, demo_id, other_id = other_project
        for who, read_only in rows:
            self.add_contributor(db, project_id, demo_id if who == "demo" else other_id, read_only)
        assert self.check(project_id) is allowed

    def test_project_without_id_keeps_the_flag_and_creates_the_user(self, db):
        with db.get_session() as s:
            s.query(db.Contributor).delete()
            s.query(db.ProjectRecord).delete()
            s.query(db.User).delete()
            s.commit()
        project = StandInProject(id=None)
        project.run_validated = "untouched"
        handlers.validate_permissions_to_run_pipeline(project)
        assert project.run_validated == "untouched"
        with db.get_session() as s:
            assert s.query(db.User).filter_by(username="demo").count() == 1

    def test_refused_run_logs_a_warning_and_records_nothing(self, make, db, other_project, caplog):
        project_id, _, _ = other_project
        p = make(project=StandInProject(id=project_id), steps=[WriteMetrics()])
        p.run()
        assert p.state is PipelineState.IDLE
        warnings = [r for r in caplog.records if r.name == p.log.name]
        assert [r.levelname for r in warnings] == ["WARNING"]
        r = row(db, "PipelineRecord", p.id)
        assert r.state == PipelineState.IDLE and r.start_date is None and r.metrics == []


class TestDashboardHandoff:
    def test_record_is_handed_to_the_dashboard_client(self, make, monkeypatch):
        from quelvo_core import saas

        sent = []
        monkeypatch.setattr(saas, "submit_record_to_dashboard", sent.append, raising=False)
        p = make()
        assert [r.id for r in sent] == [p.id]

    def test_client_errors_pass_out_after_the_commit(self, make, db, monkeypatch):
        from quelvo_core import saas

        def broken(record):
            raise ConnectionError("tree building failed")

        monkeypatch.setattr(saas, "submit_record_to_dashboard", broken, raising=False)
        with pytest.raises(ConnectionError):
            make(name="Committed")
        with db.get_session() as s:
            assert s.query(db.PipelineRecord).filter_by(name="Committed").count() == 1


def test_with_the_real_project(db, bus):
    from quelvo_core.project import Project, get_current_project

    project = Project(name="Scoring")
    assert project.id and row(db, "ProjectRecord", project.id).name == "Scoring"
    assert get_current_project() is project

    p = Pipeline(name="Uses current", steps=[WriteMetrics()])
    assert p.project is project and p.project_id == project.id
    p.run()
    assert p.state is PipelineState.COMPLETE and project.run_validated is True
    record = row(db, "PipelineRecord", p.id)
    assert (record.state, record.project_id, len(record.metrics)) == (PipelineState.COMPLETE, project.id, 6)
    assert row(db, "ProjectRecord", project.id).initial_pipeline_id == p.id

    project.update_kpis(nr_pipelines_run=1, types_pipeline_run=["data pipeline"], data_pipeline_kpis={
        "pipeline_id": p.id, "pipeline_name": p.name, "nr_issues_tested": 0, "nr_issues_found": 0,
        "percentage_fn_privileged": 30.0, "percentage_fn_unprivileged": 40.0, "diff_priv_unpriv_due_mislabel": 10.0,
        "nr_customers_mislabeled_due_bias": 3.0, "additional_good_customers_potential_gain": 1.5,
        "decrease_in_diff_priv_unpriv_due_mislabel": 0, "decrease_in_nr_customers_mislabeled_due_bias": 0,
        "percentage_capture_additional_good_customers": 0})
    stored = row(db, "ProjectRecord", project.id).kpis
    assert stored["diff_priv_unpriv_due_mislabel"] == 10.0
    assert stored["data_pipeline_kpis"][0]["pipeline_id"] == p.id
