"""The pipeline frame: construction, registry, run loop and upkeep, with the event bus isolated
from the database handlers (recording is covered by test_recording.py)."""
import gc
import logging
import pickle
import re

import pandas as pd
import pytest

import quelvo_core  # noqa: F401  (loads the package and its submodules)
from quelvo_core import pipeline as pipeline_module
from quelvo_core.db import events
from quelvo_core.pipeline import Pipeline, PipelineState, Step


class StandInProject:
    """The fields of a project that the pipeline frame touches."""

    def __init__(self, id=1, name="Stand-in"):
        self.id = id
        self.name = name
        self.run_validated = False


class Recorder(Step):
    """Appends (name, log name, pipeline) to a shared list when executed."""

    def __init__(self, name, calls):
        self.name = name
        self.calls = calls

    def execute(self, log, pipeline):
        self.calls.append((self.name, log.name, pipeline))
        pipeline.store.set_default("seen", [])
        pipeline.store.seen.append(self.name)


class Fails(Step):
    def __init__(self, exc):
        self.exc = exc

    def execute(self, log, pipeline):
        raise self.exc


class NamedModel:
    def __init__(self, name):
        self.NAME = name


class Unnamed:
    pass


@pytest.fixture(autouse=True)
def info_logs(caplog):
    # Under pytest the root logger already has handlers when the package loads, so its own
    # logging set-up leaves the level alone; raise it here as a plain run would have it.
    caplog.set_level(logging.INFO)


@pytest.fixture
def bus():
    """An event bus with no handlers but the test's own; restored afterwards."""
    saved = {k: list(v) for k, v in events.EVENT_HANDLERS.items()}
    events.EVENT_HANDLERS.clear()
    raised = []

    def spy(event):
        def handler(*args):
            raised.append((event, args))

        return handler

    for ev in events.Events:
        events.register_handler(ev, spy(ev))
    yield raised
    events.EVENT_HANDLERS.clear()
    events.EVENT_HANDLERS.update(saved)


@pytest.fixture
def allow(bus):
    def grant(project):
        project.run_validated = True

    events.register_handler(events.Events.VALIDATE_PERMISSIONS_TO_RUN_PIPELINE, grant)
    return bus


@pytest.fixture
def project():
    return StandInProject()


@pytest.fixture
def make(project):
    def make(**kwargs):
        kwargs.setdefault("project", project)
        kwargs.setdefault("record_to_db", False)
        return Pipeline(**kwargs)

    return make


@pytest.fixture
def recording(bus):
    """A stand-in recording handler that hands out ids 100, 101, ..."""
    ids = iter(range(100, 10_000))

    def store(pipeline):
        if pipeline.record_to_db:
            pipeline.id = next(ids)

    events.register_handler(events.Events.PIPELINE_CREATED, store)
    return bus


def messages(caplog, logger_prefix="quelvo_core.pipeline"):
    return [(r.name, r.levelname, r.getMessage()) for r in caplog.records if r.name.startswith(logger_prefix)]


# ----------------------------------------------------------------------------------------------
# Module set-up


def test_module_names(qc):
    assert qc.Pipeline is Pipeline and qc.Step is Step and qc.PipelineState is PipelineState
    assert [(m.name, m.value) for m in PipelineState] == [("IDLE", 0), ("RUNNING", 1), ("FAILED", 2), ("COMPLETE", 3)]
    assert pickle.loads(pickle.dumps(PipelineState.FAILED)) is PipelineState.FAILED
    assert pipeline_module.logger.name == "quelvo_core.pipeline"
    assert isinstance(pipeline_module._pipelines_by_id, pipeline_module.WeakValueDictionary)
    assert Pipeline.TYPE == "base"
    assert type(Step).__name__ == "ABCMeta" and type(Pipeline) is type
    assert Pipeline.run.__doc__ == "Run this pipeline, executing each step in turn\n        "


def test_logging_goes_to_stdout_at_info():
    import subprocess
    import sys

    code = "import quelvo_core, logging; logging.getLogger('quelvo_core.pipeline.X').info('hello')"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout == "INFO:quelvo_core.pipeline.X:hello\n"


# ----------------------------------------------------------------------------------------------
# Construction


class TestConstruction:
    def test_defaults(self, bus, project):
        p = Pipeline(project=project, record_to_db=False)
        assert re.fullmatch(r"BasePipeline\d{4}", p.name)
        assert p.steps is None
        assert p.store._parent_store is None and p.store._pipeline_name == p.name.lower()
        assert p.state is PipelineState.IDLE
        assert (p.deleted, p.child_pipelines, p.id, p.parent_id, p.start_date, p.model) == (False, [], -1, None, None, None)
        assert p.project is project and p.project_id == 1
        assert p.record_to_db is False
        assert p.log.name == "quelvo_core.pipeline." + p.name
        assert list(vars(p)) == ["name", "steps", "store", "state", "deleted", "child_pipelines", "id", "log",
                                 "parent_id", "start_date", "project", "project_id", "record_to_db", "model"]
        assert bus == [(events.Events.PIPELINE_CREATED, (p,))]

    def test_unrecorded_pipelines_stay_out_of_the_registry(self, bus, make):
        before = dict(pipeline_module._pipelines_by_id)
        make()
        assert -1 not in pipeline_module._pipelines_by_id
        assert dict(pipeline_module._pipelines_by_id) == before

    def test_current_project_is_looked_up_at_construction(self, bus, monkeypatch):
        from quelvo_core import project as project_module

        current = StandInProject(id=9)
        monkeypatch.setattr(project_module, "get_current_project", lambda: current, raising=False)
        p = Pipeline(record_to_db=False)
        assert p.project is current and p.project_id == 9

    def test_steps_list_is_the_callers_object(self, bus, make):
        steps = []
        assert make(steps=steps).steps is steps

    @pytest.mark.parametrize("name", [None, ""])
    def test_missing_name_gives_default(self, bus, make, name):
        assert make(name=name).name.startswith("BasePipeline")

    def test_name_used_unchanged(self, bus, make):
        p = make(name="My Pipe")
        assert p.name == "My Pipe"
        assert p.log.name == "quelvo_core.pipeline.My Pipe"
        assert getattr(p.store, "my pipe") is p.store

    @pytest.mark.parametrize(
        "type_, prefix",
        [("base", "BasePipeline"), ("data", "DataPipeline"), ("infer-protected", "InferProtectedPipeline"),
         ("identify-feature-leak-auto", "IdentifyFeatureLeakAutoPipeline"), ("evaluate-debias", "EvaluateDebiasPipeline"),
         ("EDA", "EdaPipeline")],
    )
    def test_default_names(self, bus, make, monkeypatch, type_, prefix):
        Typed = type("Typed", (Pipeline,), {"TYPE": type_})
        p = Typed(project=StandInProject(), record_to_db=False)
        assert re.fullmatch(prefix + r"\d{4}", p.name)
        monkeypatch.setattr(pipeline_module, "randint", lambda a, b: b)
        assert p.default_pipeline_name() == prefix + "1000"
        monkeypatch.setattr(pipeline_module, "randint", lambda a, b: a)
        assert p.default_pipeline_name() == prefix + "0001"

    def test_default_number_range(self, bus, make):
        numbers = {int(make().default_pipeline_name()[-4:]) for _ in range(300)}
        assert min(numbers) >= 1 and max(numbers) <= 1000 and len(numbers) > 100

    def test_store_argument_wins_over_inherit_store(self, bus, make, qc):
        s, t = qc.Store(), qc.Store()
        p = make(name="Shared", store=s, inherit_store=t)
        assert p.store is s and s._parent_store is None
        assert s.shared is s

    def test_inherit_store_reads_through_and_writes_locally(self, bus, make, qc):
        t = qc.Store()
        t.x = 1
        p = make(inherit_store=t)
        assert p.store._parent_store is t and p.store.x == 1
        p.store.y = 2
        assert "y" not in t._db

    def test_subclass_fields_set_before_construction(self, bus, qc):
        own_store, own_model, given = qc.Store(), object(), qc.Store()

        class Sub(Pipeline):
            def __init__(self, **kwargs):
                self.store = own_store
                self.model = own_model
                self.steps = ["lost"]
                self.name = "lost"
                super().__init__(project=StandInProject(), record_to_db=False, **kwargs)

        p = Sub()
        assert p.store is own_store and p.model is own_model
        assert p.steps is None and p.name != "lost"
        assert list(vars(p))[:4] == ["store", "model", "steps", "name"]
        q = Sub(store=given)
        assert q.store is given and q.model is own_model

    def test_recorded_pipeline_is_registered_and_found_as_parent(self, recording, make):
        p = make(record_to_db=True)
        assert p.id == 100
        assert pipeline_module._pipelines_by_id[100] is p
        child = make(parent_pipeline=p)
        assert child.parent_id == 100 and child.parent is p
        recording.clear()  # the spy holds the pipelines it saw
        del p
        gc.collect()
        assert child.parent is None
        assert 100 not in pipeline_module._pipelines_by_id

    def test_no_parent(self, bus, make):
        assert make().parent is None

    def test_unrecorded_parent_is_found_through_a_weak_reference(self, bus, make):
        parent = make(name="Parent")
        child = make(name="Child", parent_pipeline=parent)
        other = make(name="Other")  # constructed last: must not be mistaken for the parent
        assert child.parent_id == -1
        assert child.parent is parent
        assert other.parent is None and parent.parent is None
        bus.clear()
        del parent
        gc.collect()
        assert child.parent is None

    def test_handler_error_leaves_pipeline_unregistered(self, bus, make):
        made = []

        def failing(pipeline):
            pipeline.id = 555
            made.append(pipeline)
            raise RuntimeError("db down")

        events.register_handler(events.Events.PIPELINE_CREATED, failing)
        with pytest.raises(RuntimeError, match="db down"):
            make(record_to_db=True)
        assert 555 not in pipeline_module._pipelines_by_id

    @pytest.mark.parametrize("steps", [None, []])
    def test_init_steps_requires_steps(self, bus, make, steps):
        with pytest.raises(NotImplementedError, match="^Pipeline must define steps$"):
            make(steps=steps).init_steps()
        assert make(steps=[Recorder("a", [])]).init_steps() is None

    def test_unknown_keyword_is_a_type_error(self, bus, make):
        with pytest.raises(TypeError, match="unexpected keyword argument 'colour'"):
            make(colour="red")

    FRAME = pd.DataFrame({"a": [1, 2]})  # cannot be told given or not by its truth value

    @pytest.mark.parametrize("argument,value,what,given", [
        ("name", FRAME, "a text", "DataFrame"), ("store", FRAME, "a Store", "DataFrame"),
        ("inherit_store", FRAME, "a Store", "DataFrame"), ("parent_pipeline", FRAME, "a Pipeline", "DataFrame"),
        ("project", FRAME, "a Project", "DataFrame"),
        ("name", 123, "a text", "int"), ("name", ["My Pipe"], "a text", "list"),
        ("store", "x", "a Store", "str"), ("store", {"dataset": 1}, "a Store", "dict"),
        ("inherit_store", 3, "a Store", "int"),
        ("project", 5, "a Project", "int"), ("project", "Default Project", "a Project", "str"),
        ("parent_pipeline", "x", "a Pipeline", "str"), ("parent_pipeline", 7, "a Pipeline", "int"),
    ])
    def test_an_argument_of_the_wrong_kind_is_named(self, bus, make, qc, argument, value, what, given):
        handed_in = qc.Store()
        kwargs = {argument: value} if argument == "store" else {argument: value, "store": handed_in}
        with pytest.raises(TypeError) as info:
            make(**kwargs)
        assert str(info.value) == "'" + argument + "' must be " + what + ", not " + given
        assert bus == [] and handed_in._pipeline_name is None  # nothing announced, no store linked

    @pytest.mark.parametrize("argument", ["name", "store", "inherit_store", "parent_pipeline", "project"])
    @pytest.mark.parametrize("value", [None, "", 0, False])
    def test_false_values_are_not_given(self, bus, make, project, monkeypatch, argument, value):
        from quelvo_core import project as project_module

        current = StandInProject(id=9)
        monkeypatch.setattr(project_module, "get_current_project", lambda: current, raising=False)
        p = make(**{argument: value})
        assert p.name.startswith("BasePipeline") and p.parent_id is None and p.store._parent_store is None
        assert p.project is (current if argument == "project" else project)


# ----------------------------------------------------------------------------------------------
# Run


class TestRun:
    def test_refused_run(self, bus, make, caplog):
        calls = []
        p = make(steps=[Recorder("a", calls)])
        bus.clear()
        assert p.run() is None
        assert (p.state, p.start_date, calls) == (PipelineState.IDLE, None, [])
        assert [e for e, _ in bus] == [events.Events.VALIDATE_PERMISSIONS_TO_RUN_PIPELINE]
        logged = messages(caplog)
        assert len(logged) == 1 and logged[0][1] == "WARNING"
        assert "permission" in logged[0][2]

    def test_refusal_follows_the_flag_left_by_the_handler(self, bus, make):
        events.register_handler(events.Events.VALIDATE_PERMISSIONS_TO_RUN_PIPELINE,
                                lambda project: setattr(project, "run_validated", 0))
        p = make(steps=[Recorder("a", [])])
        p.project.run_validated = True
        p.run()
        assert p.state is PipelineState.IDLE

    @pytest.mark.parametrize("steps", [None, []])
    def test_no_steps(self, allow, make, caplog, steps):
        p = make(steps=steps)
        allow.clear()
        with pytest.raises(NotImplementedError, match="^Pipeline must define steps$"):
            p.run()
        assert (p.state, p.start_date) == (PipelineState.IDLE, None)
        assert messages(caplog) == []
        assert events.Events.PIPELINE_FINISHED not in [e for e, _ in allow]

    def test_steps_run_in_order(self, allow, make, caplog):
        calls = []
        states_when_finished = []
        events.register_handler(events.Events.PIPELINE_FINISHED, lambda p: states_when_finished.append(p.state))
        p = make(name="Two", steps=[Recorder("a", calls), Recorder("b", calls)])
        p.run()
        assert calls == [("a", "quelvo_core.pipeline.Two", p), ("b", "quelvo_core.pipeline.Two", p)]
        assert p.state is PipelineState.COMPLETE and p.start_date is not None and p.start_date.tzinfo is None
        assert messages(caplog) == [("quelvo_core.pipeline.Two", "INFO", "Starting pipeline"),
                                    ("quelvo_core.pipeline.Two", "INFO", "Completed pipeline")]
        assert states_when_finished == [PipelineState.COMPLETE]
        assert [e for e, _ in allow].count(events.Events.PIPELINE_FINISHED) == 1

    def test_failing_step(self, allow, make, caplog):
        calls = []
        p = make(name="Bad", steps=[Fails(ValueError("wrong value")), Recorder("b", calls)])
        assert p.run() is None
        assert p.state is PipelineState.FAILED and calls == []
        logged = messages(caplog)
        assert logged == [("quelvo_core.pipeline.Bad", "INFO", "Starting pipeline"),
                          ("quelvo_core.pipeline.Bad", "ERROR", "Execution failed."),
                          ("quelvo_core.pipeline.Bad", "ERROR", "wrong value")]
        assert caplog.records[-1].exc_info[0] is ValueError
        assert [e for e, _ in allow].count(events.Events.PIPELINE_FINISHED) == 1

    class ReadsStore(Step):
        def execute(self, log, pipeline):
            pipeline.store.segment_labels

    class ReadsPipeline(Step):
        def execute(self, log, pipeline):
            pipeline.random_seed

    @pytest.mark.parametrize("step,logged", [
        # an entry that no store of the chain holds, and an attribute the pipeline has not: the
        # error keeps its type and its text, and says what was missing where
        (ReadsStore(), "segment_labels: ReadsStore reads it from the store of Bad, where no store of the chain holds "
                       "it; make Bad on a pipeline whose store holds it (a DataPipeline's holds the dataset and "
                       "bias_params), or run it as a child of one"),
        (ReadsPipeline(), "'Pipeline' object has no attribute 'random_seed': ReadsPipeline reads the pipeline's "
                          "random_seed, which a Pipeline has not (IdentifyBiasSources, IdentifyFeatureLeakPipeline and "
                          "RepairResamplePipeline have one)"),
        # other attribute errors are the step's own
        (Fails(AttributeError("held")), "held"),
        (Fails(AttributeError("no such thing here")), "no such thing here"),
    ])
    def test_a_step_reading_what_is_missing_says_what(self, allow, make, caplog, step, logged):
        p = make(name="Bad", steps=[step])
        p.store.held = 1
        p.run()
        assert p.state is PipelineState.FAILED
        assert messages(caplog)[-1] == ("quelvo_core.pipeline.Bad", "ERROR", logged)
        assert caplog.records[-1].exc_info[0] is AttributeError

    @pytest.mark.parametrize("element", [None, object()])
    def test_element_without_execute_fails_the_run(self, allow, make, caplog, element):
        p = make(steps=[element])
        p.run()
        assert p.state is PipelineState.FAILED
        assert [m for _, level, m in messages(caplog) if level == "ERROR"][0] == "Execution failed."

    def test_interrupt_passes_out(self, allow, make):
        p = make(steps=[Fails(KeyboardInterrupt())])
        allow.clear()
        with pytest.raises(KeyboardInterrupt):
            p.run()
        assert p.state is PipelineState.RUNNING
        assert events.Events.PIPELINE_FINISHED not in [e for e, _ in allow]

    def test_finished_handler_error_reaches_caller_after_state_is_set(self, allow, make):
        def broken(pipeline):
            raise OSError("disk")

        events.register_handler(events.Events.PIPELINE_FINISHED, broken)
        p = make(steps=[Recorder("a", [])])
        with pytest.raises(OSError):
            p.run()
        assert p.state is PipelineState.COMPLETE

    def test_child_pipeline(self, allow, make, caplog):
        calls = []
        child = make(name="Child", steps=[Recorder("c", calls)])
        child_store = child.store
        parent = make(name="Parent", steps=[child, Recorder("p", calls)])
        parent.run()
        assert messages(caplog) == [
            ("quelvo_core.pipeline.Parent", "INFO", "Starting pipeline"),
            ("quelvo_core.pipeline.Parent", "INFO", "Start Phase Child"),
            ("quelvo_core.pipeline.Child", "INFO", "Starting pipeline"),
            ("quelvo_core.pipeline.Child", "INFO", "Completed pipeline"),
            ("quelvo_core.pipeline.Parent", "INFO", "Completed Phase Child"),
            ("quelvo_core.pipeline.Parent", "INFO", "Completed pipeline"),
        ]
        assert child.store is parent.store and child_store is not parent.store
        assert parent.store._pipeline_name == "parent"
        assert parent.store.seen == ["c", "p"]
        assert child.parent_id == -1 and child.parent is parent
        assert (parent.state, child.state) == (PipelineState.COMPLETE, PipelineState.COMPLETE)

    def test_child_keeps_its_own_parent(self, recording, make):
        x = make(record_to_db=True)
        child = make(parent_pipeline=x, steps=[Recorder("c", [])])
        parent = make(record_to_db=True, steps=[child])
        events.register_handler(events.Events.VALIDATE_PERMISSIONS_TO_RUN_PIPELINE,
                                lambda project: setattr(project, "run_validated", True))
        parent.run()
        assert child.parent_id == x.id and child.parent is x

    def test_child_without_parent_takes_recorded_parent_id(self, recording, make):
        events.register_handler(events.Events.VALIDATE_PERMISSIONS_TO_RUN_PIPELINE,
                                lambda project: setattr(project, "run_validated", True))
        child = make(steps=[Recorder("c", [])])
        parent = make(record_to_db=True, steps=[child])
        parent.run()
        assert child.parent_id == parent.id and child.parent is parent

    def test_child_given_an_unrecorded_parents_id_beforehand_finds_it(self, allow, make):
        # Pipelines that hold children hand them their own id before any run; for a pipeline
        # that is not recorded that id is -1, which names nothing in the registry.
        seen = []

        class LookUp(Step):
            def execute(self, log, pipeline):
                seen.append(pipeline.parent)

        child = make(name="Child", steps=[LookUp()])
        parent = make(name="Parent", steps=[child])
        child.parent_id = parent.id
        parent.run()
        assert child.parent_id == -1
        assert seen == [parent] and child.parent is parent

    def test_failed_child_fails_the_parent(self, allow, make, caplog):
        calls = []
        child = make(name="Child", steps=[Fails(ValueError("inner"))])
        parent = make(name="Parent", steps=[child, Recorder("after", calls)])
        parent.run()
        assert (child.state, parent.state) == (PipelineState.FAILED, PipelineState.FAILED)
        assert calls == []
        parent_lines = [(level, m) for name, level, m in messages(caplog) if name == "quelvo_core.pipeline.Parent"]
        assert parent_lines[:2] == [("INFO", "Starting pipeline"), ("INFO", "Start Phase Child")]
        assert parent_lines[2] == ("ERROR", "Execution failed.")
        assert parent_lines[3][0] == "ERROR" and "Child" in parent_lines[3][1]
        assert ("INFO", "Completed Phase Child") not in parent_lines
        finished = [args[0] for e, args in allow if e is events.Events.PIPELINE_FINISHED]
        assert finished == [child, parent]

    def test_refused_child_does_not_fail_the_parent(self, bus, make, caplog):
        refuse_child = []

        def grant(project):
            project.run_validated = project not in refuse_child

        events.register_handler(events.Events.VALIDATE_PERMISSIONS_TO_RUN_PIPELINE, grant)
        child_project = StandInProject(id=2)
        refuse_child.append(child_project)
        child = make(name="Child", steps=[Recorder("c", [])], project=child_project)
        child.state = PipelineState.FAILED  # left over from an earlier run
        parent = make(name="Parent", steps=[child])
        parent.run()
        assert parent.state is PipelineState.COMPLETE
        assert ("quelvo_core.pipeline.Parent", "INFO", "Completed Phase Child") in messages(caplog)

    def test_child_raising_before_its_steps(self, allow, make, caplog):
        child = make(name="Child", steps=None)
        parent = make(name="Parent", steps=[child])
        parent.run()
        assert parent.state is PipelineState.FAILED
        lines = messages(caplog)
        assert ("quelvo_core.pipeline.Parent", "ERROR", "Pipeline must define steps") in lines
        assert ("quelvo_core.pipeline.Parent", "INFO", "Completed Phase Child") not in lines

    def test_running_twice(self, allow, make, caplog):
        class Counter(Step):
            def execute(self, log, pipeline):
                pipeline.store.set_default("count", [])
                pipeline.store.count.append(1)

        p = make(steps=[Counter()])
        p.run()
        first = p.start_date
        p.run()
        assert p.store.count == [1, 1] and p.start_date >= first
        assert [m for _, _, m in messages(caplog)].count("Starting pipeline") == 2
        assert [e for e, _ in allow].count(events.Events.PIPELINE_FINISHED) == 2


class TestStep:
    def test_abstract_execute(self):
        with pytest.raises(TypeError):
            Step()

        class NoExecute(Step):
            pass

        with pytest.raises(TypeError):
            NoExecute()

    def test_repr_and_base_execute(self):
        class BinningStep(Step):
            def execute(self, log, pipeline, **kwargs):
                return super().execute(log, pipeline, **kwargs)

        step = BinningStep()
        assert repr(step) == "<Step: BinningStep>"
        assert step.execute(None, None, extra=1) is None


# ----------------------------------------------------------------------------------------------
# Upkeep and persisted state


class TestUpkeep:
    def test_delete_and_undelete_single(self, bus, make, caplog):
        p = make()
        assert p.delete() is None and p.deleted is True
        assert messages(caplog) == []
        assert p.undelete(12345) is None and p.deleted is True
        assert p.undelete(-1) is p and p.deleted is False

    def test_delete_tree(self, bus, make, caplog):
        P, A, B, C = (make(name=n) for n in "PABC")
        P.child_pipelines += [A, B]
        A.child_pipelines.append(C)
        P.delete()
        assert all(x.deleted for x in (P, A, B, C))
        assert messages(caplog) == [("quelvo_core.pipeline.A", "WARNING", "Also deleted child pipelines: C"),
                                    ("quelvo_core.pipeline.P", "WARNING", "Also deleted child pipelines: A, B")]
        C.id, B.id = 7, 8
        assert P.undelete(7) is C
        assert (P.deleted, A.deleted, B.deleted, C.deleted) == (True, True, True, False)

    def test_undelete_first_match_only(self, bus, make):
        P, A, B = (make(name=n) for n in "PAB")
        P.id, A.id, B.id = 1, 5, 5
        P.child_pipelines += [A, B]
        P.delete()
        assert P.undelete(5) is A and B.deleted
        assert P.undelete(1) is P

    def test_child_walks_stop_on_a_cycle(self, bus, make):
        A, B = make(name="A"), make(name="B")
        A.child_pipelines.append(B)
        B.child_pipelines.append(A)
        A.delete()
        assert A.deleted and B.deleted
        assert A.undelete(999) is None

    @pytest.mark.parametrize("method, key", [("get_metrics_for_pipeline", "computed_metrics"),
                                             ("get_diff_metrics", "diff_metrics"),
                                             ("get_protected_metrics", "protected_metrics")])
    def test_metric_read_outs(self, bus, make, qc, method, key):
        p = make()
        first, second = getattr(p, method)(), getattr(p, method)()
        assert first == {} and first is not second and key not in p.store._db
        top = qc.Store()
        setattr(top, key, {"X": [1]})
        q = make(inherit_store=top)
        got = getattr(q, method)()
        got["mine"] = []
        assert getattr(top, key) == {"X": [1], "mine": []}

    @pytest.mark.parametrize("model, expected", [(NamedModel("RandomForest"), "RandomForest"), (Unnamed(), "Unknown"),
                                                 (NamedModel(None), None)])
    def test_algorithm_name_from_model(self, bus, make, model, expected):
        p = make()
        p.model = model
        assert p.get_algorithm_class_name() == expected

    def test_algorithm_name_from_parent(self, bus, make):
        parent = make()
        parent.model = NamedModel("XGBoost")
        child = make(parent_pipeline=parent)
        assert child.get_algorithm_class_name() == "XGBoost"
        bus.clear()
        del parent
        gc.collect()
        assert child.get_algorithm_class_name() is None
        assert make().get_algorithm_class_name() is None

    def test_default_models(self, bus, make, qc):
        if not hasattr(qc, "DefaultRandomForestClassifier"):
            pytest.skip("model wrappers not built in this tree")
        p = make()
        p.model = qc.DefaultRandomForestClassifier()
        assert p.get_algorithm_class_name() == "RandomForest"

    def test_algorithm_walk_stops_on_a_parent_cycle(self, recording, make):
        a = make(record_to_db=True)
        b = make(record_to_db=True, parent_pipeline=a)
        a.parent_id = b.id
        assert a.parent is b and b.parent is a
        assert a.get_algorithm_class_name() is None
        me = make(record_to_db=True)
        me.parent_id = me.id
        assert me.parent is me and me.get_algorithm_class_name() is None

    def test_repr(self, bus, make):
        assert repr(make(name="Test")) == "<Test (-1)>"
        p = make(name="DataPipeline0042")
        p.id = 7
        assert repr(p) == "<DataPipeline0042 (7)>"

    def test_assign_final(self, bus, make):
        p = make()
        bus.clear()
        assert p.assign_final() is None
        assert bus == [(events.Events.ASSIGN_FINAL, (p,))]
        events.EVENT_HANDLERS.clear()
        assert p.assign_final() is None

    def test_assign_final_handler_error_passes_out(self, bus, make):
        def missing_project(pipeline):
            raise LookupError("no project")

        events.register_handler(events.Events.ASSIGN_FINAL, missing_project)
        with pytest.raises(LookupError):
            make().assign_final()

    def test_add_tag(self, bus, make, qc):
        p = make()
        p.add_tag("x")
        p.add_tag("x")
        assert p.store.tags == ["x", "x"]
        top = qc.Store()
        top.tags = ["data pipeline"]
        q = make(inherit_store=top)
        q.add_tag("identify")
        assert top.tags == ["data pipeline", "identify"] and "tags" not in q.store._db

    def test_getstate_leaves_out_the_logger(self, bus, make):
        p = make()
        state = p.__getstate__()
        assert "log" not in state and list(state) == [k for k in vars(p) if k != "log"]
        assert state["store"] is p.store and p.log is not None

    def test_pickle_round_trip(self, recording, make, project):
        p = make(name="Saved", record_to_db=True, steps=[Recorder("a", [])])
        p.add_tag("t")
        p.store.dataset = "big"
        p.delete()
        p.state = PipelineState.COMPLETE
        q = pickle.loads(pickle.dumps(p))
        assert (q.name, q.id, q.state, q.deleted, q.store.tags) == ("Saved", p.id, PipelineState.COMPLETE, True, ["t"])
        assert type(q.steps[0]) is Recorder
        assert q.log is p.log
        assert not hasattr(q.store, "dataset")
        assert pipeline_module._pipelines_by_id[p.id] is p

    def test_setstate_without_name(self, bus):
        p = Pipeline.__new__(Pipeline)
        p.__setstate__({"id": 3})
        assert p.id == 3 and not hasattr(p, "log")

    def test_python_subclass_overrides_are_honoured(self, allow, project):
        class Custom(Pipeline):
            TYPE = "custom-kind"

            def init_steps(self):
                self.steps = [Recorder("built", [])]

        p = Custom(project=project, record_to_db=False)
        assert p.name.startswith("CustomKindPipeline")
        p.run()
        assert p.state is PipelineState.COMPLETE and p.store.seen == ["built"]
