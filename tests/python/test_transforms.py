import numpy as np
import pandas as pd
import pytest

from quelvo_core.transforms import ConvertUnknownToNaN, Dropna, EncodeLabels

CAT_MSG = "'cat_col' must not be empty. Please pass in the" + " " * 30 + "list of columns with categorical data "
CONT_MSG = "'cont_col' must not be empty. Please pass in the" + " " * 29 + "list of columns with continuous data "
FRAME_MSG = "'data' must be a Pandas DataFrame object"


def test_exported_and_plain_classes():
    import quelvo_core

    for cls in (ConvertUnknownToNaN, Dropna, EncodeLabels):
        assert getattr(quelvo_core, cls.__name__) is cls
        assert cls.__module__ == "quelvo_core.transforms"
        assert cls.__mro__ == (cls, object)
        assert cls.encode.__doc__ is None
    assert EncodeLabels.decode.__doc__ is None


class TestConvertUnknownToNaN:
    def test_only_whole_cells_equal_to_the_marker_become_nan(self):
        df = pd.DataFrame({"a": ["?", " ?", "x?"], "b": [1, 2, 3]})
        out, enc = ConvertUnknownToNaN.encode(data=df)
        assert enc is None
        assert out is not df
        assert pd.isna(out.loc[0, "a"])
        assert out["a"].tolist()[1:] == [" ?", "x?"]
        assert df.loc[0, "a"] == "?"

    @pytest.mark.parametrize("call", ["positional", "keyword"])
    def test_other_marker(self, call):
        df = pd.DataFrame({"a": ["-", "?"]})
        out, _ = ConvertUnknownToNaN.encode(df, "-") if call == "positional" else ConvertUnknownToNaN.encode(
            data=df, unknown_symbol="-")
        assert pd.isna(out.loc[0, "a"]) and out.loc[1, "a"] == "?"

    def test_array_is_returned_itself(self):
        arr = np.array([["?", "a"]], dtype=object)
        out, enc = ConvertUnknownToNaN.encode(data=arr, cat_col=[], cont_col=[], bias_params=None)
        assert out is arr and enc is None
        assert arr[0, 0] == "?"

    def test_works_on_an_instance(self):
        df = pd.DataFrame({"a": ["?"]})
        out, _ = ConvertUnknownToNaN().encode(data=df)
        assert pd.isna(out.loc[0, "a"])

    @pytest.mark.parametrize("transform", [ConvertUnknownToNaN, Dropna])
    def test_other_input_is_refused(self, transform):
        with pytest.raises(TypeError, match="'data' must be a Pandas DataFrame object or a NumPy array"):
            transform.encode(data=[[1, 2]])


class TestDropna:
    def test_frame_keeps_row_labels(self):
        df = pd.DataFrame({"a": [1, 2, None, 4, 5], "b": list("vwxyz")})
        out, enc = Dropna.encode(data=df, bias_params="ignored")
        assert enc is None
        assert out.index.tolist() == [0, 1, 3, 4]
        assert len(df) == 5

    def test_float_array_drops_rows_with_nan(self):
        arr = np.array([[1.0, 2.0], [np.nan, 3.0], [4.0, 5.0]])
        out, enc = Dropna.encode(arr)
        np.testing.assert_array_equal(out, [[1.0, 2.0], [4.0, 5.0]])
        assert enc is None
        assert np.isnan(arr[1, 0])

    def test_text_array_fails_in_numpy(self):
        with pytest.raises(TypeError):
            Dropna.encode(data=np.array([["a"]], dtype=object))


@pytest.fixture
def abc_frame():
    return pd.DataFrame({"a": [0.5, 1.5, 2.5], "b": ["x", "y", "x"], "c": [10, 9, 10]}, index=[7, 8, 9])


class TestEncodeLabels:
    def test_keeps_table_column_order_and_cat_col_key_order(self, abc_frame):
        out, enc = EncodeLabels.encode(data=abc_frame, cont_col=["a"], cat_col=["c", "b"], bias_params=None)
        assert out.columns.tolist() == ["a", "b", "c"]
        assert list(enc) == ["c", "b"]
        assert out.index.tolist() == [7, 8, 9]
        assert out["a"].tolist() == [0.5, 1.5, 2.5]
        assert out["b"].tolist() == [0, 1, 0]
        # the text "10" sorts before the text "9"
        assert out["c"].tolist() == [0, 1, 0]
        assert enc["c"].classes_.tolist() == ["10", "9"]
        assert enc["c"].transform(["9"]).tolist() == [1]
        assert enc["c"].inverse_transform([0]).tolist() == ["10"]
        # the table given is untouched
        assert abc_frame["b"].tolist() == ["x", "y", "x"]

    def test_positional_order_is_cont_then_cat(self, abc_frame):
        out, enc = EncodeLabels.encode(abc_frame, ["a", "c"], ["b"])
        assert list(enc) == ["b"]
        assert out["c"].tolist() == [10, 9, 10]

    def test_columns_labelled_by_numbers_are_found_by_their_text(self):
        # the loader lists columns by their text: a column labelled 2 is listed as "2"
        df = pd.DataFrame({0: [0.5, 1.5, 2.5], 1: ["x", "y", "x"], 2: [10, 9, 10]})
        out, enc = EncodeLabels.encode(data=df, cont_col=np.array(["0"]), cat_col=np.array(["2", "1"]))
        assert out.columns.tolist() == [0, 1, 2] and list(enc) == ["2", "1"]
        assert out[1].tolist() == [0, 1, 0] and out[0].tolist() == [0.5, 1.5, 2.5]
        back = EncodeLabels.decode(encoder=enc, data=out, cont_col=["0"], cat_col=["1", "2"])
        assert back.columns.tolist() == [0, 1, 2] and back[2].tolist() == ["10", "9", "10"]
        with pytest.raises(KeyError):
            EncodeLabels.encode(data=df, cont_col=["0"], cat_col=["1", "7"])

    @pytest.mark.parametrize("kwargs, text", [
        ({"cat_col": "sex", "cont_col": []}, "'cat_col' must be a list of column names, not str"),
        ({"cat_col": [], "cont_col": "age"}, "'cont_col' must be a list of column names, not str"),
    ])
    def test_column_lists_given_as_text_are_refused(self, kwargs, text):
        df = pd.DataFrame({"sex": ["m", "f"], "age": [1.0, 2.0]})
        for call in (lambda: EncodeLabels.encode(data=df, **kwargs),
                     lambda: EncodeLabels.decode(encoder={}, data=df, **kwargs)):
            with pytest.raises(TypeError) as info:
                call()
            assert str(info.value) == text

    def test_nan_gets_a_code_of_its_own(self):
        df = pd.DataFrame({"a": ["x", np.nan, "x"]})
        out, enc = EncodeLabels.encode(data=df, cont_col=[], cat_col=["a"])
        assert enc["a"].classes_.tolist() == ["nan", "x"]
        assert out["a"].tolist() == [1, 0, 1]

    @pytest.mark.parametrize(
        "column, texts",
        [
            (pd.Series(["x", None], dtype=object), ["x", "None"]),
            (pd.Series(["x", None], dtype="string"), ["x", "<NA>"]),
            (pd.Series([2.5, np.nan]), ["2.5", "nan"]),
            (pd.Series([3, None], dtype="Int64"), ["3", "<NA>"]),
            (pd.Series(pd.to_datetime(["2024-01-02", None])), ["2024-01-02", "NaT"]),
            (pd.Series(pd.Categorical(["x", np.nan])), ["x", "nan"]),
        ],
        ids=["object-none", "string-na", "float-nan", "Int64-na", "datetime-nat", "categorical-nan"],
    )
    def test_missing_values_are_coded_by_their_text(self, column, texts):
        # the same codes whatever pandas keeps for missing values through astype(str)
        out, enc = EncodeLabels.encode(data=pd.DataFrame({"a": column}), cont_col=[], cat_col=["a"])
        assert enc["a"].classes_.tolist() == sorted(texts)
        assert enc["a"].inverse_transform(out["a"]).tolist() == texts

    def test_float_column_keeps_decimal_point_in_classes(self):
        df = pd.DataFrame({"y": [0.0, 1.0]})
        _, enc = EncodeLabels.encode(data=df, cont_col=[], cat_col=["y"])
        assert enc["y"].classes_.tolist() == ["0.0", "1.0"]

    def test_name_listed_twice(self, abc_frame):
        out, enc = EncodeLabels.encode(data=abc_frame, cont_col=["a"], cat_col=["b", "c", "b"])
        assert list(enc) == ["b", "c"]
        assert out.columns.tolist() == ["a", "b", "c"]

    def test_empty_cat_col_returns_the_continuous_columns(self, abc_frame):
        out, enc = EncodeLabels.encode(data=abc_frame, cont_col=["a", "b", "c"], cat_col=[])
        assert enc == {}
        pd.testing.assert_frame_equal(out, abc_frame)

    @pytest.mark.parametrize(
        "kwargs, exc, msg",
        [
            ({"data": np.zeros((2, 2)), "cont_col": [], "cat_col": []}, TypeError, FRAME_MSG),
            ({"data": None}, TypeError, FRAME_MSG),
            ({"cont_col": None, "cat_col": None}, ValueError, CAT_MSG),
            ({"cont_col": None, "cat_col": ["b"]}, ValueError, CONT_MSG),
        ],
        ids=["array", "none", "cat-first", "cont"],
    )
    def test_refusals_in_order(self, abc_frame, kwargs, exc, msg):
        kwargs.setdefault("data", abc_frame)
        with pytest.raises(exc) as info:
            EncodeLabels.encode(**kwargs)
        assert str(info.value) == msg

    @pytest.mark.parametrize(
        "cont, cat",
        [(["a"], ["b"]), (["a", "zz"], ["b", "c"]), (["a"], ["b", "c", "zz"])],
        ids=["column-in-neither-list", "unknown-cont", "unknown-cat"],
    )
    def test_unknown_or_unlisted_columns_raise_key_error(self, abc_frame, cont, cat):
        with pytest.raises(KeyError):
            EncodeLabels.encode(data=abc_frame, cont_col=cont, cat_col=cat)

    def test_decode_gives_continuous_then_categorical_text(self, abc_frame):
        out, enc = EncodeLabels.encode(data=abc_frame, cont_col=["a"], cat_col=["c", "b"])
        back = EncodeLabels.decode(enc, out, ["a"], ["c", "b"], bias_params=None)
        assert back.columns.tolist() == ["a", "c", "b"]
        assert back.index.tolist() == [7, 8, 9]
        assert back["c"].tolist() == ["10", "9", "10"]
        assert back["b"].tolist() == ["x", "y", "x"]
        assert back["a"].tolist() == [0.5, 1.5, 2.5]

    @pytest.mark.parametrize("kwargs, msg", [({}, CAT_MSG), ({"cat_col": ["b"]}, CONT_MSG)])
    def test_decode_refusals(self, kwargs, msg):
        with pytest.raises(ValueError) as info:
            EncodeLabels.decode(encoder={}, data=None, **kwargs)
        assert str(info.value) == msg
