"""DebiasPipeline, its threshold report and segment look-ups, and EvaluateDebiasPipeline.

The identification and repair children here are plain pipelines whose steps write what the
real ones write (segment map, issue tables, threshold records; a repaired dataset), so the
debias machinery is tested on its own; the Adult end-to-end test runs the real ones."""
import json
import logging
import re

import numpy as np
import pandas as pd
import pytest

import quelvo_core as qc
from quelvo_core.dataset import Dataset
from quelvo_core.pipeline import Pipeline, PipelineState, Step
from quelvo_core.pipelines import steps
from quelvo_core.pipelines.debias_pipeline import DebiasPipeline, EvaluateSourcesBiasStep
from quelvo_core.pipelines.evaluate_debias_pipeline import EvaluateDebiasPipeline
from quelvo_core.store import Store
from stubs import StubProject

BP = qc.BiasParams(protected="sex", privileged=1, unprivileged=0, positive_outcome_label=1, negative_outcome_label=0)
LEAK_WARNING = (
    "Warning: potential data leak. You are evaluating a fitted model. If you use the same dataset that you used to "
    "train the model and you pass on just the training/validation/test split without passing on which was your "
    "validation dataset when you fitted the model, some observations that were previously in train can now be in "
    "test - which can skew your results"
)
IDENTIFY_TABLES = ["profiler_dataframe_clean", "profiler_dataframe_top5", "sampling_dataframe_clean",
                   "proxy_dataframe_clean", "corr_dataframe_clean", "issues_dataframe_final"]


class Identify(Step):
    """Writes an identification's results: two segments by the second feature, issue tables."""

    def __init__(self, group_threshold=1000):
        self.group_threshold = group_threshold

    def execute(self, log, pipeline):
        store = pipeline.store
        store.set_default("thresholds", [])
        store.thresholds.extend([("ProfilerStep", "descriptive_metric", np.mean),
                                 ("ProfilerStep", "index_threshold", 20),
                                 ("ProfilerStep", "group_threshold", self.group_threshold),
                                 ("ProtectedStatsStep", "group_threshold", 1000),
                                 ("ProtectedStatsStep", "proxy_threshold", 0.5)])
        level = store.dataset.x_train[:, 1]
        labels = {"low": level == 0, "high": level > 0}
        store.segment_labels = {**store.get("segment_labels", {}), **labels}
        store.set_default("all_segment_labels", [])
        store.all_segment_labels.extend(labels)
        store.all_segment_labels = store.all_segment_labels
        store.biased_segment_labels = ["low"]
        for key in IDENTIFY_TABLES:
            setattr(store, key, pd.DataFrame({"rows": [len(level)]}))
        store.issues_summary = pd.DataFrame({"issue": ["skewed_unpriv_sample", "proxy_issue"],
                                             "features": ["score", "N/A"], "segments": [["low", "high"], ["low"]]})
        store.nr_issues_tested = 6


class Repair(Step):
    """Appends a repaired dataset: every training row plus the unprivileged positive rows again."""

    def __init__(self, make=True):
        self.make = make

    def execute(self, log, pipeline):
        if not self.make:
            return
        d = pipeline.store.dataset
        extra = np.nonzero((d.protected_train == 0) & (d.y_train == 1))[0]
        idx = np.r_[np.arange(len(d.y_train)), extra, extra]
        repaired = qc.make_repaired_dataset(d, d.x_train[idx], d.y_train[idx], d.protected_train[idx], d.x_valid,
                                            d.y_valid, d.protected_valid, d.col, "Repair")
        pipeline.store.set_default("repaired_datasets", [])
        pipeline.store.repaired_datasets.append(repaired)


class Explode(Step):
    def execute(self, log, pipeline):
        raise RuntimeError("repair broke")


def adult_like(seed=0, n=400):
    rng = np.random.default_rng(seed)

    def part(m):
        x = np.column_stack([rng.normal(0, 1, m), rng.integers(0, 3, m)]).astype(np.float64)
        p = rng.integers(0, 2, m).astype(np.int64)
        y = (x[:, 0] + 0.9 * p + rng.normal(0, 0.6, m) > 0.6).astype(np.int64)
        return x, y, p

    xt, yt, pt = part(n)
    xv, yv, pv = part(n // 2)
    col = {"features_col": np.array(["score", "level"]), "cat_col": ["level"], "cont_col": ["score"]}
    return Dataset(x_train=xt, y_train=yt, protected_train=pt, x_valid=xv, y_valid=yv, protected_valid=pv, col=col,
                   name="initial")


@pytest.fixture
def project():
    return StubProject()


@pytest.fixture
def data(project):
    """A data pipeline that has run: fitted logistic regression, metrics and KPIs."""
    dp = qc.DataPipeline(dataset=adult_like(), bias_params=BP, model=qc.DefaultLogisticRegression(),
                         metrics=[qc.accuracy, qc.true_pos_rate], project=project, record_to_db=False)
    dp.run()
    assert dp.state == PipelineState.COMPLETE
    return dp


def children(project, repair_steps=None, identify_steps=None):
    identify = Pipeline(name="identify", steps=identify_steps or [Identify()], project=project, record_to_db=False)
    repair = Pipeline(name="repair", steps=repair_steps or [Repair()], project=project, record_to_db=False)
    return identify, repair


def debias(data, project, **kwargs):
    if "identify_pipeline" not in kwargs and "repair_pipeline" not in kwargs:
        kwargs["identify_pipeline"], kwargs["repair_pipeline"] = children(project)
    kwargs.setdefault("record_to_db", False)
    return DebiasPipeline(data, project=project, **kwargs)


# ----------------------------------------------------------------------------------------
# Construction


def test_class_declaration():
    assert DebiasPipeline.TYPE == "debias" and issubclass(DebiasPipeline, Pipeline)
    assert DebiasPipeline.__doc__ == " The DebiasPipeline calculates metrics on the Repaired datasets"
    assert EvaluateSourcesBiasStep.__doc__ == " Apply an identify method on a repaired dataset"
    assert qc.DebiasPipeline is DebiasPipeline and qc.pipelines.EvaluateSourcesBiasStep is EvaluateSourcesBiasStep
    assert DebiasPipeline.get_identify_segment_by_label.__doc__ == (
        "\n        Returns the rows in the dataset that were flagged by an identify\n"
        "        method from the training dataset based on the segment label\n        ")


def test_constructor_needs_a_data_pipeline_and_records_nothing(project, monkeypatch):
    created = []
    monkeypatch.setattr("quelvo_core.pipeline.handle_event", lambda event, obj: created.append(event))
    with pytest.raises(ValueError) as info:
        DebiasPipeline(project=project)
    assert str(info.value) == "The DebiasPipeline needs a DataPipeline object that stores the dataset to be evaluated"
    assert created == []


@pytest.mark.parametrize("kwargs,message", [
    ({"parent_pipeline": None}, "got multiple values for keyword argument 'parent_pipeline'"),
    ({"colour": "red"}, "got an unexpected keyword argument 'colour'"),
])
def test_constructor_keyword_errors_come_before_anything_is_built(data, project, monkeypatch, kwargs, message):
    identify, repair = children(project)
    created = []
    monkeypatch.setattr("quelvo_core.pipeline.handle_event", lambda event, obj: created.append(event))
    tags = list(data.store.tags)
    with pytest.raises(TypeError, match=message):
        debias(data, project, identify_pipeline=identify, repair_pipeline=repair, **kwargs)
    assert created == [] and data.store.tags == tags


def test_arrangements(data, project):
    identify, repair = children(project)
    given = [Identify()]
    full = debias(data, project, identify_pipeline=identify, repair_pipeline=repair, steps=given)
    assert [type(s).__name__ for s in full.steps] == [
        "Pipeline", "Pipeline", "FitRepairedModelStep", "CalculateRepairedMetricsStep",
        "CalculatePipelineChangeStatsStep", "DebiasPipelineKPIsStep"]
    assert full.steps[0] is identify and full.steps[1] is repair
    assert full.steps[4].baseline_pipeline is data and full.steps[4].metrics == [qc.predictions_changed]
    assert (full.steps[2].refit, full.steps[3].pred) == (True, None)

    only_identify = debias(data, project, identify_pipeline=identify, steps=given, refit=True)
    fit, metrics = only_identify.steps[1], only_identify.steps[2]
    d = data.store.dataset
    assert [type(s).__name__ for s in only_identify.steps[1:]] == ["FitModelStep", "CalculateMetricsStep",
                                                                    "DebiasPipelineKPIsStep"]
    assert (fit.x, fit.y, fit.refit) == (d.x_train, d.y_train, True)
    assert (metrics.x, metrics.label, metrics.protected) == (d.x_valid, d.y_valid, d.protected_valid)
    assert metrics.bias_params is BP and metrics.metrics is only_identify.metrics and metrics.pred is None

    only_repair = debias(data, project, repair_pipeline=repair)
    assert [type(s).__name__ for s in only_repair.steps] == [
        "Pipeline", "FitRepairedModelStep", "CalculateRepairedMetricsStep", "CalculatePipelineChangeStatsStep"]
    assert debias(data, project, identify_pipeline=None, steps=given).steps is given
    assert debias(data, project, identify_pipeline=None).steps is None


def test_metrics_default_and_identity(data, project):
    mine = [qc.accuracy]
    assert debias(data, project, metrics=mine).metrics is mine
    for empty in [None, []]:
        assert debias(data, project, metrics=empty).metrics == [qc.true_pos_rate]


def test_default_store_chains_to_the_data_pipeline(data, project):
    d = debias(data, project)
    assert sorted(d.store._db) == ["compared_pred_metrics", "kpis", "thresholds"]
    assert d.store.thresholds == [] and d.store.compared_pred_metrics == {} and d.get_kpis() == {}
    for key in ["repaired_datasets", "computed_metrics", "protected_metrics", "diff_metrics", "dataset",
                "bias_params"]:
        assert getattr(d.store, key) is getattr(data.store, key), key
    assert data.store.tags[-1] == "debias pipeline"
    assert d.get_model() is data.get_model() and d.get_model_fit() is data.get_model_fit()
    assert d.get_model_architecture() is data.model.model_architecture
    assert d.parent_id == data.id and d.random_seed == 4 and d.data_pipeline is data


def test_given_store_is_used_alone(data, project):
    store = Store()
    store.dataset, store.bias_params = data.store.dataset, BP
    tags, data_keys = list(data.store.tags), sorted(data.store._db)
    d = debias(data, project, store=store)
    assert d.store is store
    assert sorted(store._db) == ["bias_params", "compared_pred_metrics", "computed_metrics", "dataset",
                                 "diff_metrics", "kpis", "protected_metrics", "repaired_datasets", "tags",
                                 "thresholds"]
    assert store.tags == ["debias pipeline"] and data.store.tags == tags and sorted(data.store._db) == data_keys


def test_identification_only_with_a_store_lacking_the_dataset(data, project):
    identify, _ = children(project)
    with pytest.raises(AttributeError) as info:
        debias(data, project, identify_pipeline=identify, store=Store())
    assert str(info.value) == ("dataset: the store given to the DebiasPipeline holds none; without a repair pipeline "
                               "the model is fitted and measured on the store's dataset with its bias_params: give a "
                               "store that holds both, or none to use the data pipeline's")


def test_children_parent_ids(data, project):
    identify, repair = children(project)
    on_data = Pipeline(name="on data", parent_pipeline=data, steps=[Repair()], project=project, record_to_db=False)
    d = debias(data, project, identify_pipeline=identify, repair_pipeline=on_data)
    assert identify.parent_id == -1 == d.id and on_data.parent_id == data.id
    d2 = debias(data, project, identify_pipeline=identify, repair_pipeline=repair)
    assert identify.parent_id == -1 and repair.parent_id == -1 and d2.steps[1] is repair


def test_warning_only_for_a_fitted_model(project, caplog):
    unfitted = qc.DataPipeline(dataset=adult_like(), bias_params=BP, model=qc.DefaultLogisticRegression(),
                               project=project, record_to_db=False)
    with caplog.at_level(logging.WARNING):
        d = debias(unfitted, project)
        assert [r for r in caplog.records if r.name == d.log.name] == []
        unfitted.run()
        d2 = debias(unfitted, project)
    assert [r.getMessage() for r in caplog.records if r.name == d2.log.name] == [LEAK_WARNING]


def test_simple_accessors(data, project):
    d = debias(data, project)
    assert d.get_debias_params_all() is BP and d.get_dataset() is data.store.dataset
    assert d.get_debias_params_by_key("protected") is None and d.auto_debias() is None and d.init_steps() is None
    with pytest.raises(IndexError):
        d.get_repaired_dataset()
    for getter, key in [("get_profiler", "profiler_dataframe_clean"), ("get_profiler_top5", "profiler_dataframe_top5"),
                        ("get_issues_summary", "issues_summary"), ("get_issues_list", "issues_dataframe_final"),
                        ("get_sampling_summary", "sampling_dataframe_clean"),
                        ("get_proxy_summary", "proxy_dataframe_clean"), ("get_corr_summary", "corr_dataframe_clean")]:
        with pytest.raises(AttributeError) as info:
            getattr(d, getter)()
        assert str(info.value) == key + ": " + d.name + " has not run yet; its run() makes it"


# ----------------------------------------------------------------------------------------
# Runs


def test_full_run(data, project, caplog):
    estimator = data.model.model_fitted
    coef = estimator.coef_.copy()
    baseline_kpis = json.dumps(data.store.kpis, sort_keys=True)
    d = debias(data, project, metrics=[qc.accuracy, qc.true_pos_rate, qc.equal_opportunity])
    with caplog.at_level(logging.INFO):
        d.run()
    assert d.state == PipelineState.COMPLETE
    assert [r.getMessage() for r in caplog.records if r.name == d.log.name and r.levelno == logging.INFO] == [
        "Starting pipeline", "Start Phase identify", "Completed Phase identify", "Start Phase repair",
        "Completed Phase repair", "Refitting model", "Computed metrics for the repaired dataset",
        "Compare pipeline predictions " + str(d.store.compared_pred_metrics), "Completed pipeline"]

    repaired = data.store.repaired_datasets[-1]
    assert d.get_repaired_dataset() is repaired
    # the data pipeline's model and its estimator are untouched; the debias pipeline refitted a copy
    assert data.model.model_fitted is estimator and np.array_equal(estimator.coef_, coef)
    model = d.get_model()
    assert model is not data.model and model.model_fitted is not estimator
    refit = qc.DefaultLogisticRegression()
    refit.fit(repaired.x_train, repaired.y_train)
    assert np.array_equal(model.model_fitted.coef_, refit.model_fitted.coef_)

    # metrics after repair under the debias pipeline's name, beside the data pipeline's
    assert sorted(data.store.computed_metrics) == sorted([data.name, d.name])
    pred = refit.predict(repaired.x_valid)
    kw = dict(pred=pred, label=repaired.y_valid, protected=repaired.protected_valid, data=repaired.x_valid,
              positive_outcome_label=1, negative_outcome_label=0, privileged=1, unprivileged=0)
    assert d.get_metrics_for_pipeline()[d.name] == [qc.accuracy(**kw), qc.true_pos_rate(**kw)]
    assert list(d.get_diff_metrics()[d.name][0]) == ["equal_opportunity"]
    # prediction changes compare the data pipeline's model with the refitted copy
    before = data.model.predict(data.store.dataset.x_valid)
    assert d.store.compared_pred_metrics == qc.predictions_changed(predi=before, predf=pred,
                                                                   positive_outcome_label=1, negative_outcome_label=0)
    assert d.store.compared_pred_metrics["all_outcome_changed"] > 0

    # KPIs: the debias pipeline's own dict; the data pipeline's baseline stays
    assert json.dumps(data.store.kpis, sort_keys=True) == baseline_kpis
    kpis = d.get_kpis()
    assert kpis is d.store._db["kpis"] and (kpis["nr_issues_found"], kpis["nr_issues_tested"]) == (3, 12)
    call = project.kpi_calls[-1]
    assert call["pipeline_object"] is d and call["debias_pipeline_kpis"]["pipeline_name"] == d.name
    assert {k: call["debias_pipeline_kpis"][k] for k in kpis if k in call["debias_pipeline_kpis"]} == {
        k: v for k, v in kpis.items() if k in call["debias_pipeline_kpis"]}
    # identification results live in the debias pipeline's own store
    assert d.get_issues_summary() is d.store._db["issues_summary"]
    assert d.get_profiler() is d.store._db["profiler_dataframe_clean"]


def test_two_debias_pipelines_on_one_data_pipeline(data, project, monkeypatch):
    monkeypatch.setattr("quelvo_core.pipeline.randint", lambda a, b: 7)
    first, second = debias(data, project), debias(data, project)
    assert first.name == "DebiasPipeline0007" and second.name != first.name
    first.run()
    second.run()
    a, b = data.store.repaired_datasets
    assert first.get_repaired_dataset() is a and second.get_repaired_dataset() is b
    assert first.get_model() is not second.get_model()
    assert sorted(data.store.computed_metrics) == sorted([data.name, first.name, second.name])
    # each KPI step compared with the data pipeline's figures, in its own dict
    assert first.get_kpis() is not second.get_kpis()
    assert [c["nr_issues_tested"] for c in project.kpi_calls[-2:]] == [12, 12]


def test_second_run_measures_its_own_repair(data, project):
    d = debias(data, project)
    d.run()
    first_model = d.get_model().model_fitted
    d.run()
    a, b = data.store.repaired_datasets
    assert d.get_repaired_dataset() is b
    assert d.get_model().model_fitted is first_model  # the copy is refitted in place
    # the label list grows, the issue count takes this run's distinct labels
    assert d.get_identify_segment_all_labels() == ["low", "high", "low", "high"]
    assert project.kpi_calls[-1]["nr_issues_tested"] == 12
    assert len(d.store.thresholds) == 10 and len(d.get_thresholds()) == 3


def test_a_repair_that_makes_nothing_measures_nothing(data, project, caplog):
    d = debias(data, project)
    d.run()  # leaves a repaired dataset in the shared list
    calls = len(project.kpi_calls)
    identify, repair = children(project, repair_steps=[Repair(make=False)])
    empty = debias(data, project, identify_pipeline=identify, repair_pipeline=repair)
    with caplog.at_level(logging.INFO):
        empty.run()
    assert empty.state == PipelineState.COMPLETE
    errors = [(r.getMessage(), r.exc_info is not None) for r in caplog.records
              if r.name == empty.log.name and r.levelno == logging.ERROR]
    assert errors == [("There were no repaired datasets available", True),
                      (" There is no repaired dataset available for CalculateRepairedMetricsStep", True),
                      ("There are no repaired datasets to compare to the initial dataset", True)]
    assert empty.get_model() is data.model and empty.name not in data.store.computed_metrics
    assert empty.get_kpis() == {} and len(project.kpi_calls) == calls and empty.store.compared_pred_metrics == {}
    assert empty.get_repaired_dataset() is data.store.repaired_datasets[0]


def test_a_failed_repair_fails_the_run(data, project, caplog):
    identify, repair = children(project, repair_steps=[Explode()])
    d = debias(data, project, identify_pipeline=identify, repair_pipeline=repair)
    with caplog.at_level(logging.INFO):
        d.run()
    assert (repair.state, d.state) == (PipelineState.FAILED, PipelineState.FAILED)
    assert d.get_model() is data.model and project.kpi_calls[-1].get("pipeline_object") is not d


def test_identification_only_run(data, project):
    identify, _ = children(project)
    d = debias(data, project, identify_pipeline=identify)
    d.run()
    assert d.state == PipelineState.COMPLETE and d.get_model() is data.model
    assert d.get_metrics_for_pipeline()[d.name] == data.store.computed_metrics[data.name][1:]
    sent = project.kpi_calls[-1]["debias_pipeline_kpis"]
    assert sent["percentage_fn_privileged"] == data.store.kpis["percentage_fn_privileged"]
    assert sent["decrease_in_diff_priv_unpriv_due_mislabel"] in (0, 0.0)


@pytest.mark.parametrize("ran,arrangement,refit", [
    (True, "identify", True),    # the refit asked for goes to a copy
    (False, "identify", False),  # an unfitted model is fitted as a copy
    (False, "repair", True),     # and so is the baseline of the prediction changes
])
def test_a_debias_run_leaves_the_data_pipelines_model_alone(project, caplog, ran, arrangement, refit):
    dp = qc.DataPipeline(dataset=adult_like(), bias_params=BP, model=qc.DefaultLogisticRegression(),
                         project=project, record_to_db=False)
    if ran:
        dp.run()
    estimator = dp.model.model_fitted
    coef = None if estimator is None else estimator.coef_
    identify, repair = children(project)
    kwargs = {"identify_pipeline": identify} if arrangement == "identify" else {"repair_pipeline": repair}
    d = debias(dp, project, refit=refit, **kwargs)
    with caplog.at_level(logging.INFO):
        d.run()
    assert dp.model.model_fitted is estimator and (coef is None or dp.model.model_fitted.coef_ is coef)
    assert d.get_model() is not dp.model and d.get_model().model_fitted is not None
    if arrangement == "identify":
        # fitted on the data pipeline's own training rows, the copy predicts as the data model would
        own = qc.DefaultLogisticRegression()
        own.fit(dp.store.dataset.x_train, dp.store.dataset.y_train)
        assert np.array_equal(d.get_model().model_fitted.coef_, own.model_fitted.coef_)
    else:
        assert d.state == PipelineState.COMPLETE
        messages = [r.getMessage() for r in caplog.records if r.name == d.log.name]
        assert "Fitting model on the baseline pipeline dataset" in messages
        assert set(d.store.compared_pred_metrics) >= {"all_outcome_changed"}


@pytest.mark.parametrize("given,state", [([], PipelineState.COMPLETE), (None, PipelineState.FAILED)])
def test_neither_child(data, project, given, state):
    d = debias(data, project, identify_pipeline=None, steps=given)
    d.run()
    assert d.state == state


# ----------------------------------------------------------------------------------------
# Threshold report


def test_threshold_report_before_a_run(data, project):
    pd.set_option("max_colwidth", 50)
    d = debias(data, project)
    report = d.get_thresholds()
    assert list(report.columns) == ["threshold", "value", "definition"] and len(report) == 0
    assert pd.get_option("max_colwidth") == 200
    assert json.loads(d.get_thresholds_json()) == {"columns": ["threshold", "value", "definition"], "index": [],
                                                   "data": []}


def test_threshold_report_keeps_the_identification_settings(data, project):
    identify, repair = children(project, identify_steps=[Identify(group_threshold=500)])
    d = debias(data, project, identify_pipeline=identify, repair_pipeline=repair)
    d.store.thresholds.extend([("RankBiasedSegmentsStep", "cutoff", 0.4), ("TargetLeakageStep", "group_threshold", 7),
                               ("ResampleUnbiasedSegmentsStep", "ratio_resample", 1)])
    d.run()
    d.run()
    report = d.get_thresholds()
    # one row per distinct setting, in the order the settings were first recorded
    rows = list(zip(report.threshold, report.value))
    assert rows == [("index_threshold", 20), ("group_threshold", 500), ("group_threshold", 1000),
                    ("proxy_threshold", 0.5)]
    assert report.value.dtype == np.float64 and list(report.index) == [0, 1, 2, 3]
    definition = dict(zip(report.threshold, report.definition))
    assert definition["group_threshold"].startswith("integer, used in IdentifyBiasSources pipeline")
    assert len(definition["index_threshold"]) == 137
    split = json.loads(d.get_thresholds_json())
    assert split["columns"] == ["threshold", "value", "definition"] and len(split["data"]) == 4
    printed = report.to_string()
    assert all(text in printed for text in report.definition)


@pytest.mark.parametrize("record,error", [
    (("ProfilerStep", "index_threshold"), ValueError),
    (("ProfilerStep", "index_threshold", 1, 2), ValueError),
    (5, TypeError),
    (("ProfilerStep", "index_threshold", [1]), TypeError),
])
def test_threshold_report_bad_records(data, project, record, error):
    d = debias(data, project)
    d.store.thresholds.append(record)
    with pytest.raises(error):
        d.get_thresholds()


def test_threshold_report_without_the_list(data, project):
    d = debias(data, project)
    del d.store.thresholds
    with pytest.raises(AttributeError) as info:
        d.get_thresholds()
    assert info.value.args == ("thresholds",)


# ----------------------------------------------------------------------------------------
# Segment look-ups


def test_look_ups_before_a_run(data, project):
    d = debias(data, project)
    with pytest.raises(AttributeError) as info:
        d.get_identify_segment_all_labels()
    assert str(info.value) == "there is no mask available for the segment"
    with pytest.raises(AttributeError) as info:
        d.get_identify_segment_by_label("low")
    assert info.value.args == ("all_segment_labels",)


def test_look_ups_after_a_run(data, project):
    d = debias(data, project)
    d.run()
    labels = d.get_identify_segment_all_labels()
    assert labels is d.store.all_segment_labels and labels == ["low", "high"]
    x, y, p = d.get_identify_segment_by_label("low")
    t = data.store.dataset
    mask = t.x_train[:, 1] == 0
    assert np.array_equal(x, t.x_train[mask]) and np.array_equal(y, t.y_train[mask])
    assert np.array_equal(p, t.protected_train[mask])
    x[:] = -1
    assert not (t.x_train == -1).any()
    with pytest.raises(ValueError) as info:
        d.get_identify_segment_by_label(3)
    assert info.value.args == ("3", " not in the segments definedby the identify method")


def test_look_up_edges(data, project):
    d = debias(data, project)
    t = data.store.dataset
    n = len(t.y_train)
    d.store.all_segment_labels = [2, 2, "none", "missing"]
    d.store.segment_labels = {2: np.ones(n, dtype=bool), "none": np.zeros(n, dtype=bool)}
    x, y, p = d.get_identify_segment_by_label(2.0)
    assert np.array_equal(x, t.x_train) and x is not t.x_train
    assert [len(a) for a in d.get_identify_segment_by_label("none")] == [0, 0, 0]
    with pytest.raises(KeyError):
        d.get_identify_segment_by_label("missing")
    del d.store.segment_labels
    with pytest.raises(AttributeError) as info:
        d.get_identify_segment_by_label(2)
    assert str(info.value) == "There is no mask available for the segment"


# ----------------------------------------------------------------------------------------
# Evaluation


def test_evaluation_construction(data, project, monkeypatch):
    created = []
    monkeypatch.setattr("quelvo_core.pipeline.handle_event", lambda event, obj: created.append(event))
    with pytest.raises(ValueError) as info:
        EvaluateDebiasPipeline(project=project)
    assert str(info.value) == "The debias_pipeline parameter cannot be None" and created == []
    monkeypatch.undo()

    d = debias(data, project)
    for given in [None, []]:
        e = EvaluateDebiasPipeline(debias_pipeline=d, steps=given, project=project, record_to_db=False)
        assert (e.data_pipeline, e.identify_pipeline, e.parent_id, e.random_seed) == (data, d.identify_pipeline,
                                                                                      d.id, 4)
        assert [type(s) for s in e.steps] == [EvaluateSourcesBiasStep]
        assert e.store._parent_store is None and len(e.store._db) == 14
        assert e.get_issues_summary_after_repair() == [] and e.get_identify_segment_labels() == []
        assert e.get_identify_segment_all_labels() == []
    assert EvaluateDebiasPipeline.TYPE == "evaluate-debias"
    assert re.fullmatch(r"EvaluateDebiasPipeline\d{4}", e.name)
    with pytest.raises(TypeError, match="parent_pipeline"):
        EvaluateDebiasPipeline(debias_pipeline=d, parent_pipeline=d, project=project, record_to_db=False)


def test_evaluation_without_a_repaired_dataset_fails(data, project, caplog):
    d = debias(data, project)
    e = EvaluateDebiasPipeline(debias_pipeline=d, project=project, record_to_db=False)
    with caplog.at_level(logging.INFO):
        e.run()
    assert e.state == PipelineState.FAILED
    failure = [r for r in caplog.records if r.name == e.log.name and r.exc_info]
    assert failure and failure[0].exc_info[0] is IndexError
    assert len(e.store._db) == 14 and e.store.segment_labels == []


def test_evaluation_run(data, project):
    d = debias(data, project)
    d.run()
    before = {key: getattr(d.store, key) for key in IDENTIFY_TABLES + ["issues_summary"]}
    identify_store = d.identify_pipeline.store
    calls = len(project.kpi_calls)
    e = EvaluateDebiasPipeline(debias_pipeline=d, project=project, record_to_db=False)
    e.run()
    assert e.state == PipelineState.COMPLETE
    repaired = d.get_repaired_dataset()
    assert e.get_dataset() is repaired and e.get_debias_params_all() is BP

    # after-repair results beside the untouched before-repair ones
    assert e.get_profiler_before_repair() is before["profiler_dataframe_clean"]
    assert e.get_issues_summary_before_repair() is before["issues_summary"]
    assert e.get_profiler_after_repair() is not before["profiler_dataframe_clean"]
    assert e.get_profiler_after_repair()["rows"][0] == len(repaired.y_train)
    assert d.identify_pipeline.store is identify_store and d.get_profiler() is before["profiler_dataframe_clean"]

    # metric lists: the internal data pipeline's entry and the moved identification entry
    for key in ["computed_metrics", "diff_metrics", "protected_metrics"]:
        names = list(getattr(e.store, key))
        assert len(names) == 2 and e.name in names and names[0].startswith("DataPipeline")
    assert e.store.repaired_datasets == [] and e.store.compared_pred_metrics == {}
    for key in ["encoder", "kpis", "thresholds", "tags"]:
        assert key not in e.store._db
    # the internal pipelines told no project anything
    assert len(project.kpi_calls) == calls

    # segment look-ups on the repaired rows
    labels = e.get_identify_segment_all_labels()
    assert labels == ["low", "high"] and set(e.get_identify_segment_labels()) == {"low", "high"}
    x, y, p = e.get_identify_segment_by_label("high")
    mask = repaired.x_train[:, 1] > 0
    assert np.array_equal(x, repaired.x_train[mask]) and np.array_equal(p, repaired.protected_train[mask])


def test_evaluation_takes_the_repair_of_the_last_run(data, project):
    first, second = debias(data, project), debias(data, project)
    first.run()
    second.run()
    e = EvaluateDebiasPipeline(debias_pipeline=second, project=project, record_to_db=False)
    e.run()
    assert e.get_dataset() is data.store.repaired_datasets[1]
    assert e.get_dataset() is not data.store.repaired_datasets[0]


def test_evaluation_without_identification_fails_on_the_hand_over(data, project):
    _, repair = children(project)
    d = debias(data, project, repair_pipeline=repair)
    d.run()
    e = EvaluateDebiasPipeline(debias_pipeline=d, project=project, record_to_db=False)
    e.run()
    assert e.state == PipelineState.FAILED and e.store.segment_labels == [] and "dataset" not in e.store._db


# ----------------------------------------------------------------------------------------
# Names


def test_default_names_are_drawn_again_when_held(project, monkeypatch):
    draws = iter([5, 5, 5, 9])
    monkeypatch.setattr("quelvo_core.pipeline.randint", lambda a, b: next(draws))
    a = Pipeline(steps=[], project=project, record_to_db=False)
    b = Pipeline(steps=[], project=project, record_to_db=False)
    assert (a.name, b.name) == ("BasePipeline0005", "BasePipeline0009")
    monkeypatch.setattr("quelvo_core.pipeline.randint", lambda a, b: 5)
    c = Pipeline(steps=[], project=project, record_to_db=False)
    assert c.name == "BasePipeline0001"
    assert a.default_pipeline_name() == "BasePipeline0005"  # its own name is not held by another
