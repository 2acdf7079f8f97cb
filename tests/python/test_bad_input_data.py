"""Pipeline constructors refuse bad arguments with a clear error that names the argument, before
anything is built, tagged or recorded: no creation event is raised and the pipelines and stores
handed in are left as they were. A run that lacks what its steps read fails (the run catches the
error) with a message that says what is missing."""
import logging
import pickle

import numpy as np
import pandas as pd
import pytest

import quelvo_core as qc
from quelvo_core.dataset import Dataset
from quelvo_core.pipeline import Pipeline, PipelineState, Step
from quelvo_core.pipelines.steps import GetGroupLabelStep
from quelvo_core.pipelines.debias_pipeline import DebiasPipeline
from quelvo_core.pipelines.evaluate_debias_pipeline import EvaluateDebiasPipeline
from quelvo_core.pipelines.infer_protected_pipeline import InferProtectedDataPipeline
from quelvo_core.pipelines.repair_pipeline import RepairResamplePipeline
from quelvo_core.store import Store
from stubs import StubProject

BP = qc.BiasParams(protected="sex", privileged=1, unprivileged=0, positive_outcome_label=1, negative_outcome_label=0)
SEED_TEXT = "'random_seed' must be None or a whole number in [0, 4294967295], not "


def dataset():
    rng = np.random.default_rng(0)

    def part(m):
        x = np.column_stack([rng.normal(0, 1, m), rng.integers(0, 3, m)]).astype(np.float64)
        return x, (x[:, 0] > 0).astype(np.int64), rng.integers(0, 2, m).astype(np.int64)

    xt, yt, pt = part(40)
    xv, yv, pv = part(20)
    col = {"features_col": np.array(["score", "level"]), "cat_col": ["level"], "cont_col": ["score"]}
    return Dataset(x_train=xt, y_train=yt, protected_train=pt, x_valid=xv, y_valid=yv, protected_valid=pv, col=col)


class Noop(Step):
    def execute(self, log, pipeline):
        pass


@pytest.fixture
def project():
    return StubProject()


@pytest.fixture
def created(monkeypatch):
    """The pipeline events raised while a test runs: a refused constructor raises none, so
    nothing is recorded."""
    events = []
    monkeypatch.setattr("quelvo_core.pipeline.handle_event", lambda event, obj: events.append(event))
    return events


@pytest.fixture
def data(project):
    return qc.DataPipeline(dataset=dataset(), bias_params=BP, model=qc.DefaultLogisticRegression(), project=project,
                           record_to_db=False)


def refused(call, error, text, created):
    with pytest.raises(error) as info:
        call()
    assert text in str(info.value)
    assert created == []


def restored_loader():
    """A loader as a stored pipeline brings it back: its settings, no data."""
    frame = pd.DataFrame({"score": np.arange(20.0), "sex": [0, 1] * 10, "y": [0, 1, 1, 0] * 5})
    loader = qc.DatasetLoader(frame, "y", frame.columns.values, [], ["score", "sex", "y"],
                              qc.BiasParams("sex", 1, 0, 1, 0))
    return pickle.loads(pickle.dumps(loader))


LOADER_WORDS = ("'dataset_loader' must be a DatasetLoader (make one from a data frame: DatasetLoader(data=frame, "
                "label=..., bias_params=..., ...)), not ")
DATASET_WORDS = "'dataset' must be a Dataset (a DatasetLoader makes one: pass the loader as dataset_loader), not "
FRAME = pd.DataFrame({"score": [0.5, 1.5], "sex": [0, 1], "y": [0, 1]})

DATA_PIPELINE_CASES = [
    ({"dataset_loader": "adult.csv", "dataset": None}, TypeError, LOADER_WORDS + "str"),
    # a data frame has no truth value: the first argument, or the dataset
    ({"dataset_loader": FRAME, "dataset": None}, TypeError, LOADER_WORDS + "DataFrame"),
    ({"dataset": FRAME}, TypeError, DATASET_WORDS + "DataFrame"),
    ({"dataset": np.zeros((2, 2))}, TypeError, DATASET_WORDS + "ndarray"),
    ({"dataset": {"x_train": []}}, TypeError, DATASET_WORDS + "dict"),
    ({"bias_params": FRAME}, TypeError, "'bias_params' must be a BiasParams, not DataFrame"),
    ({"model": FRAME}, AttributeError, "'model' must be a Model (an object with fit, predict and model_fitted, such "
                                       "as DefaultRandomForestClassifier()), not DataFrame"),
    ({"metrics": np.array([qc.accuracy, "x"], dtype=object)}, TypeError,
     "'metrics' must be a list of metric functions; item 1 is str, not a function"),
    ({"bias_params": ("sex", 1, 0, 1, 0)}, TypeError, "'bias_params' must be a BiasParams, not tuple"),
    ({"model": "random forest"}, AttributeError, "'model' must be a Model (an object with fit, predict and model_fitted, such as DefaultRandomForestClassifier()), not str"),
    ({"metrics": "accuracy"}, TypeError, "'metrics' must be a list of metric functions, not str"),
    ({"metrics": [qc.accuracy, "true_pos_rate"]}, TypeError,
     "'metrics' must be a list of metric functions; item 1 is str, not a function"),
    ({"store": {"dataset": None}}, TypeError, "'store' must be a Store, not dict"),
    ({"dataset_loader": "restored", "dataset": None}, ValueError, "'dataset_loader' holds no dataset"),
    ({"dataset": "fewer names"}, ValueError,
     "'x_train' has 2 columns but col['features_col'] names 1 features; they must match"),
    ({"dataset": "labels short"}, ValueError, "'y_valid' has 19 rows but 'x_valid' has 20 rows"),
    ({"steps": Noop()}, TypeError, "'steps' must be a list of Steps and Pipelines, not Noop"),
    ({"steps": [Noop(), "fit"]}, TypeError, "'steps' must be a list of Steps and Pipelines; item 1 is str"),
    # the keywords handed on to Pipeline
    ({"name": 123}, TypeError, "'name' must be a text, not int"),
    ({"project": 5}, TypeError, "'project' must be a Project, not int"),
    ({"parent_pipeline": "x"}, TypeError, "'parent_pipeline' must be a Pipeline, not str"),
    ({"inherit_store": "x"}, TypeError, "'inherit_store' must be a Store, not str"),
]


@pytest.mark.parametrize("cls", [qc.DataPipeline, InferProtectedDataPipeline])
@pytest.mark.parametrize("change, error, text", DATA_PIPELINE_CASES)
def test_data_pipelines(cls, change, error, text, project, created):
    kwargs = {"dataset": dataset(), "bias_params": BP, "project": project, "record_to_db": False}
    if cls is InferProtectedDataPipeline:
        kwargs.update(infer_feature="group", linked_feature="level", feature_prob_lookup={0: (0.5, 0.5)})
    kwargs.update(change)
    if isinstance(kwargs.get("dataset_loader"), str) and kwargs["dataset_loader"] == "restored":
        kwargs["dataset_loader"] = restored_loader()
    named = kwargs["dataset"] if isinstance(kwargs["dataset"], str) else None
    if named == "fewer names":
        kwargs["dataset"] = dataset()
        kwargs["dataset"].col["features_col"] = np.array(["level"])
    if named == "labels short":
        d = dataset()
        kwargs["dataset"] = Dataset(x_train=d.x_train, y_train=d.y_train, protected_train=d.protected_train,
                                    x_valid=d.x_valid, y_valid=d.y_valid[1:], protected_valid=d.protected_valid,
                                    col=d.col)
    refused(lambda: cls(**kwargs), error, text, created)


@pytest.mark.parametrize("change, error", [({"model": "forest"}, AttributeError), ({"name": 123}, TypeError),
                                           ({"project": "Default Project"}, TypeError)])
def test_data_pipeline_keeps_the_store_it_was_handed(project, created, change, error):
    store = Store()
    kwargs = {"dataset": dataset(), "bias_params": BP, "store": store, "project": project} | change
    with pytest.raises(error):
        qc.DataPipeline(**kwargs)
    assert created == [] and store.get("dataset", None) is None and store.get("kpis", None) is None


DEBIAS_CASES = [
    ({"data_pipeline": "x"}, AttributeError, "'data_pipeline' must be a DataPipeline, not str"),
    ({"data_pipeline": Pipeline(name="p", steps=[Noop()], record_to_db=False, project=StubProject())}, AttributeError,
     "'data_pipeline' must be a DataPipeline, not Pipeline"),
    ({"metrics": qc.accuracy}, TypeError, "'metrics' must be a list of metric functions, not "),
    ({"store": "store"}, TypeError, "'store' must be a Store, not str"),
    ({"identify_pipeline": "identify"}, TypeError, "'identify_pipeline' must be a Pipeline or a Step, not str"),
    ({"repair_pipeline": 3}, TypeError, "'repair_pipeline' must be a Pipeline or a Step, not int"),
    ({"random_seed": -5}, ValueError, SEED_TEXT + "-5"),
    ({"random_seed": 2 ** 32}, ValueError, SEED_TEXT + "4294967296"),
    ({"random_seed": "4"}, TypeError, SEED_TEXT + "str"),
    ({"random_seed": 4.5}, ValueError, SEED_TEXT + "4.5"),
    ({"identify_pipeline": None, "steps": "steps"}, TypeError, "'steps' must be a list of Steps and Pipelines, not str"),
    ({"name": 5}, TypeError, "'name' must be a text, not int"),
    ({"project": "p"}, TypeError, "'project' must be a Project, not str"),
]


@pytest.mark.parametrize("change, error, text", DEBIAS_CASES)
def test_debias_pipeline(change, error, text, data, project, created):
    tags, keys = list(data.store.tags), set(data.store._db)
    kwargs = {"data_pipeline": data, "identify_pipeline": Noop(), "project": project, "record_to_db": False}
    kwargs.update(change)
    refused(lambda: DebiasPipeline(**kwargs), error, text, created)
    assert data.store.tags == tags and set(data.store._db) == keys


def test_debias_pipeline_takes_steps_as_children_and_no_seed(data, project):
    d = DebiasPipeline(data, identify_pipeline=Noop(), repair_pipeline=Noop(), random_seed=None, project=project,
                       record_to_db=False)
    assert d.random_seed is None and isinstance(d.steps[0], Noop)


EVALUATE_CASES = [
    ({"debias_pipeline": "debias"}, TypeError, "'debias_pipeline' must be a DebiasPipeline, not str"),
    ({"data_pipeline": object()}, AttributeError, "'data_pipeline' must be a DataPipeline, not object"),
    ({"identify_pipeline": ["identify"]}, TypeError, "'identify_pipeline' must be a Pipeline or a Step, not list"),
    ({"store": []}, None, None),  # an empty store argument is "not given"
    ({"store": ["s"]}, TypeError, "'store' must be a Store, not list"),
    ({"random_seed": -1}, ValueError, SEED_TEXT + "-1"),
    ({"steps": [None]}, TypeError, "'steps' must be a list of Steps and Pipelines; item 0 is NoneType"),
    ({"inherit_store": "s"}, TypeError, "'inherit_store' must be a Store, not str"),
    ({"name": ["evaluation"]}, TypeError, "'name' must be a text, not list"),
]


@pytest.mark.parametrize("change, error, text", EVALUATE_CASES)
def test_evaluate_debias_pipeline(change, error, text, data, project, created):
    debias = DebiasPipeline(data, identify_pipeline=Noop(), project=project, record_to_db=False)
    created.clear()
    kwargs = {"debias_pipeline": debias, "project": project, "record_to_db": False}
    kwargs.update(change)
    if error is None:
        assert EvaluateDebiasPipeline(**kwargs).debias_pipeline is debias
        return
    refused(lambda: EvaluateDebiasPipeline(**kwargs), error, text, created)


REPAIR_CASES = [
    ({"pipeline": "data"}, AttributeError, "'pipeline' must be a Pipeline, not str"),
    ({"pipeline": None, "parent_pipeline": 7}, AttributeError, "'parent_pipeline' must be a Pipeline, not int"),
    ({"store": {"segment_labels": {}}}, TypeError, "'store' must be a Store, not dict"),
    ({"random_seed": -5}, ValueError, SEED_TEXT + "-5"),
    ({"random_seed": float("nan")}, ValueError, SEED_TEXT + "nan"),
    ({"steps": {"resample": Noop()}}, TypeError, "'steps' must be a list of Steps and Pipelines, not dict"),
    ({"name": 7}, TypeError, "'name' must be a text, not int"),
    ({"project": 1}, TypeError, "'project' must be a Project, not int"),
]


@pytest.mark.parametrize("change, error, text", REPAIR_CASES)
def test_repair_pipeline(change, error, text, data, project, created):
    keys = set(data.store._db)
    kwargs = {"pipeline": data, "project": project, "record_to_db": False}
    kwargs.update(change)
    refused(lambda: RepairResamplePipeline(**kwargs), error, text, created)
    assert set(data.store._db) == keys


IDENTIFY_WORDS = ("'identify_pipeline' must be a bias source identification pipeline (IdentifyBiasSources or "
                  "IdentifyBiasSourcesAuto), a Pipeline of steps or a Step, not ")
CHILD_CASES = [
    ("identify_pipeline", "repair", IDENTIFY_WORDS + "RepairResamplePipeline"),
    ("identify_pipeline", "leak", IDENTIFY_WORDS + "IdentifyFeatureLeakPipeline"),
    ("identify_pipeline", "data", IDENTIFY_WORDS + "DataPipeline"),
    ("repair_pipeline", "identify", "'repair_pipeline' must be a repair pipeline (RepairResamplePipeline), a Pipeline "
     "of steps or a Step, not IdentifyBiasSources"),
    ("repair_pipeline", "debias", "'repair_pipeline' must be a repair pipeline (RepairResamplePipeline), a Pipeline "
     "of steps or a Step, not DebiasPipeline"),
]


@pytest.mark.parametrize("part, kind, text", CHILD_CASES)
def test_children_of_the_wrong_part(part, kind, text, data, project, created):
    """A child that plays another part in a debias run is refused, as a debias and as an evaluation child."""
    made = {
        "repair": lambda: RepairResamplePipeline(data, project=project, record_to_db=False),
        "leak": lambda: qc.IdentifyFeatureLeakPipeline(data, project=project, record_to_db=False),
        "data": lambda: data,
        "identify": lambda: qc.IdentifyBiasSources(data, project=project, record_to_db=False),
        "debias": lambda: DebiasPipeline(data, identify_pipeline=Noop(), project=project, record_to_db=False),
    }[kind]()
    created.clear()
    refused(lambda: DebiasPipeline(data, project=project, record_to_db=False, **{part: made}), TypeError, text,
            created)
    if part == "identify_pipeline":
        debias = DebiasPipeline(data, identify_pipeline=Noop(), project=project, record_to_db=False)
        created.clear()
        refused(lambda: EvaluateDebiasPipeline(debias_pipeline=debias, identify_pipeline=made, project=project,
                                               record_to_db=False), TypeError, text, created)


def test_children_of_their_own_part_steps_and_plain_pipelines_are_taken(data, project):
    plain = Pipeline(name="plain", steps=[Noop()], project=project, record_to_db=False)
    auto = qc.IdentifyBiasSourcesAuto(data, project=project, record_to_db=False)
    repair = RepairResamplePipeline(auto, project=project, record_to_db=False)
    assert DebiasPipeline(data, identify_pipeline=auto, repair_pipeline=repair, project=project,
                          record_to_db=False).steps[:2] == [auto, repair]
    assert DebiasPipeline(data, identify_pipeline=plain, repair_pipeline=Noop(), project=project,
                          record_to_db=False).steps[0] is plain


def run_logged(pipeline, caplog):
    """Runs the pipeline; returns the text of the error it logged."""
    with caplog.at_level(logging.ERROR):
        pipeline.run()
    assert pipeline.state == PipelineState.FAILED
    return "\n".join(r.getMessage() for r in caplog.records if r.name == pipeline.log.name)


def test_a_repair_pipeline_without_a_pipeline_to_repair_fails_its_run_clearly(project, caplog):
    repair = RepairResamplePipeline(None, name="Lone repair", project=project, record_to_db=False)
    text = run_logged(repair, caplog)
    assert ("bias_params: ResampleUnbiasedSegmentsStep reads it from the store of Lone repair, where no store of the "
            "chain holds it; make Lone repair on a pipeline whose store holds it (a DataPipeline's holds the dataset "
            "and bias_params), or run it as a child of one") in text
    with pytest.raises(AttributeError) as info:
        repair.get_dataset()
    assert str(info.value) == ("dataset: no store of Lone repair's chain holds one; make the repair pipeline on the "
                               "pipeline it repairs (pipeline=...), or run it as the repair child of a DebiasPipeline")


def test_a_step_that_needs_what_a_plain_pipeline_has_not_fails_its_run_clearly(project, caplog):
    plain = Pipeline(name="Plain", steps=[GetGroupLabelStep(group_def=["unsupervised"])], project=project,
                     record_to_db=False)
    plain.store.dataset = dataset()
    text = run_logged(plain, caplog)
    assert ("'Pipeline' object has no attribute 'random_seed': GetGroupLabelStep reads the pipeline's random_seed, "
            "which a Pipeline has not (IdentifyBiasSources, IdentifyFeatureLeakPipeline and RepairResamplePipeline "
            "have one)") in text
    assert plain.store.get("tags", None) is None


def test_a_debias_run_over_a_data_pipeline_that_never_ran_fails_clearly(data, project, caplog):
    identify = qc.IdentifyBiasSources(data, group_def=["feature_level"], project=project, record_to_db=False)
    debias = DebiasPipeline(data, identify_pipeline=identify, name="Debias", project=project, record_to_db=False)
    text = run_logged(debias, caplog)
    assert ("'diff_priv_unpriv_due_mislabel: the KPIs of " + data.name + " hold no baseline to compare the debias run "
            "with; run the data pipeline before the debias pipeline'") in text
