"""resample_group, make_repaired_dataset and the three resample steps."""
import logging
import re
from fractions import Fraction

import numpy as np
import pandas as pd
import pytest

from quelvo_core import BiasParams, Store
from quelvo_core.pipeline import PipelineState
from quelvo_core.pipelines.repair_pipeline import RepairResamplePipeline
from quelvo_core.dataset import Dataset
from quelvo_core.pipelines import steps
from quelvo_core.pipelines.steps import (
    ResampleBiasedSegmentsStep,
    ResampleCustomSegmentsStep,
    ResampleUnbiasedSegmentsStep,
    make_repaired_dataset,
    resample_group,
)
from stubs import FakePipeline, StubProject

BP = BiasParams(protected="sex", privileged=1, unprivileged=0, positive_outcome_label=1, negative_outcome_label=0)
BIASED_MASK_MESSAGE = ("Failed to resample segment during" + " " * 20 + "ResampleBiasedSegmentsStep because there is "
                       "no mask" + " " * 20 + "to define it in pipeline.store.segment_labels[seg]")
UNBIASED_MASK_MESSAGE = ("Failed to resample segment during ResampleUnbiasedSegmentsStep because there is no mask "
                         "to define it in pipeline.store.segment_labels[seg]")


def reference(data, label, protected, pos, neg, priv, unpriv, ratio, seed):
    """The resampling written out with NumPy's own operations, as the oracle of these tests."""
    masks = [(protected == unpriv) & (label == pos), (protected == priv) & (label == pos),
             (protected == unpriv) & (label == neg), (protected == priv) & (label == neg)]
    counts = [int(np.sum(m)) for m in masks]
    pos_label = int(min(counts[0], counts[1]) * (1 - ratio) + max(counts[0], counts[1]) * ratio)
    neg_label = int(min(counts[2], counts[3]) * (1 - ratio) + max(counts[2], counts[3]) * ratio)
    rng = np.random.default_rng(seed=seed)
    samples = [np.nonzero(m)[0] for m in masks]
    for first, size in ((0, pos_label), (2, neg_label)):
        if size > 0 and counts[first] > 0 and counts[first + 1] > 0:
            for c in (first, first + 1):
                samples[c] = rng.choice(samples[c], size=size, replace=True)

    def join(a):
        return np.concatenate([a[s] for s in samples], axis=0)

    return join(data), join(label), join(protected), tuple(samples)


def assert_same_result(got, expected):
    assert len(got) == 4 and len(got[3]) == 4
    for g, e in zip(got[:3], expected[:3]):
        assert isinstance(g, np.ndarray) and g.dtype == e.dtype and g.shape == e.shape
        np.testing.assert_array_equal(g, e)
    for g, e in zip(got[3], expected[3]):
        assert g.dtype == e.dtype
        np.testing.assert_array_equal(g, e)


def cells(counts, extra_rows=0, columns=2):
    """Rows laid out as `counts` of (unpriv pos, priv pos, unpriv neg, priv neg), then rows in no cell."""
    protected = np.array([0] * counts[0] + [1] * counts[1] + [0] * counts[2] + [1] * counts[3] + [2] * extra_rows)
    label = np.array([1] * (counts[0] + counts[1]) + [0] * (counts[2] + counts[3]) + [1] * extra_rows)
    data = np.arange(len(label) * columns, dtype=float).reshape(len(label), columns)
    return data, label, protected


# ----------------------------------------------------------------------------------------------
# resample_group


@pytest.mark.parametrize("ratio, targets, rows", [(1, (6, 5), 22), (0, (2, 3), 10), (0.5, (4, 4), 16)])
def test_targets_of_the_worked_example(ratio, targets, rows):
    data, label, protected = cells((2, 6, 5, 3))
    new_data, new_label, new_protected, samples = resample_group(data, label, protected, 1, 0, 1, 0, ratio, 4)
    assert [len(s) for s in samples] == [targets[0], targets[0], targets[1], targets[1]]
    assert len(new_data) == len(new_label) == len(new_protected) == rows
    # block layout: unprivileged positive, privileged positive, unprivileged negative, privileged negative
    layout = list(zip(new_protected.tolist(), new_label.tolist()))
    expected = [(0, 1)] * targets[0] + [(1, 1)] * targets[0] + [(0, 0)] * targets[1] + [(1, 0)] * targets[1]
    assert layout == expected
    # every drawn row is a row of its own cell, and the three outputs stay aligned
    for s, (g, l) in zip(samples, [(0, 1), (1, 1), (0, 0), (1, 0)]):
        assert np.all(protected[s] == g) and np.all(label[s] == l)
    np.testing.assert_array_equal(new_data, np.concatenate([data[s] for s in samples]))


@pytest.mark.parametrize("counts, ratio, target", [
    ((3, 8, 0, 0), 0.5, 5), ((8, 3, 0, 0), 2, 13), ((3, 8, 0, 0), Fraction(1, 2), 5),
    ((3, 8, 0, 0), -0.1, 2),  # below the smaller count
    # sums a hair below an integer: a fused multiply-add would round them across it
    ((2, 77, 0, 0), 0.6, 46), ((43, 73, 0, 0), 0.7, 64), ((46, 66, 0, 0), 0.05, 46),
    ((2, 77, 0, 0), np.float64(0.6), 46),
])
def test_target_size_is_truncated(counts, ratio, target):
    data, label, protected = cells(counts)
    samples = resample_group(data, label, protected, 1, 0, 1, 0, ratio, 1)[3]
    assert len(samples[0]) == len(samples[1]) == target


def test_target_at_most_zero_draws_nothing():
    # ratio 0 with counts 0 and 4 gives target 0: the 4 rows pass unchanged
    data, label, protected = cells((0, 4, 0, 4))
    new_data, _, _, samples = resample_group(data, label, protected, 1, 0, 1, 0, 0, 1)
    np.testing.assert_array_equal(samples[1], np.arange(0, 4))
    np.testing.assert_array_equal(new_data, data[np.concatenate(samples)])


def test_huge_ratio_fails_as_numpy_does():
    data, label, protected = cells((1, 2, 1, 2))
    with pytest.raises(Exception) as expected:
        reference(data, label, protected, 1, 0, 1, 0, 1e300, 1)
    with pytest.raises(expected.type, match=re.escape(str(expected.value))):
        resample_group(data, label, protected, 1, 0, 1, 0, 1e300, 1)


# Bad arguments are refused before anything is drawn, naming the argument.
BAD_RESAMPLE_ARGUMENTS = [
    ({"ratio": float("nan")}, ValueError, "'ratio' must be a finite number, not nan"),
    ({"ratio": float("inf")}, ValueError, "'ratio' must be a finite number, not inf"),
    ({"ratio": -float("inf")}, ValueError, "'ratio' must be a finite number, not -inf"),
    ({"ratio": "1"}, TypeError, "'ratio' must be a finite number, not str"),
    ({"ratio": True}, TypeError, "'ratio' must be a finite number, not bool"),
    ({"random_seed": -5}, ValueError, "'random_seed' must be None or a whole number in [0, 4294967295], not -5"),
    ({"random_seed": 1.5}, ValueError, "'random_seed' must be None or a whole number"),
    ({"random_seed": "4"}, TypeError, "'random_seed' must be None or a whole number in [0, 4294967295], not str"),
    ({"label": slice(0, -1)}, ValueError, "'label' has 11 rows but 'data' has 12 rows; they must have one row each"),
    ({"protected": slice(0, -2)}, ValueError, "'protected' has 10 rows but 'data' has 12 rows"),
    ({"data": slice(0, 3)}, ValueError, "'label' has 12 rows but 'data' has 3 rows"),
    ({"data": "stacked"}, ValueError, "'label' has 12 rows but 'data' has 24 rows"),
    ({"label": "list"}, TypeError, "'label' must be a one-dimensional NumPy array, not list"),
    ({"protected": "2-D"}, ValueError, "'protected' must be one-dimensional, not 2-dimensional"),
    ({"data": "list"}, TypeError, "'data' must be a two-dimensional NumPy array of feature rows, not list"),
    ({"data": "3-D"}, ValueError, "'data' must be two-dimensional, not 3-dimensional"),
    ({"data": "1-D"}, ValueError, "'data' must be two-dimensional, not 1-dimensional"),
]


@pytest.mark.parametrize("change, error, text", BAD_RESAMPLE_ARGUMENTS)
def test_bad_arguments_get_a_clear_error(change, error, text):
    data, label, protected = cells((2, 4, 3, 3))
    args = {"data": data, "label": label, "protected": protected, "ratio": 1, "random_seed": 4}
    for key, value in change.items():
        array = args[key]
        if isinstance(value, slice):
            value = array[value]
        elif value == "stacked":
            value = np.vstack([array, array])
        elif value == "list":
            value = array.tolist()
        elif value == "2-D":
            value = array.reshape(-1, 1)
        elif value == "3-D":
            value = array.reshape(len(array), -1, 1)
        elif value == "1-D":
            value = array[:, 0]
        args[key] = value
    copies = [a.copy() for a in (data, label, protected)]
    with pytest.raises(error) as info:
        resample_group(args["data"], args["label"], args["protected"], 1, 0, 1, 0, args["ratio"], args["random_seed"])
    assert text in str(info.value)
    for a, c in zip((data, label, protected), copies):
        np.testing.assert_array_equal(a, c)


@pytest.mark.parametrize("ratio", [-1, -2, -3.0])
def test_a_ratio_that_gives_no_positive_target_draws_nothing(ratio):
    # ratio -1 with counts 3 and 8 gives a target of -2: both cells pass as they are
    data, label, protected = cells((3, 8, 4, 2))
    new_data, _, _, samples = resample_group(data, label, protected, 1, 0, 1, 0, ratio, 4)
    for got, want in zip(samples, [np.arange(0, 3), np.arange(3, 11), np.arange(11, 15), np.arange(15, 17)]):
        np.testing.assert_array_equal(got, want)
    np.testing.assert_array_equal(new_data, data)


def test_ratio_above_one_draws_beyond_the_larger_cell_and_no_seed_draws_unseeded():
    # counts 3 and 8 at ratio 2 give 13 rows in each positive cell
    data, label, protected = cells((3, 8, 0, 0))
    samples = resample_group(data, label, protected, 1, 0, 1, 0, 2, None)[3]
    assert len(samples[0]) == len(samples[1]) == 13


def test_rows_with_a_missing_label_are_in_no_cell():
    # a NaN label is neither outcome: the row is left out, like any third label value
    data, label, protected = cells((2, 3, 2, 2))
    label = label.astype(float)
    label[0] = np.nan
    new_data, new_label, _, samples = resample_group(data, label, protected, 1.0, 0.0, 1, 0, 1, 4)
    assert not np.isnan(new_label).any() and 0 not in np.concatenate(samples)


def test_one_empty_positive_cell_leaves_positives_and_negatives_draw_first():
    data, label, protected = cells((0, 3, 2, 5))
    _, _, _, samples = resample_group(data, label, protected, 1, 0, 1, 0, 1, 9)
    np.testing.assert_array_equal(samples[0], [])
    np.testing.assert_array_equal(samples[1], [0, 1, 2])
    rng = np.random.default_rng(seed=9)
    np.testing.assert_array_equal(samples[2], rng.choice(np.array([3, 4]), size=5, replace=True))
    np.testing.assert_array_equal(samples[3], rng.choice(np.arange(5, 10), size=5, replace=True))


def test_empty_segment_keeps_its_columns():
    data, label, protected = np.empty((0, 3)), np.empty(0, dtype=int), np.empty(0, dtype=int)
    new_data, new_label, new_protected, samples = resample_group(data, label, protected, 1, 0, 1, 0, 1, 4)
    assert new_data.shape == (0, 3) and new_label.shape == (0,) and new_protected.shape == (0,)
    assert [len(s) for s in samples] == [0, 0, 0, 0]


def test_rows_in_no_cell_are_dropped_and_inputs_are_untouched():
    data, label, protected = cells((2, 3, 1, 1), extra_rows=4)
    label[-1] = 7  # a third label value as well
    copies = [a.copy() for a in (data, label, protected)]
    new_data, new_label, new_protected, samples = resample_group(data, label, protected, 1, 0, 1, 0, 1, 4)
    assert set(new_protected.tolist()) <= {0, 1} and set(new_label.tolist()) <= {0, 1}
    assert max(np.concatenate(samples)) < 7
    for a, c in zip((data, label, protected), copies):
        np.testing.assert_array_equal(a, c)
    assert not np.shares_memory(new_data, data)


def test_same_seed_same_rows_other_seed_other_rows():
    rng = np.random.default_rng(5)
    data, label, protected = rng.normal(size=(300, 4)), rng.integers(0, 2, 300), rng.integers(0, 2, 300)
    a = resample_group(data, label, protected, 1, 0, 1, 0, 1, 4)
    b = resample_group(data, label, protected, 1, 0, 1, 0, 1, 4)
    c = resample_group(data, label, protected, 1, 0, 1, 0, 1, 5)
    assert_same_result(a, b)
    assert not np.array_equal(a[0], c[0])


def _inputs(kind, rng):
    n = 80
    data = rng.normal(size=(n, 3))
    label = rng.integers(0, 3, n)
    protected = rng.integers(0, 3, n)
    values = (1, 0, 1, 0)
    if kind == "int32 labels, float32 protected":
        label, protected = label.astype(np.int32), protected.astype(np.float32)
    elif kind == "float labels with NaN":
        label = label.astype(float)
        label[::7] = np.nan
    elif kind == "strided and Fortran-ordered":
        wide = rng.normal(size=(n, 6))
        data = np.asfortranarray(wide[:, ::2])
        both = np.column_stack([label, protected])
        label, protected = both[:, 0], both[:, 1]
    elif kind == "object features":
        data = data.astype(object)
        data[0, 0] = "text"
    elif kind == "text labels and groups":
        label = np.array(["yes", "no", "maybe"])[label]
        protected = np.array(["m", "f", "x"])[protected].astype(object)
        values = ("yes", "no", "m", "f")
    elif kind == "bool labels, numpy values":
        label = label == 1
        values = (np.True_, np.False_, np.int64(1), np.int8(0))
    elif kind == "datetime data":
        data = np.arange(n).astype("datetime64[D]").reshape(n, 1)
    return data, label, protected, values


@pytest.mark.parametrize("kind", [
    "plain", "int32 labels, float32 protected", "float labels with NaN", "strided and Fortran-ordered",
    "object features", "text labels and groups", "bool labels, numpy values", "datetime data",
])
@pytest.mark.parametrize("ratio", [1, 0.35])
def test_equals_numpy_for_every_kind_of_array(kind, ratio):
    rng = np.random.default_rng(abs(hash(kind)) % 1000)
    data, label, protected, (pos, neg, priv, unpriv) = _inputs(kind, rng)
    got = resample_group(data, label, protected, pos, neg, priv, unpriv, ratio, 11)
    assert_same_result(got, reference(data, label, protected, pos, neg, priv, unpriv, ratio, 11))


def test_make_repaired_dataset_continues_the_lineage():
    x = np.ones((2, 1))
    parent = Dataset(x_train=x, y_train=np.zeros(2), protected_train=np.zeros(2), x_valid=x.copy(),
                     y_valid=np.zeros(2), protected_valid=np.zeros(2), col={"features_col": np.array(["a"])})
    before = list(parent.history)
    child = make_repaired_dataset(parent, np.zeros((3, 1)), np.ones(3), np.ones(3), parent.x_valid,
                                  parent.y_valid, parent.protected_valid, parent.col, "ResampleCustomSegmentsStep")
    grandchild = make_repaired_dataset(child, np.zeros((1, 1)), np.ones(1), np.ones(1), parent.x_valid,
                                       parent.y_valid, parent.protected_valid, parent.col, "again")
    assert parent.history == before and len(child.history) == 2 and len(grandchild.history) == 3
    assert grandchild.history[:2] == child.history
    assert grandchild.history[-1][:2] == (grandchild.id, "again")
    assert child.x_valid is parent.x_valid and child.col is parent.col
    assert child.distances_train is None and child.indices_valid is None
    with pytest.raises(AttributeError, match="'parent_dataset' must be a Dataset with a history, not object"):
        make_repaired_dataset(object(), *([np.ones((1, 1))] * 6), parent.col, "x")


def _repair_parts(change):
    """The nine arguments of make_repaired_dataset for a parent of 4 training and 2 validation
    rows with 2 features, one of them replaced as `change` says."""
    col = {"features_col": np.array(["a", "b"]), "cat_col": ["a"], "cont_col": ["b"]}
    parent = Dataset(x_train=np.zeros((4, 2)), y_train=np.zeros(4), protected_train=np.zeros(4),
                     x_valid=np.zeros((2, 2)), y_valid=np.zeros(2), protected_valid=np.zeros(2), col=col)
    args = {"parent_dataset": parent, "x_train_r": np.ones((5, 2)), "y_train_r": np.ones(5),
            "protected_train_r": np.ones(5), "x_valid_r": parent.x_valid, "y_valid_r": parent.y_valid,
            "protected_valid_r": parent.protected_valid, "col": col, "name": "repaired"}
    args.update(change)
    return args


@pytest.mark.parametrize("change, error, text", [
    ({"y_train_r": np.ones(3)}, ValueError, "'y_train_r' has 3 rows but 'x_train_r' has 5 rows"),
    ({"protected_train_r": np.ones(6)}, ValueError, "'protected_train_r' has 6 rows but 'x_train_r' has 5 rows"),
    ({"y_valid_r": np.ones(1)}, ValueError, "'y_valid_r' has 1 row but 'x_valid_r' has 2 rows"),
    ({"x_train_r": np.ones((5, 3))}, ValueError,
     "'x_train_r' has 3 columns but col['features_col'] names 2 features; they must match"),
    ({"x_valid_r": np.ones((2, 1))}, ValueError, "'x_valid_r' has 1 columns but col['features_col'] names 2"),
    ({"col": {}}, ValueError, "'col' must name the feature columns under 'features_col'; it holds {}"),
    ({"col": [["a", "b"]]}, TypeError, "'col' must be a dict of column names (features_col, cat_col, cont_col), not list"),
    ({"x_train_r": np.ones(5)}, ValueError, "'x_train_r' must be two-dimensional, not 1-dimensional"),
    ({"x_train_r": [[1.0, 2.0]] * 5}, TypeError, "'x_train_r' must be a two-dimensional NumPy array, not list"),
    ({"y_train_r": None}, TypeError, "'y_train_r' must be a one-dimensional NumPy array, not NoneType"),
    ({"protected_valid_r": np.ones((2, 1))}, ValueError, "'protected_valid_r' must be one-dimensional"),
    ({"x_train_r": np.full((5, 2), "a")}, TypeError,
     "'x_train_r' holds texts but 'x_valid_r' holds numbers (<U1, float64); the training and validation features "
     "must be of one kind"),
    ({"x_valid_r": np.array([[b"a", b"b"]] * 2)}, TypeError, "'x_train_r' holds numbers but 'x_valid_r' holds texts"),
])
def test_make_repaired_dataset_refuses_parts_that_do_not_fit_before_flagging_them(change, error, text):
    args = _repair_parts(change)
    with pytest.raises(error) as info:
        make_repaired_dataset(**args)
    assert text in str(info.value)
    # nothing was made read-only: the arrays handed in are as writable as before
    for key in ("x_train_r", "y_train_r", "protected_train_r"):
        if isinstance(args[key], np.ndarray):
            assert args[key].flags.writeable


@pytest.mark.parametrize("x_train, x_valid", [
    (np.full((5, 2), "a"), np.full((2, 2), "b")),  # texts on both sides: a model of the user's may take them
    (np.full((5, 2), "a", dtype=object), np.zeros((2, 2))),  # objects may hold numbers
    (np.ones((5, 2), dtype=np.int8), np.zeros((2, 2))),
])
def test_make_repaired_dataset_takes_features_of_one_kind(x_train, x_valid):
    ds = make_repaired_dataset(**_repair_parts({"x_train_r": x_train, "x_valid_r": x_valid}))
    assert ds.x_train is x_train and ds.x_valid is x_valid


@pytest.mark.parametrize("missing", ["col", "x_train_r", "x_valid_r"])
def test_make_repaired_dataset_leaves_missing_parts_to_the_dataset(missing):
    with pytest.raises(AssertionError):
        make_repaired_dataset(**_repair_parts({missing: None}))


# ----------------------------------------------------------------------------------------------
# The resample steps


def make_dataset(n=400, seed=0, x_dtype=float):
    rng = np.random.default_rng(seed)
    x = np.column_stack([rng.integers(0, 3, n), rng.integers(0, 4, n), rng.normal(size=n)]).astype(x_dtype)
    y = rng.integers(0, 2, n)
    protected = rng.integers(0, 2, n)
    col = {"features_col": np.array(["a", "b", "c"]), "cat_col": ["a", "b"], "cont_col": ["c"]}
    return Dataset(x_train=x, y_train=y, protected_train=protected, x_valid=x[:5].copy(), y_valid=y[:5].copy(),
                   protected_valid=protected[:5].copy(), col=col, name="initial")


def level_masks(dataset):
    x = dataset.x_train
    masks = {f"{v}__a": x[:, 0] == v for v in range(3)}
    masks.update({f"{v}__b": x[:, 1] == v for v in range(4)})
    return masks


@pytest.fixture
def dataset():
    return make_dataset()


@pytest.fixture
def pipeline(dataset):
    p = FakePipeline()
    p.store.dataset = dataset
    p.store.bias_params = BP
    p.store.segment_labels = level_masks(dataset)
    p.store.all_segment_labels = list(p.store.segment_labels) + ["1__a", "0__b"]  # labels repeat after reruns
    p.store.biased_segment_labels = ["1__a", "2__b"]
    return p


def expected_repair(dataset, masks_in_order, ratio=1, seed=4):
    """The repaired training arrays and samples, block by block, from the NumPy oracle."""
    blocks = [reference(dataset.x_train[m], dataset.y_train[m], dataset.protected_train[m], 1, 0, 1, 0, ratio, seed)
              for m in masks_in_order]
    return [np.concatenate([b[i] for b in blocks]) for i in range(3)], [b[3] for b in blocks]


def assert_repaired(pipeline, labels, ratio=1, name="ResampleBiasedSegmentsStep", keys=None):
    ds = pipeline.store.repaired_datasets[-1]
    source = pipeline.store.dataset
    masks = [pipeline.store.segment_labels[k] for k in labels]
    (x, y, p), samples = expected_repair(source, masks, ratio, pipeline.random_seed)
    for got, want in zip((ds.x_train, ds.y_train, ds.protected_train), (x, y, p)):
        assert got.dtype == want.dtype
        np.testing.assert_array_equal(got, want)
    assert ds.name == name
    assert ds.x_valid is source.x_valid and ds.y_valid is source.y_valid
    assert ds.protected_valid is source.protected_valid and ds.col is source.col
    assert ds.history[:-1] == source.history and ds.history[-1][0] == ds.id
    indx = pipeline.store.resampling_indx
    assert list(indx) == list(dict.fromkeys(keys if keys is not None else labels))
    for key, want in zip(keys if keys is not None else labels, samples):
        for g, w in zip(indx[key], want):
            np.testing.assert_array_equal(g, w)


def run(step, pipeline):
    assert step.execute(pipeline.log, pipeline) is None


def test_biased_step_resamples_the_flagged_segments(pipeline):
    step = ResampleBiasedSegmentsStep()
    run(step, pipeline)
    assert_repaired(pipeline, ["1__a", "2__b"])
    assert pipeline.store.thresholds == [("ResampleBiasedSegmentsStep", "ratio_resample", 1)]
    assert pipeline.store.tags == ["Repair - Resample biased groups"]
    # the list is read afresh at every run: a new identification changes what a rerun resamples
    assert step.feature_list is None
    pipeline.store.biased_segment_labels = ["0__b"]
    run(step, pipeline)
    assert len(pipeline.store.repaired_datasets) == 2
    assert_repaired(pipeline, ["0__b"])
    assert [t[0] for t in pipeline.store.thresholds] == ["ResampleBiasedSegmentsStep"] * 2


def test_unbiased_step_takes_labels_in_order_of_first_appearance(pipeline):
    run(ResampleUnbiasedSegmentsStep(ratio_resample=0.5), pipeline)
    assert_repaired(pipeline, ["0__a", "2__a", "0__b", "1__b", "3__b"], ratio=0.5, name="ResampleUnbiasedSegmentsStep")
    assert pipeline.store.tags == ["Repair - Resample unbiased groups"]
    assert pipeline.store.thresholds == [("ResampleUnbiasedSegmentsStep", "ratio_resample", 0.5)]


def test_a_given_list_is_kept_and_overlapping_segments_repeat_rows(pipeline):
    labels = ["2__a", "1__b", "2__a"]
    step = ResampleUnbiasedSegmentsStep(feature_list=labels)
    pipeline.random_seed = 17
    run(step, pipeline)
    assert step.feature_list is labels
    assert_repaired(pipeline, labels, name="ResampleUnbiasedSegmentsStep")
    assert len(pipeline.store.repaired_datasets[-1].x_train) > len(pipeline.store.dataset.x_train) * 0.5


UNBIASED_LIST_MESSAGE = (
    "failed to retrieve a list of all segment labels from pipeline.store.all_segment_labels and a list of biased "
    "segments from pipeline.store.biased_segment_labels during step ResampleUnbiasedSegmentsStep")


@pytest.mark.parametrize("step_class, missing, message", [
    (ResampleBiasedSegmentsStep, "biased_segment_labels",
     "failed to retrieve a list of biased segments from pipeline.store.biased_segment_labels during step "
     "ResampleBiasedSegmentsStep"),
    (ResampleUnbiasedSegmentsStep, "all_segment_labels", UNBIASED_LIST_MESSAGE),
    (ResampleUnbiasedSegmentsStep, "biased_segment_labels", UNBIASED_LIST_MESSAGE),
])
def test_missing_label_list_is_logged_and_the_step_returns(pipeline, caplog, step_class, missing, message):
    store = Store()
    for key in ("dataset", "bias_params", "segment_labels", "all_segment_labels", "biased_segment_labels"):
        if key != missing:
            setattr(store, key, getattr(pipeline.store, key))
    pipeline.store = store
    with caplog.at_level(logging.ERROR):
        run(step_class(), pipeline)
    record = caplog.records[-1]
    assert record.getMessage() == message and record.levelno == logging.ERROR
    assert record.exc_info and record.exc_info[0] is AttributeError
    assert len(store.thresholds) == 1 and len(store.tags) == 1
    assert store.get("repaired_datasets", None) is None and store.get("resampling_indx", None) is None


@pytest.mark.parametrize("step, message", [
    (ResampleBiasedSegmentsStep(feature_list=["nope", "1__a"]), BIASED_MASK_MESSAGE),
    (ResampleUnbiasedSegmentsStep(feature_list=["nope", "1__a"]), UNBIASED_MASK_MESSAGE),
])
def test_label_without_mask_is_logged_and_skipped(pipeline, caplog, step, message):
    with caplog.at_level(logging.ERROR):
        run(step, pipeline)
    [record] = [r for r in caplog.records if r.levelno == logging.ERROR]
    assert record.getMessage() == message and record.exc_info[0] is KeyError
    assert_repaired(pipeline, ["1__a"], name=type(step).__name__)


def test_no_segment_map_and_nothing_resampled_raise_value_error(pipeline, caplog):
    del pipeline.store._db["segment_labels"]
    with caplog.at_level(logging.ERROR):
        with pytest.raises(ValueError, match="no segment to resample"):
            run(ResampleBiasedSegmentsStep(), pipeline)
    assert [r.exc_info[0] for r in caplog.records if r.levelno == logging.ERROR] == [AttributeError] * 2
    assert pipeline.store.get("repaired_datasets", None) is None
    assert pipeline.store.tags == ["Repair - Resample biased groups"]


def test_every_segment_flagged_leaves_the_unbiased_step_nothing(pipeline):
    pipeline.store.biased_segment_labels = list(pipeline.store.all_segment_labels)
    with pytest.raises(ValueError):
        run(ResampleUnbiasedSegmentsStep(), pipeline)
    assert pipeline.store.get("resampling_indx", None) is None


@pytest.mark.parametrize("make_step", [
    lambda m: ResampleBiasedSegmentsStep(feature_list=["bad"]),
    lambda m: ResampleUnbiasedSegmentsStep(feature_list=["bad"]),
])
@pytest.mark.parametrize("length", [399, 401])
def test_mask_of_wrong_length_raises(pipeline, make_step, length):
    mask = np.ones(length, dtype=bool)
    pipeline.store.segment_labels = {"bad": mask}
    with pytest.raises(ValueError) as info:
        run(make_step(mask), pipeline)
    assert str(info.value) == (f"Cannot resample segment 'bad': its mask has {length} entries, but the training "
                               "dataset has 400 rows")
    assert pipeline.store.get("repaired_datasets", None) is None


@pytest.mark.parametrize("lengths", [[399], [401, 0], [0]])
def test_custom_masks_of_another_length_are_left_out_with_a_warning(pipeline, dataset, caplog, lengths):
    masks = {f"m{i}": np.ones(n, dtype=bool) for i, n in enumerate(lengths)}
    masks["fits"] = dataset.x_train[:, 2] > 0
    with caplog.at_level(logging.WARNING):
        run(ResampleCustomSegmentsStep(segment_masks=masks), pipeline)
    warnings = [r for r in caplog.records if r.levelno == logging.WARNING]
    assert [r.getMessage() for r in warnings] == [
        "Length of mask for segment is shorter than the length of the training dataset"] * len(lengths)
    assert list(pipeline.store.resampling_indx) == ["fits"]
    assert len(pipeline.store.repaired_datasets) == 1


def test_custom_masks_that_all_differ_in_length_leave_no_dataset(pipeline, caplog):
    with caplog.at_level(logging.WARNING):
        run(ResampleCustomSegmentsStep(segment_masks={"short": np.ones(3, dtype=bool)}), pipeline)
    assert pipeline.store.get("repaired_datasets", None) is None
    assert pipeline.store.tags == ["Repair - Resample user-defined groups"]


def test_custom_step_with_one_mask_equals_resample_group(pipeline, dataset):
    mask = dataset.x_train[:, 2] > 0
    run(ResampleCustomSegmentsStep(ratio_resample=0, segment_masks={"positive c": mask}), pipeline)
    ds = pipeline.store.repaired_datasets[0]
    got = (ds.x_train, ds.y_train, ds.protected_train, pipeline.store.resampling_indx["positive c"])
    assert_same_result(got, resample_group(dataset.x_train[mask], dataset.y_train[mask],
                                           dataset.protected_train[mask], 1, 0, 1, 0, 0, 4))
    assert ds.name == "ResampleCustomSegmentsStep"
    assert pipeline.store.tags == ["Repair - Resample user-defined groups"]
    assert pipeline.store.thresholds == [("ResampleCustomSegmentsStep", "ratio_resample", 0)]


def test_custom_step_masks_as_lists_and_in_mapping_order(pipeline, dataset):
    masks = {"b": (dataset.x_train[:, 1] == 2).tolist(), "a": dataset.x_train[:, 0] == 0}
    run(ResampleCustomSegmentsStep(segment_masks=masks), pipeline)
    pipeline.store.segment_labels = {k: np.asarray(v) for k, v in masks.items()}
    assert_repaired(pipeline, ["b", "a"], name="ResampleCustomSegmentsStep")


# A mask of each kind, made from a boolean mask over the training rows; a kind that is no boolean
# mask is refused (error, what the message says was given), the others resample the rows that the
# boolean mask selects.
MASK_KINDS = [
    ("0/1 integers", lambda m: m.astype(np.int64), TypeError, "an array of int64"),
    ("0/1 integers in a list", lambda m: m.astype(np.int64).tolist(), TypeError, "an array of int64"),
    ("floats", lambda m: m.astype(np.float64), TypeError, "an array of float64"),
    ("texts", lambda m: np.where(m, "yes", "no"), TypeError, "an array of <U3"),
    ("booleans as objects", lambda m: m.astype(object), TypeError, "an array of object"),
    ("no mask", lambda m: None, TypeError, "NoneType"),
    ("one column of booleans", lambda m: m[:, None], ValueError, "an array of shape (400, 1)"),
    ("boolean list", lambda m: m.tolist(), None, None),
    ("boolean array", lambda m: m, None, None),
    ("boolean Series", lambda m: pd.Series(m), None, None),
]


def mask_in_place(where, pipeline, dataset, make):
    """The step that takes a mask of the kind `make` makes where `where` says, the name of that mask
    in the step's error, and the labels it resamples (their boolean masks in segment_labels)."""
    store = pipeline.store
    if where == "custom":
        good, chosen = dataset.x_train[:, 0] == 1, dataset.x_train[:, 2] > 0
        store.segment_labels = {"fits": good, "m": chosen}
        step = ResampleCustomSegmentsStep(segment_masks={"fits": good, "m": make(chosen)})
        return step, "segment_masks['m']", ["fits", "m"]
    if where == "biased":
        step, label, labels = ResampleBiasedSegmentsStep(), "2__b", ["1__a", "2__b"]
    else:
        step, label, labels = ResampleUnbiasedSegmentsStep(feature_list=["0__a", "1__b"]), "1__b", ["0__a", "1__b"]
    store.segment_labels = dict(store.segment_labels, **{label: make(store.segment_labels[label])})
    return step, f"pipeline.store.segment_labels['{label}']", labels


@pytest.mark.parametrize("where", ["custom", "biased", "unbiased"])
@pytest.mark.parametrize("kind, make, error, given", MASK_KINDS, ids=[k[0] for k in MASK_KINDS])
def test_masks_that_are_no_boolean_masks_are_refused_before_anything_is_drawn(pipeline, dataset, where, kind, make,
                                                                              error, given):
    bool_masks = dict(level_masks(dataset), fits=dataset.x_train[:, 0] == 1, m=dataset.x_train[:, 2] > 0)
    step, name, labels = mask_in_place(where, pipeline, dataset, make)
    if error is None:
        run(step, pipeline)
        pipeline.store.segment_labels = {label: bool_masks[label] for label in labels}
        assert_repaired(pipeline, labels, name=type(step).__name__)
        return
    with pytest.raises(error) as info:
        run(step, pipeline)
    assert str(info.value) == f"'{name}' must be a boolean array or a list of booleans, not {given}"
    for key in ("thresholds", "tags", "repaired_datasets", "resampling_indx"):
        assert pipeline.store.get(key, None) is None


def test_a_repair_with_an_integer_mask_fails_its_run_and_repairs_nothing(dataset, caplog):
    data_store = Store()
    data_store.dataset, data_store.bias_params, data_store.repaired_datasets = dataset, BP, []
    flagged = (dataset.x_train[:, 1] == 2).astype(int)  # a mask written as 0/1 integers
    repair = RepairResamplePipeline(steps=[ResampleCustomSegmentsStep(1, {"m": flagged})],
                                    store=Store(parent_store=data_store), project=StubProject(), record_to_db=False)
    with caplog.at_level(logging.ERROR):
        repair.run()
    assert repair.state == PipelineState.FAILED
    errors = [r for r in caplog.records if r.levelno == logging.ERROR]
    assert errors[0].getMessage() == "Execution failed."
    assert errors[1].exc_info[0] is TypeError
    assert str(errors[1].exc_info[1]) == ("'segment_masks['m']' must be a boolean array or a list of booleans, not an "
                                          "array of int64")
    assert data_store.repaired_datasets == [] and repair.store.get("resampling_indx", None) is None
    assert repair.store.get("thresholds", None) is None


def test_custom_step_without_masks(pipeline):
    run(ResampleCustomSegmentsStep(segment_masks={}), pipeline)
    assert pipeline.store.thresholds == [("ResampleCustomSegmentsStep", "ratio_resample", 1)]
    assert pipeline.store.tags == ["Repair - Resample user-defined groups"]
    assert pipeline.store.get("repaired_datasets", None) is None
    assert pipeline.store.get("resampling_indx", None) is None


@pytest.mark.parametrize("step, seed, error, text", [
    (ResampleBiasedSegmentsStep(ratio_resample=float("inf")), 4, ValueError,
     "'ratio_resample' must be a finite number, not inf"),
    (ResampleUnbiasedSegmentsStep(ratio_resample=float("nan")), 4, ValueError,
     "'ratio_resample' must be a finite number, not nan"),
    (ResampleBiasedSegmentsStep(), 4.0, ValueError, "'random_seed' must be None or a whole number in [0, 4294967295], "
                                                    "not 4.0"),
    (ResampleCustomSegmentsStep(ratio_resample="1", segment_masks={}), 4, TypeError, "not str"),
    (ResampleBiasedSegmentsStep(), -5, ValueError, "'random_seed' must be None or a whole number"),
    (ResampleCustomSegmentsStep(segment_masks=None), 4, AttributeError,
     "'segment_masks' must be a dict of boolean masks, not NoneType"),
    (ResampleCustomSegmentsStep(segment_masks=[True, False]), 4, AttributeError, "not list"),
    (ResampleBiasedSegmentsStep(feature_list="0__a"), 4, TypeError,
     "'feature_list' must be None or a list of segment labels, not str"),
])
def test_step_settings_are_refused_before_the_run_records_anything(pipeline, step, seed, error, text):
    pipeline.random_seed = seed
    pipeline.store.biased_segment_labels = ["0__a"]
    with pytest.raises(error) as info:
        run(step, pipeline)
    assert text in str(info.value)
    for key in ("thresholds", "tags", "repaired_datasets", "resampling_indx"):
        assert pipeline.store.get(key, None) is None


def test_lists_land_up_the_store_chain_and_reruns_resample_the_original(pipeline):
    parent = pipeline.store
    parent.repaired_datasets, parent.thresholds, parent.tags = [], [("X", "y", 1)], ["data pipeline"]
    child = FakePipeline(store=Store(parent_store=parent))
    step = ResampleBiasedSegmentsStep()
    run(step, child)
    run(step, child)
    assert len(parent.repaired_datasets) == 2
    for ds in parent.repaired_datasets:
        assert ds.history[:-1] == parent.dataset.history  # both derive from the store's dataset
    assert len(parent.thresholds) == 3 and parent.tags[1:] == ["Repair - Resample biased groups"] * 2
    assert "resampling_indx" in child.store._db and "resampling_indx" not in parent._db
    assert "repaired_datasets" not in child.store._db


def test_object_features_take_numpy_route(pipeline):
    pipeline.store.dataset = make_dataset(x_dtype=object)
    pipeline.store.segment_labels = level_masks(pipeline.store.dataset)
    run(ResampleBiasedSegmentsStep(), pipeline)
    assert pipeline.store.repaired_datasets[-1].x_train.dtype == object
    assert_repaired(pipeline, ["1__a", "2__b"])


def test_missing_dataset_or_seed_fails_the_step(pipeline):
    del pipeline.store._db["bias_params"]
    with pytest.raises(AttributeError):
        run(ResampleBiasedSegmentsStep(), pipeline)
    pipeline.store.bias_params = BP

    class NoSeed:
        store = pipeline.store
        add_tag = FakePipeline.add_tag

    with pytest.raises(AttributeError):
        ResampleBiasedSegmentsStep().execute(pipeline.log, NoSeed())


def test_execute_takes_extra_keywords(pipeline):
    assert ResampleBiasedSegmentsStep().execute(pipeline.log, pipeline, extra=1) is None
    assert steps.ResampleBiasedSegmentsStep.execute.__annotations__ == {"return": None}
