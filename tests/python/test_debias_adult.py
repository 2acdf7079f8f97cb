"""The debias run end to end on the bundled Adult data, recorded in a real SQLite file:
DataPipeline, then IdentifyBiasSources and RepairResamplePipeline as the children of a
DebiasPipeline, then EvaluateDebiasPipeline."""
import json
import math

import numpy as np
import pytest
from sklearn.ensemble import RandomForestClassifier

import quelvo_core as qc
from conftest import restore_database, use_database
from quelvo_core.db import models
from quelvo_core.pipeline import PipelineState

METRICS = [qc.accuracy, qc.true_pos_rate, qc.true_neg_rate, qc.equal_opportunity]
FIGURES = ["percentage_fn_privileged", "percentage_fn_unprivileged", "diff_priv_unpriv_due_mislabel",
           "nr_customers_mislabeled_due_bias", "additional_good_customers_potential_gain"]
DECREASES = ["decrease_in_diff_priv_unpriv_due_mislabel", "decrease_in_nr_customers_mislabeled_due_bias",
             "percentage_capture_additional_good_customers"]


def small_forest():
    # a light forest keeps the run short; the pipelines treat it like any model
    return qc.Model(RandomForestClassifier(n_estimators=20, min_samples_leaf=3, max_depth=12, random_state=4))


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    # a database of its own: the project's final pipeline and KPIs are this run's alone, whatever
    # other tests of the process recorded before
    saved = use_database(models, "sqlite:///" + str(tmp_path_factory.mktemp("debias-adult") / "quelvo.db"))
    try:
        yield make_run()
    finally:
        restore_database(models, saved)


def make_run():
    frame = qc.load_sample("adult")
    bias_params = qc.BiasParams(protected="sex", privileged="Male", unprivileged="Female",
                                positive_outcome_label=">50K", negative_outcome_label="<=50K")
    loader = qc.dataset_loader_from_pandas(frame, label="income-per-year", bias_params=bias_params,
                                           transforms=[qc.ConvertUnknownToNaN, qc.Dropna, qc.EncodeLabels],
                                           random_seed=2)
    data = qc.DataPipeline(loader, model=small_forest(), metrics=METRICS)
    data.run()
    estimator = data.model.model_fitted
    baseline_kpis = json.dumps(data.store.kpis, sort_keys=True)
    identify = qc.IdentifyBiasSources(data, identify_model=small_forest())
    repair = qc.RepairResamplePipeline(identify, steps=[qc.ResampleBiasedSegmentsStep()])
    debias = qc.DebiasPipeline(data, identify_pipeline=identify, repair_pipeline=repair, metrics=METRICS)
    debias.run()
    evaluation = qc.EvaluateDebiasPipeline(debias_pipeline=debias)
    evaluation.run()
    return dict(loader=loader, data=data, identify=identify, repair=repair, debias=debias, evaluation=evaluation,
                estimator=estimator, baseline_kpis=baseline_kpis)


def test_every_pipeline_completes(run):
    for key in ["data", "identify", "repair", "debias", "evaluation"]:
        assert run[key].state == PipelineState.COMPLETE, key


def test_issues_and_repaired_segments(run):
    debias, data = run["debias"], run["data"]
    summary = debias.get_issues_summary()
    assert list(summary.columns) == ["issue", "features", "segments"] and len(summary) > 0
    biased = debias.store.biased_segment_labels
    assert biased and set(debias.store.resampling_indx) == set(biased)
    repaired = debias.get_repaired_dataset()
    assert repaired is data.store.repaired_datasets[-1] and repaired.name == "ResampleBiasedSegmentsStep"
    assert repaired.x_valid is data.store.dataset.x_valid
    assert [entry[0] for entry in repaired.history] == [e[0] for e in data.store.dataset.history] + [repaired.id]
    labels = debias.get_identify_segment_all_labels()
    x, y, p = debias.get_identify_segment_by_label(biased[0])
    assert len(x) == len(y) == len(p) == int(np.sum(debias.store.segment_labels[biased[0]])) > 0
    assert biased[0] in labels


def test_model_metrics_and_changes(run):
    data, debias = run["data"], run["debias"]
    # the data pipeline's model is untouched; the debias pipeline refitted a copy on the repaired rows
    assert data.model.model_fitted is run["estimator"] and debias.get_model() is not data.model
    repaired = debias.get_repaired_dataset()
    assert debias.get_model().model_fitted.n_features_in_ == repaired.x_train.shape[1]
    computed = data.store.computed_metrics
    assert set(computed) >= {data.name, debias.name}
    assert [list(r) for r in computed[debias.name]] == [["accuracy"], ["true_pos_rate"], ["true_neg_rate"]]
    assert 0.75 < computed[debias.name][0]["accuracy"] < 0.95
    changes = debias.store.compared_pred_metrics
    before = data.model.predict(data.store.dataset.x_valid)
    after = debias.get_model().predict(repaired.x_valid)
    assert changes == qc.predictions_changed(predi=before, predf=after, positive_outcome_label=1,
                                             negative_outcome_label=0)
    assert changes["all_outcome_changed"] > 0


def test_kpis(run):
    data, debias = run["data"], run["debias"]
    assert json.dumps(data.store.kpis, sort_keys=True) == run["baseline_kpis"]
    kpis = debias.get_kpis()
    assert kpis is not data.store.kpis
    assert kpis["nr_issues_found"] == sum(len(s) for s in debias.get_issues_summary()["segments"])
    assert kpis["nr_issues_tested"] == 6 * len(set(debias.get_identify_segment_all_labels()))
    for key in FIGURES + DECREASES:
        assert not math.isnan(kpis[key]), key
    baseline = data.store.kpis["diff_priv_unpriv_due_mislabel"]
    if baseline:
        assert kpis[DECREASES[0]] == pytest.approx(100 * (baseline - kpis[FIGURES[2]]) / baseline)
    sent = debias.project.kpis["debias_pipeline_kpis"][-1]
    assert sent["pipeline_id"] == debias.id and sent["pipeline_name"] == debias.name
    assert {k: sent[k] for k in FIGURES + DECREASES} == {k: kpis[k] for k in FIGURES + DECREASES}


def test_threshold_report(run):
    report = run["debias"].get_thresholds()
    assert dict(zip(report.threshold, report.value)) == {
        "index_threshold": 20, "limited_features_threshold": 0.2, "group_threshold": 1000,
        "sampling_threshold": 80, "skew_threshold": 0.2, "correlation_threshold": 0.2, "proxy_threshold": 0.5}
    assert report["definition"].notna().all()


def test_evaluation(run):
    evaluation, debias, identify = run["evaluation"], run["debias"], run["identify"]
    repaired = debias.get_repaired_dataset()
    assert evaluation.get_dataset() is repaired
    assert evaluation.get_issues_summary_before_repair() is debias.get_issues_summary()
    after = evaluation.get_issues_summary_after_repair()
    assert list(after.columns) == ["issue", "features", "segments"]
    assert identify.store is debias.store  # the identification that ran before repair keeps its results
    masks = evaluation.get_identify_segment_labels()
    assert all(len(mask) == len(repaired.y_train) for mask in masks.values())
    label = evaluation.get_identify_segment_all_labels()[0]
    assert len(evaluation.get_identify_segment_by_label(label)[0]) == int(np.sum(masks[label]))
    for key in ["computed_metrics", "diff_metrics", "protected_metrics"]:
        assert evaluation.name in getattr(evaluation.store, key)


def test_database_rows(run):
    pipelines = [run[k] for k in ["data", "identify", "repair", "debias", "evaluation"]]
    with models.get_session() as session:
        rows = [session.get(models.PipelineRecord, p.id) for p in pipelines]
        assert [r.type for r in rows] == ["data", "identify", "repair", "debias", "evaluate-debias"]
        assert [r.state for r in rows] == [PipelineState.COMPLETE] * 5
        assert [r.parent_id for r in rows[1:]] == [pipelines[0].id, pipelines[1].id, pipelines[0].id,
                                                   pipelines[3].id]
        debias_row = rows[3]
        kinds = [m.kind for m in debias_row.metrics]
        assert kinds.count("computed") == 3 and kinds.count("diff") == 1 and kinds.count("protected") == 4
        # the issue summary of the identification, on its row and on the debias pipeline's
        assert rows[1].issues_summary and rows[3].issues_summary == rows[1].issues_summary
        project = session.get(models.ProjectRecord, run["debias"].project_id)
        assert project.final_pipeline_id == run["debias"].id
        assert project.kpis["decrease_in_diff_priv_unpriv_due_mislabel"] == pytest.approx(
            run["debias"].get_kpis()["decrease_in_diff_priv_unpriv_due_mislabel"])
        # the evaluation's internal pipelines are not recorded
        names = {r.name for r in session.query(models.PipelineRecord).filter(
            models.PipelineRecord.parent_id == run["evaluation"].id)}
        assert names == set()
