"""The four identification pipelines under a DataPipeline on the bundled Adult data, recorded in
a real SQLite file."""
import json

import pandas as pd
import pytest

import quelvo_core as qc
from quelvo_core.pipeline import PipelineState

BIAS_CLASSES = [qc.IdentifyBiasSources, qc.IdentifyBiasSourcesAuto]
LEAK_CLASSES = [qc.IdentifyFeatureLeakPipeline, qc.IdentifyFeatureLeakPipelineAuto]


@pytest.fixture(scope="module")
def data_pipeline(db):
    frame = qc.load_sample("adult")
    bias_params = qc.BiasParams(protected="sex", privileged="Male", unprivileged="Female",
                                positive_outcome_label=">50K", negative_outcome_label="<=50K")
    loader = qc.dataset_loader_from_pandas(frame, label="income-per-year", bias_params=bias_params,
                                           transforms=[qc.EncodeLabels], random_seed=2)
    dp = qc.DataPipeline(loader, metrics=[qc.accuracy, qc.true_pos_rate, qc.demographic_parity])
    dp.run()
    assert dp.state == PipelineState.COMPLETE
    return dp


def row_of(db, pipeline):
    session = db.get_session()
    session.expire_all()
    return session.get(db.PipelineRecord, pipeline.id)


def stored_summary(store):
    """The issue summary as the run record keeps it: each segment list as JSON text."""
    out = json.loads(store.get("issues__summary_json", "[]"))
    for entry in out:
        if "segments" in entry:
            entry["segments"] = json.dumps(entry["segments"])
    return out


def check_record(db, p, data_pipeline, type_):
    row = row_of(db, p)
    assert row.type == type_ and row.state == PipelineState.COMPLETE and row.parent_id == data_pipeline.id
    assert row.start_date == p.start_date
    data_row = row_of(db, data_pipeline)
    assert [(m.kind, m.result) for m in row.metrics] == [(m.kind, m.result) for m in data_row.metrics]
    assert row.issues_summary == stored_summary(p.store)
    assert row.profiler_top5 == json.loads(p.store.get("profiler_json_top5", "[]"))
    return row


@pytest.mark.parametrize("cls", BIAS_CLASSES)
def test_bias_sources_on_adult(cls, data_pipeline, db):
    p = cls(data_pipeline)
    p.run()
    assert p.state == PipelineState.COMPLETE

    issues = p.get_issues()
    assert isinstance(issues, pd.DataFrame) and list(issues.columns) == ["issue", "features", "segments"]
    assert len(issues) > 0 and all(len(s) > 0 for s in issues["segments"])
    summary = json.loads(p.store.issues__summary_json)
    assert [e["issue"] for e in summary] == list(issues["issue"])
    profile = p.get_profile()
    assert isinstance(profile, pd.DataFrame) and len(profile) > 0
    top5 = json.loads(p.store.profiler_json_top5)
    assert top5 and {(r["segment"], r["feature_name"]) for r in top5} <= set(zip(profile["segment"],
                                                                                profile["feature_name"]))

    store = p.store
    assert set(store.segment_bias_metrics) <= set(store.segment_labels)
    assert set(store.biased_segment_labels) <= set(store.segment_labels)
    assert "segment_labels" not in data_pipeline.store._db
    row = check_record(db, p, data_pipeline, "identify")
    assert row.issues_summary and row.profiler_top5
    assert row.algorithm_class == "RandomForest"
    if cls is qc.IdentifyBiasSources:
        # the run took the data pipeline's model and stored itself again with it
        assert p.model is data_pipeline.model
        assert row.pipeline_object.model.model_fitted is not None
    else:
        assert store.segmentation_function == "tree_segmentation"
        assert store.all_segment_labels == sorted(store.segment_labels)


@pytest.mark.parametrize("cls", LEAK_CLASSES)
def test_feature_leaks_on_adult(cls, data_pipeline, db):
    p = cls(data_pipeline)
    p.run()
    assert p.state == PipelineState.COMPLETE
    target, demographic = p.get_issues_all()
    assert target and demographic
    assert all(len(record) == 6 for record in target + demographic)
    assert isinstance(p.get_issues(), list)
    assert set(p.get_issues()) <= set(target) | set(demographic)
    check_record(db, p, data_pipeline, cls.TYPE)


@pytest.mark.parametrize("cls", BIAS_CLASSES)
def test_identify_again_on_the_repaired_data_of_a_debias_run(cls, data_pipeline, db):
    identify = cls(data_pipeline)
    repair = qc.RepairResamplePipeline(identify)
    debias = qc.DebiasPipeline(data_pipeline, identify_pipeline=identify, repair_pipeline=repair)
    debias.run()
    assert debias.state == PipelineState.COMPLETE
    repaired = debias.store.repaired_datasets[-1]
    assert len(repaired.y_train) != len(data_pipeline.store.dataset.y_train)
    assert "segment_labels" in debias.store._db  # what the debias run's identification left

    again = cls.from_debias_pipeline(debias)
    assert again.get_dataset() is repaired and again.parent_id == data_pipeline.id
    again.run()
    assert again.state == PipelineState.COMPLETE
    rows = len(repaired.y_train)
    assert all(len(mask) == rows for mask in again.store.segment_labels.values())
    assert isinstance(again.get_issues(), pd.DataFrame)
    check_record(db, again, data_pipeline, "identify")
