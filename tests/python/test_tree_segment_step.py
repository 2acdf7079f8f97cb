import logging
import math

import numpy as np
import pandas as pd
import pytest

from quelvo_core import BiasParams, Store
from quelvo_core.dataset import Dataset
from quelvo_core.decisiontree import CorrelationIssueDecisionTree, ProxyIssueDecisionTree, SkewIssueDecisionTree
from quelvo_core.pipelines import steps
from quelvo_core.pipelines.steps import GetTreeSegmentLabelStep
from stubs import FakePipeline

TAG = "IdentifyBiasSources - group by tree segmentation"
BP = BiasParams(protected="sex", privileged=1, unprivileged=0, positive_outcome_label=1, negative_outcome_label=0)


def make_dataset(n=400, seed=3, first=None):
    """Features `age` (continuous) and `job` (three levels); the label follows age, and for
    job 2 the privileged group (sex 1) gets the favourable label far more often."""
    rng = np.random.default_rng(seed)
    sex = rng.integers(0, 2, n)
    job = rng.integers(0, 3, n).astype(float)
    age = rng.normal(40, 10, n)
    y = ((age > 40) | ((job == 2) & (sex == 1))).astype(np.int64)
    columns, names = [age, job], ["age", "job"]
    if first is not None:
        columns.insert(0, first(n))
        names.insert(0, "first")
    x = np.column_stack(columns)
    col = {"features_col": np.array(names), "cat_col": ["job"], "cont_col": [c for c in names if c != "job"]}
    return Dataset(x_train=x, y_train=y, protected_train=sex, x_valid=x.copy(), y_valid=y.copy(),
                   protected_valid=sex.copy(), col=col, name="trees")


def pipeline_on(dataset, encoder=None, store=None):
    p = FakePipeline(store)
    p.store.dataset = dataset
    p.store.bias_params = BP
    p.store.encoder = encoder
    return p


def run(step, p):
    step.execute(p.log, p)


class Recorder:
    """Stands in for the three tree classes: records each construction and reports the
    segments the test hands it, keyed by (class name, score feature)."""

    def __init__(self, monkeypatch, segments=None):
        self.calls = []
        self.segments = segments or {}
        for name in ("ProxyIssueDecisionTree", "CorrelationIssueDecisionTree", "SkewIssueDecisionTree"):
            monkeypatch.setattr(steps, name, self.factory(name))

    def factory(self, name):
        recorder = self

        class Tree:
            def __init__(self, x, y, **kwargs):
                recorder.calls.append((name, dict(kwargs, x=x, y=y)))
                self.key = (name, kwargs.get("score_feature"))

            def get_segments(self):
                return dict(recorder.segments.get(self.key, {}))

        return Tree


# ----------------------------------------------------------------------------- the trees built

def test_two_trees_per_feature_and_one_skew_tree_with_their_settings(monkeypatch):
    dataset = make_dataset()
    rec = Recorder(monkeypatch)
    encoder = {"job": CountingEncoder()}
    p = pipeline_on(dataset, encoder=encoder)
    run(GetTreeSegmentLabelStep(proxy_threshold=0.6, skew_threshold=0.3, correlation_threshold=0.25,
                                group_threshold=50, max_tree_depth=3), p)

    assert [(name, kw.get("score_feature")) for name, kw in rec.calls] == [
        ("ProxyIssueDecisionTree", "age"), ("CorrelationIssueDecisionTree", "age"),
        ("ProxyIssueDecisionTree", "job"), ("CorrelationIssueDecisionTree", "job"),
        ("SkewIssueDecisionTree", None)]
    x = rec.calls[0][1]["x"]
    assert list(x.columns) == ["age", "job", "sex"]
    np.testing.assert_array_equal(x["sex"], dataset.protected_train)
    np.testing.assert_array_equal(x[["age", "job"]].to_numpy(), dataset.x_train)
    common = {"categorical": ["job"], "continuous": ["age"], "protected": "sex",
              "privileged": 1, "unprivileged": 0, "positive_class": 1, "negative_class": 0, "min_samples": 50}
    for name, kw in rec.calls:
        assert kw["x"] is x
        for key, value in common.items():
            assert kw[key] == value, (name, key)
        threshold, y, depth = {
            "ProxyIssueDecisionTree": (0.6, dataset.protected_train, 3),
            "CorrelationIssueDecisionTree": (0.25, dataset.y_train, 3),
            "SkewIssueDecisionTree": (0.3, dataset.y_train, None),
        }[name]
        assert kw["threshold"] == threshold
        np.testing.assert_array_equal(kw["y"], y)
        assert kw.get("max_depth") == depth
    assert "score_feature" not in rec.calls[-1][1]
    # every tree decodes through the store's encoders, each text asked of the encoder once
    decoders = {id(kw["encoders"]) for _, kw in rec.calls}
    assert len(decoders) == 1 and list(rec.calls[0][1]["encoders"]) == ["job"]
    decode = rec.calls[0][1]["encoders"]["job"].inverse_transform
    assert [decode([2])[0], decode([2])[0], decode([0])[0]] == ["c", "c", "a"]
    assert encoder["job"].calls == [[2], [0]]


class CountingEncoder:
    def __init__(self):
        self.calls = []

    def inverse_transform(self, codes):
        self.calls.append(list(codes))
        return np.array(["abc"[c] for c in codes])


def test_log_lines_in_order(monkeypatch, caplog):
    Recorder(monkeypatch)
    p = pipeline_on(make_dataset())
    with caplog.at_level(logging.INFO, logger=p.log.name):
        run(GetTreeSegmentLabelStep(), p)
    assert [r.getMessage() for r in caplog.records if r.name == p.log.name] == [
        "Checking proxy for feature age", "Checking correlation for feature age",
        "Checking proxy for feature job", "Checking correlation for feature job", "Checking Skew"]


def test_missing_encoder_reads_as_none(monkeypatch):
    rec = Recorder(monkeypatch)
    p = FakePipeline()
    p.store.dataset = make_dataset()
    p.store.bias_params = BP
    run(GetTreeSegmentLabelStep(), p)
    assert all(kw["encoders"] is None for _, kw in rec.calls)


@pytest.mark.parametrize("missing", ["dataset", "bias_params"])
def test_missing_inputs_raise_the_store_error(missing):
    p = pipeline_on(make_dataset())
    delattr(p.store, missing)
    with pytest.raises(AttributeError):
        run(GetTreeSegmentLabelStep(), p)
    assert p.store.get("tags", None) is None


@pytest.mark.parametrize("kind,extra", [
    ("cat_col", ["label", "label"]),  # the label listed twice: a column of no tree's table
    ("cont_col", ["agee", 0]),
])
def test_column_kinds_naming_columns_that_are_no_feature_are_never_split_on(kind, extra):
    step = GetTreeSegmentLabelStep(group_threshold=40)
    plain = pipeline_on(make_dataset())
    run(step, plain)
    dataset = make_dataset()
    dataset.col[kind] = list(dataset.col[kind]) + extra
    p = pipeline_on(dataset)
    run(step, p)
    assert plain.store.segment_labels, "the fixture should give segments"
    assert list(p.store.segment_labels) == list(plain.store.segment_labels)
    for name, mask in plain.store.segment_labels.items():
        np.testing.assert_array_equal(p.store.segment_labels[name], mask)


# ----------------------------------------------------------------------------- segments and merge

def masks(n, *rows):
    out = []
    for r in rows:
        m = np.zeros(n, dtype=bool)
        m[list(r)] = True
        out.append(m)
    return out


def test_merge_order_later_masks_win_and_labels_are_sorted(monkeypatch):
    dataset = make_dataset(n=10)
    m1, m2, m3, m4 = masks(10, [0], [1], [2], [3])
    Recorder(monkeypatch, {
        ("ProxyIssueDecisionTree", "age"): {"zeta": m1, "both": m1},
        ("CorrelationIssueDecisionTree", "age"): {"both": m2},
        ("ProxyIssueDecisionTree", "job"): {"alpha": m3},
        ("CorrelationIssueDecisionTree", "job"): {"zeta": m4},
        ("SkewIssueDecisionTree", None): {"all": m3},
    })
    p = pipeline_on(dataset)
    run(GetTreeSegmentLabelStep(), p)
    store = p.store
    assert list(store.segment_labels) == ["zeta", "both", "alpha", "all"]
    assert store.segment_labels["both"] is m2 and store.segment_labels["zeta"] is m4
    assert store.all_segment_labels == ["all", "alpha", "both", "zeta"]
    assert all(type(label) is str for label in store.all_segment_labels)
    assert store.segmentation_function == "tree_segmentation"
    assert store.tags == [TAG]


def test_no_segment_gives_all_rows_and_runs_add_labels_again(monkeypatch):
    Recorder(monkeypatch)
    dataset = make_dataset(n=12)
    p = pipeline_on(dataset)
    run(GetTreeSegmentLabelStep(), p)
    assert list(p.store.segment_labels) == ["All"]
    assert p.store.segment_labels["All"] == [True] * 12
    assert p.store.all_segment_labels == ["All"]
    run(GetTreeSegmentLabelStep(), p)
    assert p.store.all_segment_labels == ["All", "All"]
    assert p.store.tags == [TAG, TAG]


def test_merges_into_the_own_map_and_leaves_other_pipelines_maps_alone(monkeypatch):
    dataset = make_dataset(n=10)
    old, new = masks(10, [5], [6])
    Recorder(monkeypatch, {("SkewIssueDecisionTree", None): {"b": new, "c": new}})
    parent = Store()
    parent.segment_labels = {"from another pipeline": old}
    parent.all_segment_labels = ["from another pipeline"]
    p = pipeline_on(dataset, store=Store(parent))
    p.store.segment_labels = {"b": old, "a": old}
    own_list = ["b", "a"]
    p.store.all_segment_labels = own_list
    run(GetTreeSegmentLabelStep(), p)

    assert list(p.store.segment_labels) == ["b", "a", "c"]
    assert p.store.segment_labels["b"] is new and p.store.segment_labels["a"] is old
    assert p.store.all_segment_labels is own_list and own_list == ["b", "a", "b", "c"]
    assert parent.segment_labels == {"from another pipeline": old}
    assert parent.all_segment_labels == ["from another pipeline"]


def test_map_held_only_up_the_chain_is_not_tested(monkeypatch):
    Recorder(monkeypatch)
    parent = Store()
    parent.segment_labels = {"stale": [True] * 3}
    parent.all_segment_labels = ["stale"]
    p = pipeline_on(make_dataset(n=10), store=Store(parent))
    run(GetTreeSegmentLabelStep(), p)
    assert list(p.store.segment_labels) == ["All"] and p.store.all_segment_labels == ["All"]
    assert parent.all_segment_labels == ["stale"]


def test_segment_labels_that_are_not_a_mapping_fail(monkeypatch):
    Recorder(monkeypatch)
    p = pipeline_on(make_dataset(n=10))
    p.store.segment_labels = []
    with pytest.raises(TypeError, match=r"^'list' object is not a mapping$"):
        run(GetTreeSegmentLabelStep(), p)
    assert p.store.tags == [TAG] and p.store.segmentation_function == "tree_segmentation"


# ----------------------------------------------------------------------------- real trees

def reference_segments(dataset, step):
    """The segments of the trees built by hand with the step's settings."""
    x = pd.DataFrame(dataset.x_train, columns=dataset.col["features_col"])
    x["sex"] = dataset.protected_train
    config = {"categorical": dataset.col["cat_col"], "continuous": dataset.col["cont_col"], "protected": "sex",
              "encoders": None, "privileged": 1, "unprivileged": 0, "positive_class": 1, "negative_class": 0}
    out = {}
    for feature in dataset.col["features_col"]:
        for cls, y, threshold in ((ProxyIssueDecisionTree, dataset.protected_train, step.proxy_threshold),
                                  (CorrelationIssueDecisionTree, dataset.y_train, step.correlation_threshold)):
            tree = cls(x=x, y=y, max_depth=step.max_tree_depth, min_samples=step.group_threshold,
                       **dict(config, threshold=threshold, score_feature=feature))
            out.update(tree.get_segments())
    tree = SkewIssueDecisionTree(x=x, y=dataset.y_train, min_samples=step.group_threshold,
                                 **dict(config, threshold=step.skew_threshold))
    out.update(tree.get_segments())
    return out


@pytest.mark.parametrize("settings", [
    {"group_threshold": 40},
    {"group_threshold": 40, "skew_threshold": 0.1, "max_tree_depth": 2},
    {"group_threshold": 20, "correlation_threshold": 0.3, "proxy_threshold": 0.2},
    # every whole number of rows and depth, and thresholds beyond every score
    {"group_threshold": 0, "max_tree_depth": 2},
    {"group_threshold": -5, "max_tree_depth": -3, "proxy_threshold": 0.8},
    {"group_threshold": 40, "skew_threshold": math.inf, "proxy_threshold": math.inf,
     "correlation_threshold": -math.inf},
])
def test_segments_equal_the_trees_built_by_hand(settings):
    dataset = make_dataset()
    step = GetTreeSegmentLabelStep(**settings)
    p = pipeline_on(dataset)
    run(step, p)
    expected = reference_segments(dataset, step)
    assert expected, "the fixture should give segments"
    assert list(p.store.segment_labels) == list(expected)
    for name, mask in expected.items():
        np.testing.assert_array_equal(p.store.segment_labels[name], mask)
    assert p.store.all_segment_labels == sorted(expected)


def test_trees_grown_together_on_a_large_table_equal_the_trees_built_by_hand():
    # large enough for the step to grow its trees together on worker threads
    dataset = make_dataset(n=30000, seed=5, first=lambda n: np.random.default_rng(1).normal(size=n))
    step = GetTreeSegmentLabelStep(group_threshold=300, max_tree_depth=4, correlation_threshold=0.2)
    p = pipeline_on(dataset)
    run(step, p)
    expected = reference_segments(dataset, step)
    assert len(expected) > 1, "the fixture should give segments"
    assert list(p.store.segment_labels) == list(expected)
    for name, mask in expected.items():
        np.testing.assert_array_equal(p.store.segment_labels[name], mask)


def test_root_segment_is_named_all_not_the_fallback():
    dataset = make_dataset()
    p = pipeline_on(dataset)
    # every tree's root exceeds a threshold below zero: each reports its root as "all"
    run(GetTreeSegmentLabelStep(proxy_threshold=-1, correlation_threshold=-1, skew_threshold=-1,
                                group_threshold=40), p)
    assert list(p.store.segment_labels) == ["all"]
    np.testing.assert_array_equal(p.store.segment_labels["all"], np.ones(len(dataset.y_train), dtype=bool))


def test_constant_first_feature_is_not_taken_for_the_protected_column():
    dataset = make_dataset(first=lambda n: np.ones(n))
    p = pipeline_on(dataset)
    run(GetTreeSegmentLabelStep(group_threshold=40), p)
    assert p.store.segment_labels


def job_only_dataset():
    """make_dataset() with its `job` column alone."""
    full = make_dataset()
    job = full.x_train[:, [1]]
    return Dataset(x_train=job, y_train=full.y_train, protected_train=full.protected_train, x_valid=job.copy(),
                   y_valid=full.y_valid, protected_valid=full.protected_valid,
                   col={"features_col": np.array(["job"]), "cat_col": ["job"], "cont_col": []})


def test_category_values_are_decoded_in_names():
    from sklearn.preprocessing import LabelEncoder

    dataset = job_only_dataset()
    job = dataset.x_train
    encoder = {"job": LabelEncoder().fit(["clerk", "nurse", "pilot"])}
    p = pipeline_on(dataset, encoder=encoder)
    run(GetTreeSegmentLabelStep(group_threshold=40, skew_threshold=0.3, proxy_threshold=2, correlation_threshold=2),
        p)
    assert list(p.store.segment_labels) == ["'job' = pilot"]
    np.testing.assert_array_equal(p.store.segment_labels["'job' = pilot"], job[:, 0] == 2)


class OneCodeEncoder:
    """Decodes one code per call, as a tuple; refuses longer lists."""

    def __init__(self):
        self.calls = []

    def inverse_transform(self, codes):
        self.calls.append(list(codes))
        if len(codes) != 1:
            raise ValueError("one code at a time")
        return tuple("clerk nurse pilot".split()[c] for c in codes)


def test_an_encoder_is_asked_all_codes_at_once_or_else_one_by_one():
    from sklearn.preprocessing import LabelEncoder

    dataset = job_only_dataset()
    step = GetTreeSegmentLabelStep(group_threshold=40, skew_threshold=0.3, proxy_threshold=2, correlation_threshold=2)
    fitted = LabelEncoder().fit(["clerk", "nurse", "pilot"])
    calls = []
    batch = type("Batch", (), {"inverse_transform": lambda self, codes: calls.append(list(codes)) or
                               fitted.inverse_transform(codes)})()
    one = OneCodeEncoder()
    results = []
    for encoder in (batch, one):
        p = pipeline_on(dataset, encoder={"job": encoder})
        run(step, p)
        results.append(p.store.segment_labels)
    assert list(results[0]) == list(results[1]) == ["'job' = pilot"]
    assert len(calls) == 1 and sorted(calls[0]) == [0, 1, 2]
    # refused at once, then each code the names need asked once
    assert one.calls[0] == calls[0] and sorted(one.calls[1:]) == [[0], [1], [2]]

