// quelvo_core.dataset: one version of the training data, with the label and the protected
// attribute held apart from the features.
#include "quelvo_core/dataset.h"

#include "support/checks.h"
#include "support/classdef.h"
#include "support/modules.h"

namespace qv {

namespace {

// The six arrays of a dataset, in the order they are flagged and hashed.
const char* const ARRAY_FIELDS[] = {"x_train", "y_train", "protected_train", "x_valid", "y_valid", "protected_valid"};

const char* const CLASS_DOC = "\n    A wrapper for numpy arrays for trainining and validation data\n    ";

const char* const INIT_DOC =
    "\n"
    "        :param x_train: array with features from the training data\n"
    "        :param y_train: column with labels from the training data\n"
    "        :param protected_train: array with values for protected attribute from the training data\n"
    "        :param x_valid: array with features from the validation data\n"
    "        :param y_valid: column with labels from the validation data\n"
    "        :param protected_valid: array with values for protected attribute from the validation data\n"
    "        :param distances_train: list of distances for each element of x_train to its 100 closest\n"
    "                                nearest neighbors\n"
    "        :param indices_train: list of indices for each element of x_train for its 100 closest\n"
    "                              nearest neighbors\n"
    "        :param distances_valid: list of distances for each element of x_valid to its 100 closest\n"
    "                                nearest neighbors\n"
    "        :param indices_valid: list of indices for each element of x_valid for its 100 closest\n"
    "                              nearest neighbors\n"
    "        :param cols: column names for x, y, protected, predicted, categorical columns and\n"
    "                     continuous columns\n"
    "        ";

const char* const COLUMN_NAMES_DOC =
    "\n        :return: a list of all the column names for the features in the\n"
    "            training/validation dataset\n        ";
const char* const COLUMN_DOC =
    "\n        :return: a tuple with the column in the train and valid data with\n"
    "            that name\n        ";
const char* const CAT_COL_DOC =
    "\n        :return: a list of the names of columns with categorical data in the"
    "            train and valid data\n        ";
const char* const CONT_COL_DOC =
    "\n        :return: a list of the names of columns with continuous data in the"
    "            train and valid data\n        ";

// The interpreter's hash of `array.tobytes()`. A read-only, C-contiguous buffer hashes to the
// same value through a byte view of its memory, which spares the transient copy.
py::object checksum_of(py::handle array) {
    // Only NumPy arrays can take the memory-view path; every other object is hashed through its
    // tobytes result below.
    py::handle ndarray = attr_cached("numpy", "ndarray");
    if (PyObject_IsInstance(array.ptr(), ndarray.ptr()) == 1) {
        py::object flags = array.attr("flags");
        bool plain = !array.attr("dtype").attr("hasobject").cast<bool>();
        // The fast path needs a numeric dtype, C order and a cleared writeable flag. __init__
        // clears that flag before it hashes, so its C-contiguous numeric arrays come here.
        if (plain && flags.attr("c_contiguous").cast<bool>() && !flags.attr("writeable").cast<bool>()) {
            Py_buffer view;
            // If the buffer cannot be exported as C-contiguous, the pending error is cleared at
            // the end of this branch and the tobytes path runs.
            if (PyObject_GetBuffer(array.ptr(), &view, PyBUF_C_CONTIGUOUS) == 0) {
                // A view of format 'B' hashes as the bytes it shows, so h equals
                // hash(array.tobytes()) without copying the memory.
                py::object bytes_view = py::reinterpret_steal<py::object>(
                    PyMemoryView_FromMemory(static_cast<char*>(view.buf), view.len, PyBUF_READ));
                // The exported buffer is released before the error propagates, so a failed view
                // never keeps it held.
                if (!bytes_view) {
                    PyBuffer_Release(&view);
                    throw py::error_already_set();
                }
                Py_hash_t h = PyObject_Hash(bytes_view.ptr());
                // The view points into the exported buffer, so it is dropped before that buffer is
                // released.
                bytes_view = py::object();
                PyBuffer_Release(&view);
                // A -1 counts as a failure only when an error is pending.
                if (h == -1 && PyErr_Occurred()) throw py::error_already_set();
                return py::int_(static_cast<long long>(h));
            }
            PyErr_Clear();
        }
    }
    // The fallback copies the whole array into one bytes object just to hash it.
    py::object bytes = array.attr("tobytes")();
    return py::int_(static_cast<long long>(py::hash(bytes)));
}

// Reads self.col[key] as stored, without a copy. A col without that key raises the dict's
// KeyError.
py::object col_entry(py::object self, const char* key) { return self.attr("col")[py::str(key)]; }

}  // namespace

void check_dataset_parts(py::handle x_train, py::handle y_train, py::handle protected_train, py::handle x_valid,
                         py::handle y_valid, py::handle protected_valid, py::handle col, const std::string& suffix) {
    // Any of these being None skips every check here; the constructor's assertions refuse them.
    if (col.is_none() || x_train.is_none() || x_valid.is_none()) return;
    if (!PyDict_Check(col.ptr()))
        raise_type_error("'col' must be a dict of column names (features_col, cat_col, cont_col), not " +
                         type_name(col));
    if (!contains(col, py::str("features_col")))
        raise_value_error("'col' must name the feature columns under 'features_col'; it holds " + qv::repr(col));
    // The expected column count is the length of whatever col['features_col'] holds; for example,
    // five names require feature matrices of five columns.
    const auto n_features = static_cast<Py_ssize_t>(py::len(col[py::str("features_col")]));

    // The field name gets the suffix in every message, for example "y_valid" and "_r" give
    // "y_valid_r". Only shape[0] and shape[1] of the returned shape are used.
    auto array = [&](py::handle v, const char* field, int ndim) {
        std::string name = field + suffix;
        if (!is_ndarray(v))
            raise_type_error("'" + name + "' must be a " + (ndim == 1 ? "one" : "two") +
                             "-dimensional NumPy array, not " + type_name(v));
        return check_array(v, name, ndim);
    };
    // Train first, then validation; in each row the feature matrix comes first because its row
    // count is what the other two are measured against.
    const std::pair<const char*, py::handle> parts[][3] = {
        {{"x_train", x_train}, {"y_train", y_train}, {"protected_train", protected_train}},
        {{"x_valid", x_valid}, {"y_valid", y_valid}, {"protected_valid", protected_valid}}};
    for (const auto& part : parts) {
        auto shape = array(part[0].second, part[0].first, 2);
        const std::string x_name = part[0].first + suffix;
        // Runs for i = 1 and 2, that is the labels and the protected values: each must have as
        // many rows as x has.
        for (int i = 1; i < 3; ++i)
            check_same_length(part[i].first + suffix, array(part[i].second, part[i].first, 1)[0], x_name, shape[0]);
        // The column check comes after the length checks, so a part with mismatched rows is
        // reported for its rows first.
        if (shape[1] != n_features)
            raise_value_error("'" + x_name + "' has " + std::to_string(shape[1]) +
                              " columns but col['features_col'] names " + std::to_string(n_features) +
                              " features; they must match");
    }
    // A model fitted on features of texts cannot score features of numbers, nor the reverse.
    auto kind = [](py::handle x) { return x.attr("dtype").attr("kind").cast<std::string>(); };
    auto texts = [](const std::string& k) { return k == "U" || k == "S"; };
    // Kinds outside both groups, such as object 'O', are neither texts nor numbers and pass in any
    // pairing. For example, 'U' with 'f' is refused, while 'O' with 'f' is accepted.
    auto numbers = [](const std::string& k) { return k.size() == 1 && std::string("biufc").find(k) != std::string::npos; };
    const std::string train = kind(x_train), valid = kind(x_valid);
    if ((texts(train) && numbers(valid)) || (numbers(train) && texts(valid)))
        raise_type_error("'x_train" + suffix + "' holds " + (texts(train) ? "texts" : "numbers") + " but 'x_valid" +
                         suffix + "' holds " + (texts(valid) ? "texts" : "numbers") + " (" +
                         qv::str(x_train.attr("dtype")) + ", " + qv::str(x_valid.attr("dtype")) +
                         "); the training and validation features must be of one kind");
}

void init_dataset(py::module_& m) {
    m.doc() = "Define Dataset class";

    // Every argument defaults to None so that the body itself decides what is required.
    static const Signature init_sig("Dataset.__init__",
                                    {{"self"},
                                     {"x_train", none()},
                                     {"y_train", none()},
                                     {"protected_train", none()},
                                     {"x_valid", none()},
                                     {"y_valid", none()},
                                     {"protected_valid", none()},
                                     {"col", none()},
                                     {"distances_train", none()},
                                     {"indices_train", none()},
                                     {"distances_valid", none()},
                                     {"indices_valid", none()},
                                     {"history", none()},
                                     {"name", none()}});

    ClassDef cls(m, "Dataset");
    cls.doc(CLASS_DOC);
    cls.method(
        "__init__", init_sig,
        [](Bound& a) -> py::object {
            py::object self = a["self"];
            py::object col = a["col"];
            py::object history = a["history"];
            // col, x_train and x_valid are refused before any attribute is set on self.
            if (col.is_none()) raise_assertion();
            // A missing history becomes a new list on each call, so datasets never share one by
            // default.
            if (history.is_none()) history = py::list();
            if (a["x_train"].is_none()) raise_assertion();
            if (a["x_valid"].is_none()) raise_assertion();

            // The arrays are stored as the very objects passed in; clearing their writeable flag
            // next affects the caller's references too.
            for (const char* f : ARRAY_FIELDS) py::setattr(self, f, a[f]);
            py::setattr(self, "col", col);
            // The arrays are the dataset's own from here on: nobody writes into them.
            for (const char* f : ARRAY_FIELDS) a[f].attr("flags").attr("writeable") = py::bool_(false);

            for (const char* f : {"distances_train", "indices_train", "distances_valid", "indices_valid", "name"})
                py::setattr(self, f, a[f]);
            py::object id = attr_cached("uuid", "uuid4")();
            py::setattr(self, "id", id);

            py::dict checksum;
            py::setattr(self, "checksum", checksum);
            // Hashing comes after the flags were cleared, so numeric C-contiguous arrays are
            // hashed without a copy. The dict is already self.checksum, and its keys are the six
            // field names.
            for (const char* f : ARRAY_FIELDS) checksum[py::str(f)] = checksum_of(a[f]);

            // The given history is copied before the append, so the caller's list stays as it was.
            // Each entry is (id, name, checksum), where checksum is the same dict object as
            // self.checksum.
            py::object own = history.attr("copy")();
            own.attr("append")(py::make_tuple(id, a["name"], checksum));
            py::setattr(self, "history", own);
            return py::none();
        },
        INIT_DOC);

    static const Signature self_only("Dataset.get_dataset_column_names", {{"self"}});
    cls.method(
        "get_dataset_column_names", self_only, [](Bound& a) { return col_entry(a["self"], "features_col"); },
        COLUMN_NAMES_DOC);

    static const Signature column_sig("Dataset.get_dataset_column", {{"self"}, {"name"}});
    cls.method(
        "get_dataset_column", column_sig,
        [](Bound& a) -> py::object {
            py::object self = a["self"];
            py::object features = col_entry(self, "features_col");
            // An element-wise comparison of the feature names with the requested name. A name that
            // is absent leaves np.where empty, and indexing its first element raises IndexError.
            py::object match =
                py::reinterpret_steal<py::object>(PyObject_RichCompare(features.ptr(), a["name"].ptr(), Py_EQ));
            if (!match) throw py::error_already_set();
            py::object index = np().attr("where")(match)[py::int_(0)][py::int_(0)];
            // The key is (slice(None), index), that is x[:, index], so the same column position is
            // taken from both the training and the validation features.
            py::tuple key = py::make_tuple(py::slice(py::none(), py::none(), py::none()), index);
            return py::make_tuple(self.attr("x_train")[key], self.attr("x_valid")[key]);
        },
        COLUMN_DOC);

    static const Signature cat_sig("Dataset.get_dataset_cat_col", {{"self"}});
    cls.method("get_dataset_cat_col", cat_sig, [](Bound& a) { return col_entry(a["self"], "cat_col"); }, CAT_COL_DOC);
    static const Signature cont_sig("Dataset.get_dataset_cont_col", {{"self"}});
    cls.method("get_dataset_cont_col", cont_sig, [](Bound& a) { return col_entry(a["self"], "cont_col"); },
               CONT_COL_DOC);

    // Defines nine getters named get_dataset_<field>, each returning the stored attribute itself.
    // The lambda captures f, a pointer to a string literal that outlives the class.
    for (const char* f : {"x_train", "y_train", "protected_train", "x_valid", "y_valid", "protected_valid",
                          "history", "id", "checksum"}) {
        std::string method = std::string("get_dataset_") + f;
        cls.method(method.c_str(), Signature("Dataset." + method, {{"self"}}),
                   [f](Bound& a) -> py::object { return a["self"].attr(f); });
    }
    py::object dataset_cls = cls.build();

    // Annotations, for documentation only.
    py::object ndarray = np().attr("ndarray");
    py::dict ann;
    for (const char* f : ARRAY_FIELDS) ann[f] = ndarray;
    // typing.Dict[str, list], describing col as a mapping from names to lists of column names.
    ann["col"] = attr_cached("typing", "Dict")[py::make_tuple(py::type::of(py::str()), py::type::of(py::list()))];
    for (const char* f : {"distances_train", "indices_train", "distances_valid", "indices_valid"}) ann[f] = ndarray;
    ann["history"] = py::type::of(py::list());
    ann["name"] = py::type::of(py::str());
    // Written into the __dict__ of the built class's __init__, so it shows up as that function's
    // __annotations__.
    dataset_cls.attr("__init__").attr("__dict__")["__annotations__"] = ann;
}

}  // namespace qv
