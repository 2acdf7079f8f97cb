import pickle
import random
import re

import numpy as np
import pandas as pd
import pytest

import quelvo_core
import quelvo_core.dataset_loader as loader_mod
import quelvo_core.utils as utils
from quelvo_core.biasparams import BiasParams
from quelvo_core.dataset import Dataset
from quelvo_core.dataset_loader import DatasetLoader, dataset_loader_from_csv, dataset_loader_from_pandas
from quelvo_core.pipeline import PipelineState
from quelvo_core.transforms import ConvertUnknownToNaN, Dropna, EncodeLabels
from stubs import StubProject

DATA_MSG = "'data' must not be empty. Please pass in the" + " " * 30 + "dataset to be analyzed"
LABEL_MSG = "'label' must not be empty. Please pass in the" + " " * 30 + "label to be predicted"
NAMES_MSG = "'names_col' must not be empty. Please pass in" + " " * 30 + "the list of column names"
LABEL_NOT_FOUND = "'label' column name is not found in the dataset"
BIAS_MSG = "'bias_params' must not be empty. Please pass in" + " " * 30 + "the parameters for the debiasing analysis"
PROTECTED_MSG = "'protected' column name from bias_params is not" + " " * 32 + "found in the dataset"
TAIL = "." + " " * 35 + "Please pass in a valid value for the debiasing analysis."
PSEUDO = re.compile(r"protected_feature\d{4}")


def frame(n=20):
    """A small mixed table: a continuous column, two text columns and a 0/1 label."""
    rng = np.random.RandomState(0)
    return pd.DataFrame(
        {
            "age": rng.randint(18, 80, n).astype(float),
            "sex": ["Male", "Female"] * (n // 2),
            "job": ["a", "b", "c", "d"] * (n // 4),
            "y": [0, 1, 1, 0, 1] * (n // 5),
        }
    )


BP = BiasParams("sex", "Male", "Female", 1, 0)
CAT = ["sex", "job", "y"]
CONT = ["age"]


def build(df=None, **kw):
    df = frame() if df is None else df
    kw.setdefault("label", "y")
    if "names_col" not in kw:
        kw["names_col"] = df.columns.values
    kw.setdefault("cat_col", CAT)
    kw.setdefault("cont_col", CONT)
    kw.setdefault("bias_params", BP)
    return DatasetLoader(data=df, **kw)


def message(exc_info):
    return str(exc_info.value)


class TestDeclaration:
    def test_exports_and_module(self):
        assert quelvo_core.DatasetLoader is DatasetLoader
        assert quelvo_core.dataset_loader_from_pandas is dataset_loader_from_pandas
        assert quelvo_core.dataset_loader_from_csv is dataset_loader_from_csv
        assert DatasetLoader.__module__ == "quelvo_core.dataset_loader"
        assert DatasetLoader.__mro__ == (DatasetLoader, object)
        assert DatasetLoader.__init__.__annotations__ == {"bias_params": BiasParams}
        assert DatasetLoader.insert_repaired_dataset.__annotations__ == {"dataset": Dataset}
        assert "never" in DatasetLoader.insert_repaired_dataset.__doc__
        assert "__setstate__" not in vars(DatasetLoader)

    def test_help_text(self):
        doc = DatasetLoader.__doc__
        assert doc.startswith("\n    Dataset manager\n\n    :param data: the whole dataset as a matrix\n")
        assert doc.endswith("\n   :param name: name given by the user that will be passed to the\n"
                            "        initial_dataset\n    :type name: string\n\n    ")
        long_line = next(line for line in doc.split("\n") if "train_valid_test_splits: a list" in line)
        assert long_line.count(" " * 9) == 5

    def test_unknown_keyword(self):
        with pytest.raises(TypeError, match=r"DatasetLoader.__init__\(\) got an unexpected keyword argument 'seed'"):
            DatasetLoader(seed=3)


class TestRequiredArguments:
    @pytest.mark.parametrize(
        "args, msg",
        [
            ((), DATA_MSG),
            ((frame(),), LABEL_MSG),
            ((frame(), "y"), NAMES_MSG),
            ((frame(), "nope", frame().columns.values), LABEL_NOT_FOUND),
            ((frame(), "y", frame().columns.values, CAT, CONT), BIAS_MSG),
            ((frame(), "y", frame().columns.values, CAT, CONT, BiasParams("race", 1, 0, 1, 0)), PROTECTED_MSG),
        ],
        ids=["data", "label", "names_col", "label-not-found", "bias_params", "protected-not-found"],
    )
    def test_messages(self, args, msg):
        with pytest.raises(ValueError) as info:
            DatasetLoader(*args)
        assert message(info) == msg

    def test_bias_params_tested_after_the_column_guess(self, monkeypatch):
        calls = []
        real = utils.guess_cont_cat_col

        def spy(**kw):
            calls.append(kw)
            return real(**kw)

        monkeypatch.setattr(utils, "guess_cont_cat_col", spy)
        df = frame()
        with pytest.raises(ValueError) as info:
            DatasetLoader(df, "y", df.columns.values)
        assert message(info) == BIAS_MSG
        assert len(calls) == 1 and calls[0]["data"] is df

    def test_none_bias_params_record_is_refused_later(self):
        # a record of None values names no protected column, so a pseudo column is made,
        # and the missing outcome labels are then refused
        with pytest.raises(ValueError, match="positive outcome label None not found in y"):
            build(bias_params=BiasParams(None, None, None, None, None))


class TestLabel:
    def test_numeric_label_is_stored_as_text(self):
        df = frame().rename(columns={"y": "3"})
        loader = build(df, label=3, cat_col=["sex", "job", "3"])
        assert loader.label == "3"
        assert "3" not in loader.initial_dataset.col["features_col"]

    def test_numeric_label_on_a_numeric_array(self):
        arr = np.column_stack([np.arange(10.0), np.arange(10.0) * 2, [0.0, 1.0] * 5])
        loader = DatasetLoader(arr, 3, ["a", "b", "3"], [], ["a", "b", "3"], BiasParams("a", 0.0, 1.0, 1.0, 0.0),
                               [[0, 1, 2, 3, 4], [5, 6], [7, 8, 9]])
        assert loader.label == "3"
        np.testing.assert_array_equal(loader.initial_dataset.y_train, [0.0, 1.0, 0.0, 1.0, 0.0])

    def test_label_listed_twice_takes_the_first_column(self):
        df = frame()
        df["y2"] = df["job"]
        names = ["age", "sex", "job", "y", "y"]
        loader = build(df, names_col=names, cat_col=["sex", "job", "y"], cont_col=["age"],
                       train_valid_test_splits=[list(range(10)), list(range(10, 15)), list(range(15, 20))])
        ds = loader.initial_dataset
        assert ds.col["features_col"].tolist() == ["age", "job", "y"]
        assert ds.y_train.tolist() == df["y"].tolist()[:10]
        assert ds.x_train[:, 2].tolist() == df["job"].tolist()[:10]


class TestColumnsLabelledByNumbers:
    """A frame whose column labels are numbers: the loader names columns by their text, and
    finds the protected column, the label and the encoders under either form."""

    def numbered(self):
        df = frame()
        df.columns = [0, 1, 2, 3]  # age, sex, job, y
        return df

    def test_protected_column_given_as_a_number(self):
        df = self.numbered()
        loader = dataset_loader_from_pandas(df, label=3, bias_params=BiasParams(1, "Male", "Female", 1, 0),
                                            cat_col=[1, 2, 3], cont_col=[0])
        ds = loader.initial_dataset
        assert ds.col["features_col"].tolist() == ["0", "2"]
        assert set(ds.protected_train) == {"Male", "Female"} and loader.label == "3"
        assert loader.bias_params.protected == 1

    def test_with_label_encoding(self):
        df = self.numbered()
        loader = dataset_loader_from_pandas(df, label=3, bias_params=BiasParams(1, "Male", "Female", 1, 0),
                                            cat_col=[1, 2, 3], cont_col=[0], transforms=[EncodeLabels])
        assert loader.bias_params == BiasParams(1, 1, 0, 1, 0)  # "Female" < "Male"
        assert sorted(loader.encoder) == ["1", "2", "3"]
        assert set(loader.initial_dataset.protected_train.tolist()) == {0, 1}
        assert list(df.columns) == [0, 1, 2, 3]

    @pytest.mark.parametrize("names_col", [None, [0, 1, 2, 3]], ids=["guessed", "given"])
    def test_guessed_columns_and_a_run_on_the_encoded_table(self, names_col):
        # the column types are guessed on the frame's own labels and named by their text
        df = self.numbered()
        df[3] = ["pos", "neg"] * 10
        loader = dataset_loader_from_pandas(df, label=3, names_col=names_col, transforms=[EncodeLabels],
                                            bias_params=BiasParams(1, "Male", "Female", "pos", "neg"))
        ds = loader.initial_dataset
        assert sorted(ds.col["cat_col"].tolist()) == ["2"] and ds.col["cont_col"].tolist() == ["0"]
        assert ds.col["features_col"].tolist() == ["0", "2"]
        assert ds.x_train.dtype == np.float64 and ds.x_train.shape[1] == 2
        assert loader.bias_params == BiasParams(1, 1, 0, 1, 0)
        pipeline = quelvo_core.DataPipeline(dataset_loader=loader, model=quelvo_core.DefaultLogisticRegression(),
                                            project=StubProject(), record_to_db=False)
        pipeline.run()
        assert pipeline.state == PipelineState.COMPLETE

    def test_a_number_that_names_no_column_is_still_refused(self):
        with pytest.raises(ValueError) as info:
            dataset_loader_from_pandas(self.numbered(), label=3, bias_params=BiasParams(7, "Male", "Female", 1, 0))
        assert message(info) == PROTECTED_MSG


class TestOutcomeLabels:
    def test_positive_label_missing_in_frame(self):
        with pytest.raises(ValueError) as info:
            build(bias_params=BiasParams("sex", "Male", "Female", 2, 0))
        assert message(info) == "'bias_params' positive outcome label 2 not found in y" + TAIL

    def test_negative_label_missing_in_frame(self):
        with pytest.raises(ValueError) as info:
            build(bias_params=BiasParams("sex", "Male", "Female", 1, "no"))
        assert message(info) == "'bias_params' negative outcome label no not found in y" + TAIL

    def test_negative_label_missing_in_array_keeps_its_spelling(self):
        arr = np.column_stack([np.arange(10.0), [0.0, 1.0] * 5])
        with pytest.raises(ValueError) as info:
            DatasetLoader(arr, "y", ["a", "y"], [], ["a", "y"], BiasParams("a", 0, 1, 1, 7))
        assert message(info) == "'bias_params' negaive outcome label 7 not found in y" + TAIL

    def test_integer_label_matches_float_column(self):
        df = frame()
        df["y"] = df["y"].astype(float)
        loader = build(df, bias_params=BiasParams("sex", "Male", "Female", 1, 0))
        assert loader.bias_params.positive_outcome_label == 1

    @pytest.mark.parametrize(
        "labels, positive, found",
        [
            ([1.0, "a"], 1, True),
            (["1", "a"], 1, False),
            ([None, "a"], None, True),
            ([float("nan"), "a"], float("nan"), False),
            ([True, "a"], 1, True),
        ],
        ids=["int-in-float", "int-not-text", "none", "nan-never-equal", "bool-equals-int"],
    )
    def test_membership_of_object_label_columns_follows_numpy(self, labels, positive, found):
        df = pd.DataFrame({"x": [1.0, 2.0] * 5, "sex": ["M", "F"] * 5, "y": labels * 5}, dtype=object)
        df["x"] = df["x"].astype(float)
        bp = BiasParams("sex", "M", "F", positive, "a")
        assert bool(np.isin([positive], df["y"]).any()) is found
        if found:
            build(df, cat_col=["sex", "y"], cont_col=["x"], bias_params=bp)
        else:
            with pytest.raises(ValueError, match="positive outcome label"):
                build(df, cat_col=["sex", "y"], cont_col=["x"], bias_params=bp)

    def test_other_tables_skip_the_test(self):
        rows = frame().values.tolist()
        loader = build(rows, names_col=["age", "sex", "job", "y"], bias_params=BiasParams("sex", "M", "F", 5, 6))
        assert loader.initial_dataset.x_train.shape[1] == 2


class TestValuesOutsideTheBiasParameters:
    """A label or protected column may hold values other than the two of the bias parameters:
    they pass through as values of their own (the metrics and the resampling count them in
    neither group); only encoding the bias parameters needs each of their values."""

    def with_values(self, column, values):
        df = frame()
        df[column] = values * (20 // len(values))
        return df

    @pytest.mark.parametrize("column, values, cat, bp, transforms, expected", [
        ("y", [0, 1, 2, 1], CAT, BP, None, {0, 1, 2}),  # a third label value
        ("y", [0.0, 1.0, np.nan, 1.0], ["sex", "job"], BP, None, {0.0, 1.0, "nan"}),  # NaN labels, no encoding
        ("y", ["0", "1", np.nan, "1"], CAT, BiasParams("sex", "Male", "Female", "1", "0"), [EncodeLabels],
         {0, 1, 2}),  # NaN gets a code of its own
        ("sex", ["Male", "Female", np.nan, "Other"], CAT, BP, None, {"Male", "Female", "nan", "Other"}),
        ("sex", [1.0, 0.0, np.inf, np.nan], ["job", "y"], BiasParams("sex", 1.0, 0.0, 1, 0), None,
         {1.0, 0.0, np.inf, "nan"}),
        ("sex", ["Male", "Female", np.nan, "Female"], CAT, BP, [EncodeLabels], {0, 1, 2}),
    ], ids=["third-label", "nan-label", "nan-label-encoded", "third-group", "nan-inf-group", "nan-group-encoded"])
    def test_other_values_pass_through(self, column, values, cat, bp, transforms, expected):
        df = self.with_values(column, values)
        cont = [c for c in df.columns if c not in cat]
        loader = build(df, cat_col=cat, cont_col=cont, bias_params=bp, transforms=transforms)
        ds = loader.initial_dataset
        field, test_part = ("y", 1) if column == "y" else ("protected", 2)
        seen = np.concatenate([getattr(ds, field + "_train"), getattr(ds, field + "_valid"),
                               loader.test_data[test_part]])
        assert {"nan" if isinstance(v, float) and np.isnan(v) else v for v in seen.tolist()} == expected

    def test_a_group_value_absent_from_the_column_passes_without_encoding(self):
        loader = build(bias_params=BiasParams("sex", "M", "Female", 1, 0))
        assert loader.bias_params.privileged == "M"

    @pytest.mark.parametrize("bp, text", [
        (BiasParams("sex", "M", "Female", 1, 0),
         "'bias_params' privileged value 'M' is not a value of the column 'sex', whose values (as text) are 'Female', "
         "'Male' ("),  # then the encoder's own message
        (BiasParams("sex", "Male", None, 1, 0), "'bias_params' unprivileged value None is not a value of the column"),
        (BiasParams("sex", "Male", "Female", 1.0, 0), "'bias_params' positive outcome label 1.0 is not a value of the "
                                                      "column 'y', whose values (as text) are '0', '1' ("),
    ])
    def test_an_encoded_value_the_column_lacks_names_the_bias_parameters(self, bp, text):
        with pytest.raises(ValueError) as info:
            build(bias_params=bp, transforms=[EncodeLabels])
        assert message(info).startswith(text)

    @pytest.mark.parametrize("change, key", [
        ({"cat_col": None, "cont_col": None}, "y"),  # a label of numbers is guessed continuous
        ({"cat_col": ["sex", "job"], "cont_col": ["age", "y"]}, "y"),
        ({"cat_col": ["job", "y"], "cont_col": ["age", "sex"]}, "sex"),
    ])
    def test_a_column_without_encoder_names_itself_and_says_why(self, change, key):
        df = frame()
        df["y"] = [1.0, 0.0, np.nan, 1.0] * 5
        with pytest.raises(KeyError) as info:
            build(df, transforms=[EncodeLabels], **change)
        text = info.value.args[0]
        assert text.startswith(repr(key) + ": the transforms' encoder has no entry for the ")
        assert "list %r in cat_col" % key in text


class TestPseudoProtected:
    @pytest.mark.parametrize("empty", [None, ""])
    def test_frame(self, empty):
        df = frame()
        before = df.copy()
        loader = build(df, bias_params=BiasParams(empty, "x", "y", 1, 0))
        natural = loader.natural_bias_params
        assert PSEUDO.fullmatch(natural.protected)
        assert 1 <= int(natural.protected[-4:]) <= 1000
        assert natural[1:] == ("A", "B", 1, 0)
        assert loader.bias_params is natural
        ds = loader.initial_dataset
        assert set(ds.protected_train) | set(ds.protected_valid) <= {"A", "B"}
        assert natural.protected not in ds.col["features_col"]
        assert natural.protected not in ds.col["cat_col"]
        assert ds.col["features_col"].tolist() == ["age", "sex", "job"]
        pd.testing.assert_frame_equal(df, before)

    def test_numeric_array(self):
        arr = np.column_stack([np.arange(10.0), np.arange(10.0) + 1, [0.0, 1.0] * 5])
        before = arr.copy()
        loader = DatasetLoader(arr, "c", ["a", "b", "c"], [], ["a", "b", "c"], BiasParams("", 1, 0, 1.0, 0.0))
        ds = loader.initial_dataset
        assert ds.x_train.shape == (6, 2)
        assert ds.x_train.dtype == object
        assert set(ds.protected_train) <= {"A", "B"}
        np.testing.assert_array_equal(arr, before)

    def test_draw_uses_the_process_generators(self):
        random.seed(11)
        np.random.seed(11)
        first = build(bias_params=BiasParams(None, 0, 0, 1, 0))
        random.seed(11)
        np.random.seed(11)
        second = build(bias_params=BiasParams(None, 0, 0, 1, 0))
        assert first.natural_bias_params == second.natural_bias_params
        np.testing.assert_array_equal(first.initial_dataset.protected_train, second.initial_dataset.protected_train)

    def test_never_overwrites_a_user_column(self):
        random.seed(5)
        taken = "protected_feature%04d" % random.randint(1, 1000)
        df = frame()
        df.insert(3, taken, np.arange(20.0))
        random.seed(5)
        loader = build(df, cont_col=["age", taken], bias_params=BiasParams(None, 0, 0, 1, 0),
                       train_valid_test_splits=[list(range(12)), list(range(12, 16)), list(range(16, 20))])
        name = loader.natural_bias_params.protected
        assert PSEUDO.fullmatch(name) and name != taken
        ds = loader.initial_dataset
        assert ds.col["features_col"].tolist() == ["age", "sex", "job", taken]
        assert ds.x_train[:, 3].tolist() == list(np.arange(12.0))

    def test_other_tables_are_refused(self):
        with pytest.raises(TypeError, match="names no protected column"):
            build(frame().values.tolist(), names_col=["age", "sex", "job", "y"],
                  bias_params=BiasParams("", 0, 0, 1, 0))


class TestTransformsAndEncoding:
    def test_without_transforms(self):
        loader = build()
        assert loader.encoder is None
        assert loader.bias_params is loader.natural_bias_params is BP
        assert list(vars(loader)) == [
            "label", "random_seed", "encoder", "natural_bias_params", "bias_params", "splits",
            "initial_dataset", "history", "test_data", "repaired_datasets",
        ]

    def test_encode_labels_encodes_bias_params(self):
        loader = build(transforms=[EncodeLabels])
        assert list(loader.encoder) == CAT
        # codes in ascending text order: Female 0, Male 1; "0" 0, "1" 1
        assert loader.bias_params == ("sex", 1, 0, 1, 0)
        assert loader.natural_bias_params is BP
        ds = loader.initial_dataset
        assert set(ds.protected_train.tolist()) <= {0, 1}
        assert ds.x_train.dtype == np.float64

    def test_pseudo_protected_codes(self):
        loader = build(transforms=[EncodeLabels], bias_params=BiasParams(None, "x", "y", 1, 0))
        assert loader.bias_params[1:3] == (0, 1)
        assert loader.natural_bias_params.protected in loader.encoder

    def test_integer_labels_encoded_through_their_text(self):
        loader = build(transforms=[EncodeLabels], bias_params=BiasParams("sex", "Male", "Female", 1, 0))
        assert loader.bias_params[3:] == (1, 0)

    def test_float_labels_and_integer_outcome_fail_in_the_encoder(self):
        df = frame()
        df["y"] = df["y"].astype(float)
        with pytest.raises(ValueError, match="previously unseen labels|contains new labels|unseen"):
            build(df, transforms=[EncodeLabels])

    def test_later_transform_without_encoder_leaves_params_unencoded(self):
        loader = build(transforms=[EncodeLabels, Dropna])
        assert loader.encoder is None
        assert loader.bias_params is BP
        assert loader.initial_dataset.x_train[:, 1].dtype == np.float64  # "job" was encoded

    def test_protected_only_continuous_gives_key_error(self):
        with pytest.raises(KeyError, match="sex"):
            build(cat_col=["job", "y"], cont_col=["age", "sex"], transforms=[EncodeLabels])

    def test_transform_chain_and_row_positions_after_dropping(self):
        df = frame()
        df.loc[3, "job"] = "?"
        loader = build(df, transforms=[ConvertUnknownToNaN, Dropna], train_valid_test_splits=[[0, 1, 2, 3], [4], [5]])
        # positions refer to the table after the transforms: row label 3 is gone
        assert loader.initial_dataset.x_train[:, 0].tolist() == df["age"].iloc[[0, 1, 2, 4]].tolist()

    def test_transforms_receive_the_four_keywords(self):
        seen = []

        class Probe:
            @staticmethod
            def encode(**kw):
                seen.append(kw)
                return kw["data"], "enc"

        with pytest.raises(TypeError):
            # an encoder that is not a mapping cannot encode the parameters
            build(transforms=[Probe()])
        assert sorted(seen[0]) == ["bias_params", "cat_col", "cont_col", "data"]
        assert seen[0]["bias_params"] is BP
        assert seen[0]["cat_col"].tolist() == CAT

    @pytest.mark.parametrize(
        "result, exc, msg",
        [
            ((1, 2, 3), ValueError, "too many values to unpack (expected 2)"),
            ((1,), ValueError, "not enough values to unpack (expected 2, got 1)"),
            (None, TypeError, "cannot unpack non-iterable NoneType object"),
        ],
    )
    def test_result_that_is_not_a_pair(self, result, exc, msg):
        class Bad:
            @staticmethod
            def encode(**kw):
                return result

        with pytest.raises(exc) as info:
            build(transforms=[Bad])
        assert message(info) == msg

    def test_cat_col_given_alone_is_discarded(self):
        loader = build(cat_col=["age"], cont_col=None)
        cat, cont = utils.guess_cont_cat_col(data=frame(), names_col=frame().columns.values)
        col = loader.initial_dataset.col
        assert set(col["cat_col"]) == set(cat) - {"sex", "y"}
        assert set(col["cont_col"]) == set(cont) - {"sex", "y"}
        assert "age" in col["cont_col"]


class TestBadInputIsRefusedBeforeAnyWork:
    class Spy:
        calls = 0

        @classmethod
        def encode(cls, data, cat_col, cont_col, bias_params):
            cls.calls += 1
            return data, None

    @pytest.mark.parametrize("splits, error, text", [
        ([0.7, 0.3], IndexError, "'train_valid_test_splits' must hold three shares (train, validation, test), not 2"),
        ([], IndexError, "not 0"),
        ([0, 0, 1], ZeroDivisionError, "'train_valid_test_splits' leaves no share for training and validation"),
        (0.7, TypeError, "'train_valid_test_splits' must be a sequence of three shares (train, validation, test), "
                         "not float"),
    ])
    def test_splits(self, splits, error, text):
        self.Spy.calls = 0
        with pytest.raises(error) as info:
            build(train_valid_test_splits=splits, transforms=[self.Spy])
        assert text in message(info)
        assert self.Spy.calls == 0

    SEED = "'random_seed' must be None or a whole number in [0, 4294967295], not "

    @pytest.mark.parametrize("change, error, text", [
        ({"train_valid_test_splits": [0.2, 0.5, 0.5]}, ValueError,
         "'train_valid_test_splits' leaves no rows for training: its validation and test shares add up to 1.0"),
        ({"train_valid_test_splits": [0.6, float("nan"), 0.2]}, ValueError,
         "'train_valid_test_splits[1]' must be a number in (0, 1), not nan"),
        ({"train_valid_test_splits": [0.6, 0.2, -0.2]}, ValueError,
         "'train_valid_test_splits[2]' must be a number in [0, 1), not -0.2"),
        ({"train_valid_test_splits": [0.6, "0.2", 0.2]}, TypeError,
         "'train_valid_test_splits[1]' must be a number in (0, 1), not str"),
        ({"train_valid_test_splits": [None, 0.2, 0.2]}, TypeError,
         "'train_valid_test_splits[0]' must be a number in [0, 1], not NoneType"),
        ({"random_seed": -5}, ValueError, SEED + "-5"),
        ({"random_seed": 2.5}, ValueError, SEED + "2.5"),
        ({"random_seed": "2"}, TypeError, SEED + "str"),
        ({"random_seed": 2.0}, ValueError, SEED + "2.0"),  # scikit-learn takes no float seed
        ({"random_seed": np.random.default_rng(0)}, TypeError, SEED + "Generator"),
        ({"names_col": ["age", ("sex", "x"), "job", "y"]}, TypeError,
         "'names_col' must hold column names that are texts or numbers, not tuple ('sex', 'x')"),
        ({"names_col": ["age", "sex", "y"]}, ValueError,
         "'names_col' has 3 names but 'data' has 4 columns; it must name every column, in order"),
        ({"names_col": ["age", "age", "job", "y"], "cat_col": ["age", "job", "y"], "cont_col": ["age"],
          "bias_params": BiasParams("", "Male", "Female", 1, 0)}, ValueError,
         "'names_col' has duplicate column names: 'age'"),
        ({"names_col": ["age", "sex", "sex", "y"]}, ValueError, "'names_col' has duplicate column names: 'sex'"),
        ({"names_col": ["y", "sex", "y", "y"], "cat_col": ["sex", "y"], "cont_col": []}, ValueError,
         "'names_col' has duplicate column names: 'y'"),
        ({"cat_col": ["sex", "jobs", "y"]}, ValueError, "'cat_col' names a column that is not in 'names_col': 'jobs'"),
        ({"cont_col": ["age", "income"]}, ValueError, "'cont_col' names a column that is not in 'names_col': 'income'"),
        ({"bias_params": {"protected": "sex"}}, TypeError, "'bias_params' must be a BiasParams, not dict"),
        ({"bias_params": ("sex", "Male")}, TypeError, "'bias_params' must be a BiasParams, not tuple"),
        ({"train_valid_test_splits": [[0, 1.0], [2], [3]]}, TypeError,
         "'train_valid_test_splits' must list row positions as whole numbers; its train rows hold 1.0"),
        ({"names_col": "age sex job y"}, TypeError, "'names_col' must be a list of column names, not str"),
        ({"cat_col": "sex"}, TypeError, "'cat_col' must be a list of column names, not str"),
        ({"cont_col": 3}, TypeError, "'cont_col' must be a list of column names, not int"),
        ({"transforms": EncodeLabels}, TypeError,
         "'transforms' must be a list of transforms (classes or objects with encode), not type"),
        ({"transforms": [Dropna, "EncodeLabels"]}, TypeError,
         "'transforms' must be a list of transforms (classes or objects with encode); item 1 is 'EncodeLabels'"),
    ])
    def test_bad_input(self, change, error, text):
        self.Spy.calls = 0
        df = frame()
        before = df.copy()
        kw = {"transforms": [self.Spy]}
        kw.update(change)
        with pytest.raises(error) as info:
            build(df, **kw)
        assert text in message(info)
        pd.testing.assert_frame_equal(df, before)
        if "[[" not in repr(change):  # row lists are checked against the table the transforms leave
            assert self.Spy.calls == 0

    @pytest.mark.parametrize("rows, text", [
        ([[0, 1], [20], [3]], "'train_valid_test_splits' lists the validation row 20, but the dataset has 20 rows "
                              "(0 to 19)"),
        ([[0, -1], [2], [3]], "lists the train row -1, but the dataset has 20 rows"),
        ([[0, 2 ** 63], [2], [3]], "lists the train row 9223372036854775808, but the dataset has 20 rows"),
        ([[0], [2 ** 70], [3]], "lists the validation row 1180591620717411303424, but the dataset has 20 rows"),
        ([[0], [2], [-2 ** 70]], "lists the test row -1180591620717411303424, but the dataset has 20 rows"),
        ([[0], [np.uint64(2 ** 64 - 1)], [3]], "lists the validation row 18446744073709551615, but the dataset"),
    ])
    def test_row_lists_outside_the_table(self, rows, text):
        with pytest.raises(ValueError) as info:
            build(train_valid_test_splits=rows)
        assert text in message(info)

    def test_row_lists_are_taken_as_listed(self):
        # a row in two parts, or twice in one, is the caller's choice: every row is trained on
        # and a part of them validated, or a row repeated for weight
        loader = build(train_valid_test_splits=[list(range(20)), [0, 1, 2], [3, 3, 4]])
        d = loader.initial_dataset
        assert (d.x_train.shape[0], d.x_valid.shape[0]) == (20, 3)
        np.testing.assert_array_equal(d.x_valid, d.x_train[:3])

    def test_what_stays_accepted(self):
        # no seed is no seed; a label listed twice is covered in TestLabel
        loader = build(train_valid_test_splits=[0.1, 0.2, 0.2], random_seed=None)
        assert loader.splits == [0.1, 0.2, 0.2] and loader.random_seed is None
        assert loader.initial_dataset.x_train.shape[0] == 12

    @pytest.mark.parametrize("train", [0.1, 0.6, 0.8, 0.9, 1.0])
    @pytest.mark.parametrize("valid, test", [(0.2, 0.2), (0.4, 0.3), (0.3, 0.0)])
    def test_the_train_share_is_never_read(self, train, valid, test):
        # split_dataset cuts the validation and test rows; the train part is what they leave,
        # whatever the three shares add up to
        loader = build(train_valid_test_splits=[train, valid, test])
        reference = build(train_valid_test_splits=[0.6, valid, test])
        assert loader.splits == [train, valid, test]
        for part in ("x_train", "x_valid"):
            np.testing.assert_array_equal(getattr(loader.initial_dataset, part),
                                          getattr(reference.initial_dataset, part))

    def test_a_random_state_seed_is_handed_to_the_split(self):
        state = np.random.RandomState(5)
        loader = build(random_seed=state)
        assert loader.random_seed is state
        train, valid, test = utils.split_dataset(np.zeros((20, 4)), [0.6, 0.2, 0.2], np.random.RandomState(5))
        np.testing.assert_array_equal(loader.initial_dataset.x_train, frame().values[list(train)][:, [0, 2]])

    @pytest.mark.parametrize("rows, splits, text", [
        (0, None, "'data' has no rows; the dataset to be analyzed must hold rows to split into train, validation and "
                  "test parts"),
        (1, None, "'data' has too few rows to split: the test share 0.2 of its 1 row takes 1 and leaves none for "
                  "training and validation"),
        (2, [0.7, 0.3, 0.0], "'data' has too few rows to split: with a test share of 0 the last row is the test "
                             "part, and the validation share 0.3 of the 1 row left leaves none for training"),
    ])
    def test_a_table_without_enough_rows(self, rows, splits, text):
        df = frame().iloc[:rows]
        with pytest.raises(ValueError) as info:
            # one row holds one label: both outcomes are that label here
            build(df, train_valid_test_splits=splits, bias_params=BiasParams("sex", "Male", "Female", 0, 0)
                  if rows == 1 else BP)
        assert message(info) == text

    def test_a_table_emptied_by_the_transforms(self):
        df = frame()
        df["job"] = np.nan
        with pytest.raises(ValueError, match="^'data' has no rows to split into train, validation and test parts$"):
            build(df, transforms=[Dropna])

    @pytest.mark.parametrize("data, kind", [("not a frame", "str"), (5, "int"), ({"y": [1]}, "dict"),
                                            (np.arange(4), "ndarray"), (pd.Series([1, 2]), "Series")])
    def test_data_that_is_no_table(self, data, kind):
        for kw in ({}, {"label": "y"}, {"label": "y", "names_col": ["y"]}):
            with pytest.raises(TypeError) as info:
                DatasetLoader(data, **kw)
            assert message(info) == "'data' must be a Pandas DataFrame object or a 2-D numpy array, not " + kind

    def test_rows_listed_as_lists_still_make_a_table(self):
        df = frame()
        loader = build(df.values.tolist(), names_col=df.columns.values)
        assert loader.initial_dataset.x_train.shape[1] == 2


class TestSplits:
    def test_default_shares_and_seed(self):
        df = frame()
        loader = build(df)
        assert loader.splits == [0.6, 0.2, 0.2]
        assert loader.random_seed == 2
        train, valid, test = utils.split_dataset(np.asarray(df), [0.6, 0.2, 0.2], 2)
        ds = loader.initial_dataset
        np.testing.assert_array_equal(ds.x_train[:, 0], df["age"].to_numpy()[list(train)])
        np.testing.assert_array_equal(ds.y_valid, df["y"].to_numpy()[list(valid)])
        np.testing.assert_array_equal(loader.test_data[2], df["sex"].to_numpy()[list(test)])
        other = build(df)
        for name in ("x_train", "y_train", "protected_train", "x_valid", "y_valid", "protected_valid"):
            np.testing.assert_array_equal(getattr(ds, name), getattr(other.initial_dataset, name))

    def test_seed_changes_the_rows(self):
        a = build(frame(200), random_seed=2).initial_dataset.x_train[:, 0]
        b = build(frame(200), random_seed=3).initial_dataset.x_train[:, 0]
        assert a.tolist() != b.tolist()

    def test_row_lists_taken_as_given(self):
        df = frame()[:6]
        df = df.reset_index(drop=True)
        loader = build(df, train_valid_test_splits=[[0, 1, 2], [3], [4, 5]], random_seed=99)
        assert loader.splits == [0.5, 1 / 6, 1 / 3]
        assert all(isinstance(s, float) for s in loader.splits)
        ds = loader.initial_dataset
        assert ds.x_train[:, 0].tolist() == df["age"].tolist()[:3]
        assert loader.test_data[0][:, 0].tolist() == df["age"].tolist()[4:]
        assert ds.x_train.shape == (3, 2) and loader.test_data[0].shape == (2, 2)

    def test_rows_in_listed_order(self):
        df = frame()
        loader = build(df, train_valid_test_splits=[[5, 0, 3], [1], [2]])
        assert loader.initial_dataset.y_train.tolist() == df["y"].iloc[[5, 0, 3]].tolist()

    def test_empty_row_lists(self):
        with pytest.raises(ZeroDivisionError):
            build(train_valid_test_splits=[[], [], []])

    @pytest.mark.parametrize("rows", [[[0], [1]], [[0], [1], [2], [3]]])
    def test_not_three_row_lists(self, rows):
        with pytest.raises(ValueError, match="values to unpack"):
            build(train_valid_test_splits=rows)

    def test_zero_test_share_puts_the_last_row_alone_in_test(self):
        df = frame()
        loader = build(df, train_valid_test_splits=[0.7, 0.3, 0.0])
        x_test, y_test, p_test = loader.test_data
        assert x_test.shape == (1, 2)
        assert x_test[0, 0] == df["age"].iloc[-1]
        assert loader.splits == [0.7, 0.3, 0.0]

    def test_proportions_are_copied(self):
        shares = [0.5, 0.25, 0.25]
        loader = build(train_valid_test_splits=shares)
        assert loader.splits == shares and loader.splits is not shares
        loader = build(train_valid_test_splits=(0.5, 0.25, 0.25))
        assert loader.splits == (0.5, 0.25, 0.25)

    def test_split_is_looked_up_through_utils(self, monkeypatch):
        monkeypatch.setattr(utils, "split_dataset", lambda df, splits, seed: ((0, 1), (2,), (3,)))
        loader = build()
        assert loader.initial_dataset.x_train.shape[0] == 2


class TestResult:
    def test_columns_history_and_writability(self):
        loader = build(name="first")
        ds = loader.initial_dataset
        assert ds.name == "first"
        assert ds.col["features_col"].tolist() == ["age", "job"]
        assert ds.col["cat_col"].tolist() == ["job"]
        assert ds.col["cont_col"].tolist() == ["age"]
        assert list(ds.col) == ["features_col", "cat_col", "cont_col"]
        assert len(loader.history) == 1
        assert loader.history[0] is ds.history
        assert loader.history[0][0][0] == ds.id
        assert loader.repaired_datasets == []
        assert isinstance(loader.test_data, tuple) and len(loader.test_data) == 3
        assert all(a.flags.writeable for a in loader.test_data)
        assert not any(getattr(ds, n).flags.writeable for n in ("x_train", "y_train", "protected_valid"))
        assert ds.x_train.dtype == object  # a table with text columns

    def test_adult_sample(self):
        df = utils.load_sample("adult")
        bp = BiasParams("sex", "Male", "Female", ">50K", "<=50K")
        loader = dataset_loader_from_pandas(df, label="income-per-year", bias_params=bp,
                                            transforms=[ConvertUnknownToNaN, Dropna, EncodeLabels])
        ds = loader.initial_dataset
        total = ds.x_train.shape[0] + ds.x_valid.shape[0] + loader.test_data[0].shape[0]
        assert total == len(df.replace("?", np.nan).dropna())
        assert ds.x_train.shape[1] == df.shape[1] - 2
        assert loader.bias_params == ("sex", 1, 0, 1, 0)


def loader_with_data():
    return build()


def other_dataset(parent):
    ds = parent.initial_dataset
    return Dataset(x_train=ds.x_train.copy(), y_train=ds.y_train.copy(), protected_train=ds.protected_train.copy(),
                   x_valid=ds.x_valid.copy(), y_valid=ds.y_valid.copy(), protected_valid=ds.protected_valid.copy(),
                   col=ds.col, history=ds.history, name="repaired")


class TestAccessorsAndState:
    def test_accessors_and_repaired_datasets(self):
        loader = loader_with_data()
        assert loader.get_initial_dataset() is loader.initial_dataset
        assert loader.get_test_data() is loader.test_data
        with pytest.raises(IndexError):
            loader.get_latest_repaired_dataset()
        a, b = other_dataset(loader), other_dataset(loader)
        assert loader.insert_repaired_dataset(a) is None
        loader.insert_repaired_dataset(dataset=b)
        assert loader.get_latest_repaired_dataset() is b
        it = loader.get_all_repaired_dataset()
        assert iter(it) is it
        assert list(it) == [a, b]
        assert loader.history[1:] == [a.history, b.history]
        assert loader.history[1] is a.history

    def test_insert_without_history_fails_before_appending(self):
        loader = loader_with_data()
        with pytest.raises(AttributeError) as info:
            loader.insert_repaired_dataset(object())
        assert message(info) == "'dataset' must be a Dataset, not object"
        assert loader.repaired_datasets == []
        assert len(loader.history) == 1

    def test_pickled_state_keeps_settings_only(self):
        loader = build(transforms=[EncodeLabels])
        state = loader.__getstate__()
        assert state is not vars(loader)
        restored = pickle.loads(pickle.dumps(loader))
        for name in ("label", "splits", "random_seed", "bias_params", "natural_bias_params"):
            assert getattr(restored, name) == getattr(loader, name)
        assert list(restored.encoder) == list(loader.encoder)
        assert restored.encoder["sex"].classes_.tolist() == ["Female", "Male"]
        for name in ("initial_dataset", "test_data", "repaired_datasets", "history"):
            assert getattr(restored, name) is None
        assert isinstance(loader.initial_dataset, Dataset)
        assert len(loader.history) == 1
        assert restored.get_initial_dataset() is None and restored.get_test_data() is None
        with pytest.raises(TypeError):
            restored.get_all_repaired_dataset()
        with pytest.raises(TypeError):
            restored.get_latest_repaired_dataset()
        with pytest.raises(AttributeError):
            restored.insert_repaired_dataset(other_dataset(loader))

    def test_state_sets_missing_keys(self):
        loader = DatasetLoader.__new__(DatasetLoader)
        loader.label = "y"
        assert loader.__getstate__() == {
            "label": "y", "initial_dataset": None, "test_data": None, "repaired_datasets": None, "history": None,
        }


class TestFactories:
    @pytest.mark.parametrize("args", [(), (np.zeros((3, 3)),), (None,)])
    def test_from_pandas_refuses_non_frames(self, args):
        with pytest.raises(TypeError) as info:
            dataset_loader_from_pandas(*args)
        assert message(info) == "'data' must be a Pandas DataFrame object"

    def test_from_pandas_passes_arguments(self, monkeypatch):
        calls = []
        monkeypatch.setattr(loader_mod, "DatasetLoader", lambda **kw: calls.append(kw) or "made")
        df = frame()
        assert dataset_loader_from_pandas(df, "y", bias_params=BP, sep=";") == "made"
        kw = calls[0]
        assert kw["data"] is df
        assert kw["names_col"].tolist() == ["age", "sex", "job", "y"]
        assert kw["random_seed"] == 2
        assert sorted(kw) == sorted(["data", "label", "names_col", "cat_col", "cont_col", "bias_params",
                                     "transforms", "train_valid_test_splits", "random_seed", "name"])
        names = ["a", "b", "c", "d"]
        dataset_loader_from_pandas(df, "y", names_col=names)
        assert calls[1]["names_col"] is names

    def test_from_pandas_builds_a_loader(self):
        loader = dataset_loader_from_pandas(frame(), label="y", bias_params=BP, name="n")
        assert isinstance(loader, DatasetLoader)
        assert loader.initial_dataset.name == "n"

    def test_from_csv_hands_extra_keywords_to_the_reader(self, tmp_path):
        path = tmp_path / "t.csv"
        frame().to_csv(path, sep=";", index=False)
        loader = dataset_loader_from_csv(str(path), label="y", bias_params=BP, sep=";", cat_col=CAT, cont_col=CONT)
        assert loader.random_seed == 2
        assert loader.initial_dataset.col["features_col"].tolist() == ["age", "job"]
        with pytest.raises(ValueError, match="'label' column name is not found"):
            dataset_loader_from_csv(str(path), label="y", bias_params=BP)  # read with ',' as one column

    def test_from_csv_empty_path(self):
        with pytest.raises(ValueError) as info:
            dataset_loader_from_csv("")
        assert message(info) == "'filepath' must be a valid file path to a csv file"

    def test_from_csv_reader_errors_pass_through(self, tmp_path):
        with pytest.raises((ValueError, TypeError)):
            dataset_loader_from_csv()
        with pytest.raises(FileNotFoundError):
            dataset_loader_from_csv(str(tmp_path / "missing.csv"), label="y")
        with pytest.raises(TypeError):
            dataset_loader_from_csv(str(tmp_path / "missing.csv"), no_such_reader_option=1)
