"""Pipeline constructors refuse bad arguments with a clear error that names the argument, before
anything is built, tagged or recorded: no creation event is raised and the pipelines and stores
handed in are left as they were."""
import pickle

import numpy as np
import pandas as pd
import pytest

import quelvo_core as qc
from quelvo_core.dataset import Dataset
from quelvo_core.pipeline import Pipeline, Step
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


DATA_PIPELINE_CASES = [
    ({"dataset_loader": "adult.csv", "dataset": None}, TypeError, "'dataset_loader' must be a DatasetLoader, not str"),
    ({"dataset": {"x_train": []}}, TypeError, "'dataset' must be a Dataset, not dict"),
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
]


@pytest.mark.parametrize("cls", [qc.DataPipeline, InferProtectedDataPipeline])
@pytest.mark.parametrize("change, error, text", DATA_PIPELINE_CASES)
def test_data_pipelines(cls, change, error, text, project, created):
    kwargs = {"dataset": dataset(), "bias_params": BP, "project": project, "record_to_db": False}
    if cls is InferProtectedDataPipeline:
        kwargs.update(infer_feature="group", linked_feature="level", feature_prob_lookup={0: (0.5, 0.5)})
    kwargs.update(change)
    if kwargs.get("dataset_loader") == "restored":
        kwargs["dataset_loader"] = restored_loader()
    if kwargs["dataset"] == "fewer names":
        kwargs["dataset"] = dataset()
        kwargs["dataset"].col["features_col"] = np.array(["level"])
    if kwargs["dataset"] == "labels short":
        d = dataset()
        kwargs["dataset"] = Dataset(x_train=d.x_train, y_train=d.y_train, protected_train=d.protected_train,
                                    x_valid=d.x_valid, y_valid=d.y_valid[1:], protected_valid=d.protected_valid,
                                    col=d.col)
    refused(lambda: cls(**kwargs), error, text, created)


def test_data_pipeline_keeps_the_store_it_was_handed(project, created):
    store = Store()
    with pytest.raises(AttributeError):
        qc.DataPipeline(dataset=dataset(), bias_params=BP, model="forest", store=store, project=project)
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
]


@pytest.mark.parametrize("change, error, text", REPAIR_CASES)
def test_repair_pipeline(change, error, text, data, project, created):
    keys = set(data.store._db)
    kwargs = {"pipeline": data, "project": project, "record_to_db": False}
    kwargs.update(change)
    refused(lambda: RepairResamplePipeline(**kwargs), error, text, created)
    assert set(data.store._db) == keys
