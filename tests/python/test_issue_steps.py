"""The bias issue detection steps: ProfilerStep, ProtectedStatsStep, TargetLeakageStep and
DemographicLeakageStep."""
import json
import math
import pickle
import warnings

import numpy as np
import pandas as pd
import pytest

from quelvo_core import BiasParams, Store
from quelvo_core.pipelines import steps
from quelvo_core.pipelines.steps import (
    DemographicLeakageStep,
    ProfilerStep,
    ProtectedStatsStep,
    TargetLeakageStep,
)
from stubs import FakePipeline


class Data:
    """A dataset as the steps read it (the arrays are used exactly as given)."""

    def __init__(self, x, y=None, protected=None, names=None):
        x = np.asarray(x) if not isinstance(x, np.ndarray) else x
        n = len(x)
        self.x_train = x
        self.y_train = np.zeros(n, dtype=np.int64) if y is None else y
        self.protected_train = np.zeros(n, dtype=np.int64) if protected is None else protected
        self.names = np.array([f"f{i}" for i in range(x.shape[1])]) if names is None else names

    def get_dataset_column_names(self):
        return self.names


def make_pipeline(data, segments, bias=None, bias_params=None):
    p = FakePipeline()
    p.store.dataset = data
    p.store.segment_labels = segments
    if bias is not None:
        p.store.segment_bias_metrics = bias
    p.store.bias_params = bias_params or BiasParams("sex", 1, 0, 1, 0)
    return p


def run(step, pipeline):
    step.execute(pipeline.log, pipeline)
    return pipeline.store


def rows_mask(n, rows):
    mask = np.zeros(n, dtype=bool)
    mask[list(rows)] = True
    return mask


def same(a, b):
    """Equality with NaN equal to NaN, through tuples and lists."""
    if isinstance(a, (tuple, list)) and isinstance(b, (tuple, list)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    try:
        if math.isnan(a) and math.isnan(b):
            return True
    except TypeError:
        pass
    return a == b


def mean_of(values):
    """A descriptive metric giving preset statistics: values[len(column)]."""
    return lambda column: values[len(column)]


# ============================================================================ declarations

PROTECTED_STATS_DOC = (
    " Calculate stats for unprivileged vs. privileged groups\n\n"
    "            - calculate samples for positive/negative outcome split by group\n"
    "                    - calculate difference unprivileged - privileged\n"
    "            - calculate correlation between each feature and predicted\n"
    "                    - split by privileged vs. unprivileged\n"
    "                    - calculate difference\n"
    "            - calculate correlation between bias feature and feature of interest\n\n"
    "            - exclude groups with too few users\n\n"
    "            - add thresholds for what constitues an issue\n\n"
    "            - assign rank\n\n"
    "        Outputs 3 JSON & 3 dataframes with the following:\n"
    "            - 1) group, privileged: positive: volume, negative: volume; unprivileged: positive: volume,"
    " negative: volume, difference, issue_label\n"
    "            - 2) group, feature, privilege: correlation, unprivilege: correlation, difference, issue_label,"
    " rank_difference\n"
    "            - 3) group, feature, protected_feature, correlation (should be modul), issue_label,"
    " rank_correlation\n"
    "        Additional output:\n"
    "            - List of issues: segment, issue, features (related to that issue)\n"
    "                              6 types of potential issues:\n"
    "                                - low group volume\n"
    "                                - sample size\n"
    "                                - sample skew\n"
    "                                - limited features\n"
    "                                - correlation\n"
    "                                - proxy\n"
    "        Parameters:\n"
    "        :param sampling_threshold:\n"
    "        :default: 80\n\n"
    "        :param: skew_threshold\n"
    "        :default: 0.2\n\n"
    "        :param: correlation_threshold\n"
    "        :default: 0.2\n\n"
    "        :param: proxy_threshold\n"
    "        :default: 0.5\n\n"
    "        :param: group_threshold\n"
    "        :definition: how many rows should be in the group so that it doesn't get deleted\n"
    "        :default: 1000\n\n"
    "        "
)


def leakage_doc(what, threshold):
    lines = [
        f" Step to assess if there is {what} data leakage by looking at whether the features",
        f"        used by the model are highly correlated to the {what} feature",
        "        Output (dataframe & json)",
        "            - metric value",
        "            - issue",
        "",
        "        Parameters:",
        "        :param issue_metric:",
        "        :default: np.corrcoef",
        "",
        f"        :param: {threshold}",
        "        :default: 0.9",
        "",
        "        ",
    ]
    return "\n".join(lines)


def test_docstrings():
    assert ProtectedStatsStep.__doc__ == PROTECTED_STATS_DOC
    assert TargetLeakageStep.__doc__ == leakage_doc("target", "issue_threshold")
    assert DemographicLeakageStep.__doc__ == leakage_doc("demographic", "issue_thresholdr")
    assert len(TargetLeakageStep.__doc__.split("\n")) == 14


class MyLeakage(TargetLeakageStep):
    pass


def test_positional_settings_and_subclassing():
    s = ProtectedStatsStep(1, 2, 3, 4, 5, 6)
    assert (s.sampling_threshold, s.skew_threshold, s.limited_features_threshold, s.correlation_threshold,
            s.proxy_threshold, s.group_threshold) == (1, 2, 3, 4, 5, 6)
    t = TargetLeakageStep(len, 0.5, 10)
    assert (t.issue_metric, t.issue_threshold, t.group_threshold) == (len, 0.5, 10)
    assert DemographicLeakageStep().issue_metric is np.corrcoef

    clone = pickle.loads(pickle.dumps(MyLeakage(issue_threshold=0.3)))
    assert type(clone) is MyLeakage and clone.issue_threshold == 0.3 and clone.issue_metric is np.corrcoef
    with pytest.raises(TypeError, match="unexpected keyword argument 'extra'"):
        ProtectedStatsStep().execute(None, None, extra=1)


# ============================================================================ ProfilerStep

@pytest.mark.parametrize("s,a,index,ranking,comparison", [
    (1.15, 1.0, 114, 14, "within_avg_interval"),  # 114.99999999999999 truncated
    (3.3, 3.0, 109, 9, "within_avg_interval"),
    (1.2, 1.0, 120, 20, "within_avg_interval"),
    (1.21, 1.0, 121, 21, "above_average"),
    (0.8, 1.0, 80, 20, "within_avg_interval"),
    (0.79, 1.0, 79, 21, "below_average"),
    (-0.255, 1.0, -25, 125, "below_average"),  # toward zero, not -26
    (0.05, 0, 150, 50, "above_average"),  # divisor 0.1
    (0, 0, 100, 0, "within_avg_interval"),
])
def test_feature_index(s, a, index, ranking, comparison):
    p = make_pipeline(Data(np.zeros((2, 1))), {"seg": np.array([True, False])}, {})
    store = run(ProfilerStep(descriptive_metric=mean_of({1: s, 2: a}), group_threshold=0), p)
    row = store.profiler_dataframe_clean.iloc[0]
    assert (row.feature_segment_index, row.feature_index_ranking, row.comparison_with_average) == (
        index, ranking, comparison)
    assert (row.feature_segment_statistic, row.feature_all_statistic) == (s, a)


@pytest.mark.parametrize("s,a", [(math.nan, 1.0), (1.0, math.nan), (math.inf, 1.0), (1.0, -math.inf), (1e308, -1e308)])
def test_undefined_index_leaves_the_row_without_index_rank_and_class(s, a):
    p = make_pipeline(Data(np.zeros((2, 2))), {"seg": np.array([True, False])}, {"seg": 0.5})
    values = {1: s, 2: a}
    calls = []

    def metric(column):
        calls.append(len(column))
        return values[len(column)] if len(calls) <= 2 else {1: 2.0, 2: 1.0}[len(column)]

    store = run(ProfilerStep(descriptive_metric=metric, group_threshold=0), p)
    df = store.profiler_dataframe_clean.sort_values("feature_name")
    bad, good = df.iloc[0], df.iloc[1]
    assert math.isnan(bad.feature_segment_index) and math.isnan(bad.feature_index_ranking)
    assert pd.isna(bad.comparison_with_average) and math.isnan(bad.rank_index)
    assert (good.feature_segment_index, good.rank_index, good.comparison_with_average) == (200, 1.0, "above_average")
    # Segment statistic first, then the whole column, for every pair in order.
    assert calls == [1, 2, 1, 2]


def small_profile_pipeline(bias=None):
    x = np.array([[1, 10], [2, 10], [3, 20], [4, 20], [5, 30], [6, 30]])
    segments = {np.int64(7): rows_mask(6, [0, 1, 2]), "b__x": rows_mask(6, [3, 4, 5])}
    return make_pipeline(Data(x), segments, {np.int64(7): 0.3, "b__x": 0.1, "zz": 0.5} if bias is None else bias)


def test_profile_tables_and_json_texts():
    store = run(ProfilerStep(group_threshold=3), small_profile_pipeline())
    # The label only the bias values hold makes the integer columns floating (133.0, 3.0).
    assert store.profiler_json == (
        '{"columns":["segment","feature_name","feature_all_statistic","feature_segment_statistic",'
        '"feature_segment_index","feature_index_ranking","comparison_with_average","group_volume","rank_index",'
        '"equal_opp_diff","limited_features_issue"],"index":[3,2,1,0],"data":['
        '["b__x","f1",20.0,26.6666666667,133.0,33.0,"above_average",3.0,2.0,0.1,"no_issue"],'
        '["b__x","f0",3.5,5.0,142.0,42.0,"above_average",3.0,1.0,0.1,"no_issue"],'
        '[7,"f1",20.0,13.3333333333,66.0,34.0,"below_average",3.0,2.0,0.3,"limited_features_issue"],'
        '[7,"f0",3.5,2.0,57.0,43.0,"below_average",3.0,1.0,0.3,"limited_features_issue"]]}')
    records = json.loads(store.profiler_json_top5)
    assert [(r["segment"], r["feature_name"]) for r in records] == [(7, "f0"), (7, "f1"), ("b__x", "f0"),
                                                                    ("b__x", "f1")]
    assert all(len(r) == 11 for r in records)
    assert store.profiler_json_top5.startswith(
        '[{"segment":7,"feature_name":"f0","feature_all_statistic":3.5,"feature_segment_statistic":2.0,'
        '"feature_segment_index":57.0,"feature_index_ranking":43.0,"comparison_with_average":"below_average",'
        '"group_volume":3.0,"rank_index":1.0,"equal_opp_diff":0.3,"limited_features_issue":"limited_features_issue"}')
    top = store.profiler_dataframe_top5
    assert list(top.columns) == ["segment", "feature_name", "feature_segment_statistic", "feature_segment_index",
                                 "comparison_with_average", "group_volume"]
    assert list(top.index) == [0, 1, 2, 3]
    assert store.profiler_dataframe_clean.segment.iloc[2] == 7
    for key in ("entropy_segment_failed", "relative_entropy_segment_failed"):
        assert store.get(key, None) is None


def test_profile_keeps_integer_columns_without_bias_only_labels():
    store = run(ProfilerStep(group_threshold=3), small_profile_pipeline({np.int64(7): 0.3}))
    df = store.profiler_dataframe_clean
    assert df.feature_segment_index.dtype == np.int64 and df.group_volume.dtype == np.int64
    assert '"b__x","f1",20.0,26.6666666667,133,33,"above_average",3,2.0,null,"no_issue"' in store.profiler_json


def test_profile_without_bias_values_has_a_missing_bias_column():
    store = run(ProfilerStep(group_threshold=0), small_profile_pipeline({}))
    df = store.profiler_dataframe_clean
    assert len(df) == 4 and df.equal_opp_diff.isna().all()
    assert (df.limited_features_issue == "no_issue").all()


def test_empty_segment_map_gives_empty_tables():
    p = make_pipeline(None, {}, {})
    store = run(ProfilerStep(), p)
    assert json.loads(store.profiler_json) == {"columns": [
        "segment", "feature_name", "feature_all_statistic", "feature_segment_statistic", "feature_segment_index",
        "feature_index_ranking", "comparison_with_average", "group_volume", "rank_index", "equal_opp_diff",
        "limited_features_issue"], "index": [], "data": []}
    assert store.profiler_json_top5 == "[]"
    assert [r[0] for r in store.thresholds] == ["ProfilerStep"] * 4


def test_ranks_ties_and_the_top_five():
    # Seven features; in the segment their means give rankings 30, 30, 10, 5, 5, 5, 5 (ties).
    whole = np.array([1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0])
    seg = np.array([1.3, 0.7, 1.1, 1.05, 0.95, 1.05, 1.05])
    x = np.vstack([seg, 2 * whole - seg])
    p = make_pipeline(Data(x), {"s": np.array([True, False])}, {"s": 0.0})
    store = run(ProfilerStep(group_threshold=1), p)
    df = store.profiler_dataframe_clean.sort_index()
    assert list(df.rank_index) == [1.5, 1.5, 3.0, 5.5, 5.5, 5.5, 5.5]
    # Ties keep feature order: clean is sorted by rank descending, stably.
    assert list(store.profiler_dataframe_clean.feature_name) == ["f3", "f4", "f5", "f6", "f2", "f0", "f1"]
    assert list(store.profiler_dataframe_top5.feature_name) == ["f0", "f1", "f2", "f3", "f4"]


@pytest.mark.parametrize("volume,present", [(5, True), (4, False)])
def test_group_threshold_is_inclusive(volume, present):
    p = make_pipeline(Data(np.arange(10.0).reshape(10, 1)), {"s": rows_mask(10, range(volume))}, {"s": 0.1})
    store = run(ProfilerStep(group_threshold=5), p)
    assert (len(store.profiler_dataframe_clean) == 1) is present
    assert (len(json.loads(store.profiler_json_top5)) == 1) is present


@pytest.mark.parametrize("index_threshold,comparisons", [
    (math.inf, ["within_avg_interval"] * 4),  # the interval around 100 holds every index
    (-math.inf, ["above_average"] * 4),       # its upper bound lies below every index
    (-50, ["above_average"] * 4),
    (0, ["above_average", "above_average", "below_average", "below_average"]),
])
def test_profile_index_thresholds_of_any_size(index_threshold, comparisons):
    store = run(ProfilerStep(index_threshold=index_threshold, group_threshold=-3), small_profile_pipeline())
    df = store.profiler_dataframe_clean
    assert list(df.comparison_with_average) == comparisons
    assert len(set(df.segment)) == 2  # a group_threshold below 0 keeps every segment


def test_limited_features_test_is_strict():
    segments = {"eq": rows_mask(4, [0, 1]), "above": rows_mask(4, [2, 3]), "none": rows_mask(4, [1, 2])}
    p = make_pipeline(Data(np.arange(4.0).reshape(4, 1)), segments, {"eq": 0.2, "above": 0.2000001})
    df = run(ProfilerStep(group_threshold=0), p).profiler_dataframe_clean.set_index("segment")
    assert df.limited_features_issue.to_dict() == {"eq": "no_issue", "above": "limited_features_issue",
                                                   "none": "no_issue"}
    assert math.isnan(df.equal_opp_diff["none"])


def test_profiler_threshold_records_and_reruns():
    p = small_profile_pipeline()
    parent = Store()
    parent.thresholds = [("Other", "x", 1)]
    p.store = Store(parent)
    p.store.segment_labels = small_profile_pipeline().store.segment_labels
    p.store.dataset = small_profile_pipeline().store.dataset
    p.store.segment_bias_metrics = {}
    metric = mean_of({3: 1.0, 6: 1.0})
    step = ProfilerStep(descriptive_metric=metric, index_threshold=5, limited_features_threshold=0.1,
                        group_threshold=2)
    run(step, p)
    run(step, p)
    records = [("ProfilerStep", "descriptive_metric", metric), ("ProfilerStep", "index_threshold", 5),
               ("ProfilerStep", "limited_features_threshold", 0.1), ("ProfilerStep", "group_threshold", 2)]
    assert parent.thresholds == [("Other", "x", 1)] + records * 2
    assert "thresholds" not in vars(p.store).get("_entries", {})


def test_missing_bias_values_fail_after_the_threshold_records():
    p = small_profile_pipeline()
    del p.store.segment_bias_metrics
    with pytest.raises(AttributeError):
        run(ProfilerStep(), p)
    assert len(p.store.thresholds) == 4 and p.store.get("profiler_json", None) is None


def test_entropy_failures_are_recorded():
    # Texts make SciPy's entropy fail; the statistic (len) does not mind them.
    x = np.array([["a", 1.0], ["b", 2.0], ["c", 3.0]], dtype=object)
    segments = {"s1": np.array([True, True, False]), "s2": np.array([False, True, True])}
    store = run(ProfilerStep(descriptive_metric=len, group_threshold=0), make_pipeline(Data(x), segments, {}))
    pairs = [("s1", "f0"), ("s1", "f1"), ("s2", "f0"), ("s2", "f1")]
    assert store.entropy_segment_failed == pairs and store.relative_entropy_segment_failed == pairs
    assert list(store.profiler_dataframe_clean.feature_segment_statistic) == [2, 2, 2, 2]
    # A later run without failures leaves the lists of the earlier one.
    store.dataset = Data(np.array([[1.0, 2.0], [2.0, 1.0], [3.0, 3.0]]))
    run(ProfilerStep(group_threshold=0), FakePipeline(store))
    assert store.entropy_segment_failed == pairs


def test_relative_entropy_uses_the_latest_segment_entropy(monkeypatch):
    calls = []

    def entropy(column):
        calls.append(list(column))
        if min(column) < 0:
            raise ValueError("negative")
        return 1.0

    monkeypatch.setattr(steps, "entropy", entropy)
    x = np.array([[10.0, 1.0], [-20.0, 2.0], [30.0, 3.0]])
    segments = {"s1": np.array([True, True, False]), "s2": np.array([False, True, True])}
    store = run(ProfilerStep(group_threshold=0), make_pipeline(Data(x), segments, {}))
    assert store.entropy_segment_failed == [("s1", "f0"), ("s2", "f0")]
    # (s1, f0) has no segment entropy before it; (s2, f0) divides the one of (s1, f1), which is
    # fine, by the whole column's entropy, which fails.
    assert store.relative_entropy_segment_failed == [("s1", "f0"), ("s2", "f0")]
    assert calls == [[10.0, -20.0], [1.0, 2.0], [1.0, 2.0, 3.0], [-20.0, 30.0], [10.0, -20.0, 30.0],
                     [2.0, 3.0], [1.0, 2.0, 3.0]]


def test_entropy_follows_the_floating_point_policy():
    # A segment column summing to zero makes entropy divide by zero.
    x = np.array([[1.0], [-1.0], [2.0]])
    p = make_pipeline(Data(x), {"zero": np.array([True, True, False])}, {})
    with np.errstate(divide="raise"):
        store = run(ProfilerStep(group_threshold=0), p)
    assert store.entropy_segment_failed == [("zero", "f0")]
    p2 = make_pipeline(Data(x), {"zero": np.array([True, True, False])}, {})
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        store2 = run(ProfilerStep(group_threshold=0), p2)
    assert store2.get("entropy_segment_failed", None) is None
    assert store2.profiler_json == store.profiler_json


# ---------------------------------------------------------------- native statistics against NumPy

def boundary_lengths():
    return [1, 7, 8, 9, 127, 128, 129, 1000, 8191, 8192, 8193, 20001]


@pytest.mark.parametrize("dtype", [np.float64, np.int64, np.int32, np.uint8, np.bool_])
def test_profile_statistics_are_numpys_means(dtype):
    rng = np.random.default_rng(3)
    n = 20001
    values = rng.standard_normal((n, 3)) * np.exp(rng.standard_normal((n, 3)) * 4)
    if dtype is np.bool_:
        x = values > 0
    elif np.issubdtype(dtype, np.integer):
        info = np.iinfo(dtype)
        x = np.clip(values * 1e3, info.min, info.max).astype(dtype)
        if dtype is np.int64:
            x[:, 2] = np.clip(values[:, 2] * 1e15, -9e18, 9e18).astype(np.int64)  # large: float64 sums round
    else:
        x = values
    segments = {f"first{k}": np.arange(n) < k for k in boundary_lengths()}
    segments["odd"] = np.arange(n) % 2 == 1
    store = run(ProfilerStep(group_threshold=0), make_pipeline(Data(x), segments, {}))
    df = store.profiler_dataframe_clean
    for label, mask in segments.items():
        for i in range(3):
            row = df[(df.segment == label) & (df.feature_name == f"f{i}")].iloc[0]
            assert row.feature_segment_statistic == np.mean(x[mask][:, i]), (label, i)
            assert row.feature_all_statistic == np.mean(x[:, i])


def test_profile_means_of_an_unaligned_array():
    # NumPy reduces a column of an unaligned array through its buffer, in chunks.
    rng = np.random.default_rng(4)
    values = rng.standard_normal((20001, 2)) * np.exp(rng.standard_normal((20001, 2)) * 4)
    buffer = np.zeros(values.nbytes + 1, np.uint8)
    x = np.ndarray(values.shape, dtype=np.float64, buffer=buffer, offset=1)
    x[...] = values
    assert not x.flags.aligned
    df = run(ProfilerStep(group_threshold=0),
             make_pipeline(Data(x), {"all": np.ones(len(x), bool)}, {})).profiler_dataframe_clean
    for i in range(2):
        assert df.feature_all_statistic[i] == np.mean(x[:, i])


def test_profile_means_follow_numpys_buffer_size():
    i = np.arange(20005, dtype=np.int64)
    x = (((i * 7919) % 2001 - 1000) * (np.int64(1) << (i % 50))).reshape(-1, 1)
    old = np.getbufsize()
    try:
        for size in (8192, 4096):
            np.setbufsize(size)
            df = run(ProfilerStep(group_threshold=0),
                     make_pipeline(Data(x), {"all": np.ones(len(x), bool)}, {})).profiler_dataframe_clean
            assert df.feature_all_statistic.iloc[0] == np.mean(x[:, 0])
    finally:
        np.setbufsize(old)


# ============================================================================ ProtectedStatsStep

def cells_data(priv_pos, priv_neg, unpriv_pos, unpriv_neg, extra=0):
    y = [1] * priv_pos + [0] * priv_neg + [1] * unpriv_pos + [0] * unpriv_neg + [2] * extra
    p = [1] * (priv_pos + priv_neg) + [0] * (unpriv_pos + unpriv_neg) + [1] * extra
    n = len(y)
    return Data(np.arange(n, dtype=float).reshape(n, 1), np.array(y), np.array(p))


@pytest.mark.parametrize("cells,settings,labels", [
    ((30, 30, 20, 20), {}, ("no_issue", "no_issue", "no_issue")),  # U 40, P 60: score exactly 80
    ((31, 30, 20, 19), {}, ("no_issue", "low_unpriv_sample", "no_issue")),  # 39 / 61: 78
    ((20, 19, 30, 31), {}, ("no_issue", "low_priv_sample", "no_issue")),
    ((5, 0, 5, 5), {}, ("missing_sample",) * 3),
    ((5, 5, 5, 5), {"sampling_threshold": 101}, ("no_issue", "low_unpriv_sample", "no_issue")),
    ((2, 2, 3, 1), {}, ("no_issue", "no_issue", "skewed_priv_sample")),  # 0.75 against 0.5
    ((3, 1, 2, 2), {}, ("no_issue", "no_issue", "skewed_unpriv_sample")),
    ((5, 5, 7, 3), {}, ("no_issue", "no_issue", "no_issue")),  # 0.7 - 0.5 just below 0.2
    ((7, 3, 9, 1), {}, ("no_issue", "no_issue", "skewed_priv_sample")),  # 0.9 - 0.7 just above
    # thresholds beyond every score: no group is too small, or the first test always holds
    ((31, 30, 20, 19), {"sampling_threshold": -math.inf}, ("no_issue", "no_issue", "no_issue")),
    ((31, 30, 20, 19), {"sampling_threshold": -5}, ("no_issue", "no_issue", "no_issue")),
    ((30, 30, 20, 20), {"sampling_threshold": math.inf}, ("no_issue", "low_unpriv_sample", "no_issue")),
    ((5, 5, 5, 5), {"skew_threshold": -math.inf}, ("no_issue", "no_issue", "skewed_priv_sample")),
    ((5, 5, 5, 5), {"skew_threshold": -0.1}, ("no_issue", "no_issue", "skewed_priv_sample")),
    ((7, 3, 9, 1), {"skew_threshold": math.inf}, ("no_issue", "no_issue", "no_issue")),
])
def test_sampling_labels(cells, settings, labels):
    p = make_pipeline(cells_data(*cells), {"s": np.ones(sum(cells), bool)}, {})
    store = run(ProtectedStatsStep(group_threshold=0, **settings), p)
    row = store.sampling_dataframe_clean.iloc[0]
    assert tuple(row[["vol_priv_pos", "vol_priv_neg", "vol_unpriv_pos", "vol_unpriv_neg"]]) == cells
    assert (row.sample_issue1, row.sample_issue2, row.sample_issue3) == labels


def test_rows_outside_both_groups_count_in_the_volume_only():
    p = make_pipeline(cells_data(2, 2, 2, 2, extra=3), {"s": np.ones(11, bool)}, {})
    row = run(ProtectedStatsStep(group_threshold=0), p).sampling_dataframe_clean.iloc[0]
    assert (row.vol_priv_pos, row.group_volume) == (2, 11)


def issue_fixture():
    """Segments built to show every kind of finding (see the expectations below).

    Features zeta, alpha, mid; settings: correlation_threshold 2.5 (only NaN differences are
    issues), proxy_threshold 0.99, group_threshold 10.
    """
    rows = []  # (segment, zeta, alpha, mid, y, p)

    def add(seg, priv, unpriv):
        for values in priv:
            rows.append((seg,) + values[:3] + (values[3], 1))
        for values in unpriv:
            rows.append((seg,) + values[:3] + (values[3], 0))

    # A: U 3 against P 9 (low_unpriv_sample); zeta and alpha constant among the unprivileged.
    add("A", [(z, 10 - z, m, y) for z, m, y in zip(range(1, 10), [2, 5, 1, 7, 3, 8, 4, 6, 9],
                                                       [1, 1, 1, 1, 1, 0, 0, 0, 0])],
        [(5, 3, m, y) for m, y in zip([1, 2, 3], [1, 1, 0])])
    # 3: four rows (low volume); zeta is the protected value (proxy); zeta and mid constant in a group.
    add(3, [(1, 1, 4, 1), (1, 2, 4, 0)], [(0, 2, 1, 1), (0, 1, 2, 0)])
    # C: no unprivileged row with a negative label.
    varied = [(1, 5, 2), (2, 3, 2), (3, 4, 3), (4, 1, 1), (5, 2, 5)]
    varied_u = [(2, 1, 3), (1, 5, 1), (4, 2, 1), (3, 4, 2), (5, 3, 4)]
    add("C", [v + (y,) for v, y in zip(varied, [1, 1, 0, 0, 1])], [v + (1,) for v in varied_u])
    # D: balanced, no finding.
    add("D", [v + (y,) for v, y in zip(varied, [1, 0, 1, 0, 1])], [v + (y,) for v, y in zip(varied_u, [1, 0, 0, 1, 1])])
    # S: positive shares 0.8 (privileged) against 0.4.
    add("S", [v + (y,) for v, y in zip(varied, [1, 1, 1, 1, 0])], [v + (y,) for v, y in zip(varied_u, [1, 1, 0, 0, 0])])
    seg = [r[0] for r in rows]
    x = np.array([r[1:4] for r in rows], dtype=np.int64)
    data = Data(x, np.array([r[4] for r in rows]), np.array([r[5] for r in rows]),
                names=np.array(["zeta", "alpha", "mid"]))
    segments = {label: np.array([s == label for s in seg]) for label in ["A", np.int64(3), "C", "D", "S"]}
    bias = {"A": 0.1, np.int64(3): 0.9, "D": 0.2, "E": 0.5, "S": -0.7}
    return make_pipeline(data, segments, bias)


ISSUE_STEP = dict(correlation_threshold=2.5, proxy_threshold=0.99, group_threshold=10)


def test_issue_table_and_summary():
    store = run(ProtectedStatsStep(**ISSUE_STEP), issue_fixture())
    assert store.nr_issues_tested == 6
    assert store.sampling_json == (
        '{"columns":["segment","vol_priv_pos","vol_priv_neg","vol_unpriv_pos","vol_unpriv_neg","sample_issue1",'
        '"sample_issue2","sample_issue3","group_volume"],"index":[0,2,3,4],"data":['
        '["A",5,4,2,1,"no_issue","low_unpriv_sample","no_issue",12],'
        '["C",3,2,5,0,"missing_sample","missing_sample","missing_sample",10],'
        '["D",3,2,3,2,"no_issue","no_issue","no_issue",10],'
        '["S",4,1,2,3,"no_issue","no_issue","skewed_unpriv_sample",10]]}')
    issues = json.loads(store.issues_json)
    assert issues["columns"] == ["segment", "issue", "features"]
    assert issues["data"] == [
        [3, "correlation_issue", ["zeta", "mid"]], [3, "limited_features_issue", None],
        [3, "low_volume_group", None], [3, "proxy_issue", ["zeta"]], [3, None, None],
        ["A", "correlation_issue", ["zeta", "alpha"]], ["A", "low_unpriv_sample", None],
        ["C", "correlation_issue", ["zeta", "alpha", "mid"]], ["C", "missing_sample", None],
        ["D", None, None],
        ["E", "limited_features_issue", None],
        ["S", "skewed_unpriv_sample", None], ["S", None, None]]
    assert len(set(issues["index"])) == 13
    assert list(store.issues_dataframe_final.index) == issues["index"]
    assert store.issues__summary_json == (
        '[{"issue":"correlation_issue","features":"alpha","segments":["A"]},'
        '{"issue":"correlation_issue","features":"zeta","segments":["A"]},'
        '{"issue":"limited_features_issue","features":"N\\/A","segments":["E"]},'
        '{"issue":"low_unpriv_sample","features":"N\\/A","segments":["A"]},'
        '{"issue":"skewed_unpriv_sample","features":"N\\/A","segments":["S"]},'
        '{"issue":"low_volume_group","features":null,"segments":[3]},'
        '{"issue":"missing_sample","features":null,"segments":["C"]}]')
    summary = store.issues_summary
    assert list(summary.columns) == ["issue", "features", "segments"]
    assert list(summary.index) == [0, 1, 2, 3, 4, 0, 1]
    assert type(summary.segments.iloc[5][0]) is np.int64


def test_proxy_and_correlation_tables():
    store = run(ProtectedStatsStep(**ISSUE_STEP), issue_fixture())
    proxy = store.proxy_dataframe_clean
    assert list(proxy.columns) == ["segment", "feature_name", "correlation", "proxy_issue", "group_volume",
                                   "rank_proxy"]
    assert 3 not in list(proxy.segment)  # below group_threshold
    assert list(proxy.segment.unique()) == ["A", "C", "D", "S"]
    a = proxy[proxy.segment == "A"]
    assert list(a.rank_proxy) == sorted(a.rank_proxy) and a.correlation.iloc[-1] == a.correlation.min()
    corr = store.corr_dataframe_clean
    assert list(corr.columns) == ["segment", "feature_name", "corr_privileged", "corr_unprivileged",
                                  "correlation_difference", "correlation_issue", "group_volume", "rank_corr_diff"]
    assert list(corr.segment.unique()) == ["S", "D", "C", "A"]
    a = corr[corr.segment == "A"]
    assert list(a.feature_name) == ["mid", "zeta", "alpha"] and a.rank_corr_diff.isna().tolist() == [False, True, True]
    assert list(a.correlation_issue) == ["no_issue", "correlation_issue", "correlation_issue"]
    c = corr[corr.segment == "C"]
    assert c.corr_unprivileged.isna().all() and (c.correlation_issue == "correlation_issue").all()
    d = json.loads(store.corr_json)
    assert d["index"] == list(corr.index) and d["columns"] == list(corr.columns)


@pytest.mark.parametrize("settings,proxy,correlation,limited", [
    # every finite correlation above -inf is a proxy; NaN passes no threshold
    (dict(proxy_threshold=-math.inf, limited_features_threshold=-math.inf), "finite", "nan", "not nan"),
    (dict(proxy_threshold=math.inf, limited_features_threshold=math.inf), "none", "nan", "none"),
    # no difference lies below -inf: all are correlation issues; below inf all finite ones
    (dict(correlation_threshold=-math.inf, limited_features_threshold=-1), "none", "all", "not nan"),
    (dict(correlation_threshold=math.inf, limited_features_threshold=-math.inf), "none", "nan", "not nan"),
])
def test_stats_thresholds_beyond_every_value(settings, proxy, correlation, limited):
    store = run(ProtectedStatsStep(**(ISSUE_STEP | dict(proxy_threshold=2.0, group_threshold=-1) | settings)),
                issue_fixture())
    expected = {"finite": lambda v: ~np.isnan(v), "none": lambda v: np.zeros(len(v), bool),
                "nan": np.isnan, "all": lambda v: np.ones(len(v), bool), "not nan": lambda v: ~np.isnan(v)}
    table = store.proxy_dataframe_clean
    assert list(table.proxy_issue == "proxy_issue") == list(expected[proxy](table.correlation.to_numpy()))
    table = store.corr_dataframe_clean
    assert list(table.correlation_issue == "correlation_issue") == list(
        expected[correlation](table.correlation_difference.to_numpy()))
    assert len(set(table.segment)) == 5  # a group_threshold below 0 keeps every segment, the 4-row one too
    issues = store.issues_dataframe_final
    bias = pd.Series({"A": 0.1, 3: 0.9, "D": 0.2, "E": 0.5, "S": -0.7, "C": math.nan})
    flagged = set(issues[issues.issue == "limited_features_issue"].segment)
    assert flagged == set(bias.index[expected[limited](bias.to_numpy())])


def test_mixed_labels_order_and_exact_thresholds():
    rng = np.random.default_rng(1)
    n = 60
    x = np.column_stack([rng.normal(size=n), rng.normal(size=n)])
    p = rng.integers(0, 2, n)
    y = rng.integers(0, 2, n)
    segments = {np.int64(0): np.arange(n) < 30, np.int64(1): np.arange(n) >= 30, "name": np.ones(n, bool)}
    pipe = make_pipeline(Data(x, y, p), segments, {})
    store = run(ProtectedStatsStep(group_threshold=0), pipe)
    assert list(store.proxy_dataframe_clean.segment.unique()) == [0, 1, "name"]
    assert list(store.corr_dataframe_clean.segment.unique()) == ["name", 1, 0]
    # Thresholds equal to a measured value: the proxy test is strict, the correlation test is not.
    first = store.proxy_dataframe_clean.iloc[0]
    diff = store.corr_dataframe_clean.iloc[0]
    store = run(ProtectedStatsStep(group_threshold=0, proxy_threshold=abs(first.correlation),
                                   correlation_threshold=diff.correlation_difference), pipe)
    assert store.proxy_dataframe_clean.loc[first.name, "proxy_issue"] == "no_issue"
    assert store.corr_dataframe_clean.loc[diff.name, "correlation_issue"] == "correlation_issue"


def test_degenerate_segments_give_nan_without_error():
    x = np.array([[1.0, 2.0], [2.0, 2.0], [3.0, 2.0], [4.0, 2.0]])
    p = np.array([1, 1, 0, 0])
    segments = {"empty": np.zeros(4, bool), "one": rows_mask(4, [0]), "same_group": rows_mask(4, [0, 1]),
                "all": np.ones(4, bool)}
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        store = run(ProtectedStatsStep(group_threshold=0), make_pipeline(Data(x, np.array([1, 0, 1, 0]), p),
                                                                          segments, {}))
    assert caught == []
    proxy = store.proxy_dataframe_clean.set_index(["segment", "feature_name"])
    assert proxy.correlation.isna().tolist() == [False, True, True, True, True, True, True, True]
    assert (proxy.proxy_issue[proxy.correlation.isna()] == "no_issue").all()
    corr = store.corr_dataframe_clean
    assert corr[corr.segment != "all"].correlation_difference.isna().all()
    assert (corr[corr.segment != "all"].correlation_issue == "correlation_issue").all()
    assert list(store.sampling_dataframe_clean.group_volume) == [0, 1, 2, 4]


def test_empty_map_and_empty_bias_values():
    store = run(ProtectedStatsStep(), make_pipeline(None, {}, {}))
    assert json.loads(store.sampling_json) == {"columns": [
        "segment", "vol_priv_pos", "vol_priv_neg", "vol_unpriv_pos", "vol_unpriv_neg", "sample_issue1",
        "sample_issue2", "sample_issue3", "group_volume"], "index": [], "data": []}
    assert json.loads(store.proxy_json)["data"] == [] and json.loads(store.corr_json)["data"] == []
    assert store.issues__summary_json == "[]" and len(store.issues_summary) == 0
    assert len(store.thresholds) == 6


def test_protected_stats_writes_all_or_nothing():
    p = issue_fixture()
    del p.store.segment_bias_metrics
    with pytest.raises(AttributeError):
        run(ProtectedStatsStep(**ISSUE_STEP), p)
    for key in ("nr_issues_tested", "sampling_json", "issues_summary", "issues__summary_json"):
        assert p.store.get(key, None) is None
    step = ProtectedStatsStep(3, 0.1, 0.4, 0.5, 0.6, 7)
    p.store.segment_bias_metrics = {}
    run(step, p)
    assert p.store.thresholds[6:] == [("ProtectedStatsStep", "group_threshold", 7),
                                      ("ProtectedStatsStep", "sampling_threshold", 3),
                                      ("ProtectedStatsStep", "skew_threshold", 0.1),
                                      ("ProtectedStatsStep", "correlation_threshold", 0.5),
                                      ("ProtectedStatsStep", "limited_features_threshold", 0.4),
                                      ("ProtectedStatsStep", "proxy_threshold", 0.6)]
    assert len(p.store.thresholds) == 12


def test_wrong_mask_length_raises_numpys_error():
    p = make_pipeline(cells_data(2, 2, 2, 2), {"s": np.ones(5, bool)}, {})
    with pytest.raises(IndexError):
        run(ProtectedStatsStep(), p)


# ============================================================================ native against NumPy

class Plain(np.ndarray):
    """A subclass: the steps then leave every computation to NumPy."""


def random_inputs(seed, dtype, n):
    rng = np.random.default_rng(seed)
    cols = [rng.integers(0, 4, n), rng.integers(-3, 3, n), rng.normal(0, 1, n) * 10.0 ** rng.integers(-3, 6),
            np.full(n, 0.1), rng.integers(0, 10 ** 6, n)]
    x = np.column_stack(cols)
    if dtype is not None:
        x = x.round().astype(dtype) if np.issubdtype(dtype, np.integer) else x.astype(dtype)
    y = rng.integers(0, 2, n)
    p = rng.integers(0, 2, n)
    segments = {np.int64(0): x[:, 0] == 0, "b": x[:, 0] == 1, np.int64(2): (x[:, 0] >= 2).tolist(),
                "empty": np.zeros(n, bool), "one": np.arange(n) == 3, "p_only": p == 1}
    return x, y, p, segments


def all_results(x, y, p, segments, library):
    mean = (lambda c: np.mean(c)) if library else np.mean
    cc = (lambda a, b: np.corrcoef(a, b)) if library else np.corrcoef
    pipe = make_pipeline(Data(x, y, p), segments, {np.int64(0): 0.3, "b": np.nan, "zz": 0.5})
    out = {}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        run(ProfilerStep(descriptive_metric=mean, group_threshold=50), pipe)
        out.update(prof=pipe.store.profiler_json, top=pipe.store.profiler_json_top5)
        if library:
            pipe.store.dataset = Data(x.view(Plain), y, p)
        run(ProtectedStatsStep(group_threshold=50), pipe)
        pipe.store.dataset = Data(x, y, p)
        for key in ("sampling_json", "issues_json", "issues__summary_json", "proxy_dataframe_clean",
                    "corr_dataframe_clean"):
            out[key] = getattr(pipe.store, key)
        run(TargetLeakageStep(issue_metric=cc, issue_threshold=0.01), pipe)
        run(DemographicLeakageStep(issue_metric=cc, issue_threshold=0.01), pipe)
        out.update(target=pipe.store.target_leakage_data, demographic=pipe.store.demographic_leakage_data,
                   summary=pipe.store.issues_summary)
    return out


@pytest.mark.parametrize("dtype,n", [(np.int64, 3000), (None, 3000), (np.float32, 500), (np.int32, 20000),
                                     (np.uint8, 300), (np.bool_, 200)])
def test_native_results_equal_library_results(dtype, n):
    x, y, p, segments = random_inputs(n, dtype, n)
    native, library = all_results(x, y, p, segments, False), all_results(x, y, p, segments, True)
    for key in ("prof", "top", "sampling_json", "issues_json", "issues__summary_json"):
        assert native[key] == library[key], key
    for key in ("proxy_dataframe_clean", "corr_dataframe_clean"):
        a, b = native[key], library[key]
        assert list(a.index) == list(b.index)
        for c in a.columns:
            if a[c].dtype == np.float64:
                np.testing.assert_allclose(a[c], b[c], rtol=0, atol=1e-12)
                assert (a[c].isna() == b[c].isna()).all()
            else:
                assert a[c].tolist() == b[c].tolist()
    for key in ("target", "demographic", "summary"):
        assert len(native[key]) == len(library[key])
        for r1, r2 in zip(native[key], library[key]):
            assert r1[:2] == r2[:2] and r1[3:] == r2[3:] and type(r1[2]) is type(r2[2]) is np.float64
            assert same(r1[2], r2[2]) or abs(r1[2] - r2[2]) < 1e-12


def test_identical_columns_tie():
    rng = np.random.default_rng(7)
    a = rng.normal(size=500)
    x = np.column_stack([a, rng.normal(size=500), a])
    y = (a + rng.normal(size=500) > 0).astype(int)
    p = rng.integers(0, 2, 500)
    pipe = make_pipeline(Data(x, y, p), {"s": np.ones(500, bool)}, {})
    store = run(ProtectedStatsStep(group_threshold=0), pipe)
    proxy = store.proxy_dataframe_clean.set_index("feature_name")
    assert proxy.correlation["f0"] == proxy.correlation["f2"]
    assert proxy.rank_proxy["f0"] == proxy.rank_proxy["f2"] and proxy.rank_proxy["f0"] % 1 == 0.5
    run(TargetLeakageStep(), pipe)
    values = [r[2] for r in pipe.store.target_leakage_data]
    assert values[0] == values[2]


def test_columns_equal_on_the_segment_tie():
    # f0 and f2 hold the same whole numbers on the segment's rows; f2 has a fraction on the one
    # row outside it. np.corrcoef sees equal columns, so their values, and ranks, are equal.
    rng = np.random.default_rng(5)
    a = rng.integers(0, 5, 300).astype(float)
    x = np.column_stack([a, rng.normal(size=300), a])
    x[-1, 2] = 0.5
    y = (a + rng.normal(size=300) > 2).astype(int)
    p = rng.integers(0, 2, 300)
    pipe = make_pipeline(Data(x, y, p), {"s": np.arange(300) < 299}, {})
    store = run(ProtectedStatsStep(group_threshold=0), pipe)
    proxy = store.proxy_dataframe_clean.set_index("feature_name")
    assert proxy.correlation["f0"] == proxy.correlation["f2"] and proxy.rank_proxy["f0"] == proxy.rank_proxy["f2"]
    corr = store.corr_dataframe_clean.set_index("feature_name")
    for column in ("corr_privileged", "corr_unprivileged", "rank_corr_diff"):
        assert corr[column]["f0"] == corr[column]["f2"], column
    for step in (TargetLeakageStep(), DemographicLeakageStep()):
        pipe.store.target_leakage_issues = []
        run(step, pipe)
    for key in ("target_leakage_data", "demographic_leakage_data"):
        values = [r[2] for r in getattr(pipe.store, key)]
        assert values[0] == values[2], key


def test_strict_floating_point_policy_is_left_to_numpy():
    x = np.array([[1.0, 5.0], [2.0, 5.0], [3.0, 5.0]])
    pipe = make_pipeline(Data(x, np.array([0, 1, 1]), np.array([0, 1, 1])), {"s": np.ones(3, bool)}, {})
    with np.errstate(invalid="raise"), pytest.raises(FloatingPointError):
        run(TargetLeakageStep(), pipe)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning):
            run(TargetLeakageStep(), pipe)
    # An error filter for NumPy's ComplexWarning alone (scikit-learn's threaded estimators can
    # leave one behind) is no such policy: the kernels compute, and nothing warns.
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        warnings.filterwarnings("error", category=np.exceptions.ComplexWarning)
        run(TargetLeakageStep(), pipe)
    assert caught == []
    assert math.isnan(pipe.store.target_leakage_data[1][2])


# ============================================================================ leakage steps

def leakage_pipeline(n=10, segments=None):
    rng = np.random.default_rng(0)
    x = np.column_stack([np.arange(n), rng.normal(size=n), np.full(n, 3.0)])
    y = (np.arange(n) >= n // 3).astype(int)
    p = (np.arange(n) < n // 2).astype(int)
    return make_pipeline(Data(x, y, p), segments or {"s": np.ones(n, bool)})


def fixed_metric(values):
    """A metric returning [[1, v], [v, 1]] with the next value, recording its arguments."""
    calls = []

    def metric(a, b):
        calls.append((a.copy(), b.copy()))
        v = values[len(calls) - 1]
        return [[1.0, v], [v, 1.0]]

    metric.calls = calls
    return metric


def test_leakage_records_thresholds_and_tags():
    pipe = leakage_pipeline()
    metric = fixed_metric([0.9, -0.95, 0.91, 0.0, 0.3, math.nan])
    step = TargetLeakageStep(issue_metric=metric, group_threshold=5)
    run(step, pipe)
    store = pipe.store
    assert store.target_leakage_data == [("s", "f0", 0.9, "no_issue", 10, "no_issue"),
                                         ("s", "f1", -0.95, "target_leakage_issue", 10, "no_issue"),
                                         ("s", "f2", 0.91, "target_leakage_issue", 10, "no_issue")]
    assert store.target_leakage_issues == store.target_leakage_data[1:]
    x = store.dataset.x_train
    assert [len(a) for a, _ in metric.calls] == [10, 10, 10]
    np.testing.assert_array_equal(metric.calls[1][0], x[:, 1])
    np.testing.assert_array_equal(metric.calls[1][1], store.dataset.y_train)
    run(step, pipe)
    assert store.target_leakage_data[0][2] == 0.0 and math.isnan(store.target_leakage_data[2][2])
    assert store.thresholds == [("TargetLeakageStep", "group_threshold", 5),
                                ("TargetLeakageStep", "issue_threshold", 0.9),
                                ("TargetLeakageStep", "issue_metric", metric)] * 2
    assert store.tags == ["Identify Data Leakage - Target leakage"] * 2


@pytest.mark.parametrize("volume,label", [(1000, "low_volume_group"), (1001, "no_issue"), (0, "low_volume_group")])
def test_leakage_group_volume(volume, label):
    pipe = leakage_pipeline(1001, {np.int64(4): np.arange(1001) < volume})
    pipe.store.target_leakage_issues = []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        run(DemographicLeakageStep(), pipe)
    records = pipe.store.demographic_leakage_data
    assert [r[4:] for r in records] == [(volume, label)] * 3
    assert type(records[0][0]) is np.int64
    assert math.isnan(records[2][2]) and records[2][3] == "no_issue"  # constant feature


@pytest.mark.parametrize("issue_threshold,group_threshold,issues,volume_label", [
    (math.inf, 1000, [], "low_volume_group"),            # no measure lies above it
    (-math.inf, -1, ["f0", "f1"], "no_issue"),          # every measure but NaN does; no segment is small
    (-0.5, 0, ["f0", "f1"], "no_issue"),
])
def test_leakage_thresholds_beyond_every_value(issue_threshold, group_threshold, issues, volume_label):
    pipe = leakage_pipeline()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the constant feature f2 has no correlation
        run(TargetLeakageStep(issue_threshold=issue_threshold, group_threshold=group_threshold), pipe)
    records = pipe.store.target_leakage_data
    assert [r[1] for r in pipe.store.target_leakage_issues] == issues
    assert math.isnan(records[2][2]) and records[2][3] == "no_issue"
    assert {r[5] for r in records} == {volume_label}


def test_demographic_summary_joins_both_issue_lists():
    pipe = leakage_pipeline(segments={"a": np.ones(10, bool), "b": np.arange(10) < 6})
    run(TargetLeakageStep(issue_threshold=0.5), pipe)
    run(DemographicLeakageStep(issue_threshold=0.5), pipe)
    store = pipe.store
    assert store.target_leakage_issues and store.demographic_leakage_issues
    assert store.issues_summary == store.target_leakage_issues + store.demographic_leakage_issues
    assert all(r[3] == "demograhic_leakage_issue" for r in store.demographic_leakage_issues)
    assert store.tags == ["Identify Data Leakage - Target leakage", "Identify Data Leakage - Demographic leakage"]


def test_demographic_step_alone_fails_after_writing_its_lists():
    pipe = leakage_pipeline()
    pipe.store.issues_summary = "before"
    with pytest.raises(AttributeError):
        run(DemographicLeakageStep(), pipe)
    assert len(pipe.store.demographic_leakage_data) == 3 and pipe.store.issues_summary == "before"


def test_failing_metric_keeps_the_earlier_lists():
    pipe = leakage_pipeline()
    run(TargetLeakageStep(), pipe)
    before = pipe.store.target_leakage_data
    with pytest.raises(TypeError):
        run(TargetLeakageStep(issue_metric=lambda a, b: 0.5), pipe)
    assert pipe.store.target_leakage_data is before


def test_empty_map_needs_no_dataset():
    pipe = make_pipeline(None, {})
    del pipe.store.dataset
    run(TargetLeakageStep(), pipe)
    assert pipe.store.target_leakage_data == [] and pipe.store.target_leakage_issues == []
    del pipe.store.segment_labels
    with pytest.raises(AttributeError):
        run(TargetLeakageStep(), pipe)
    assert len(pipe.store.thresholds) == 6 and len(pipe.store.tags) == 2


def test_steps_run_in_a_pipeline(qc):
    pipe = leakage_pipeline(segments={"a": np.ones(10, bool), np.int64(2): np.arange(10) < 6})
    pipe.store.segment_bias_metrics = {"a": 0.5}
    pipeline = qc.Pipeline(steps=[ProfilerStep(group_threshold=0), ProtectedStatsStep(group_threshold=0),
                                  TargetLeakageStep(), DemographicLeakageStep()],
                           store=pipe.store, record_to_db=False)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        pipeline.run()
    assert pipeline.state == qc.PipelineState.COMPLETE
    assert isinstance(pipe.store.issues_summary, list)
    assert isinstance(json.loads(pipe.store.issues__summary_json), list)
    assert pipe.store.profiler_dataframe_clean.shape == (6, 11)
