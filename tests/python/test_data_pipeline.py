import logging
import math
import re

import numpy as np
import pandas as pd
import pytest

import quelvo_core
from quelvo_core.biasparams import BiasParams
from quelvo_core.dataset import Dataset
from quelvo_core.dataset_loader import dataset_loader_from_pandas
from quelvo_core.pipeline import Pipeline, PipelineState
from quelvo_core.pipelines import steps
from quelvo_core.pipelines.data_pipeline import DataPipeline
from quelvo_core.store import Store
from quelvo_core.transforms import EncodeLabels
from stubs import StubProject

LEAK_WARNING = (
    "Warning: potential data leak. You are evaluating a fitted model. If you use the same dataset that you used to "
    "train the model and you pass on just the training/validation/test split without passing on which was your "
    "validation dataset when you fitted the model, some observations that were previously in train can now be in "
    "test - which can skew your results"
)
NOTICE = (
    "Quelvo removed the column encoding the protected attribute values from the dataset. The models are fitted and "
    "metrics are computed on a dataset without the protected attribute column. The protected attribute values can "
    "be found in the protected_train or protected_valid fields of each dataset"
)
BP = BiasParams(protected="sex", privileged=1, unprivileged=0, positive_outcome_label=1, negative_outcome_label=0)


class ThresholdModel:
    """A tiny model: predicts 1 where the first feature is above the training mean."""

    NAME = "Threshold"

    def __init__(self, fitted=None):
        self.model_fitted = fitted
        self.model_architecture = "threshold"
        self.fits = 0

    def fit(self, x, y):
        self.fits += 1
        self.model_fitted = float(np.mean(np.asarray(x, dtype=float)[:, 0]))

    def predict(self, x):
        return (np.asarray(x, dtype=float)[:, 0] > self.model_fitted).astype(np.int64)


def small_dataset(n=40, seed=0):
    rng = np.random.default_rng(seed)

    def part(m):
        x = np.column_stack([rng.normal(0, 1, m), rng.integers(0, 3, m)]).astype(np.float64)
        y = (x[:, 0] + rng.normal(0, 0.5, m) > 0).astype(np.int64)
        return x, y, rng.integers(0, 2, m).astype(np.int64)

    xt, yt, pt = part(n)
    xv, yv, pv = part(n // 2)
    col = {"features_col": np.array(["score", "level"]), "cat_col": ["level"], "cont_col": ["score"]}
    return Dataset(x_train=xt, y_train=yt, protected_train=pt, x_valid=xv, y_valid=yv, protected_valid=pv, col=col,
                   name="small")


def small_loader():
    rng = np.random.default_rng(1)
    n = 60
    frame = pd.DataFrame({
        "age": rng.integers(18, 80, n),
        "job": rng.choice(["a", "b", "c"], n),
        "sex": rng.choice(["Male", "Female"], n),
        "income": rng.choice([">50K", "<=50K"], n),
    })
    bp = BiasParams(protected="sex", privileged="Male", unprivileged="Female", positive_outcome_label=">50K",
                    negative_outcome_label="<=50K")
    return dataset_loader_from_pandas(frame, label="income", bias_params=bp,
                                      transforms=[EncodeLabels])


def make(**kwargs):
    kwargs.setdefault("project", StubProject())
    kwargs.setdefault("record_to_db", False)
    return DataPipeline(**kwargs)


# ----------------------------------------------------------------------------------------
# Construction


@pytest.mark.parametrize("kwargs,message", [
    ({}, "A DataPipeline object needs a Dataset or a Dataset Loader object to read data from"),
    ({"dataset_loader": None, "dataset": None, "bias_params": BP},
     "A DataPipeline object needs a Dataset or a Dataset Loader object to read data from"),
    ({"dataset": "dataset"}, "A DataPipeline object needs bias parameters passed in the bias_params variable"),
    ({"dataset_loader": "loader", "dataset": "dataset"},
     "A DataPipeline object needs bias parameters passed in the bias_params variable"),
])
def test_constructor_errors(kwargs, message):
    with pytest.raises(ValueError) as info:
        DataPipeline(**kwargs)
    assert str(info.value) == message


def test_class_declaration():
    assert issubclass(DataPipeline, Pipeline)
    assert DataPipeline.TYPE == "data" and DataPipeline.__doc__ == "The Data Pipeline"
    assert quelvo_core.DataPipeline is DataPipeline is quelvo_core.pipelines.DataPipeline
    assert DataPipeline.get_debias_params_all.__doc__ == "used to return all bias params artefacts in project"
    assert DataPipeline.auto_debias.__doc__ == 'Default place to generate "Quelvolab" default Debiase Pipeline'


def test_dataset_path_store_entries_and_accessors():
    dataset = small_dataset()
    model = ThresholdModel()
    metrics = [len]
    p = make(dataset=dataset, bias_params=BP, model=model, metrics=metrics, refit=True, name="dp")
    assert p.name == "dp" and p.state == PipelineState.IDLE and p.id == -1
    assert p.get_dataset() is dataset and p.get_debias_params_all() is BP
    assert p.get_model() is model and p.model is model and p.metrics is metrics
    assert p.refit is True and p.dataset_loader is None and p.steps is None
    store = p.store
    assert store.model is model
    assert store.encoder is None
    assert store.repaired_datasets == [] and store.kpis == {}
    for key in ["computed_metrics", "protected_metrics", "diff_metrics"]:
        assert getattr(store, key) == {}
    assert store.tags == ["data pipeline"]
    assert p.get_debias_params_by_key("protected") is None and p.auto_debias() is None
    assert p.get_model_architecture() == "threshold" and p.get_model_fit() is None


def test_loader_path_takes_loader_fields():
    loader = small_loader()
    p = make(dataset_loader=loader, bias_params=BP)
    assert p.get_dataset() is loader.initial_dataset
    assert p.get_debias_params_all() is loader.bias_params
    assert p.store.encoder is loader.encoder and p.dataset_loader is loader


def test_loader_and_dataset_with_bias_params_use_the_arguments():
    loader = small_loader()
    dataset = small_dataset()
    p = make(dataset_loader=loader, dataset=dataset, bias_params=BP)
    assert p.get_dataset() is dataset and p.get_debias_params_all() is BP and p.dataset_loader is loader
    assert p.store.encoder is None


def test_default_model_and_metrics():
    a = make(dataset=small_dataset(), bias_params=BP)
    b = make(dataset=small_dataset(), bias_params=BP, metrics=[])
    assert isinstance(a.get_model(), quelvo_core.model.DefaultRandomForestClassifier)
    assert a.get_model_fit() is None and a.store.model is None
    assert a.metrics == [quelvo_core.metrics.true_pos_rate] == b.metrics
    assert a.metrics is not b.metrics
    assert re.fullmatch(r"DataPipeline\d{4}", a.name)


@pytest.mark.parametrize("fitted,lines", [
    (None, [NOTICE]),
    ("estimator", [LEAK_WARNING, NOTICE]),
])
def test_construction_warnings(caplog, fitted, lines):
    with caplog.at_level(logging.WARNING):
        p = make(dataset=small_dataset(), bias_params=BP, model=ThresholdModel(fitted))
    mine = [r for r in caplog.records if r.name == p.log.name]
    assert [r.getMessage() for r in mine] == lines
    assert all(r.levelno == logging.WARNING for r in mine)


def test_store_passed_in_keeps_its_containers():
    parent = Store()
    kpis = {"old": 1}
    parent.kpis = kpis
    store = Store(parent)
    store.dataset = "replaced"
    p = make(dataset=small_dataset(), bias_params=BP, store=store)
    assert p.store is store
    assert p.store.kpis is kpis and "kpis" not in store._db
    assert p.get_dataset() != "replaced"


def test_unknown_keyword_reaches_the_base_constructor():
    with pytest.raises(TypeError):
        make(dataset=small_dataset(), bias_params=BP, colour="red")


def test_inherit_store_has_no_effect():
    other = Store()
    other.kpis = {"other": True}
    p = make(dataset=small_dataset(), bias_params=BP, inherit_store=other)
    assert p.store.kpis == {}


# ----------------------------------------------------------------------------------------
# Steps and runs


def test_init_steps_builds_the_four_default_steps():
    dataset = small_dataset()
    p = make(dataset=dataset, bias_params=BP, model=ThresholdModel(), refit=True)
    p.init_steps()
    fit, metrics, kpis, binning = p.steps
    assert type(fit) is steps.FitModelStep and fit.x is dataset.x_train and fit.y is dataset.y_train
    assert fit.refit is True
    assert type(metrics) is steps.CalculateMetricsStep
    assert metrics.x is dataset.x_valid and metrics.label is dataset.y_valid
    assert metrics.protected is dataset.protected_valid and metrics.pred is None
    assert metrics.bias_params is BP and metrics.metrics is p.metrics
    assert type(kpis) is steps.DataPipelineKPIsStep and type(binning) is steps.BinningStep
    assert binning.binning_quantiles == [0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9]
    built = p.steps
    p.init_steps()
    assert p.steps is built


def test_steps_given_are_kept():
    only = steps.BinningStep()
    p = make(dataset=small_dataset(), bias_params=BP, model=ThresholdModel(), steps=[only])
    p.run()
    assert p.steps == [only] and p.state == PipelineState.COMPLETE
    assert "binned_dataset" in p.store._db and p.store.kpis == {}


def test_empty_steps_get_the_defaults():
    p = make(dataset=small_dataset(), bias_params=BP, model=ThresholdModel(), steps=[])
    p.run()
    assert [type(s).__name__ for s in p.steps] == ["FitModelStep", "CalculateMetricsStep", "DataPipelineKPIsStep",
                                                   "BinningStep"]


def test_run_fills_the_store_and_tells_the_project(caplog):
    project = StubProject()
    model = ThresholdModel()
    p = make(dataset=small_dataset(), bias_params=BP, model=model, project=project,
             metrics=[quelvo_core.metrics.true_pos_rate, quelvo_core.metrics.demographic_parity])
    with caplog.at_level(logging.INFO):
        p.run()
    assert p.state == PipelineState.COMPLETE
    messages = [r.getMessage() for r in caplog.records if r.name == p.log.name and r.levelno == logging.INFO]
    assert messages == ["Starting pipeline", "Fitting model", "Computed metrics for the initial dataset",
                        "Completed pipeline"]
    store = p.store
    assert [list(e) for e in store.computed_metrics[p.name]] == [["true_pos_rate"], ["demographic_parity"]]
    assert [list(e) for e in store.protected_metrics[p.name]] == [["true_pos_rate"], ["demographic_parity"]]
    assert [list(e) for e in store.diff_metrics[p.name]] == [["demographic_parity"]]
    assert store.kpis["nr_pipelines_run"] == 1 and "percentage_fn_privileged" in store.kpis
    assert store.binned_dataset.x_train.shape == store.dataset.x_train.shape
    assert list(store.feature_thresholds) == ["score"]
    [call] = project.kpi_calls
    assert call["data_pipeline_kpis"]["pipeline_name"] == p.name
    assert model.fits == 1


def test_second_run_reuses_steps_and_refits_only_when_asked():
    model = ThresholdModel()
    p = make(dataset=small_dataset(), bias_params=BP, model=model)
    p.run()
    first = list(p.steps)
    p.refit = True  # the fitting step keeps the value it was built with
    p.run()
    assert p.steps == first and model.fits == 1
    assert len(p.project.kpi_calls) == 2

    refitting = make(dataset=small_dataset(), bias_params=BP, model=ThresholdModel("fitted"), refit=True)
    refitting.run()
    assert refitting.get_model().fits == 1


def test_run_without_dataset_fails_before_the_steps():
    p = make(dataset=small_dataset(), bias_params=BP, model=ThresholdModel())
    del p.store.dataset
    with pytest.raises(AttributeError):
        p.run()
    assert p.state == PipelineState.IDLE


def test_failing_step_marks_the_run_failed(caplog):
    class Unfittable(ThresholdModel):
        def fit(self, x, y):
            raise RuntimeError("cannot fit")

    p = make(dataset=small_dataset(), bias_params=BP, model=Unfittable())
    with caplog.at_level(logging.INFO):
        p.run()
    assert p.state == PipelineState.FAILED
    assert "Execution failed." in [r.getMessage() for r in caplog.records]
    assert "binned_dataset" not in p.store._db


# ----------------------------------------------------------------------------------------
# End to end on the bundled Adult data


@pytest.fixture(scope="module")
def adult_loader():
    from quelvo_core.utils import load_sample

    frame = load_sample("adult.csv")
    bp = BiasParams(protected="sex", privileged="Male", unprivileged="Female", positive_outcome_label=">50K",
                    negative_outcome_label="<=50K")
    return dataset_loader_from_pandas(frame, label="income-per-year", bias_params=bp, transforms=[EncodeLabels],
                                      random_seed=2)


def test_adult_end_to_end(adult_loader):
    from quelvo_core import metrics as m

    metric_list = [m.accuracy, m.true_pos_rate, m.true_neg_rate, m.demographic_parity, m.equal_opportunity,
                   m.equal_odds_tpr, m.equal_odds_tnr]
    p = DataPipeline(adult_loader, model=quelvo_core.DefaultRandomForestClassifier(), metrics=metric_list)
    p.run()
    assert p.state == PipelineState.COMPLETE
    store = p.store
    assert len(store.computed_metrics[p.name]) == 4
    assert len(store.protected_metrics[p.name]) == 7
    assert len(store.diff_metrics[p.name]) == 4
    accuracy = store.computed_metrics[p.name][0]["accuracy"]
    assert 0.8 < accuracy < 0.95
    kpis = store.kpis
    for key in ["percentage_fn_privileged", "percentage_fn_unprivileged", "diff_priv_unpriv_due_mislabel",
                "nr_customers_mislabeled_due_bias", "additional_good_customers_potential_gain"]:
        assert not math.isnan(kpis[key])
    assert 0 < kpis["percentage_fn_privileged"] < 100
    binned = store.binned_dataset
    dataset = store.dataset
    cont = [i for i, name in enumerate(dataset.col["features_col"]) if name in dataset.col["cont_col"]]
    assert binned.x_train[:, cont].max() <= 10 and binned.x_train[:, cont].min() >= 0
    assert set(store.feature_thresholds) == set(dataset.col["cont_col"])
    assert p.id != -1
    sent = p.project.kpis["data_pipeline_kpis"][-1]
    assert sent["pipeline_id"] == p.id and sent["pipeline_name"] == p.name
    assert sent["percentage_fn_unprivileged"] == kpis["percentage_fn_unprivileged"]

    # the database: the pipeline row with its pickle, dates and state, one metrics row per result
    from quelvo_core.db import models

    with models.get_session() as session:
        record = session.get(models.PipelineRecord, p.id)
        assert record.name == p.name and record.type == "data" and record.state == PipelineState.COMPLETE
        assert record.start_date == p.start_date and record.last_modified_date >= record.start_date
        assert record.algorithm_class == "RandomForest"
        [loader_record] = record.datasets
        assert loader_record.label == "income-per-year" and loader_record.data_pipeline_id == p.id
        restored = record.pipeline_object
        assert type(restored) is DataPipeline and restored.name == p.name and restored.id == p.id
        assert [r.kind for r in record.metrics] == ["computed"] * 4 + ["diff"] * 4 + ["protected"] * 7
        assert [r.result for r in record.metrics[:4]] == store.computed_metrics[p.name]
        stored_kpis = session.get(models.ProjectRecord, p.project_id).kpis
        assert stored_kpis["diff_priv_unpriv_due_mislabel"] == kpis["diff_priv_unpriv_due_mislabel"]


def test_pickled_pipeline_carries_its_steps_and_store():
    import pickle

    p = make(dataset=small_dataset(), bias_params=BP, model=ThresholdModel(),
             metrics=[quelvo_core.metrics.true_pos_rate])
    p.run()
    clone = pickle.loads(pickle.dumps(p))
    assert type(clone) is DataPipeline
    assert [type(s) for s in clone.steps] == [type(s) for s in p.steps]
    assert clone.steps[1].metrics == [quelvo_core.metrics.true_pos_rate]
    np.testing.assert_array_equal(clone.steps[0].x, p.steps[0].x)
    assert clone.store.kpis == p.store.kpis
    assert clone.store.binned_dataset is not None
    with pytest.raises(AttributeError):
        clone.store.dataset
