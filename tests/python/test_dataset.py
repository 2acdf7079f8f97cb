import uuid

import numpy as np
import pytest

from quelvo_core.dataset import Dataset

ARRAYS = ("x_train", "y_train", "protected_train", "x_valid", "y_valid", "protected_valid")


def make_arrays():
    return dict(
        x_train=np.arange(6.0).reshape(3, 2),
        y_train=np.array([0, 1, 0]),
        protected_train=np.array(["a", "b", "a"], dtype=object),
        x_valid=np.arange(10.0, 14.0).reshape(2, 2),
        y_valid=np.array([1, 0]),
        protected_valid=np.array(["b", "a"], dtype=object),
    )


def make_col():
    return {"features_col": np.array(["f", "g"]), "cat_col": np.array([], dtype=str), "cont_col": np.array(["f", "g"])}


@pytest.fixture
def arrays():
    return make_arrays()


def test_module_and_class_identity():
    import quelvo_core
    import quelvo_core.dataset as mod

    assert quelvo_core.Dataset is Dataset
    assert mod.__doc__ == "Define Dataset class"
    assert Dataset.__module__ == "quelvo_core.dataset"
    assert Dataset.__mro__ == (Dataset, object)
    assert Dataset.__doc__ == "\n    A wrapper for numpy arrays for trainining and validation data\n    "
    assert Dataset.get_dataset_cat_col.__doc__ == (
        "\n        :return: a list of the names of columns with categorical data in the"
        "            train and valid data\n        "
    )
    assert Dataset.get_dataset_column_names.__doc__ == (
        "\n        :return: a list of all the column names for the features in the\n"
        "            training/validation dataset\n        "
    )
    assert Dataset.get_dataset_x_train.__doc__ is None


def test_first_version_holds_references_and_is_read_only(arrays):
    col = make_col()
    ds = Dataset(col=col, **arrays)
    for name in ARRAYS:
        assert getattr(ds, name) is arrays[name]
        assert getattr(ds, "get_dataset_" + name)() is arrays[name]
        # the caller's own array objects are made read-only too
        assert not arrays[name].flags.writeable
    assert ds.col is col
    assert ds.name is None
    assert ds.distances_train is None and ds.indices_valid is None
    assert isinstance(ds.id, uuid.UUID) and ds.id.version == 4
    assert ds.get_dataset_id() is ds.id
    assert list(ds.checksum) == list(ARRAYS)
    assert ds.history == [(ds.id, None, ds.checksum)]
    assert ds.history[0][2] is ds.checksum
    assert ds.get_dataset_history() is ds.history
    assert ds.get_dataset_column_names() is col["features_col"]
    assert ds.get_dataset_cat_col() is col["cat_col"]
    assert ds.get_dataset_cont_col() is col["cont_col"]
    with pytest.raises(ValueError, match="read-only"):
        ds.x_train[0, 0] = 99.0
    # attributes in the order the constructor sets them
    assert list(vars(ds)) == [
        *ARRAYS[:6], "col", "distances_train", "indices_train", "distances_valid", "indices_valid",
        "name", "id", "checksum", "history",
    ]


def test_by_position_and_neighbour_arrays_untouched(arrays):
    dist = [[0.1]]
    ds = Dataset(*[arrays[n] for n in ARRAYS], make_col(), dist, None, None, None, None, "v1")
    assert ds.distances_train is dist
    assert ds.name == "v1"


def test_checksum_is_hash_of_the_array_bytes(arrays):
    ds = Dataset(col=make_col(), **arrays)
    for name in ARRAYS:
        assert ds.checksum[name] == hash(arrays[name].tobytes())
    # the same bytes in another shape or another process-local array give the same checksum
    other = make_arrays()
    other["x_train"] = np.arange(6.0).reshape(2, 3)
    ds2 = Dataset(col=make_col(), **other)
    assert ds2.checksum == ds.checksum
    assert ds2.id != ds.id


def test_checksum_of_non_contiguous_empty_and_object_arrays():
    base = np.arange(12.0).reshape(3, 4)
    arrays = make_arrays()
    arrays["x_train"] = base[:, ::2]  # a strided view
    arrays["y_train"] = np.array([], dtype=np.int64)
    arrays["x_valid"] = np.asfortranarray(np.arange(4.0).reshape(2, 2))
    expected = {n: hash(a.tobytes()) for n, a in arrays.items()}
    ds = Dataset(col=make_col(), **arrays)
    assert ds.checksum == expected
    assert ds.checksum["y_train"] == 0


def test_derived_version_extends_parent_history(arrays):
    parent = Dataset(col=make_col(), name="parent", **arrays)
    before = list(parent.history)
    child = Dataset(col=parent.col, history=parent.history, name="child", **make_arrays())
    assert child.history[:-1] == before
    assert child.history[-1] == (child.id, "child", child.checksum)
    assert parent.history == before and len(parent.history) == 1
    assert child.history is not parent.history


@pytest.mark.parametrize("missing", ["col", "x_train", "x_valid"])
def test_missing_required_argument_is_a_bare_assertion(arrays, missing):
    kwargs = dict(arrays, col=make_col())
    kwargs[missing] = None
    with pytest.raises(AssertionError) as info:
        Dataset(**kwargs)
    assert info.value.args == ()
    # nothing was flagged before the tests ran
    assert arrays["y_train"].flags.writeable


def test_assertions_run_in_order_col_first():
    with pytest.raises(AssertionError):
        Dataset()


def test_missing_label_array_fails_after_flagging_earlier_arrays(arrays):
    arrays["y_train"] = None
    with pytest.raises(AttributeError):
        Dataset(col=make_col(), **arrays)
    assert not arrays["x_train"].flags.writeable
    assert arrays["x_valid"].flags.writeable


def test_history_must_be_a_list(arrays):
    with pytest.raises(AttributeError):
        Dataset(col=make_col(), history=(), **arrays)


def test_get_dataset_column(arrays):
    col = make_col()
    col["features_col"] = np.array(["f", "g", "g"])
    arrays["x_train"] = np.arange(9.0).reshape(3, 3)
    arrays["x_valid"] = np.arange(10.0, 16.0).reshape(2, 3)
    ds = Dataset(col=col, **arrays)
    train, valid = ds.get_dataset_column("g")
    np.testing.assert_array_equal(train, [1.0, 4.0, 7.0])
    np.testing.assert_array_equal(valid, [11.0, 14.0])
    with pytest.raises(ValueError):
        train[0] = 0.0
    with pytest.raises(ValueError):
        valid[0] = 0.0
    with pytest.raises(IndexError):
        ds.get_dataset_column("nope")


def test_accessor_for_missing_col_key(arrays):
    ds = Dataset(col={}, **arrays)
    with pytest.raises(KeyError, match="cat_col"):
        ds.get_dataset_cat_col()


def test_rewrite_of_protected_arrays_keeps_checksum(arrays):
    ds = Dataset(col=make_col(), **arrays)
    saved = dict(ds.checksum)
    ds.protected_train.flags.writeable = True
    ds.protected_train[:] = "z"
    ds.protected_train.flags.writeable = False
    assert ds.checksum == saved
    assert not ds.protected_train.flags.writeable


def test_instances_take_free_attributes_and_unknown_keywords_fail(arrays):
    ds = Dataset(col=make_col(), **arrays)
    ds.extra = 1
    assert ds.extra == 1
    with pytest.raises(TypeError, match="unexpected keyword argument 'cols'"):
        Dataset(cols=make_col(), **make_arrays())
