"""The exploratory pipeline and its distribution distances (quelvo_core.pipelines.eda_pipeline)."""
import logging
import math
import pickle

import numpy as np
import pandas as pd
import pytest
from scipy.stats import ks_2samp

import quelvo_core as qc
from quelvo_core import eda_decisiontree
from quelvo_core.pipeline import PipelineState
from quelvo_core.pipelines import eda_pipeline as ep
from quelvo_core.pipelines.eda_pipeline import (BiasEDAPipeline, GetEDASegmentsStep, calculate_hellinger_distance,
                                                calculate_subset_distance_dist, hellinger_distance)
from quelvo_core.simple_dataset import SimpleDataset, SimpleDatasetBuilder
from quelvo_core.store import Store

# ----------------------------------------------------------------------------------------------
# The computation as the module's documentation states it, in plain Python and NumPy.


def ref_distance(dist1, dist2):
    members = list(set(dist1) | set(dist2))
    l1, l2 = list(dist1), list(dist2)
    p = [l1.count(m) / len(l1) for m in members]
    q = [l2.count(m) / len(l2) for m in members]
    return np.sqrt(np.sum((np.sqrt(p) - np.sqrt(q)) ** 2)) / np.sqrt(2)


def ref_null(parent_dist, dist2, statistic, num_samples=1000):
    null = np.empty(num_samples)
    lp, lc = (len(parent_dist), len(dist2)) if len(parent_dist) > len(dist2) else (len(dist2), len(parent_dist))
    cond_index = [i < lc for i in range(lp)]
    for i in range(num_samples):
        np.random.shuffle(cond_index)
        null[i] = statistic(parent_dist, parent_dist[cond_index])
    return null


def ref_test(dist1, dist2):
    d = ref_distance(dist1, dist2)
    null = ref_null(dist1, dist2, ref_distance)
    return d, np.sum(null >= d) / len(null)


def generator_state():
    _, key, pos, has_gauss, gauss = np.random.get_state()
    return key.tobytes(), pos, has_gauss, gauss


def outcome(seed, fn, *args):
    """(result or (error type, message), generator state after) of fn(*args) from a seeded generator."""
    np.random.seed(seed)
    try:
        result = fn(*args)
    except Exception as exc:  # noqa: BLE001 - the error itself is compared
        result = (type(exc), str(exc))
    return result, generator_state()


def same(a, b):
    if isinstance(a, tuple) and isinstance(b, tuple):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        return type(a) is type(b) and a.dtype == b.dtype and np.array_equal(a, b)
    return type(a) is type(b) and a == b


# ----------------------------------------------------------------------------------------------
# Distances


@pytest.mark.parametrize("dist1, dist2, expected", [
    ([0, 0, 0, 1], [0, 1, 1, 1], 0.3660254037844386),
    ([0, 1, 1, 1], [0, 0, 0, 1], 0.3660254037844386),
    ([0, 0, 1, 1], [2, 2, 3, 3], 1.0),
    (np.array(["a", "b", "b"]), np.array(["b", "a", "b"]), 0.0),
    ([], [], 0.0),
    ([0, 0, 0, 0, 1, 1, 1, 1], [0, 0, 0, 1], 0.18459191128251448),
    ([1, 1.0, True, 2], np.array([1, 2, 2, 2]), 0.3660254037844386),  # 1, 1.0 and True are one value
])
def test_hellinger_distance_values(dist1, dist2, expected):
    d = calculate_hellinger_distance(dist1, dist2)
    assert type(d) is np.float64 and d == expected


@pytest.mark.parametrize("dist1, dist2", [([], [1, 2]), ([1, 2], []), (np.array([], dtype=int), np.array([3]))])
def test_an_empty_sample_beside_another_divides_by_zero_before_any_draw(dist1, dist2):
    with pytest.raises(ZeroDivisionError, match="division by zero"):
        calculate_hellinger_distance(dist1, dist2)
    np.random.seed(5)
    before = generator_state()
    with pytest.raises(ZeroDivisionError):
        hellinger_distance(np.asarray(dist1), np.asarray(dist2))
    assert generator_state() == before


def test_unhashable_values_fail_as_a_set_of_them_does():
    with pytest.raises(TypeError, match="unhashable"):
        calculate_hellinger_distance([[1], [2]], [[1]])


def test_test_of_equal_samples_and_of_equal_lengths():
    np.random.seed(3)
    d, p = hellinger_distance(np.array([1, 2, 2]), np.array([2, 1, 2]))
    assert (d, p) == (0.0, 1.0) and type(p) is np.float64
    # equal lengths: every subset is the whole first sample, and the 1000 shuffles are still made
    np.random.seed(8)
    assert hellinger_distance(np.array([0, 0, 0, 1]), np.array([0, 1, 1, 1])) == (0.3660254037844386, 0.0)
    after = generator_state()
    np.random.seed(8)
    cond = [True] * 4
    for _ in range(1000):
        np.random.shuffle(cond)
    assert generator_state() == after


def test_p_value_of_four_values_out_of_eight():
    np.random.seed(0)
    d, p = hellinger_distance(np.array([0, 0, 0, 0, 1, 1, 1, 1]), np.array([0, 0, 0, 1]))
    assert d == 0.18459191128251448
    assert round(p * 1000) == p * 1000 and abs(p - 34 / 70) < 0.06


def test_no_samples_draws_nothing():
    np.random.seed(1)
    before = generator_state()
    null = calculate_subset_distance_dist(np.array([1, 2, 3]), np.array([1]), calculate_hellinger_distance, 0)
    assert null.shape == (0,) and null.dtype == np.float64
    assert generator_state() == before


def test_seeding_repeats_and_drawing_moves_on():
    a = np.arange(60) % 3
    b = a[[0, 1, 2, 3, 4, 5, 6, 9, 12, 15, 18, 21]]
    np.random.seed(21)
    first, second = hellinger_distance(a, b), hellinger_distance(a, b)
    np.random.seed(21)
    assert hellinger_distance(a, b) == first
    assert first[1] != second[1]


_RNG = np.random.default_rng(19)
_INPUTS = {
    "int64": np.array([0, 8, 16, 24, 1, 40])[_RNG.integers(0, 6, 90)],  # values that share hash slots
    "int8": _RNG.integers(-3, 3, 70).astype(np.int8),
    "bool": _RNG.random(50) < 0.3,
    "float": np.array([0.5, -0.0, 0.0, 2.0 ** 60, 1e-300, 3.25])[_RNG.integers(0, 6, 80)],
    "text": np.array(["a", "bb", "c", "a b", "é"])[_RNG.integers(0, 5, 75)],
    "object": np.array(["x", 1, 2.5, None, (1, 2), True], dtype=object)[_RNG.integers(0, 6, 66)],
    "many": _RNG.integers(0, 140, 150),
}


@pytest.mark.parametrize("kind", sorted(_INPUTS))
@pytest.mark.parametrize("seed", [0, 13, 2**32 - 1])
def test_native_results_and_draws_equal_numpys(kind, seed):
    """The three functions give the documented computation's results and leave NumPy's global
    generator exactly where its own shuffles would."""
    a = _INPUTS[kind]
    cases = [a[: len(a) // 3], a[a != a[0]], a[:1], a]
    for b in cases:
        for mine, ref, args in [
            (calculate_hellinger_distance, ref_distance, (a, b)),
            (hellinger_distance, ref_test, (a, b)),
            (calculate_subset_distance_dist, ref_null, (a, b, calculate_hellinger_distance, 25)),
            (calculate_subset_distance_dist, ref_null, (a, list(b), calculate_hellinger_distance, 25)),
        ]:
            ref_args = args[:2] + (ref_distance,) + args[3:] if len(args) > 2 else args
            got, want = outcome(seed, mine, *args), outcome(seed, ref, *ref_args)
            assert same(got[0], want[0]) and got[1] == want[1], (mine.__name__, kind, len(b))


def test_missing_values_take_the_value_by_value_route():
    dist1, dist2 = np.array([1.0, np.nan, 2.0]), np.array([1.0])
    got = outcome(4, hellinger_distance, dist1, dist2)
    want = outcome(4, ref_test, dist1, dist2)
    assert got[1] == want[1]
    assert got[0][1] == want[0][1]  # the p-value; the distance's last bit follows the NaNs' set order


SAMPLE_WORDS = "a collection of values (a NumPy array, a list, ...), not "
SUBSETS = calculate_subset_distance_dist


@pytest.mark.parametrize("fn,args,error,message", [
    (calculate_hellinger_distance, (5, [1]), TypeError, "'dist1' must be " + SAMPLE_WORDS + "int"),
    (hellinger_distance, (np.array([1, 2]), "ab"), TypeError, "'dist2' must be " + SAMPLE_WORDS + "str"),
    # the shorter sample first: its subsets cannot be as large as the other sample
    (hellinger_distance, (np.array([1, 2]), np.array([1, 2, 2])), ValueError,
     "'dist1' must hold at least as many values as 'dist2', of which it draws subsets (2 values, 3 values)"),
    (SUBSETS, (np.array([1, 2]), np.array([1, 2, 2]), calculate_hellinger_distance), ValueError,
     "'parent_dist' must hold at least as many values as 'dist2', of which it draws subsets (2 values, 3 values)"),
    # a list cannot be selected from by a mask
    (hellinger_distance, ([1, 2, 2], [1, 2]), TypeError,
     "'dist1' must be a NumPy array or a pandas Series (its subsets are taken with a boolean mask), not list"),
    (SUBSETS, (np.arange(4), np.arange(2), "hellinger"), TypeError,
     "'distance_statistic' must be a function of two samples that returns a number, not str"),
    (SUBSETS, (np.arange(4), np.arange(2), calculate_hellinger_distance, -5), ValueError,
     "'num_samples' must be a whole number >= 0, not -5"),
    (SUBSETS, (np.arange(4), np.arange(2), calculate_hellinger_distance, math.nan), ValueError,
     "'num_samples' must be a whole number >= 0, not nan"),
])
def test_bad_samples_and_settings_are_refused_before_any_draw(fn, args, error, message):
    np.random.seed(4)
    before = generator_state()
    with pytest.raises(error) as err:
        fn(*args)
    assert str(err.value) == message
    assert generator_state() == before


def test_a_whole_float_count_of_samples_is_a_count():
    a = np.array([0, 1, 1, 0, 1])
    np.random.seed(6)
    counted = calculate_subset_distance_dist(a, a[:2], calculate_hellinger_distance, 3.0)
    np.random.seed(6)
    assert np.array_equal(counted, calculate_subset_distance_dist(a, a[:2], calculate_hellinger_distance, 3))


def test_any_statistic_is_called_on_the_shuffled_subsets():
    seen = []

    def statistic(parent, subset):
        seen.append(subset.copy())
        return float(subset.sum())

    a = np.arange(10)
    np.random.seed(2)
    null = calculate_subset_distance_dist(a, a[:3], statistic, 4)
    np.random.seed(2)
    assert np.array_equal(null, ref_null(a, a[:3], lambda p, s: float(s.sum()), 4))
    assert [len(s) for s in seen] == [3] * 4
    with pytest.raises(ValueError):  # a pair does not fit in the array of numbers
        calculate_subset_distance_dist(a, a[:3], ks_2samp, 2)


def test_module_surface():
    assert ep._SQRT2 == np.sqrt(2) and type(ep._SQRT2) is np.float64
    for name in ("calculate_hellinger_distance", "calculate_subset_distance_dist", "hellinger_distance",
                 "GetEDASegmentsStep"):
        assert not hasattr(qc, name) and not hasattr(qc.pipelines, name)
    assert ep.ks_2samp is ks_2samp and ep.QuelvoEDADecisionTree is eda_decisiontree.QuelvoEDADecisionTree
    assert pickle.loads(pickle.dumps(hellinger_distance)) is hellinger_distance


def test_the_test_calls_the_module_functions_of_the_moment(monkeypatch):
    calls = []
    monkeypatch.setattr(ep, "calculate_hellinger_distance", lambda a, b: calls.append("d") or 0.5)
    monkeypatch.setattr(ep, "calculate_subset_distance_dist",
                        lambda a, b, s: calls.append("null") or np.array([0.4, 0.5, 0.6, 0.7]))
    assert hellinger_distance(np.array([1, 2]), np.array([1])) == (0.5, 0.75)
    assert calls == ["d", "null"]


# ----------------------------------------------------------------------------------------------
# Datasets


def make_dataset(n=240, seed=7, target_categorical=True):
    """Rows whose target depends on group "a" and on age above 50; `code` holds numbers as text,
    `label` a text that is not a number."""
    rng = np.random.default_rng(seed)
    group = rng.choice(["a", "b", "c"], n)
    age = rng.integers(2, 8, n) * 10
    code = rng.integers(0, 4, n).astype(str)
    label = rng.choice(["x1", "y2"], n)
    rate = 0.2 + 0.6 * (group == "a") + 0.15 * (age > 50)
    y = (rng.random(n) < rate).astype(np.int64)
    x = np.column_stack([group, age, code, label]).astype(object)
    x[:, 1] = age  # keep the ages as numbers
    cut = [0, int(n * 0.6), int(n * 0.8), n]
    parts = [(x[cut[i]:cut[i + 1]], y[cut[i]:cut[i + 1]]) for i in range(3)]
    return SimpleDataset(x_train=parts[0][0], y_train=parts[0][1], x_valid=parts[1][0], y_valid=parts[1][1],
                         x_test=parts[2][0], y_test=parts[2][1], feature_names=["group", "age", "code", "label"],
                         categorical_features=["group", "code", "label"], continuous_features=["age"],
                         target_categorical=target_categorical)


@pytest.fixture
def dataset():
    return make_dataset()


@pytest.fixture
def eda(allowed_project):
    """BiasEDAPipeline, unrecorded, in a project that allows its runs."""

    def make(dataset, **kwargs):
        kwargs.setdefault("record_to_db", False)
        kwargs.setdefault("project", allowed_project)
        return BiasEDAPipeline(dataset, **kwargs)

    return make


def summary_equal(a, b):
    if list(a.columns) != list(b.columns) or len(a) != len(b):
        return False
    plain = ["segment", "sample_size", "distance", "pvalue"]
    return (a[plain].equals(b[plain]) and
            all(np.array_equal(x, y) for x, y in zip(a["segment_mask"], b["segment_mask"])))


def tree_summary(dataset, features, metric, min_samples, merge=True, threshold=0.05):
    """The summary the step's tree gives, grown directly on the step's table."""
    def numeric(column):
        try:
            return pd.to_numeric(column)
        except (ValueError, TypeError):
            return column

    x = pd.DataFrame({f: dataset.get_feature_column(f) for f in features}).apply(numeric)
    tree = eda_decisiontree.QuelvoEDADecisionTree(
        x, dataset.get_target_column(), categorical=[f for f in features if f in dataset.categorical_features],
        continuous=[f for f in features if f in dataset.continuous_features], threshold=threshold,
        distance_metric=metric, min_samples=min_samples)
    return tree.get_demographic_summary(merge)


# ----------------------------------------------------------------------------------------------
# Construction


@pytest.mark.parametrize("args", [(), (None,)])
def test_a_dataset_is_required_and_nothing_is_seeded(args, allowed_project):
    np.random.seed(77)
    before = generator_state()
    with pytest.raises(ValueError, match=r"^A BiasEDAPipeline object needs a Dataset\.$"):
        BiasEDAPipeline(*args, record_to_db=False, project=allowed_project)
    assert generator_state() == before


def test_settings_and_defaults(dataset, eda):
    p = eda(dataset)
    assert BiasEDAPipeline.TYPE == "EDA" and BiasEDAPipeline.__doc__ == "The Bias Exploratory Data Analysis (EDA) Pipeline"
    assert p.sensitive_features == dataset.feature_names and p.sensitive_features is not dataset.feature_names
    assert p.distance_metric is hellinger_distance
    assert (p.significance_threshold, p.min_samples, p.simplify_segments) == (0.05, 1, True)
    assert p.store.dataset is dataset and p.store.tags == ["Bias EDA pipeline"]
    assert p.model is None and not hasattr(p, "random_seed") and not hasattr(p, "metrics")
    assert p.name.startswith("EdaPipeline") and p.steps is None
    assert eda(make_dataset(target_categorical=False)).distance_metric is ks_2samp
    assert eda(dataset, sensitive_features=[]).sensitive_features == dataset.feature_names
    given = ["age", "group"]
    metric = lambda a, b: (0.0, 1.0)  # noqa: E731
    q = eda(dataset, sensitive_features=given, distance_metric=metric, significance_threshold=0.1, min_samples=5,
            simplify_segments=False)
    given.append("code")
    assert q.sensitive_features == ["age", "group"] and q.distance_metric is metric
    assert (q.significance_threshold, q.min_samples, q.simplify_segments) == (0.1, 5, False)
    store = Store()
    assert eda(dataset, store=store).store is store


def test_an_unknown_keyword_fails_in_the_base_constructor(dataset, eda):
    with pytest.raises(TypeError):
        eda(dataset, colour="red")


def pipeline_rows(db):
    with db.get_session() as session:
        return session.query(db.PipelineRecord).count()


SIMPLE_WORDS = "a SimpleDataset (build one with SimpleDatasetBuilder.from_dataframe(frame).build()), not "
NO_FEATURES = ("'sensitive_features' names no feature and the dataset has none: the exploratory search needs at "
               "least one feature to split the rows on")


def rows_of(dataset, rows):
    """The dataset cut to some of its rows, in every part."""
    return SimpleDataset(dataset.x_train[rows], dataset.y_train[rows], dataset.x_valid[rows], dataset.y_valid[rows],
                         dataset.x_test[rows], dataset.y_test[rows], dataset.feature_names,
                         dataset.categorical_features, dataset.continuous_features, dataset.target_name,
                         target_categorical=dataset.target_categorical)


def featureless(dataset):
    """The dataset's rows and target without a feature."""
    def none(x):
        return x[:, :0]

    return SimpleDataset(none(dataset.x_train), dataset.y_train, none(dataset.x_valid), dataset.y_valid,
                         none(dataset.x_test), dataset.y_test, [], [], [], dataset.target_name,
                         target_categorical=dataset.target_categorical)


@pytest.mark.parametrize("given,kwargs,error,message", [
    ("frame", {}, TypeError, "'dataset' must be " + SIMPLE_WORDS + "DataFrame"),
    ("text", {}, TypeError, "'dataset' must be " + SIMPLE_WORDS + "str"),
    ("builder", {}, TypeError, "'dataset' must be a SimpleDataset, not SimpleDatasetBuilder: call the builder's "
                               "build() to make one"),
    ("no rows", {}, ValueError, "'dataset' has no rows: the exploratory search needs at least one row to explore"),
    ("no features", dict(sensitive_features=[]), ValueError, NO_FEATURES),
    ("dataset", dict(store={}), TypeError, "'store' must be a Store, not dict"),
    ("dataset", dict(random_seed=-5), ValueError, "'random_seed' must be a whole number in [0, 4294967295], not -5"),
    ("dataset", dict(random_seed=2.5), ValueError, "'random_seed' must be a whole number in [0, 4294967295], not 2.5"),
    ("dataset", dict(sensitive_features="age"), TypeError, "'sensitive_features' must be a list of feature names, not str"),
    ("dataset", dict(sensitive_features=["age", "group", "age"]), ValueError,
     "'sensitive_features' has duplicate column names: 'age'"),
    ("repeated", {}, ValueError, "'dataset.feature_names' has duplicate column names: 'age'"),
    ("dataset", dict(distance_metric="ks"), TypeError,
     "'distance_metric' must be a function of two samples that returns (distance, p-value), not str"),
    ("dataset", dict(significance_threshold=math.nan), ValueError, "'significance_threshold' must be a number, not nan"),
    ("dataset", dict(significance_threshold="0.05"), TypeError, "'significance_threshold' must be a number, not str"),
    ("dataset", dict(min_samples=1.5), ValueError, "'min_samples' must be a whole number, not 1.5"),
    ("dataset", dict(name=13), TypeError, "'name' must be a text, not int"),
    ("dataset", dict(parent_pipeline="parent"), TypeError, "'parent_pipeline' must be a Pipeline, not str"),
])
def test_bad_arguments_are_refused_before_anything_is_written(db, allowed_project, given, kwargs, error, message):
    dataset = make_dataset()
    chosen = {"frame": pd.DataFrame({"age": [1, 2]}), "text": "data", "dataset": dataset,
              "repeated": SimpleDataset(dataset.x_train, dataset.y_train, dataset.x_valid, dataset.y_valid,
                                        dataset.x_test, dataset.y_test, ["group", "age", "code", "age"]),
              "builder": SimpleDatasetBuilder.from_dataframe(pd.DataFrame({"age": [1.0, 2, 3, 4], "y": [0, 1] * 2})),
              "no rows": rows_of(dataset, slice(0, 0)), "no features": featureless(dataset)}[given]
    store = Store()
    kwargs = {"store": store} | kwargs
    np.random.seed(3)
    before, rows = generator_state(), pipeline_rows(db)
    with pytest.raises(error) as err:
        BiasEDAPipeline(chosen, project=allowed_project, **kwargs)
    assert str(err.value) == message
    assert pipeline_rows(db) == rows and generator_state() == before and not hasattr(store, "dataset")


@pytest.mark.parametrize("kwargs,error,message", [
    (dict(sensitive_features="age"), TypeError, "'sensitive_features' must be a list of feature names, not str"),
    (dict(sensitive_features=["age", "age"]), ValueError, "'sensitive_features' has duplicate column names: 'age'"),
    (dict(distance_metric=None), TypeError,
     "'distance_metric' must be a function of two samples that returns (distance, p-value), not NoneType"),
    (dict(significance_threshold=math.nan), ValueError, "'significance_threshold' must be a number, not nan"),
    (dict(significance_threshold=None), TypeError, "'significance_threshold' must be a number, not NoneType"),
    (dict(min_samples="3"), TypeError, "'min_samples' must be a whole number, not str"),
])
def test_the_step_refuses_bad_settings(kwargs, error, message):
    with pytest.raises(error) as err:
        GetEDASegmentsStep(**kwargs)
    assert str(err.value) == message


@pytest.mark.parametrize("min_samples", [0, -1, -240])
def test_segments_of_any_size_are_a_setting_kept(dataset, eda, min_samples):
    # 0 or below: no segment is too small to grow or report
    assert GetEDASegmentsStep(min_samples=min_samples).min_samples == min_samples
    p = eda(dataset, min_samples=min_samples)
    assert p.min_samples == min_samples and p.steps is None


def test_no_size_limit_searches_as_the_tree_does(dataset, eda):
    p = eda(dataset, sensitive_features=["group", "age"], distance_metric=ks_2samp, min_samples=0)
    p.run()
    assert p.state == PipelineState.COMPLETE
    assert summary_equal(p.get_EDA_summary(), tree_summary(dataset, ["group", "age"], ks_2samp, 0))


@pytest.mark.parametrize("threshold", [1.5, -0.5, math.inf])
def test_any_significance_threshold_searches_as_the_tree_does(dataset, eda, threshold):
    # every p-value lies below 1.5 (every split differs) and none below -0.5
    p = eda(dataset, sensitive_features=["group", "age"], distance_metric=ks_2samp, significance_threshold=threshold)
    p.run()
    assert p.state == PipelineState.COMPLETE
    assert summary_equal(p.get_EDA_summary(), tree_summary(dataset, ["group", "age"], ks_2samp, 1, threshold=threshold))


def test_a_step_with_nothing_to_explore_fails_its_run_clearly(dataset, eda, caplog):
    p = eda(dataset, distance_metric=ks_2samp)
    p.sensitive_features, p.store.dataset = [], featureless(dataset)
    with caplog.at_level(logging.ERROR):
        p.run()
    assert p.state == PipelineState.FAILED and NO_FEATURES in caplog.text


def test_sensitive_features_in_an_array_are_a_list_given(dataset, eda):
    p = eda(dataset, sensitive_features=np.array(["group", "age"]), distance_metric=ks_2samp)
    p.run()
    assert p.state == PipelineState.COMPLETE
    assert summary_equal(p.get_EDA_summary(), tree_summary(dataset, ["group", "age"], ks_2samp, 1))


def test_changed_settings_fail_the_next_run_before_it_starts(dataset, eda):
    p = eda(dataset, distance_metric=ks_2samp)
    p.significance_threshold = math.nan
    with pytest.raises(ValueError, match=r"^'significance_threshold' must be a number, not nan$"):
        p.run()
    assert p.state == PipelineState.IDLE and not hasattr(p.store, "eda_summary")


def test_construction_leaves_the_global_generator_alone(dataset, eda):
    np.random.seed(5)
    before = generator_state()
    eda(dataset, random_seed=99)
    assert generator_state() == before
    with pytest.raises(ValueError):
        eda(dataset, random_seed=-1)  # as np.random.seed refuses it


# ----------------------------------------------------------------------------------------------
# Runs


def test_a_run_gives_the_summary_of_the_seeded_search(dataset, eda):
    """Constructed and run, a pipeline finds what the tree finds right after np.random.seed(13)."""
    features = ["group", "age"]
    p = eda(dataset, sensitive_features=features, min_samples=40)
    np.random.seed(1234)
    np.random.random(3)
    callers = generator_state()
    p.run()
    assert p.state == PipelineState.COMPLETE
    assert generator_state() == callers  # the caller's generator is as it was
    np.random.seed(13)
    expected = tree_summary(dataset, features, hellinger_distance, 40)
    assert len(expected) and summary_equal(p.get_EDA_summary(), expected)
    # a second run continues the pipeline's own sequence
    expected_second = tree_summary(dataset, features, hellinger_distance, 40)
    p.run()
    assert summary_equal(p.get_EDA_summary(), expected_second)


def test_other_pipelines_and_the_callers_draws_do_not_change_a_run(dataset, eda):
    features = ["group", "age"]
    first = eda(dataset, sensitive_features=features, min_samples=40)
    eda(dataset, sensitive_features=features, random_seed=4)  # constructed in between
    np.random.seed(0)
    np.random.random(10)
    other = eda(dataset, sensitive_features=features, min_samples=40, random_seed=4)
    other.run()
    first.run()
    twin = eda(dataset, sensitive_features=features, min_samples=40)
    twin.run()
    assert summary_equal(first.get_EDA_summary(), twin.get_EDA_summary())


def test_the_state_goes_back_when_a_run_fails_before_its_steps(dataset, monkeypatch, eda):
    p = eda(dataset)
    np.random.seed(6)
    before = generator_state()
    monkeypatch.setattr(BiasEDAPipeline, "init_steps", lambda self: (_ for _ in ()).throw(RuntimeError("no steps")))
    with pytest.raises(RuntimeError, match="no steps"):
        p.run()
    assert generator_state() == before


def test_runs_with_the_kolmogorov_smirnov_test_repeat(dataset, eda):
    p = eda(make_dataset(target_categorical=False), sensitive_features=["group", "age"])
    p.run()
    first = p.get_EDA_summary()
    p.run()
    assert summary_equal(first, p.get_EDA_summary())
    assert len(first) and all(len(m) == 240 for m in first["segment_mask"])
    assert summary_equal(first, tree_summary(p.store.dataset, ["group", "age"], ks_2samp, 1))


def test_summary_accessor_copies(dataset, eda):
    p = eda(dataset, distance_metric=ks_2samp)
    with pytest.raises(AttributeError) as err:
        p.get_EDA_summary()
    assert str(err.value) == "eda_summary: " + p.name + " has not run yet; its run() makes it"
    p.run()
    a, b = p.get_EDA_summary(), p.get_EDA_summary()
    assert a is not b and a is not p.store.eda_summary and summary_equal(a, p.store.eda_summary)
    a["segment"] = "changed"
    assert not (p.store.eda_summary["segment"] == "changed").any()


def test_simplify_segments_false_lists_every_valid_segment(dataset, eda):
    kept = eda(dataset, distance_metric=ks_2samp)
    every = eda(dataset, distance_metric=ks_2samp, simplify_segments=False)
    kept.run()
    every.run()
    kept_names = set(kept.get_EDA_summary()["segment"])
    every_names = set(every.get_EDA_summary()["segment"])
    assert kept_names < every_names
    assert list(every.get_EDA_summary()["distance"]) == sorted(every.get_EDA_summary()["distance"], reverse=True)


def test_a_missing_feature_fails_the_run_and_keeps_the_last_summary(dataset, caplog, eda):
    p = eda(dataset, distance_metric=ks_2samp, sensitive_features=["nope"])
    with caplog.at_level(logging.INFO):
        p.run()
    assert p.state == PipelineState.FAILED and "Execution failed." in caplog.text
    assert "Unknown feature nope in dataset." in caplog.text
    assert not hasattr(p.store, "eda_summary")
    # the caller asking for the summary learns why there is none
    with pytest.raises(AttributeError) as err:
        p.get_EDA_summary()
    assert str(err.value) == ("eda_summary: none was made, the last run of " + p.name +
                              " failed with ValueError: Unknown feature nope in dataset.")
    p.sensitive_features = ["group"]
    p.run()
    done = p.store.eda_summary
    p.sensitive_features = ["nope"]
    p.run()
    assert p.state == PipelineState.FAILED and p.store.eda_summary is done


def test_the_steps_keyword_is_replaced_at_every_run(dataset, eda):
    p = eda(dataset, distance_metric=ks_2samp, steps=["not a step"])
    p.run()
    assert p.state == PipelineState.COMPLETE
    assert [type(s) for s in p.steps] == [GetEDASegmentsStep]
    step = p.steps[0]
    assert step.sensitive_features is p.sensitive_features and step.distance_metric is ks_2samp
    p.min_samples = 50
    p.run()
    assert p.steps[0] is not step and p.steps[0].min_samples == 50


class RecordingTree:
    """Stands in for the exploratory tree: keeps what the step hands it."""
    made = []

    def __init__(self, x, y, **config):
        RecordingTree.made.append((x, y, config))
        self.merge = None

    def get_demographic_summary(self, merge_subsegments=True):
        self.merge = merge_subsegments
        return pd.DataFrame({"segment": [], "sample_size": [], "distance": [], "pvalue": [], "segment_mask": []})


def test_the_step_builds_the_table_and_the_tree_configuration(dataset, monkeypatch, caplog, eda):
    RecordingTree.made = []
    monkeypatch.setattr(eda_decisiontree, "QuelvoEDADecisionTree", RecordingTree)
    p = eda(dataset, sensitive_features=["code", "label", "age", "group"], simplify_segments=False,
            significance_threshold=0.01, min_samples=3)
    with caplog.at_level(logging.INFO):
        p.run()
    assert p.state == PipelineState.COMPLETE
    [(x, y, config)] = RecordingTree.made
    assert list(x.columns) == ["code", "label", "age", "group"] and list(x.index) == list(range(240))
    assert pd.api.types.is_numeric_dtype(x["code"]) and pd.api.types.is_numeric_dtype(x["age"])
    assert not pd.api.types.is_numeric_dtype(x["label"]) and not pd.api.types.is_numeric_dtype(x["group"])
    assert list(x["label"]) == list(dataset.get_feature_column("label"))
    assert np.array_equal(y, dataset.get_target_column())
    assert sorted(config) == ["categorical", "continuous", "distance_metric", "min_samples", "threshold"]
    assert sorted(config["categorical"]) == ["code", "group", "label"] and config["continuous"] == ["age"]
    assert (config["threshold"], config["min_samples"], config["distance_metric"]) == (0.01, 3, hellinger_distance)
    messages = [r.getMessage() for r in caplog.records]
    first = messages.index("Running target distribution segment analysis.")
    assert messages[first + 1] == "Getting segments with differing target distributions."


def test_a_step_without_features_takes_the_datasets_and_keeps_them(dataset, monkeypatch, allowed_project):
    RecordingTree.made = []
    monkeypatch.setattr(eda_decisiontree, "QuelvoEDADecisionTree", RecordingTree)
    step = GetEDASegmentsStep()
    assert step.distance_metric is ks_2samp and step.sensitive_features is None
    assert (step.significance_threshold, step.min_samples, step.simplify_segments) == (0.05, 1, True)
    host = qc.Pipeline(steps=[step], record_to_db=False, project=allowed_project)
    host.store.dataset = dataset
    host.run()
    assert step.sensitive_features is dataset.feature_names
    host.store.dataset = make_dataset(n=30)
    host.run()
    assert host.state == PipelineState.COMPLETE and step.sensitive_features is dataset.feature_names
    bare = qc.Pipeline(steps=[GetEDASegmentsStep()], record_to_db=False, project=allowed_project)
    bare.run()
    assert bare.state == PipelineState.FAILED


def test_a_step_run_without_a_dataset_fails_with_its_name(caplog, allowed_project):
    step = GetEDASegmentsStep()
    host = qc.Pipeline(steps=[step], record_to_db=False, project=allowed_project)
    with pytest.raises(AttributeError) as err:
        step.execute(host.log, host)
    assert err.value.args == ("dataset",)


# ----------------------------------------------------------------------------------------------
# Recording


def test_recorded_and_loaded_back(db, dataset):
    p = BiasEDAPipeline(dataset, sensitive_features=["group"], distance_metric=ks_2samp)
    assert p.id > 0
    with db.get_session() as session:
        record = session.get(db.PipelineRecord, p.id)
        assert record.type == "EDA"
        loaded = record.pipeline_object
    assert loaded.distance_metric is ks_2samp and loaded.sensitive_features == ["group"]
    assert loaded._random_state.get_state()[2] == np.random.RandomState(13).get_state()[2]


def test_an_unpicklable_metric_is_recorded_without_the_object(db, dataset, caplog):
    with caplog.at_level(logging.WARNING):
        p = BiasEDAPipeline(dataset, sensitive_features=["group"], distance_metric=lambda a, b: ks_2samp(a, b))
    warnings = [r for r in caplog.records if r.levelno == logging.WARNING]
    assert len(warnings) == 1 and "cannot be pickled" in warnings[0].getMessage()
    with db.get_session() as session:
        record = session.get(db.PipelineRecord, p.id)
        assert record.type == "EDA" and record.raw_pipeline is None and record.pipeline_object is None
    p.run()
    assert p.state == PipelineState.COMPLETE and len(p.get_EDA_summary())
