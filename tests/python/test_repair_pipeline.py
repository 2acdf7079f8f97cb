"""RepairResamplePipeline, alone, as a child, and end to end on the Adult sample."""
import textwrap

import numpy as np
import pytest

import quelvo_core as qc
from quelvo_core.dataset import Dataset
from quelvo_core.pipeline import Pipeline, PipelineState, Step
from quelvo_core.pipelines import repair_pipeline
from quelvo_core.pipelines.repair_pipeline import RepairResamplePipeline
from quelvo_core.pipelines.steps import ResampleBiasedSegmentsStep, ResampleUnbiasedSegmentsStep, resample_group
from quelvo_core.store import Store
from stubs import StubProject

BP = qc.BiasParams(protected="sex", privileged=1, unprivileged=0, positive_outcome_label=1, negative_outcome_label=0)


@pytest.fixture
def project():
    return StubProject()


def identified_store(n=300, seed=3):
    """A store as an identification run leaves it: dataset, bias parameters and segments."""
    rng = np.random.default_rng(seed)
    x = np.column_stack([rng.integers(0, 3, n), rng.normal(size=n)])
    y, p = rng.integers(0, 2, n), rng.integers(0, 2, n)
    store = Store()
    store.dataset = Dataset(x_train=x, y_train=y, protected_train=p, x_valid=x[:4].copy(), y_valid=y[:4].copy(),
                            protected_valid=p[:4].copy(), col={"features_col": np.array(["a", "b"])})
    store.bias_params = BP
    store.segment_labels = {f"{v}__a": x[:, 0] == v for v in range(3)}
    store.all_segment_labels = list(store.segment_labels)
    store.biased_segment_labels = ["1__a"]
    for key in ("computed_metrics", "protected_metrics", "diff_metrics"):
        setattr(store, key, {})
    store.repaired_datasets = []
    return store


def repaired_pieces(store, labels, seed):
    ds = store.dataset
    parts = [resample_group(ds.x_train[store.segment_labels[k]], ds.y_train[store.segment_labels[k]],
                            ds.protected_train[store.segment_labels[k]], 1, 0, 1, 0, 1, seed) for k in labels]
    return [np.concatenate([part[i] for part in parts]) for i in range(3)]


# ----------------------------------------------------------------------------------------------
# Construction


def test_made_on_a_pipeline(project):
    p = Pipeline(steps=[], store=identified_store(), record_to_db=False, project=project)
    r = RepairResamplePipeline(pipeline=p, record_to_db=False, project=project)
    assert RepairResamplePipeline.TYPE == "repair"
    assert r.store is not p.store and r.store.dataset is p.store.dataset
    assert [type(s) for s in r.steps] == [ResampleUnbiasedSegmentsStep] and r.steps[0].ratio_resample == 1
    assert r.parent_id == p.id and r.random_seed == 4 and r.debias_metrics is None
    assert r.name.startswith("RepairPipeline")
    # the chain holds the metric dicts, so the new store makes none of its own
    assert not {"computed_metrics", "protected_metrics", "diff_metrics"} & set(r.store._db)
    assert r.get_dataset() is p.store.dataset


def test_made_alone_or_with_a_store_of_its_own(project):
    alone = RepairResamplePipeline(record_to_db=False, project=project, steps=[])
    assert alone.store._db == {"computed_metrics": {}, "protected_metrics": {}, "diff_metrics": {}}
    assert alone.parent_id is None and isinstance(alone.steps[0], ResampleUnbiasedSegmentsStep)
    with pytest.raises(AttributeError) as info:
        alone.get_dataset()
    assert str(info.value).startswith("dataset: no store of " + alone.name + "'s chain holds one")

    p = Pipeline(steps=[], store=identified_store(), record_to_db=False, project=project)
    own = Store()
    steps = [ResampleBiasedSegmentsStep()]
    r = RepairResamplePipeline(pipeline=p, store=own, steps=steps, random_seed=7, debias_metrics=["m"],
                               name="mine", record_to_db=False, project=project)
    assert r.store is own and r.steps is steps and r.parent_id == p.id and r.name == "mine"
    assert r.random_seed == 7 and r.debias_metrics == ["m"]
    assert own.get("dataset", None) is None and set(own._db) == {"computed_metrics", "protected_metrics",
                                                                 "diff_metrics"}


def test_accessors_and_keywords(project):
    r = RepairResamplePipeline(record_to_db=False, project=project)
    a, b = r.get_debias_params_all(), r.get_debias_params_all()
    assert a == [] and b == [] and a is not b
    assert r.get_debias_params_by_key("anything") is None and r.auto_debias() is None
    assert RepairResamplePipeline.get_debias_params_all.__doc__ == "used to return all bias params artefacts in project"
    assert RepairResamplePipeline.get_debias_params_by_key.__doc__ == "used to return bias params artefacts logged by Name"
    assert "default" in RepairResamplePipeline.auto_debias.__doc__
    assert repair_pipeline.ResampleUnbiasedSegmentsStep is ResampleUnbiasedSegmentsStep
    assert repair_pipeline.Step is Step and repair_pipeline.Store is Store
    with pytest.raises(TypeError, match="unexpected keyword argument 'colour'"):
        RepairResamplePipeline(record_to_db=False, project=project, colour=1)
    parent = Pipeline(steps=[], record_to_db=False, project=project)
    by_keyword = RepairResamplePipeline(parent_pipeline=parent, record_to_db=False, project=project)
    assert by_keyword.parent is parent
    with pytest.raises(TypeError, match="multiple values for argument 'parent_pipeline'"):
        RepairResamplePipeline(pipeline=parent, parent_pipeline=parent, record_to_db=False, project=project)


def test_without_a_store_on_the_pipeline_the_constructor_fails(project):
    with pytest.raises(AttributeError, match="'pipeline' must be a Pipeline, not object"):
        RepairResamplePipeline(pipeline=object(), record_to_db=False, project=project)


# ----------------------------------------------------------------------------------------------
# Runs


def test_run_alone_lands_the_dataset_in_the_nearest_list(project):
    p = Pipeline(steps=[], store=identified_store(), record_to_db=False, project=project)
    r = RepairResamplePipeline(pipeline=p, random_seed=7, record_to_db=False, project=project)
    r.run()
    assert r.state == PipelineState.COMPLETE
    [ds] = p.store.repaired_datasets
    for got, want in zip((ds.x_train, ds.y_train, ds.protected_train),
                         repaired_pieces(p.store, ["0__a", "2__a"], seed=7)):
        np.testing.assert_array_equal(got, want)
    assert list(r.store.resampling_indx) == ["0__a", "2__a"] and "resampling_indx" not in p.store._db
    assert r.store.thresholds == [("ResampleUnbiasedSegmentsStep", "ratio_resample", 1)]
    assert r.store.tags == ["Repair - Resample unbiased groups"]


def test_run_as_a_child_takes_the_parents_store_and_keeps_its_seed(project):
    store = identified_store()
    r = RepairResamplePipeline(random_seed=7, record_to_db=False, project=project)
    own_store = r.store
    parent = Pipeline(steps=[r], store=store, record_to_db=False, project=project)
    parent.run()
    assert parent.state == PipelineState.COMPLETE and r.state == PipelineState.COMPLETE
    assert r.store is store is not own_store and r.get_dataset() is store.dataset
    [ds] = store.repaired_datasets
    np.testing.assert_array_equal(ds.x_train, repaired_pieces(store, ["0__a", "2__a"], seed=7)[0])


def test_a_failing_step_fails_the_run(project):
    r = RepairResamplePipeline(record_to_db=False, project=project)  # no inputs in its own store
    r.run()
    assert r.state == PipelineState.FAILED


# ----------------------------------------------------------------------------------------------
# End to end on the Adult sample, in this process and in fresh ones

ADULT_REPAIR = textwrap.dedent("""
    import hashlib
    import logging

    import numpy as np
    import quelvo_core as qc
    from sklearn.tree import DecisionTreeClassifier

    logging.getLogger("quelvo_core").setLevel(logging.WARNING)
    bias_params = qc.BiasParams(protected="sex", privileged="Male", unprivileged="Female",
                                positive_outcome_label=">50K", negative_outcome_label="<=50K")
    loader = qc.dataset_loader_from_pandas(qc.load_sample("adult"), label="income-per-year",
                                           bias_params=bias_params,
                                           transforms=[qc.ConvertUnknownToNaN, qc.Dropna, qc.EncodeLabels])
    # a small tree keeps the test quick; the segments are scored with the fitted model
    model = qc.Model(model_architecture=DecisionTreeClassifier(max_depth=6, random_state=0))
    data_pipeline = qc.DataPipeline(loader, model=model)
    data_pipeline.run()
    segments = qc.Pipeline(steps=[qc.GetGroupLabelStep(group_def=["feature_level"]),
                                  qc.FitSegmentStep(model),
                                  qc.RankBiasedSegmentsStep(cutoff=0.4)],
                           inherit_store=data_pipeline.store, parent_pipeline=data_pipeline)
    segments.random_seed = 4
    segments.run()
    repair = qc.RepairResamplePipeline(pipeline=segments)
    repair.run()

    def digest(repaired, indx):
        h = hashlib.sha256()
        for a in (repaired.x_train, repaired.y_train, repaired.protected_train):
            h.update(np.ascontiguousarray(a).tobytes())
        for key, samples in indx.items():
            h.update(repr(key).encode())
            for s in samples:
                h.update(np.asarray(s, dtype=np.int64).tobytes())
        return h.hexdigest()
""")


@pytest.fixture(scope="module")
def adult_run(tmp_path_factory):
    import quelvo_core  # noqa: F401
    from quelvo_core.db import models

    if models._engine is None:
        models.set_dsn("sqlite:///" + str(tmp_path_factory.mktemp("db") / "quelvo-test.db"))
    scope = {}
    exec(ADULT_REPAIR, scope)
    return scope


def test_adult_repair_end_to_end(adult_run):
    data_pipeline, segments, repair = adult_run["data_pipeline"], adult_run["segments"], adult_run["repair"]
    assert repair.state == PipelineState.COMPLETE and repair.parent_id == segments.id
    store = data_pipeline.store
    [repaired] = store.repaired_datasets
    original = store.dataset
    assert "repaired_datasets" not in repair.store._db
    # lineage: the original's history, then the repaired dataset's own entry
    assert repaired.history[:-1] == original.history and len(repaired.history) == len(original.history) + 1
    assert repaired.history[-1][:2] == (repaired.id, "ResampleUnbiasedSegmentsStep")
    assert repaired.x_valid is original.x_valid and repaired.col is original.col
    # one block per segment that is not flagged biased, in order of first appearance, each block
    # ordered unprivileged positive, privileged positive, unprivileged negative, privileged negative
    biased = set(repair.store.biased_segment_labels)
    labels = [k for k in dict.fromkeys(repair.store.all_segment_labels) if k not in biased]
    assert list(repair.store.resampling_indx) == labels and len(labels) > 10
    bp = store.bias_params
    start = 0
    for label in labels:
        mask = repair.store.segment_labels[label]
        block = resample_group(original.x_train[mask], original.y_train[mask], original.protected_train[mask],
                               bp.positive_outcome_label, bp.negative_outcome_label, bp.privileged, bp.unprivileged,
                               1, 4)
        stop = start + len(block[0])
        np.testing.assert_array_equal(repaired.x_train[start:stop], block[0])
        np.testing.assert_array_equal(repaired.y_train[start:stop], block[1])
        np.testing.assert_array_equal(repaired.protected_train[start:stop], block[2])
        cells = [(bp.unprivileged, bp.positive_outcome_label), (bp.privileged, bp.positive_outcome_label),
                 (bp.unprivileged, bp.negative_outcome_label), (bp.privileged, bp.negative_outcome_label)]
        expected = [cell for cell, s in zip(cells, block[3]) for _ in range(len(s))]
        assert list(zip(block[2].tolist(), block[1].tolist())) == expected
        start = stop
    assert start == len(repaired.x_train)
    assert repair.store.thresholds[-1] == ("ResampleUnbiasedSegmentsStep", "ratio_resample", 1)
    assert repair.store.tags[-1] == "Repair - Resample unbiased groups"


def test_adult_repair_is_the_same_in_every_process(adult_run, run_fresh):
    here = adult_run["digest"](adult_run["data_pipeline"].store.repaired_datasets[-1],
                               adult_run["repair"].store.resampling_indx)
    code = ADULT_REPAIR + "\nprint(digest(data_pipeline.store.repaired_datasets[-1], repair.store.resampling_indx))\n"
    outputs = {run_fresh(code, env={"PYTHONHASHSEED": seed}).strip().splitlines()[-1] for seed in ("1", "2")}
    assert outputs == {here}
