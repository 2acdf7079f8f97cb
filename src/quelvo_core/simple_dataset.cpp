/*
 * Defines two classes and the column helpers they use: SimpleDataset, a frozen dataclass whose
 * __post_init__ checks that the feature arrays, targets and name lists fit together, and
 * SimpleDatasetBuilder, whose chainable setters gather data on the builder object before build()
 * hands it to SimpleDataset. Its setters must run in a set order. Feature names come before the
 * categorical or continuous names that are checked against them. Feature data comes before the
 * splits, which are drawn from its row count and kept as row positions. from_dataframe runs this
 * whole chain from a pandas DataFrame.
 */
#include "quelvo_core/simple_dataset.h"

#include "quelvo_core/utils.h"
#include "support/checks.h"
#include "support/classdef.h"
#include "support/modules.h"

#include <limits>

namespace qv {

namespace {

// Looks the name up on the builtins module at each call.
py::object builtin(const char* name) { return builtins().attr(name); }

// copy.copy gives a new container with the same elements; for a NumPy array it is a new array
// holding a copy of the data.
py::object shallow_copy(py::handle o) { return attr_cached("copy", "copy")(o); }

// The slice object of a bare `:`, used as the row part of a two-axis key to take every row.
py::object all_rows() { return py::slice(py::none(), py::none(), py::none()); }

// Compares with Python's own `!=`, so numbers of different types still match: the int 3 and the
// float 3.0 do not differ. A comparison that raises (result -1) is rethrown.
bool differ(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_NE);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

const char* const NAMES_WORDS = "a list of feature names";

// The column count of a record's feature array: TypeError for an object without a shape,
// IndexError (the error of reading a second dimension) for an array with fewer than two.
py::object second_dim(py::handle array, const char* name) {
    // The shape is read as a tuple, so shape (100, 5) gives the Python int 5, while shape (100,)
    // raises IndexError with "one of shape (100,)".
    const std::string what = std::string("'") + name + "' must be a 2-D array (rows by features), not ";
    if (!py::hasattr(array, "shape")) raise_type_error(what + type_name(array));
    py::tuple shape(array.attr("shape"));
    if (shape.size() < 2) raise(PyExc_IndexError, what + "one of shape " + qv::str(shape));
    return shape[1];
}

// The names of one feature kind: a collection of names that `feature_names` holds.
void check_kind_names(py::handle names, const char* name, py::handle feature_names) {
    // unknown_labels yields the offending names as text, so an empty result means every name is
    // among `feature_names`.
    check_collection(names, name, NAMES_WORDS);
    std::string unknown = unknown_labels(names, feature_names);
    if (!unknown.empty())
        raise_value_error(std::string("'") + name + "' names features that 'feature_names' lacks: " + unknown);
}

// Raises ValueError(msg) with `cause` as its context, as `raise` inside an `except` block does.
[[noreturn]] void raise_value_error_from(const std::string& msg, py::error_already_set& cause) {
    // PyException_SetContext steals a reference, which is why `context` is released into it rather
    // than just borrowed; the traceback then reads as if ValueError was raised while handling
    // `cause`.
    py::object exc = py::reinterpret_borrow<py::object>(PyExc_ValueError)(msg);
    py::object context = cause.value();
    // Setting the error chains whatever exception the caller is handling as its context;
    // the error caught here is the one this error was raised from, so it goes on top.
    PyErr_SetObject(PyExc_ValueError, exc.ptr());
    PyException_SetContext(exc.ptr(), context.release().ptr());
    throw py::error_already_set();
}

// ---- SimpleDataset ------------------------------------------------------------------

py::object post_init(Bound& a) {
    py::object self = a["self"];
    // `id` is set past the frozen guard, before any check.
    py::object uuid = attr_cached("uuid", "uuid4")();
    // The frozen dataclass's __setattr__ refuses every assignment, so the generic object setter is
    // called directly, as object.__setattr__ would be. A failure here leaves a Python error set,
    // which is rethrown.
    if (PyObject_GenericSetAttr(self.ptr(), py::str("id").ptr(), uuid.ptr()) != 0) throw py::error_already_set();

    py::object names = self.attr("feature_names");
    // A str has __len__ but is refused by name, since its characters would count as feature names;
    // objects without a length, such as generators, are refused too.
    if (PyUnicode_Check(names.ptr()) || !py::hasattr(names, "__len__"))
        raise_type_error(std::string("'feature_names' must be ") + NAMES_WORDS + ", not " + type_name(names));
    // Both counts are Python ints, so `differ` compares them the same way as the shape entries.
    py::object n_names = py::int_(py::len(names));
    py::object n_cols = second_dim(self.attr("x_train"), "x_train");
    // Example: x_train of shape (10, 3) with names ["a", "b"] gives "Expecting 3 feature names but
    // you provided 2."
    if (differ(n_names, n_cols))
        raise_value_error("Expecting " + str(n_cols) + " feature names but you provided " + str(n_names) + ".");
    // Validation and test arrays must have exactly the training column count; second_dim also
    // refuses them when they are not two-dimensional.
    py::object n_valid = second_dim(self.attr("x_valid"), "x_valid");
    if (differ(n_valid, n_cols))
        raise_value_error("Expecting " + str(n_cols) + " features in validation array but you provided " +
                          str(n_valid) + ".");
    py::object n_test = second_dim(self.attr("x_test"), "x_test");
    if (differ(n_test, n_cols))
        raise_value_error("Expecting " + str(n_cols) + " features in test array but you provided " + str(n_test) +
                          ".");
    // each target one value per row of its features
    for (const char* part : {"train", "valid", "test"}) {
        // For each of train, valid and test, len(y_<part>) must equal shape[0] of x_<part>; a
        // target without __len__ fails with TypeError first.
        const std::string x = std::string("x_") + part, y = std::string("y_") + part;
        py::object target = self.attr(y.c_str());
        if (!py::hasattr(target, "__len__"))
            raise_type_error("'" + y + "' must be an array with one value per row of '" + x + "', not " +
                             type_name(target));
        check_same_length(y, static_cast<Py_ssize_t>(py::len(target)), x,
                          py::cast<Py_ssize_t>(self.attr(x.c_str()).attr("shape")[py::int_(0)]));
    }
    // The kind lists are checked last, once `feature_names` is known to be a proper list whose
    // length matches the columns.
    check_kind_names(self.attr("categorical_features"), "categorical_features", names);
    check_kind_names(self.attr("continuous_features"), "continuous_features", names);
    return py::none();
}

// np.concatenate joins along the first axis, so rows come in train, validation, test order.
py::object concatenate_parts(py::handle self, const char* a, const char* b, const char* c) {
    return np().attr("concatenate")(py::make_tuple(self.attr(a), self.attr(b), self.attr(c)));
}

// list.index gives the column position, and the key (:, j) takes that one column from each part as
// a 1-D array. Example: names ["a", "b"] and "b" give j = 1 and x_train[:, 1], x_valid[:, 1] and
// x_test[:, 1] joined. Any failure in the block, whether an unknown name or a failed indexing,
// becomes the "Unknown feature" ValueError chained to the original.
py::object get_feature_column(Bound& a) {
    py::object self = a["self"];
    py::object feature_name = a["feature_name"];
    try {
        py::object j = self.attr("feature_names").attr("index")(feature_name);
        py::object key = py::make_tuple(all_rows(), j);
        py::object parts = py::make_tuple(self.attr("x_train")[key], self.attr("x_valid")[key],
                                          self.attr("x_test")[key]);
        return np().attr("concatenate")(parts);
    } catch (py::error_already_set& e) {
        raise_value_error_from("Unknown feature " + str(feature_name) + " in dataset.", e);
    }
}

// Fields without defaults must come before those with defaults, so the six arrays and
// feature_names lead. `id` has init=False, so it is no constructor parameter and is filled only by
// __post_init__.
py::object make_simple_dataset(py::module_& m) {
    py::handle field = attr_cached("dataclasses", "field");
    py::handle ndarray = attr_cached("numpy", "ndarray");
    py::object list_of_str = attr_cached("typing", "List")[builtin("str")];
    py::object list_type = builtin("list");

    py::list fields;
    for (const char* name : {"x_train", "y_train", "x_valid", "y_valid", "x_test", "y_test"})
        fields.append(py::make_tuple(name, ndarray));
    fields.append(py::make_tuple("feature_names", list_of_str));
    // default_factory gives each record its own empty list; dataclasses refuse a plain list as a
    // default.
    fields.append(py::make_tuple("categorical_features", list_of_str, field(py::arg("default_factory") = list_type)));
    fields.append(py::make_tuple("continuous_features", list_of_str, field(py::arg("default_factory") = list_type)));
    fields.append(py::make_tuple("target_name", builtin("str"), ""));
    fields.append(py::make_tuple("name", builtin("str"), ""));
    fields.append(py::make_tuple("target_categorical", builtin("bool"), true));
    fields.append(py::make_tuple("id", attr_cached("uuid", "UUID"), field(py::arg("init") = false)));

    // The dataclass machinery looks for __post_init__ while it builds the class.
    static const Signature post_init_sig("SimpleDataset.__post_init__", {{"self"}});
    // The qualname is set so that reprs and tracebacks show the method under the class it belongs
    // to.
    py::object post = native_function("__post_init__", post_init_sig, post_init, nullptr, m);
    post.attr("__qualname__") = "SimpleDataset.__post_init__";
    py::dict ns;
    ns["__post_init__"] = post;
    ns["__module__"] = m.attr("__name__");

    // With frozen=True, setting any attribute on an instance raises FrozenInstanceError, which is
    // why post_init writes `id` through the generic setter.
    py::object cls = attr_cached("dataclasses", "make_dataclass")("SimpleDataset", fields, py::arg("namespace") = ns,
                                                                  py::arg("frozen") = true);
    // Both are set again so that pickling and reprs find the class under this module's name.
    cls.attr("__module__") = m.attr("__name__");
    cls.attr("__qualname__") = "SimpleDataset";
    cls.attr("__doc__") = py::str(
        "The dataset of an exploratory search, an immutable record; SimpleDatasetBuilder makes one from\n"
        "    a DataFrame or from arrays.\n\n"
        "    :param x_train, y_train: the features and the target of the training rows\n"
        "    :param x_valid, y_valid: those of the validation rows\n"
        "    :param x_test, y_test: those of the test rows\n"
        "    :param feature_names: the names of the feature columns, in column order\n"
        "    :param categorical_features: the names of the categorical features\n"
        "    :param continuous_features: the names of the continuous features\n"
        "    :param target_name: the name of the target\n"
        "    :param name: the name of the dataset\n"
        "    :param target_categorical: whether the target is categorical\n\n"
        "    Each record gets a random id.\n"
        "    ");

    // These methods are attached after the class exists, since make_dataclass only receives the
    // namespace with __post_init__.
    add_method(cls, "get_target_column", Signature("SimpleDataset.get_target_column", {{"self"}}),
               [](Bound& a) { return concatenate_parts(a["self"], "y_train", "y_valid", "y_test"); },
               "The target values of the training, validation and test rows, in that order.");
    add_method(cls, "get_feature_column", Signature("SimpleDataset.get_feature_column", {{"self"}, {"feature_name"}}),
               get_feature_column, "The named feature's values over the training, validation and test rows.");
    add_method(cls, "get_feature_data", Signature("SimpleDataset.get_feature_data", {{"self"}}),
               [](Bound& a) { return concatenate_parts(a["self"], "x_train", "x_valid", "x_test"); },
               "The feature rows of the training, validation and test parts, in that order.");
    add_method(cls, "get_categorical_features", Signature("SimpleDataset.get_categorical_features", {{"self"}}),
               [](Bound& a) -> py::object { return a["self"].attr("categorical_features"); },
               "The names of the categorical features.");
    add_method(cls, "get_continuous_features", Signature("SimpleDataset.get_continuous_features", {{"self"}}),
               [](Bound& a) -> py::object { return a["self"].attr("continuous_features"); },
               "The names of the continuous features.");
    add_method(cls, "is_target_categorical", Signature("SimpleDataset.is_target_categorical", {{"self"}}),
               [](Bound& a) -> py::object { return a["self"].attr("target_categorical"); },
               "Whether the target is categorical.");
    m.attr("SimpleDataset") = cls;
    return cls;
}

// ---- SimpleDatasetBuilder -----------------------------------------------------------

py::object simple_dataset_class() {
    // Resolved by module name at each call, so build() always makes the SimpleDataset that this
    // file registered.
    return require_module(std::string(PACKAGE) + ".simple_dataset").attr("SimpleDataset");
}

py::object builder_class() {
    return require_module(std::string(PACKAGE) + ".simple_dataset").attr("SimpleDatasetBuilder");
}

// Puts every builder attribute back to its empty state and returns self for chaining; __init__
// reaches it by attribute lookup. The splits become empty tuples, so build() right after reset
// selects no rows.
py::object reset(Bound& a) {
    py::object self = a["self"];
    py::setattr(self, "feature_data", py::none());
    py::setattr(self, "target_data", py::none());
    py::setattr(self, "name", py::str(""));
    py::setattr(self, "train_indx", py::tuple());
    py::setattr(self, "valid_indx", py::tuple());
    py::setattr(self, "test_indx", py::tuple());
    py::setattr(self, "feature_names", py::list());
    py::setattr(self, "categorical_features", py::list());
    py::setattr(self, "continuous_features", py::list());
    py::setattr(self, "target_name", py::str(""));
    py::setattr(self, "target_categorical", py::bool_(true));
    return self;
}

// The train, validation and test shares when none are given.
const Default DEFAULT_SPLITS = Default::shared([] { return py::object(py::make_tuple(0.6, 0.2, 0.2)); });

// The builder's data: a NumPy array of `ndim` dimensions (its rows are selected by position
// lists, which a data frame or a list would take otherwise).
void check_data_array(py::handle data, const char* name, int ndim) {
    // Example: a (100,) array given as feature_data passes the type check but fails the dimension
    // check with "not one of shape (100,)".
    const std::string what = ndim == 2 ? "a 2-D NumPy array (rows by features)" : "a 1-D NumPy array";
    if (!is_ndarray(data))
        raise_type_error(std::string("'") + name + "' must be " + what + " (np.asarray turns a table into one), not " +
                         type_name(data));
    if (py::cast<int>(data.attr("ndim")) != ndim)
        raise_value_error(std::string("'") + name + "' must be " + what + ", not one of shape " +
                          qv::str(data.attr("shape")));
}

// The shares are checked, scaled to sum to 1 and checked again. The row positions of the split are
// then drawn from the feature data held at this moment; adding other feature data later keeps the
// old positions.
py::object add_splits(Bound& a) {
    py::object self = a["self"];
    py::object splits = a["train_valid_test_splits"];
    // A length is read only for non-text sequences; anything else gets -1, and any error that
    // reading a length left behind is cleared. A sequence of fewer than three shares fails with
    // IndexError.
    Py_ssize_t count = PySequence_Check(splits.ptr()) && !PyUnicode_Check(splits.ptr()) ? PyObject_Length(splits.ptr()) : -1;
    if (count < 0) PyErr_Clear();
    if (count >= 0 && count < 3)
        raise(PyExc_IndexError, "'train_valid_test_splits' must hold three shares (train, validation, test), not " +
                                    std::to_string(count));
    // Plain left-to-right addition from the integer 0 (the built-in sum compensates float
    // rounding on newer interpreters, which would change which shares count as summing to 1).
    for (py::handle share : splits)  // a share that is no number at all fails in the sum below
        if (is_instance(share, attr_cached("numbers", "Real")))
            check_number(share, "train_valid_test_splits", 0, std::numeric_limits<double>::infinity());
    // The seed is checked before any arithmetic, so a bad seed is reported even when the shares
    // would also fail.
    check_split_seed(a["random_seed"], "random_seed");
    // Example: (3, 1, 1) sums to the int 5, which differs from 1.0, so each share is divided by 5,
    // giving (0.6, 0.2, 0.2). (0.5, 0.25, 0.25) sums to exactly 1.0 and is kept as given.
    py::object total = py::int_(0);
    for (py::handle share : splits) {
        PyObject* t = PyNumber_Add(total.ptr(), share.ptr());
        if (!t) throw py::error_already_set();
        total = py::reinterpret_steal<py::object>(t);
    }
    if (differ(total, py::float_(1.0))) {
        // A zero total is refused before any division; negative real shares were already refused
        // above.
        if (!truthy(total)) raise(PyExc_ZeroDivisionError, "'train_valid_test_splits' must not all be zero");
        py::list scaled;
        for (py::handle share : splits) {
            // True division, so integer shares become floats.
            PyObject* q = PyNumber_TrueDivide(share.ptr(), total.ptr());
            if (!q) throw py::error_already_set();
            scaled.append(py::reinterpret_steal<py::object>(q));
        }
        splits = py::tuple(scaled);
    }
    py::object utils = require_module(std::string(PACKAGE) + ".utils");
    // Runs on the scaled shares, so it sees the values that split_dataset will receive.
    check_split_shares(splits, "train_valid_test_splits");
    py::object data = self.attr("feature_data");
    // The row count is checked against the shares only when feature data is present.
    if (!data.is_none()) check_split_rows(static_cast<Py_ssize_t>(py::len(data)), splits, "feature_data");
    // The three results are kept as row positions that build() later uses to select rows from the
    // feature and target arrays.
    py::object parts = utils.attr("split_dataset")(self.attr("feature_data"), splits, a["random_seed"]);
    py::object train = parts[py::int_(0)], valid = parts[py::int_(1)], test = parts[py::int_(2)];
    py::setattr(self, "train_indx", train);
    py::setattr(self, "valid_indx", valid);
    py::setattr(self, "test_indx", test);
    return self;
}

// add_continuous_features / add_categorical_features: `given_attr` receives a copy of the
// names, `other_attr` every other feature name.
py::object add_feature_kind(py::object self, py::object names, const char* given_attr, const char* other_attr) {
    // The names are checked against `feature_names` as they stand now, so add_feature_names must
    // come first; after reset() every non-empty list fails. The other kind receives every
    // remaining feature name once, in column order. Example: names ["a", "b", "c", "a"] with
    // categorical ["b"] give categorical ["b"] and continuous ["a", "c"].
    check_collection(names, given_attr, NAMES_WORDS);
    py::object set = builtin("set");
    py::object given = set(names);
    py::object known = set(self.attr("feature_names"));
    if (!given.attr("issubset")(known).cast<bool>()) {
        py::object unknown = given.attr("difference")(known);
        // The message lists the unknown names as a Python set.
        raise_value_error("The features " + str(unknown) + " are not in the set");
    }
    py::object copied = shallow_copy(names);
    py::list others;
    py::dict seen;
    for (py::handle name : self.attr("feature_names")) {
        if (given.contains(name) || seen.contains(name)) continue;
        seen[name] = py::none();
        others.append(name);
    }
    py::setattr(self, given_attr, copied);
    py::setattr(self, other_attr, others);
    return self;
}

// Example: positions (0, 2) become [0, 2], selecting rows 0 and 2, where the tuple itself would
// index row 0, column 2. Empty positions select no rows.
py::object rows(py::handle data, py::handle positions) {
    // The positions are one list of rows, never one index per axis.
    return data[builtin("list")(positions)];
}

// Rows are selected from the stored arrays by the stored positions, and the resulting arrays and
// copied lists are passed to SimpleDataset, whose __post_init__ runs all its checks.
py::object build(Bound& a) {
    py::object self = a["self"];
    py::object features = self.attr("feature_data");
    py::object target = self.attr("target_data");
    // Positions beyond an array's rows fail as their selection would (IndexError). Row counts
    // are otherwise nobody's concern: a longer target gives the rows the positions select.
    size_t drawn = 0;
    // Example: 6 + 2 + 2 positions make 10, so a target of 8 rows fails with "'target_data' has 8
    // rows but the splits were drawn for 10 rows of 'feature_data'".
    for (const char* part : {"train_indx", "valid_indx", "test_indx"}) drawn += py::len(self.attr(part));
    for (auto [name, data] : {std::pair{"feature_data", features}, std::pair{"target_data", target}})
        if (!data.is_none() && py::len(data) < drawn)
            raise(PyExc_IndexError, std::string("'") + name + "' has " + std::to_string(py::len(data)) +
                                        " rows but the splits were drawn for " + std::to_string(drawn) +
                                        " rows of 'feature_data'");
    py::dict kw;
    kw["x_train"] = rows(features, self.attr("train_indx"));
    kw["y_train"] = rows(target, self.attr("train_indx"));
    kw["x_valid"] = rows(features, self.attr("valid_indx"));
    kw["y_valid"] = rows(target, self.attr("valid_indx"));
    kw["x_test"] = rows(features, self.attr("test_indx"));
    kw["y_test"] = rows(target, self.attr("test_indx"));
    // Records keep lists of their own: later calls on the builder never reach them.
    kw["feature_names"] = shallow_copy(self.attr("feature_names"));
    kw["categorical_features"] = shallow_copy(self.attr("categorical_features"));
    kw["continuous_features"] = shallow_copy(self.attr("continuous_features"));
    kw["target_name"] = self.attr("target_name");
    kw["name"] = self.attr("name");
    kw["target_categorical"] = self.attr("target_categorical");
    // Keyword arguments, so the order of the dict does not matter; `id` is left to __post_init__.
    return simple_dataset_class()(**kw);
}

// Checks the frame and the target label, then builds a fresh builder through the usual chain of
// setters.
py::object from_dataframe(Bound& a) {
    py::object splits = a["train_valid_test_splits"];
    py::object target_feature = a["target_feature"];
    py::object random_seed = a["random_seed"];

    check_instance(a["x"], attr_cached("pandas", "DataFrame"), "x", "a pandas DataFrame");
    check_unique_labels(a["x"].attr("columns"), "x");
    check_column_names(a["x"].attr("columns"), "'x' must have");
    // A None or other falsy label, such as 0 or "", counts as not given, so the last column
    // becomes the target. A label whose truth test raises is reported as a TypeError.
    const int named = PyObject_IsTrue(target_feature.ptr());
    if (named < 0) {
        PyErr_Clear();
        raise_type_error("'target_feature' must be a column label of 'x', not " + type_name(target_feature));
    }
    // The message is the KeyError's single argument, as a KeyError raised from Python code would
    // carry it.
    if (named == 1 && !contains(a["x"].attr("columns"), target_feature))
        raise_args(PyExc_KeyError,
                   py::make_tuple(py::str("'target_feature' names no column of 'x': " + qv::repr(target_feature))));

    // Always this class, also when called through a subclass.
    py::object builder = builder_class()();
    // The caller's frame is copied before its columns are converted.
    py::object x = a["x"].attr("copy")();
    // Each column becomes numeric where pandas can parse it and is kept otherwise, so the later
    // type guess sees parsed numbers.
    x = numeric_columns(x);

    py::object columns = x.attr("columns");
    py::object target_pos;
    if (named == 1) {
        target_pos = columns.attr("get_loc")(target_feature);
    } else {
        // Without a named target, the target is the last column.
        target_pos = py::int_(py::len(columns) - 1);
    }
    py::object target_label = columns[target_pos];
    py::list target_list;
    target_list.append(target_label);

    // A boolean mask that is True for every column except the target; labels are unique after
    // check_unique_labels, so exactly one column drops.
    PyObject* mask = PyNumber_Invert(columns.attr("isin")(target_list).ptr());
    if (!mask) throw py::error_already_set();
    py::object keep = py::reinterpret_steal<py::object>(mask);
    py::object iloc = x.attr("iloc");
    // iloc with the full-row slice and the mask gives a frame of the feature columns only.
    py::object feature_frame = iloc[py::make_tuple(all_rows(), keep)];
    py::object feature_labels = feature_frame.attr("columns");

    // Only the categorical names are used; add_categorical_features fills the continuous names
    // with the rest.
    py::object categorical = guess_cont_cat_col(feature_frame, feature_labels).first;
    py::list target_pos_list;
    target_pos_list.append(target_pos);
    // A one-element position list keeps a one-column DataFrame for the guess. The bare position
    // used when the target data is added gives a Series, whose asarray is the 1-D array
    // add_target_data requires.
    py::object target_frame = iloc[py::make_tuple(all_rows(), target_pos_list)];
    py::object target_categorical = guess_cont_cat_col(target_frame, target_list).first;

    py::object asarray = np().attr("asarray");
    builder = builder.attr("add_feature_names")(builtin("list")(feature_labels));
    builder = builder.attr("add_target_name")(target_label);
    builder = builder.attr("add_feature_data")(asarray(feature_frame));
    builder = builder.attr("add_target_data")(asarray(iloc[py::make_tuple(all_rows(), target_pos)]));
    // The splits come after add_feature_data so their row check and draw see the feature rows; the
    // categorical names come after add_feature_names, against which they are checked.
    builder = builder.attr("add_train_test_valid_splits")(splits, py::arg("random_seed") = random_seed);
    builder = builder.attr("add_categorical_features")(categorical);
    // An empty categorical guess for the target column marks the target as continuous; otherwise
    // it stays categorical, as reset left it.
    if (py::len(target_categorical) == 0) builder.attr("set_continuous_target")();
    return builder;
}

// The signatures are static so they last as long as the registered methods that refer to them.
// Both split-taking methods default to the 0.6/0.2/0.2 shares and the seed 2.
void make_builder(py::module_& m) {
    static const Signature init_sig("SimpleDatasetBuilder.__init__", {{"self"}});
    static const Signature reset_sig("SimpleDatasetBuilder.reset", {{"self"}});
    static const Signature name_sig("SimpleDatasetBuilder.add_name", {{"self"}, {"dataset_name"}});
    static const Signature target_name_sig("SimpleDatasetBuilder.add_target_name", {{"self"}, {"target_name"}});
    static const Signature names_sig("SimpleDatasetBuilder.add_feature_names", {{"self"}, {"feature_names"}});
    static const Signature fdata_sig("SimpleDatasetBuilder.add_feature_data", {{"self"}, {"feature_data"}});
    static const Signature tdata_sig("SimpleDatasetBuilder.add_target_data", {{"self"}, {"target_data"}});
    static const Signature splits_sig("SimpleDatasetBuilder.add_train_test_valid_splits",
                                      {{"self"}, {"train_valid_test_splits", DEFAULT_SPLITS}, {"random_seed", 2}});
    static const Signature cont_sig("SimpleDatasetBuilder.add_continuous_features",
                                    {{"self"}, {"continuous_features"}});
    static const Signature cat_sig("SimpleDatasetBuilder.add_categorical_features",
                                   {{"self"}, {"categorical_features"}});
    static const Signature cat_target_sig("SimpleDatasetBuilder.set_categorical_target", {{"self"}});
    static const Signature cont_target_sig("SimpleDatasetBuilder.set_continuous_target", {{"self"}});
    static const Signature build_sig("SimpleDatasetBuilder.build", {{"self"}});
    static const Signature from_df_sig(
        "SimpleDatasetBuilder.from_dataframe",
        {{"cls"}, {"x"}, {"train_valid_test_splits", DEFAULT_SPLITS}, {"target_feature", none()}, {"random_seed", 2}});

    ClassDef(m, "SimpleDatasetBuilder")
        .doc("A builder for the SimpleDataset class")
        .method("__init__", init_sig,
                [](Bound& a) -> py::object {
                    // reset is called through attribute lookup, so a subclass that overrides reset
                    // has its own version run by __init__.
                    a["self"].attr("reset")();
                    return py::none();
                })
        .method("reset", reset_sig, reset, "Reset the builder.")
        .method("add_name", name_sig,
                [](Bound& a) {
                    py::setattr(a["self"], "name", a["dataset_name"]);
                    return a["self"];
                },
                "Adds the specified name to the data set")
        .method("add_target_name", target_name_sig,
                [](Bound& a) {
                    py::setattr(a["self"], "target_name", a["target_name"]);
                    return a["self"];
                },
                "Adds the specified name for the dataset target feature.")
        .method("add_feature_names", names_sig,
                [](Bound& a) {
                    check_collection(a["feature_names"], "feature_names", NAMES_WORDS);
                    // The names are copied, so later changes to the caller's list do not reach the
                    // builder.
                    py::setattr(a["self"], "feature_names", shallow_copy(a["feature_names"]));
                    return a["self"];
                },
                "Adds the names to be used for the predictor features in the dataset")
        .method("add_feature_data", fdata_sig,
                [](Bound& a) {
                    // After the type and dimension check the array is copied, so later writes to
                    // the caller's array do not change what build() selects.
                    check_data_array(a["feature_data"], "feature_data", 2);
                    py::setattr(a["self"], "feature_data", shallow_copy(a["feature_data"]));
                    return a["self"];
                },
                "Adds predictor features data to the dataset")
        .method("add_target_data", tdata_sig,
                [](Bound& a) {
                    check_data_array(a["target_data"], "target_data", 1);
                    py::setattr(a["self"], "target_data", shallow_copy(a["target_data"]));
                    return a["self"];
                },
                "Adds target feature data to the dataset")
        .method("add_train_test_valid_splits", splits_sig, add_splits, "Adds test/validation/test splits to the data")
        .method("add_continuous_features", cont_sig,
                [](Bound& a) {
                    // Each kind method sets its own list and fills the other kind with every
                    // remaining feature name, so the last call of either one decides both lists.
                    return add_feature_kind(a["self"], a["continuous_features"], "continuous_features",
                                            "categorical_features");
                })
        .method("add_categorical_features", cat_sig,
                [](Bound& a) {
                    return add_feature_kind(a["self"], a["categorical_features"], "categorical_features",
                                            "continuous_features");
                })
        .method("set_categorical_target", cat_target_sig,
                [](Bound& a) {
                    // Both target setters return self, so they can end a chain.
                    py::setattr(a["self"], "target_categorical", py::bool_(true));
                    return a["self"];
                })
        .method("set_continuous_target", cont_target_sig,
                [](Bound& a) {
                    py::setattr(a["self"], "target_categorical", py::bool_(false));
                    return a["self"];
                })
        .method("build", build_sig, build, "Builds and returns a SimpleDataset object")
        .class_method("from_dataframe", from_df_sig, from_dataframe,
                      "Uses information from a pandas dataframe to build and return a SimpleDatasetBuilder object.")
        .build();
}

}  // namespace

// to_numeric raises ValueError for text it cannot parse and TypeError for values it cannot handle;
// either way the column comes back unchanged. Example: ["1", "2"] become numbers, while ["a", "1"]
// stay as they are. Any other error propagates.
py::object numeric_or_unchanged(py::object column) {
    try {
        return pd().attr("to_numeric")(column);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError)) return column;
        throw;
    }
}

// DataFrame.apply passes each column in turn and returns a new frame of the results.
py::object numeric_columns(py::handle frame) { return frame.attr("apply")(py::cpp_function(numeric_or_unchanged)); }

void init_simple_dataset(py::module_& m) {
    // SimpleDataset is registered before the builder class.
    make_simple_dataset(m);
    make_builder(m);
}

}  // namespace qv
