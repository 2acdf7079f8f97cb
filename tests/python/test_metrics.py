import math
import operator
import pickle
import warnings

import numpy as np
import pandas as pd
import pytest

import quelvo_core.metrics as metrics
from quelvo_core.metrics import (
    METRIC_LABELS,
    accuracy,
    demographic_parity,
    equal_odds_tnr,
    equal_odds_tpr,
    equal_opportunity,
    individual_fairness,
    individual_fairness_cf,
    metric_diff,
    metric_protected,
    predictions_changed,
    true_neg_rate,
    true_pos_rate,
)

BASIC = [accuracy, true_pos_rate, true_neg_rate, demographic_parity, equal_odds_tpr, equal_odds_tnr, equal_opportunity]


# --------------------------------------------------------------------------------------------
# Reference: the formulas written out with NumPy and the built-in sum.


def ref_rate(pred, label, outcome):
    correct = sum((pred == label) & (label == outcome))
    total = sum(label == outcome)
    return correct / total if total != 0 else np.nan


def ref_accuracy(pred, label):
    pred, label = np.asarray(pred), np.asarray(label)
    return round((pred == label).mean(), 2)


def ref_demographic_parity(pred, pos):
    count = sum(pred == pos)
    n = len(pred)
    return count / n if n != 0 else np.nan


def ref_value(name, pred, label, pos, neg):
    if name == "accuracy":
        return ref_accuracy(pred, label)
    if name in ("true_pos_rate", "equal_odds_tpr", "equal_opportunity"):
        return ref_rate(pred, label, pos)
    if name in ("true_neg_rate", "equal_odds_tnr"):
        return ref_rate(pred, label, neg)
    return ref_demographic_parity(pred, pos)


def ref_groups(name, kw):
    out = []
    for group in (kw["privileged"], kw["unprivileged"]):
        mask = kw["protected"] == group
        out.append(ref_value(name, kw["pred"][mask], kw["label"][mask], kw["positive_outcome_label"],
                             kw["negative_outcome_label"]))
    return out


def ref_predictions_changed(predi, predf, pos, neg):
    pos_changed = sum((predi == pos) & (predf == neg))
    neg_changed = sum((predi == neg) & (predf == pos))
    return {
        "pos_outcome_changed": pos_changed,
        "neg_outcome_changed": neg_changed,
        "all_outcome_changed": pos_changed + neg_changed,
        "count_all_pos_changed": sum(predf == pos) - sum(predi == pos),
        "count_all_neg_changed": sum(predf == neg) - sum(predi == neg),
    }


def same(a, b):
    """Equal values of the same type, NaN equal to NaN, recursing into dicts and tuples."""
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, tuple):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, float) and math.isnan(a):
        return math.isnan(b)
    return a == b


# --------------------------------------------------------------------------------------------
# A table of inputs: dtypes, label codes, NaN, empty groups, strides, scalar kinds.

_rng = np.random.default_rng(7)
_N = 41
_b01 = _rng.integers(0, 2, _N)
_l01 = _rng.integers(0, 2, _N)
_g = _rng.integers(0, 3, _N)


def _case(pred, label, protected, priv, unpriv, pos, neg):
    return dict(pred=pred, label=label, protected=protected, privileged=priv, unprivileged=unpriv,
                positive_outcome_label=pos, negative_outcome_label=neg)


def _with_nan(a, every):
    a = a.astype(float)
    a[::every] = np.nan
    return a


CASES = {
    "int64": _case(_b01, _l01, _g, 1, 0, 1, 0),
    "label codes of mixed widths": _case(_b01.astype(np.int8) + 2, _l01.astype(np.uint8) + 2, _g.astype(np.int16),
                                         np.int64(2), np.int8(0), np.uint16(3), np.int32(2)),
    "bool arrays": _case(_b01.astype(bool), _l01.astype(bool), _g == 1, True, False, True, False),
    "bool arrays, int labels": _case(_b01.astype(bool), _l01.astype(bool), _g.astype(bool), 1, 0, 1, 0),
    "floats with NaN": _case(_with_nan(_b01, 5), _with_nan(_l01, 7).astype(np.float32), _with_nan(_g, 4),
                             1.0, 0.0, 1.0, 0.0),
    "NaN group value (empty group)": _case(_b01.astype(float), _l01.astype(float), _with_nan(_g, 3), 2.0, np.nan,
                                          1.0, np.float32(0)),
    "float32 with the interpreter's floats": _case((_b01 * 0.1 + 0.1).astype(np.float32),
                                                   (_l01 * 0.1 + 0.1).astype(np.float32),
                                                   (_g * 0.1).astype(np.float32), 0.1, np.float64(0.2), 0.2, 0.1),
    "float32 with float64 scalars": _case((_b01 * 0.1 + 0.1).astype(np.float32), (_l01 * 0.1 + 0.1).astype(np.float32),
                                          (_g * 0.1).astype(np.float32), np.float64(0.1), 0.0,
                                          np.float64(0.2), np.float32(0.1)),
    "ints against floats": _case(_b01, _l01.astype(float), _g.astype(np.uint32), 1.0, 0, 1.0, 0.5),
    "int64 beyond 2**53 against a float": _case(_b01 + 2**53, _l01 + 2**53, _g, 1, 0, float(2**53), 2**53),
    "outcome labels None": _case(_b01, _l01, _g, 1, 0, None, None),
    "privileged value no row carries": _case(_b01, _l01, _g, 7, 0, 1, 0),
    "same value for both groups": _case(_b01, _l01, _g, 2, 2, 1, 0),
    "strided and reversed": _case(np.repeat(_b01, 2)[::2], _l01[::-1], np.repeat(_g, 3)[::-3], 1, 0, 1, 0),
    "empty arrays": _case(np.array([], dtype=int), np.array([], dtype=int), np.array([], dtype=int), 1, 0, 1, 0),
    "string outcome label": _case(_b01, _l01, _g, 1, 0, "1", 0),
    "huge outcome label": _case(_b01, _l01, _g, 1, 0, 2**70, 0),
    "uint64 arrays": _case(_b01.astype(np.uint64), _l01.astype(np.uint64), _g.astype(np.uint64), 1, 0, 1, 0),
    "big-endian arrays": _case(_b01.astype(">i4"), _l01.astype(">f8"), _g.astype(">i2"), 1, 0, 1, 0),
    "strings": _case(np.where(_b01 == 1, "yes", "no"), np.where(_l01 == 1, "yes", "no"),
                     np.array(["a", "b", "c"])[_g], "a", "b", "yes", "no"),
}


def as_objects(kw):
    return {k: v.astype(object) if isinstance(v, np.ndarray) else v for k, v in kw.items()}


def quiet(fn, *args, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        return fn(*args, **kwargs)


@pytest.fixture(params=list(CASES), ids=list(CASES))
def case(request):
    return CASES[request.param]


@pytest.mark.parametrize("objects", [False, True], ids=["arrays", "object arrays"])
@pytest.mark.parametrize("metric", BASIC, ids=lambda f: f.__name__)
def test_basic_metric_equals_formula(case, metric, objects):
    kw = as_objects(case) if objects else case
    got = quiet(metric, **kw)
    want = {metric.__name__: quiet(ref_value, metric.__name__, kw["pred"], kw["label"],
                                   kw["positive_outcome_label"], kw["negative_outcome_label"])}
    assert same(got, want), (got, want)


@pytest.mark.parametrize("objects", [False, True], ids=["arrays", "object arrays"])
@pytest.mark.parametrize("metric", BASIC, ids=lambda f: f.__name__)
def test_group_forms_equal_formula(case, metric, objects):
    kw = as_objects(case) if objects else case
    priv, unpriv = quiet(ref_groups, metric.__name__, kw)
    assert same(quiet(metric_protected, metric, **kw),
                {metric.__name__: ("privileged", priv, "unprivileged", unpriv)})
    assert same(quiet(metric_diff, metric=metric, **kw), {metric.__name__: priv - unpriv})


@pytest.mark.parametrize("objects", [False, True], ids=["arrays", "object arrays"])
def test_predictions_changed_equals_formula(case, objects):
    kw = as_objects(case) if objects else case
    args = (kw["pred"], kw["label"], kw["positive_outcome_label"], kw["negative_outcome_label"])
    assert same(predictions_changed(*args), ref_predictions_changed(*args))


@pytest.mark.parametrize("metric", BASIC, ids=lambda f: f.__name__)
def test_native_and_object_inputs_agree(metric):
    # Values exactly representable either way: numeric arrays and object arrays give identical results.
    for name in ("int64", "label codes of mixed widths", "floats with NaN", "privileged value no row carries",
                 "empty arrays"):
        kw = CASES[name]
        assert same(quiet(metric_protected, metric, **kw), quiet(metric_protected, metric, **as_objects(kw))), name
        assert same(quiet(metric, **kw), quiet(metric, **as_objects(kw))), name


def test_large_arrays_counted_without_the_interpreter_lock():
    rng = np.random.default_rng(1)
    n = 200_003
    kw = _case(rng.integers(0, 2, n), rng.integers(0, 2, n), rng.integers(0, 3, n), 1, 0, 1, 0)
    for metric in BASIC:
        priv, unpriv = ref_groups(metric.__name__, kw)
        assert same(metric_protected(metric, **kw), {metric.__name__: ("privileged", priv, "unprivileged", unpriv)})
    args = (kw["pred"], kw["label"], 1, 0)
    assert same(predictions_changed(*args), ref_predictions_changed(*args))


def test_accuracy_rounding_matches_numpy_for_every_fraction():
    for n in range(1, 81):
        for c in range(n + 1):
            pred = np.zeros(n, dtype=np.int8)
            label = np.concatenate([np.zeros(c, dtype=np.int8), np.ones(n - c, dtype=np.int8)])
            got = accuracy(pred=pred, label=label)["accuracy"]
            want = round(np.float64(c / n), 2)
            assert type(got) is np.float64 and got == want, (c, n, got, want)


# --------------------------------------------------------------------------------------------
# The examples and rules of the basic metrics


P4, L4 = np.array([1, 0, 1, 1]), np.array([1, 0, 0, 1])


@pytest.mark.parametrize("metric,value", [
    (accuracy, 0.75), (true_pos_rate, 1.0), (true_neg_rate, 0.5), (demographic_parity, 0.75),
    (equal_odds_tpr, 1.0), (equal_odds_tnr, 0.5), (equal_opportunity, 1.0),
])
def test_basic_example(metric, value):
    extra = dict(protected=np.array([1, 1, 0, 0]), data=np.ones((4, 2)), privileged=1, unprivileged=0, other="x")
    result = metric(pred=P4, label=L4, positive_outcome_label=1, negative_outcome_label=0, **extra)
    assert result == {metric.__name__: value}
    assert type(result[metric.__name__]) is np.float64


def test_accuracy_rounds_but_rates_do_not():
    p, l = np.array([1, 1, 0]), np.array([1, 1, 1])
    assert accuracy(pred=p, label=l) == {"accuracy": 0.67}
    assert true_pos_rate(pred=p, label=l, positive_outcome_label=1) == {"true_pos_rate": 0.6666666666666666}
    assert accuracy(pred=[1, 1, 0], label=[1, 1, 1]) == {"accuracy": 0.67}  # plain lists


@pytest.mark.parametrize("metric", [true_pos_rate, equal_odds_tpr, equal_opportunity])
def test_no_positive_label_gives_nan(metric):
    value = metric(pred=np.array([1, 0]), label=np.array([0, 0]), positive_outcome_label=1)[metric.__name__]
    assert isinstance(value, float) and math.isnan(value)


def test_empty_inputs():
    assert math.isnan(demographic_parity(pred=np.array([]), positive_outcome_label=1)["demographic_parity"])
    with pytest.warns(RuntimeWarning):
        assert math.isnan(accuracy(pred=np.array([]), label=np.array([]))["accuracy"])


def test_positional_parameters_and_errors():
    assert true_pos_rate(P4, L4, 1) == {"true_pos_rate": 1.0}
    assert demographic_parity(P4, 1) == {"demographic_parity": 0.75}
    with pytest.raises(TypeError, match=r"true_pos_rate\(\) takes from 0 to 3 positional arguments but 4 were given"):
        true_pos_rate(P4, L4, 1, 0)
    with pytest.raises(TypeError):  # the built-in sum over a single truth value
        true_pos_rate(pred=[1, 0], label=[1, 0], positive_outcome_label=1)


def test_function_objects():
    names = ["accuracy", "true_pos_rate", "true_neg_rate", "demographic_parity", "equal_odds_tpr", "equal_odds_tnr",
             "equal_opportunity", "metric_diff", "metric_protected", "individual_fairness", "individual_fairness_cf"]
    for name in names + ["predictions_changed"]:
        fn = getattr(metrics, name)
        assert fn.__name__ == name and fn.__module__ == "quelvo_core.metrics"
        assert pickle.loads(pickle.dumps(fn)) is fn
    for name in names:
        assert getattr(metrics, name).__annotations__ == {"return": dict}
    assert METRIC_LABELS == {
        "accuracy": "Accuracy", "true_pos_rate": "True Positive Rate", "true_neg_rate": "True Negative Rate",
        "demographic_parity": "Demographic Parity", "equal_odds_tpr": "Equal Odds TPR",
        "equal_odds_tnr": "Equal Odds TNR", "equal_opportunity": "Equal Opportunity",
    }
    assert list(METRIC_LABELS) == names[:7]


def test_wrappers_use_the_module_rates_at_call_time(monkeypatch):
    seen = []

    def fake_tpr(**kw):
        seen.append(sorted(kw))
        return {"true_pos_rate": 0.25}

    monkeypatch.setattr(metrics, "true_pos_rate", fake_tpr)
    kw = dict(pred=P4, label=L4, protected=np.array([1, 1, 0, 0]), privileged=1, unprivileged=0,
              positive_outcome_label=1, negative_outcome_label=0)
    assert equal_odds_tpr(**kw) == {"equal_odds_tpr": 0.25}
    assert equal_opportunity(**kw) == {"equal_opportunity": 0.25}
    assert metric_diff(equal_odds_tpr, **kw) == {"equal_odds_tpr": 0.0}
    assert seen[0] == ["label", "positive_outcome_label", "pred"]
    assert len(seen) == 4


# --------------------------------------------------------------------------------------------
# Group comparison

GROUP_EXAMPLE = dict(pred=np.array([1, 0, 1, 1, 0, 1]), label=np.array([1, 1, 1, 1, 1, 0]),
                     protected=np.array([1, 1, 1, 0, 0, 0]), privileged=1, unprivileged=0,
                     positive_outcome_label=1, negative_outcome_label=0)


@pytest.mark.parametrize("objects", [False, True], ids=["arrays", "object arrays"])
def test_group_example(objects):
    kw = as_objects(GROUP_EXAMPLE) if objects else GROUP_EXAMPLE
    assert metric_diff(true_pos_rate, **kw) == {"true_pos_rate": 0.16666666666666663}
    assert metric_protected(true_pos_rate, **kw) == {
        "true_pos_rate": ("privileged", 0.6666666666666666, "unprivileged", 0.5)}


def test_diff_with_zero_unprivileged_value_is_a_number():
    # No correct positive among the unprivileged rows: the unprivileged rate is 0, the difference stays.
    kw = dict(GROUP_EXAMPLE, pred=np.array([1, 0, 1, 0, 0, 1]))
    assert metric_protected(true_pos_rate, **kw) == {
        "true_pos_rate": ("privileged", 0.6666666666666666, "unprivileged", 0.0)}
    assert metric_diff(true_pos_rate, **kw) == {"true_pos_rate": 0.6666666666666666}


def nine_rows(fn):
    """fn on fewer rows than it has neighbours for."""
    data, pred = np.arange(18, dtype=float).reshape(9, 2), np.zeros(9, dtype=int)
    (value,) = fn(data=data, pred=pred, protected=pred, privileged=1, unprivileged=0, positive_outcome_label=1,
                  negative_outcome_label=0).values()
    return value


def zero_unprivileged_diff():
    """metric_diff where the unprivileged rate is 0, and the privileged rate."""
    kw = dict(GROUP_EXAMPLE, pred=np.array([1, 0, 1, 0, 0, 1]))
    return metric_diff(true_pos_rate, **kw)["true_pos_rate"], metric_protected(true_pos_rate, **kw)["true_pos_rate"][1]


@pytest.mark.parametrize("fn, says, holds", [
    (metric_diff, "a plain difference: an unprivileged value of 0 gives the privileged value itself",
     lambda: operator.eq(*zero_unprivileged_diff())),
    (individual_fairness, "NaN when data has fewer than 10 rows", lambda: math.isnan(nine_rows(individual_fairness))),
    (individual_fairness_cf, "and when data has fewer than 10 rows",
     lambda: math.isnan(nine_rows(individual_fairness_cf))),
])
def test_docstrings_say_what_the_functions_return(fn, says, holds):
    doc = " ".join(fn.__doc__.split())
    assert says in doc and holds()
    assert "NaN when the unprivileged value is 0" not in doc and "of at least 10 rows" not in doc


@pytest.mark.parametrize("label,expect_priv_nan", [
    (np.array([1, 1, 1, 0, 0, 0]), False),  # unprivileged group has no actual positive
    (np.array([0, 0, 0, 1, 1, 0]), True),   # privileged group has none
])
def test_diff_is_nan_when_either_value_is_nan(label, expect_priv_nan):
    kw = dict(GROUP_EXAMPLE, label=label)
    _, priv, _, unpriv = metric_protected(true_pos_rate, **kw)["true_pos_rate"]
    assert math.isnan(priv) == expect_priv_nan and math.isnan(unpriv) != expect_priv_nan
    assert math.isnan(metric_diff(true_pos_rate, **kw)["true_pos_rate"])


def test_counterfactual_metric_is_not_computed_per_group():
    result = metric_diff(individual_fairness_cf)
    assert list(result) == ["individual_fairness_cf"] and math.isnan(result["individual_fairness_cf"])
    (label_p, priv, label_u, unpriv), = metric_protected(metric=individual_fairness_cf).values()
    assert (label_p, label_u) == ("privileged", "unprivileged") and math.isnan(priv) and math.isnan(unpriv)


def test_custom_metric_receives_group_rows():
    calls = []

    def share_of_ones(pred=None, label=None, data=None, **kwargs):
        calls.append((pred.tolist(), label.tolist(), None if data is None else data.tolist(), sorted(kwargs)))
        return {"share_of_ones": pred.mean()}

    data = np.arange(12).reshape(6, 2)
    result = metric_protected(share_of_ones, data=data, extra=1, **GROUP_EXAMPLE)
    assert result == {"share_of_ones": ("privileged", 2 / 3, "unprivileged", 2 / 3)}
    assert calls[0] == ([1, 0, 1], [1, 1, 1], [[0, 1], [2, 3], [4, 5]],
                        ["negative_outcome_label", "positive_outcome_label"])
    assert calls[1][2] == [[6, 7], [8, 9], [10, 11]]
    calls.clear()
    metric_diff(share_of_ones, **GROUP_EXAMPLE)
    assert calls[0][2] is None


def test_basic_metric_with_data_absorbs_it():
    data = np.arange(12).reshape(6, 2)
    assert metric_diff(true_pos_rate, data=data, **GROUP_EXAMPLE) == metric_diff(true_pos_rate, **GROUP_EXAMPLE)


def test_group_errors():
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'metric'"):
        metric_protected(pred=GROUP_EXAMPLE["pred"])
    with pytest.raises(AttributeError):
        metric_diff(pred=GROUP_EXAMPLE["pred"])
    with pytest.raises(KeyError):
        metric_diff(lambda **kw: {"other": 1}, **GROUP_EXAMPLE)
    with pytest.raises(TypeError):  # label left at None is still sliced
        metric_diff(demographic_parity, **dict(GROUP_EXAMPLE, label=None))
    with pytest.raises(ZeroDivisionError):  # errors of the metric propagate
        metric_diff(lambda **kw: 1 / 0, **GROUP_EXAMPLE)


def test_group_forms_accept_surplus_arguments():
    args = [GROUP_EXAMPLE[k] for k in ("pred", "label", "protected")]
    positional = [true_pos_rate, *args, None, 1, 0, 1, 0, "surplus"]
    assert metric_diff(*positional, junk=2) == {"true_pos_rate": 0.16666666666666663}


# --------------------------------------------------------------------------------------------
# Prediction change


def test_predictions_changed_example():
    got = predictions_changed(np.array([1, 1, 0, 0, 1]), np.array([0, 1, 1, 0, 1]), 1, 0)
    assert got == {"pos_outcome_changed": 1, "neg_outcome_changed": 1, "all_outcome_changed": 2,
                   "count_all_pos_changed": 0, "count_all_neg_changed": 0}
    assert list(got) == ["pos_outcome_changed", "neg_outcome_changed", "all_outcome_changed",
                         "count_all_pos_changed", "count_all_neg_changed"]
    assert all(type(v) is np.int64 for v in got.values())


def test_predictions_changed_net_counts():
    got = predictions_changed(predi=np.array([1, 1, 1, 0, 2]), predf=np.array([0, 0, 0, 0, 2]),
                              positive_outcome_label=1, negative_outcome_label=0)
    assert got["pos_outcome_changed"] == 3 and got["neg_outcome_changed"] == 0
    assert got["count_all_pos_changed"] == -3 and got["count_all_neg_changed"] == 3


def test_predictions_changed_arguments():
    with pytest.raises(TypeError):
        predictions_changed(np.array([1]), np.array([1]), 1)
    with pytest.raises(TypeError):
        predictions_changed(np.array([1]), np.array([1]), 1, 0, data=None)
    assert predictions_changed(np.array([]), np.array([]), 1, 0)["all_outcome_changed"] == 0


# --------------------------------------------------------------------------------------------
# Individual fairness


def ref_individual_fairness(data, pred):
    from sklearn.neighbors import NearestNeighbors
    from sklearn.preprocessing import StandardScaler

    scaled = StandardScaler().fit(data).transform(data)
    indices = NearestNeighbors(n_neighbors=10, algorithm="ball_tree").fit(scaled).kneighbors(scaled)[1]
    consistency = np.zeros(len(data))
    for i in range(len(data)):
        consistency[i] = np.abs(pred[i] - np.mean(pred[indices[i][0:5]]))
    return round(1 - consistency.mean(), 2), indices


def ref_individual_fairness_cf(pred, data, protected, priv, unpriv, pos, neg):
    _, indices = ref_individual_fairness(data, np.zeros(len(data)))
    unpriv_fem = indices[(pred == neg) & (protected == unpriv)]
    counted = 0
    for row in unpriv_fem:
        if sum((protected[row] == priv) & (pred[row] == pos)) > 0:
            counted += 1
    cf = np.nan if len(unpriv_fem) == 0 else counted / len(unpriv_fem)
    return round(cf, 2)


@pytest.fixture(scope="module")
def neighbourhood():
    rng = np.random.default_rng(3)
    data = rng.normal(size=(120, 4))
    pred = (data[:, 0] + rng.normal(scale=0.8, size=120) > 0).astype(int)
    protected = rng.integers(0, 2, 120)
    return data, pred, protected


@pytest.mark.parametrize("kind", ["int64", "bool", "int8", "float64", "float64 fractions", "float32", "object",
                                  "strided"])
def test_individual_fairness_equals_formula(neighbourhood, kind):
    data, pred, _ = neighbourhood
    p = {
        "int64": pred, "bool": pred.astype(bool), "int8": pred.astype(np.int8), "float64": pred.astype(float),
        "float64 fractions": np.random.default_rng(5).random(len(pred)),
        "float32": np.random.default_rng(5).random(len(pred)).astype(np.float32),
        "object": pred.astype(object), "strided": np.repeat(pred, 2)[::2],
    }[kind]
    got = individual_fairness(data=data, pred=p, label=None, privileged=1)
    want, _ = ref_individual_fairness(data, p)
    assert same(got, {"individual_fairness": want})


def test_individual_fairness_examples():
    rng = np.random.default_rng(0)
    data = rng.normal(size=(30, 3))
    assert individual_fairness(data=data, pred=np.ones(30, dtype=int)) == {"individual_fairness": 1.0}
    clusters = np.vstack([rng.normal(size=(6, 2)) * 0.01, rng.normal(size=(6, 2)) * 0.01 + 100])
    pred = np.array([1] * 6 + [0] * 6)
    assert individual_fairness(clusters, pred, "surplus") == {"individual_fairness": 1.0}


@pytest.mark.parametrize("fn", [individual_fairness, individual_fairness_cf])
@pytest.mark.parametrize("rows", [0, 1, 9])
def test_individual_fairness_on_fewer_than_ten_rows_is_nan(fn, rows):
    data = np.arange(rows * 2, dtype=float).reshape(rows, 2)
    pred = np.zeros(rows, dtype=int)
    result = fn(data=data, pred=pred, protected=pred, privileged=1, unprivileged=0, positive_outcome_label=1,
                negative_outcome_label=0)
    (value,) = result.values()
    assert list(result) == [fn.__name__] and math.isnan(value)


def test_individual_fairness_without_data_raises():
    with pytest.raises((TypeError, ValueError)):
        individual_fairness(pred=np.zeros(10))


@pytest.mark.parametrize("objects", [False, True], ids=["arrays", "object arrays"])
def test_individual_fairness_cf_equals_formula(neighbourhood, objects):
    data, pred, protected = neighbourhood
    p, g = (pred.astype(object), protected.astype(object)) if objects else (pred, protected)
    got = individual_fairness_cf(pred=p, data=data, protected=g, privileged=1, unprivileged=0,
                                 positive_outcome_label=1, negative_outcome_label=0, label=None)
    want = ref_individual_fairness_cf(p, data, g, 1, 0, 1, 0)
    assert same(got, {"individual_fairness_cf": want})
    assert type(got["individual_fairness_cf"]) is float


def line_data(n):
    """Rows on a line, so each row's neighbours are the rows nearest in position."""
    return np.column_stack([np.arange(n, dtype=float), np.zeros(n)])


@pytest.mark.parametrize("pred,protected,expected", [
    # no unprivileged row predicted unfavourably
    ([1] * 12, [0] * 12, None),
    # unprivileged unfavourable rows, but no privileged favourable row anywhere
    ([0] * 12, [0] * 6 + [1] * 6, 0.0),
    # every unprivileged unfavourable row (rows 0..5) has privileged favourable rows 6..11 within its ten neighbours
    ([0] * 6 + [1] * 6, [0] * 6 + [1] * 6, 1.0),
])
def test_individual_fairness_cf_cases(pred, protected, expected):
    result = individual_fairness_cf(pred=np.array(pred), data=line_data(12), protected=np.array(protected),
                                    privileged=1, unprivileged=0, positive_outcome_label=1, negative_outcome_label=0)
    value = result["individual_fairness_cf"]
    if expected is None:
        assert math.isnan(value)
    else:
        assert value == expected


@pytest.mark.parametrize("good_row,expected", [(9, 1.0), (10, 0.0)])
def test_all_ten_neighbours_count_for_cf(good_row, expected):
    # On a line, row 0's ten nearest rows are rows 0..9. Row 0 is the one unprivileged row predicted
    # unfavourably; the one privileged row predicted favourably is its tenth neighbour, or the eleventh.
    pred = np.zeros(12, dtype=int)
    protected = np.ones(12, dtype=int)
    protected[0] = 0
    pred[good_row] = 1
    result = individual_fairness_cf(pred=pred, data=line_data(12), protected=protected, privileged=1,
                                    unprivileged=0, positive_outcome_label=1, negative_outcome_label=0)
    assert result == {"individual_fairness_cf": expected}


def test_individual_fairness_per_group_with_a_small_group(neighbourhood):
    data, pred, _ = neighbourhood
    protected = np.zeros(len(pred), dtype=int)
    protected[:6] = 1  # only six privileged rows: too few for ten neighbours
    kw = dict(pred=pred, label=pred, protected=protected, data=data, privileged=1, unprivileged=0)
    (_, priv, _, unpriv), = metric_protected(individual_fairness, **kw).values()
    assert math.isnan(priv)
    want, _ = ref_individual_fairness(data[6:], pred[6:])
    assert same(unpriv, want)
    assert math.isnan(metric_diff(individual_fairness, **kw)["individual_fairness"])


# Bad input is refused before any work, naming the argument and what was expected.
BAD_METRIC_CALLS = [
    (lambda: accuracy(), ValueError, "'pred' must not be empty"),
    (lambda: accuracy(pred=np.array([1])), ValueError, "'label' must not be empty"),
    (lambda: accuracy(pred="abc", label="abd"), TypeError, "'pred' must be a sequence of labels, not str"),
    (lambda: accuracy(pred=[1, 0], label=[1]), ValueError, "'label' has 1 row but 'pred' has 2 rows; they must have one row each"),
    (lambda: accuracy(pred=[[1, 0]], label=[[1, 0]]), ValueError, "'pred' must be one-dimensional, not 2-dimensional"),
    (lambda: true_pos_rate(pred=[1, 0], label=[1, 0], positive_outcome_label=1), TypeError,
     "'pred' must be a one-dimensional NumPy array or pandas Series, not list"),
    (lambda: true_pos_rate(pred=np.array([1, 0]), positive_outcome_label=1), ValueError, "'label' must not be empty"),
    (lambda: true_neg_rate(pred=np.array([[1, 0]]), label=np.array([1, 0])), ValueError,
     "'pred' must be one-dimensional, not 2-dimensional"),
    (lambda: demographic_parity(pred=(1, 0), positive_outcome_label=1), TypeError, "'pred' must be a one-dimensional"),
    (lambda: demographic_parity(positive_outcome_label=1), ValueError, "'pred' must not be empty"),
    (lambda: equal_odds_tpr(pred=np.array([1, 0, 1]), label=np.array([1, 0])), ValueError, "must have one row each"),
    (lambda: equal_odds_tnr(pred=np.array([1]), label="1"), TypeError, "'label' must be a one-dimensional"),
    (lambda: equal_opportunity(pred=np.int64(1), label=np.array([1])), ValueError, "'pred' must be one-dimensional"),
    (lambda: metric_diff(metric=None), AttributeError, "'metric' must be a metric function with a __name__, not NoneType"),
    (lambda: metric_protected("accuracy", **GROUP_EXAMPLE), AttributeError, "not str"),
    (lambda: metric_diff(accuracy, **dict(GROUP_EXAMPLE, protected=[1, 1, 1, 0, 0, 0])), TypeError,
     "'protected' must be a one-dimensional NumPy array or pandas Series, not list"),
    (lambda: metric_diff(accuracy, **dict(GROUP_EXAMPLE, protected=np.array([1, 0]))), ValueError,
     "'protected' has 2 rows but 'pred' has 6 rows"),
    (lambda: metric_protected(accuracy, **dict(GROUP_EXAMPLE, data=np.ones((5, 2)))), ValueError,
     "'data' has 5 rows but 'pred' has 6 rows"),
    (lambda: predictions_changed([1, 0], [0, 1], 1, 0), TypeError, "'predi' must be a one-dimensional"),
    (lambda: predictions_changed(np.array([1, 0]), np.array([0]), 1, 0), ValueError, "'predf' has 1 row but 'predi' has 2 rows"),
    # the neighbourhood metrics: one prediction (and protected value) per feature row
    (lambda: individual_fairness(data=np.ones((12, 2)), pred=np.ones(10)), ValueError,
     "'pred' has 10 rows but 'data' has 12 rows"),
    (lambda: individual_fairness(data=np.ones((12, 2)), pred=np.ones(14)), ValueError,
     "'pred' has 14 rows but 'data' has 12 rows"),
    (lambda: individual_fairness(pred=np.ones(12)), ValueError, "'data' must not be empty"),
    (lambda: individual_fairness(data=[[1, 2]] * 12, pred=np.ones(12)), TypeError,
     "'data' must be a two-dimensional NumPy array or pandas DataFrame, not list"),
    (lambda: individual_fairness(data=np.ones(12), pred=np.ones(12)), ValueError,
     "'data' must be two-dimensional, not 1-dimensional"),
    (lambda: individual_fairness(data=np.ones((12, 2))), ValueError, "'pred' must not be empty"),
    (lambda: individual_fairness_cf(data=np.ones((12, 2)), pred=np.ones(12), protected=np.ones(11)), ValueError,
     "'protected' has 11 rows but 'data' has 12 rows"),
]


@pytest.mark.parametrize("call, error, text", BAD_METRIC_CALLS)
def test_bad_input_gets_a_clear_error(call, error, text):
    with pytest.raises(error) as info:
        call()
    assert text in str(info.value)


def test_series_and_extension_arrays_are_arrays():
    pred, label = pd.Series([1, 1, 0]), pd.array([1, 0, 0], dtype="Int64")
    assert accuracy(pred=pred, label=label) == {"accuracy": 0.67}
    assert true_pos_rate(pred=pred, label=pd.Series(label), positive_outcome_label=1) == {"true_pos_rate": 1.0}
