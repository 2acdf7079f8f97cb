import math
import os
import pickle
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
from sklearn.model_selection import train_test_split

from quelvo_core import utils


def cat_cont(result):
    cat, cont = result
    assert isinstance(cat, np.ndarray) and isinstance(cont, np.ndarray)
    assert cat.dtype.kind == "U" and cont.dtype.kind == "U"
    # each name at most once
    assert len(set(cat)) == len(cat) and len(set(cont)) == len(cont)
    return set(cat.tolist()), set(cont.tolist())


# ---- correlation -------------------------------------------------------------------


@pytest.mark.parametrize(
    "x, y, expected_abs, expected_signed",
    [
        ([1, 2, 3], [3, 2, 1], 1.0, -1.0),
        ([1, 2, 3], [1, 2, 3], 1.0, 1.0),
        ([5, 5, 5], [1, 2, 3], 0.0, 0.0),  # constant x
        ([1, 2, 3], [7, 7, 7], 0.0, 0.0),  # constant y
        ([], [], 0.0, 0.0),  # empty x
        ([1.0, np.nan, 3.0], [1.0, 2.0, 3.0], 0.0, 0.0),  # NaN in x
        ([1.0, 2.0, 3.0], [1.0, 2.0, np.nan], 0.0, 0.0),  # NaN in y
        ([np.nan, np.nan, np.nan], [1.0, 2.0, 3.0], 0.0, 0.0),  # NaNs are one value
        ([0.0, -0.0, 0.0], [1.0, 2.0, 3.0], 0.0, 0.0),  # -0.0 equals 0.0
        ([True, False, True], [1, 0, 1], 1.0, 1.0),
    ],
)
def test_correlation_table(x, y, expected_abs, expected_signed):
    for conv in (list, np.asarray, pd.Series):
        a = utils.abscorrcoef(conv(x), conv(y))
        s = utils.safecorrcoef(conv(x), conv(y))
        # the coefficient comes back as NumPy gives it; the fallback is the interpreter's 0.0
        expected_type = float if expected_abs == 0.0 else np.float64
        assert type(a) is expected_type and type(s) is expected_type
        assert a == pytest.approx(expected_abs)
        assert s == pytest.approx(expected_signed)


def test_correlation_equals_numpy():
    rng = np.random.default_rng(0)
    for dtype in (np.float64, np.float32, np.float16, np.int64, np.int32, np.int16, np.int8, np.uint8):
        x = (rng.normal(size=500) * 20).astype(dtype)
        y = (x.astype(float) * 0.3 + rng.normal(size=500) * 10).astype(dtype)
        r = np.corrcoef(x, y)[0, 1]
        assert utils.safecorrcoef(x, y) == r
        assert utils.abscorrcoef(x, -y.astype(float)) == abs(np.corrcoef(x, -y.astype(float))[0, 1])
        # strided views are read correctly
        xs, ys = x[::2], y[::2]
        assert utils.safecorrcoef(xs, ys) == np.corrcoef(xs, ys)[0, 1]


def test_correlation_constant_x_does_not_look_at_y():
    # y is not examined (nor its length) when x is constant
    assert utils.abscorrcoef([1, 1, 1], [1, 2]) == 0.0
    with pytest.raises(ValueError):
        utils.safecorrcoef([1, 2, 3], [1, 2])


def test_correlation_does_not_modify_arguments():
    x = np.array([3.0, 1.0, 2.0])
    y = [1, 5, 2]
    utils.abscorrcoef(x, y)
    assert x.tolist() == [3.0, 1.0, 2.0] and y == [1, 5, 2]


# ---- column-type guessing -----------------------------------------------------------


def reference_guess(data, names_col):
    """The column-type rule written out with pandas and NumPy."""
    numeric = ["int16", "int32", "int64", "float16", "float32", "float64"]
    cat = []
    if isinstance(data, pd.DataFrame):
        for i, c in enumerate(data.columns.values):
            col = data.iloc[:, i]
            if len(col.unique()) / data.shape[0] < 0.001:
                cat.append(c)
            if col.dtype not in numeric:
                cat.append(c)
    elif isinstance(data, np.ndarray):
        for i in range(data.shape[1]):
            if len(np.unique(data[:, i])) / data.shape[0] < 0.001:
                cat.append(names_col[i])
        if data.dtype not in numeric:
            cat = names_col.copy()
    cat = set(cat)
    cont = set(names_col) - cat
    return {str(c) for c in cat}, {str(c) for c in cont}


@pytest.mark.parametrize(
    "n_rows, categorical",
    [(1001, True), (1000, False), (2001, True), (2000, False), (20000, True)],
)
def test_guess_ratio_threshold_is_strict(n_rows, categorical):
    # one value in 1001 rows is below 0.001; in 1000 rows it is exactly 0.001
    df = pd.DataFrame({"f": np.full(n_rows, 2.5), "g": np.arange(n_rows, dtype=float)})
    if n_rows >= 2000:
        # two values: 2/2001 is below the threshold, 2/2000 is not
        df["f"] = np.where(np.arange(n_rows) % 2 == 0, 1.0, 2.0)
    cat, cont = cat_cont(utils.guess_cont_cat_col(df, df.columns))
    assert ("f" in cat) is categorical
    assert ("f" in cont) is (not categorical)
    assert "g" in cont


@pytest.mark.parametrize(
    "column",
    [
        np.array([True, False] * 50),
        np.arange(100, dtype=np.int8),
        np.arange(100, dtype=np.uint16),
        np.array([f"t{i}" for i in range(100)], dtype=object),
        pd.Categorical([f"c{i}" for i in range(100)]),
        pd.array(range(100), dtype="Int64"),
        pd.date_range("2020-01-01", periods=100),
    ],
    ids=["bool", "int8", "uint16", "text", "category", "nullable-int", "datetime"],
)
def test_guess_non_numeric_types_are_categorical(column):
    df = pd.DataFrame({"x": column, "n": np.arange(100, dtype=np.int64)})
    cat, cont = cat_cont(utils.guess_cont_cat_col(df, df.columns))
    assert cat == {"x"} and cont == {"n"}


def test_guess_column_passing_both_tests_listed_once():
    df = pd.DataFrame({"t": ["a"] * 1500, "n": np.arange(1500.0)})
    cat, cont = utils.guess_cont_cat_col(df, df.columns)
    assert cat.tolist() == ["t"] and cont.tolist() == ["n"]


def test_guess_text_array_all_categorical():
    data = np.array([["a", "b", "c"], ["d", "e", "f"]])
    cat, cont = cat_cont(utils.guess_cont_cat_col(data, ["x", "y", "z"]))
    assert cat == {"x", "y", "z"} and cont == set()
    assert utils.guess_cont_cat_col(data, ["x", "y", "z"])[1].shape == (0,)


@pytest.mark.parametrize("data", [pd.DataFrame(), [[1, 2]], None, "table"], ids=["empty-frame", "list", "none", "str"])
def test_guess_no_categorical_from_other_input(data):
    cat, cont = cat_cont(utils.guess_cont_cat_col(data, ["a", "b"]))
    assert cat == set() and cont == {"a", "b"}


def test_guess_numbers_as_names_come_back_as_text():
    df = pd.DataFrame({0: ["u", "v"], 1: [1.5, 2.5]})
    cat, cont = utils.guess_cont_cat_col(df, [0, 1])
    assert cat.tolist() == ["0"] and cont.tolist() == ["1"]


@pytest.mark.parametrize("labels, names", [
    ([0, 1, 2], [0, 1, 2]),
    ([0, 1, 2], ["0", "1", "2"]),
    ([0, 1, 2], np.array(["0", "1", "2"])),
    ([0.5, 1.5, 2.5], ["0.5", "1.5", "2.5"]),
    ([0, 1, "t"], np.array(["0", "1", "t"])),
], ids=["labels", "texts", "text-array", "float-labels", "mixed-labels"])
def test_guess_frame_labelled_by_numbers_puts_each_name_in_one_group(labels, names):
    # the dataset loader names the columns of such a frame by their text
    df = pd.DataFrame(dict(zip(labels, [["u", "v"], [1.5, 2.5], [True, False]])))
    cat, cont = utils.guess_cont_cat_col(df, names)
    assert sorted(cat.tolist()) == [str(labels[0]), str(labels[2])] and cont.tolist() == [str(labels[1])]


@pytest.mark.parametrize("data, names, text", [
    (pd.DataFrame({0: [1.0], (1, 2): ["a"]}), [0, (1, 2)], "'names_col' must hold column names that are texts or "
                                                           "numbers, not tuple (1, 2)"),
    (pd.DataFrame({0: [1.0], (1, 2): ["a"]}), None, "'data' must have column names that are texts or numbers, "
                                                    "not tuple (1, 2)"),
    (np.zeros((2, 2)), ["a", ["b"]], "not list ['b']"),
])
def test_guess_refuses_names_that_are_no_single_text(data, names, text):
    # NumPy would turn such a name into a row of texts
    with pytest.raises(TypeError) as info:
        utils.guess_cont_cat_col(data, names)
    assert text in str(info.value)


@pytest.mark.parametrize("seed", range(4))
def test_guess_matches_reference_on_mixed_frames(seed):
    rng = np.random.default_rng(seed)
    n = 3000
    df = pd.DataFrame(
        {
            "few_f64": rng.integers(0, 2, n).astype(float),
            "few_f32": rng.integers(0, 3, n).astype(np.float32),
            "few_f16": rng.integers(0, 2, n).astype(np.float16),
            "few_i16": rng.integers(0, 2, n).astype(np.int16),
            "many_i32": rng.integers(0, 10_000, n).astype(np.int32),
            "nan_col": np.where(rng.random(n) < 0.5, np.nan, 1.0),
            "zeros": np.where(rng.random(n) < 0.5, -0.0, 0.0),
            "cont": rng.normal(size=n),
            "u8": rng.integers(0, 255, n).astype(np.uint8),
            "obj": rng.choice(["a", "b"], n),
        }
    )
    assert cat_cont(utils.guess_cont_cat_col(df, df.columns)) == reference_guess(df, df.columns)
    arr = df[["few_f64", "many_i32", "nan_col", "cont"]].to_numpy()
    names = ["p", "q", "r", "s"]
    assert cat_cont(utils.guess_cont_cat_col(arr, names)) == reference_guess(arr, names)
    # a strided (Fortran-ordered) array gives the same answer
    assert cat_cont(utils.guess_cont_cat_col(np.asfortranarray(arr), names)) == reference_guess(arr, names)


def test_guess_array_ratio_test_per_column():
    arr = np.column_stack([np.ones(1001), np.arange(1001.0), np.zeros(1001, dtype=np.int64)])
    arr_int = np.column_stack([np.ones(1001, dtype=np.int64), np.arange(1001, dtype=np.int64)])
    assert cat_cont(utils.guess_cont_cat_col(arr, ["a", "b", "c"])) == ({"a", "c"}, {"b"})
    assert cat_cont(utils.guess_cont_cat_col(arr_int, ["a", "b"])) == ({"a"}, {"b"})


def test_guess_frame_categories_come_from_frame_names_from_names_col():
    df = pd.DataFrame({"t": ["a", "b"], "n": [1.0, 2.0]})
    # names_col supplies the continuous candidates only
    cat, cont = cat_cont(utils.guess_cont_cat_col(df, ["n", "extra"]))
    assert cat == {"t"} and cont == {"n", "extra"}


def test_guess_does_not_modify_arguments():
    df = pd.DataFrame({"t": ["a", "b"], "n": [1.0, 2.0]})
    names = ["t", "n"]
    before = df.copy()
    utils.guess_cont_cat_col(df, names)
    pd.testing.assert_frame_equal(df, before)
    assert names == ["t", "n"]


def test_guess_without_names_uses_the_tables_own():
    df = pd.DataFrame({"t": ["a", "b"], "n": [1.0, 2.0]})
    assert cat_cont(utils.guess_cont_cat_col(df)) == ({"t"}, {"n"})
    assert cat_cont(utils.guess_cont_cat_col(data=np.zeros((3, 2)))) == (set(), {"0", "1"})
    assert cat_cont(utils.guess_cont_cat_col()) == (set(), set())


def test_guess_table_without_rows():
    df = pd.DataFrame({"t": pd.Series([], dtype=object), "n": pd.Series([], dtype=float)})
    assert cat_cont(utils.guess_cont_cat_col(df, df.columns)) == ({"t"}, {"n"})
    assert cat_cont(utils.guess_cont_cat_col(np.zeros((0, 2)), ["a", "b"])) == (set(), {"a", "b"})


def test_guess_has_documentation():
    doc = utils.guess_cont_cat_col.__doc__
    assert "categorical" in doc and "continuous" in doc and "names_col" in doc


# ---- row splitting ------------------------------------------------------------------


def reference_split(n, splits, seed):
    valid, test = splits[1], splits[2]
    if test == 0:
        tr, va = train_test_split(range(n - 1), test_size=valid, random_state=seed)
        return tuple(tr), tuple(va), (n - 1,)
    rest, te = train_test_split(range(n), test_size=test, random_state=seed)
    tr, va = train_test_split(rest, test_size=valid / (1 - test), random_state=seed)
    return tuple(tr), tuple(va), tuple(te)


@pytest.mark.parametrize(
    "n, splits, seed",
    [
        (10, [0.6, 0.2, 0.2], 2),
        (10, (0.6, 0.2, 0.2), 0),
        (37, [0.7, 0.3, 0.0], 4),
        (37, [0.7, 0.3, 0], 4),
        (100, [0.5, 0.25, 0.25], 13),
        (101, np.array([0.6, 0.3, 0.1]), 7),
    ],
)
def test_split_matches_train_test_split(n, splits, seed):
    parts = utils.split_dataset(np.zeros((n, 2)), splits, seed)
    assert parts == reference_split(n, splits, seed)
    assert all(isinstance(p, tuple) for p in parts)
    assert all(type(i) is int for p in parts for i in p)
    assert sorted(parts[0] + parts[1] + parts[2]) == list(range(n))


@pytest.mark.parametrize("splits", [[0.6, 0.2, 0.2], [0.7, 0.3, 0.0]])
def test_split_with_random_state_object(splits):
    got = utils.split_dataset(range(30), splits, np.random.RandomState(8))
    assert got == reference_split(30, splits, np.random.RandomState(8))


def test_split_zero_test_share_takes_last_row():
    train, valid, test = utils.split_dataset(list(range(20)), [0.7, 0.3, 0.0], 4)
    assert test == (19,)
    assert sorted(train + valid) == list(range(19))
    assert len(valid) == 6  # 0.3 of 19 rows, rounded up by scikit-learn


def test_split_cut_sizes():
    train, valid, test = utils.split_dataset(range(10), [0.6, 0.2, 0.2], 1)
    assert (len(train), len(valid), len(test)) == (6, 2, 2)


def test_split_ignores_train_share_and_content():
    a = utils.split_dataset(range(50), [0.1, 0.2, 0.2], 3)
    b = utils.split_dataset(pd.DataFrame({"x": np.arange(50) * 7}, index=np.arange(50) + 1000), [0.6, 0.2, 0.2], 3)
    assert a == b
    assert a == utils.split_dataset("x" * 50, [0.6, 0.2, 0.2], 3)


def test_split_seeded_repeatable_unseeded_varies():
    assert utils.split_dataset(range(200), [0.6, 0.2, 0.2], 5) == utils.split_dataset(range(200), [0.6, 0.2, 0.2], 5)
    results = {utils.split_dataset(range(200), [0.6, 0.2, 0.2], None) for _ in range(5)}
    assert len(results) > 1


def test_split_keywords():
    assert utils.split_dataset(df=range(10), splits=[0.6, 0.2, 0.2], random_seed=1) == utils.split_dataset(
        range(10), [0.6, 0.2, 0.2], 1
    )


@pytest.mark.parametrize(
    "df, splits, error",
    [
        (range(10), [0.6], IndexError),
        (range(10), [0.6, 0.2], IndexError),
        (None, [0.6, 0.2, 0.2], TypeError),
        (range(10), [0.6, 0.0, 0.2], ValueError),
        (range(10), [0.6, 0.2, 1.0], ValueError),
        (range(10), [0.6, -0.2, 0.2], ValueError),
        (range(2), [0.7, 0.3, 0.0], ValueError),
        (range(10), [0.6, 0.2, 1], ZeroDivisionError),
    ],
)
def test_split_errors(df, splits, error):
    with pytest.raises(error):
        utils.split_dataset(df, splits, 1)


@pytest.mark.parametrize("splits, error, text", [
    ([0.6, 0.2], IndexError, "'splits' must hold three shares (train, validation, test), not 2"),
    ([0, 0, 1], ZeroDivisionError, "'splits' leaves no share for training and validation: its test share is the "
                                   "whole number 1"),
    ((0.1, 0.1, np.int64(1)), ZeroDivisionError, "'splits' leaves no share"),
    (None, TypeError, "'splits' must be a sequence of three shares (train, validation, test), not NoneType"),
    ("0.6", TypeError, "not str"),
])
def test_split_errors_name_the_shares(splits, error, text):
    with pytest.raises(error) as info:
        utils.split_dataset(range(10), splits, 1)
    assert text in str(info.value)


SEED_TEXT = "'random_seed' must be None or a whole number in [0, 4294967295], not "


@pytest.mark.parametrize("train", [0.0, 0.1, 0.6, 0.9, 1, 1.0])
@pytest.mark.parametrize("valid, test", [(0.2, 0.2), (0.4, 0.3), (0.3, 0.0)])
def test_split_never_reads_the_train_share(train, valid, test):
    # the train part is what the other two leave, whatever the three add up to
    got = utils.split_dataset(range(40), [train, valid, test], 3)
    assert got == reference_split(40, [0.6, valid, test], 3)


@pytest.mark.parametrize("n", range(0, 9))
@pytest.mark.parametrize("splits", [[0.6, 0.2, 0.2], [0.7, 0.3, 0.0], [0.2, 0.1, 0.7], [0.1, 0.8, 0.1]])
def test_split_of_a_small_table_is_refused_exactly_when_a_cut_would_be_empty(n, splits):
    try:
        want = reference_split(n, splits, 5) if n else None
    except ValueError:
        want = None
    if want is not None and all(want):
        assert utils.split_dataset(range(n), splits, 5) == want
        return
    with pytest.raises(ValueError) as info:
        utils.split_dataset(range(n), splits, 5)
    assert str(info.value).startswith("'df' has no rows to split" if n == 0 else "'df' has too few rows to split: ")


@pytest.mark.parametrize("n, splits, text", [
    (0, [0.6, 0.2, 0.2], "'df' has no rows to split into train, validation and test parts"),
    (1, [0.6, 0.2, 0.2], "'df' has too few rows to split: the test share 0.2 of its 1 row takes 1 and leaves none "
                         "for training and validation"),
    (2, [0.7, 0.3, 0.0], "'df' has too few rows to split: with a test share of 0 the last row is the test part, "
                         "and the validation share 0.3 of the 1 row left leaves none for training"),
    (3, [0.2, 0.4, 0.4], "'df' has too few rows to split: after the 2 rows of the test share 0.4, the validation "
                         "share 0.4 takes 1 of the 1 row left and leaves none for training"),
])
def test_split_of_a_small_table_names_the_table(n, splits, text):
    with pytest.raises(ValueError) as info:
        utils.split_dataset(pd.DataFrame({"x": range(n)}), splits, 1)
    assert str(info.value) == text


@pytest.mark.parametrize("splits, seed, error, text", [
    ([0.0, 0.7, 0.3], 1, ValueError, "'splits' leaves no rows for training: its validation and test shares add up to 1.0"),
    ([0.6, float("nan"), 0.2], 1, ValueError, "'splits[1]' must be a number in (0, 1), not nan"),
    ([0.6, 0.2, float("nan")], 1, ValueError, "'splits[2]' must be a number in [0, 1), not nan"),
    ([0.6, 0.2, 2], 1, ValueError, "'splits[2]' must be a number in [0, 1), not 2"),
    ([0.6, 0, 0.2], 1, ValueError, "'splits[1]' must be a number in (0, 1), not 0"),
    ([1.5, 0.2, 0.2], 1, ValueError, "'splits[0]' must be a number in [0, 1], not 1.5"),
    ([0.6, True, 0.2], 1, TypeError, "'splits[1]' must be a number in (0, 1), not bool"),
    ([0.6, 0.2, 0.2], -5, ValueError, SEED_TEXT + "-5"),
    ([0.6, 0.2, 0.2], 2 ** 32, ValueError, SEED_TEXT + "4294967296"),
    ([0.6, 0.2, 0.2], "5", TypeError, SEED_TEXT + "str"),
    ([0.7, 0.3, 0.0], 1.5, ValueError, SEED_TEXT + "1.5"),
    ([0.7, 0.3, 0.0], 4.0, ValueError, SEED_TEXT + "4.0"),  # scikit-learn takes no float seed
    ([0.7, 0.3, 0.0], np.random.default_rng(1), TypeError, SEED_TEXT + "Generator"),
])
def test_split_refuses_shares_and_seeds_before_cutting(splits, seed, error, text):
    with pytest.raises(error) as info:
        utils.split_dataset(range(10), splits, seed)
    assert text in str(info.value)


def test_split_missing_argument_is_type_error():
    with pytest.raises(TypeError, match="random_seed"):
        utils.split_dataset(range(10), [0.6, 0.2, 0.2])


# ---- biased group flagging ----------------------------------------------------------

NAN = float("nan")


@pytest.mark.parametrize(
    "groups, cutoff, expected",
    [
        ({}, 0.4, []),
        ({"a": NAN, "b": np.nan}, 0.4, []),
        ({"a": 5, "b": 4, "c": 3, "d": 2, "e": 1}, 0.4, ["a", "b"]),
        ({"e": 1, "d": 2, "c": 3, "b": 4, "a": 5}, 0.4, ["a", "b"]),  # sorted by value
        ({"a": 5, "b": 4, "c": 3, "d": 2}, 0.4, ["a"]),  # 1.6 -> 1
        ({"a": 5, "b": 4}, 0.4, []),  # 0.8 -> 0
        ({"a": 3, "b": 0, "c": -1, "d": -2, "e": -5}, 1.0, ["a"]),
        ({"a": 2, "b": NAN, "c": 1, "d": NAN, "e": 0.5}, 0.5, ["a"]),  # NaN not counted
        ({"x": 1.0, "y": 1.0, "z": 0.5}, 0.34, ["x"]),  # equal values keep dict order
        ({"y": 1.0, "x": 1.0, "z": 0.5}, 0.34, ["y"]),
        ({"a": 0.1, "b": 3, "c": -1, "d": 2}, 5, ["b", "d", "a"]),  # cutoff above 1
        ({"a": 5, "b": 4, "c": 3, "d": 2}, -0.5, ["a", "b"]),  # -2: all but the last two
        ({"a": np.float64(0.3), "b": np.float32(0.6), "c": 0}, 1, ["b", "a"]),
        ({1: 0.2, (2, 3): 0.4}, 1.0, [(2, 3), 1]),
    ],
)
def test_flag_biased_groups_table(groups, cutoff, expected):
    before = dict(groups)
    result = utils.flag_biased_groups(groups, cutoff)
    assert result == expected and isinstance(result, list)
    assert list(groups) == list(before)  # argument unchanged


@pytest.mark.parametrize("groups, cutoff, expected", [
    ({"a": 5, "b": 4, "c": 3}, -1, []),  # int(3 * -1) = -3: every label but the last three
    ({"a": 5, "b": 4, "c": 3, "d": 2, "e": 1}, -0.2, ["a", "b", "c", "d"]),  # -1: all but the last
    ({"a": 5, "b": -4, "c": 3, "d": 2, "e": 1}, -0.4, ["a", "c", "d"]),
    ({"a": 5, "b": 4, "c": 3}, -0.3, []),  # int(-0.9) is 0: no candidate
    ({"a": 5, "b": 4}, 0, []),
])
def test_flag_biased_groups_negative_cutoff_counts_from_the_end(groups, cutoff, expected):
    assert utils.flag_biased_groups(groups, cutoff) == expected


@pytest.mark.parametrize("groups, error, text", [
    ({"a": "x"}, TypeError, "'metric_group' must map each group to a number, its bias value; group 'a' has 'x'"),
    ({"a": 1.0, 7: None}, TypeError, "group 7 has None"),
    ([("a", 1)], AttributeError, "'metric_group' must be a dict from group label to bias value, not list (it has no "
                                 "attribute 'items')"),
    ("abc", AttributeError, "not str (it has no attribute 'items')"),
])
def test_flag_biased_groups_errors(groups, error, text):
    with pytest.raises(error) as info:
        utils.flag_biased_groups(groups, 0.5)
    assert text in str(info.value)


@pytest.mark.parametrize("cutoff", [-1, -0.2, 0, 0.4, 1, 5, np.float32(0.5), NAN, float("inf"), "0.4", None, True])
def test_the_ranking_step_takes_the_cutoffs_flag_biased_groups_takes(cutoff):
    # the step hands its cutoff to flag_biased_groups: one rule for both
    from quelvo_core.pipelines.steps import RankBiasedSegmentsStep
    from stubs import FakePipeline

    scores = {"a": 5.0, "b": 4.0, "c": -1.0, "d": 2.0, "e": NAN, "f": 0.5}
    try:
        want = utils.flag_biased_groups(scores, cutoff)
    except (TypeError, ValueError) as refused:
        with pytest.raises(type(refused)) as info:
            RankBiasedSegmentsStep(cutoff=cutoff)
        assert str(info.value) == str(refused)
        return
    pipeline = FakePipeline()
    pipeline.store.segment_bias_metrics = scores
    RankBiasedSegmentsStep(cutoff=cutoff).execute(pipeline.log, pipeline)
    assert pipeline.store.biased_segment_labels == want


@pytest.mark.parametrize("cutoff, error, text", [
    (NAN, ValueError, "'cutoff' must be a finite number, not nan"),
    (float("inf"), ValueError, "'cutoff' must be a finite number, not inf"),
    ("0.4", TypeError, "'cutoff' must be a finite number, not str"),
    (None, TypeError, "not NoneType"),
])
def test_flag_biased_groups_cutoff_must_be_a_finite_number(cutoff, error, text):
    with pytest.raises(error) as info:
        utils.flag_biased_groups({"a": 1.0}, cutoff)
    assert text in str(info.value)


# ---- object files -------------------------------------------------------------------


def test_save_then_load_object(tmp_path, monkeypatch):
    obj = {"a": [1, 2, 3], "b": np.arange(4), "c": pd.DataFrame({"x": [1.5]})}
    out = tmp_path / "out"
    out.mkdir()
    assert utils.save_obj(obj, "m1", str(out) + os.sep) is None
    raw = (out / "m1.pkl").read_bytes()
    assert raw[:2] == b"\x80\x04"  # protocol 4
    loaded = utils.load_obj("m1", out)
    assert loaded["a"] == [1, 2, 3] and np.array_equal(loaded["b"], obj["b"])
    pd.testing.assert_frame_equal(loaded["c"], obj["c"])
    # the folder holds the object file and nothing else
    assert sorted(os.listdir(out)) == ["m1.pkl"]


def test_save_path_is_plain_concatenation(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "models").mkdir()
    utils.save_obj(1, "m1", "models")
    assert (tmp_path / "modelsm1.pkl").exists()
    utils.save_obj(2, "m1", "")
    assert pickle.loads((tmp_path / "m1.pkl").read_bytes()) == 2
    utils.save_obj(3, name="m2", path="models/")
    assert utils.load_obj("m2", Path("models")) == 3


def test_save_replaces_existing_file_and_keeps_it_on_failure(tmp_path):
    target = tmp_path / "m.pkl"
    utils.save_obj([1], "m", str(tmp_path) + "/")
    os.chmod(target, 0o640)
    utils.save_obj([2], "m", str(tmp_path) + "/")
    assert pickle.loads(target.read_bytes()) == [2]
    assert target.stat().st_mode & 0o777 == 0o640
    with pytest.raises((pickle.PicklingError, AttributeError, TypeError)):
        utils.save_obj(lambda: 0, "m", str(tmp_path) + "/")
    # the earlier file is whole and no partial file is left behind
    assert pickle.loads(target.read_bytes()) == [2]
    assert os.listdir(tmp_path) == ["m.pkl"]


def test_save_does_not_replace_unwritable_file(tmp_path, monkeypatch):
    utils.save_obj("old", "m", str(tmp_path) + "/")
    # (tests may run as root, for whom every file is writable)
    monkeypatch.setattr(os, "access", lambda path, mode, **kw: False)
    with pytest.raises(PermissionError) as info:
        utils.save_obj("new", "m", str(tmp_path) + "/")
    assert info.value.filename == str(tmp_path) + "/m.pkl"
    assert pickle.loads((tmp_path / "m.pkl").read_bytes()) == "old"


def test_save_through_link_keeps_the_link(tmp_path):
    real = tmp_path / "real.pkl"
    utils.save_obj("old", "real", str(tmp_path) + "/")
    (tmp_path / "link.pkl").symlink_to(real)
    utils.save_obj("new", "link", str(tmp_path) + "/")
    assert (tmp_path / "link.pkl").is_symlink()
    assert pickle.loads(real.read_bytes()) == "new"


@pytest.mark.parametrize(
    "path, error",
    [(None, TypeError), ("__PATH__", TypeError), ("/nonexistent-folder-xyz/", FileNotFoundError)],
)
def test_save_errors(path, error, tmp_path):
    if path == "__PATH__":
        path = tmp_path
    with pytest.raises(error) as info:
        utils.save_obj(1, "m", path)
    if error is FileNotFoundError:
        assert info.value.filename == "/nonexistent-folder-xyz/m.pkl"


def test_load_errors(tmp_path):
    with pytest.raises(TypeError):
        utils.load_obj("m", str(tmp_path))
    with pytest.raises(FileNotFoundError):
        utils.load_obj("missing", tmp_path)
    (tmp_path / "bad.pkl").write_bytes(b"not a pickle")
    with pytest.raises(pickle.UnpicklingError):
        utils.load_obj("bad", tmp_path)


# ---- sample data --------------------------------------------------------------------


def test_sample_data_path_for_extension_file(monkeypatch):
    import quelvo_core
    import sys

    here = Path(quelvo_core.__file__)
    assert utils._get_sample_data_path() == here.parent / "quelvo_core" / "sample_data"
    assert utils._get_sample_data_path("other") == here.parent / "quelvo_core" / "other"

    class FakePackage:
        __file__ = "/site/quelvo_core/__init__.py"

    monkeypatch.setitem(sys.modules, "quelvo_core", FakePackage)
    assert utils._get_sample_data_path() == Path("/site/quelvo_core/sample_data")
    FakePackage.__file__ = "/site/quelvo_core.cpython-311-x86_64-linux-gnu.so"
    assert utils._get_sample_data_path("d") == Path("/site/quelvo_core/d")


def test_load_bundled_samples():
    adult = utils.load_sample("adult")
    assert isinstance(adult, pd.DataFrame) and "sex" in adult.columns and len(adult) > 1000
    german = utils.load_sample("german.csv")
    assert isinstance(german, pd.DataFrame) and len(german) > 100


@pytest.fixture
def sample_dir(tmp_path, monkeypatch):
    folder = tmp_path / "sample_data"
    folder.mkdir()
    monkeypatch.setattr(utils, "_get_sample_data_path", lambda folder_name="sample_data": folder)
    return folder


def test_load_sample_prefers_pickle(sample_dir):
    (sample_dir / "example.csv").write_text("a,b\n1,2\n")
    assert isinstance(utils.load_sample("example"), pd.DataFrame)
    with open(sample_dir / "example.pkl", "wb") as f:
        pickle.dump({"k": 1}, f)
    assert utils.load_sample("example") == {"k": 1}
    assert utils.load_sample("example.pkl") == {"k": 1}


def test_load_sample_exact_file_name(sample_dir):
    (sample_dir / "example.csv").write_text("a,b\n1,2\n3,4\n")
    df = utils.load_sample("example.csv")
    assert df.to_dict("list") == {"a": [1, 3], "b": [2, 4]}


@pytest.mark.parametrize(
    "name, error",
    [
        ("missing", FileNotFoundError),
        ("../outside", ValueError),
        ("sub/../../outside", ValueError),
        ("/etc/hostname", ValueError),
        (".", ValueError),
        ("notes.txt", ValueError),
    ],
)
def test_load_sample_errors(sample_dir, name, error):
    (sample_dir.parent / "outside.csv").write_text("a\n1\n")
    (sample_dir / "notes.txt").write_text("hello")
    with pytest.raises(error):
        utils.load_sample(name)


def test_load_sample_subfolder_inside_is_served(sample_dir):
    (sample_dir / "sub").mkdir()
    (sample_dir / "sub" / "x.csv").write_text("a\n1\n")
    assert utils.load_sample("sub/x").to_dict("list") == {"a": [1]}
