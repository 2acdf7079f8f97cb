/*
 * Carries out four analysis steps, profiling, protected-group statistics, target leakage and
 * demographic leakage, over the store's dataset and segment_labels, which maps each segment label
 * to a row mask of x_train. Each step records its thresholds, tries native kernels on a raw view
 * of x_train and the masks through Inputs, and otherwise runs the step's callables or NumPy on the
 * same arrays. Results gather per column in Python lists, become pandas tables and JSON, and are
 * set on the store. Demographic leakage reads target_leakage_issues, so target leakage must run
 * first, and it overwrites issues_summary, which protected stats also sets.
 */
#include "quelvo_core/pipelines/issue_steps.h"

#include "core/segment_stats.h"
#include "core/segments.h"
#include "support/modules.h"
#include "support/numeric.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace qv::issue_steps {

const char* const PROTECTED_STATS_DOC =
    " Calculate stats for unprivileged vs. privileged groups\n"
    "\n"
    "            - calculate samples for positive/negative outcome split by group\n"
    "                    - calculate difference unprivileged - privileged\n"
    "            - calculate correlation between each feature and predicted\n"
    "                    - split by privileged vs. unprivileged\n"
    "                    - calculate difference\n"
    "            - calculate correlation between bias feature and feature of interest\n"
    "\n"
    "            - exclude groups with too few users\n"
    "\n"
    "            - add thresholds for what constitues an issue\n"
    "\n"
    "            - assign rank\n"
    "\n"
    "        Outputs 3 JSON & 3 dataframes with the following:\n"
    "            - 1) group, privileged: positive: volume, negative: volume; unprivileged: positive: volume, negative: volume, difference, issue_label\n"
    "            - 2) group, feature, privilege: correlation, unprivilege: correlation, difference, issue_label, rank_difference\n"
    "            - 3) group, feature, protected_feature, correlation (should be modul), issue_label, rank_correlation\n"
    "        Additional output:\n"
    "            - List of issues: segment, issue, features (related to that issue)\n"
    "                              6 types of potential issues:\n"
    "                                - low group volume\n"
    "                                - sample size\n"
    "                                - sample skew\n"
    "                                - limited features\n"
    "                                - correlation\n"
    "                                - proxy\n"
    "        Parameters:\n"
    "        :param sampling_threshold:\n"
    "        :default: 80\n"
    "\n"
    "        :param: skew_threshold\n"
    "        :default: 0.2\n"
    "\n"
    "        :param: correlation_threshold\n"
    "        :default: 0.2\n"
    "\n"
    "        :param: proxy_threshold\n"
    "        :default: 0.5\n"
    "\n"
    "        :param: group_threshold\n"
    "        :definition: how many rows should be in the group so that it doesn't get deleted\n"
    "        :default: 1000\n"
    "\n"
    "        ";

// Both leakage docstrings come from this one text, WHAT and THRESHOLD spliced in by string-literal
// concatenation.
#define QV_LEAKAGE_DOC(WHAT, THRESHOLD)                                                                \
    " Step to assess if there is " WHAT " data leakage by looking at whether the features\n"          \
    "        used by the model are highly correlated to the " WHAT " feature\n"                        \
    "        Output (dataframe & json)\n"                                                              \
    "            - metric value\n"                                                                     \
    "            - issue\n"                                                                            \
    "\n"                                                                                               \
    "        Parameters:\n"                                                                            \
    "        :param issue_metric:\n"                                                                   \
    "        :default: np.corrcoef\n"                                                                  \
    "\n"                                                                                               \
    "        :param: " THRESHOLD "\n"                                                                  \
    "        :default: 0.9\n"                                                                          \
    "\n"                                                                                               \
    "        "

const char* const TARGET_LEAKAGE_DOC = QV_LEAKAGE_DOC("target", "issue_threshold");
const char* const DEMOGRAPHIC_LEAKAGE_DOC = QV_LEAKAGE_DOC("demographic", "issue_thresholdr");

#undef QV_LEAKAGE_DOC

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// ---------------------------------------------------------------------------------------
// Interpreter operations

py::object checked(PyObject* result) {
    // A null result from a C API call means an exception is pending and it is rethrown as a C++
    // exception; otherwise the new reference is owned by the returned object.
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}
py::object add(py::handle a, py::handle b) { return checked(PyNumber_Add(a.ptr(), b.ptr())); }
py::object sub(py::handle a, py::handle b) { return checked(PyNumber_Subtract(a.ptr(), b.ptr())); }
py::object mul(py::handle a, py::handle b) { return checked(PyNumber_Multiply(a.ptr(), b.ptr())); }
py::object truediv(py::handle a, py::handle b) { return checked(PyNumber_TrueDivide(a.ptr(), b.ptr())); }
py::object absolute(py::handle a) { return checked(PyNumber_Absolute(a.ptr())); }
py::object bit_and(py::handle a, py::handle b) { return checked(PyNumber_And(a.ptr(), b.ptr())); }
// `bool(a <op> b)`, the comparison as the interpreter makes it.
bool holds(py::handle a, int op, py::handle b) { return truthy(checked(PyObject_RichCompare(a.ptr(), b.ptr(), op))); }

py::object nan() { return py::float_(NaN); }
// Whether `o` is the text `t` (labels the steps made themselves).
bool text_is(py::handle o, const char* t) { return PyUnicode_Check(o.ptr()) && PyUnicode_CompareWithASCIIString(o.ptr(), t) == 0; }
py::object all_rows() { return py::reinterpret_steal<py::object>(PySlice_New(nullptr, nullptr, nullptr)); }
// array[:, i]
py::object column(py::handle array, py::ssize_t i) { return array[py::make_tuple(all_rows(), i)]; }
// container[0][1], as a metric's result is read
py::object entry_0_1(py::handle result) { return result[py::int_(0)][py::int_(1)]; }

py::object steps_module() { return require_module("quelvo_core.pipelines.steps"); }

// Adds the step's threshold records to the store's `thresholds` list (created empty when no
// store of the chain holds one), all in one extend, after every value has been read.
void add_thresholds(py::handle store, py::handle self, const char* step, std::initializer_list<const char*> names) {
    store.attr("set_default")("thresholds", py::list());
    py::list records;
    // Each record is the tuple (step name, setting name, current value); all values are read
    // before the extend, so a missing attribute raises before the list grows.
    for (const char* name : names) records.append(py::make_tuple(step, name, self.attr(name)));
    store.attr("thresholds").attr("extend")(records);
}

// Releases the GIL only when the work estimate reaches the kernels' threshold; f runs
// synchronously either way and must not touch Python objects.
template <class F>
void run_released(std::ptrdiff_t work, F&& f) {
    if (work >= core::GIL_RELEASE_THRESHOLD) {
        py::gil_scoped_release release;
        f();
    } else {
        f();
    }
}

// ---------------------------------------------------------------------------------------
// Native views of the dataset's arrays

bool exact_ndarray(py::handle o) { return is_exact_ndarray(o); }

// The array boundary's element type, float32 only when asked.
std::optional<core::DType> numeric_dtype(const py::array& a, bool allow_f32) {
    auto t = native_dtype(a.dtype());
    // float32 is refused unless the caller allows it; the profiler does not, the statistics and
    // leakage steps do.
    if (t == core::DType::F32 && !allow_f32) return std::nullopt;
    return t;
}

// A plain 2-D NumPy array of a numeric type the kernels read (float32 only when asked).
std::optional<core::Matrix> matrix_view(py::handle x, bool allow_f32) {
    // Only an exact ndarray, not a subclass, is viewed; strides are kept in bytes, so a transposed
    // or sliced array is read in place.
    if (!exact_ndarray(x)) return std::nullopt;
    py::array a = py::reinterpret_borrow<py::array>(x);
    if (a.ndim() != 2) return std::nullopt;
    auto dtype = numeric_dtype(a, allow_f32);
    if (!dtype) return std::nullopt;
    core::Matrix m;
    m.data = static_cast<const char*>(a.data());
    m.rows = a.shape(0);
    m.cols = a.shape(1);
    m.row_stride = a.strides(0);
    m.col_stride = a.strides(1);
    m.dtype = *dtype;
    return m;
}

// A plain 1-D numeric NumPy array of n values, as doubles (exact for every type read here).
std::optional<std::vector<double>> column_values(py::handle v, py::ssize_t n) {
    if (!exact_ndarray(v)) return std::nullopt;
    py::array a = py::reinterpret_borrow<py::array>(v);
    // The column must match the matrix's row count; anything else makes the caller take the
    // library path.
    if (a.ndim() != 1 || a.shape(0) != n) return std::nullopt;
    auto dtype = numeric_dtype(a, true);
    if (!dtype) return std::nullopt;
    core::Matrix m;
    m.data = static_cast<const char*>(a.data());
    m.rows = n;
    m.cols = 1;
    m.row_stride = a.strides(0);
    m.dtype = *dtype;
    std::vector<double> out(static_cast<size_t>(n));
    // Copies the n values into doubles through the same gather the kernels use.
    core::gather_column(m, 0, nullptr, n, out.data());
    return out;
}

// A boolean array of n values, as one byte per value; nullopt for anything else.
std::optional<py::array> bool_array(py::handle mask, py::ssize_t n) {
    py::object arr = py::reinterpret_borrow<py::object>(mask);
    if (!is_ndarray(arr)) {
        try {
            arr = np().attr("asarray")(mask);  // a list of booleans
        } catch (py::error_already_set& e) {
            // Any ordinary exception from asarray means the mask is not natively readable;
            // exceptions outside Exception still propagate.
            if (!e.matches(PyExc_Exception)) throw;
            return std::nullopt;
        }
    }
    py::array a = py::reinterpret_borrow<py::array>(arr);
    // Only a 1-D boolean array of exactly n values qualifies; an integer index array or a mask of
    // another length goes to NumPy.
    if (a.ndim() != 1 || a.dtype().kind() != 'b' || a.shape(0) != n) return std::nullopt;
    return a;
}

// The boolean mask of every segment of the map as a contiguous array, or nullopt when one mask
// is not a plain boolean mask over the n rows (NumPy then selects the rows, with its own rules
// and errors).
std::optional<std::vector<py::array>> all_masks(const py::list& items, py::ssize_t n) {
    std::vector<py::array> out;
    out.reserve(items.size());
    for (py::handle item : items) {
        auto a = bool_array(item[py::int_(1)], n);
        if (!a) return std::nullopt;
        // A strided boolean mask is copied to a contiguous one so the kernels can read one byte
        // per row.
        if (a->strides(0) != 1) a = py::array(np().attr("ascontiguousarray")(*a));
        out.push_back(std::move(*a));
    }
    return out;
}

// Segment row numbers as an int64 array, for use as a NumPy fancy index.
py::array_t<std::int64_t> positions_array(const std::vector<std::int64_t>& rows) {
    py::array_t<std::int64_t> out(static_cast<py::ssize_t>(rows.size()));
    std::copy(rows.begin(), rows.end(), out.mutable_data());
    return out;
}

// np.corrcoef(x[rows, j], z[rows])[0][1], for the rare pair whose sums overflow natively.
py::object library_correlation(py::handle x, py::ssize_t j, const std::vector<std::int64_t>& rows, py::handle z) {
    // x[pos] selects the segment's rows before column j is taken, and z is indexed with the same
    // rows, so both vectors line up.
    py::object pos = positions_array(rows);
    return entry_0_1(attr_cached("numpy", "corrcoef")(column(x[pos], j), z[pos]));
}

// ---------------------------------------------------------------------------------------
// Tables

py::object frame(std::initializer_list<std::pair<const char*, py::handle>> columns) {
    py::dict data;
    for (const auto& [name, values] : columns) data[name] = values;
    return pd().attr("DataFrame")(data);
}

py::object sorted_by(py::handle df, const char* first, const char* second, bool ascending) {
    py::list by;
    by.append(first);
    by.append(second);
    return df.attr("sort_values")(py::arg("by") = by, py::arg("ascending") = ascending);
}

// Ranks of `column` within each segment, the largest first, ties sharing the average.
py::object ranks_within_segment(py::handle df, const char* column) {
    // Correlations 0.9, 0.5, 0.5 in one segment rank 1, 2.5, 2.5; a NaN value gets a NaN rank.
    return df.attr("groupby")("segment")[column].attr("rank")(py::arg("ascending") = false);
}

// The rows whose group_volume is at least the threshold, as a table of their own.
py::object enough_rows(py::handle df, py::handle group_threshold) {
    // Keeps rows with group_volume >= threshold, element-wise; the copy makes the result a frame
    // of its own rather than a view of df. A NaN volume compares false and is dropped.
    py::object keep = checked(PyObject_RichCompare(df["group_volume"].ptr(), group_threshold.ptr(), Py_GE));
    return df[keep].attr("copy")();
}

// Adds a last column. (Item assignment from native code would look like chained assignment
// to pandas, which counts references to the frame.)
void append_column(py::handle df, const char* name, py::handle values) {
    // Inserting at the current column count places the new column last.
    df.attr("insert")(py::len(df.attr("columns")), name, values);
}

py::object json_text(py::handle df, const char* orient) { return df.attr("to_json")(py::arg("orient") = orient); }

// Row labels of a sorted table: the row positions they had when the table was built.
std::vector<py::ssize_t> row_order(py::handle df) {
    // Only meaningful for frames built with the default 0..n-1 index, as every frame here is, so
    // each label is the row's position in the column lists it came from.
    std::vector<py::ssize_t> out;
    for (py::handle label : df.attr("index")) out.push_back(label.cast<py::ssize_t>());
    return out;
}

// ---------------------------------------------------------------------------------------
// Dataset inputs shared by the steps

struct Inputs {
    // x is the dataset's x_train; names are the feature names and features their count, the number
    // of leading x columns the steps read.
    py::object dataset, x;
    py::list names;
    py::ssize_t features = 0;
    bool strict = false;
    std::optional<core::Matrix> matrix;    // native view of x_train
    std::vector<core::ColumnFacts> facts;  // of its first `features` columns
    std::vector<py::array> masks;          // per segment
    std::vector<const std::uint8_t*> mask_data;

    // Reads everything the fallback paths need; the native view is only tried in native().
    explicit Inputs(py::handle store) {
        dataset = store.attr("dataset");
        x = dataset.attr("x_train");
        names = py::list(dataset.attr("get_dataset_column_names")());
        features = static_cast<py::ssize_t>(names.size());
        // Under a strict policy the steps let NumPy and SciPy compute everything, so an
        // exception arises as the library raises it.
        strict = strict_float_policy();
    }

    // Whether the kernels can take the work: x_train a plain numeric array with a column for
    // every feature, every segment mask a boolean mask over its rows, and no strict
    // floating-point policy. Takes the masks and scans the feature columns.
    bool native(const py::list& items, bool allow_f32) {
        // A strict policy always takes the library path.
        if (strict) return false;
        matrix = matrix_view(x, allow_f32);
        // x_train may have more columns than names; only the first features columns are read.
        if (!matrix || matrix->cols < features) return false;
        auto found = all_masks(items, matrix->rows);
        if (!found) return false;
        masks = std::move(*found);
        // The pointers refer into the arrays held in masks, which must outlive every Segments view
        // made from them.
        for (const auto& m : masks) mask_data.push_back(static_cast<const std::uint8_t*>(m.data()));
        // Column facts are scanned once for all segments, with the GIL released for large
        // matrices.
        run_released(matrix->rows * features, [&] { facts = core::column_facts(*matrix, features); });
        return true;
    }

    core::Segments segments() const { return core::Segments{mask_data.data(), mask_data.size()}; }
    // The estimate rows × features × segments decides whether a kernel call releases the GIL:
    // 1,000 rows, 10 features and 5 segments give 50,000.
    std::ptrdiff_t work() const { return matrix->rows * features * static_cast<std::ptrdiff_t>(masks.size()); }

    // The rows segment k selects (made only where NumPy has to finish the work).
    std::vector<std::int64_t> rows(size_t k) const {
        // Positions of the nonzero bytes of mask k, in increasing order.
        return core::flatnonzero(core::View<std::uint8_t>{mask_data[k], matrix->rows, 1});
    }
};

// ---------------------------------------------------------------------------------------
// ProfilerStep

struct ProfileRows {
    // Parallel lists, one entry per segment-feature pair in the order rows are added;
    // merged_profile later appends bias-only segments to every one of them.
    py::list segment, feature, all_stat, seg_stat, index, ranking, comparison, volume;
};

// 100 x (1 + (s - a) / a), with 0.1 as divisor when a is zero, truncated to an integer; None
// when the value is not a finite number (a NaN or infinite statistic).
py::object feature_index(py::handle s, py::handle a) {
    // With a = 10 and s = 12 the index is 100 × (1 + 2 / 10) = 120; with a = 0 and s = 0.05 it is
    // 100 × (1 + 0.5) = 150. The arithmetic goes through the interpreter, so it follows the
    // operands' own types.
    py::object divisor = holds(a, Py_EQ, py::int_(0)) ? py::object(py::float_(0.1)) : py::reinterpret_borrow<py::object>(a);
    py::object value = mul(py::int_(100), add(py::int_(1), truediv(sub(s, a), divisor)));
    // int() truncates toward zero, so 119.9 becomes 119; NaN raises ValueError and an infinity
    // OverflowError, both turned into None, while any other error propagates.
    PyObject* index = PyNumber_Long(value.ptr());
    if (!index) {
        if (PyErr_ExceptionMatches(PyExc_ValueError) || PyErr_ExceptionMatches(PyExc_OverflowError)) {
            PyErr_Clear();
            return py::none();
        }
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(index);
}

struct ProfileBounds {
    py::object upper, lower;
};

void add_profile_row(ProfileRows& r, py::handle label, py::handle name, py::handle a, py::handle s, py::ssize_t volume,
                     const ProfileBounds& bounds) {
    py::object index = feature_index(s, a);
    r.segment.append(label);
    r.feature.append(name);
    r.all_stat.append(a);
    r.seg_stat.append(s);
    // A None index puts NaN in the index, ranking and comparison columns.
    if (index.is_none()) {
        r.index.append(nan());
        r.ranking.append(nan());
        r.comparison.append(nan());
    } else {
        r.index.append(index);
        // The ranking is the distance from 100: indexes 130 and 70 both rank 30.
        r.ranking.append(absolute(sub(index, py::int_(100))));
        // With index_threshold 20 the bounds are 120 and 80: index 125 is above_average, 75
        // below_average, and 120 itself within_avg_interval.
        const char* where = holds(index, Py_GT, bounds.upper)   ? "above_average"
                            : holds(index, Py_LT, bounds.lower) ? "below_average"
                                                                : "within_avg_interval";
        r.comparison.append(where);
    }
    r.volume.append(volume);
}

// The entropy of each segment column and its ratio to the whole column's entropy. Only their
// failures are kept.
struct EntropyChecks {
    // entropy is the steps module's entropy callable, set by execute_profiler before any check.
    py::object entropy;
    py::list failed, relative_failed;
    py::object last;  // the latest segment entropy computed without error

    void check(py::handle label, py::handle name, py::handle segment_column, py::handle whole_column) {
        try {
            // When entropy raises an ordinary exception the pair is counted as failed, and last
            // keeps the value of the latest earlier success, which the ratio below then uses.
            last = entropy(segment_column);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            failed.append(py::make_tuple(label, name));
        }
        // Only while no entropy call has yet succeeded is the ratio skipped and the pair counted
        // as a relative failure.
        if (!last) {
            relative_failed.append(py::make_tuple(label, name));
            return;
        }
        try {
            // Only whether the ratio raises matters; its value is dropped.
            truediv(last, entropy(whole_column));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            relative_failed.append(py::make_tuple(label, name));
        }
    }
};

// Whether the entropy computations can raise at all. For numbers, under NumPy's and the
// warning system's usual settings, SciPy's entropy only ever warns, so they need not run.
bool entropy_can_fail(const Inputs& in, py::handle entropy) {
    // Entropy runs under a strict policy, for an x_train the matrix view refuses, or for an
    // entropy other than SciPy's; otherwise no failure list is set.
    return in.strict || !matrix_view(in.x, true) || !entropy.is(attr_cached("scipy.stats", "entropy"));
}

// Whether np.add.reduce sums float64 values in one pairwise run (NumPy 2.3 and later) rather
// than in chunks of its buffer size.
bool numpy_reduces_float64_in_one_run() {
    // Decided once per process from NumPy's version string.
    static const bool one_run = [] {
        py::object v = np().attr("lib").attr("NumpyVersion")(np().attr("__version__"));
        // True for version 2.3.0 and later.
        return !truthy(v.attr("__lt__")(py::str("2.3.0")));
    }();
    return one_run;
}

void profile_native(Inputs& in, const py::list& items, bool entropy_runs, EntropyChecks& ent,
                    const ProfileBounds& bounds, ProfileRows& r) {
    const auto p = in.features;
    // NumPy's buffer size is handed to the kernels so their sums split as NumPy's mean does;
    // f64_chunk is 0 when float64 needs no split.
    const auto chunk = np().attr("getbufsize")().cast<std::ptrdiff_t>();
    const auto f64_chunk = numpy_reduces_float64_in_one_run() ? 0 : chunk;
    const auto count = items.size();
    // means holds one row of p means per segment: the mean of feature i in segment k sits at k × p
    // + i.
    std::vector<double> whole(static_cast<size_t>(p)), means(count * static_cast<size_t>(p));
    std::vector<std::int64_t> sizes(count), whole_size(1);
    run_released(in.work(), [&] {
        // An all-ones mask treats the whole x_train as one segment, giving the whole-column means
        // each index compares against.
        std::vector<std::uint8_t> all(static_cast<size_t>(in.matrix->rows), 1);
        const std::uint8_t* all_mask = all.data();
        core::segment_means(*in.matrix, in.facts.data(), p, core::Segments{&all_mask, 1}, chunk, whole.data(),
                            whole_size.data(), f64_chunk);
        core::segment_means(*in.matrix, in.facts.data(), p, in.segments(), chunk, means.data(), sizes.data(),
                            f64_chunk);
    });
    std::vector<py::object> whole_obj;
    // Whole-column means are boxed once and shared by every segment's rows.
    for (double v : whole) whole_obj.push_back(py::float_(v));
    for (size_t k = 0; k < count; ++k) {
        py::handle label = items[k][py::int_(0)];
        py::object seg_x;
        // Segment rows are selected in Python only when entropy has to run on them.
        if (entropy_runs) seg_x = in.x[items[k][py::int_(1)]];
        for (py::ssize_t i = 0; i < p; ++i) {
            py::handle name = in.names[static_cast<size_t>(i)];
            if (entropy_runs) ent.check(label, name, column(seg_x, i), column(in.x, i));
            add_profile_row(r, label, name, whole_obj[static_cast<size_t>(i)],
                            py::float_(means[k * static_cast<size_t>(p) + static_cast<size_t>(i)]), sizes[k], bounds);
        }
    }
}

// Whether NumPy reduces the array's float64 columns in one run, as the kernels do: it goes
// through its buffer, in chunks, when the array is not aligned.
bool reduced_in_place(py::handle x) {
    // An unaligned ndarray is refused, since NumPy sums it in chunks through its buffer and the
    // kernel's one-run float64 sums would differ; a non-ndarray passes here and is refused later
    // by matrix_view.
    return !exact_ndarray(x) || (py::reinterpret_borrow<py::array>(x).flags() & py::detail::npy_api::NPY_ARRAY_ALIGNED_);
}

// Every statistic through the step's callable, in the order the pairs come.
void profile_calls(Inputs& in, const py::list& items, py::handle metric, bool entropy_runs, EntropyChecks& ent,
                   const ProfileBounds& bounds, ProfileRows& r) {
    // The metric is called twice per pair, on the segment column and on the whole column, so the
    // whole column is recomputed for each segment.
    for (py::handle item : items) {
        py::handle label = item[py::int_(0)];
        py::object seg_x = in.x[item[py::int_(1)]];
        // The volume is the number of rows the mask selects from x_train.
        const py::ssize_t volume = py::len(seg_x);
        for (py::ssize_t i = 0; i < in.features; ++i) {
            py::handle name = in.names[static_cast<size_t>(i)];
            py::object whole_column = column(in.x, i);
            py::object segment_column = column(seg_x, i);
            if (entropy_runs) ent.check(label, name, segment_column, whole_column);
            py::object s = metric(segment_column);
            py::object all = metric(whole_column);
            add_profile_row(r, label, name, all, s, volume, bounds);
        }
    }
}

// The profile table joined with the segment bias values: the profile rows in their order, each
// with its segment's value (NaN when it has none), then one row per label that only the bias
// values hold.
py::object merged_profile(ProfileRows& r, py::handle bias_values) {
    // The bias values are copied into a dict so each profile label is looked up once; the result
    // works like an outer join on segment.
    py::dict bias = builtins().attr("dict")(bias_values);
    py::dict seen;
    py::list bias_column;
    for (py::handle label : r.segment) {
        // seen marks the profile rows' labels, so bias labels already covered are not added again.
        seen[label] = py::bool_(true);
        PyObject* v = PyDict_GetItemWithError(bias.ptr(), label.ptr());
        if (!v && PyErr_Occurred()) throw py::error_already_set();
        bias_column.append(v ? py::reinterpret_borrow<py::object>(v) : nan());
    }
    // A bias label with no profile row gets one row with NaN in every profile column.
    for (auto item : bias) {
        if (seen.contains(item.first)) continue;
        r.segment.append(item.first);
        for (py::list* col : {&r.feature, &r.all_stat, &r.seg_stat, &r.index, &r.ranking, &r.comparison, &r.volume})
            col->append(nan());
        bias_column.append(item.second);
    }
    py::object df = frame({{"segment", r.segment},
                           {"feature_name", r.feature},
                           {"feature_all_statistic", r.all_stat},
                           {"feature_segment_statistic", r.seg_stat},
                           {"feature_segment_index", r.index},
                           {"feature_index_ranking", r.ranking},
                           {"comparison_with_average", r.comparison},
                           {"group_volume", r.volume},
                           {"equal_opp_diff", bias_column}});
    // rank_index goes in at position 8, between group_volume and equal_opp_diff.
    df.attr("insert")(8, "rank_index", ranks_within_segment(df, "feature_index_ranking"));
    return df;
}

// "limited_features_issue" where the column's value is above the threshold, else "no_issue".
py::list limited_labels(py::handle values, py::handle threshold) {
    // A NaN bias value compares false and is labelled no_issue.
    py::object above = checked(PyObject_RichCompare(values.ptr(), threshold.ptr(), Py_GT));
    py::list out;
    for (py::handle flag : above) out.append(truthy(flag) ? "limited_features_issue" : "no_issue");
    return out;
}

}  // namespace

py::object execute_profiler(Bound& a) {
    // The bound arguments are self, the log, then the pipeline.
    py::object self = a[0], pipeline = a[2];
    py::object store = pipeline.attr("store");
    add_thresholds(store, self, "ProfilerStep",
                   {"descriptive_metric", "index_threshold", "limited_features_threshold", "group_threshold"});
    py::object index_threshold = self.attr("index_threshold");
    // The index bounds are 100 plus and minus index_threshold, for example 110 and 90 for a
    // threshold of 10.
    ProfileBounds bounds{add(py::int_(100), index_threshold), sub(py::int_(100), index_threshold)};

    py::list items(store.attr("segment_labels").attr("items")());
    ProfileRows rows;
    EntropyChecks ent;
    // With no segments no profile rows are built, and the table holds only the bias values'
    // segments.
    if (items.size() > 0) {
        Inputs in(store);
        py::object metric = self.attr("descriptive_metric");
        ent.entropy = steps_module().attr("entropy");
        const bool entropy_runs = entropy_can_fail(in, ent.entropy);
        // The native means are used only for np.mean itself, an aligned x_train and inputs
        // native() accepts; any other metric goes through profile_calls.
        if (metric.is(attr_cached("numpy", "mean")) && reduced_in_place(in.x) && in.native(items, false))
            profile_native(in, items, entropy_runs, ent, bounds, rows);
        else
            profile_calls(in, items, metric, entropy_runs, ent, bounds, rows);
    }

    py::object merged = merged_profile(rows, store.attr("segment_bias_metrics"));
    append_column(merged, "limited_features_issue",
                  limited_labels(merged["equal_opp_diff"], self.attr("limited_features_threshold")));
    // clean keeps rows of segments with enough volume, sorted with segment and rank_index both
    // descending; bias-only rows, whose volume is NaN, drop out here.
    py::object clean = enough_rows(sorted_by(merged, "segment", "rank_index", false), self.attr("group_threshold"));
    // top re-sorts ascending and keeps each segment's first five rows: the features with the
    // lowest rank_index, that is the largest distance of the index from 100.
    py::object top = sorted_by(clean, "segment", "rank_index", true).attr("groupby")("segment").attr("head")(5);
    py::list top_columns;
    for (const char* c : {"segment", "feature_name", "feature_segment_statistic", "feature_segment_index",
                          "comparison_with_average", "group_volume"})
        top_columns.append(c);

    py::setattr(store, "profiler_dataframe_clean", clean);
    // The top-five frame keeps six columns, while its JSON holds them all.
    py::setattr(store, "profiler_dataframe_top5", top[top_columns]);
    py::setattr(store, "profiler_json", json_text(clean, "split"));
    py::setattr(store, "profiler_json_top5", json_text(top, "records"));
    // The failure lists are set only when something failed; otherwise these attributes are left as
    // they were.
    if (ent.failed.size() > 0) py::setattr(store, "entropy_segment_failed", ent.failed);
    if (ent.relative_failed.size() > 0) py::setattr(store, "relative_entropy_segment_failed", ent.relative_failed);
    return py::none();
}

namespace {

// ---------------------------------------------------------------------------------------
// ProtectedStatsStep: sampling, proxy and correlation tables

struct Cells {
    std::int64_t priv_pos = 0, priv_neg = 0, unpriv_pos = 0, unpriv_neg = 0;
};

// Column lists of the three tables: s_ lists get one entry per segment, p_ and c_ lists one per
// segment-feature pair.
struct StatsRows {
    // sampling table
    py::list s_segment, s_priv_pos, s_priv_neg, s_unpriv_pos, s_unpriv_neg, s_issue1, s_issue2, s_issue3, s_volume;
    // proxy table
    py::list p_segment, p_feature, p_corr, p_issue, p_volume;
    // correlation table
    py::list c_segment, c_feature, c_priv, c_unpriv, c_diff, c_issue, c_volume;
};

struct StatsSettings {
    py::object sampling, skew, proxy, correlation;
};

void add_sampling_row(StatsRows& r, py::handle label, const Cells& c, py::ssize_t volume, const StatsSettings& t) {
    // A segment lacking any of the four cells skips both scores; its size and skew findings read
    // missing_sample.
    const bool missing = c.priv_pos == 0 || c.priv_neg == 0 || c.unpriv_pos == 0 || c.unpriv_neg == 0;
    const char* issue1 = missing ? "missing_sample" : "no_issue";
    const char* issue2 = "missing_sample";
    const char* issue3 = "missing_sample";
    if (!missing) {
        const std::int64_t u = c.unpriv_neg + c.unpriv_pos, p = c.priv_neg + c.priv_pos;
        const double total = static_cast<double>(u + p);
        // With 30 unprivileged and 70 privileged rows the unprivileged score is 100 × (1 − 40/100)
        // = 60 and the privileged 140, so with sampling_threshold 80 the finding is
        // low_unpriv_sample. The two scores always sum to 200.
        const double score_unpriv = 100.0 * (1.0 + static_cast<double>(u - p) / total);
        const double score_priv = 100.0 * (1.0 + static_cast<double>(p - u) / total);
        issue2 = holds(py::float_(score_unpriv), Py_LT, t.sampling) ? "low_unpriv_sample"
                 : holds(py::float_(score_priv), Py_LT, t.sampling) ? "low_priv_sample"
                                                                      : "no_issue";
        // Positive shares: 20 of 30 unprivileged rows (0.667) against 35 of 70 privileged rows
        // (0.5) differ by 0.167, which with skew_threshold 0.2 gives no_issue.
        const double share_unpriv = static_cast<double>(c.unpriv_pos) / static_cast<double>(u);
        const double share_priv = static_cast<double>(c.priv_pos) / static_cast<double>(p);
        // A positive share higher among unprivileged rows by more than the threshold gives
        // skewed_priv_sample, one higher among privileged rows skewed_unpriv_sample.
        issue3 = holds(py::float_(share_unpriv - share_priv), Py_GT, t.skew)   ? "skewed_priv_sample"
                 : holds(py::float_(share_priv - share_unpriv), Py_GT, t.skew) ? "skewed_unpriv_sample"
                                                                                : "no_issue";
    }
    r.s_segment.append(label);
    r.s_priv_pos.append(c.priv_pos);
    r.s_priv_neg.append(c.priv_neg);
    r.s_unpriv_pos.append(c.unpriv_pos);
    r.s_unpriv_neg.append(c.unpriv_neg);
    r.s_issue1.append(issue1);
    r.s_issue2.append(issue2);
    r.s_issue3.append(issue3);
    r.s_volume.append(volume);
}

void add_proxy_row(StatsRows& r, py::handle label, py::handle name, py::handle corr, py::ssize_t volume,
                   const StatsSettings& t) {
    r.p_segment.append(label);
    r.p_feature.append(name);
    r.p_corr.append(corr);
    // A NaN correlation is not above the threshold and is labelled no_issue.
    r.p_issue.append(holds(absolute(corr), Py_GT, t.proxy) ? "proxy_issue" : "no_issue");
    r.p_volume.append(volume);
}

void add_corr_row(StatsRows& r, py::handle label, py::handle name, py::handle priv, py::handle unpriv,
                  py::ssize_t volume, const StatsSettings& t) {
    py::object diff = absolute(sub(unpriv, priv));
    r.c_segment.append(label);
    r.c_feature.append(name);
    r.c_priv.append(priv);
    r.c_unpriv.append(unpriv);
    r.c_diff.append(diff);
    // A NaN difference is not below the threshold, so it counts as an issue.
    r.c_issue.append(holds(diff, Py_LT, t.correlation) ? "no_issue" : "correlation_issue");
    r.c_volume.append(volume);
}

struct GroupArrays {
    py::object y, protected_;
    py::object positive, negative, privileged, unprivileged;  // element-wise equality with the bias parameters
};

// Equality is taken element-wise by the interpreter, so each flag array has whatever type == gives
// for these arrays.
GroupArrays group_arrays(const Inputs& in, py::handle bias_params) {
    GroupArrays g;
    g.y = in.dataset.attr("y_train");
    g.protected_ = in.dataset.attr("protected_train");
    auto eq = [](py::handle a, py::handle b) { return checked(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ)); };
    g.positive = eq(g.y, bias_params.attr("positive_outcome_label"));
    g.negative = eq(g.y, bias_params.attr("negative_outcome_label"));
    g.privileged = eq(g.protected_, bias_params.attr("privileged"));
    g.unprivileged = eq(g.protected_, bias_params.attr("unprivileged"));
    return g;
}

py::object corr_value(const core::Correlation& c, py::handle x, py::ssize_t j, const std::vector<std::int64_t>& rows,
                      py::handle z) {
    // An overflowed kernel sum is recomputed by NumPy on the given rows.
    if (c.overflow) return library_correlation(x, j, rows, z);
    return py::float_(c.value);
}

// All three tables from the kernels, one pass per segment and group.
bool stats_native(Inputs& in, const py::list& items, const GroupArrays& g, const StatsSettings& t, StatsRows& r) {
    // Every return of false comes before any row is added, so the caller can fall back to
    // stats_calls with the lists still empty.
    if (!in.native(items, true)) return false;
    const py::ssize_t n_rows = in.matrix->rows;
    auto y = column_values(g.y, n_rows), prot = column_values(g.protected_, n_rows);
    auto pos = bool_array(g.positive, n_rows), neg = bool_array(g.negative, n_rows);
    auto priv = bool_array(g.privileged, n_rows), unpriv = bool_array(g.unprivileged, n_rows);
    if (!y || !prot || !pos || !neg || !priv || !unpriv) return false;
    // Group flags must be contiguous bytes, as the kernels read one per row.
    for (const py::array* a : {&*pos, &*neg, &*priv, &*unpriv})
        if (a->strides(0) != 1) return false;
    const core::ColumnFacts y_facts = core::column_facts(y->data(), n_rows);
    const core::ColumnFacts p_facts = core::column_facts(prot->data(), n_rows);
    core::GroupFlags flags;
    flags.positive = static_cast<const std::uint8_t*>(pos->data());
    flags.negative = static_cast<const std::uint8_t*>(neg->data());
    flags.privileged = static_cast<const std::uint8_t*>(priv->data());
    flags.unprivileged = static_cast<const std::uint8_t*>(unpriv->data());
    // Combines the four flags into one code per row, read by both the statistics and group_rows.
    const core::GroupCodes codes = core::group_codes(flags, n_rows);

    const auto p = in.features;
    std::vector<core::SegmentGroupStats> stats(items.size());
    // One kernel pass gives, per segment, its size, the four cell counts and the proxy and
    // per-group correlations.
    run_released(in.work(), [&] {
        core::segment_group_statistics(*in.matrix, in.facts.data(), p, y->data(), y_facts, prot->data(), p_facts, codes,
                                       in.segments(), stats.data());
    });
    for (size_t k = 0; k < items.size(); ++k) {
        py::handle label = items[k][py::int_(0)];
        const auto& st = stats[k];
        const auto n = st.size;
        const auto& c = st.counts;
        add_sampling_row(r, label, Cells{c.priv_pos, c.priv_neg, c.unpriv_pos, c.unpriv_neg}, n, t);
        // Pairs whose sums overflowed are left to NumPy, on the rows of the segment and group.
        std::vector<std::int64_t> rows, priv_rows, unpriv_rows;
        auto overflowed = [](const std::vector<core::Correlation>& v) {
            return std::any_of(v.begin(), v.end(), [](const core::Correlation& c) { return c.overflow; });
        };
        // Row lists are built only for a segment where some sum overflowed; otherwise they stay
        // empty and unused.
        if (overflowed(st.proxy) || overflowed(st.corr_priv) || overflowed(st.corr_unpriv)) {
            rows = in.rows(k);
            // Splits the segment's rows into privileged and unprivileged rows by the row codes.
            core::group_rows(codes, rows, priv_rows, unpriv_rows);
        }
        for (py::ssize_t i = 0; i < p; ++i) {
            py::handle name = in.names[static_cast<size_t>(i)];
            const auto j = static_cast<size_t>(i);
            // Proxy correlation of each feature with the protected values over the segment; the
            // group correlations use the outcome over each group's rows.
            add_proxy_row(r, label, name, corr_value(st.proxy[j], in.x, i, rows, g.protected_), n, t);
            add_corr_row(r, label, name, corr_value(st.corr_priv[j], in.x, i, priv_rows, g.y),
                         corr_value(st.corr_unpriv[j], in.x, i, unpriv_rows, g.y), n, t);
        }
    }
    return true;
}

py::object library_corrcoef(py::handle a, py::handle b) { return entry_0_1(attr_cached("numpy", "corrcoef")(a, b)); }

// The three tables through NumPy, each walking the segment map in turn.
void stats_calls(const Inputs& in, const py::list& items, const GroupArrays& g, const StatsSettings& t, StatsRows& r) {
    // Counts rows where the outcome flag, the group flag and the segment mask all hold.
    py::handle count_nonzero = attr_cached("numpy", "count_nonzero");
    auto count = [&](py::handle label_eq, py::handle group_eq, py::handle mask) {
        return count_nonzero(bit_and(bit_and(label_eq, group_eq), mask)).cast<std::int64_t>();
    };
    // Three passes over the segments, one per table, so each table's rows come in segment order.
    for (py::handle item : items) {
        py::handle mask = item[py::int_(1)];
        const py::ssize_t volume = py::len(in.x[mask]);
        Cells c{count(g.positive, g.privileged, mask), count(g.negative, g.privileged, mask),
                count(g.positive, g.unprivileged, mask), count(g.negative, g.unprivileged, mask)};
        add_sampling_row(r, item[py::int_(0)], c, volume, t);
    }
    for (py::handle item : items) {
        py::handle mask = item[py::int_(1)];
        py::object seg_x = in.x[mask], seg_p = g.protected_[mask];
        const py::ssize_t volume = py::len(seg_x);
        for (py::ssize_t i = 0; i < in.features; ++i)
            add_proxy_row(r, item[py::int_(0)], in.names[static_cast<size_t>(i)],
                          library_corrcoef(column(seg_x, i), seg_p), volume, t);
    }
    for (py::handle item : items) {
        py::handle mask = item[py::int_(1)];
        const py::ssize_t volume = py::len(in.x[mask]);
        // Each group mask is the segment mask ANDed with the group's flag.
        py::object mask_priv = bit_and(g.privileged, mask), mask_unpriv = bit_and(g.unprivileged, mask);
        py::object x_priv = in.x[mask_priv], y_priv = g.y[mask_priv];
        py::object x_unpriv = in.x[mask_unpriv], y_unpriv = g.y[mask_unpriv];
        for (py::ssize_t i = 0; i < in.features; ++i)
            add_corr_row(r, item[py::int_(0)], in.names[static_cast<size_t>(i)],
                         library_corrcoef(column(x_priv, i), y_priv), library_corrcoef(column(x_unpriv, i), y_unpriv),
                         volume, t);
    }
}

// ---------------------------------------------------------------------------------------
// ProtectedStatsStep: issue table and summary

struct Table {
    // The full frame, its volume-filtered clean frame and the clean frame's JSON.
    py::object full, clean, json;
};

// Per segment with at least one feature carrying `issue` in the table's row order, the list
// of those features, segments in order of first appearance.
py::dict features_with_issue(py::handle sorted_table, const py::list& segments, const py::list& features,
                             const py::list& issues, const char* issue) {
    py::dict out;
    // Iterates the sorted table's index labels, each the position of that row in the unsorted
    // lists passed in.
    for (py::ssize_t pos : row_order(sorted_table)) {
        if (!text_is(issues[static_cast<size_t>(pos)], issue)) continue;
        py::handle label = segments[static_cast<size_t>(pos)];
        // Segments enter the dict on first appearance in sorted order, each collecting its
        // features in that order.
        if (!out.contains(label)) out[label] = py::list();
        out[label].cast<py::list>().append(features[static_cast<size_t>(pos)]);
    }
    return out;
}

// Parallel lists of the final issue table; features holds a list for correlation and proxy rows
// and NaN for the others.
struct IssueRows {
    py::list segment, issue, features;
    void add(py::handle label, py::handle what, py::handle feats) {
        segment.append(label);
        issue.append(what);
        features.append(feats);
    }
};

struct Summary {
    py::object table, json;
};

// The summary records of the issue table (rows in `order`): findings of segments with enough
// rows and no empty cell, one per (issue, feature), then the low-volume and missing-sample sets.
Summary summarise(const IssueRows& rows, const std::vector<py::ssize_t>& order, const py::dict& excluded) {
    py::dict groups;  // (issue, feature) -> segments, in table order
    py::list low_volume, missing;
    py::str na("N/A"), low_label("low_volume_group"), missing_label("missing_sample");
    for (py::ssize_t pos : order) {
        const auto at = static_cast<size_t>(pos);
        py::handle label = rows.segment[at], issue = rows.issue[at], feats = rows.features[at];
        // Low-volume and missing-sample rows are collected before the exclusion test, so excluded
        // segments still appear in those sets.
        if (text_is(issue, "low_volume_group")) low_volume.append(label);
        if (text_is(issue, "missing_sample")) missing.append(label);
        // A non-text issue, the NaN of a segment with no size finding, adds no finding.
        if (excluded.contains(label) || !PyUnicode_Check(issue.ptr())) continue;
        auto add = [&](py::handle feature) {
            py::tuple key = py::make_tuple(issue, feature);
            if (!groups.contains(key)) groups[key] = py::list();
            groups[key].cast<py::list>().append(label);
        };
        // Correlation and proxy rows carry a feature list and add one key per feature; other
        // findings use N/A as their feature.
        if (PyList_Check(feats.ptr())) {
            for (py::handle f : feats) add(f);
        } else {
            add(na);
        }
    }
    py::list issue_col, feature_col, segments_col, index;
    // Keys are sorted as tuples, by issue then feature.
    py::list keys = builtins().attr("sorted")(groups);
    for (py::handle key : keys) {
        issue_col.append(key[py::int_(0)]);
        feature_col.append(key[py::int_(1)]);
        segments_col.append(groups[key]);
        // Finding rows are indexed 0, 1, 2 and so on.
        index.append(index.size());
    }
    // The set-aside rows are indexed from 0 again: after three findings, low_volume_group and
    // missing_sample take indexes 0 and 1, or missing_sample alone takes 0.
    py::ssize_t set_aside = 0;
    for (auto [label, segs] : {std::pair<py::str, py::list>{low_label, low_volume}, {missing_label, missing}}) {
        if (segs.size() == 0) continue;
        issue_col.append(label);
        feature_col.append(nan());
        segments_col.append(segs);
        index.append(set_aside++);
    }
    py::dict data;
    data["issue"] = issue_col;
    data["features"] = feature_col;
    data["segments"] = segments_col;
    Summary s;
    s.table = pd().attr("DataFrame")(data, py::arg("index") = index);
    s.json = json_text(s.table, "records");
    return s;
}

}  // namespace

py::object execute_protected_stats(Bound& a) {
    py::object self = a[0], pipeline = a[2];
    py::object store = pipeline.attr("store");
    add_thresholds(store, self, "ProtectedStatsStep",
                   {"group_threshold", "sampling_threshold", "skew_threshold", "correlation_threshold",
                    "limited_features_threshold", "proxy_threshold"});

    py::list items(store.attr("segment_labels").attr("items")());
    StatsRows r;
    if (items.size() > 0) {
        Inputs in(store);
        StatsSettings t{self.attr("sampling_threshold"), self.attr("skew_threshold"), self.attr("proxy_threshold"),
                        self.attr("correlation_threshold")};
        GroupArrays g = group_arrays(in, store.attr("bias_params"));
        // stats_native adds nothing when it declines, so stats_calls starts on empty rows.
        if (!stats_native(in, items, g, t, r)) stats_calls(in, items, g, t, r);
    }

    // Sampling table
    py::object sampling = frame({{"segment", r.s_segment},
                                 {"vol_priv_pos", r.s_priv_pos},
                                 {"vol_priv_neg", r.s_priv_neg},
                                 {"vol_unpriv_pos", r.s_unpriv_pos},
                                 {"vol_unpriv_neg", r.s_unpriv_neg},
                                 {"sample_issue1", r.s_issue1},
                                 {"sample_issue2", r.s_issue2},
                                 {"sample_issue3", r.s_issue3},
                                 {"group_volume", r.s_volume}});
    // The sampling JSON holds only segments with enough volume; only the clean frame is stored.
    Table samp{sampling, enough_rows(sampling, self.attr("group_threshold")), py::none()};
    samp.json = json_text(samp.clean, "split");

    // Proxy table: ranked within the segment, rank 1 first
    py::object proxy = frame({{"segment", r.p_segment},
                              {"feature_name", r.p_feature},
                              {"correlation", r.p_corr},
                              {"proxy_issue", r.p_issue},
                              {"group_volume", r.p_volume}});
    // Ranks the signed correlation, largest first, so a strongly negative correlation ranks last.
    append_column(proxy, "rank_proxy", ranks_within_segment(proxy, "correlation"));
    proxy = sorted_by(proxy, "segment", "rank_proxy", true);
    Table prox{proxy, enough_rows(proxy, self.attr("group_threshold")), py::none()};
    prox.json = json_text(prox.clean, "split");

    // Correlation table: both keys descending
    py::object corr = frame({{"segment", r.c_segment},
                             {"feature_name", r.c_feature},
                             {"corr_privileged", r.c_priv},
                             {"corr_unprivileged", r.c_unpriv},
                             {"correlation_difference", r.c_diff},
                             {"correlation_issue", r.c_issue},
                             {"group_volume", r.c_volume}});
    append_column(corr, "rank_corr_diff", ranks_within_segment(corr, "correlation_difference"));
    corr = sorted_by(corr, "segment", "rank_corr_diff", false);
    Table cor{corr, enough_rows(corr, self.attr("group_threshold")), py::none()};
    cor.json = json_text(cor.clean, "split");

    // Limited features: the segments' bias values against the threshold
    py::dict bias = builtins().attr("dict")(store.attr("segment_bias_metrics"));
    py::list bias_labels, bias_values;
    for (auto item : bias) {
        bias_labels.append(item.first);
        bias_values.append(item.second);
    }
    py::list limited;
    // With no bias values limited stays empty and the bias-label loop below adds nothing.
    if (bias_values.size() > 0)
        limited = limited_labels(pd().attr("Series")(bias_values), self.attr("limited_features_threshold"));

    // Group volume of each sampling row
    py::object enough = checked(PyObject_RichCompare(sampling["group_volume"].ptr(),
                                                     self.attr("group_threshold").ptr(), Py_GE));
    py::list volume_issue;
    for (py::handle flag : enough) volume_issue.append(truthy(flag) ? "no_volume_issue" : "low_volume_group");

    py::dict corr_features = features_with_issue(corr, r.c_segment, r.c_feature, r.c_issue, "correlation_issue");
    py::dict proxy_features = features_with_issue(proxy, r.p_segment, r.p_feature, r.p_issue, "proxy_issue");

    // The joined issue rows: every sampling segment with its sample-size finding (or none),
    // then the skew, volume, limited-features, correlation and proxy findings.
    IssueRows rows;
    py::dict excluded;  // segments whose findings stay out of the summary's finding records
    py::object missing_issue = nan();
    for (size_t k = 0; k < r.s_segment.size(); ++k) {
        py::handle label = r.s_segment[k];
        py::handle size_issue = r.s_issue2[k];
        // Every sampling segment gets one row: its size finding, or NaN when there is none, with
        // NaN features.
        rows.add(label, text_is(size_issue, "no_issue") ? missing_issue : py::reinterpret_borrow<py::object>(size_issue), missing_issue);
        // Segments with an empty cell or too few rows are kept out of the summary's finding
        // records.
        if (text_is(r.s_issue1[k], "missing_sample") || text_is(volume_issue[k], "low_volume_group"))
            excluded[label] = py::bool_(true);
    }
    // Only the skewed_unpriv_sample finding is added as a skew row.
    for (size_t k = 0; k < r.s_segment.size(); ++k)
        if (text_is(r.s_issue3[k], "skewed_unpriv_sample")) rows.add(r.s_segment[k], r.s_issue3[k], missing_issue);
    for (size_t k = 0; k < r.s_segment.size(); ++k)
        if (text_is(volume_issue[k], "low_volume_group")) rows.add(r.s_segment[k], volume_issue[k], missing_issue);
    for (size_t k = 0; k < bias_labels.size(); ++k)
        if (text_is(limited[k], "limited_features_issue")) rows.add(bias_labels[k], limited[k], missing_issue);
    // Correlation and proxy rows carry the segment's list of features with that issue.
    for (auto item : corr_features) rows.add(item.first, py::str("correlation_issue"), item.second);
    for (auto item : proxy_features) rows.add(item.first, py::str("proxy_issue"), item.second);

    // The final table is sorted by segment, then issue, both ascending.
    py::object issues = sorted_by(frame({{"segment", rows.segment}, {"issue", rows.issue}, {"features", rows.features}}),
                                  "segment", "issue", true);
    py::object issues_json = json_text(issues, "split");
    // row_order of the sorted table maps the summary onto the unsorted rows lists.
    Summary summary = summarise(rows, row_order(issues), excluded);

    // Six is the fixed count of issue types the step covers.
    py::setattr(store, "nr_issues_tested", py::int_(6));
    py::setattr(store, "sampling_dataframe_clean", samp.clean);
    py::setattr(store, "sampling_json", samp.json);
    py::setattr(store, "proxy_dataframe_clean", prox.clean);
    py::setattr(store, "proxy_json", prox.json);
    py::setattr(store, "corr_dataframe_clean", cor.clean);
    py::setattr(store, "corr_json", cor.json);
    py::setattr(store, "issues_dataframe_final", issues);
    py::setattr(store, "issues_json", issues_json);
    py::setattr(store, "issues_summary", summary.table);
    py::setattr(store, "issues__summary_json", summary.json);
    return py::none();
}

// ---------------------------------------------------------------------------------------
// TargetLeakageStep, DemographicLeakageStep

namespace {

// The fixed names that set the two leakage steps apart; execute_leakage reads nothing else per
// kind.
struct Leakage {
    const char* step;
    const char* second;  // the dataset field compared with each feature
    // label marks a finding, tag goes to the pipeline's add_tag, and data_key and issues_key name
    // the store attributes written.
    const char* label;
    const char* tag;
    const char* data_key;
    const char* issues_key;
};

constexpr Leakage TARGET{"TargetLeakageStep", "y_train", "target_leakage_issue",
                         "Identify Data Leakage - Target leakage", "target_leakage_data", "target_leakage_issues"};
constexpr Leakage DEMOGRAPHIC{"DemographicLeakageStep", "protected_train", "demograhic_leakage_issue",
                              "Identify Data Leakage - Demographic leakage", "demographic_leakage_data",
                              "demographic_leakage_issues"};

// data holds every record and issues only findings; each record is (segment, feature, value,
// finding label or no_issue, volume, volume finding).
struct LeakageRecords {
    py::list data, issues;
    py::object issue_threshold, group_threshold;
    py::str label;

    void add(py::handle segment, py::handle name, py::handle value, py::ssize_t volume) {
        // A finding when |value| exceeds issue_threshold; a NaN value is never a finding.
        const bool finding = holds(absolute(value), Py_GT, issue_threshold);
        // Volume must exceed group_threshold strictly: a segment with exactly the threshold's rows
        // is a low_volume_group.
        const char* volume_issue = holds(py::int_(volume), Py_GT, group_threshold) ? "no_issue" : "low_volume_group";
        py::tuple record = py::make_tuple(segment, name, value, finding ? py::object(label) : py::object(py::str("no_issue")),
                                          volume, volume_issue);
        // A finding's tuple goes to both lists as the same object.
        data.append(record);
        if (finding) issues.append(record);
    }
};

bool leakage_native(Inputs& in, const py::list& items, py::handle second, LeakageRecords& out) {
    if (!in.native(items, true)) return false;
    // The compared field must be a numeric 1-D array with one value per row of x_train, else the
    // library path runs.
    auto z = column_values(second, in.matrix->rows);
    if (!z) return false;
    const core::ColumnFacts z_facts = core::column_facts(z->data(), in.matrix->rows);
    const auto p = in.features;
    std::vector<core::Correlation> corr(items.size() * static_cast<size_t>(p));
    std::vector<std::int64_t> sizes(items.size());
    // One kernel pass gives each segment's size and the correlation of every feature with the
    // compared field.
    run_released(in.work(), [&] {
        core::segment_correlations(*in.matrix, in.facts.data(), p, z->data(), z_facts, in.segments(), corr.data(),
                                   sizes.data());
    });
    py::handle float64 = attr_cached("numpy", "float64");
    for (size_t k = 0; k < items.size(); ++k) {
        py::handle label = items[k][py::int_(0)];
        std::vector<std::int64_t> rows;
        for (py::ssize_t i = 0; i < p; ++i) {
            const auto& c = corr[k * static_cast<size_t>(p) + static_cast<size_t>(i)];
            // A segment's rows are listed once, at its first overflowing pair.
            if (c.overflow && rows.empty()) rows = in.rows(k);
            // Kernel values are wrapped as numpy.float64, the type np.corrcoef's entries have.
            py::object value = c.overflow ? library_correlation(in.x, i, rows, second) : float64(c.value);
            out.add(label, in.names[static_cast<size_t>(i)], value, sizes[k]);
        }
    }
    return true;
}

void leakage_calls(const Inputs& in, const py::list& items, py::handle second, py::handle metric, LeakageRecords& out) {
    for (py::handle item : items) {
        py::handle mask = item[py::int_(1)];
        py::object seg_x = in.x[mask], seg_second = second[mask];
        const py::ssize_t volume = py::len(seg_x);
        // metric gets the feature column and the compared field, and entry [0][1] of its result is
        // kept.
        for (py::ssize_t i = 0; i < in.features; ++i)
            out.add(item[py::int_(0)], in.names[static_cast<size_t>(i)], entry_0_1(metric(column(seg_x, i), seg_second)),
                    volume);
    }
}

// Runs the step and returns its issue list.
py::list execute_leakage(Bound& a, const Leakage& kind) {
    py::object self = a[0], pipeline = a[2];
    py::object store = pipeline.attr("store");
    add_thresholds(store, self, kind.step, {"group_threshold", "issue_threshold", "issue_metric"});
    // The tag is added before any result is computed.
    pipeline.attr("add_tag")(kind.tag);

    py::list items(store.attr("segment_labels").attr("items")());
    LeakageRecords records;
    records.label = py::str(kind.label);
    // With no segments both lists stay empty and no threshold is compared.
    if (items.size() > 0) {
        Inputs in(store);
        py::object second = in.dataset.attr(kind.second);
        py::object metric = self.attr("issue_metric");
        records.issue_threshold = self.attr("issue_threshold");
        records.group_threshold = self.attr("group_threshold");
        // Only np.corrcoef itself may go native; any other metric runs through leakage_calls.
        const bool default_metric = metric.is(attr_cached("numpy", "corrcoef"));
        if (!(default_metric && leakage_native(in, items, second, records)))
            leakage_calls(in, items, second, metric, records);
    }
    py::setattr(store, kind.data_key, records.data);
    py::setattr(store, kind.issues_key, records.issues);
    return records.issues;
}

}  // namespace

py::object execute_target_leakage(Bound& a) {
    // The issue list stays in the store under target_leakage_issues for the demographic step.
    execute_leakage(a, TARGET);
    return py::none();
}

py::object execute_demographic_leakage(Bound& a) {
    py::list own = execute_leakage(a, DEMOGRAPHIC);
    py::object store = a[2].attr("store");
    py::list summary;
    // The summary lists target leakage issues first, then demographic ones; target_leakage_issues
    // must already be set by the target step.
    summary.attr("extend")(store.attr("target_leakage_issues"));
    summary.attr("extend")(own);
    // This replaces any issues_summary set earlier, such as ProtectedStatsStep's table.
    py::setattr(store, "issues_summary", summary);
    return py::none();
}

}  // namespace qv::issue_steps
