import inspect
import logging
import math
import pickle
import re

import numpy as np
import pandas as pd
import pytest

import quelvo_core
from quelvo_core.biasparams import BiasParams
from quelvo_core.dataset import Dataset
from quelvo_core.dataset_loader import dataset_loader_from_pandas
from quelvo_core.metrics import metric_protected, true_pos_rate
from quelvo_core.pipeline import PipelineState, Step
from quelvo_core.pipelines import steps
from quelvo_core.pipelines.data_pipeline import DataPipeline
from quelvo_core.pipelines.infer_protected_pipeline import InferProtectedDataPipeline, ProtectedInferenceStep
from quelvo_core.store import Store
from quelvo_core.transforms import EncodeLabels
from stubs import StubProject

BP = BiasParams(protected="sex", privileged=1, unprivileged=0, positive_outcome_label=1, negative_outcome_label=0)
# Likelihoods of the linked values 0, 1, 2, 3 under class 0 and class 1.
TABLE = {0: (0.6, 0.1), 1: (0.1, 0.5), 2: (0.3, 0.3), 3: (0.0, 0.1)}
FEATURES = np.array(["key", "linked", "score"])


class FirstColumnModel:
    """Predicts 1 where the score column is positive."""

    NAME = "FirstColumn"
    model_architecture = "first-column"

    def __init__(self):
        self.model_fitted = None

    def fit(self, x, y):
        self.model_fitted = True

    def predict(self, x):
        return (np.asarray(x, dtype=float)[:, 2] > 0).astype(np.int64)


class Running:
    """The part of a running pipeline that the step reads: its store and its steps."""

    def __init__(self, store, steps=None):
        self.store = store
        self.steps = steps


def make_dataset(train, valid, protected_dtype=np.int64, x_dtype=np.float64, name="source"):
    """A dataset from (key, linked) rows of the training and validation parts."""

    def part(rows, seed):
        rows = np.asarray(rows, dtype=float).reshape(-1, 2)
        score = np.random.default_rng(seed).normal(size=len(rows))
        x = np.column_stack([rows, score]).astype(x_dtype)
        y = (score > 0.3).astype(np.int64)
        protected = np.arange(len(rows)) % 2
        return x, y, protected.astype(protected_dtype)

    xt, yt, pt = part(train, 0)
    xv, yv, pv = part(valid, 1)
    col = {"features_col": FEATURES, "cat_col": np.array(["key", "linked"]), "cont_col": np.array(["score"])}
    return Dataset(x_train=xt, y_train=yt, protected_train=pt, x_valid=xv, y_valid=yv, protected_valid=pv, col=col,
                   name=name)


def store_for(dataset, bias_params=BP, **entries):
    store = Store()
    store.dataset = dataset
    store.bias_params = bias_params
    for key, value in entries.items():
        setattr(store, key, value)
    return store


def infer(dataset, table=TABLE, key=None, store=None, **settings):
    """Runs a new step on `dataset`; returns the store."""
    store = store or store_for(dataset)
    ProtectedInferenceStep("group", "linked", table, key, **settings).execute(logging.getLogger("t"), Running(store))
    return store


def classes(store):
    return list(store.dataset.protected_train), list(store.dataset.protected_valid)


def reference_classes(keys, linked, n_train, table, prior0=0.5, prior1=0.5):
    """The rule written plainly: every record, its values counted in order of first occurrence."""
    records = {}
    for row, key in enumerate(keys):
        ident = ("nan", row) if isinstance(key, float) and math.isnan(key) else key
        records.setdefault(ident, []).append(row)
    out = [None] * len(keys)
    for rows in records.values():
        counts = {}
        for r in rows:
            counts[linked[r]] = counts.get(linked[r], 0) + 1
        with np.errstate(divide="ignore", invalid="ignore"):
            post0, post1 = np.log(prior0), np.log(prior1)
            for value, count in counts.items():
                post0 += count * np.log(table[value][0])
                post1 += count * np.log(table[value][1])
        for r in rows:
            out[r] = 0 if post0 >= post1 else 1
    return out[:n_train], out[n_train:]


# ----------------------------------------------------------------------------------------
# The step: settings and declaration


def test_step_declaration_and_settings():
    assert issubclass(ProtectedInferenceStep, Step)
    assert ProtectedInferenceStep.execute.__doc__ == (
        "Computation done in a step is defined here\n\n"
        "        :param log: Log instance for logging work to.\n"
        "        :param pipeline: Pipeline we're working on.\n"
        "        ")
    assert not hasattr(quelvo_core, "ProtectedInferenceStep")
    assert not hasattr(quelvo_core.pipelines, "ProtectedInferenceStep")

    table = {"a": (0.5, 0.5)}
    step = ProtectedInferenceStep("sex", "relationship", table, "id", 0.3, 0.7, 1)
    assert (step.inferred_feature, step.linked_feature, step.key_feature) == ("sex", "relationship", "id")
    assert step.feature_prob_lookup is table
    assert (step.class0_prior, step.class1_prior, step.privileged_class, step.unprivileged_class) == (0.3, 0.7, 1, 0)
    default = ProtectedInferenceStep()
    assert (default.inferred_feature, default.linked_feature, default.feature_prob_lookup, default.key_feature) == (
        None, None, None, None)
    assert (default.class0_prior, default.class1_prior, default.privileged_class, default.unprivileged_class) == (
        0.5, 0.5, 0, 1)


@pytest.mark.parametrize("settings,error,message", [
    ({"class0_prior": "half"}, TypeError, "'class0_prior' must be a real number, not str"),
    ({"class1_prior": None}, TypeError, "'class1_prior' must be a real number, not NoneType"),
    ({"table": {"a": ("0.2", 0.5)}}, TypeError, "'feature_prob_lookup['a'][0]' must be a real number, not str"),
    ({"table": {0: (0.5,)}}, ValueError,
     "'feature_prob_lookup[0]' must hold the likelihoods under class 0 and class 1, not (0.5,)"),
    ({"table": {0: 0.5}}, ValueError,
     "'feature_prob_lookup[0]' must hold the likelihoods under class 0 and class 1, not 0.5"),
    ({"table": None}, TypeError, "'feature_prob_lookup' must be a dict from each linked value to its likelihoods under "
                                 "class 0 and class 1, not NoneType"),
    ({"privileged_class": np.array([0, 1])}, TypeError,
     "'privileged_class' must be a single class value such as 0 or 1, not ndarray"),
])
def test_bad_settings_fail_before_any_work(caplog, settings, error, message):
    dataset = make_dataset([[1, 0]], [[1, 1]])
    store = store_for(dataset)
    table = settings.pop("table", TABLE)
    with caplog.at_level(logging.INFO), pytest.raises(error) as info:
        infer(dataset, table=table, store=store, **settings)
    assert str(info.value) == message
    assert caplog.records == [] and store.dataset is dataset and store.bias_params is BP


# ----------------------------------------------------------------------------------------
# The step: the rule


def test_rows_without_key_are_judged_on_their_own_value():
    # 0: class 0 more likely; 1: class 1; 2: a tie gives 0; 3: zero under class 0 only gives 1.
    store = infer(make_dataset([[9, 0], [9, 1], [9, 2], [9, 3]], [[9, 3], [9, 0]]))
    assert classes(store) == ([0, 1, 0, 1], [1, 0])


def test_likelihood_zero_under_both_classes_is_a_tie():
    store = infer(make_dataset([[1, 5], [2, 0]], [[1, 1]]), table={5: (0.0, 0.0), 0: (0.5, 0.1), 1: (0.1, 0.5)})
    assert classes(store) == ([0, 0], [1])


# Priors and likelihoods are taken as they are: 0 gives a log of minus infinity, a negative number
# or NaN a NaN score, which decides for class 1; numbers above 1 only weigh more.
@pytest.mark.parametrize("table,priors", [
    ({0: (0.0, 0.0), 1: (0.0, 0.0)}, (0.5, 0.5)),
    ({0: (-0.2, 0.5), 1: (0.5, float("nan"))}, (0.5, 0.5)),
    ({0: (2.0, 0.5), 1: (0.5, float("inf"))}, (0.5, 0.5)),
    ({0: (0.6, 0.1), 1: (0.1, 0.5)}, (-0.1, 0.5)),
    ({0: (0.6, 0.1), 1: (0.1, 0.5)}, (float("nan"), 1.5)),
    ({0: (0.6, 0.1), 1: (0.1, 0.5)}, (0.0, 0.0)),
])
def test_any_probability_gives_the_rule_s_class(table, priors):
    train, valid = [[1, 0], [1, 1], [2, 1]], [[3, 0], [2, 0]]
    store = infer(make_dataset(train, valid), table=table, key="key", class0_prior=priors[0], class1_prior=priors[1])
    rows = train + valid
    expected = reference_classes([r[0] for r in rows], [r[1] for r in rows], len(train), table, *priors)
    assert classes(store) == (list(expected[0]), list(expected[1]))


@pytest.mark.parametrize("privileged,unprivileged", [(0, 1), (1, 0), (2, 0), ("M", 0), (0.0, 1)])
def test_any_privileged_class_value_is_kept(privileged, unprivileged):
    store = infer(make_dataset([[1, 0], [2, 1]], [[1, 1]]), privileged_class=privileged)
    assert store.bias_params == BiasParams("group", privileged, unprivileged, 1, 0)
    assert classes(store) == ([0, 1], [1])


def test_priors_weigh_in():
    dataset = make_dataset([[0, 0], [0, 2]], [])
    assert classes(infer(dataset, class0_prior=0.1, class1_prior=0.9)) == ([1, 1], [])
    assert classes(infer(dataset, class0_prior=1.0, class1_prior=0.0)) == ([0, 0], [])


def test_a_record_counts_all_its_values_across_both_splits():
    # Key 7 holds a, a, b: 2 ln P(a|c) + ln P(b|c). a = 0, b = 1 here:
    # class 0: 2 ln .6 + ln .1 = -3.32; class 1: 2 ln .1 + ln .5 = -5.30: class 0,
    # although b alone (key 8) gives class 1.
    train = [[7, 0], [8, 1], [7, 1]]
    valid = [[7, 0], [8, 0], [8, 1]]
    store = infer(make_dataset(train, valid), key="key")
    assert classes(store) == ([0, 1, 0], [0, 1, 1])


def test_nan_keys_are_records_of_their_own():
    nan = float("nan")
    train = [[nan, 0], [nan, 1], [4, 1]]
    valid = [[nan, 1], [4, 0], [4, 0]]
    store = infer(make_dataset(train, valid, protected_dtype=np.float64), key="key")
    assert classes(store) == ([0.0, 1.0, 0.0], [1.0, 0.0, 0.0])


@pytest.mark.parametrize("missing", [float("nan"), pd.NA, pd.NaT], ids=["nan", "NA", "NaT"])
def test_missing_keys_of_object_columns_are_records_of_their_own(missing):
    # Object columns (nullable pandas columns among them) mark a missing key with NaN, NA or NaT.
    source = make_dataset([[0, 0], [0, 1], [4, 1]], [[0, 1], [4, 0], [4, 0]], x_dtype=object)
    x_train, x_valid = source.x_train.copy(), source.x_valid.copy()
    x_train[:2, 0] = missing
    x_valid[0, 0] = missing
    dataset = Dataset(x_train=x_train, y_train=source.y_train, protected_train=source.protected_train,
                      x_valid=x_valid, y_valid=source.y_valid, protected_valid=source.protected_valid,
                      col=source.col)
    store = infer(dataset, key="key")
    assert classes(store) == ([0, 1, 0], [1, 0, 0])
    # a missing linked value is looked up as it is
    x_train = x_train.copy()
    x_train[2, 1] = pd.NA
    dataset = Dataset(x_train=x_train, y_train=source.y_train, protected_train=source.protected_train,
                      x_valid=x_valid, y_valid=source.y_valid, protected_valid=source.protected_valid,
                      col=source.col)
    assert classes(infer(dataset, table={**TABLE, pd.NA: (0.0, 0.6)}, key="key")) == ([0, 1, 1], [1, 1, 1])


@pytest.mark.parametrize("x_dtype", [np.float64, np.float32, np.int64, object])
@pytest.mark.parametrize("keyed", [True, False])
def test_matches_the_plain_rule_on_random_data(x_dtype, keyed):
    rng = np.random.default_rng(5)
    table = {v: (float(a), float(b)) for v, (a, b) in enumerate(rng.uniform(0, 1, (6, 2)))}
    table[5] = (0.0, table[5][1])
    n_train, n_valid = 400, 150
    keys = rng.integers(0, 60, n_train + n_valid).astype(float)
    if x_dtype is not np.int64:
        keys[rng.choice(n_train + n_valid, 20, replace=False)] = np.nan
    linked = rng.integers(0, 6, n_train + n_valid)
    rows = np.column_stack([keys, linked])
    dataset = make_dataset(rows[:n_train], rows[n_train:], x_dtype=x_dtype)
    store = infer(dataset, table=table, key="key" if keyed else None, class0_prior=0.4, class1_prior=0.6)
    key_list = [float(k) for k in keys] if keyed else [("row", i) for i in range(len(keys))]
    expected = reference_classes(key_list, [int(v) for v in linked], n_train, table, 0.4, 0.6)
    assert classes(store) == (list(expected[0]), list(expected[1]))


def test_text_columns_group_and_look_up_by_equality():
    x_train = np.array([["u1", "a", 0.5], ["u2", "b", 0.1], ["u1", "b", -1.0]], dtype=object)
    x_valid = np.array([["u2", "b", 0.3], [float("nan"), "a", 0.0]], dtype=object)
    dataset = Dataset(x_train=x_train, y_train=np.zeros(3), protected_train=np.array(["M", "F", "M"]),
                      x_valid=x_valid, y_valid=np.zeros(2), protected_valid=np.array(["F", "M"]),
                      col={"features_col": FEATURES, "cat_col": [], "cont_col": []})
    store = infer(dataset, table={"a": (0.7, 0.2), "b": (0.2, 0.6)}, key="key")
    # u1 holds a and b: ln .7 + ln .2 > ln .2 + ln .6. Text protected values become integers.
    assert classes(store) == ([0, 1, 0], [1, 0])
    assert store.dataset.protected_train.dtype == np.int64


def test_numbers_find_table_keys_of_equal_value():
    store = infer(make_dataset([[0, 1.0], [0, 0.0]], []), table={1: (0.1, 0.9), 0.0: (0.9, 0.1)})
    assert classes(store) == ([1, 0], [])


# ----------------------------------------------------------------------------------------
# The step: decoding through the store's encoder


class Encoder:
    """A label encoder of the texts it was given; records how often it decodes."""

    def __init__(self, texts):
        self.classes_ = np.array(texts)
        self.calls = []

    def inverse_transform(self, codes):
        self.calls.append(list(codes))
        codes = np.asarray(codes)
        if codes.size and (codes.min() < 0 or codes.max() >= len(self.classes_)):
            raise ValueError("y contains previously unseen labels")
        return self.classes_[codes]


def test_linked_values_are_decoded_once_each_before_the_look_up():
    encoder = Encoder(["Husband", "Wife", "Own-child"])
    dataset = make_dataset([[1, 0], [2, 1], [3, 0], [4, 2]], [[5, 1], [6, 0]])
    table = {"Husband": (0.6, 0.001), "Wife": (0.001, 0.3), "Own-child": (0.2, 0.2)}
    store = infer(dataset, table=table, store=store_for(dataset, encoder={"linked": encoder}))
    assert classes(store) == ([0, 1, 0, 0], [1, 0])
    assert encoder.calls == [[0, 1, 2]]


@pytest.mark.parametrize("encoder", [None, {}, {"other": Encoder(["x"])}, "absent"])
def test_without_an_encoder_of_the_linked_feature_values_stay_as_they_are(encoder):
    dataset = make_dataset([[1, 0], [2, 1]], [[3, 3]])
    store = store_for(dataset) if encoder == "absent" else store_for(dataset, encoder=encoder)
    assert classes(infer(dataset, store=store)) == ([0, 1], [1])


@pytest.mark.parametrize("rows,error,text", [
    ([[1, float("nan")]], ValueError, "cannot convert float NaN to integer"),
    ([[1, 7]], ValueError, "unseen"),
])
def test_decoding_errors(rows, error, text):
    dataset = make_dataset(rows, [])
    store = store_for(dataset, encoder={"linked": Encoder(["a"])})
    with pytest.raises(error, match=text):
        infer(dataset, table={"a": (0.5, 0.5)}, store=store)
    assert store.dataset is dataset


# ----------------------------------------------------------------------------------------
# The step: what it writes, and what it never changes


def test_the_source_dataset_is_never_changed():
    dataset = make_dataset([[1, 0], [2, 1]], [[1, 1]], name="adult")
    before = (dataset.id, dict(dataset.checksum), list(dataset.history), dataset.protected_train.copy(),
              dataset.protected_valid.copy())
    store = infer(dataset, key="key")
    new = store.dataset
    assert new is not dataset and new.id != dataset.id
    assert (dataset.id, dataset.checksum, dataset.history) == before[:3]
    assert list(dataset.protected_train) == list(before[3]) and list(dataset.protected_valid) == list(before[4])
    for arrays in (dataset, new):
        for name in ["x_train", "y_train", "protected_train", "x_valid", "y_valid", "protected_valid"]:
            assert not getattr(arrays, name).flags.writeable
    # The features and labels are shared; the protected arrays are new.
    for name in ["x_train", "y_train", "x_valid", "y_valid"]:
        assert getattr(new, name) is getattr(dataset, name)
        assert new.checksum[name] == dataset.checksum[name]
    assert new.protected_train is not dataset.protected_train
    assert new.checksum["protected_train"] == hash(new.protected_train.tobytes())
    assert new.col is dataset.col
    assert new.name == "group inferred from linked per key"
    assert new.history[:-1] == dataset.history and new.history[-1] == (new.id, new.name, new.checksum)


def test_bias_params_and_element_types():
    dataset = make_dataset([[1, 0], [2, 1]], [[1, 1]], protected_dtype=np.float64)
    params = BiasParams("sex", 1.0, 0.0, "yes", "no")
    store = infer(dataset, store=store_for(dataset, bias_params=params))
    assert store.bias_params == BiasParams("group", 0, 1, "yes", "no")
    assert store.dataset.protected_train.dtype == np.float64 and list(store.dataset.protected_train) == [0.0, 1.0]
    assert classes(infer(dataset, privileged_class=1)) == ([0, 1], [1])
    assert infer(dataset, privileged_class=1).bias_params == BiasParams("group", 1, 0, 1, 0)


def test_empty_dataset_still_replaces_the_bias_params():
    dataset = make_dataset([], [])
    store = infer(dataset)
    assert store.dataset is not dataset and classes(store) == ([], [])
    assert store.bias_params == BiasParams("group", 0, 1, 1, 0)


def test_log_line(caplog):
    with caplog.at_level(logging.INFO):
        infer(make_dataset([[1, 0]], []))
    assert [r.getMessage() for r in caplog.records] == ['Infering protected feature "group" using feature "linked"']


@pytest.mark.parametrize("change,error", [
    ({"table": {0: (0.5, 0.5)}}, KeyError),  # linked value 1 is not in the table
    ({"key": "id"}, IndexError),
    ({"linked": "nowhere"}, IndexError),
])
def test_errors_leave_the_store_as_it_was(change, error):
    dataset = make_dataset([[1, 0], [2, 1]], [[1, 0]])
    store = store_for(dataset)
    step = ProtectedInferenceStep("group", change.get("linked", "linked"), change.get("table", TABLE),
                                  change.get("key"))
    with pytest.raises(error) as info:
        step.execute(logging.getLogger("t"), Running(store))
    if error is KeyError:
        assert info.value.args == (1.0,)
    assert store.dataset is dataset and store.bias_params is BP


@pytest.mark.parametrize("missing", ["dataset", "bias_params"])
def test_missing_store_entries(missing):
    entries = {"dataset": make_dataset([[1, 0]], []), "bias_params": BP}
    del entries[missing]
    store = Store()
    for key, value in entries.items():
        setattr(store, key, value)
    with pytest.raises(AttributeError, match=missing):
        ProtectedInferenceStep("group", "linked", TABLE).execute(logging.getLogger("t"), Running(store))


def test_second_run_gives_the_same_classes_and_continues_the_history():
    dataset = make_dataset([[1, 0], [2, 1], [1, 2]], [[2, 1]])
    store = store_for(dataset)
    step = ProtectedInferenceStep("group", "linked", TABLE, "key")
    step.execute(logging.getLogger("t"), Running(store))
    first, first_params = store.dataset, store.bias_params
    step.execute(logging.getLogger("t"), Running(store))
    assert classes(store) == ([0, 1, 0], [1]) and list(first.protected_train) == [0, 1, 0]
    assert store.bias_params == first_params and store.bias_params is not first_params
    assert [entry[0] for entry in store.dataset.history] == [dataset.id, first.id, store.dataset.id]


# ----------------------------------------------------------------------------------------
# The pipeline


def make_pipeline(**kwargs):
    kwargs.setdefault("project", StubProject())
    kwargs.setdefault("record_to_db", False)
    kwargs.setdefault("infer_feature", "group")
    kwargs.setdefault("linked_feature", "linked")
    kwargs.setdefault("feature_prob_lookup", TABLE)
    if "dataset_loader" not in kwargs:
        kwargs.setdefault("dataset", make_dataset([[1, 0], [2, 1], [3, 1], [4, 0]], [[1, 0], [5, 1], [6, 0]]))
        kwargs.setdefault("bias_params", BP)
    return InferProtectedDataPipeline(**kwargs)


def test_pipeline_declaration():
    assert issubclass(InferProtectedDataPipeline, DataPipeline)
    assert InferProtectedDataPipeline.TYPE == "infer-protected"
    assert InferProtectedDataPipeline.__doc__ == "The Data Pipeline"
    assert quelvo_core.InferProtectedDataPipeline is InferProtectedDataPipeline
    assert quelvo_core.pipelines.InferProtectedDataPipeline is InferProtectedDataPipeline
    params = inspect.signature(InferProtectedDataPipeline.__init__).parameters
    assert list(params)[:13] == ["self", "dataset_loader", "dataset", "bias_params", "model", "metrics", "store",
                                 "steps", "infer_feature", "linked_feature", "data_key_column",
                                 "feature_prob_lookup", "privileged_class"]
    assert params["feature_prob_lookup"].default == {} and params["privileged_class"].default == 0


@pytest.mark.parametrize("kwargs,message", [
    ({"infer_feature": None, "linked_feature": None, "feature_prob_lookup": {}}, "infer_feature must be specified."),
    ({"infer_feature": ""}, "infer_feature must be specified."),
    ({"linked_feature": None, "feature_prob_lookup": None}, "linked_feature must be specified."),
    ({"feature_prob_lookup": {}}, "feature_prob_lookup (linked likelihoods) must be specified."),
    ({"feature_prob_lookup": {0: (0.5,)}},
     "'feature_prob_lookup[0]' must hold the likelihoods under class 0 and class 1, not (0.5,)"),
    ({"linked_feature": "colour"}, "'linked_feature' must name a feature column of the dataset, not 'colour'"),
    ({"data_key_column": "group"}, "'data_key_column' must name a feature column of the dataset, not 'group'"),
    ({"dataset": None}, "A DataPipeline object needs a Dataset or a Dataset Loader object to read data from"),
    ({"bias_params": None}, "A DataPipeline object needs bias parameters passed in the bias_params variable"),
])
def test_pipeline_constructor_errors(caplog, kwargs, message):
    with caplog.at_level(logging.INFO), pytest.raises(ValueError) as info:
        make_pipeline(**kwargs)
    assert str(info.value) == message
    assert caplog.records == []


def test_feature_prob_lookup_is_required():
    with pytest.raises(ValueError, match=re.escape("feature_prob_lookup (linked likelihoods) must be specified.")):
        InferProtectedDataPipeline(dataset=make_dataset([], []), bias_params=BP, infer_feature="g",
                                   linked_feature="linked", record_to_db=False, project=StubProject())


def test_pipeline_store_and_attributes():
    p = make_pipeline(data_key_column="", privileged_class=1, refit=True, name="infer")
    store = p.store
    assert (store.infer_feature, store.linked_feature, store.data_key_column) == ("group", "linked", None)
    assert store.feature_lookup_probs is TABLE and p.privileged_class == 1 and p.refit is True
    assert "privileged_class" not in store._db and p.steps is None
    assert store.tags == ["data pipeline"] and p.name == "infer"
    assert re.fullmatch(r"InferProtectedPipeline\d{4}", make_pipeline().name)


def test_run_infers_first_then_fits_and_measures_the_inferred_groups():
    project = StubProject()
    p = make_pipeline(model=FirstColumnModel(), project=project, data_key_column="key",
                      metrics=[true_pos_rate, quelvo_core.metrics.demographic_parity])
    source = p.get_dataset()
    p.run()
    assert p.state == PipelineState.COMPLETE
    assert [type(s).__name__ for s in p.steps] == ["ProtectedInferenceStep", "FitModelStep", "CalculateMetricsStep",
                                                   "DataPipelineKPIsStep", "BinningStep"]
    step = p.steps[0]
    assert (step.inferred_feature, step.linked_feature, step.key_feature, step.privileged_class) == (
        "group", "linked", "key", 0)
    assert step.feature_prob_lookup is TABLE and (step.class0_prior, step.class1_prior) == (0.5, 0.5)

    inferred = p.get_dataset()
    params = p.get_debias_params_all()
    assert inferred is not source and params == BiasParams("group", 0, 1, 1, 0)
    # Key 1 holds linked values 0 in both splits: class 0; the rest follow their own values.
    assert list(inferred.protected_train) == [0, 1, 1, 0] and list(inferred.protected_valid) == [0, 1, 0]
    assert list(source.protected_train) == [0, 1, 0, 1] and list(source.protected_valid) == [0, 1, 0]

    metric_step = p.steps[2]
    assert metric_step.protected is inferred.protected_valid and metric_step.bias_params is params
    pred = FirstColumnModel().predict(inferred.x_valid)
    expected = metric_protected(true_pos_rate, pred=pred, label=inferred.y_valid, protected=inferred.protected_valid,
                                privileged=0, unprivileged=1, positive_outcome_label=1, negative_outcome_label=0)
    assert p.store.protected_metrics[p.name][0] == expected
    assert p.store.binned_dataset.protected_valid.tolist() == inferred.protected_valid.tolist()
    assert p.store.binned_dataset.history[:-1] == inferred.history


def test_kpis_use_the_inferred_groups():
    # Validation rows (key, linked, score) with labels: the model predicts 1 where the score is
    # positive. Inferred class 0 (privileged): rows 0, 1, 2; class 1: rows 3, 4. The recorded
    # protected values (0, 1, 0, 1, 0) would give other figures.
    x_valid = np.array([[1, 0, -1.0], [2, 0, 1.0], [3, 2, -1.0], [4, 1, -1.0], [5, 1, 1.0]])
    y_valid = np.array([1, 1, 1, 1, 1])
    dataset = Dataset(x_train=np.array([[9, 0, 1.0], [8, 1, -1.0]]), y_train=np.array([1, 0]),
                      protected_train=np.array([0, 1]), x_valid=x_valid, y_valid=y_valid,
                      protected_valid=np.array([0, 1, 0, 1, 0]),
                      col={"features_col": FEATURES, "cat_col": np.array(["key", "linked"]),
                           "cont_col": np.array(["score"])})
    p = make_pipeline(dataset=dataset, model=FirstColumnModel())
    p.run()
    assert list(p.get_dataset().protected_valid) == [0, 0, 0, 1, 1]
    kpis = p.store.kpis
    assert kpis["percentage_fn_privileged"] == pytest.approx(200.0 / 3)
    assert kpis["percentage_fn_unprivileged"] == pytest.approx(50.0)


def test_likelihoods_of_zero_everywhere_put_every_record_in_class_0():
    # Both scores are minus infinity, a tie, so every record is class 0: the unprivileged class 1
    # has no row and its metric values are NaN. The run completes.
    p = make_pipeline(feature_prob_lookup={0: (0.0, 0.0), 1: (0.0, 0.0)}, model=FirstColumnModel())
    p.run()
    assert p.state == PipelineState.COMPLETE
    assert set(p.get_dataset().protected_train) == set(p.get_dataset().protected_valid) == {0}
    [entry] = p.store.protected_metrics[p.name]
    privileged_label, _, unprivileged_label, unprivileged = entry["true_pos_rate"]
    assert (privileged_label, unprivileged_label) == ("privileged", "unprivileged") and math.isnan(unprivileged)


def test_loader_and_other_pipelines_keep_the_original_values():
    rng = np.random.default_rng(3)
    n = 80
    frame = pd.DataFrame({
        "age": rng.integers(18, 80, n),
        "relationship": rng.choice(["Husband", "Wife", "Own-child"], n),
        "sex": rng.choice(["Male", "Female"], n),
        "income": rng.choice([">50K", "<=50K"], n),
    })
    loader = dataset_loader_from_pandas(frame, label="income", transforms=[EncodeLabels],
                                        bias_params=BiasParams("sex", "Male", "Female", ">50K", "<=50K"))
    initial = loader.initial_dataset
    original = initial.protected_train.copy()
    table = {"Husband": (0.6, 0.001), "Wife": (0.001, 0.3), "Own-child": (0.3, 0.4)}
    p = make_pipeline(dataset_loader=loader, linked_feature="relationship", feature_prob_lookup=table)
    other = DataPipeline(loader, record_to_db=False, project=StubProject())
    p.run()
    assert p.state == PipelineState.COMPLETE
    assert loader.initial_dataset is initial and list(initial.protected_train) == list(original)
    assert other.get_dataset() is initial and other.get_debias_params_all() is loader.bias_params
    relationship = loader.encoder["relationship"].inverse_transform(
        initial.get_dataset_column("relationship")[0].astype(int))
    expected = [0 if value == "Husband" else 1 for value in relationship]
    assert list(p.get_dataset().protected_train) == expected


def test_a_store_with_a_parent_keeps_the_parent_dataset():
    dataset = make_dataset([[1, 0], [2, 1]], [[3, 1]])
    parent = store_for(dataset)
    p = make_pipeline(store=Store(parent), model=FirstColumnModel())
    p.run()
    assert parent.dataset is dataset and parent.bias_params is BP
    assert p.store._db["dataset"] is not dataset


def test_settings_written_before_the_first_run_are_used():
    p = make_pipeline(model=FirstColumnModel())
    p.store.feature_lookup_probs = {0: (0.1, 0.9), 1: (0.1, 0.9)}
    p.run()
    assert list(p.get_dataset().protected_train) == [1, 1, 1, 1]


def test_second_run_keeps_one_inference_step_and_the_classes():
    p = make_pipeline(model=FirstColumnModel(), data_key_column="key")
    p.run()
    first_steps, first = list(p.steps), p.get_dataset()
    metrics = p.store.protected_metrics[p.name]
    p.run()
    assert p.steps == first_steps and p.state == PipelineState.COMPLETE
    assert sum(isinstance(s, ProtectedInferenceStep) for s in p.steps) == 1
    assert p.get_dataset().protected_valid.tolist() == first.protected_valid.tolist()
    assert p.steps[2].protected is p.get_dataset().protected_valid
    assert p.store.protected_metrics[p.name] == metrics


def test_steps_given_run_without_an_inference_step():
    only = steps.BinningStep()
    p = make_pipeline(steps=[only])
    source = p.get_dataset()
    p.run()
    assert p.steps == [only] and p.get_dataset() is source


def test_a_failed_inference_fails_the_run_and_changes_nothing(caplog):
    p = make_pipeline(model=FirstColumnModel(), feature_prob_lookup={0: (0.5, 0.5)})
    source = p.get_dataset()
    with caplog.at_level(logging.INFO):
        p.run()
    assert p.state == PipelineState.FAILED and "Execution failed." in [r.getMessage() for r in caplog.records]
    assert p.get_dataset() is source and p.get_debias_params_all() is BP
    assert p.store.computed_metrics == {} and not p.get_model().model_fitted


def test_pipeline_pickles_with_its_settings():
    p = make_pipeline(model=FirstColumnModel(), data_key_column="key")
    state = p.__getstate__()
    assert state["privileged_class"] == 0
    restored = pickle.loads(pickle.dumps(p.store))
    assert restored.feature_lookup_probs == TABLE and restored.data_key_column == "key"


# ----------------------------------------------------------------------------------------
# End to end on the bundled Adult data


# Likelihood of each relationship under class 0 (male) and class 1 (female).
RELATIONSHIP = {
    "Husband": (0.605, 0.0001),
    "Not-in-family": (0.203, 0.360),
    "Other-relative": (0.025, 0.040),
    "Own-child": (0.130, 0.208),
    "Unmarried": (0.036, 0.246),
    "Wife": (0.0001, 0.145),
}


@pytest.mark.filterwarnings("ignore::sklearn.exceptions.ConvergenceWarning")
def test_adult_end_to_end_with_sex_held_out():
    data = quelvo_core.load_sample("adult")
    loader = dataset_loader_from_pandas(
        data, label="income-per-year",
        bias_params=BiasParams("sex", "Male", "Female", ">50K", "<=50K"),
        transforms=[quelvo_core.ConvertUnknownToNaN, quelvo_core.Dropna, EncodeLabels], random_seed=2)
    initial = loader.initial_dataset
    assert "sex" not in list(initial.col["features_col"])
    model = quelvo_core.DefaultLogisticRegression()
    metrics = [quelvo_core.accuracy, true_pos_rate, quelvo_core.demographic_parity]
    p = InferProtectedDataPipeline(loader, model=model, metrics=metrics, infer_feature="inferred_sex",
                                   linked_feature="relationship", feature_prob_lookup=RELATIONSHIP,
                                   record_to_db=False, project=StubProject())
    p.run()
    assert p.state == PipelineState.COMPLETE
    inferred = p.get_dataset()
    assert p.get_debias_params_all() == BiasParams("inferred_sex", 0, 1, loader.bias_params.positive_outcome_label,
                                                   loader.bias_params.negative_outcome_label)
    # The loader's dataset keeps the recorded sex (Male is code 1 there); the inferred class 0 is male.
    male = initial.protected_valid == loader.bias_params.privileged
    agreement = np.mean((inferred.protected_valid == 0) == male)
    assert agreement > 0.7
    per_group = dict((name, value) for entry in p.store.protected_metrics[p.name] for name, value in entry.items())
    assert set(per_group) == {"accuracy", "true_pos_rate", "demographic_parity"}
    pred = model.predict(inferred.x_valid)
    expected = metric_protected(quelvo_core.demographic_parity, pred=pred, label=inferred.y_valid,
                                protected=inferred.protected_valid, privileged=0, unprivileged=1,
                                positive_outcome_label=loader.bias_params.positive_outcome_label,
                                negative_outcome_label=loader.bias_params.negative_outcome_label)
    assert per_group["demographic_parity"] == expected["demographic_parity"]


def test_example_runs_in_a_fresh_interpreter(run_fresh):
    import pathlib

    example = pathlib.Path(__file__).resolve().parents[2] / "examples" / "infer_protected.py"
    out = run_fresh(example.read_text())
    assert "Inferred groups agree with the recorded sex" in out
    assert "COMPLETE" in out
