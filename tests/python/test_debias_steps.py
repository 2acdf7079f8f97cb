"""The steps that measure a repair: refit, metrics after repair, prediction changes, debias KPIs.

Each runs on a hand-made pipeline (a namespace with a store) whose `repaired_datasets` holds
datasets built here."""
import logging
import math
import types

import numpy as np
import pytest

from quelvo_core.biasparams import BiasParams
from quelvo_core.dataset import Dataset
from quelvo_core.model import DefaultLogisticRegression
from quelvo_core.pipelines import steps
from quelvo_core.store import Store
from stubs import RecordingProject

LOGGER = "quelvo_core.test.debias_steps"
BP = BiasParams(protected="sex", privileged=1, unprivileged=0, positive_outcome_label=1, negative_outcome_label=0)
NO_LIST_FIT = ("No repaired datasets are available in the                pipeline store for the "
               "FitRepairedModelStep")
NO_DATASET_METRICS = " There is no repaired dataset available for CalculateRepairedMetricsStep"
NO_DATASET_COMPARE = "There are no repaired datasets to compare to the initial dataset"


class FakeModel:
    """Records fits and predicts; predicts with a function of x."""

    NAME = "Fake"

    def __init__(self, fitted=None, predict=None):
        self.model_fitted = fitted
        self.model_architecture = "arch"
        self.fits = []
        self.predicts = 0
        self.predict_fn = predict or (lambda x: np.asarray(x)[:, 0].astype(np.int64))

    def fit(self, x, y):
        self.fits.append((x, y))
        self.model_fitted = "fitted"

    def predict(self, x):
        self.predicts += 1
        return self.predict_fn(x)


def make_pipeline(model=None, store=None, name="Debias-1", metrics=None, **extra):
    store = store if store is not None else Store()
    ns = types.SimpleNamespace(store=store, name=name, model=model, id=-1, project=RecordingProject(),
                               metrics=metrics if metrics is not None else [], **extra)
    if model is not None:
        ns.get_model = lambda: ns.model
    return ns


def dataset(x_train, x_valid, y_train=None, y_valid=None, p_train=None, p_valid=None, name="d"):
    x_train, x_valid = np.asarray(x_train, dtype=np.float64), np.asarray(x_valid, dtype=np.float64)
    zeros = lambda n: np.zeros(n, dtype=np.int64)  # noqa: E731
    return Dataset(x_train=x_train, y_train=zeros(len(x_train)) if y_train is None else np.asarray(y_train),
                   protected_train=zeros(len(x_train)) if p_train is None else np.asarray(p_train),
                   x_valid=x_valid, y_valid=zeros(len(x_valid)) if y_valid is None else np.asarray(y_valid),
                   protected_valid=zeros(len(x_valid)) if p_valid is None else np.asarray(p_valid),
                   col={"features_col": np.array(["a"]), "cat_col": [], "cont_col": ["a"]}, name=name)


def store_with(*datasets, **entries):
    store = Store()
    store.repaired_datasets = list(datasets)
    for k, v in entries.items():
        setattr(store, k, v)
    return store


@pytest.fixture
def log():
    return logging.getLogger(LOGGER)


@pytest.fixture
def lines(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)

    def lines():
        return [(r.levelno, r.getMessage(), r.exc_info is not None) for r in caplog.records if r.name == LOGGER]

    return lines


# ----------------------------------------------------------------------------------------
# FitRepairedModelStep


@pytest.mark.parametrize("fitted,refit,expected,fits", [
    (None, True, "Fitting model", 1),
    (None, False, "Fitting model", 1),
    ("yes", True, "Refitting model", 1),
    ("yes", False, None, 0),
])
def test_fit_repaired_model_fits_the_newest_dataset(log, lines, fitted, refit, expected, fits):
    old, new = dataset([[1]], [[1]], name="old"), dataset([[2], [3]], [[1]], name="new")
    model = FakeModel(fitted=fitted)
    steps.FitRepairedModelStep(refit=refit).execute(log, make_pipeline(model, store_with(old, new)))
    assert lines() == ([(logging.INFO, expected, False)] if expected else [])
    assert len(model.fits) == fits
    if fits:
        assert model.fits[0][0] is new.x_train and model.fits[0][1] is new.y_train


@pytest.mark.parametrize("store,message", [
    (Store(), NO_LIST_FIT),
    (store_with(), "There were no repaired datasets available"),
])
def test_fit_repaired_model_without_datasets(log, lines, store, message):
    model = FakeModel()
    steps.FitRepairedModelStep().execute(log, make_pipeline(model, store))
    assert lines() == [(logging.ERROR, message, True)]
    assert model.fits == []


def test_fit_repaired_model_selection_by_index_and_id(log, lines):
    first, second, third = (dataset([[i]], [[1]], name=str(i)) for i in range(3))
    store = store_with(first, second, third)
    for kwargs, chosen in [({"repaired_dataset_index": 0}, third), ({"repaired_dataset_index": 1}, second),
                           ({"repaired_dataset_index": -3}, first), ({"repaired_dataset_id": first.id}, first),
                           ({"repaired_dataset_id": second.id, "repaired_dataset_index": 2}, second)]:
        model = FakeModel()
        steps.FitRepairedModelStep(**kwargs).execute(log, make_pipeline(model, store))
        assert model.fits[0][0] is chosen.x_train, kwargs
    for kwargs in [{"repaired_dataset_index": 7}, {"repaired_dataset_id": "no such id"}]:
        model = FakeModel()
        steps.FitRepairedModelStep(**kwargs).execute(log, make_pipeline(model, store))
        assert model.fits == []
        assert lines()[-1] == (logging.ERROR, "There were no repaired datasets available", True)


def test_fit_repaired_model_keeps_the_data_pipelines_model(log, lines):
    """A model shared with the data pipeline is copied; the copy is fitted and becomes the
    pipeline's model, the data pipeline's model and estimator stay as they were."""
    rng = np.random.default_rng(3)
    x = rng.normal(size=(60, 2))
    y = (x[:, 0] > 0).astype(np.int64)
    shared = DefaultLogisticRegression()
    shared.fit(x, y)
    estimator, coef = shared.model_fitted, shared.model_fitted.coef_.copy()
    data_pipeline = types.SimpleNamespace(get_model=lambda: shared)
    repaired = dataset(x[:30], x[30:], y_train=1 - y[:30])
    pipeline = make_pipeline(shared, store_with(repaired), data_pipeline=data_pipeline)

    steps.FitRepairedModelStep().execute(log, pipeline)
    assert lines() == [(logging.INFO, "Refitting model", False)]
    assert shared.model_fitted is estimator and np.array_equal(estimator.coef_, coef)
    copy = pipeline.model
    assert copy is not shared and type(copy) is type(shared)
    assert copy.model_fitted is not estimator and copy.model_fitted.coef_[0][0] < 0 < coef[0][0]
    # a second run refits the pipeline's own copy in place
    steps.FitRepairedModelStep().execute(log, pipeline)
    assert pipeline.model is copy and shared.model_fitted is estimator


def test_fit_repaired_model_failures_reach_the_run(log):
    store = store_with(dataset([[1]], [[1]]))
    with pytest.raises(AttributeError):
        steps.FitRepairedModelStep().execute(log, make_pipeline(None, store))

    class Broken(FakeModel):
        def fit(self, x, y):
            raise ValueError("bad data")

    with pytest.raises(ValueError, match="bad data"):
        steps.FitRepairedModelStep().execute(log, make_pipeline(Broken(), store))


# ----------------------------------------------------------------------------------------
# CalculateRepairedMetricsStep


def named_metric(name, value=1.0):
    def metric(**kwargs):
        return {name: value}

    metric.__name__ = name
    return metric


def metrics_store(*datasets, current=None):
    store = store_with(*datasets)
    store.dataset = current if current is not None else dataset([[9]], [[9], [8]], name="current")
    store.bias_params = BP
    for key in ["computed_metrics", "protected_metrics", "diff_metrics"]:
        setattr(store, key, {})
    return store


@pytest.mark.parametrize("name,counts", [
    ("true_pos_rate", (1, 1, 0)),
    ("equal_opportunity", (0, 1, 1)),
    ("accuracy", (1, 1, 0)),
    ("individual_fairness_cf", (1, 0, 0)),
    ("demographic_parity", (1, 1, 1)),
])
def test_repaired_metrics_enter_lists_by_name(log, lines, recording_group_metrics, name, counts):
    repaired = dataset([[1]], [[1], [0]], y_valid=[1, 0], p_valid=[1, 0])
    store = metrics_store(dataset([[5]], [[5]]), repaired)
    model = FakeModel(fitted="yes")
    steps.CalculateRepairedMetricsStep().execute(log, make_pipeline(model, store, name="Debias-7",
                                                                    metrics=[named_metric(name)]))
    got = tuple(len(getattr(store, k)["Debias-7"]) for k in ["computed_metrics", "protected_metrics", "diff_metrics"])
    assert got == counts
    assert lines() == [(logging.INFO, "Computed metrics for the repaired dataset", False)]
    for _, _, kwargs in recording_group_metrics:
        assert kwargs["label"] is repaired.y_valid and kwargs["protected"] is repaired.protected_valid
        assert kwargs["data"] is store.dataset.x_valid
        assert list(kwargs["pred"]) == [1, 0]


def test_repaired_metric_set_with_step_metrics_and_repeats(log, recording_group_metrics):
    a, b = named_metric("a"), named_metric("b")
    store = metrics_store(dataset([[1]], [[1]]))
    steps.CalculateRepairedMetricsStep(step_metrics=[b, a, b]).execute(
        log, make_pipeline(FakeModel("yes"), store, name="P", metrics=[a]))
    assert store.computed_metrics["P"] == [{"a": 1.0}, {"b": 1.0}]
    steps.CalculateRepairedMetricsStep().execute(log, make_pipeline(FakeModel("yes"), store, name="Q",
                                                                    metrics=[a, a]))
    assert store.computed_metrics["Q"] == [{"a": 1.0}, {"a": 1.0}] and len(store.diff_metrics["Q"]) == 2


def test_repaired_metrics_predict_afresh_unless_given(log):
    from quelvo_core.metrics import accuracy

    repaired = dataset([[1]], [[1], [1]], y_valid=[1, 1], p_valid=[1, 0])
    store = metrics_store(repaired)
    model = FakeModel("yes", predict=lambda x: np.zeros(len(x), dtype=np.int64))
    step = steps.CalculateRepairedMetricsStep()
    pipeline = make_pipeline(model, store, name="P", metrics=[accuracy])
    step.execute(log, pipeline)
    assert store.computed_metrics["P"] == [{"accuracy": 0.0}]
    model.predict_fn = lambda x: np.ones(len(x), dtype=np.int64)  # refitted in between
    step.execute(log, pipeline)
    assert store.computed_metrics["P"] == [{"accuracy": 1.0}] and step.pred is None and model.predicts == 2

    given = np.array([1, 0])
    step = steps.CalculateRepairedMetricsStep(pred=given)
    step.execute(log, pipeline)
    step.execute(log, pipeline)
    assert step.pred is given and model.predicts == 2
    assert store.computed_metrics["P"] == [{"accuracy": 0.5}]


@pytest.mark.parametrize("store", [Store(), metrics_store()])
def test_repaired_metrics_without_datasets(log, lines, store):
    step = steps.CalculateRepairedMetricsStep()
    step.execute(log, make_pipeline(FakeModel("yes"), store, metrics=[named_metric("x")]))
    assert lines() == [(logging.ERROR, NO_DATASET_METRICS, True)]
    assert store.get("computed_metrics", {}) == {} and step.pred is None


def test_repaired_metrics_failures(log, recording_group_metrics):
    store = metrics_store(dataset([[1]], [[1]]))
    del store.diff_metrics
    with pytest.raises(AttributeError) as info:
        steps.CalculateRepairedMetricsStep().execute(log, make_pipeline(FakeModel("yes"), store, name="P",
                                                                        metrics=[named_metric("x")]))
    assert info.value.args == ("diff_metrics",)
    assert list(store.computed_metrics) == ["P"] and store.protected_metrics == {}


# ----------------------------------------------------------------------------------------
# CalculatePipelineChangeStatsStep


def change_setup(baseline_pred, repaired_pred, n=4, **baseline_extra):
    initial = dataset(np.arange(n).reshape(-1, 1), np.arange(n).reshape(-1, 1), name="initial")
    baseline_store = Store()
    baseline_store.dataset = initial
    baseline_model = FakeModel("yes", predict=lambda x: np.asarray(baseline_pred))
    baseline = make_pipeline(baseline_model, baseline_store, name="Data", **baseline_extra)
    repaired = dataset([[0], [1]], np.arange(len(repaired_pred)).reshape(-1, 1), name="repaired")
    model = FakeModel("yes", predict=lambda x: np.asarray(repaired_pred))
    pipeline = make_pipeline(model, store_with(repaired, bias_params=BP))
    return baseline, pipeline


def test_change_stats_class_text():
    assert steps.CalculatePipelineChangeStatsStep.__doc__ == (
        "Summarize changes in predictions for the validation dataset between a baseline_pipeline and a pipeline "
        "with a repaired dataset.")


def test_change_stats_store_the_comparison(log, lines):
    baseline, pipeline = change_setup([1, 1, 0, 0], [1, 0, 1, 1])
    step = steps.CalculatePipelineChangeStatsStep(baseline_pipeline=baseline)
    step.execute(log, pipeline)
    assert pipeline.store.compared_pred_metrics == {
        "pos_outcome_changed": 1, "neg_outcome_changed": 2, "all_outcome_changed": 3,
        "count_all_pos_changed": 1, "count_all_neg_changed": -1}
    [(level, message, _)] = lines()
    assert level == logging.INFO and message.startswith("Compare pipeline predictions {")


def test_change_stats_with_two_functions_keep_the_last(log, caplog, lines):
    baseline, pipeline = change_setup([1, 0], [0, 0], n=2)
    seen = []

    def first(**kwargs):
        seen.append(sorted(kwargs))
        return "first"

    step = steps.CalculatePipelineChangeStatsStep(baseline, [first, lambda **kw: {"n": len(kw["predf"])}])
    step.execute(log, pipeline)
    assert pipeline.store.compared_pred_metrics == {"n": 2}
    assert seen == [["negative_outcome_label", "positive_outcome_label", "predf", "predi"]]
    assert [m for _, m, _ in lines()] == ["Compare pipeline predictions first", "Compare pipeline predictions {'n': 2}"]
    assert [r.args for r in caplog.records if r.name == LOGGER] == [("first",), {"n": 2}]


def test_change_stats_fit_models_that_are_not_fitted(log, lines):
    baseline, pipeline = change_setup([1, 0], [0, 0], n=2)
    baseline.model.model_fitted = None
    pipeline.model.model_fitted = None
    steps.CalculatePipelineChangeStatsStep(baseline).execute(log, pipeline)
    assert [m for _, m, _ in lines()][:2] == ["Fitting model on the repaired dataset",
                                             "Fitting model on the baseline pipeline dataset"]
    assert pipeline.model.fits[0][0] is pipeline.store.repaired_datasets[-1].x_train
    # the baseline's model stays as it is: a copy of it is fitted for the comparison
    assert baseline.model.model_fitted is None and baseline.model.fits[0][0] is baseline.store.dataset.x_train


@pytest.mark.parametrize("case,message", [
    ("empty", NO_DATASET_COMPARE),
    ("no model", "The pipeline does not have an available model"),
    ("no baseline", "There is no dataset available for the baseline pipeline"),
    ("baseline without model", "There is no model available for the baseline pipeline"),
])
def test_change_stats_missing_inputs(log, lines, case, message):
    baseline, pipeline = change_setup([1, 0], [0, 0], n=2)
    if case == "empty":
        pipeline.store.repaired_datasets.clear()
    elif case == "no model":
        del pipeline.get_model
    elif case == "no baseline":
        baseline = None
    else:
        del baseline.get_model
    steps.CalculatePipelineChangeStatsStep(baseline).execute(log, pipeline)
    assert lines() == [(logging.ERROR, message, True)]
    assert "compared_pred_metrics" not in pipeline.store._db


def test_change_stats_failures(log):
    baseline, pipeline = change_setup([1, 0, 1], [0, 0], n=3)
    with pytest.raises(IndexError) as info:
        steps.CalculatePipelineChangeStatsStep(baseline).execute(log, pipeline)
    assert str(info.value).startswith("The length of the array with model predictions for the baseline pipeline")
    assert str(info.value).endswith("The two arrays with predictions cannot be compared")
    del pipeline.store.repaired_datasets
    with pytest.raises(AttributeError):
        steps.CalculatePipelineChangeStatsStep(baseline).execute(log, pipeline)


@pytest.mark.parametrize("make_step, error, text", [
    (lambda b: steps.CalculatePipelineChangeStatsStep(b, metrics="predictions_changed"), TypeError,
     "'metrics' must be a list of comparison functions, not str"),
    (lambda b: steps.CalculatePipelineChangeStatsStep(b, metrics=[steps.predictions_changed, None]), TypeError,
     "'metrics' must be a list of comparison functions; item 1 is NoneType, not a function"),
    (lambda b: steps.CalculateRepairedMetricsStep(step_metrics="accuracy"), TypeError,
     "'step_metrics' must be a list of metric functions, not str"),
    (lambda b: steps.CalculateRepairedMetricsStep(repaired_dataset_index="last"), TypeError,
     "'repaired_dataset_index' must be a whole number, not str"),
    (lambda b: steps.FitRepairedModelStep(repaired_dataset_index=0.5), TypeError,
     "'repaired_dataset_index' must be a whole number, not float"),
    (lambda b: steps.FitRepairedModelStep(repaired_dataset_index=slice(0, 1)), TypeError, "not slice"),
])
def test_step_settings_of_the_wrong_kind_fail_before_anything_is_stored(log, make_step, error, text):
    baseline, pipeline = change_setup([1, 0, 1], [0, 1, 1], n=3)
    pipeline.store.computed_metrics, pipeline.store.diff_metrics, pipeline.store.protected_metrics = {}, {}, {}
    pipeline.store.dataset = pipeline.store.repaired_datasets[-1]
    pipeline.store.bias_params = BP
    fits = len(pipeline.model.fits)
    with pytest.raises(error) as info:
        make_step(baseline).execute(log, pipeline)
    assert text in str(info.value)
    assert pipeline.store.computed_metrics == {} and pipeline.store.get("compared_pred_metrics", None) is None
    assert len(pipeline.model.fits) == fits


def test_change_stats_one_shared_model_changes_nothing(log):
    baseline, pipeline = change_setup([1, 0], [0, 0], n=2)
    shared = FakeModel("yes", predict=lambda x: np.asarray(x)[:, 0].astype(np.int64) % 2)
    baseline.model = pipeline.model = shared
    steps.CalculatePipelineChangeStatsStep(baseline).execute(log, pipeline)
    assert set(pipeline.store.compared_pred_metrics.values()) == {0}


# ----------------------------------------------------------------------------------------
# DebiasPipelineKPIsStep


def kpi_rows(n_priv_pos, n_priv_fn, n_unpriv_pos, n_unpriv_fn, extra_negatives=3):
    """Validation rows with the given positive and false-negative counts per group, the
    prediction of every row in the first column of x_valid."""
    rows = []
    for protected, pos, fn in [(1, n_priv_pos, n_priv_fn), (0, n_unpriv_pos, n_unpriv_fn)]:
        rows += [(0, 1, protected)] * fn + [(1, 1, protected)] * (pos - fn)
        rows += [(0, 0, protected)] * extra_negatives
    return dataset([[0], [1]], [[r[0]] for r in rows], y_train=[0, 1], y_valid=[r[1] for r in rows],
                   p_valid=[r[2] for r in rows], name="repaired")


def summary(*segment_lists):
    import pandas as pd

    return pd.DataFrame({"issue": ["i"] * len(segment_lists), "features": ["f"] * len(segment_lists),
                         "segments": list(segment_lists)})


def kpi_pipeline(repaired, baselines=(20.0, 4.0, 8.0), labels=("a", "b", "c", "d", "e"), model=None,
                 issues=None, tags=("data pipeline", "debias pipeline", "data pipeline")):
    data_store = Store()
    data_store.kpis = dict(zip(["diff_priv_unpriv_due_mislabel", "nr_customers_mislabeled_due_bias",
                                "additional_good_customers_potential_gain"], baselines))
    data_store.tags = list(tags)
    data_store.bias_params = BP
    data_store.repaired_datasets = [] if repaired is None else [kpi_rows(1, 1, 1, 1), repaired]
    data_store.dataset = kpi_rows(2, 1, 2, 0)
    data_pipeline = types.SimpleNamespace(store=data_store)
    store = Store(data_store)
    store.issues_summary = issues if issues is not None else summary(["a", "b"], ["a", "b", "c"], ["d"])
    store.nr_issues_tested = 6
    store.all_segment_labels = list(labels)
    model = model if model is not None else FakeModel("yes")
    pipeline = make_pipeline(model, store, name="Debias-3", data_pipeline=data_pipeline)
    pipeline.get_identify_segment_all_labels = lambda: store.all_segment_labels
    return pipeline


def test_debias_kpis_worked_example(log, lines):
    pipeline = kpi_pipeline(kpi_rows(40, 4, 50, 10))
    baseline = dict(pipeline.data_pipeline.store.kpis)
    steps.DebiasPipelineKPIsStep().execute(log, pipeline)
    figures = {"percentage_fn_privileged": 10.0, "percentage_fn_unprivileged": 20.0,
               "diff_priv_unpriv_due_mislabel": 10.0, "nr_customers_mislabeled_due_bias": 1.0,
               "additional_good_customers_potential_gain": 2.0}
    decreases = {"decrease_in_diff_priv_unpriv_due_mislabel": 50.0,
                 "decrease_in_nr_customers_mislabeled_due_bias": 75.0,
                 "percentage_capture_additional_good_customers": 75.0}
    [call] = pipeline.project.kpi_calls
    assert list(call) == ["types_pipeline_run", "nr_pipelines_run", "nr_issues_found", "nr_issues_tested",
                          "debias_pipeline_kpis", "pipeline_object"]
    assert call["types_pipeline_run"] is pipeline.store.tags and call["pipeline_object"] is pipeline
    assert (call["nr_pipelines_run"], call["nr_issues_found"], call["nr_issues_tested"]) == (0, 6, 30)
    sent = call["debias_pipeline_kpis"]
    assert list(sent) == ["pipeline_id", "pipeline_name", "nr_issues_found", "nr_issues_tested"] + list(figures) + list(
        decreases)
    assert sent == {"pipeline_id": -1, "pipeline_name": "Debias-3", "nr_issues_found": 6, "nr_issues_tested": 30,
                    **figures, **decreases}
    # the run's KPIs go to a dict of the pipeline's own store; the baseline dict is untouched
    kpis = pipeline.store._db["kpis"]
    assert pipeline.data_pipeline.store.kpis == baseline
    assert kpis["types_pipeline_run"] == ["data pipeline", "debias pipeline"]  # first-seen order
    assert kpis == {"nr_issues_found": 6, "nr_issues_tested": 30, "nr_pipelines_run": 0,
                    "types_pipeline_run": kpis["types_pipeline_run"], **figures, **decreases}
    assert lines() == []


@pytest.mark.parametrize("rows,baselines,expected", [
    # the unclamped difference is negative: it and the figures derived from it are 0
    ((40, 8, 50, 2), (20.0, 4.0, 8.0), (0, 0, 0, 100.0, 100.0, 100.0)),
    # a baseline of 0 gives a decrease of 0
    ((40, 4, 50, 10), (0, 0.0, 8.0), (10.0, 1.0, 2.0, 0, 0, 75.0)),
    # new figures above their baselines give negative decreases
    ((40, 4, 50, 10), (5.0, 0.5, 1.0), (10.0, 1.0, 2.0, -100.0, -100.0, -100.0)),
])
def test_debias_kpis_clamping_and_decreases(log, rows, baselines, expected):
    pipeline = kpi_pipeline(kpi_rows(*rows), baselines=baselines)
    steps.DebiasPipelineKPIsStep().execute(log, pipeline)
    sent = pipeline.project.kpi_calls[0]["debias_pipeline_kpis"]
    keys = ["diff_priv_unpriv_due_mislabel", "nr_customers_mislabeled_due_bias",
            "additional_good_customers_potential_gain", "decrease_in_diff_priv_unpriv_due_mislabel",
            "decrease_in_nr_customers_mislabeled_due_bias", "percentage_capture_additional_good_customers"]
    assert tuple(sent[k] for k in keys) == expected


def test_debias_kpis_group_without_positives_is_nan(log):
    pipeline = kpi_pipeline(kpi_rows(40, 4, 0, 0))
    steps.DebiasPipelineKPIsStep().execute(log, pipeline)
    sent = pipeline.project.kpi_calls[0]["debias_pipeline_kpis"]
    for key in ["percentage_fn_unprivileged", "diff_priv_unpriv_due_mislabel", "nr_customers_mislabeled_due_bias",
                "additional_good_customers_potential_gain", "decrease_in_diff_priv_unpriv_due_mislabel"]:
        assert math.isnan(sent[key]), key


def test_debias_kpis_issue_counts(log):
    # nr_issues_tested counts the distinct labels; an empty summary finds nothing
    pipeline = kpi_pipeline(kpi_rows(1, 0, 1, 0), labels=["a", "b", "a", "b", 3], issues=summary())
    steps.DebiasPipelineKPIsStep().execute(log, pipeline)
    call = pipeline.project.kpi_calls[0]
    assert (call["nr_issues_found"], call["nr_issues_tested"]) == (0, 18)


def test_debias_kpis_evaluate_the_store_dataset_without_repaired_datasets(log, lines):
    model = FakeModel(None)
    pipeline = kpi_pipeline(None, model=model)
    steps.DebiasPipelineKPIsStep().execute(log, pipeline)
    assert lines() == [(logging.INFO, "Fitting model on the repaired dataset", False)]
    assert model.fits[0][0] is pipeline.store.dataset.x_train
    assert pipeline.project.kpi_calls[0]["debias_pipeline_kpis"]["percentage_fn_privileged"] == 50.0


def test_debias_kpis_silent_without_issue_summary(log, lines):
    pipeline = kpi_pipeline(kpi_rows(1, 0, 1, 0))
    del pipeline.store.issues_summary
    steps.DebiasPipelineKPIsStep().execute(log, pipeline)
    assert lines() == [] and pipeline.project.kpi_calls == [] and "kpis" not in pipeline.store._db


def test_debias_kpis_without_model(log, lines):
    pipeline = kpi_pipeline(kpi_rows(1, 0, 1, 0))
    del pipeline.get_model
    steps.DebiasPipelineKPIsStep().execute(log, pipeline)
    assert lines() == [(logging.ERROR, "The pipeline does not have an available model", True)]
    assert pipeline.project.kpi_calls == []
    assert sorted(pipeline.store.kpis) == ["nr_issues_found", "nr_issues_tested", "nr_pipelines_run",
                                           "types_pipeline_run"]


@pytest.mark.parametrize("change,error", [
    (lambda p: setattr(p.store, "issues_summary", [{"issue": "target_leakage"}]), TypeError),
    (lambda p: setattr(p.store, "issues_summary", summary().drop(columns="segments")), KeyError),
    (lambda p: delattr(p.store, "nr_issues_tested"), AttributeError),
    (lambda p: delattr(p, "data_pipeline"), AttributeError),
    (lambda p: p.data_pipeline.store.kpis.pop("nr_customers_mislabeled_due_bias"), KeyError),
])
def test_debias_kpis_failures_reach_the_run(log, change, error):
    pipeline = kpi_pipeline(kpi_rows(1, 0, 1, 0))
    change(pipeline)
    with pytest.raises(error):
        steps.DebiasPipelineKPIsStep().execute(log, pipeline)
    assert pipeline.project.kpi_calls == []
