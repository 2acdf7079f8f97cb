/*
 * Builds the pipeline's segments and scores them. execute_get_group_label turns cluster labels
 * (k-means or given) and the levels of each categorical feature into boolean row masks keyed by
 * label, and write_run_segments merges these into the store's segment_labels and
 * all_segment_labels. execute_fit_segment then walks those masks: it splits each segment's rows,
 * predicts the validation part with the whole model or a per-segment refit, and writes fit and
 * bias metrics to the store, which execute_rank_biased_segments later reads. Rows are chosen
 * through int64 position arrays, built from mask positions and split positions. These are copied
 * natively for fixed-size NumPy arrays, with the GIL released above a size threshold, and through
 * NumPy indexing otherwise.
 */
#include "quelvo_core/pipelines/segment_steps.h"
#include "support/numeric.h"

#include "core/segments.h"
#include "quelvo_core/model.h"
#include "quelvo_core/utils.h"
#include "support/checks.h"
#include "support/classdef.h"
#include "support/modules.h"

#include <cstring>

namespace qv::segment_steps {

namespace {

using core::View;

// Tags added to the pipeline when group_def holds 'unsupervised' or 'feature_level'.
constexpr const char* TAG_CLUSTERS = "IdentifyBiasSources - groups by unsupervised labels";
constexpr const char* TAG_LEVELS = "IdentifyBiasSources - groups by feature levels";

// Follows Python's `in`, so for a list each item is compared with ==. A negative result means the
// check itself raised, and that error is rethrown.
bool contains(py::handle container, const char* word) {
    int r = PySequence_Contains(container.ptr(), py::str(word).ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}



// A column of distinct values with one boolean mask per value, computed natively for
// numeric arrays and through NumPy otherwise. `values` is 1-D.
struct Levels {
    py::list values;  // NumPy scalars in ascending order, as numpy.unique gives them
    py::list masks;   // boolean arrays, one per value
};

// The level codes come from native code with one code per row. When the column holds NaN, the last
// level is NaN and its mask is kept all false, as NumPy equality would give. For example, [2.0,
// nan, 1.0] has the levels 1.0, 2.0 and nan, with the masks [F,T,F], [T,F,F] and [F,F,F].
template <typename T>
Levels native_levels(const py::array& column) {
    const std::ptrdiff_t n = column.shape(0);
    // View takes its stride in elements, so the byte stride is divided by the element size.
    View<T> view{static_cast<const T*>(column.data()), n, column.strides(0) / static_cast<std::ptrdiff_t>(sizeof(T))};
    core::LevelCodes<T> lc;
    {
        // The GIL is released only for columns of at least the threshold length. The optional ends
        // with the block, so the GIL is held again before any Python object is built.
        std::optional<py::gil_scoped_release> release;
        if (n >= core::GIL_RELEASE_THRESHOLD) release.emplace();
        lc = core::level_codes(view);
    }
    Levels out;
    py::array_t<T> uniq(static_cast<py::ssize_t>(lc.levels.size()));
    // A column with no rows gives no levels, and the copy is skipped for the zero-length array.
    if (!lc.levels.empty()) std::memcpy(uniq.mutable_data(), lc.levels.data(), lc.levels.size() * sizeof(T));
    // Casting to the column's own dtype makes each appended value a NumPy scalar of that dtype.
    py::object typed = uniq.attr("astype")(column.dtype());
    for (py::handle v : typed) out.values.append(v);
    for (size_t k = 0; k < lc.levels.size(); ++k) {
        py::array_t<bool> mask(n);
        bool never = lc.has_nan && k + 1 == lc.levels.size();
        core::code_mask(lc.codes, static_cast<int32_t>(k), never, reinterpret_cast<uint8_t*>(mask.mutable_data()));
        out.masks.append(mask);
    }
    return out;
}

// Masks are `column == value`, so rows holding NaN match no level. For an input that is not an
// array, the mask is whatever its == returns for a NumPy scalar.
Levels numpy_levels(py::handle column) {
    Levels out;
    py::object uniq = np().attr("unique")(column);
    for (py::handle v : uniq) {
        out.values.append(v);
        PyObject* mask = PyObject_RichCompare(column.ptr(), v.ptr(), Py_EQ);
        if (!mask) throw py::error_already_set();
        out.masks.append(py::reinterpret_steal<py::object>(mask));
    }
    return out;
}

Levels levels_of(py::handle column_obj) {
    if (is_ndarray(column_obj)) {
        py::array column = py::reinterpret_borrow<py::array>(column_obj);
        if (column.ndim() == 1) {
            // An element type that native_elements does not report falls through to Bool, which
            // takes the NumPy path like any other unlisted kind.
            switch (native_elements(column).value_or(core::DType::Bool)) {
                case core::DType::F64: return native_levels<double>(column);
                case core::DType::F32: return native_levels<float>(column);
                case core::DType::I64: return native_levels<int64_t>(column);
                case core::DType::I32: return native_levels<int32_t>(column);
                default: break;
            }
        }
    }
    // Arrays of other types or dimensions, and objects that are not arrays, go through
    // numpy.unique.
    return numpy_levels(column_obj);
}

[[noreturn]] void duplicate_label(py::handle label) {
    raise_value_error("Two segments would get the same label " + qv::repr(label) +
                      "; segment labels must be distinct");
}

py::object steps_module() { return require_module("quelvo_core.pipelines.steps"); }
py::object metrics_module() { return require_module("quelvo_core.metrics"); }

// Row positions of a boolean mask over `n` rows (native for NumPy bool arrays).
// Returns None when the mask is not a plain boolean array of that length, so the
// caller falls back to NumPy's own indexing (and its errors).
py::object mask_positions(py::handle mask, py::ssize_t n) {
    if (!is_ndarray(mask)) return py::none();
    py::array m = py::reinterpret_borrow<py::array>(mask);
    if (m.ndim() != 1 || m.dtype().kind() != 'b' || m.shape(0) != n) return py::none();
    // For uint8, the byte stride is also the element stride.
    View<uint8_t> view{static_cast<const uint8_t*>(m.data()), n, m.strides(0)};
    std::vector<int64_t> pos;
    {
        std::optional<py::gil_scoped_release> release;
        if (n >= core::GIL_RELEASE_THRESHOLD) release.emplace();
        pos = core::flatnonzero(view);
    }
    py::array_t<int64_t> out(static_cast<py::ssize_t>(pos.size()));
    if (!pos.empty()) std::memcpy(out.mutable_data(), pos.data(), pos.size() * sizeof(int64_t));
    return out;
}

// Whether take_rows copies the rows of `array_obj` natively (a NumPy array of a fixed-size
// dtype, one or two dimensions): nothing but a position out of range can fail then.
bool native_take(py::handle array_obj) {
    if (!is_ndarray(array_obj)) return false;
    py::array a = py::reinterpret_borrow<py::array>(array_obj);
    return !a.dtype().attr("hasobject").cast<bool>() && (a.ndim() == 1 || a.ndim() == 2);
}

// array[rows] along the first axis, copying natively for fixed-size dtypes.
py::object take_rows(py::handle array_obj, const py::array_t<int64_t>& rows) {
    if (native_take(array_obj)) {
        py::array a = py::reinterpret_borrow<py::array>(array_obj);
        const auto nrows = rows.shape(0);
        const auto itemsize = a.dtype().itemsize();
        const int64_t* r = rows.data();
        // All positions are checked while the GIL is still held, since raising needs it. Unlike
        // NumPy indexing, negative positions are refused here.
        for (py::ssize_t k = 0; k < nrows; ++k)
            if (r[k] < 0 || r[k] >= a.shape(0)) raise(PyExc_IndexError, "row position out of range");
        if (a.ndim() == 1) {
            py::array out(a.dtype(), std::vector<py::ssize_t>{nrows});
            std::optional<py::gil_scoped_release> release;
            if (nrows >= core::GIL_RELEASE_THRESHOLD) release.emplace();
            core::gather_items(static_cast<const char*>(a.data()), a.strides(0), itemsize, r, nrows,
                               static_cast<char*>(out.mutable_data()));
            return out;
        }
        const auto ncols = a.shape(1);
        py::array out(a.dtype(), std::vector<py::ssize_t>{nrows, ncols});
        std::optional<py::gil_scoped_release> release;
        // The threshold here counts copied elements, rows times columns.
        if (nrows * ncols >= core::GIL_RELEASE_THRESHOLD) release.emplace();
        core::gather_rows(static_cast<const char*>(a.data()), a.strides(0), a.strides(1), ncols, itemsize, r,
                          nrows, static_cast<char*>(out.mutable_data()));
        return out;
    }
    // Any other input uses its own [] with the position array, so NumPy rules (negative positions
    // counting from the end) and NumPy errors apply.
    return array_obj[rows];
}

// Positions given as any sequence (the split returns tuples) as an int64 array; a tuple of
// plain ints is read directly.
py::array_t<int64_t> as_positions(py::handle seq) {
    if (PyTuple_CheckExact(seq.ptr())) {
        const py::ssize_t n = PyTuple_GET_SIZE(seq.ptr());
        py::array_t<int64_t> out(n);
        int64_t* dst = out.mutable_data();
        bool plain = true;
        for (py::ssize_t k = 0; k < n && plain; ++k) {
            PyObject* item = PyTuple_GET_ITEM(seq.ptr(), k);
            int overflow = 0;
            const long long v = PyLong_CheckExact(item) ? PyLong_AsLongLongAndOverflow(item, &overflow) : 0;
            plain = PyLong_CheckExact(item) && overflow == 0;
            dst[k] = v;
        }
        if (plain) return out;
    }
    return py::array_t<int64_t>::ensure(np().attr("asarray")(py::list(py::reinterpret_borrow<py::object>(seq)), py::arg("dtype") = "int64"));
}

// Maps positions within a segment to positions in the training set: out[k] = outer[inner[k]], with
// negative inner positions counted from the end as in Python. For outer [3, 7, 9] and inner [2,
// -3], the result is [9, 3].
py::array_t<int64_t> compose(const py::array_t<int64_t>& outer, const py::array_t<int64_t>& inner) {
    const auto n = inner.shape(0);
    py::array_t<int64_t> out(n);
    const int64_t* o = outer.data();
    const int64_t* in = inner.data();
    int64_t* dst = out.mutable_data();
    const auto limit = outer.shape(0);
    for (py::ssize_t k = 0; k < n; ++k) {
        int64_t i = in[k] < 0 ? in[k] + limit : in[k];
        if (i < 0 || i >= limit) raise(PyExc_IndexError, "row position out of range");
        dst[k] = o[i];
    }
    return out;
}

// Whether `model.predict(rows)` predicts each row on its own, whatever rows come with it: the
// package's own wrappers (predict not overridden) around exactly scikit-learn's random forest or
// logistic regression or XGBoost's classifier. Such a model predicts the training rows once and
// every segment takes its rows of that, instead of one call per segment.
bool predicts_row_by_row(py::handle model) {
    py::module_ models = require_module("quelvo_core.model");
    py::object defining;
    // The search stops at the first class in the MRO that defines predict itself, so a subclass
    // that overrides predict makes `defining` that subclass.
    for (py::handle klass : builtins().attr("type")(model).attr("__mro__")) {
        if (klass.attr("__dict__").contains("predict")) {
            defining = py::reinterpret_borrow<py::object>(klass);
            break;
        }
    }
    bool wrapper = false;
    for (const char* name : {"Model", "DefaultRandomForestClassifier", "DefaultLogisticRegression",
                             "DefaultXGBoostClassifier"})
        wrapper = wrapper || (defining && py::hasattr(models, name) && defining.is(models.attr(name)));
    if (!wrapper) return false;
    // The fitted estimator must be exactly one of the listed classes; a subclass fails the `is`
    // test. Only modules already in sys.modules are looked at, so nothing is imported here.
    py::object estimator_type = builtins().attr("type")(model.attr("model_fitted"));
    const char* const known[][2] = {{"sklearn.ensemble", "RandomForestClassifier"},
                                    {"sklearn.linear_model", "LogisticRegression"},
                                    {"xgboost", "XGBClassifier"}};
    for (const auto& k : known) {
        py::object module = import_cached("sys").attr("modules").attr("get")(k[0]);
        if (!module.is_none() && py::hasattr(module, k[1]) && estimator_type.is(module.attr(k[1]))) return true;
    }
    return false;
}

// The entry `name` that the store itself holds, not one of a store up its chain; null when
// it holds none. A `Store` keeps its own entries in `_db`; any other object is read as it is.
py::object own_entry(py::handle store, const char* name) {
    // The generic dict lookup reads the instance dict directly, bypassing any __getattr__ that
    // would reach stores up the chain. An object without one falls through to plain getattr.
    PyObject* d = PyObject_GenericGetDict(store.ptr(), nullptr);
    if (!d) {
        PyErr_Clear();
    } else {
        py::dict attrs = py::reinterpret_steal<py::dict>(d);
        PyObject* db = PyDict_GetItemString(attrs.ptr(), "_db");  // borrowed
        if (db && PyDict_Check(db)) {
            PyObject* v = PyDict_GetItemString(db, name);  // borrowed
            // Both references are borrowed, and the borrow makes its own reference before `attrs`
            // releases the dict.
            return v ? py::reinterpret_borrow<py::object>(v) : py::object();
        }
    }
    PyObject* v = PyObject_GetAttrString(store.ptr(), name);
    if (v) return py::reinterpret_steal<py::object>(v);
    // Only AttributeError means the entry is absent. Any other error from the getter propagates.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::object();
}

}  // namespace

py::object select_rows(py::handle array, const py::array_t<int64_t>& rows) { return take_rows(array, rows); }

// A run that made no segment records one all-rows segment instead: a list of True, one per y_train
// row, under ALL_ROWS_SEGMENT. `created` is rebound locally, so the caller's list is not changed.
void write_run_segments(py::handle store, py::dict run_map, py::list created) {
    if (py::len(run_map) == 0) {
        const py::ssize_t rows = static_cast<py::ssize_t>(py::len(store.attr("dataset").attr("y_train")));
        py::list every_row;
        for (py::ssize_t i = 0; i < rows; ++i) every_row.append(py::bool_(true));
        run_map[py::str(ALL_ROWS_SEGMENT)] = every_row;
        created = py::list();
        created.append(py::str(ALL_ROWS_SEGMENT));
    }

    // The store's own earlier labels are copied first and this run's are laid over them, so a
    // label used again takes this run's mask.
    py::object existing = own_entry(store, "segment_labels");
    if (existing) {
        py::dict merged;
        if (PyDict_Merge(merged.ptr(), existing.ptr(), 1) < 0) {
            // A non-mapping without keys() raises AttributeError in the merge; that is reported as
            // a TypeError naming its type.
            if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
                PyErr_Clear();
                raise_type_error("'" + std::string(Py_TYPE(existing.ptr())->tp_name) + "' object is not a mapping");
            }
            throw py::error_already_set();
        }
        if (PyDict_Update(merged.ptr(), run_map.ptr()) < 0) throw py::error_already_set();
        py::setattr(store, "segment_labels", merged);
    } else {
        py::setattr(store, "segment_labels", run_map);
    }

    py::object labels = own_entry(store, "all_segment_labels");
    if (labels) {
        // The store's own label list is extended in place and set back, so labels from earlier
        // runs stay ahead of this run's and repeats are kept.
        labels.attr("extend")(created);
        py::setattr(store, "all_segment_labels", labels);
    } else {
        py::setattr(store, "all_segment_labels", created);
    }
}

// Validates the step's settings before any run. Each of the three may be None, which skips its
// check.
void check_group_settings(py::handle nr_groups, py::handle cluster_labels, py::handle group_def) {
    // 0 is kept for the run, which refuses it once it is about to cluster
    if (!nr_groups.is_none()) check_whole_number(nr_groups, "nr_groups", 0);
    if (!cluster_labels.is_none()) {
        check_collection(cluster_labels, "cluster_labels", "a sequence of one cluster label per training row");
        // A ragged or nested label collection gives a shape of another length and is refused.
        py::object shape = np().attr("shape")(cluster_labels);
        if (py::len(shape) != 1)
            raise_value_error("'cluster_labels' must be a sequence of one cluster label per training row, not one of "
                              "shape " + qv::str(shape));
    }
    if (!group_def.is_none()) {
        check_collection(group_def, "group_def", "a list of words such as 'unsupervised' and 'feature_level'");
        // "cluster_level", the default word of IdentifyFeatureLeakPipeline, asks for nothing (yet)
        for (py::handle word : group_def)
            if (!equal(word, py::str("unsupervised")) && !equal(word, py::str("feature_level")) &&
                !equal(word, py::str("cluster_level")))
                raise_value_error("'group_def' holds " + qv::repr(word) +
                                  ", which names no kind of segment: the words are 'unsupervised' (k-means "
                                  "clusters, or the cluster_labels given) and 'feature_level' (one segment per "
                                  "level of each categorical feature)");
    }
}

// Builds this run's segments: first the cluster segments, keyed by the cluster values themselves,
// then the feature-level segments, keyed by strings. All of them are handed to write_run_segments
// together.
py::object execute_get_group_label(Bound& a) {
    py::object self = a[0], pipeline = a[2];
    py::object group_def = self.attr("group_def");
    const bool clusters = contains(group_def, "unsupervised");
    const bool levels = contains(group_def, "feature_level");
    // the seed that clustering will use, before anything is written
    if (clusters && self.attr("cluster_labels").is_none()) {
        py::object seed = pipeline.attr("random_seed");
        if (!seed.is_none()) check_seed(seed, "random_seed");
    }
    if (clusters) pipeline.attr("add_tag")(TAG_CLUSTERS);
    if (levels) pipeline.attr("add_tag")(TAG_LEVELS);

    py::object store = pipeline.attr("store");
    py::dict new_map;
    py::list cluster_list, level_list;

    if (clusters) {
        py::object user_labels = self.attr("cluster_labels");
        py::object values;
        if (user_labels.is_none()) {
            py::object x_train = store.attr("dataset").attr("x_train");
            py::object nr_groups = self.attr("nr_groups");
            py::object generate = steps_module().attr("generate_cluster_labels");
            if (nr_groups.is_none()) {
                values = generate(x_train, py::arg("seed") = pipeline.attr("random_seed"));
            } else if (truthy(nr_groups)) {
                values = generate(x_train, py::arg("seed") = pipeline.attr("random_seed"),
                                  py::arg("nr_groups") = nr_groups);
            }
            py::setattr(store, "segmentation_function", py::str("kmeans"));
            if (!values) {
                raise_value_error("'nr_groups' must be a positive number of clusters, not " + qv::repr(nr_groups));
            }
        } else {
            values = np().attr("asarray")(user_labels);
            const py::ssize_t n_rows = py::len(store.attr("dataset").attr("x_train"));
            const py::ssize_t n_labels = py::len(values);
            // An empty label collection is accepted. It yields no levels, so no cluster segment is
            // made.
            if (n_labels != 0 && n_labels != n_rows) {  // none: no cluster segment at all
                raise_value_error("'cluster_labels' holds " + std::to_string(n_labels) +
                                  " labels but the training data has " + std::to_string(n_rows) + " rows");
            }
            py::setattr(store, "segmentation_function", py::str("user_provided"));
        }
        // Each distinct cluster value becomes a segment label, with a mask of the rows holding it.
        Levels lv = levels_of(values);
        for (size_t k = 0; k < lv.values.size(); ++k) {
            cluster_list.append(lv.values[k]);
            new_map[lv.values[k]] = lv.masks[k];
        }
    }

    if (levels) {
        py::object dataset = store.attr("dataset");
        py::object x_train = dataset.attr("x_train");
        py::object col = dataset.attr("col");
        py::object features = col["features_col"];
        for (py::handle c : col["cat_col"]) {
            // Finds the position of the feature name in features_col. A name that is absent leaves
            // `hits[0]` empty, and indexing it raises IndexError.
            py::object hits = np().attr("where")(py::reinterpret_steal<py::object>(
                PyObject_RichCompare(np().attr("asarray")(features).ptr(), c.ptr(), Py_EQ)));
            py::object p = hits[py::int_(0)][py::int_(0)];
            // The column is taken as x_train[:, p], so x_train must support two-axis indexing.
            py::object column = x_train[py::make_tuple(py::slice(py::none(), py::none(), py::none()), p)];
            Levels lv = levels_of(column);
            // Labels first: a level without an integer value fails before anything is kept.
            py::list labels;
            const std::string suffix = "__" + qv::str(c);
            for (py::handle v : lv.values) {
                // The label is the level's integer value, followed by "__" and the feature name:
                // level 2.0 of feature "sex" gives "2__sex". NaN or a non-numeric level raises
                // here. Levels 1.2 and 1.7 both give "1__sex" and stop at the duplicate check.
                py::object as_int = py::reinterpret_steal<py::object>(PyNumber_Long(v.ptr()));
                if (!as_int) throw py::error_already_set();
                labels.append(py::str(qv::str(as_int) + suffix));
            }
            for (size_t k = 0; k < labels.size(); ++k) {
                // The check covers labels from earlier features of this run too. Cluster labels
                // are NumPy scalars rather than strings, so they are unlikely to match these.
                if (new_map.contains(labels[k])) duplicate_label(labels[k]);
                new_map[labels[k]] = lv.masks[k];
                level_list.append(labels[k]);
            }
        }
    }

    // Cluster labels come first, then level labels; this is the order in which they join
    // all_segment_labels.
    py::list created;
    for (py::handle v : cluster_list) created.append(v);
    for (py::handle v : level_list) created.append(v);
    write_run_segments(store, new_map, created);
    return py::none();
}

namespace {

// Scores each segment in the store's segment_labels. Each segment's rows are split 0.7/0.3/0.0,
// the first part is used to fit when refitting, and the second is predicted and scored. Segments
// that cannot be split, refitted or scored are collected in `failed` and do not stop the loop.
py::object fit_segments(Bound& a) {
    py::object self = a[0], log = a[1], pipeline = a[2];
    py::dict segment_fit_metrics, segment_bias_metrics, segment_bias_metrics_segment, segment_bias_metrics_protected,
        segment_data;
    py::list failed;

    py::object store = pipeline.attr("store");
    py::object model = self.attr("model");
    // The caller's model object is never changed: a model that is not fitted yet is
    // fitted as a working copy on the whole training set.
    py::object whole = model;
    // A falsy model_fitted marks an unfitted model.
    if (!truthy(model.attr("model_fitted"))) {
        py::object dataset = store.attr("dataset");
        whole = unfitted_model_copy(model);
        whole.attr("fit")(dataset.attr("x_train"), dataset.attr("y_train"));
    }

    py::object segment_labels = store.attr("segment_labels");
    py::object metric_protected = metrics_module().attr("metric_protected");
    py::object metric_diff = metrics_module().attr("metric_diff");
    py::object split_dataset = require_module("quelvo_core.utils").attr("split_dataset");
    // The package's own split reads only the number of rows, so a segment's rows are not copied
    // for it; rows copied natively cannot fail, so copies nothing reads are left out.
    const bool own_split = is_own_split_dataset(split_dataset);
    const bool refit = truthy(self.attr("train_model_segment"));
    py::list splits;
    splits.append(0.7);
    splits.append(0.3);
    splits.append(0.0);

    // Without refitting, every segment predicts with the whole-set model, so a model that predicts
    // rows independently can predict all rows once.
    bool predict_once = !refit && predicts_row_by_row(whole);
    py::object all_predictions;  // of every training row, made at the first segment scored

    py::object items = segment_labels.attr("items")();
    for (py::handle item : items) {
        py::object label = item[py::int_(0)];
        py::object mask = item[py::int_(1)];
        py::object dataset = store.attr("dataset");
        py::object x_train = dataset.attr("x_train");
        py::object y_train = dataset.attr("y_train");
        py::object protected_train = dataset.attr("protected_train");

        py::object rows_obj = mask_positions(mask, static_cast<py::ssize_t>(py::len(x_train)));
        py::object seg_x, seg_y, seg_p;
        py::array_t<int64_t> rows;
        const bool take_x = native_take(x_train), take_y = native_take(y_train);
        if (rows_obj.is_none()) {
            // Not a plain boolean mask: NumPy selects (and raises its own errors).
            rows = py::array_t<int64_t>::ensure(np().attr("flatnonzero")(np().attr("asarray")(mask)));
            seg_x = x_train[mask];
            seg_y = y_train[mask];
            seg_p = protected_train[mask];
        } else {
            rows = py::reinterpret_borrow<py::array_t<int64_t>>(rows_obj);
            seg_x = own_split && take_x ? py::object(rows) : take_rows(x_train, rows);  // as many rows
            // y and the protected rows are copied here only when the copy goes through generic
            // indexing, which can raise.
            if (!take_y) seg_y = take_rows(y_train, rows);
            if (!native_take(protected_train)) seg_p = take_rows(protected_train, rows);
        }

        py::object parts;
        try {
            parts = split_dataset(seg_x, splits, 4);
        } catch (py::error_already_set& e) {
            // A ValueError from the split (a segment too small to split, say) marks the segment
            // failed. Any other error ends the step.
            if (!e.matches(PyExc_ValueError)) throw;
            failed.append(label);
            continue;
        }
        // The split's first two parts are positions within the segment. compose maps them back to
        // training-set rows.
        py::object train_indx = parts[py::int_(0)];
        py::object valid_indx = parts[py::int_(1)];
        py::array_t<int64_t> train_pos = as_positions(train_indx);
        py::array_t<int64_t> valid_pos = as_positions(valid_indx);
        py::array_t<int64_t> fit_rows = compose(rows, train_pos);
        // Fitting rows are needed only for a refit. Otherwise they are copied only for arrays that
        // are not copied natively, where the copy can fail.
        py::object fit_x = refit || !take_x ? take_rows(x_train, fit_rows) : py::none();
        py::object fit_y = refit || !take_y ? take_rows(y_train, fit_rows) : py::none();
        py::array_t<int64_t> valid_rows = compose(rows, valid_pos);
        py::object valid_x = take_rows(x_train, valid_rows);
        py::object valid_y = take_rows(y_train, valid_rows);
        py::object valid_p = take_rows(protected_train, valid_rows);

        py::object predictor = whole;
        if (refit) {
            try {
                // Each segment gets a fresh unfitted copy of the caller's model, fitted on that
                // segment's 70% part only.
                py::object segment_model = unfitted_model_copy(model);
                segment_model.attr("fit")(fit_x, fit_y);
                predictor = segment_model;
            } catch (py::error_already_set& e) {
                // Only Exception subclasses are caught, so KeyboardInterrupt and SystemExit still
                // propagate.
                if (!e.matches(PyExc_Exception)) throw;
                log_warning(log, "Refitting the model on segment " + qv::repr(label) +
                                     " failed, the segment is not scored: " + qv::str(e.value()));
                failed.append(label);
                continue;
            }
        }

        try {
            py::object pred_valid;
            // The whole-set prediction is made lazily, at the first segment that reaches scoring.
            // If it raises, predict_once is switched off for the rest of the loop, and each
            // segment then predicts its own validation rows.
            if (predict_once && !all_predictions) {
                // Rows the model cannot predict (a missing value, say) fail only the segments
                // that hold them: without the whole set's predictions, each segment predicts its own.
                try {
                    all_predictions = whole.attr("predict")(x_train);
                } catch (py::error_already_set& e) {
                    if (!e.matches(PyExc_Exception)) throw;
                    predict_once = false;
                }
            }
            if (predict_once) {
                // predict_once implies no refit, so these whole-model predictions match what
                // `predictor` would give.
                pred_valid = take_rows(all_predictions, valid_rows);
            } else {
                pred_valid = predictor.attr("predict")(valid_x);
            }
            // The stored indices are the split's own segment-relative objects, not training-set
            // positions.
            segment_data[label] = py::make_tuple(train_indx, valid_indx, pred_valid);
            py::dict fit_entry;
            segment_fit_metrics[label] = fit_entry;
            py::object bias_params = store.attr("bias_params");
            py::dict kw;
            kw["pred"] = pred_valid;
            kw["label"] = valid_y;
            kw["protected"] = valid_p;
            kw["data"] = valid_x;
            kw["positive_outcome_label"] = bias_params.attr("positive_outcome_label");
            kw["negative_outcome_label"] = bias_params.attr("negative_outcome_label");
            kw["privileged"] = bias_params.attr("privileged");
            kw["unprivileged"] = bias_params.attr("unprivileged");
            for (py::handle metric : self.attr("fit_metrics")) {
                py::object name = metric.attr("__name__");
                // Each metric returns a mapping keyed by its own __name__. Its overall value is
                // paired with its value per protected group.
                py::object overall = metric(**kw)[name];
                py::object per_group = metric_protected(py::arg("metric") = metric, **kw)[name];
                fit_entry[name] = py::make_tuple(overall, per_group);
            }
            py::object bias_metric = self.attr("bias_metric");
            py::object bias_name = bias_metric.attr("__name__");
            // The bias metric is stored three ways: on the segment as a whole, as metric_diff's
            // difference, and per protected group.
            segment_bias_metrics_segment[label] = bias_metric(**kw)[bias_name];
            segment_bias_metrics[label] = metric_diff(py::arg("metric") = bias_metric, **kw)[bias_name];
            segment_bias_metrics_protected[label] = metric_protected(py::arg("metric") = bias_metric, **kw)[bias_name];
        } catch (py::error_already_set& e) {
            // Any Exception raised while predicting or scoring marks the segment failed and is
            // logged. The loop continues.
            if (!e.matches(PyExc_Exception)) throw;
            log_exception(log, "Failed to calculate failed_fit_segment_labels", e);
            failed.append(label);
        }
    }

    // Entries are written only when non-empty, so a run that scores no segment leaves earlier
    // store values in place.
    if (py::len(segment_data)) py::setattr(store, "segment_data", segment_data);
    if (py::len(segment_fit_metrics)) py::setattr(store, "segment_fit_metrics", segment_fit_metrics);
    if (py::len(segment_bias_metrics)) py::setattr(store, "segment_bias_metrics", segment_bias_metrics);
    if (py::len(failed)) py::setattr(store, "failed_fit_segment_labels", failed);
    if (py::len(segment_bias_metrics_segment))
        py::setattr(store, "segment_bias_metrics_segment", segment_bias_metrics_segment);
    if (py::len(segment_bias_metrics_protected))
        py::setattr(store, "segment_bias_metrics_protected", segment_bias_metrics_protected);
    return py::none();
}

}  // namespace

// A segment whose validation part holds no row of a group scores NaN for that group.
py::object execute_fit_segment(Bound& a) {
    return quiet_empty_means([&] { return fit_segments(a); });
}

// The cutoff is appended to thresholds before the scores are read, so it is recorded even when
// missing scores end the step.
py::object execute_rank_biased_segments(Bound& a) {
    py::object self = a[0], log = a[1], pipeline = a[2];
    py::object store = pipeline.attr("store");
    store.attr("set_default")("thresholds", py::list());
    store.attr("thresholds").attr("append")(py::make_tuple("RankBiasedSegmentsStep", "cutoff", self.attr("cutoff")));
    py::object scores;
    try {
        // An AttributeError here means no segment was ever scored. It is logged and the step
        // returns without writing biased_segment_labels.
        scores = store.attr("segment_bias_metrics");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        log_exception(log,
                      "There is no segment_bias_metrics in pipeline.store during the execution of the "
                      "RankBiasedSegmentsStep",
                      e);
        return py::none();
    }
    py::object flag = require_module("quelvo_core.utils").attr("flag_biased_groups");
    py::setattr(store, "biased_segment_labels", flag(scores, self.attr("cutoff")));
    return py::none();
}

py::object execute_nearest_neighbors(Bound& a) {
    py::object self = a[0], log = a[1], pipeline = a[2];
    py::object store = pipeline.attr("store");
    py::object thresholds;
    try {
        // A store without thresholds gets an empty list, which is then set on the store so the
        // record below lands in it.
        thresholds = store.attr("thresholds");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        thresholds = py::list();
        py::setattr(store, "thresholds", thresholds);
    }
    py::list record;
    record.append(py::make_tuple("NearestNeighborsStep", "scale_data", self.attr("scale_data")));
    thresholds.attr("extend")(record);

    py::object data;
    try {
        data = store.attr("dataset").attr("x_train");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        log_exception(log, "No dataset available at pipeline.store.dataset                for NearestNeighborsStep", e);
        return py::none();
    }
    if (truthy(self.attr("scale_data"))) {
        // With scale_data, the standard scaler is fitted on x_train and the transformed copy is
        // used both to fit and to query.
        py::object scaler = attr_cached("sklearn.preprocessing", "StandardScaler")();
        scaler.attr("fit")(data);
        data = scaler.attr("transform")(data);
    }
    py::object nbrs = attr_cached("sklearn.neighbors", "NearestNeighbors")(
        py::arg("n_neighbors") = self.attr("nr_neighbors"), py::arg("algorithm") = "ball_tree");
    nbrs.attr("fit")(data);
    // kneighbors on the fitted data itself returns, for each row, its nearest rows, usually
    // including the row itself at distance 0. The result is (distances, indices), which is stored
    // under indxs and distances.
    py::object result = nbrs.attr("kneighbors")(data);
    py::dict out;
    out["indxs"] = result[py::int_(1)];
    out["distances"] = result[py::int_(0)];
    py::setattr(store, "nearest_neighbors", out);
    return py::none();
}

}  // namespace qv::segment_steps
