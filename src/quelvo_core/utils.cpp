/*
 * Holds column and table helpers that init_utils exposes to Python. They cover the correlation of
 * two columns, a guess of which columns are categorical, splitting row positions into train,
 * validation and test parts, flagging biased groups, and pickling objects to and from files. The
 * categorical guess and the constant-column test both count distinct values with
 * core::count_distinct on the raw buffer of a numeric NumPy column, capped so the count can stop
 * early. Other columns fall back to NumPy or pandas unique. split_dataset runs check_split_shares,
 * check_split_seed and check_split_rows before any call to train_test_split. own_split_dataset is
 * set once, when init_utils registers split_dataset.
 */
#include "quelvo_core/utils.h"

#include "core/distinct.h"
#include "support/checks.h"
#include "support/classdef.h"
#include "support/numeric.h"
#include "support/modules.h"

#include <cmath>
#include <limits>
#include <optional>

namespace qv {

namespace {

// Element types that count as numeric; everything else is categorical.
constexpr const char* NUMERIC_TYPE_NAMES[] = {"int16", "int32", "int64", "float16", "float32", "float64"};
// A column whose distinct values per row fall below this share is categorical.
constexpr double CATEGORICAL_RATIO = 0.001;

// Compares the dtype against each name with ==, which NumPy dtypes answer by their name. Element
// types outside the list, such as bool, int8, uint8 or object, therefore count as categorical.
bool is_numeric_type(py::handle dtype) {
    for (const char* name : NUMERIC_TYPE_NAMES) {
        int eq = PyObject_RichCompareBool(dtype.ptr(), py::str(name).ptr(), Py_EQ);
        if (eq < 0) {
            // A dtype that cannot be compared with a type name is not numeric.
            PyErr_Clear();
            continue;
        }
        if (eq) return true;
    }
    return false;
}

bool is_dataframe(py::handle o) { return is_frame(o); }
bool is_series(py::handle o) { return is_instance(o, attr_cached("pandas", "Series")); }

// Distinct values of a strided numeric column, capped (see core::count_distinct).
std::int64_t count_column(const void* data, std::int64_t n, std::int64_t stride, core::NumKind kind,
                          std::int64_t cap) {
    // At GIL_RELEASE_THRESHOLD rows or more, the count runs with the GIL released, since it reads
    // only the raw buffer. Shorter columns are counted with the GIL held.
    if (n >= core::GIL_RELEASE_THRESHOLD) {
        py::gil_scoped_release release;
        return core::count_distinct(data, n, stride, kind, cap);
    }
    return core::count_distinct(data, n, stride, kind, cap);
}

// Whether a column of `n_rows` rows with these distinct values is categorical by its
// distinct-value ratio. `n_rows` is positive.
bool ratio_is_categorical(py::ssize_t distinct, py::ssize_t n_rows) {
    // The test is a strict <. With 10,000 rows, 9 distinct values give 0.0009 and are categorical,
    // while 10 give exactly 0.001 and are not.
    return static_cast<double>(distinct) / static_cast<double>(n_rows) < CATEGORICAL_RATIO;
}

// The ratio test on a 1-D NumPy array of `n_rows` rows; `fallback` counts distinct
// values through the array library when the native counter cannot read the array.
template <typename Fallback>
bool column_is_categorical(py::handle column, py::ssize_t n_rows, Fallback fallback) {
    if (is_ndarray(column)) {
        py::array a = py::reinterpret_borrow<py::array>(column);
        auto kind = num_kind(a);
        // The native path needs a kind that num_kind recognises, one dimension and exactly n_rows
        // elements. Any other array, and any non-array, is counted by fallback.
        if (kind && a.ndim() == 1 && a.shape(0) == n_rows) {
            // cap is the largest distinct count that still passes the ratio test. The counter may
            // stop once it passes cap, so a result <= cap means categorical.
            const std::int64_t cap = core::largest_count_below_ratio(n_rows, CATEGORICAL_RATIO);
            // A negative cap means no count can pass. By the ratio test, a column of 1,000 rows or
            // fewer is never categorical, since even 1 distinct value gives 1/1000, which is not
            // below 0.001.
            if (cap < 0) return false;
            return count_column(a.data(), n_rows, a.strides(0), *kind, cap) <= cap;
        }
    }
    return ratio_is_categorical(fallback(), n_rows);
}

py::object builtin(const char* name) { return builtins().attr(name); }

py::object text_array(py::handle names) {
    // The names are listed and turned into a NumPy array of text. Given a dict, as
    // guess_cont_cat_col passes, this takes its keys in insertion order.
    return np().attr("asarray")(builtin("list")(names), py::arg("dtype") = builtins().attr("str"));
}

// Whether a column holds fewer than two distinct values (NaNs count as one value).
bool fewer_than_two_values(py::handle v) {
    // A Series is read through to_numpy so that a numeric one can use the native counter. A result
    // that is not an ndarray goes to np.unique instead.
    py::object arr;
    if (is_ndarray(v)) {
        arr = py::reinterpret_borrow<py::object>(v);
    } else if (is_series(v)) {
        py::object values = v.attr("to_numpy")();
        if (is_ndarray(values)) arr = values;
    }
    if (arr) {
        py::array a = py::reinterpret_borrow<py::array>(arr);
        auto kind = num_kind(a);
        // The cap of 1 lets the count stop at two values, so any result above 1 means two or more.
        // An empty column counts 0 and is treated as fewer than two.
        if (kind && a.ndim() == 1) return count_column(a.data(), a.shape(0), a.strides(0), *kind, 1) < 2;
    }
    // Other inputs, including object columns and arrays of more than one dimension, are counted by
    // np.unique, which flattens them.
    return py::len(np().attr("unique")(v)) < 2;
}

// Signed Pearson correlation, 0.0 for a constant column or an undefined coefficient.
double correlation(py::handle x, py::handle y) {
    // A constant column has a zero standard deviation, which would leave corrcoef dividing by
    // zero. Testing first returns 0.0 without calling corrcoef.
    if (fewer_than_two_values(x)) return 0.0;
    if (fewer_than_two_values(y)) return 0.0;
    py::object matrix = np().attr("corrcoef")(x, y);
    py::object r = matrix[py::make_tuple(0, 1)];
    double value = r.cast<double>();
    // NaN can still come from NaN values inside columns that vary, and it is reported as 0.0.
    if (std::isnan(value)) return 0.0;
    return value;
}

py::object add(py::handle a, py::handle b) {
    PyObject* r = PyNumber_Add(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object true_divide(py::handle a, py::handle b) {
    PyObject* r = PyNumber_TrueDivide(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

bool rich_compare(py::handle a, py::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool value_is_nan(py::handle v) {
    // Exact floats and ints are answered without NumPy: a float by std::isnan, and an int that
    // fits in a long long is never NaN.
    if (PyFloat_CheckExact(v.ptr())) return std::isnan(PyFloat_AS_DOUBLE(v.ptr()));
    if (PyLong_CheckExact(v.ptr())) {
        int overflow = 0;
        PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
        // An int too large for long long sets overflow without raising, and is passed on to
        // np.isnan.
        if (!overflow) return false;
    }
    // Everything else, such as NumPy scalars or bools, goes to np.isnan. A value it cannot take,
    // like a string, raises TypeError, which flag_biased_groups turns into its own message.
    py::object r = np().attr("isnan")(v);
    int t = PyObject_IsTrue(r.ptr());
    if (t < 0) throw py::error_already_set();
    return t == 1;
}

// ---- object files ------------------------------------------------------------------

// Re-raises an OSError met while creating the temporary file as the same error for the
// target file, so callers see the name they asked for.
[[noreturn]] void raise_for_target(py::error_already_set& e, py::handle target) {
    // The bare throw rethrows e unchanged when it is not an OSError or carries no errno. This only
    // works because the function is called from inside a catch block.
    if (!e.matches(PyExc_OSError)) throw;
    py::object err = e.value();
    py::object errno_ = err.attr("errno");
    if (errno_.is_none()) throw;
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(err.ptr())));
    // Builds the same OSError subclass from errno, strerror and the target name. The message then
    // names the file the caller asked for, not the hidden .tmp path.
    py::object replacement = type(errno_, err.attr("strerror"), target);
    // The new error is set as the pending Python error, and error_already_set captures it to carry
    // to the caller.
    PyErr_SetObject(type.ptr(), replacement.ptr());
    throw py::error_already_set();
}

// The pickle is first written to a uniquely named hidden file in the target's own folder, then
// renamed over the target. With path "out/" and name "model", the file is "out/model.pkl".
void save_obj_impl(py::handle obj, py::handle name, py::handle path) {
    // The file name is plain concatenation: the caller ends a folder path with a separator.
    py::object fname = add(add(path, name), py::str(".pkl"));

    py::object os = py::reinterpret_borrow<py::object>(import_cached("os"));
    py::object ospath = os.attr("path");
    // Write beside the file the name finally leads to, so a link is kept as a link.
    py::object target = ospath.attr("realpath")(fname);
    py::object folder = ospath.attr("dirname")(target);
    py::object base = ospath.attr("basename")(target);

    // A file that could not be opened for writing is not replaced either.
    if (ospath.attr("exists")(target).cast<bool>() && !os.attr("access")(target, os.attr("W_OK")).cast<bool>()) {
        // The error names fname, the path as given, not the resolved target.
        py::object err = py::reinterpret_borrow<py::object>(PyExc_PermissionError)(
            attr_cached("errno", "EACCES"), os.attr("strerror")(attr_cached("errno", "EACCES")), fname);
        PyErr_SetObject(PyExc_PermissionError, err.ptr());
        throw py::error_already_set();
    }

    // O_EXCL makes open fail with FileExistsError instead of reusing a file that already has the
    // temporary name. O_BINARY and O_CLOEXEC exist only on some platforms, so a missing one adds
    // 0.
    const int flags = os.attr("O_WRONLY").cast<int>() | os.attr("O_CREAT").cast<int>() |
                      os.attr("O_EXCL").cast<int>() | py::getattr(os, "O_BINARY", py::int_(0)).cast<int>() |
                      py::getattr(os, "O_CLOEXEC", py::int_(0)).cast<int>();
    py::handle token_hex = attr_cached("secrets", "token_hex");
    py::object tmp, fd;
    for (int attempt = 0;; ++attempt) {
        // The temporary name is "." + base + "." + 12 hex digits + ".tmp"; token_hex(6) draws 6
        // random bytes.
        tmp = ospath.attr("join")(folder, py::str(".{}.{}.tmp").format(base, token_hex(6)));
        try {
            // 0o666: the process umask applies, as for a file made by open().
            fd = os.attr("open")(tmp, flags, 0666);
            break;
        } catch (py::error_already_set& e) {
            // A name clash draws a new name while attempt < 100, so there are at most 101 opens.
            // Any other error, or a clash on the last attempt, is re-raised by raise_for_target
            // under fname.
            if (e.matches(PyExc_FileExistsError) && attempt < 100) continue;
            raise_for_target(e, fname);
        }
    }

    py::object file;
    try {
        // If fdopen fails, nothing owns fd yet, so it is closed here and the empty temporary file
        // is removed.
        file = os.attr("fdopen")(fd, "wb");
    } catch (py::error_already_set&) {
        os.attr("close")(fd);
        try { os.attr("unlink")(tmp); } catch (py::error_already_set&) {}
        throw;
    }
    try {
        // The data is flushed and fsynced before close, so it is on disk before the rename makes
        // it visible under target.
        attr_cached("pickle", "dump")(obj, file, py::arg("protocol") = 4);
        file.attr("flush")();
        os.attr("fsync")(file.attr("fileno")());
        file.attr("close")();
        if (ospath.attr("exists")(target).cast<bool>()) {
            // Keep the permissions of the file being replaced.
            py::object mode = attr_cached("stat", "S_IMODE")(os.attr("stat")(target).attr("st_mode"));
            os.attr("chmod")(tmp, mode);
        }
        // tmp sits in target's own folder, so os.replace swaps it in as one rename, and readers
        // see either the old file or the whole new one.
        os.attr("replace")(tmp, target);
    } catch (py::error_already_set&) {
        // The earlier file, if any, is untouched; drop the partial one.
        try { file.attr("close")(); } catch (py::error_already_set&) {}
        try { os.attr("unlink")(tmp); } catch (py::error_already_set&) {}
        throw;
    }
}

// Joins with the / operator, so path must support / with a str, such as a pathlib.Path. For
// example, Path("out") and "model" give out/model.pkl.
py::object load_obj_impl(py::handle name, py::handle path) {
    py::object fpath = true_divide(path, add(name, py::str(".pkl")));
    py::object file = builtin("open")(fpath, "rb");
    py::object result;
    try {
        result = attr_cached("pickle", "load")(file);
    } catch (py::error_already_set&) {
        try { file.attr("close")(); } catch (py::error_already_set&) {}
        throw;
    }
    file.attr("close")();
    return result;
}

py::object sample_data_path(py::handle folder_name) {
    // The package must already be imported, because it is looked up in sys.modules.
    py::object modules = py::module_::import("sys").attr("modules");
    py::object file = modules[py::str(PACKAGE)].attr("__file__");
    py::object p = attr_cached("pathlib", "Path")(file);
    py::object parent = p.attr("parent");
    // When the package's __file__ is a .py file, the data folder sits beside it. Otherwise the
    // folder is looked for under a PACKAGE subfolder of that file's parent.
    if (p.attr("name").attr("endswith")(".py").cast<bool>()) return true_divide(parent, folder_name);
    return true_divide(true_divide(parent, py::str(PACKAGE)), folder_name);
}

py::object load_sample_impl(py::object filename) {
    py::object utils = require_module(std::string(PACKAGE) + ".utils");
    // The folder comes from the utils module's _get_sample_data_path as the package exposes it,
    // not from calling sample_data_path directly.
    py::object folder = utils.attr("_get_sample_data_path")();

    auto exists = [&](const char* ext) {
        py::str candidate = py::str("{}.{}").format(filename, ext);
        return true_divide(folder, candidate).attr("exists")().cast<bool>();
    };
    // .pkl is tried before .csv, so a name with both files loads the pickle. A name with neither
    // is kept as given, so "data.csv" still works.
    if (exists("pkl")) {
        filename = add(filename, py::str(".pkl"));
    } else if (exists("csv")) {
        filename = add(filename, py::str(".csv"));
    }
    py::object target = true_divide(folder, filename);

    // Only files inside the sample folder are served.
    py::object root = folder.attr("resolve")();
    py::object resolved = target.attr("resolve")();
    // Refuses the folder itself and any path that resolves outside it, such as "../x.csv" or a
    // link leading out, because resolve follows links.
    if (rich_compare(resolved, root, Py_EQ) || !resolved.attr("is_relative_to")(root).cast<bool>())
        raise_value_error("Sample " + qv::repr(filename) + " is not a file of the sample data folder");

    // The kind of file is read from filename as given or extended, not from the resolved path.
    const std::string text = str(filename);
    auto ends_with = [&](const std::string& suffix) {
        return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
    };

    py::object file = builtin("open")(target, "rb");
    py::object result = py::none();
    try {
        if (ends_with(".pkl")) {
            result = attr_cached("pickle", "load")(file);
        } else if (ends_with(".csv")) {
            result = pd().attr("read_csv")(file);
        } else {
            // This error is raised inside the try block, so the catch below closes the file before
            // it goes on.
            raise_value_error("Sample " + qv::repr(filename) + " is neither a .pkl nor a .csv file");
        }
    } catch (py::error_already_set&) {
        try { file.attr("close")(); } catch (py::error_already_set&) {}
        throw;
    }
    file.attr("close")();
    return result;
}

const char* GUESS_DOC =
    "Guess which columns of a table hold categorical and which continuous data.\n"
    "\n"
    ":param data: the table, a numpy array or a pandas DataFrame\n"
    ":param names_col: the list of all column names of the table\n"
    ":return: a pair of numpy arrays: the names taken as categorical, then the names\n"
    "    taken as continuous\n";

}  // namespace

// Refuses only container labels: tuples, lists, sets, dicts and arrays. A frame with tuple labels,
// as a MultiIndex has, is refused, while other scalars such as None pass.
void check_column_names(py::handle names, const std::string& lead) {
    for (py::handle label : names) {
        PyObject* p = label.ptr();
        if (PyTuple_Check(p) || PyList_Check(p) || PyAnySet_Check(p) || PyDict_Check(p) || is_ndarray(label))
            raise_type_error(lead + " column names that are texts or numbers, not " + type_name(label) + " " +
                             qv::repr(label));
    }
}

std::pair<py::object, py::object> guess_cont_cat_col(py::handle data, py::handle names_col_in) {
    py::object names_col = py::reinterpret_borrow<py::object>(names_col_in);
    if (!names_col.is_none()) check_column_names(names_col, "'names_col' must hold");
    py::list categorical;

    if (is_dataframe(data)) {
        // Without names_col, the frame's own labels name the columns. The categorical names always
        // come from the frame's labels, whatever names_col holds.
        if (names_col.is_none()) names_col = data.attr("columns");
        py::object labels = data.attr("columns").attr("values");
        check_column_names(labels, "'data' must have");
        py::list dtypes = data.attr("dtypes").attr("tolist")();
        const py::ssize_t n_rows = py::len(data);
        py::object iloc = data.attr("iloc");
        py::ssize_t i = 0;
        for (py::handle label : labels) {
            // dtypes and labels are walked in step by position, so the i-th dtype belongs to the
            // i-th label.
            py::handle dtype = dtypes[static_cast<size_t>(i)];
            if (!is_numeric_type(dtype)) {
                // Categorical by type; its ratio cannot change that.
                categorical.append(label);
            } else if (n_rows > 0) {
                // iloc selects by position, so a repeated label still yields just this one column.
                py::object column = iloc[py::make_tuple(py::slice(py::none(), py::none(), py::none()), i)];
                py::object values = column.attr("to_numpy")();
                bool cat = column_is_categorical(values, n_rows,
                                                 [&] { return py::len(column.attr("unique")()); });
                if (cat) categorical.append(label);
            }
            ++i;
        }
    } else if (is_ndarray(data)) {
        py::object shape = data.attr("shape");
        // data must be two-dimensional: for a 1-D array shape has no index 1, and this raises
        // IndexError.
        const py::ssize_t n_cols = shape.attr("__getitem__")(1).cast<py::ssize_t>();
        const py::ssize_t n_rows = shape.attr("__getitem__")(0).cast<py::ssize_t>();
        // The default names are the integer positions 0 .. n_cols-1.
        if (names_col.is_none()) names_col = builtin("list")(builtin("range")(n_cols));
        if (!is_numeric_type(data.attr("dtype"))) {
            // Text or object arrays: every column is categorical.
            categorical = py::list(names_col.attr("copy")());
        } else if (n_rows > 0) {
            py::array a = py::reinterpret_borrow<py::array>(data);
            auto kind = num_kind(a);
            // The cap depends only on n_rows, so it is computed once for all columns.
            const std::int64_t cap = core::largest_count_below_ratio(n_rows, CATEGORICAL_RATIO);
            for (py::ssize_t i = 0; i < n_cols; ++i) {
                bool cat;
                if (kind && a.ndim() == 2) {
                    // Column i starts i * strides(1) bytes into the buffer, and its rows are
                    // strides(0) bytes apart.
                    const char* col = static_cast<const char*>(a.data()) + i * a.strides(1);
                    cat = count_column(col, n_rows, a.strides(0), *kind, cap) <= cap;
                } else {
                    py::object column = data[py::make_tuple(py::slice(py::none(), py::none(), py::none()), i)];
                    // Other numeric arrays are sliced column by column and counted with np.unique.
                    cat = ratio_is_categorical(py::len(np().attr("unique")(column)), n_rows);
                }
                // names_col is indexed by position, so it must hold at least n_cols names.
                if (cat) categorical.append(names_col[py::int_(i)]);
            }
        }
    } else if (names_col.is_none()) {
        // Any other data yields no categorical names and an empty list of names.
        names_col = py::list();
    }

    // Each name once, by its text; the continuous names are all others. Names are told apart
    // by their text, as the results hold them: a frame labelled by numbers, guessed with the
    // text of its labels as names_col (as the dataset loader names columns), has each column
    // in exactly one of the two.
    py::dict cat_texts;
    // A dict keyed by text keeps first-seen order and drops repeats, so a name listed twice
    // appears once.
    for (py::handle name : categorical) cat_texts[py::str(name)] = py::none();
    py::dict cont_texts;
    for (py::handle name : names_col) {
        py::str text(name);
        if (!cat_texts.contains(text)) cont_texts[text] = py::none();
    }
    return {text_array(cat_texts), text_array(cont_texts)};
}

// The module functions' results: the coefficient as NumPy gives it (a NumPy double), or the
// interpreter's 0.0 for a constant column or an undefined coefficient.
static py::object correlation_result(py::handle x, py::handle y, bool absolute) {
    if (fewer_than_two_values(x)) return py::float_(0.0);
    if (fewer_than_two_values(y)) return py::float_(0.0);
    py::object r = np().attr("corrcoef")(x, y)[py::make_tuple(0, 1)];
    if (std::isnan(r.cast<double>())) return py::float_(0.0);
    if (!absolute) return r;
    // PyNumber_Absolute keeps the NumPy type, so -0.8 becomes a NumPy 0.8.
    PyObject* a = PyNumber_Absolute(r.ptr());
    if (!a) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(a);
}

std::pair<py::list, py::list> guess_column_labels(py::handle frame) {
    py::object columns = frame.attr("columns");
    // Calls the Python-visible guess_cont_cat_col with the frame's own labels as names.
    auto guess = unpack(require_module("quelvo_core.utils").attr("guess_cont_cat_col")(frame, columns), 2);
    py::list cat_names(guess[0]), cont_names(guess[1]);
    py::list categorical, continuous;
    // Maps each text back to the frame's own label, in the frame's column order. The categorical
    // list is checked first, and a label whose text is in neither list is dropped.
    for (py::handle label : columns) {
        py::str text(label);
        if (contains(cat_names, text)) categorical.append(label);
        else if (contains(cont_names, text)) continuous.append(label);
    }
    return {categorical, continuous};
}

// Plain doubles for C++ callers: a correlation of -0.8 gives 0.8 here.
double abscorrcoef(py::handle x, py::handle y) { return std::fabs(correlation(x, y)); }

double safecorrcoef(py::handle x, py::handle y) { return correlation(x, y); }

void check_split_shares(py::handle shares, const std::string& name) {
    // Strings and bytes have a length but are refused as share lists by being given the count -1.
    // A failed PyObject_Length also gives -1, and its error is cleared before the TypeError is
    // raised.
    Py_ssize_t count = PyUnicode_Check(shares.ptr()) || PyBytes_Check(shares.ptr()) ? -1 : PyObject_Length(shares.ptr());
    if (count < 0 || !PySequence_Check(shares.ptr())) {
        PyErr_Clear();
        raise_type_error("'" + name + "' must be a sequence of three shares (train, validation, test), not " +
                         type_name(shares));
    }
    // Only the first three items are read, so a longer sequence passes.
    if (count < 3)
        raise(PyExc_IndexError, "'" + name + "' must hold three shares (train, validation, test), not " +
                                    std::to_string(count));
    // A whole number is a count of rows to scikit-learn: a test share of 1 is accepted there,
    // then leaves a share of 0 for training and validation.
    py::object test_share = shares[py::int_(2)];
    bool whole = PyLong_Check(test_share.ptr()) || is_instance(test_share, attr_cached("numpy", "integer"));
    if (whole && rich_compare(test_share, py::int_(1), Py_EQ))
        raise(PyExc_ZeroDivisionError, "'" + name + "' leaves no share for training and validation: its test share " +
                                           "is the whole number 1; give the shares as fractions, such as 0.2");
    // Fractions of the rows. The train share is never read: the train part is whatever the
    // other two leave, so the three need not add up to 1.
    auto share = [&](int i, Ends ends) {
        // check_number checks each share against the range 0 to 1 with the given ends, and returns
        // it as a double.
        return check_number(shares[py::int_(i)], name + "[" + std::to_string(i) + "]", 0.0, 1.0, ends);
    };
    share(0, Ends::CLOSED);
    double valid = share(1, Ends::OPEN), test = share(2, Ends::OPEN_HIGH);
    // For example, 0.3 + 0.7 reaches 1.0 and is refused. The sum is rounded to 10 places so float
    // noise stays out of the message.
    if (valid + test >= 1.0)
        raise_value_error("'" + name + "' leaves no rows for training: its validation and test shares add up to " +
                          qv::repr(builtins().attr("round")(valid + test, 10)));
}

namespace {

// The rows train_test_split draws for a fraction `share` of `n` rows: ceil(share * n).
Py_ssize_t drawn_rows(double share, Py_ssize_t n) {
    // For example, a share of 0.2 of 11 rows gives 2.2, which rounds up to 3.
    return static_cast<Py_ssize_t>(std::ceil(share * static_cast<double>(n)));
}

std::string rows_text(Py_ssize_t n) { return std::to_string(n) + (n == 1 ? " row" : " rows"); }

}  // namespace

void check_split_rows(Py_ssize_t n_rows, py::handle shares, const std::string& name) {
    const std::string lead = "'" + name + "' has too few rows to split: ";
    if (n_rows == 0) raise_value_error("'" + name + "' has no rows to split into train, validation and test parts");
    py::object valid_share = shares[py::int_(1)], test_share = shares[py::int_(2)];
    const double valid = valid_share.cast<double>(), test = test_share.cast<double>();
    // This matches split_dataset: with a test share of 0, the last row alone is the test part.
    // With 5 rows and a validation share of 0.8, the pool is 4 and ceil(3.2) = 4 rows are drawn,
    // leaving none for training.
    if (test == 0.0) {
        // The last row is the test part; the others are cut into train and validation rows.
        const Py_ssize_t pool = n_rows - 1;
        if (pool - drawn_rows(valid, pool) < 1)
            raise_value_error(lead + "with a test share of 0 the last row is the test part, and the validation share " +
                              qv::repr(valid_share) + " of the " + rows_text(pool) + " left leaves none for training");
        return;
    }
    // For example, 10 rows with a test share of 0.2 give tested 2 and rest 8.
    const Py_ssize_t tested = drawn_rows(test, n_rows), rest = n_rows - tested;
    if (rest < 1)
        raise_value_error(lead + "the test share " + qv::repr(test_share) + " of its " + rows_text(n_rows) +
                          " takes " + std::to_string(tested) + " and leaves none for training and validation");
    // The validation share is rescaled to the remainder, as split_dataset does. With 0.1 of 10
    // rows and a test share of 0.2, 0.1 / 0.8 = 0.125 of 8 rows draws 1, leaving 7 for training.
    const Py_ssize_t validated = drawn_rows(valid / (1.0 - test), rest);
    if (rest - validated < 1)
        raise_value_error(lead + "after the " + rows_text(tested) + " of the test share " + qv::repr(test_share) +
                          ", the validation share " + qv::repr(valid_share) + " takes " + std::to_string(validated) +
                          " of the " + rows_text(rest) + " left and leaves none for training");
}

void check_split_seed(py::handle seed, const std::string& name) {
    // A NumPy RandomState instance is accepted as it stands, as train_test_split takes one.
    if (is_instance(seed, attr_cached("numpy", "random.RandomState"))) return;
    check_seed_or_none(seed, name);
}

py::tuple split_dataset(py::handle df, py::handle splits, py::handle random_seed) {
    check_split_shares(splits, "splits");
    check_split_seed(random_seed, "random_seed");
    const py::ssize_t n = py::len(df);
    // Every check runs before any split, so train_test_split only sees shares that leave a
    // training row.
    check_split_rows(n, splits, "df");
    py::object valid_share = splits[py::int_(1)];
    py::object test_share = splits[py::int_(2)];
    py::handle tts = attr_cached("sklearn.model_selection", "train_test_split");
    // The cuts depend on the number of positions only; an array of positions gives the
    // same parts as a range, without scikit-learn indexing a Python sequence item by item.
    py::object arange = np().attr("arange");
    // Each part comes back as a tuple of plain int positions.
    auto as_tuple = [](py::handle positions) { return py::tuple(positions.attr("tolist")()); };

    if (rich_compare(test_share, py::int_(0), Py_EQ)) {
        // No test share: the last row alone is the test part.
        py::tuple cut = tts(arange(n - 1), py::arg("test_size") = valid_share, py::arg("random_state") = random_seed);
        return py::make_tuple(as_tuple(cut[0]), as_tuple(cut[1]), py::make_tuple(n - 1));
    }
    // For example, 10 rows with shares (0.7, 0.1, 0.2): this first cut takes 2 positions for test
    // and keeps 8.
    py::tuple first = tts(arange(n), py::arg("test_size") = test_share, py::arg("random_state") = random_seed);
    PyObject* rem = PyNumber_Subtract(py::int_(1).ptr(), test_share.ptr());
    if (!rem) throw py::error_already_set();
    py::object remaining_share = py::reinterpret_steal<py::object>(rem);
    // The validation part is its share of the whole table, not of the remainder.
    py::object adjusted = true_divide(valid_share, remaining_share);
    // The second cut splits the 8 kept positions into 1 for validation and 7 for training. An int
    // seed starts afresh for each call, while a RandomState instance advances between the two
    // cuts.
    py::tuple second = tts(first[0], py::arg("test_size") = adjusted, py::arg("random_state") = random_seed);
    return py::make_tuple(as_tuple(second[0]), as_tuple(second[1]), as_tuple(first[1]));
}

namespace {
PyObject* own_split_dataset = nullptr;  // the function object of the module, kept for the process
}

// Compares by identity, so only the function object that init_utils registered matches.
bool is_own_split_dataset(py::handle f) { return own_split_dataset && f.ptr() == own_split_dataset; }

void check_flag_cutoff(py::handle cutoff, const std::string& name) {
    const double inf = std::numeric_limits<double>::infinity();
    check_number(cutoff, name, -inf, inf);
}

py::list flag_biased_groups(py::handle metric_group, py::handle cutoff) {
    check_flag_cutoff(cutoff, "cutoff");
    if (!py::hasattr(metric_group, "items"))
        raise_attribute_error("'metric_group' must be a dict from group label to bias value, not " +
                              type_name(metric_group) + " (it has no attribute 'items')");
    py::dict values;
    // NaN bias values are dropped before ranking, so they never count toward the share.
    for (py::handle item : metric_group.attr("items")()) {
        auto kv = unpack(item, 2);
        bool nan;
        try {
            nan = value_is_nan(kv[1]);
        } catch (py::error_already_set& e) {
            // Only a TypeError is reworded; other errors go on as they are.
            if (!e.matches(PyExc_TypeError)) throw;
            raise_type_error("'metric_group' must map each group to a number, its bias value; group " +
                             qv::repr(kv[0]) + " has " + qv::repr(kv[1]));
        }
        if (!nan) values[kv[0]] = kv[1];
    }
    PyObject* prod = PyNumber_Multiply(py::int_(py::len(values)).ptr(), cutoff.ptr());
    if (!prod) throw py::error_already_set();
    // int() truncates toward zero: 5 groups with a cutoff of 0.5 give 2.5, so 2 groups.
    py::object count = builtin("int")(py::reinterpret_steal<py::object>(prod));
    // Sorts the group labels by their values, largest first. Python's sort is stable, so equal
    // values keep the dict's order.
    py::object ranked = builtin("sorted")(values, py::arg("key") = values.attr("__getitem__"),
                                          py::arg("reverse") = true);
    py::object candidates = ranked[py::slice(py::none(), count, py::none())];
    py::list flagged;
    for (py::handle label : candidates) {
        // Only values strictly above zero are flagged, so a zero bias among the top share is left
        // out.
        if (rich_compare(values[label], py::int_(0), Py_GT)) flagged.append(label);
    }
    return flagged;
}

void init_utils(py::module_& m) {
    // Each Signature is static, so it lives for the whole process.
    static const Signature abs_sig("abscorrcoef", {{"x"}, {"y"}});
    def(m, "abscorrcoef", abs_sig,
        [](Bound& a) -> py::object { return correlation_result(a["x"], a["y"], true); },
        "Absolute Pearson correlation of two columns; 0.0 for a constant column or a NaN result.");

    static const Signature safe_sig("safecorrcoef", {{"x"}, {"y"}});
    def(m, "safecorrcoef", safe_sig,
        [](Bound& a) -> py::object { return correlation_result(a["x"], a["y"], false); },
        "Pearson correlation of two columns; 0.0 for a constant column or a NaN result.");

    static const Signature guess_sig("guess_cont_cat_col", {{"data", none()}, {"names_col", none()}});
    def(m, "guess_cont_cat_col", guess_sig,
        [](Bound& a) -> py::object {
            auto [cat, cont] = guess_cont_cat_col(a["data"], a["names_col"]);
            return py::make_tuple(cat, cont);
        },
        GUESS_DOC);

    static const Signature split_sig("split_dataset", {{"df"}, {"splits"}, {"random_seed"}});
    // release() hands the reference to own_split_dataset, which keeps the function object alive
    // and the pointer compared by is_own_split_dataset valid.
    own_split_dataset =
        def(m, "split_dataset", split_sig, [](Bound& a) -> py::object { return split_dataset(a["df"], a["splits"], a["random_seed"]); },
            "Split the row positions of a table into train, validation and test positions.")
            .release()
            .ptr();

    static const Signature flag_sig("flag_biased_groups", {{"metric_group"}, {"cutoff"}});
    def(m, "flag_biased_groups", flag_sig, [](Bound& a) -> py::object { return flag_biased_groups(a["metric_group"], a["cutoff"]); },
        "The groups among the top `cutoff` share by bias value whose value is above zero, most biased first.");

    static const Signature save_sig("save_obj", {{"obj"}, {"name"}, {"path"}});
    def(m, "save_obj", save_sig,
        [](Bound& a) -> py::object {
            save_obj_impl(a["obj"], a["name"], a["path"]);
            return py::none();
        },
        "Pickle `obj` into the file path + name + '.pkl'.");

    static const Signature load_sig("load_obj", {{"name"}, {"path"}});
    def(m, "load_obj", load_sig, [](Bound& a) -> py::object { return load_obj_impl(a["name"], a["path"]); },
        "Load the object pickled in the file path / (name + '.pkl').");

    // folder_name defaults to "sample_data", the folder that load_sample reads from.
    static const Signature path_sig("_get_sample_data_path", {{"folder_name", "sample_data"}});
    def(m, "_get_sample_data_path", path_sig, [](Bound& a) -> py::object { return sample_data_path(a["folder_name"]); },
        "The folder of the sample datasets installed with the package.");

    static const Signature sample_sig("load_sample", {{"filename"}});
    def(m, "load_sample", sample_sig, [](Bound& a) -> py::object { return load_sample_impl(a["filename"]); },
        "Load a sample dataset by name: a DataFrame for a CSV file, the stored object for a pickle file.");
}

}  // namespace qv
