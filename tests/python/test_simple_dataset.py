import dataclasses
import pickle
import uuid

import numpy as np
import pandas as pd
import pytest

from quelvo_core import utils
from quelvo_core.simple_dataset import SimpleDataset, SimpleDatasetBuilder


def parts(n_cols=3, rows=(4, 2, 1)):
    x = np.arange(sum(rows) * n_cols, dtype=float).reshape(sum(rows), n_cols)
    y = np.arange(sum(rows)) % 2
    a, b = rows[0], rows[0] + rows[1]
    return dict(x_train=x[:a], y_train=y[:a], x_valid=x[a:b], y_valid=y[a:b], x_test=x[b:], y_test=y[b:])


NAMES = ["a", "b", "c"]


# ---- SimpleDataset ------------------------------------------------------------------


def test_record_fields_and_defaults():
    p = parts()
    rec = SimpleDataset(**p, feature_names=NAMES)
    assert [f.name for f in dataclasses.fields(SimpleDataset)] == [
        "x_train", "y_train", "x_valid", "y_valid", "x_test", "y_test", "feature_names",
        "categorical_features", "continuous_features", "target_name", "name", "target_categorical", "id",
    ]
    assert rec.x_train is p["x_train"] and rec.feature_names is NAMES  # kept, not copied
    assert rec.categorical_features == [] and rec.continuous_features == []
    assert rec.categorical_features is not rec.continuous_features
    other = SimpleDataset(**p, feature_names=NAMES)
    assert rec.categorical_features is not other.categorical_features
    assert (rec.target_name, rec.name, rec.target_categorical) == ("", "", True)
    assert isinstance(rec.id, uuid.UUID) and rec.id.version == 4
    assert SimpleDataset.__module__ == "quelvo_core.simple_dataset"


def test_record_positional_construction():
    p = parts()
    rec = SimpleDataset(*p.values(), NAMES, ["a"], ["b", "c"], "t", "ds", False)
    assert (rec.categorical_features, rec.continuous_features) == (["a"], ["b", "c"])
    assert (rec.target_name, rec.name, rec.target_categorical) == ("t", "ds", False)
    with pytest.raises(TypeError):
        SimpleDataset(*p.values(), NAMES, id=uuid.uuid4())


def test_records_from_same_objects_differ_by_id():
    p = parts()
    r1 = SimpleDataset(**p, feature_names=NAMES)
    r2 = SimpleDataset(**p, feature_names=NAMES)
    assert r1.id != r2.id
    assert (r1 == r2) is False
    assert r1 == r1
    assert "id=UUID(" in repr(r1) and repr(r1).startswith("SimpleDataset(x_train=")
    with pytest.raises(TypeError):
        hash(r1)


@pytest.mark.parametrize("field", ["name", "id", "x_train", "feature_names", "target_categorical"])
def test_record_is_frozen(field):
    rec = SimpleDataset(**parts(), feature_names=NAMES, name="n")
    before = getattr(rec, field)
    with pytest.raises(dataclasses.FrozenInstanceError):
        setattr(rec, field, "other")
    with pytest.raises(dataclasses.FrozenInstanceError):
        delattr(rec, field)
    assert getattr(rec, field) is before


def test_list_accessors_return_own_lists():
    rec = SimpleDataset(**parts(), feature_names=NAMES, categorical_features=["a"], continuous_features=["b"])
    rec.get_categorical_features().append("c")
    assert rec.categorical_features == ["a", "c"]
    assert rec.get_continuous_features() is rec.continuous_features
    assert rec.is_target_categorical() is True


@pytest.mark.parametrize(
    "change, message",
    [
        (dict(feature_names=["a", "b", "c", "d"]), "Expecting 5 feature names but you provided 4."),
        (dict(x_valid=np.zeros((2, 4))), "Expecting 5 features in validation array but you provided 4."),
        (dict(x_test=np.zeros((1, 7))), "Expecting 5 features in test array but you provided 7."),
        # when validation and test both differ, only the validation message is raised
        (dict(x_valid=np.zeros((2, 3)), x_test=np.zeros((1, 2))),
         "Expecting 5 features in validation array but you provided 3."),
        # the name count is checked first
        (dict(feature_names=["a"], x_valid=np.zeros((2, 3))), "Expecting 5 feature names but you provided 1."),
    ],
)
def test_record_column_count_checks(change, message):
    kw = dict(parts(n_cols=5), feature_names=list("abcde"))
    kw.update(change)
    with pytest.raises(ValueError) as info:
        SimpleDataset(**kw)
    assert str(info.value) == message


def test_record_check_errors_from_shapes_pass_through():
    with pytest.raises(TypeError):
        SimpleDataset(**parts(), feature_names=None)
    with pytest.raises(IndexError):
        SimpleDataset(**dict(parts(), x_train=np.zeros(3)), feature_names=NAMES)


@pytest.mark.parametrize("change, error, message", [
    (dict(y_train=np.zeros(3)), ValueError, "'y_train' has 3 rows but 'x_train' has 4 rows; they must have one row each"),
    (dict(y_test=np.zeros(2)), ValueError, "'y_test' has 2 rows but 'x_test' has 1 row; they must have one row each"),
    (dict(y_valid=None), TypeError, "'y_valid' must be an array with one value per row of 'x_valid', not NoneType"),
    (dict(feature_names="abc"), TypeError, "'feature_names' must be a list of feature names, not str"),
    (dict(x_train=[[1.0, 2.0, 3.0]]), TypeError, "'x_train' must be a 2-D array (rows by features), not list"),
    (dict(x_valid=np.zeros(2)), IndexError, "'x_valid' must be a 2-D array (rows by features), not one of shape (2,)"),
    (dict(categorical_features=["a", "z"]), ValueError,
     "'categorical_features' names features that 'feature_names' lacks: 'z'"),
    (dict(continuous_features="a"), TypeError, "'continuous_features' must be a list of feature names, not str"),
])
def test_record_refuses_inconsistent_parts(change, error, message):
    kw = dict(parts(), feature_names=list(NAMES))
    kw.update(change)
    with pytest.raises(error) as info:
        SimpleDataset(**kw)
    assert str(info.value) == message


def test_concatenating_accessors_share_row_order():
    rec = SimpleDataset(**parts(rows=(4, 0, 2)), feature_names=NAMES)
    data = rec.get_feature_data()
    target = rec.get_target_column()
    assert data.shape == (6, 3) and target.shape == (6,)
    np.testing.assert_array_equal(data, np.arange(18.0).reshape(6, 3))
    np.testing.assert_array_equal(target, np.arange(6) % 2)
    for j, name in enumerate(NAMES):
        np.testing.assert_array_equal(rec.get_feature_column(name), data[:, j])
    assert rec.get_feature_column("a") is not rec.get_feature_column("a")  # built anew


def test_feature_column_first_duplicate_and_non_text_names():
    rec = SimpleDataset(**parts(), feature_names=["a", 7, "a"])
    np.testing.assert_array_equal(rec.get_feature_column("a"), rec.get_feature_data()[:, 0])
    np.testing.assert_array_equal(rec.get_feature_column(7), rec.get_feature_data()[:, 1])


def broken_valid_array(rec):
    # the construction checks passed; the validation array is then replaced by a 1-D one
    object.__setattr__(rec, "x_valid", np.zeros(2))
    return rec


@pytest.mark.parametrize("inside_handler", [False, True], ids=["plain", "inside-except"])
@pytest.mark.parametrize(
    "names, spoil, lookup, cause",
    [
        (["a", "b", "c"], None, "zip", ValueError),
        (np.array(["a", "b", "c"]), None, "a", AttributeError),  # an array has no position search
        (["a", "b", "c"], broken_valid_array, "a", IndexError),  # any error while joining is caught too
    ],
    ids=["absent", "array-names", "not-2d"],
)
def test_feature_column_unknown(names, spoil, lookup, cause, inside_handler):
    rec = SimpleDataset(**parts(), feature_names=names)
    if spoil:
        rec = spoil(rec)
    with pytest.raises(ValueError) as info:
        if inside_handler:
            # the caller is itself handling an error: the caught error still becomes the context
            try:
                raise KeyError("caller's own")
            except KeyError:
                rec.get_feature_column(lookup)
        else:
            rec.get_feature_column(lookup)
    assert str(info.value) == f"Unknown feature {lookup} in dataset."
    assert type(info.value.__context__) is cause


def test_record_pickles_by_module_path():
    rec = SimpleDataset(**parts(), feature_names=NAMES, name="ds")
    back = pickle.loads(pickle.dumps(rec))
    assert type(back) is SimpleDataset and back.id == rec.id and back.name == "ds"
    np.testing.assert_array_equal(back.x_train, rec.x_train)


# ---- SimpleDatasetBuilder -----------------------------------------------------------

EMPTY_STATE = dict(
    feature_data=None, target_data=None, name="", train_indx=(), valid_indx=(), test_indx=(),
    feature_names=[], categorical_features=[], continuous_features=[], target_name="", target_categorical=True,
)


def state(builder):
    return {k: getattr(builder, k) for k in EMPTY_STATE}


def test_new_builder_and_reset():
    b = SimpleDatasetBuilder()
    assert list(vars(b)) == list(EMPTY_STATE) and state(b) == EMPTY_STATE
    assert SimpleDatasetBuilder.__doc__ == "A builder for the SimpleDataset class"
    b.add_name("n").add_feature_names(["a"]).add_feature_data(np.zeros((10, 1))).add_train_test_valid_splits()
    b.add_continuous_features(["a"]).set_continuous_target()
    old_list = b.feature_names
    assert b.reset() is b and state(b) == EMPTY_STATE
    assert b.feature_names is not old_list
    assert SimpleDatasetBuilder().feature_names is not SimpleDatasetBuilder().feature_names


def test_setters_return_builder_and_chain_equals_single_calls():
    x = np.arange(30.0).reshape(10, 3)
    y = np.arange(10) % 2
    calls = [
        ("add_name", ("ds",)), ("add_target_name", ("t",)), ("add_feature_names", (NAMES,)),
        ("add_feature_data", (x,)), ("add_target_data", (y,)), ("add_train_test_valid_splits", ((0.6, 0.2, 0.2), 3)),
        ("add_continuous_features", (["b"],)), ("set_continuous_target", ()), ("set_categorical_target", ()),
    ]
    single = SimpleDatasetBuilder()
    for name, args in calls:
        assert getattr(single, name)(*args) is single
    chained = SimpleDatasetBuilder()
    obj = chained
    for name, args in calls:
        obj = getattr(obj, name)(*args)
    assert obj is chained
    s1, s2 = state(single), state(chained)
    for k in s1:
        if isinstance(s1[k], np.ndarray):
            np.testing.assert_array_equal(s1[k], s2[k])
        else:
            assert s1[k] == s2[k]


def test_setters_store_copies():
    x = np.zeros((5, 2))
    y = np.zeros(5)
    names = ["a", "b"]
    b = SimpleDatasetBuilder().add_feature_data(x).add_target_data(y).add_feature_names(names)
    x[0, 0] = 9
    y[0] = 9
    names.append("c")
    assert b.feature_data[0, 0] == 0 and b.target_data[0] == 0 and b.feature_names == ["a", "b"]
    cont = ["a"]
    b.add_continuous_features(cont)
    cont.append("b")
    assert b.continuous_features == ["a"]


@pytest.mark.parametrize(
    "given, reaches",
    [
        ((0.6, 0.2, 0.2), (0.6, 0.2, 0.2)),
        ([0.6, 0.2, 0.2], [0.6, 0.2, 0.2]),
        ((3, 1, 1), (0.6, 0.2, 0.2)),
        ((60, 20, 20), (0.6, 0.2, 0.2)),
        ((0.7, 0.2, 0.1), (0.7000000000000001, 0.20000000000000004, 0.10000000000000002)),
    ],
)
def test_split_shares_normalised(given, reaches, monkeypatch):
    seen = []
    real = utils.split_dataset

    def spy(df, splits, random_seed):
        seen.append((splits, random_seed))
        return real(df, splits, random_seed)

    monkeypatch.setattr(utils, "split_dataset", spy)
    data = np.zeros((50, 2))
    b = SimpleDatasetBuilder().add_feature_data(data).add_train_test_valid_splits(given, random_seed=9)
    (splits, seed), = seen
    assert splits == reaches and type(splits) is type(reaches) and seed == 9
    if splits is not given:
        assert all(type(s) is float for s in splits)
    assert (b.train_indx, b.valid_indx, b.test_indx) == real(data, reaches, 9)


def test_split_defaults_and_repeatability():
    data = np.zeros((40, 1))
    b1 = SimpleDatasetBuilder().add_feature_data(data).add_train_test_valid_splits()
    b2 = SimpleDatasetBuilder().add_feature_data(np.ones((40, 5))).add_train_test_valid_splits((0.6, 0.2, 0.2), 2)
    assert (b1.train_indx, b1.valid_indx, b1.test_indx) == utils.split_dataset(data, (0.6, 0.2, 0.2), 2)
    assert (b1.train_indx, b1.valid_indx, b1.test_indx) == (b2.train_indx, b2.valid_indx, b2.test_indx)


@pytest.mark.parametrize(
    "data, splits, error",
    [
        (None, (0.6, 0.2, 0.2), TypeError),  # no feature data yet
        (np.zeros((10, 1)), ([1], [2], [3]), TypeError),
        (np.zeros((10, 1)), (0, 0, 0), ZeroDivisionError),
        (np.zeros((10, 1)), (0.0, 1.0, 0.0), ValueError),  # 1.0 validation share
    ],
)
def test_split_errors_store_nothing(data, splits, error):
    b = SimpleDatasetBuilder()
    if data is not None:
        b.add_feature_data(data)
    with pytest.raises(error):
        b.add_train_test_valid_splits(splits)
    assert (b.train_indx, b.valid_indx, b.test_indx) == ((), (), ())


@pytest.mark.parametrize("splits, error, text", [
    ((0.6, 0.4), IndexError, "'train_valid_test_splits' must hold three shares (train, validation, test), not 2"),
    ((0, 0, 0), ZeroDivisionError, "'train_valid_test_splits' must not all be zero"),
    ((0, 0, 1), ZeroDivisionError, "'train_valid_test_splits' leaves no share for training and validation"),
])
def test_split_errors_name_the_argument(splits, error, text):
    b = SimpleDatasetBuilder().add_feature_data(np.zeros((10, 1)))
    with pytest.raises(error) as info:
        b.add_train_test_valid_splits(splits)
    assert text in str(info.value)
    assert (b.train_indx, b.valid_indx, b.test_indx) == ((), (), ())


@pytest.mark.parametrize("call, error, message", [
    (lambda b: b.add_feature_names("abc"), TypeError, "'feature_names' must be a list of feature names, not str"),
    (lambda b: b.add_feature_data(pd.DataFrame({"a": [1.0]})), TypeError,
     "'feature_data' must be a 2-D NumPy array (rows by features) (np.asarray turns a table into one), not DataFrame"),
    (lambda b: b.add_feature_data(np.zeros(4)), ValueError,
     "'feature_data' must be a 2-D NumPy array (rows by features), not one of shape (4,)"),
    (lambda b: b.add_target_data([0, 1]), TypeError,
     "'target_data' must be a 1-D NumPy array (np.asarray turns a table into one), not list"),
    (lambda b: b.add_target_data(np.zeros((4, 1))), ValueError,
     "'target_data' must be a 1-D NumPy array, not one of shape (4, 1)"),
    (lambda b: b.add_train_test_valid_splits((0.6, -0.2, 0.6)), ValueError,
     "'train_valid_test_splits' must be a number >= 0, not -0.2"),
    (lambda b: b.add_train_test_valid_splits((0.6, float("nan"), 0.2)), ValueError,
     "'train_valid_test_splits' must be a number >= 0, not nan"),
    (lambda b: b.add_train_test_valid_splits(random_seed=-5), ValueError,
     "'random_seed' must be None or a whole number in [0, 4294967295], not -5"),
    (lambda b: b.add_train_test_valid_splits(random_seed="2"), TypeError,
     "'random_seed' must be None or a whole number in [0, 4294967295], not str"),
    (lambda b: b.add_train_test_valid_splits(random_seed=2.0), ValueError,
     "'random_seed' must be None or a whole number in [0, 4294967295], not 2.0"),
    (lambda b: b.add_continuous_features("a"), TypeError,
     "'continuous_features' must be a list of feature names, not str"),
])
def test_builder_refuses_bad_input_and_keeps_its_state(call, error, message):
    b = SimpleDatasetBuilder().add_feature_names(["a", "b"]).add_feature_data(np.zeros((10, 2)))
    b.add_target_data(np.zeros(10))
    before = {k: (v.copy() if isinstance(v, (np.ndarray, list)) else v) for k, v in vars(b).items()}
    with pytest.raises(error) as info:
        call(b)
    assert str(info.value) == message
    after = vars(b)
    assert after.keys() == before.keys()
    assert all(np.array_equal(after[k], v) if isinstance(v, np.ndarray) else after[k] == v for k, v in before.items())


@pytest.mark.parametrize("x, error, message", [
    (np.zeros((4, 2)), TypeError, "'x' must be a pandas DataFrame, not ndarray"),
    (pd.DataFrame([[1, 2, 0]] * 5, columns=["a", "a", "t"]), ValueError, "'x' has duplicate column names: 'a'"),
    (pd.DataFrame([[1, 2, 0]] * 5, columns=pd.MultiIndex.from_tuples([("a", 1), ("a", 2), ("t", 0)])), TypeError,
     "'x' must have column names that are texts or numbers, not tuple ('a', 1)"),
])
def test_from_dataframe_refuses_other_tables(x, error, message):
    with pytest.raises(error) as info:
        SimpleDatasetBuilder.from_dataframe(x)
    assert str(info.value) == message


def test_feature_kinds():
    b = SimpleDatasetBuilder().add_feature_names(["a", "b", "c"])
    b.add_continuous_features(["b"])
    assert b.continuous_features == ["b"] and sorted(b.categorical_features) == ["a", "c"]
    b.add_categorical_features(["a"])
    assert b.categorical_features == ["a"] and sorted(b.continuous_features) == ["b", "c"]
    b.add_continuous_features([])
    assert b.continuous_features == [] and sorted(b.categorical_features) == ["a", "b", "c"]
    b.add_continuous_features(("b", "b"))  # order and repeats kept, as a copy
    assert b.continuous_features == ("b", "b") and sorted(b.categorical_features) == ["a", "c"]


@pytest.mark.parametrize("method", ["add_continuous_features", "add_categorical_features"])
def test_feature_kinds_unknown_name(method):
    b = SimpleDatasetBuilder().add_feature_names(["a", "b", "c"]).add_continuous_features(["a"])
    with pytest.raises(ValueError) as info:
        getattr(b, method)(["b", "zip"])
    assert str(info.value) == "The features {'zip'} are not in the set"
    assert b.continuous_features == ["a"] and sorted(b.categorical_features) == ["b", "c"]


def filled_builder(n=20):
    x = np.arange(n * 3, dtype=float).reshape(n, 3)
    y = np.arange(n) * 10
    return (
        SimpleDatasetBuilder()
        .add_feature_names(list(NAMES))
        .add_feature_data(x)
        .add_target_data(y)
        .add_train_test_valid_splits()
        .add_continuous_features(["a", "b"])
        .add_target_name("t")
        .add_name("ds")
    )


def test_build_follows_positions():
    b = filled_builder()
    rec = b.build()
    assert isinstance(rec, SimpleDataset)
    for part in ("train", "valid", "test"):
        pos = list(getattr(b, f"{part}_indx"))
        np.testing.assert_array_equal(getattr(rec, f"x_{part}"), b.feature_data[pos])
        np.testing.assert_array_equal(getattr(rec, f"y_{part}"), b.target_data[pos])
    # rows follow the listed positions, not the data order
    assert rec.y_train.tolist() == [10 * i for i in b.train_indx]
    assert (rec.name, rec.target_name, rec.target_categorical) == ("ds", "t", True)
    assert rec.continuous_features == ["a", "b"] and rec.categorical_features == ["c"]


def test_build_twice_and_later_changes_do_not_reach_records():
    b = filled_builder()
    r1, r2 = b.build(), b.build()
    assert r1.id != r2.id
    np.testing.assert_array_equal(r1.x_train, r2.x_train)
    b.add_feature_names(["p", "q", "r"]).add_categorical_features(["p"])
    b.feature_names.append("s")
    assert r1.feature_names == ["a", "b", "c"]
    assert r1.continuous_features == ["a", "b"] and r1.categorical_features == ["c"]
    assert r1.feature_names is not r2.feature_names


def test_build_without_split_gives_empty_arrays():
    rec = SimpleDatasetBuilder().add_feature_names(NAMES).add_feature_data(np.zeros((5, 3))).add_target_data(
        np.zeros(5)
    ).build()
    for part in ("train", "valid", "test"):
        assert getattr(rec, f"x_{part}").shape == (0, 3)
        assert getattr(rec, f"y_{part}").shape == (0,)


@pytest.mark.parametrize(
    "builder, error",
    [
        (lambda: SimpleDatasetBuilder(), TypeError),
        (lambda: SimpleDatasetBuilder().add_feature_data(np.zeros((5, 2))).add_target_data(np.zeros(5)), ValueError),
        (lambda: filled_builder().add_target_data(np.zeros(3)), IndexError),
        (lambda: filled_builder().add_feature_data(np.zeros((3, 3))), IndexError),
        (lambda: SimpleDatasetBuilder().add_feature_data(np.zeros((5, 2))).add_target_data(np.zeros(6)), ValueError),
    ],
    ids=["empty", "no-names", "short-target", "short-data", "long-target"],
)
def test_build_failures(builder, error):
    with pytest.raises(error):
        builder().build()


def test_split_of_too_few_rows_names_the_feature_data():
    b = SimpleDatasetBuilder().add_feature_data(np.zeros((1, 2)))
    with pytest.raises(ValueError) as info:
        b.add_train_test_valid_splits()
    assert str(info.value) == ("'feature_data' has too few rows to split: the test share 0.2 of its 1 row takes 1 "
                               "and leaves none for training and validation")
    assert (b.train_indx, b.valid_indx, b.test_indx) == ((), (), ())


def test_build_names_a_target_too_short_for_the_positions():
    b = SimpleDatasetBuilder().add_feature_names(["a"]).add_feature_data(np.zeros((10, 1)))
    b = b.add_train_test_valid_splits().add_target_data(np.zeros(8))
    with pytest.raises(IndexError) as info:
        b.build()
    assert str(info.value) == "'target_data' has 8 rows but the splits were drawn for 10 rows of 'feature_data'"


def test_build_takes_the_rows_a_longer_target_has_at_the_positions():
    # row counts are nobody's concern: the positions select from the target as well
    b = SimpleDatasetBuilder().add_feature_names(["a"]).add_feature_data(np.zeros((10, 1)))
    b = b.add_train_test_valid_splits().add_target_data(np.arange(12) * 10)
    rec = b.build()
    assert rec.y_train.tolist() == [10 * i for i in b.train_indx]
    assert len(rec.y_valid) == len(rec.x_valid) and len(rec.y_test) == len(rec.x_test)


def test_builder_takes_repeated_feature_names():
    # a name listed twice names its first column; the other kind holds each remaining name once
    b = SimpleDatasetBuilder().add_feature_names(["a", "b", "a", "c"]).add_continuous_features(["c"])
    assert b.feature_names == ["a", "b", "a", "c"] and sorted(b.categorical_features) == ["a", "b"]
    rec = b.add_feature_data(np.arange(40.0).reshape(10, 4)).add_target_data(np.zeros(10)).add_train_test_valid_splits(
    ).build()
    np.testing.assert_array_equal(rec.get_feature_column("a"), rec.get_feature_data()[:, 0])


def test_builder_takes_a_random_state_as_seed():
    # handed unchanged to split_dataset, which cuts with it as scikit-learn does
    data = np.zeros((30, 1))
    b = SimpleDatasetBuilder().add_feature_data(data).add_train_test_valid_splits(
        random_seed=np.random.RandomState(3))
    want = utils.split_dataset(data, (0.6, 0.2, 0.2), np.random.RandomState(3))
    assert (b.train_indx, b.valid_indx, b.test_indx) == want


def frame():
    n = 30
    return pd.DataFrame(
        {
            "num_text": [str(i) for i in range(n)],  # numbers stored as text
            "colour": ["red", "green", "blue"] * (n // 3),
            "mid": np.arange(n, dtype=float) / 7,
            "label": ["yes", "no"] * (n // 2),
        }
    )


def test_from_dataframe_last_column_target():
    df = frame()
    before = df.copy()
    b = SimpleDatasetBuilder.from_dataframe(df)
    pd.testing.assert_frame_equal(df, before)
    assert type(b) is SimpleDatasetBuilder
    assert b.name == "" and b.target_name == "label" and b.target_categorical is True
    assert b.feature_names == ["num_text", "colour", "mid"]
    assert b.feature_data.shape == (30, 3) and b.target_data.tolist() == df["label"].tolist()
    assert list(b.categorical_features) == ["colour"] and sorted(b.continuous_features) == ["mid", "num_text"]
    assert isinstance(b.feature_data[0, 0], (int, np.integer))  # converted to a number
    assert (b.train_indx, b.valid_indx, b.test_indx) == utils.split_dataset(df, (0.6, 0.2, 0.2), 2)
    rec = b.add_name("ds").build()
    assert rec.name == "ds" and rec.x_train.shape == (18, 3)


def test_from_dataframe_middle_target_and_options():
    df = frame()
    b = SimpleDatasetBuilder.from_dataframe(df, (3, 1, 1), target_feature="mid", random_seed=5)
    assert b.target_name == "mid" and b.feature_names == ["num_text", "colour", "label"]
    assert b.target_categorical is False  # a float target with many values is continuous
    assert sorted(b.categorical_features) == ["colour", "label"]
    assert (b.train_indx, b.valid_indx, b.test_indx) == utils.split_dataset(df, (0.6, 0.2, 0.2), 5)


def test_from_dataframe_through_subclass_gives_base_builder():
    class Sub(SimpleDatasetBuilder):
        pass

    assert type(Sub.from_dataframe(frame())) is SimpleDatasetBuilder


@pytest.mark.parametrize("target", [None, "", 0])
def test_from_dataframe_false_target_means_last(target):
    assert SimpleDatasetBuilder.from_dataframe(frame(), target_feature=target).target_name == "label"


@pytest.mark.parametrize(
    "target, error, match",
    [
        ("nope", KeyError, "^\"'target_feature' names no column of 'x': 'nope'\"$"),  # not a column label
        (np.array(["mid", "label"]), TypeError, "^'target_feature' must be a column label of 'x', not ndarray$"),
    ],
)
def test_from_dataframe_bad_target(target, error, match):
    with pytest.raises(error, match=match):
        SimpleDatasetBuilder.from_dataframe(frame(), target_feature=target)


def test_from_dataframe_non_text_labels_fail_with_categorical_feature():
    df = pd.DataFrame({0: ["a", "b"] * 10, 1: np.arange(20.0), 2: np.arange(20.0)})
    with pytest.raises(ValueError, match="are not in the set"):
        SimpleDatasetBuilder.from_dataframe(df)


def test_method_documentation():
    docs = {
        "reset": "Reset the builder.",
        "add_name": "Adds the specified name to the data set",
        "add_target_name": "Adds the specified name for the dataset target feature.",
        "add_feature_names": "Adds the names to be used for the predictor features in the dataset",
        "add_feature_data": "Adds predictor features data to the dataset",
        "add_target_data": "Adds target feature data to the dataset",
        "add_train_test_valid_splits": "Adds test/validation/test splits to the data",
        "build": "Builds and returns a SimpleDataset object",
        "from_dataframe": "Uses information from a pandas dataframe to build and return a SimpleDatasetBuilder object.",
    }
    for name, doc in docs.items():
        assert getattr(SimpleDatasetBuilder, name).__doc__.splitlines()[0] == doc
