// quelvo_core.dataset_loader: turns a user's whole table into the initial Dataset, with the
// label and the protected column held apart from the features.
#include "quelvo_core/dataset_loader.h"
#include "quelvo_core/utils.h"

#include "support/checks.h"
#include "support/classdef.h"
#include "support/modules.h"

#include <cstdio>
#include <utility>
#include <vector>

namespace qv {

namespace {

const char* const CLASS_DOC =
    "\n"
    "    Dataset manager\n"
    "\n"
    "    :param data: the whole dataset as a matrix\n"
    "    :type data: numpy array\n"
    "    :param label: the name of the column that has the labels to be predicted\n"
    "    :type label: string\n"
    "    :param names_col: a list of all the column names in the dataset,\n"
    "        in the same order as the columns in the data passed in\n"
    "    :type names_col: numpy array of strings\n"
    "    :params cat_col: a list of all the column names for columns that hold\n"
    "        categorical data\n"
    "    :type cat_col: numpy array of strings\n"
    "    :params cont_col: a list of all the column names for columns that hold\n"
    "        continuous data\n"
    "    :type cont_col: numpy array of strings\n"
    "    :param train_valid_test_splits: a list of either 3 numbers describing the         proportion of the "
    "train/valid/test (adds to 1) or a list of 3 lists,         each with indexes (row numbers) for "
    "train/valid/test. The method         handles the special case [a, b, 0] by sending the last row of data "
    "to         the Test dataset and splitting the rest into Train/Validation. The         Test dataset becomes "
    "a Series object, not a dataframe with one row.\n"
    "   :type train_valid_test_splits: list of int or lists\n"
    "   :param name: name given by the user that will be passed to the\n"
    "        initial_dataset\n"
    "    :type name: string\n"
    "\n"
    "    ";

const char* const INSERT_DOC =
    "\n"
    "        Add a repaired dataset to this loader.\n"
    "\n"
    "        Always add repaired datasets through this method, never by appending to\n"
    "        `repaired_datasets` by hand: only this method records the dataset's history\n"
    "        in the loader's `history`.\n"
    "\n"
    "        :param dataset: the repaired dataset\n"
    "        ";

const char* const DATA_EMPTY =
    "'data' must not be empty. Please pass in the                              dataset to be analyzed";
const char* const LABEL_EMPTY =
    "'label' must not be empty. Please pass in the                              label to be predicted";
const char* const NAMES_EMPTY =
    "'names_col' must not be empty. Please pass in                              the list of column names";
const char* const LABEL_NOT_FOUND = "'label' column name is not found in the dataset";
const char* const BIAS_PARAMS_EMPTY =
    "'bias_params' must not be empty. Please pass in                              the parameters for the debiasing "
    "analysis";
const char* const PROTECTED_NOT_FOUND =
    "'protected' column name from bias_params is not                                found in the dataset";
const char* const OUTCOME_TAIL =
    ".                                   Please pass in a valid value for the debiasing analysis.";
const char* const PSEUDO_PROTECTED_TABLE =
    "'data' must be a Pandas DataFrame object or a 2-D numpy array when bias_params names no protected column";
const char* const NOT_A_FRAME = "'data' must be a Pandas DataFrame object";
const char* const EMPTY_FILEPATH = "'filepath' must be a valid file path to a csv file";

bool is_2d_array(py::handle obj) { return is_ndarray(obj) && obj.attr("ndim").cast<int>() == 2; }

// Whether `data` can be a table: a data frame, a 2-D array, or another object that NumPy
// may turn into one (a list of rows); never a text, a number, a mapping, a set or a 1-D column.
bool table_like(py::handle data) {
    if (is_frame(data)) return true;
    if (is_ndarray(data)) return is_2d_array(data);
    PyObject* p = data.ptr();
    if (PyUnicode_Check(p) || PyBytes_Check(p) || PyByteArray_Check(p) || PyLong_Check(p) || PyFloat_Check(p) ||
        PyComplex_Check(p) || PyDict_Check(p) || PyAnySet_Check(p))
        return false;
    return !is_instance(data, attr_cached("numpy", "generic")) && !is_instance(data, attr_cached("pandas", "Series"));
}

// The form of train_valid_test_splits: three lists of row positions (else shares).
bool row_lists(py::handle splits) {
    if (!PySequence_Check(splits.ptr()) || PyObject_Length(splits.ptr()) < 1) {
        PyErr_Clear();
        return false;
    }
    return PyList_Check(py::object(splits[py::int_(0)]).ptr());
}



py::object text_array(py::handle values) {
    return np().attr("asarray")(values, py::arg("dtype") = py::type::of(py::str()));
}

// The first position of `value` in the 1-D array `names` (NumPy's IndexError when absent).
py::object first_position(py::handle names, py::handle value) {
    py::object match = py::reinterpret_steal<py::object>(PyObject_RichCompare(names.ptr(), value.ptr(), Py_EQ));
    if (!match) throw py::error_already_set();
    return np().attr("where")(match)[py::int_(0)][py::int_(0)];
}

// `array[:, position]`
py::object column_at(py::handle array, py::handle position) {
    return array[py::make_tuple(py::slice(py::none(), py::none(), py::none()), position)];
}

// Drops the first occurrence of `value` from the 1-D text array `names`, if any.
py::object without_first(py::object names, py::handle value) {
    if (!contains(names, value)) return names;
    return np().attr("delete")(names, first_position(names, value));
}


// The name of the protected column as `names_col` holds it: its text form, so a column
// labelled by a number is found under that number.
py::str protected_text(py::handle bias_params) { return py::str(bias_params.attr("protected")); }

// The entry of an encoder mapping for a column: under the name as given, else under its text.
// Without one the values of `field` cannot be encoded: the mapping's KeyError, explained.
py::object encoder_entry(py::handle encoder, py::handle name, const char* field) {
    check_kind(encoder, "encoder", "a dict from column name to label encoder (the second element of the last "
               "transform's result)", {"keys", "__getitem__"});
    if (contains(encoder, name)) return encoder[name];
    py::str text(name);
    if (contains(encoder, text)) return encoder[text];
    raise_key_error(py::str(qv::repr(text) + ": the transforms' encoder has no entry for the " + field +
                            " column, so the values of bias_params cannot be encoded; list " + qv::repr(text) +
                            " in cat_col (a column of numbers is guessed continuous unless cat_col and cont_col are "
                            "both given)"));
}

// The label code of a bias value: the first code `encoder.transform([text of value])` gives.
// A value whose text the encoder does not know raises the encoder's ValueError, explained.
py::object bias_code(py::handle encoder, py::handle value, const char* field, py::handle column) {
    py::list one;
    one.append(py::str(value));
    try {
        return encoder.attr("transform")(one)[py::int_(0)];
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        std::string known;
        py::object classes = py::getattr(encoder, "classes_", py::none());
        if (!classes.is_none()) {
            py::list values(classes);
            for (size_t i = 0; i < values.size() && i < 10; ++i) known += (i ? ", " : "") + qv::repr(values[i]);
            if (values.size() > 10) known += ", ...";
        }
        raise_value_error(std::string("'bias_params' ") + field + " " + qv::repr(value) +
                          " is not a value of the column " + qv::repr(py::str(column)) +
                          (known.empty() ? "" : ", whose values (as text) are " + known) + " (" +
                          qv::str(e.value()) + ")");
    }
}

// Whether `value` occurs in `column` by NumPy membership (`numpy.isin([value], column)`), so
// 1 and 1.0 count as equal. For a column of objects and a plain scalar, NumPy's membership
// compares the value with every element in an interpreted loop; one element-wise comparison
// of the whole column gives the same answer without it.
bool occurs_in(py::handle value, py::handle column) {
    bool plain = value.is_none() || PyUnicode_Check(value.ptr()) || PyLong_Check(value.ptr()) ||
                 PyFloat_Check(value.ptr());
    if (plain) {
        py::object values = np().attr("asarray")(column);
        if (values.attr("dtype").attr("hasobject").cast<bool>()) {
            py::object match =
                py::reinterpret_steal<py::object>(PyObject_RichCompare(values.ptr(), value.ptr(), Py_EQ));
            if (!match) throw py::error_already_set();
            return truthy(np().attr("any")(match));
        }
    }
    py::list probe;
    probe.append(value);
    return truthy(np().attr("isin")(probe, column).attr("any")());
}

// Row positions as a list, so NumPy reads them as one list of positions (a tuple would be
// read as one index per dimension).
py::list positions(py::handle rows) { return py::list(py::reinterpret_borrow<py::object>(rows)); }

py::object bias_params_class() { return require_module("quelvo_core.biasparams").attr("BiasParams"); }

// Draws the name of the pseudo-protected column: "protected_feature" and a number from 1 to
// 1000 with at least four digits. A name that is already a column of the table is drawn again,
// so a user's column is never replaced.
py::str draw_protected_name(py::handle names_col, py::handle data) {
    py::handle randint = attr_cached("random", "randint");
    auto taken = [&](const py::str& name) {
        if (contains(names_col, name)) return true;
        return is_frame(data) && contains(data.attr("columns"), name);
    };
    auto make = [](long long k) {
        char buf[40];
        std::snprintf(buf, sizeof buf, "protected_feature%04lld", k);
        return py::str(buf);
    };
    bool checked_free = false;
    while (true) {
        py::str name = make(randint(1, 1000).cast<long long>());
        if (!taken(name)) return name;
        if (!checked_free) {
            bool any_free = false;
            for (long long k = 1; k <= 1000 && !any_free; ++k) any_free = !taken(make(k));
            if (!any_free)
                raise_value_error("every name for the protected column is already a column of the dataset");
            checked_free = true;
        }
    }
}

// What the constructor works out, stage by stage, before it builds the initial dataset.
struct LoaderTable {
    py::object data;       // the table as given
    py::object label_arg;  // the label as given
    py::object label;      // the label as text
    py::object names_col, cat_col, cont_col;
    py::object bias_params;
    py::object table;  // the table with the protected column, then transformed
    py::object encoder = py::none();
    py::object array;                // the table as one array, then without the protected column and label
    std::vector<py::object> parts;   // row positions of the train, validation and test parts
    py::object protected_values, labels;
};

// `names_col` names every column of the table, in order, each once. The label is held apart
// first: a second column under the label's name stays among the features.
void check_names(const LoaderTable& t) {
    Py_ssize_t n_columns = is_frame(t.data)      ? static_cast<Py_ssize_t>(py::len(t.data.attr("columns")))
                           : is_2d_array(t.data) ? t.data.attr("shape")[py::int_(1)].cast<Py_ssize_t>()
                                                 : -1;
    const auto n_names = static_cast<Py_ssize_t>(py::len(t.names_col));
    if (n_columns >= 0 && n_names != n_columns)
        raise_value_error("'names_col' has " + std::to_string(n_names) + " names but 'data' has " +
                          std::to_string(n_columns) + " columns; it must name every column, in order");
    check_unique_labels(without_first(t.names_col, t.label).attr("tolist")(), "names_col");
}

// The transforms: a list of classes or objects whose `encode` the loader calls in turn.
void check_transforms(py::handle transforms) {
    if (transforms.is_none()) return;
    const std::string what = "a list of transforms (classes or objects with encode)";
    if (!PyList_Check(transforms.ptr()) && !PyTuple_Check(transforms.ptr()))
        raise_type_error("'transforms' must be " + what + ", not " + type_name(transforms));
    Py_ssize_t i = 0;
    for (py::handle transform : transforms) {
        bool text = PyUnicode_Check(transform.ptr()) || PyBytes_Check(transform.ptr());  // str.encode is no transform
        if (text || !PyCallable_Check(py::getattr(transform, "encode", py::none()).ptr()))
            raise_type_error("'transforms' must be " + what + "; item " + std::to_string(i) + " is " +
                             qv::repr(transform));
        ++i;
    }
}

// Given column types name columns of the table.
void check_column_types(const LoaderTable& t) {
    const std::pair<const char*, const py::object*> lists[] = {{"cat_col", &t.cat_col}, {"cont_col", &t.cont_col}};
    for (const auto& [name, given] : lists) {
        for (py::handle column : *given)
            if (!contains(t.names_col, column))
                raise_value_error(std::string("'") + name + "' names a column that is not in 'names_col': " +
                                  qv::repr(py::str(column)));
    }
}

// The row lists, against the rows of the table they index: whole numbers within the table. The
// rows are taken exactly as listed, so a row may stand in more than one part, or more than once
// in one (a training set that repeats rows, or validation rows that the model was trained on).
void check_row_lists(const std::vector<py::object>& parts, Py_ssize_t n_rows) {
    static const char* const PART[] = {"train", "validation", "test"};
    const std::string name = "'train_valid_test_splits'";
    for (int i = 0; i < 3; ++i) {
        for (py::handle row : parts[static_cast<size_t>(i)]) {
            // a plain int, as row lists mostly hold, needs no look-up of the abstract type
            const bool plain = PyLong_CheckExact(row.ptr());
            if (!plain && (PyBool_Check(row.ptr()) || !is_instance(row, attr_cached("numbers", "Integral"))))
                raise_type_error(name + " must list row positions as whole numbers; its " + PART[i] +
                                 " rows hold " + qv::repr(row));
            py::int_ r = plain ? py::reinterpret_borrow<py::int_>(row) : py::int_(py::reinterpret_borrow<py::object>(row));
            int overflow = 0;
            const long long position = PyLong_AsLongLongAndOverflow(r.ptr(), &overflow);
            if (position == -1 && PyErr_Occurred()) throw py::error_already_set();
            // a position beyond 64 bits is out of the table as well
            if (overflow != 0 || position < 0 || position >= n_rows)
                raise_value_error(name + " lists the " + PART[i] + " row " + qv::str(r) +
                                  ", but the dataset has " + std::to_string(n_rows) + " rows (0 to " +
                                  std::to_string(n_rows - 1) + ")");
        }
    }
}

// Required arguments and names.
void check_arguments(Bound& a, LoaderTable& t) {
    if (t.data.is_none()) raise_value_error(DATA_EMPTY);
    if (!table_like(t.data))
        raise_type_error("'data' must be a Pandas DataFrame object or a 2-D numpy array, not " +
                         type_name(t.data));
    if (t.label_arg.is_none()) raise_value_error(LABEL_EMPTY);
    t.label = PyUnicode_Check(t.label_arg.ptr()) ? t.label_arg : py::object(py::str(t.label_arg));
    py::setattr(a["self"], "label", t.label);
    if (a["names_col"].is_none()) raise_value_error(NAMES_EMPTY);
    check_name_list(a["names_col"], "names_col");
    check_column_names(a["names_col"], "'names_col' must hold");
    t.names_col = text_array(a["names_col"]);
    if (!contains(t.names_col, t.label)) raise_value_error(LABEL_NOT_FOUND);
    check_names(t);
    check_split_seed(a["random_seed"], "random_seed");  // handed to split_dataset unchanged
    check_transforms(a["transforms"]);
    // Shares that cannot split the rows are refused now, before any work on the table.
    py::object requested_splits = a["train_valid_test_splits"];
    if (!requested_splits.is_none() && !row_lists(requested_splits))
        check_split_shares(requested_splits, "train_valid_test_splits");
}

// The column types, given or guessed.
void read_column_types(Bound& a, LoaderTable& t) {
    if (a["cat_col"].is_none() || a["cont_col"].is_none()) {
        py::object guess = require_module("quelvo_core.utils").attr("guess_cont_cat_col");
        auto both = unpack(guess(py::arg("data") = t.data, py::arg("names_col") = t.names_col), 2);
        t.cat_col = both[0];
        t.cont_col = both[1];
    } else {
        check_name_list(a["cat_col"], "cat_col");
        check_name_list(a["cont_col"], "cont_col");
        t.cat_col = text_array(a["cat_col"]);
        t.cont_col = text_array(a["cont_col"]);
        check_column_types(t);
    }
}

// The bias parameters: a record whose protected column is one of the table's, or an empty
// protected field, which asks for a pseudo-protected column of a table that can take one.
void check_bias_params(Bound& a, LoaderTable& t) {
    t.bias_params = a["bias_params"];
    if (t.bias_params.is_none()) raise_value_error(BIAS_PARAMS_EMPTY);
    check_kind(t.bias_params, "bias_params", "a BiasParams",
               {"protected", "privileged", "unprivileged", "positive_outcome_label", "negative_outcome_label"});
    if (truthy(t.bias_params.attr("protected"))) {
        if (!contains(t.names_col, protected_text(t.bias_params))) raise_value_error(PROTECTED_NOT_FOUND);
    } else if (!is_frame(t.data) && !is_2d_array(t.data)) {
        raise_type_error(PSEUDO_PROTECTED_TABLE);
    }
}

// A table without rows has nothing to split, and no outcome labels to find.
void check_has_rows(py::handle data) {
    Py_ssize_t rows = PyObject_Length(data.ptr());
    if (rows < 0) {
        PyErr_Clear();  // a table of another kind: NumPy decides what it holds
        return;
    }
    if (rows == 0)
        raise_value_error("'data' has no rows; the dataset to be analyzed must hold rows to split into train, "
                          "validation and test parts");
}

// The protected column: the named one, or else one of random "A"/"B" groups added so the
// rest runs as usual.
void add_protected_column(LoaderTable& t) {
    t.table = t.data;
    if (truthy(t.bias_params.attr("protected"))) return;
    py::object data = t.data;
    py::str name = draw_protected_name(t.names_col, data);
    t.bias_params = bias_params_class()(
        py::arg("protected") = name, py::arg("privileged") = "A", py::arg("unprivileged") = "B",
        py::arg("positive_outcome_label") = t.bias_params.attr("positive_outcome_label"),
        py::arg("negative_outcome_label") = t.bias_params.attr("negative_outcome_label"));
    py::object rows = data.attr("shape")[py::int_(0)];
    py::object values = np().attr("random").attr("choice")(py::make_tuple("A", "B"), rows);
    t.cat_col = np().attr("append")(t.cat_col, name);
    t.names_col = np().attr("append")(t.names_col, name);
    if (is_frame(data)) {
        t.table = data.attr("copy")();
        t.table[name] = values;
    } else {
        long long n_cols = data.attr("shape")[py::int_(1)].cast<long long>();
        t.table = np().attr("empty")(py::make_tuple(rows, n_cols + 1), py::arg("dtype") = builtins().attr("object"));
        py::object all = py::slice(py::none(), py::none(), py::none());
        t.table[py::make_tuple(all, py::slice(py::none(), py::int_(n_cols), py::none()))] = data;
        t.table[py::make_tuple(all, py::int_(n_cols))] = values;
    }
}

// The outcome labels must occur in the label column of the raw table.
void check_outcome_labels(const LoaderTable& t) {
    const py::object& table = t.table;
    bool frame = is_frame(table);
    if (!frame && !is_2d_array(table)) return;
    py::object label_column;
    if (frame) {
        // The column under the label as given; a label given as a number for a frame whose
        // columns are texts is found under its text form.
        py::object columns = table.attr("columns");
        int has = PySequence_Contains(columns.ptr(), t.label_arg.ptr());
        if (has < 0) PyErr_Clear();
        label_column = table[has == 1 ? t.label_arg : t.label];
    } else {
        label_column = column_at(table, first_position(t.names_col, t.label));
    }
    struct Outcome {
        const char* field;
        const char* prefix;
    };
    const Outcome outcomes[] = {
        {"positive_outcome_label", "'bias_params' positive outcome label "},
        {"negative_outcome_label",
         frame ? "'bias_params' negative outcome label " : "'bias_params' negaive outcome label "},
    };
    for (const auto& o : outcomes) {
        py::object value = t.bias_params.attr(o.field);
        if (!occurs_in(value, label_column))
            raise_value_error(std::string(o.prefix) + str(value) + " not found in " + str(t.label_arg) + OUTCOME_TAIL);
    }
}

// The seed and the transforms, each applied to the table in turn.
void apply_transforms(Bound& a, LoaderTable& t) {
    py::object self = a["self"];
    py::setattr(self, "random_seed", a["random_seed"]);
    py::object transforms = a["transforms"];
    if (!transforms.is_none()) {
        for (py::handle transform : transforms) {
            py::object result = transform.attr("encode")(py::arg("data") = t.table, py::arg("cat_col") = t.cat_col,
                                                         py::arg("cont_col") = t.cont_col,
                                                         py::arg("bias_params") = t.bias_params);
            auto pair = unpack(result, 2);
            t.table = pair[0];
            t.encoder = pair[1];
        }
    }
    py::setattr(self, "encoder", t.encoder);
    py::setattr(self, "natural_bias_params", t.bias_params);
}

// The group values and outcome labels as label codes, when the transforms encoded them.
void encode_bias_params(Bound& a, LoaderTable& t) {
    if (!t.encoder.is_none()) {
        const py::object& bias_params = t.bias_params;
        py::object protected_name = bias_params.attr("protected");
        py::object protected_encoder = encoder_entry(t.encoder, protected_name, "protected");
        py::object label_encoder = encoder_entry(t.encoder, t.label_arg, "label");
        auto group = [&](const char* field, const char* words) {
            return bias_code(protected_encoder, bias_params.attr(field), words, protected_name);
        };
        auto outcome = [&](const char* field, const char* words) {
            return bias_code(label_encoder, bias_params.attr(field), words, t.label);
        };
        py::object privileged = group("privileged", "privileged value");
        py::object unprivileged = group("unprivileged", "unprivileged value");
        py::object positive = outcome("positive_outcome_label", "positive outcome label");
        py::object negative = outcome("negative_outcome_label", "negative outcome label");
        t.bias_params = bias_params_class()(bias_params.attr("protected"), privileged, unprivileged, positive, negative);
    }
    py::setattr(a["self"], "bias_params", t.bias_params);
}

// The row split: default shares, three lists of row positions, or the given shares.
void split_rows(Bound& a, LoaderTable& t) {
    py::object self = a["self"];
    py::object random_seed = a["random_seed"];
    t.array = np().attr("asarray")(t.table);
    py::setattr(self, "splits", py::none());
    py::object requested = a["train_valid_test_splits"];
    if (requested.is_none()) {
        py::list splits;
        splits.append(0.6);
        splits.append(0.2);
        splits.append(0.2);
        py::setattr(self, "splits", splits);
        check_split_rows(static_cast<Py_ssize_t>(py::len(t.array)), splits, "data");
        py::object split = require_module("quelvo_core.utils").attr("split_dataset");
        t.parts = unpack(split(t.array, splits, random_seed), 3);
    } else if (PyList_Check(py::object(requested[py::int_(0)]).ptr())) {
        // Three lists of row positions, taken exactly as listed.
        t.parts = unpack(requested, 3);
        size_t total = 0;
        std::vector<size_t> lengths;
        for (auto& p : t.parts) {
            lengths.push_back(py::len(p));
            total += lengths.back();
        }
        if (total == 0) raise(PyExc_ZeroDivisionError, "'train_valid_test_splits' lists no rows");
        check_row_lists(t.parts, static_cast<Py_ssize_t>(py::len(t.array)));
        py::list splits;
        for (size_t len : lengths) splits.append(static_cast<double>(len) / static_cast<double>(total));
        py::setattr(self, "splits", splits);
    } else {
        py::setattr(self, "splits", requested[py::slice(py::none(), py::none(), py::none())]);
        check_split_rows(static_cast<Py_ssize_t>(py::len(t.array)), requested, "data");
        py::object split = require_module("quelvo_core.utils").attr("split_dataset");
        t.parts = unpack(split(t.array, requested, random_seed), 3);
    }
}

// Holds the protected column and the label apart from the features.
void hold_out_protected_and_label(LoaderTable& t) {
    py::object protected_field = protected_text(t.bias_params);
    t.protected_values = column_at(t.array, first_position(t.names_col, protected_field));
    t.labels = column_at(t.array, first_position(t.names_col, t.label));

    py::object position = first_position(t.names_col, protected_field);
    t.array = np().attr("delete")(t.array, position, py::arg("axis") = 1);
    t.names_col = np().attr("delete")(t.names_col, position);
    t.cat_col = without_first(t.cat_col, protected_field);
    t.cont_col = without_first(t.cont_col, protected_field);

    position = first_position(t.names_col, t.label);
    t.array = np().attr("delete")(t.array, position, py::arg("axis") = 1);
    t.names_col = np().attr("delete")(t.names_col, position);
    t.cat_col = without_first(t.cat_col, t.label);
    t.cont_col = without_first(t.cont_col, t.label);
}

// The three parts and the initial dataset. Selecting rows by a list of positions makes new
// arrays owned by nobody else, so the dataset may make them read-only.
void make_initial_dataset(Bound& a, const LoaderTable& t) {
    py::object self = a["self"];
    const py::object &array = t.array, &labels = t.labels, &protected_values = t.protected_values;
    py::list train = positions(t.parts[0]), valid = positions(t.parts[1]), test = positions(t.parts[2]);
    py::dict col;
    col["features_col"] = t.names_col;
    col["cat_col"] = t.cat_col;
    col["cont_col"] = t.cont_col;
    py::object dataset_cls = require_module("quelvo_core.dataset").attr("Dataset");
    py::object initial = dataset_cls(
        py::arg("x_train") = array[train], py::arg("y_train") = labels[train],
        py::arg("protected_train") = protected_values[train], py::arg("x_valid") = array[valid],
        py::arg("y_valid") = labels[valid], py::arg("protected_valid") = protected_values[valid],
        py::arg("col") = col, py::arg("history") = py::list(), py::arg("name") = a["name"]);
    py::setattr(self, "initial_dataset", initial);
    py::list history;
    history.append(initial.attr("get_dataset_history")());
    py::setattr(self, "history", history);
    py::setattr(self, "test_data", py::make_tuple(array[test], labels[test], protected_values[test]));
    py::setattr(self, "repaired_datasets", py::list());
}

py::object loader_init(Bound& a) {
    LoaderTable t;
    t.data = a["data"];
    t.label_arg = a["label"];
    check_arguments(a, t);
    read_column_types(a, t);
    check_bias_params(a, t);
    check_has_rows(t.data);
    add_protected_column(t);
    check_outcome_labels(t);
    apply_transforms(a, t);
    encode_bias_params(a, t);
    split_rows(a, t);
    hold_out_protected_and_label(t);
    make_initial_dataset(a, t);
    return py::none();
}

py::object build_loader(py::handle data, Bound& a) {
    py::object names_col = a["names_col"];
    if (names_col.is_none()) names_col = data.attr("columns").attr("values");
    py::object cls = require_module("quelvo_core.dataset_loader").attr("DatasetLoader");
    return cls(py::arg("data") = data, py::arg("label") = a["label"], py::arg("names_col") = names_col,
               py::arg("cat_col") = a["cat_col"], py::arg("cont_col") = a["cont_col"],
               py::arg("bias_params") = a["bias_params"], py::arg("transforms") = a["transforms"],
               py::arg("train_valid_test_splits") = a["train_valid_test_splits"],
               py::arg("random_seed") = a["random_seed"], py::arg("name") = a["name"]);
}

py::object define_dataset_loader(py::module_& m) {
    static const Signature init_sig("DatasetLoader.__init__",
                                    {{"self"},
                                     {"data", none()},
                                     {"label", none()},
                                     {"names_col", none()},
                                     {"cat_col", none()},
                                     {"cont_col", none()},
                                     {"bias_params", none()},
                                     {"train_valid_test_splits", none()},
                                     {"transforms", none()},
                                     {"random_seed", 2},
                                     {"name", none()}});
    static const Signature initial_sig("DatasetLoader.get_initial_dataset", {{"self"}});
    static const Signature test_sig("DatasetLoader.get_test_data", {{"self"}});
    static const Signature all_sig("DatasetLoader.get_all_repaired_dataset", {{"self"}});
    static const Signature latest_sig("DatasetLoader.get_latest_repaired_dataset", {{"self"}});
    static const Signature insert_sig("DatasetLoader.insert_repaired_dataset", {{"self"}, {"dataset"}});
    static const Signature state_sig("DatasetLoader.__getstate__", {{"self"}});

    return ClassDef(m, "DatasetLoader")
        .doc(CLASS_DOC)
        .method("__init__", init_sig, loader_init)
        .method("get_initial_dataset", initial_sig,
                [](Bound& a) -> py::object { return a["self"].attr("initial_dataset"); })
        .method("get_test_data", test_sig, [](Bound& a) -> py::object { return a["self"].attr("test_data"); })
        .method("get_all_repaired_dataset", all_sig,
                [](Bound& a) -> py::object { return py::iter(a["self"].attr("repaired_datasets")); })
        .method("get_latest_repaired_dataset", latest_sig,
                [](Bound& a) -> py::object { return a["self"].attr("repaired_datasets")[py::int_(-1)]; })
        .method(
            "insert_repaired_dataset", insert_sig,
            [](Bound& a) -> py::object {
                py::object self = a["self"];
                py::object ds = a["dataset"];
                // Checked first: a dataset without its history is never appended.
                check_kind(ds, "dataset", "a Dataset", {"get_dataset_history"}, PyExc_AttributeError);
                self.attr("repaired_datasets").attr("append")(ds);
                self.attr("history").attr("append")(ds.attr("get_dataset_history")());
                return py::none();
            },
            INSERT_DOC)
        .method("__getstate__", state_sig,
                [](Bound& a) -> py::object {
                    // Settings only: the data of a loader never travels in its pickle.
                    py::dict state = a["self"].attr("__dict__").attr("copy")();
                    for (const char* k : {"initial_dataset", "test_data", "repaired_datasets", "history"})
                        state[k] = py::none();
                    return state;
                })
        .build();
}

// Annotations, for documentation only.
void annotate_dataset_loader(py::handle cls) {
    py::module_ biasparams = require_module("quelvo_core.biasparams");
    py::module_ dataset = require_module("quelvo_core.dataset");
    py::dict init_ann;
    init_ann["bias_params"] = biasparams.attr("BiasParams");
    cls.attr("__init__").attr("__dict__")["__annotations__"] = init_ann;
    py::dict insert_ann;
    insert_ann["dataset"] = dataset.attr("Dataset");
    cls.attr("insert_repaired_dataset").attr("__dict__")["__annotations__"] = insert_ann;
    py::dict state_ann;
    state_ann["return"] = py::type::of(py::dict());
    cls.attr("__getstate__").attr("__dict__")["__annotations__"] = state_ann;
}

// The loader arguments that both factories share, for their documentation.
#define QV_LOADER_ARGS                                                                                         \
    ":param label: the name of the column that holds the labels to be predicted\n"                            \
    ":param names_col: the names of all the columns, in table order; the table's own column labels when\n"     \
    "    None\n"                                                                                               \
    ":param cat_col: the names of the columns that hold categorical data\n"                                   \
    ":param cont_col: the names of the columns that hold continuous data; when either list is None both\n"    \
    "    are guessed from the data\n"                                                                         \
    ":param bias_params: the BiasParams of the analysis: protected column, its privileged and\n"              \
    "    unprivileged values, and the favourable and unfavourable labels\n"                                   \
    ":param train_valid_test_splits: the train, validation and test shares (adding up to 1), or three\n"      \
    "    lists of row positions; None means 0.6, 0.2, 0.2\n"                                                  \
    ":param transforms: transforms applied to the table in order (ConvertUnknownToNaN, Dropna,\n"             \
    "    EncodeLabels, ...), or None\n"                                                                       \
    ":param random_seed: the seed of the row split\n"                                                        \
    ":param name: the name given to the initial dataset\n"
const char* const FROM_PANDAS_DOC =
    "Make a DatasetLoader from a pandas DataFrame.\n\n"
    ":param data: the whole table, a pandas DataFrame (TypeError for anything else)\n" QV_LOADER_ARGS
    ":param kwargs: further keyword arguments, accepted and ignored\n"
    ":return: the new DatasetLoader, whose initial dataset holds the split and prepared table\n";
const char* const FROM_CSV_DOC =
    "Make a DatasetLoader from a CSV file, read with pandas.read_csv.\n\n"
    ":param filepath: the path of the CSV file (or anything pandas.read_csv reads)\n" QV_LOADER_ARGS
    ":param kwargs: further keyword arguments, handed to pandas.read_csv (sep, encoding, dtype, ...)\n"
    ":return: the new DatasetLoader, whose initial dataset holds the split and prepared table\n";
#undef QV_LOADER_ARGS

// The loaders made from a data frame and from a CSV file.
void define_loader_factories(py::module_& m) {
    auto factory_sig = [](const char* name, const char* source) {
        return Signature(name,
                         {{source, none()},
                          {"label", none()},
                          {"names_col", none()},
                          {"cat_col", none()},
                          {"cont_col", none()},
                          {"bias_params", none()},
                          {"train_valid_test_splits", none()},
                          {"transforms", none()},
                          {"random_seed", 2},
                          {"name", none()}},
                         false, true);
    };
    static const Signature pandas_sig = factory_sig("dataset_loader_from_pandas", "data");
    def(m, "dataset_loader_from_pandas", pandas_sig, [](Bound& a) -> py::object {
        py::object data = a["data"];
        if (!is_frame(data)) raise_type_error(NOT_A_FRAME);
        return build_loader(data, a);
    }, FROM_PANDAS_DOC);
    static const Signature csv_sig = factory_sig("dataset_loader_from_csv", "filepath");
    def(m, "dataset_loader_from_csv", csv_sig, [](Bound& a) -> py::object {
        py::object filepath = a["filepath"];
        if (filepath.equal(py::str(""))) raise_value_error(EMPTY_FILEPATH);
        py::object data = pd().attr("read_csv")(filepath, **a.var_kwargs);
        return build_loader(data, a);
    }, FROM_CSV_DOC);
}

}  // namespace

void init_dataset_loader(py::module_& m) {
    require_module("quelvo_core.biasparams");
    require_module("quelvo_core.dataset");
    annotate_dataset_loader(define_dataset_loader(m));
    define_loader_factories(m);
}

}  // namespace qv
