/*
 * Defines the Python step classes of the pipelines steps module and registers them, with a few
 * helper functions, on the module given to init_pipelines_steps. StepClass::define builds each
 * class. Its constructor checks the settings and stores them on self, and its execute(log,
 * pipeline) body reads pipeline.store and pipeline.get_model() and writes results back into the
 * store. The execute bodies written here compute metrics, key performance figures and a binned
 * dataset; the others come from the segment, debias, resample, issue and tree step headers. NumPy
 * arrays whose items are float64 or integers are read through their raw buffers, and every other
 * input falls back to ordinary NumPy or pandas calls. init_pipelines_steps must run first: it sets
 * g_module, which mod_attr reads, and binds the imported names before any class that looks them up
 * is defined.
 */
#include "quelvo_core/pipelines/steps.h"
#include "support/numeric.h"

#include "core/binning.h"
#include "quelvo_core/dataset.h"
#include "quelvo_core/pipelines/data_pipeline.h"
#include "quelvo_core/pipelines/debias_steps.h"
#include "quelvo_core/pipelines/issue_steps.h"
#include "quelvo_core/pipelines/resample_steps.h"
#include "quelvo_core/pipelines/segment_steps.h"
#include "quelvo_core/pipelines/tree_segment_step.h"
#include "quelvo_core/utils.h"
#include "support/args.h"
#include "support/checks.h"
#include "quelvo_core/model.h"
#include "support/classdef.h"
#include "support/modules.h"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace qv {

namespace {

// The module object, kept for the life of the process; module-level names (the metric
// functions, `Dataset`, ...) are looked up on it at call time, as a global name would be.
PyObject* g_module = nullptr;
// The name is resolved on every call, so rebinding a module-level name such as metric_protected or
// Dataset changes what later runs use. Must not be called before init_pipelines_steps has set
// g_module.
py::object mod_attr(const char* name) { return py::reinterpret_borrow<py::object>(g_module).attr(name); }

// What the constructors of the steps document, for the steps whose class text is a single line.
#define QV_REPAIRED_CHOICE                                                                                  \
    "    :param repaired_dataset_index: position, in the store's repaired_datasets, of the dataset to use;\n" \
    "        None: the dataset the running debias pipeline made, else the newest\n"                           \
    "    :param repaired_dataset_id: id of the repaired dataset to use; it takes precedence over the index\n"

// Class texts are handed to StepClass::define as the doc of the class; the step classes with
// one-line class texts get their constructor texts from the *_INIT_DOC strings through
// document_constructors.
const char* const CALCULATE_METRICS_DOC =
    "Compute the metrics of the pipeline's model on a set of rows (in a data pipeline, the validation\n"
    "    rows), overall, per protected group and as the privileged minus unprivileged difference.\n\n"
    "    :param x: the feature rows the model predicts on; handed to the metrics as data\n"
    "    :param pred: the predictions for x; None: the model predicts at every run\n"
    "    :param label: the true labels of the rows\n"
    "    :param protected: the protected attribute of the rows\n"
    "    :param bias_params: the BiasParams that name the groups and the outcome labels\n"
    "    :param metrics: the metric functions, e.g. [accuracy, true_pos_rate]; without them, one\n"
    "        [true_pos_rate] list shared by every step built without them (the list is never changed)\n\n"
    "    execute(log, pipeline) writes the three lists of results under the pipeline's name in the\n"
    "    store's computed_metrics, protected_metrics and diff_metrics, and returns None.\n"
    "    ";
const char* const RANK_BIASED_SEGMENTS_DOC =
    "Flag the most biased segments: of the segments scored by FitSegmentStep (the store's\n"
    "    segment_bias_metrics), at most the cutoff share with the largest bias, and of those only the\n"
    "    ones whose bias is above 0.\n\n"
    "    :param cutoff: the share of the scored segments that may be flagged\n\n"
    "    execute(log, pipeline) writes the flagged labels, most biased first, to the store's\n"
    "    biased_segment_labels, records its cutoff in the store's thresholds, and returns None.\n"
    "    ";
const char* const CALCULATE_REPAIRED_METRICS_DOC =
    "Compute the metrics of the pipeline's model on the validation rows of a repaired dataset, overall,\n"
    "    per protected group and as the privileged minus unprivileged difference: the metrics after repair.\n\n"
    QV_REPAIRED_CHOICE
    "    :param pred: the predictions for the validation rows; None: the model predicts at every run\n"
    "    :param step_metrics: further metric functions, computed besides the pipeline's metrics\n\n"
    "    execute(log, pipeline) writes the three lists of results under the pipeline's name in the\n"
    "    store's computed_metrics, protected_metrics and diff_metrics, and returns None.\n"
    "    ";
const char* const DATA_KPIS_DOC =
    "Compute the key performance figures of a data pipeline on the validation rows: the false\n"
    "    negative shares of the privileged and the unprivileged group, and the unprivileged rows\n"
    "    mislabelled because of the gap between them. Takes no argument.\n\n"
    "    execute(log, pipeline) writes the figures to the store's kpis, hands them to the pipeline's\n"
    "    project (Project.update_kpis), and returns None.\n"
    "    ";
const char* const DEBIAS_KPIS_DOC =
    "Compute the key performance figures of a debias pipeline on the validation rows of the newest\n"
    "    repaired dataset: the false negative figures after repair, their decrease against the data\n"
    "    pipeline's figures, and the issues found and tested. Takes no argument.\n\n"
    "    execute(log, pipeline) writes the figures to the store's kpis, hands them to the pipeline's\n"
    "    project (Project.update_kpis), and returns None; without an issue summary in the store it does\n"
    "    nothing.\n"
    "    ";
// The constructor texts open with a newline and carry the indentation of a docstring written
// inside a method, so help() shows them like a hand-written __init__ docstring.
const char* const FIT_MODEL_INIT_DOC =
    "\n"
    "        Fit the pipeline's model on x and y, unless it is fitted already and refit is false.\n\n"
    "        :param x: the feature rows to fit on (in a data pipeline, the training rows)\n"
    "        :param y: the labels of the rows\n"
    "        :param refit: fit a model that is fitted already again\n"
    "        ";
const char* const GROUP_LABEL_INIT_DOC =
    "\n"
    "        Cut the training rows into segments: execute writes the store's segment_labels (segment label\n"
    "        to row mask), all_segment_labels and segmentation_function.\n\n"
    "        :param nr_groups: the number of k-means clusters; None means 10\n"
    "        :param cluster_labels: a cluster label for every training row, used instead of clustering\n"
    "        :param group_def: the kinds of segment to make: \"unsupervised\" for clusters, \"feature_level\"\n"
    "            for one segment per level of each categorical feature\n"
    "        ";
const char* const TREE_SEGMENT_INIT_DOC =
    "\n"
    "        Cut the training rows into the segments that the issue trees find: a proxy and a correlation\n"
    "        tree per feature and one skew tree; execute writes the store's segment_labels,\n"
    "        all_segment_labels and segmentation_function.\n\n"
    "        :param proxy_threshold: the threshold of the proxy trees\n"
    "        :param skew_threshold: the threshold of the skew tree\n"
    "        :param correlation_threshold: the threshold of the correlation trees\n"
    "        :param group_threshold: the fewest rows of a segment\n"
    "        :param max_tree_depth: the greatest depth of the trees\n"
    "        ";
const char* const FIT_REPAIRED_INIT_DOC =
    "\n"
    "    Fit the pipeline's model on the training rows of a repaired dataset of the store.\n\n"
    QV_REPAIRED_CHOICE
    "    :param refit: fit a model that is fitted already again\n"
    "    ";
const char* const CHANGE_STATS_INIT_DOC =
    "\n"
    "        :param baseline_pipeline: the pipeline whose model and dataset give the predictions before\n"
    "            repair\n"
    "        :param metrics: the functions that compare the two predictions, each called as\n"
    "            f(predi, predf, positive_outcome_label, negative_outcome_label); None or empty: a new\n"
    "            [predictions_changed]\n\n"
    "        execute(log, pipeline) writes the result of the last function to the store's\n"
    "        compared_pred_metrics and returns None.\n"
    "        ";
#undef QV_REPAIRED_CHOICE

// Function-valued defaults of the step settings: the functions themselves.
const Default TRUE_POS_RATE = Default::attr("quelvo_core.metrics", "true_pos_rate");
// NP_MEAN is the descriptive_metric default of ProfilerStep; NP_CORRCOEF is the issue_metric
// default of both leakage steps.
const Default NP_MEAN = Default::attr("numpy", "mean");
const Default NP_CORRCOEF = Default::attr("numpy", "corrcoef");



// Compares with Python equality against each text in turn; a value that is not a str compares
// unequal unless its own __eq__ says otherwise. Used on a metric's __name__.
bool equals_any(py::handle value, std::initializer_list<const char*> texts) {
    for (const char* t : texts)
        if (value.equal(py::str(t))) return true;
    return false;
}

void log_info_line(py::handle log, const char* msg) { log.attr("info")(msg); }

// `log.exception(msg)` while `e` is the error being handled (as inside an `except` block),
// so the line carries its traceback.
void log_error_with_traceback(py::handle log, const char* msg, py::error_already_set& e) {
    // log.exception takes its traceback from the exception being handled (sys.exc_info). That
    // state is saved here so it can be put back after the call.
    PyObject *saved_type, *saved_value, *saved_tb;
    PyErr_GetExcInfo(&saved_type, &saved_value, &saved_tb);
    // An error without a traceback object is installed with None as its traceback.
    py::object tb = e.trace() ? py::object(e.trace()) : py::object(py::none());
    // PyErr_SetExcInfo steals its three references, so type and value are increfed and the
    // traceback is released from its owner rather than dropped.
    PyErr_SetExcInfo(e.type().inc_ref().ptr(), e.value().inc_ref().ptr(), tb.release().ptr());
    try {
        log.attr("exception")(msg);
    } catch (...) {
        // If the logging call itself raises, the caller's handled-exception state is restored
        // before the new error propagates, so it never keeps e installed.
        PyErr_SetExcInfo(saved_type, saved_value, saved_tb);
        throw;
    }
    PyErr_SetExcInfo(saved_type, saved_value, saved_tb);
}

// ---------------------------------------------------------------------------------------
// Declaring step classes

struct StepClass {
    py::module_& m;
    py::handle base;
    py::handle meta;

    // The class gets Step's base and metaclass. __init__ takes self followed by init_params, runs
    // init and returns None, as Python requires of __init__. execute always takes (self, log,
    // pipeline). execute_kwargs sets the same Signature flag that lets generate_cluster_labels
    // collect extra keywords in var_kwargs.
    py::object define(const char* name, const char* doc, std::vector<Param> init_params,
                      std::function<void(Bound&)> init, bool execute_kwargs, BoundFn execute) const {
        // self comes first so positional arguments of the constructor bind to the settings in the
        // order listed.
        std::vector<Param> params{Param("self")};
        params.insert(params.end(), init_params.begin(), init_params.end());
        ClassDef cd(m, name);
        cd.base(base).metaclass(meta);
        if (doc) cd.doc(doc);
        cd.method("__init__", Signature(std::string(name) + ".__init__", params),
                  [init = std::move(init)](Bound& a) -> py::object {
                      init(a);
                      return py::none();
                  });
        cd.method("execute",
                  Signature(std::string(name) + ".execute", {Param("self"), Param("log"), Param("pipeline")}, false,
                            execute_kwargs),
                  std::move(execute));
        return cd.build();
    }
};

// Stores the named arguments on `self`, in the given order, as the very objects passed.
void keep(Bound& a, std::initializer_list<const char*> names) {
    // Stores the bound values as they are, with no copy, so a list passed in stays shared with the
    // caller.
    py::object self = a["self"];
    for (const char* n : names) py::setattr(self, n, a[n]);
}

// ---------------------------------------------------------------------------------------
// Settings checks: a step refuses a setting that no run could use before it keeps anything.

constexpr double INF = std::numeric_limits<double>::infinity();

// Thresholds on scores, shares and correlations that are never negative; a number >= 0.
void check_thresholds(Bound& a, std::initializer_list<const char*> names) {
    for (const char* n : names) check_number(a[n], n, 0, INF);
}

// The issue steps' thresholds, each only compared with a score, share, correlation or bias
// value: any number but NaN (below every value each finding is made, above every value none).
void check_issue_thresholds(Bound& a, std::initializer_list<const char*> names) {
    // Each name is checked on its own; the first one that check_threshold refuses raises before
    // keep stores anything.
    for (const char* n : names) check_threshold(a[n], n);
}

// Row counts compared with a segment's volume (or a tree's min_samples): any whole number; at
// 0 or below no segment is too small.
void check_row_count(Bound& a, const char* name) { check_whole_number(a[name], name); }

// Arrays of one row set, as many rows each where given.
void check_rows_of_one_set(Bound& a, std::initializer_list<const char*> names) {
    // Arguments that are None or have no __len__ are skipped. The first sized argument sets the
    // row count, and each later one is checked against it. For example, x with 100 rows and pred
    // with 99 rows reports pred against x, while label=None is ignored.
    const char* first = nullptr;
    Py_ssize_t n_first = 0;
    for (const char* n : names) {
        py::handle v = a[n];
        if (v.is_none() || !py::hasattr(v, "__len__")) continue;
        const auto n_rows = static_cast<Py_ssize_t>(py::len(v));
        if (!first) {
            first = n;
            n_first = n_rows;
        } else {
            check_same_length(n, n_rows, first, n_first);
        }
    }
}

// ---------------------------------------------------------------------------------------
// FitModelStep

py::object fit_model_execute(Bound& a) {
    // Fits only when the model is not fitted yet or refit is true. The log line names which of the
    // two cases applies.
    py::object self = a["self"], log = a["log"], pipeline = a["pipeline"];
    py::object model = pipeline.attr("get_model")();
    bool fit = !truthy(model.attr("model_fitted")) || truthy(self.attr("refit"));
    if (!fit) return py::none();
    if (!truthy(model.attr("model_fitted")))
        log_info_line(log, "Fitting model");
    else if (truthy(self.attr("refit")))
        log_info_line(log, "Refitting model");
    // The actual fit is left to debias_steps::fit_pipeline_model, which receives the x and y kept
    // at construction.
    debias_steps::fit_pipeline_model(pipeline, model, self.attr("x"), self.attr("y"));
    return py::none();
}

// ---------------------------------------------------------------------------------------
// CalculateMetricsStep

py::object calculate_metrics_execute(Bound& a) {
    py::object self = a["self"], log = a["log"], pipeline = a["pipeline"];
    // A prediction given at construction is used as it is; otherwise the model predicts
    // afresh at every run, so a refitted model is measured as it now stands.
    py::object pred = self.attr("pred");
    // This calls pipeline.model directly, not get_model() as FitModelStep does.
    if (pred.is_none()) pred = pipeline.attr("model").attr("predict")(self.attr("x"));

    // bias_params is passed as a callable, so metric_lists reads it only when a metric is called.
    // With an empty metrics list, a None bias_params never fails.
    MetricLists lists = metric_lists(self.attr("metrics"), pred, self.attr("label"), self.attr("protected"),
                                     self.attr("x"), [&] { return self.attr("bias_params"); });

    py::object pipeline_name = pipeline.attr("name");
    // Each of the three store dicts is keyed by the pipeline's name, so a later run under the same
    // name replaces the earlier entries.
    pipeline.attr("store").attr("computed_metrics")[pipeline_name] = lists.computed;
    pipeline.attr("store").attr("protected_metrics")[pipeline_name] = lists.protected_;
    pipeline.attr("store").attr("diff_metrics")[pipeline_name] = lists.diff;
    log_info_line(log, "Computed metrics for the initial dataset");
    return py::none();
}

// ---------------------------------------------------------------------------------------
// Native access to NumPy arrays

enum class Elem { OTHER, F64, I64, I32 };

// dtypes that native_dtype does not recognise fall back to Bool and end as OTHER, as do recognised
// types other than float64, int64 and int32. Bool arrays are included in that group.
Elem elem_of(const py::array& arr) {
    switch (native_dtype(arr.dtype()).value_or(core::DType::Bool)) {
        case core::DType::F64: return Elem::F64;
        case core::DType::I64: return Elem::I64;
        case core::DType::I32: return Elem::I32;
        default: return Elem::OTHER;
    }
}

// Borrows the object without copying; ndarray subclasses qualify, while lists, pandas objects and
// anything else give nullopt.
std::optional<py::array> as_ndarray(py::handle o) {
    if (!py::isinstance<py::array>(o)) return std::nullopt;
    return py::reinterpret_borrow<py::array>(o);
}

// Native views step in whole elements, found by dividing each byte stride by itemsize. An array
// with a 12-byte stride over 8-byte items gives 12 % 8 = 4, so it is refused and such arrays go
// through NumPy instead. Negative strides that are whole multiples pass.
bool strides_aligned(const py::array& arr) {
    for (py::ssize_t d = 0; d < arr.ndim(); ++d)
        if (arr.strides(d) % arr.itemsize() != 0) return false;
    return true;
}

// A 1-D column of a native 2-D array, read in the array's own element type.
template <typename T>
core::View<T> column_view(const py::array& arr, py::ssize_t col) {
    // For a C-contiguous 100x3 float64 array, the strides are (24, 8) bytes, so column 2 starts at
    // base+2 with a row step of 3 elements and 100 items. T must match the array's element type,
    // and the strides must already have passed strides_aligned.
    const auto isz = static_cast<py::ssize_t>(sizeof(T));
    const T* base = static_cast<const T*>(arr.data());
    return core::View<T>{base + col * (arr.strides(1) / isz), arr.shape(0), arr.strides(0) / isz};
}

// ---------------------------------------------------------------------------------------
// DataPipelineKPIsStep

std::optional<core::EqValue> eq_value(py::handle v) {
    // bool is tested before int because Python's bool is a subclass of int; True compares as 1 and
    // False as 0.
    if (PyBool_Check(v.ptr())) return core::EqValue::of_int(v.ptr() == Py_True ? 1 : 0);
    if (PyLong_Check(v.ptr())) {
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
        // Integers outside the long long range give nullopt, which sends the caller to the NumPy
        // path instead of truncating the value.
        if (overflow != 0) return std::nullopt;
        // -1 is also a valid result, so an error is recognised only when PyErr_Occurred is also
        // set.
        if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
        return core::EqValue::of_int(x);
    }
    if (PyFloat_Check(v.ptr())) return core::EqValue::of_double(PyFloat_AsDouble(v.ptr()));
    py::handle np_ = np();
    // NumPy scalars: bool_, signed integers, float64 and float32. Unsigned integers, strings and
    // every other type give nullopt.
    if (py::isinstance(v, np_.attr("bool_"))) return core::EqValue::of_int(truthy(v) ? 1 : 0);
    if (py::isinstance(v, np_.attr("signedinteger"))) return core::EqValue::of_int(v.cast<long long>());
    if (py::isinstance(v, np_.attr("float64")) || py::isinstance(v, np_.attr("float32")))
        return core::EqValue::of_double(v.cast<double>());
    return std::nullopt;
}

// Only 1-D, stride-aligned float64, int64 or int32 arrays qualify. The stride is stored in
// elements, not bytes.
std::optional<core::NumColumn> num_column(py::handle o) {
    auto arr = as_ndarray(o);
    if (!arr || arr->ndim() != 1 || !strides_aligned(*arr)) return std::nullopt;
    core::NumColumn c;
    switch (elem_of(*arr)) {
        case Elem::F64: c.type = core::NumColumn::F64; break;
        case Elem::I64: c.type = core::NumColumn::I64; break;
        case Elem::I32: c.type = core::NumColumn::I32; break;
        default: return std::nullopt;
    }
    c.data = arr->data();
    c.size = arr->shape(0);
    c.stride = arr->strides(0) / arr->itemsize();
    return c;
}

// Number of rows where every test holds: element-wise equality of whole arrays against
// one value each, joined by element-wise logical and (NumPy's semantics).
long long count_numpy(std::initializer_list<std::pair<py::handle, py::handle>> tests) {
    // Each test compares a whole array with one value through Python's rich comparison, so object
    // arrays and pandas Series are handled by their own ==. The element-wise results are joined
    // with &. The counted mask is whatever the last & produced.
    py::object mask;
    for (auto& [arr, value] : tests) {
        py::object eq = py::reinterpret_steal<py::object>(PyObject_RichCompare(arr.ptr(), value.ptr(), Py_EQ));
        if (!eq) throw py::error_already_set();
        if (!mask) {
            mask = eq;
        } else {
            mask = py::reinterpret_steal<py::object>(PyNumber_And(mask.ptr(), eq.ptr()));
            if (!mask) throw py::error_already_set();
        }
    }
    return np().attr("count_nonzero")(mask).cast<long long>();
}

// Counts validation rows predicted negative whose true label is positive, and the positive rows,
// separately for the privileged and the unprivileged group.
core::FalseNegativeCounts count_false_negatives(py::handle predi, py::handle y_valid, py::handle protected_valid,
                                                py::handle bias_params) {
    py::object neg = bias_params.attr("negative_outcome_label");
    py::object pos = bias_params.attr("positive_outcome_label");
    py::object priv = bias_params.attr("privileged");
    py::object unpriv = bias_params.attr("unprivileged");

    auto p = num_column(predi), l = num_column(y_valid), g = num_column(protected_valid);
    auto vn = eq_value(neg), vp = eq_value(pos), vpr = eq_value(priv), vu = eq_value(unpriv);
    // The native count runs only when all three columns are readable natively, all four label
    // values are representable, and the three columns have equal lengths. Any other case uses the
    // four NumPy counts below.
    if (p && l && g && vn && vp && vpr && vu && p->size == l->size && l->size == g->size) {
        // Large columns are counted with the GIL released, so other Python threads can run while
        // the loop reads only raw buffers.
        if (l->size >= core::GIL_RELEASE_THRESHOLD) {
            py::gil_scoped_release release;
            return core::count_false_negatives(*p, *l, *g, *vn, *vp, *vpr, *vu);
        }
        return core::count_false_negatives(*p, *l, *g, *vn, *vp, *vpr, *vu);
    }
    core::FalseNegativeCounts c;
    // For example, mislabeled_privileged_fn counts rows with pred == negative label, y == positive
    // label and protected == privileged value.
    c.mislabeled_privileged_fn = count_numpy({{predi, neg}, {y_valid, pos}, {protected_valid, priv}});
    c.actual_positive_privileged = count_numpy({{y_valid, pos}, {protected_valid, priv}});
    c.mislabeled_unprivileged_fn = count_numpy({{predi, neg}, {y_valid, pos}, {protected_valid, unpriv}});
    c.actual_positive_unprivileged = count_numpy({{y_valid, pos}, {protected_valid, unpriv}});
    return c;
}

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// 100 x part / whole; a group without positive rows gives NaN.
double percentage(long long part, long long whole) {
    // Example: 30 missed out of 120 positives gives 25.0. A group with no positive rows gives NaN
    // rather than a division error.
    if (whole == 0) return NaN;
    return (100.0 * static_cast<double>(part)) / static_cast<double>(whole);
}

// A derived figure below 0 becomes the integer 0; NaN is kept.
py::object clamped(double v) { return v < 0 ? py::object(py::int_(0)) : py::object(py::float_(v)); }

// Records the run in the store's kpis, takes the dataset and model (fitting the model on the
// training rows if needed), predicts the validation rows, writes the false-negative figures, and
// reports them to the project.
py::object data_kpis_execute(Bound& a) {
    py::object log = a["log"], pipeline = a["pipeline"];
    py::object tags = pipeline.attr("store").attr("tags");
    // Creates store.kpis as an empty dict only if it is not there yet; the store's own set_default
    // decides that.
    pipeline.attr("store").attr("set_default")("kpis", py::dict());
    py::object kpis = pipeline.attr("store").attr("kpis");
    // These two entries are written before the dataset is read, so a run that stops for lack of a
    // dataset or model still leaves them in kpis.
    kpis["nr_pipelines_run"] = 1;
    kpis["types_pipeline_run"] = distinct(tags);

    py::object dataset;
    // Only an AttributeError is caught and logged with its traceback, and the step then returns
    // None. Other errors propagate.
    try {
        dataset = pipeline.attr("store").attr("dataset");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        log_error_with_traceback(log, "There is no dataset available for the baseline pipeline", e);
        return py::none();
    }

    py::object model;
    try {
        model = pipeline.attr("get_model")();
        // An unfitted model is fitted on the training rows. An AttributeError anywhere in this
        // block, including inside fit, is logged as a missing model.
        if (!truthy(model.attr("model_fitted"))) {
            log_info_line(log, "Fitting model on the baseline pipeline dataset");
            model.attr("fit")(dataset.attr("x_train"), dataset.attr("y_train"));
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        log_error_with_traceback(log, "There is no model available for the baseline pipeline", e);
        return py::none();
    }

    py::object predi = model.attr("predict")(dataset.attr("x_valid"));
    py::object bias_params = pipeline.attr("store").attr("bias_params");
    std::vector<std::pair<const char*, py::object>> figures =
        false_negative_figures(predi, dataset.attr("y_valid"), dataset.attr("protected_valid"), bias_params);
    // A data pipeline is the baseline, so every decrease figure is 0.
    figures.insert(figures.end(), {
        {"decrease_in_diff_priv_unpriv_due_mislabel", py::int_(0)},
        {"decrease_in_nr_customers_mislabeled_due_bias", py::int_(0)},
        {"percentage_capture_additional_good_customers", py::int_(0)},
    });

    // kpis is read from the store again before the figures are written.
    kpis = pipeline.attr("store").attr("kpis");
    for (auto& [key, value] : figures) kpis[key] = value;

    // The project receives the figures together with the pipeline's id and name and zero issue
    // counts.
    py::dict data_pipeline_kpis;
    data_pipeline_kpis["pipeline_id"] = pipeline.attr("id");
    data_pipeline_kpis["pipeline_name"] = pipeline.attr("name");
    data_pipeline_kpis["nr_issues_tested"] = 0;
    data_pipeline_kpis["nr_issues_found"] = 0;
    for (auto& [key, value] : figures) data_pipeline_kpis[key] = value;

    // The project gets the tags themselves, while the store's types_pipeline_run holds
    // distinct(tags).
    pipeline.attr("project").attr("update_kpis")(py::arg("nr_pipelines_run") = 1,
                                                 py::arg("types_pipeline_run") = tags,
                                                 py::arg("data_pipeline_kpis") = data_pipeline_kpis);
    return py::none();
}

// ---------------------------------------------------------------------------------------
// BinningStep

py::tuple column_index(py::ssize_t i) {
    // (slice(None), i) is the index arr[:, i], column i of every row, for NumPy and other objects
    // indexed the same way.
    return py::make_tuple(py::reinterpret_steal<py::object>(PySlice_New(nullptr, nullptr, nullptr)), i);
}

// The fractions as a list of doubles when NumPy would take them as a 1-D float64 array of
// valid fractions; otherwise the thresholds are left to NumPy (which also reports the errors).
std::optional<std::vector<double>> native_fractions(py::handle binning_quantiles) {
    // asanyarray decides the dtype. An all-integer list such as [0, 1] becomes an integer array
    // and returns nullopt. The default list, an int 0 followed by floats, becomes float64.
    py::object q = np().attr("asanyarray")(binning_quantiles);
    auto arr = as_ndarray(q);
    if (!arr || arr->ndim() != 1 || elem_of(*arr) != Elem::F64) return std::nullopt;
    std::vector<double> out(static_cast<size_t>(arr->shape(0)));
    auto view = arr->unchecked<double, 1>();
    for (py::ssize_t j = 0; j < arr->shape(0); ++j) {
        double v = view(j);
        // The negated test also rejects NaN, which fails both comparisons.
        if (!(v >= 0.0 && v <= 1.0)) return std::nullopt;
        out[static_cast<size_t>(j)] = v;
    }
    return out;
}

// Wraps one feature array. It is read natively only when it is a 2-D, stride-aligned float64 or
// int64 array (int32 is excluded). rows() is valid only when native() holds.
struct FeatureArray {
    py::object obj;
    std::optional<py::array> arr;  // set when the array is read natively
    Elem elem = Elem::OTHER;

    explicit FeatureArray(py::object o) : obj(std::move(o)) {
        auto a = as_ndarray(obj);
        if (a && a->ndim() == 2 && strides_aligned(*a)) {
            Elem e = elem_of(*a);
            if (e == Elem::F64 || e == Elem::I64) {
                arr = *a;
                elem = e;
            }
        }
    }
    bool native() const { return arr.has_value(); }
    py::ssize_t rows() const { return arr->shape(0); }

    // Integer columns cannot hold NaN. Arrays that are not native are checked with pandas.isna on
    // arr[:, i].
    bool column_has_nan(py::ssize_t i) const {
        if (native()) {
            if (elem != Elem::F64) return false;
            auto v = column_view<double>(*arr, i);
            if (v.size >= core::GIL_RELEASE_THRESHOLD) {
                py::gil_scoped_release release;
                return core::has_nan(v);
            }
            return core::has_nan(v);
        }
        return truthy(pd().attr("isna")(obj[column_index(i)]).attr("any")());
    }
};

// Reads np.shape, so lists and DataFrames work too. A 1-D input counts as one column and a scalar
// as none.
py::ssize_t column_count(py::handle arr) {
    py::tuple shape = np().attr("shape")(arr);
    if (shape.size() < 2) return shape.size() == 1 ? 1 : 0;
    return shape[1].cast<py::ssize_t>();
}

// Copies column i of `src` into column i of the float64 array `dst`.
void copy_column(const FeatureArray& src, py::array& dst, py::ssize_t i) {
    if (!src.native()) {
        dst[column_index(i)] = src.obj[column_index(i)];
        return;
    }
    double* out = static_cast<double*>(dst.mutable_data()) + i;
    const py::ssize_t stride = dst.shape(1);
    const py::ssize_t n = src.rows();
    if (src.elem == Elem::F64) {
        auto v = column_view<double>(*src.arr, i);
        for (py::ssize_t r = 0; r < n; ++r) out[r * stride] = v[r];
    } else {
        auto v = column_view<std::int64_t>(*src.arr, i);
        for (py::ssize_t r = 0; r < n; ++r) out[r * stride] = static_cast<double>(v[r]);
    }
}

struct Thresholds {
    py::object obj;             // what goes into feature_thresholds
    std::vector<double> values; // the same, when they can be used natively
    bool native = false;
    int direction = 1;
};

// Computes the thresholds of one continuous column from the training rows only. They are computed
// natively when the column is native, the fractions are valid and there is at least one row;
// otherwise np.quantile over axis 0 is used.
Thresholds column_thresholds(const FeatureArray& train, py::ssize_t i, py::handle binning_quantiles,
                             const std::optional<std::vector<double>>& fractions) {
    Thresholds t;
    if (train.native() && fractions && train.rows() > 0) {
        size_t nq = fractions->size();
        py::array_t<double> out(static_cast<py::ssize_t>(nq));
        double* o = out.mutable_data();
        auto run = [&] {
            if (train.elem == Elem::F64)
                core::quantiles_linear(column_view<double>(*train.arr, i), fractions->data(), nq, o);
            else
                core::quantiles_linear(column_view<std::int64_t>(*train.arr, i), fractions->data(), nq, o);
        };
        if (train.rows() >= core::GIL_RELEASE_THRESHOLD) {
            py::gil_scoped_release release;
            run();
        } else {
            run();
        }
        // The native result is itself a 1-D float64 array, so it always passes the check below. A
        // NumPy result passes only if it is 1-D, float64 and free of NaN.
        t.obj = out;
    } else {
        t.obj = np().attr("quantile")(train.obj[column_index(i)], binning_quantiles, py::arg("axis") = 0);
    }
    // Thresholds are used natively when they are a 1-D float64 array without NaN.
    auto arr = as_ndarray(t.obj);
    if (arr && arr->ndim() == 1 && elem_of(*arr) == Elem::F64) {
        auto view = arr->unchecked<double, 1>();
        t.values.resize(static_cast<size_t>(arr->shape(0)));
        bool any_nan = false;
        for (py::ssize_t j = 0; j < arr->shape(0); ++j) {
            t.values[static_cast<size_t>(j)] = view(j);
            any_nan = any_nan || std::isnan(view(j));
        }
        t.native = !any_nan;
    }
    // Native binning needs to know whether the thresholds rise or fall. Thresholds that do neither
    // raise ValueError before any row is binned, as np.digitize does for such bins.
    if (t.native) {
        t.direction = core::monotonicity(t.values.data(), t.values.size());
        if (t.direction == 0) raise_value_error("bins must be monotonically increasing or decreasing");
    }
    return t;
}

// Writes the bin numbers of column i of `src` into column i of the float64 array `dst`.
void bin_column(const FeatureArray& src, const Thresholds& t, py::array& dst, py::ssize_t i) {
    // Bin number as np.digitize with right=True gives it: for rising thresholds [1, 5, 9], 0 gives
    // 0, 5 gives 1, 6 gives 2 and 10 gives 3. Either side being non-native sends the column
    // through NumPy.
    if (!src.native() || !t.native) {
        dst[column_index(i)] = np().attr("digitize")(src.obj[column_index(i)], t.obj, py::arg("right") = true);
        return;
    }
    double* out = static_cast<double*>(dst.mutable_data()) + i;
    const py::ssize_t stride = dst.shape(1);
    auto run = [&] {
        if (src.elem == Elem::F64)
            core::digitize_right(column_view<double>(*src.arr, i), t.values.data(), t.values.size(), t.direction, out,
                                 stride);
        else
            core::digitize_right(column_view<std::int64_t>(*src.arr, i), t.values.data(), t.values.size(),
                                 t.direction, out, stride);
    };
    if (src.rows() >= core::GIL_RELEASE_THRESHOLD) {
        py::gil_scoped_release release;
        run();
    } else {
        run();
    }
}

// Builds float64 copies of x_train and x_valid in which each continuous column is replaced by its
// bin numbers. It stores the new dataset as store.binned_dataset and the thresholds per feature as
// store.feature_thresholds.
py::object binning_execute(Bound& a) {
    py::object self = a["self"], log = a["log"], pipeline = a["pipeline"];
    py::object source = pipeline.attr("store").attr("dataset");
    py::object x_train = source.attr("x_train"), x_valid = source.attr("x_valid");
    py::object np_empty = np().attr("empty");
    py::array binned_x_train = np_empty(np().attr("shape")(x_train), py::arg("dtype") = np().attr("float64"));
    py::array binned_x_valid = np_empty(np().attr("shape")(x_valid), py::arg("dtype") = np().attr("float64"));

    py::object col = source.attr("col");
    py::object all_cols = col["features_col"];
    py::object cont_cols = col["cont_col"];
    py::dict feature_thresholds;

    // With cont_col None, the step returns before anything is written to the store.
    if (cont_cols.is_none()) {
        log_info_line(log, "Nothing to bin, all columns have continuous data");
        return py::none();
    }

    py::ssize_t n_names = py::len(all_cols);
    py::ssize_t n_train = column_count(x_train), n_valid = column_count(x_valid);
    // Columns are matched to feature names by position, so every count must agree before any
    // column is touched.
    if (n_names != n_train || n_names != n_valid) {
        raise_value_error("Cannot bin the dataset: col['features_col'] names " + std::to_string(n_names) +
                          " features, but x_train has " + std::to_string(n_train) + " and x_valid has " +
                          std::to_string(n_valid) + " columns");
    }

    FeatureArray train(x_train), valid(x_valid);
    py::object binning_quantiles = self.attr("binning_quantiles");
    std::optional<std::vector<double>> fractions;
    bool fractions_checked = false;

    py::ssize_t i = 0;
    for (py::handle feature_name : all_cols) {
        // Columns that are not continuous are copied unchanged, converted to float64.
        if (!contains(cont_cols, feature_name)) {
            copy_column(train, binned_x_train, i);
            copy_column(valid, binned_x_valid, i);
        } else {
            // Both the training and the validation column are checked before any thresholds are
            // computed for that feature.
            if (train.column_has_nan(i) || valid.column_has_nan(i))
                raise_value_error("Cannot bin the continuous column '" + str(feature_name) + "'" +
                                  ": it holds missing values (NaN)");
            // The fractions are converted at most once, and only when some column is continuous.
            if (!fractions_checked) {
                fractions = native_fractions(binning_quantiles);
                fractions_checked = true;
            }
            // Thresholds come from the training column alone and are applied to the validation
            // column as well, so both sets share the same bins.
            Thresholds t = column_thresholds(train, i, binning_quantiles, fractions);
            feature_thresholds[feature_name] = t.obj;
            bin_column(train, t, binned_x_train, i);
            bin_column(valid, t, binned_x_valid, i);
        }
        ++i;
    }

    // The binned dataset continues the source's history; its name is None.
    py::object binned_dataset =
        mod_attr("make_binned_dataset")(source, binned_x_train, source.attr("y_train"), source.attr("protected_train"),
                                        binned_x_valid, source.attr("y_valid"), source.attr("protected_valid"),
                                        source.attr("col"), py::none());
    py::setattr(pipeline.attr("store"), "binned_dataset", binned_dataset);
    py::setattr(pipeline.attr("store"), "feature_thresholds", feature_thresholds);
    return py::none();
}

// Builds a new Dataset from derived arrays; its history continues the parent's.
py::object derived_dataset(Bound& a, const char* suffix) {
    // suffix is "r" or "b", matching the parameter names from derived_dataset_params; for example
    // arg("x_train_") reads x_train_r.
    auto arg = [&](const char* base) { return a[(std::string(base) + suffix).c_str()]; };
    py::object parent = a["parent_dataset"];
    // parent_dataset must offer history, which is the only thing read from it.
    check_kind(parent, "parent_dataset", "a Dataset with a history", {"history"}, PyExc_AttributeError);
    check_dataset_parts(arg("x_train_"), arg("y_train_"), arg("protected_train_"), arg("x_valid_"), arg("y_valid_"),
                        arg("protected_valid_"), a["col"], std::string("_") + suffix);
    return mod_attr("Dataset")(py::arg("x_train") = arg("x_train_"), py::arg("y_train") = arg("y_train_"),
                               py::arg("protected_train") = arg("protected_train_"),
                               py::arg("x_valid") = arg("x_valid_"), py::arg("y_valid") = arg("y_valid_"),
                               py::arg("protected_valid") = arg("protected_valid_"), py::arg("col") = a["col"],
                               py::arg("history") = a["parent_dataset"].attr("history"),
                               py::arg("name") = a["name"]);
}

// 'r' gives the parameters of make_repaired_dataset; any other letter gives the "_b" names of
// make_binned_dataset.
std::vector<Param> derived_dataset_params(char s) {
    if (s == 'r')
        return {Param("parent_dataset"), Param("x_train_r"), Param("y_train_r"), Param("protected_train_r"),
                Param("x_valid_r"), Param("y_valid_r"), Param("protected_valid_r"), Param("col"), Param("name")};
    return {Param("parent_dataset"), Param("x_train_b"), Param("y_train_b"), Param("protected_train_b"),
            Param("x_valid_b"), Param("y_valid_b"), Param("protected_valid_b"), Param("col"), Param("name")};
}

// ---------------------------------------------------------------------------------------
// Module imports

void bind_import(py::module_& m, const char* name, py::handle value) { m.attr(name) = value; }

}  // namespace

// For each metric, computed gets metric(...) itself, protected_ gets metric_protected(metric=...,
// ...) and diff gets metric_diff(metric=..., ...). Some names are left out of each list. With
// [accuracy, equal_opportunity], computed holds accuracy only, protected_ holds both and diff
// holds equal_opportunity only. Each metric needs a __name__.
MetricLists metric_lists(py::handle metrics, py::handle pred, py::handle label, py::handle protected_,
                         py::handle data, const std::function<py::object()>& bias_params) {
    auto call = [&](py::handle fn, py::handle metric) -> py::object {
        py::dict kw;
        if (metric) kw["metric"] = metric;
        kw["pred"] = pred;
        kw["label"] = label;
        kw["protected"] = protected_;
        kw["data"] = data;
        // bias_params is read again for every call, and its four label attributes are passed as
        // keywords.
        py::object bp = bias_params();
        kw["positive_outcome_label"] = bp.attr("positive_outcome_label");
        kw["negative_outcome_label"] = bp.attr("negative_outcome_label");
        kw["privileged"] = bp.attr("privileged");
        kw["unprivileged"] = bp.attr("unprivileged");
        return fn(**kw);
    };

    MetricLists out;
    for (py::handle metric : metrics) {
        if (!equals_any(metric.attr("__name__"), {"equal_opportunity", "equal_odds_tpr", "equal_odds_tnr"}))
            out.computed.append(call(metric, py::handle()));
        if (!equals_any(metric.attr("__name__"), {"individual_fairness_cf"}))
            out.protected_.append(call(mod_attr("metric_protected"), metric));
        if (!equals_any(metric.attr("__name__"),
                        {"accuracy", "true_pos_rate", "true_neg_rate", "individual_fairness_cf"}))
            out.diff.append(call(mod_attr("metric_diff"), metric));
    }
    return out;
}

// Trace: with 10 of 100 privileged positives missed (10%) and 30 of 120 unprivileged missed (25%),
// diff is 15, nr_mislabeled is 30 * 15 / 100 = 4.5 and gain is 100 * 4.5 / 120 = 3.75. The two
// percentages are never clamped, and either can be NaN.
std::vector<std::pair<const char*, py::object>> false_negative_figures(py::handle pred, py::handle y_valid,
                                                                       py::handle protected_valid,
                                                                       py::handle bias_params) {
    core::FalseNegativeCounts c = count_false_negatives(pred, y_valid, protected_valid, bias_params);
    double pct_priv = percentage(c.mislabeled_privileged_fn, c.actual_positive_privileged);
    double pct_unpriv = percentage(c.mislabeled_unprivileged_fn, c.actual_positive_unprivileged);
    double diff = pct_unpriv - pct_priv;
    double nr_mislabeled = (static_cast<double>(c.mislabeled_unprivileged_fn) * diff) / 100.0;
    double gain = c.actual_positive_unprivileged == 0
                      ? NaN
                      : (100.0 * nr_mislabeled) / static_cast<double>(c.actual_positive_unprivileged);
    return {
        {"percentage_fn_privileged", py::float_(pct_priv)},
        {"percentage_fn_unprivileged", py::float_(pct_unpriv)},
        {"diff_priv_unpriv_due_mislabel", clamped(diff)},
        {"nr_customers_mislabeled_due_bias", clamped(nr_mislabeled)},
        {"additional_good_customers_potential_gain", clamped(gain)},
    };
}

namespace {

// The module's imports, in order; each is also a name of the module.
void bind_imports(py::module_& m) {
    // Binds the names the module offers as its own; mod_attr and the step bodies look these names
    // up on the module.
    bind_import(m, "Logger", attr_cached("logging", "Logger"));
    bind_import(m, "Callable", attr_cached("typing", "Callable"));
    bind_import(m, "List", attr_cached("typing", "List"));
    bind_import(m, "np", np());
    bind_import(m, "KMeans", attr_cached("sklearn.cluster", "KMeans"));
    bind_import(m, "entropy", attr_cached("scipy.stats", "entropy"));
    bind_import(m, "NearestNeighbors", attr_cached("sklearn.neighbors", "NearestNeighbors"));
    bind_import(m, "StandardScaler", attr_cached("sklearn.preprocessing", "StandardScaler"));
    bind_import(m, "pd", pd());
    // Imports a module and binds each listed attribute under the same name.
    auto import_from = [&](const char* module, std::initializer_list<const char*> names) {
        py::module_ src = require_module(module);
        for (const char* n : names) bind_import(m, n, src.attr(n));
    };
    import_from("quelvo_core.metrics",
                {"accuracy", "metric_diff", "metric_protected", "predictions_changed", "true_pos_rate"});
    import_from("quelvo_core.model", {"Model"});
    bind_import(m, "Step", require_module("quelvo_core.pipeline").attr("Step"));
    import_from("quelvo_core.dataset", {"Dataset"});
    import_from("quelvo_core.utils", {"flag_biased_groups", "split_dataset"});
    import_from("quelvo_core.decisiontree",
                {"SkewIssueDecisionTree", "ProxyIssueDecisionTree", "CorrelationIssueDecisionTree"});
}

void define_fit_model_step(const StepClass& sc) {
    // refit defaults to true, so every run refits unless the step was built with refit=False.
    sc.define("FitModelStep", "Step for training the model", {Param("x"), Param("y"), Param("refit", true)},
              [](Bound& a) {
                  check_rows_of_one_set(a, {"x", "y"});
                  keep(a, {"x", "y", "refit"});
              },
              true, fit_model_execute);
}

void define_calculate_metrics_step(const StepClass& sc) {
    // The constructor arguments x, pred, label, protected and bias_params all default to None.
    sc.define("CalculateMetricsStep", CALCULATE_METRICS_DOC,
              {Param("x", none()), Param("pred", none()), Param("label", none()), Param("protected", none()),
               Param("bias_params", none()),
               // one list shared by every step built without metrics, as a Python default is
               Param("metrics", Default::shared([] {
                         // The shared list holds the true_pos_rate function itself.
                         py::list l;
                         l.append(TRUE_POS_RATE.make());
                         return py::object(l);
                     }))},
              [](Bound& a) {
                  py::object metrics = a["metrics"];
                  // None skips the callables check and is kept as given.
                  if (!metrics.is_none()) check_callables(metrics, "metrics", "a list of metric functions");  // None is kept
                  check_rows_of_one_set(a, {"x", "pred", "label", "protected"});
                  py::handle params = a["bias_params"];  // None fails the run, at the first metric
                  if (!params.is_none())
                      check_kind(params, "bias_params", "a BiasParams",
                                 {"privileged", "unprivileged", "positive_outcome_label", "negative_outcome_label"});
                  keep(a, {"metrics", "x", "pred", "label", "protected", "bias_params"});
              },
              true, calculate_metrics_execute);
}

void define_get_group_label_step(const StepClass& sc) {
    // execute takes no extra keywords; the three settings are checked together by
    // check_group_settings.
    sc.define("GetGroupLabelStep", "Step for generating cluster labels",
              {Param("nr_groups", none()), Param("cluster_labels", none()), Param("group_def", none())},
              [](Bound& a) {
                  segment_steps::check_group_settings(a["nr_groups"], a["cluster_labels"], a["group_def"]);
                  keep(a, {"nr_groups", "cluster_labels", "group_def"});
              },
              false, segment_steps::execute_get_group_label);
}

void define_generate_cluster_labels(py::module_& m) {
    // nr_groups can come only from the extra keywords; when it is given it must be at least 1. A
    // seed of None skips the check and is handed to KMeans as random_state.
    def(m, "generate_cluster_labels", Signature("generate_cluster_labels", {Param("data"), Param("seed", 2)}, false, true),
        [](Bound& a) -> py::object {
            py::object nr_groups = py::none();
            if (a.var_kwargs.contains("nr_groups")) nr_groups = a.var_kwargs["nr_groups"];
            if (!nr_groups.is_none()) check_whole_number(nr_groups, "nr_groups", 1);
            if (!a["seed"].is_none()) check_seed(a["seed"], "seed");
            py::object n_clusters = nr_groups.is_none() ? py::object(py::int_(10)) : nr_groups;
            py::object kmeans = mod_attr("KMeans")(py::arg("n_clusters") = n_clusters, py::arg("random_state") = a["seed"]);
            // fit returns the estimator, whose labels_ are turned into an ndarray.
            return np().attr("asarray")(kmeans.attr("fit")(a["data"]).attr("labels_"));
        },
        "Cluster the rows of a table with k-means.\n\n"
        ":param data: the rows, a 2-D array or a DataFrame\n"
        ":param seed: the random_state of the clustering\n"
        ":param kwargs: nr_groups, the number of clusters (None or absent: 10); other keywords are ignored\n"
        ":return: a NumPy array with the cluster number of each row\n");
}

void define_fit_segment_step(const StepClass& sc) {
    // Unlike keep, this constructor stores its own fit_metrics default: a new [accuracy] list
    // whenever given() reports the argument absent.
    sc.define("FitSegmentStep",
              "Fit a model to every segment of the training dataset.\n\n"
              "    :param model: the Model fitted to every segment\n"
              "    :param fit_metrics: metrics computed for each segment to judge how well the model fits it\n"
              "    :param bias_metric: one metric that encodes a fairness definition; the segments are ranked\n"
              "        for bias by it\n"
              "    :param train_model_segment: True: the model is trained on each segment; False: it is trained\n"
              "        on the whole training dataset and not retrained for every segment\n"
              "    ",
              {Param("model"), Param("fit_metrics", none()), Param("bias_metric", TRUE_POS_RATE),
               Param("train_model_segment", false)},
              [](Bound& a) {
                  py::object self = a["self"];
                  check_model(a["model"], "model");
                  py::object fit_metrics = a["fit_metrics"];
                  if (!pipeline_args::given(fit_metrics)) {
                      py::list l;
                      l.append(mod_attr("accuracy"));
                      fit_metrics = l;
                  }
                  check_callables(fit_metrics, "fit_metrics", "a list of metric functions");
                  check_callable(a["bias_metric"], "bias_metric", "a metric function");
                  py::setattr(self, "model", a["model"]);
                  py::setattr(self, "fit_metrics", fit_metrics);
                  py::setattr(self, "bias_metric", a["bias_metric"]);
                  py::setattr(self, "train_model_segment", a["train_model_segment"]);
              },
              false, segment_steps::execute_fit_segment);
}

void define_rank_biased_segments_step(const StepClass& sc) {
    // The cutoff defaults to 0.4 and must pass check_flag_cutoff.
    sc.define("RankBiasedSegmentsStep", RANK_BIASED_SEGMENTS_DOC, {Param("cutoff", 0.4)},
              [](Bound& a) {
                  check_flag_cutoff(a["cutoff"], "cutoff");  // as flag_biased_groups takes it
                  keep(a, {"cutoff"});
              },
              true, segment_steps::execute_rank_biased_segments);
}

void define_resample_biased_segments_step(const StepClass& sc) {
    // The resample steps store ratio_resample and feature_list without checking them.
    sc.define("ResampleBiasedSegmentsStep",
              "Equalise the rows with positive and negative outcome of the privileged and unprivileged groups\n"
              "    of the segments named in feature_list, or else of the store's biased_segment_labels.\n\n"
              "    :param ratio_resample: int; how many rows the resampled data has, as a balance between the largest\n"
              "        and the smallest group counts (1: as many as the largest group)\n"
              "    :param feature_list: segment names, each resampled through its mask in the store's\n"
              "        segment_labels\n"
              "    ",
              {Param("ratio_resample", 1), Param("feature_list", none())},
              [](Bound& a) { keep(a, {"ratio_resample", "feature_list"}); }, true,
              resample_steps::execute_biased);
}

void define_resample_unbiased_segments_step(const StepClass& sc) {
    sc.define("ResampleUnbiasedSegmentsStep",
              "Equalise the rows with positive and negative outcome of the privileged and unprivileged groups\n"
              "    of the segments named in feature_list, or else of the segments that are not in the store's\n"
              "    biased_segment_labels, that is the groups not identified as biased.\n\n"
              "    :param ratio_resample: int; how many rows the resampled data has, as a balance between the largest\n"
              "        and the smallest group counts (1: as many as the largest group)\n"
              "    :param feature_list: segment names, each resampled through its mask in the store's\n"
              "        segment_labels\n"
              "    ",
              {Param("ratio_resample", 1), Param("feature_list", none())},
              [](Bound& a) { keep(a, {"ratio_resample", "feature_list"}); }, true,
              resample_steps::execute_unbiased);
}

void define_resample_functions(py::module_& m) {
    // The docstring is the public contract of resample_steps::resample_group.
    def(m, "resample_group",
        Signature("resample_group", {Param("data"), Param("label"), Param("protected"), Param("positive_outcome"),
                                     Param("negative_outcome"), Param("privileged"), Param("unprivileged"),
                                     Param("ratio"), Param("random_seed")}),
        resample_steps::resample_group,
        "Balance the training rows of one segment: within each outcome, the unprivileged and the\n"
        "privileged rows are drawn (with replacement, by a generator seeded with random_seed) to one\n"
        "common count between the smaller and the larger of the two.\n\n"
        ":param data: the feature rows of the segment, a 2-D NumPy array\n"
        ":param label: the label of each row, a NumPy array\n"
        ":param protected: the protected attribute of each row, a NumPy array\n"
        ":param positive_outcome: the label value of the favourable outcome\n"
        ":param negative_outcome: the label value of the unfavourable outcome\n"
        ":param privileged: the protected value of the privileged group\n"
        ":param unprivileged: the protected value of the unprivileged group\n"
        ":param ratio: where the common count lies: 0 at the smaller count, 1 at the larger\n"
        ":param random_seed: the seed of the draws; the same arguments always give the same rows\n"
        ":return: (data, label, protected, samples): the new rows (unprivileged positive, privileged\n"
        "    positive, unprivileged negative, privileged negative), and the four arrays of the positions\n"
        "    drawn from each of those cells\n");
    // The repaired dataset is built by derived_dataset from the "_r" arguments.
    def(m, "make_repaired_dataset", Signature("make_repaired_dataset", derived_dataset_params('r')),
        [](Bound& a) { return derived_dataset(a, "r"); },
        "Make the Dataset of a repair: the repaired training rows with validation rows, whose history\n"
        "continues the parent's.\n\n"
        ":param parent_dataset: the dataset the repair was made from; only its history is read\n"
        ":param x_train_r, y_train_r, protected_train_r: the repaired training features, labels and\n"
        "    protected values\n"
        ":param x_valid_r, y_valid_r, protected_valid_r: the validation features, labels and protected\n"
        "    values\n"
        ":param col: the column dict (features_col, cat_col, cont_col)\n"
        ":param name: the name of the new dataset\n"
        ":return: the new Dataset\n");
}

void define_resample_custom_segments_step(const StepClass& sc) {
    sc.define("ResampleCustomSegmentsStep",
              "Equalise the rows with positive and negative outcome of the privileged and unprivileged groups\n"
              "    of segments defined by the user.\n\n"
              "    :param ratio_resample: int; how many rows the resampled data has, as a balance between the largest\n"
              "        and the smallest group counts (1: as many as the largest group)\n"
              "    :param segment_masks: dict whose key is any name of a mask and whose value is a boolean array,\n"
              "        of the length of the dataset's x_train, that defines the members of the group\n"
              "    ",
              {Param("ratio_resample", 1), Param("segment_masks", none())},
              [](Bound& a) { keep(a, {"ratio_resample", "segment_masks"}); }, true,
              resample_steps::execute_custom);
}

void define_fit_repaired_model_step(const StepClass& sc) {
    // Settings are stored without checks; refit defaults to true.
    sc.define("FitRepairedModelStep", "Fit the model to a repaired dataset in the pipeline store.",
              {Param("repaired_dataset_index", none()), Param("repaired_dataset_id", none()), Param("refit", true)},
              [](Bound& a) { keep(a, {"refit", "repaired_dataset_index", "repaired_dataset_id"}); }, true,
              debias_steps::execute_fit_repaired_model);
}

void define_calculate_repaired_metrics_step(const StepClass& sc) {
    sc.define("CalculateRepairedMetricsStep", CALCULATE_REPAIRED_METRICS_DOC,
              {Param("repaired_dataset_index", none()), Param("repaired_dataset_id", none()), Param("pred", none()),
               Param("step_metrics", none())},
              [](Bound& a) { keep(a, {"step_metrics", "pred", "repaired_dataset_index", "repaired_dataset_id"}); },
              true, debias_steps::execute_calculate_repaired_metrics);
}

void define_pipeline_change_stats_step(const StepClass& sc) {
    // Any falsy metrics, None or an empty list, is replaced by a new [predictions_changed] list
    // for each step, unlike the single list that CalculateMetricsStep shares.
    sc.define("CalculatePipelineChangeStatsStep",
              "Summarize changes in predictions for the validation dataset between a baseline_pipeline and a "
              "pipeline with a repaired dataset.",
              {Param("baseline_pipeline", none()), Param("metrics", none())},
              [](Bound& a) {
                  py::object self = a["self"];
                  py::object metrics = a["metrics"];
                  if (!truthy(metrics)) {
                      py::list l;
                      l.append(mod_attr("predictions_changed"));
                      metrics = l;
                  }
                  py::setattr(self, "metrics", metrics);
                  py::setattr(self, "baseline_pipeline", a["baseline_pipeline"]);
              },
              true, debias_steps::execute_pipeline_change_stats);
}

void define_binning_step(const StepClass& sc) {
    // When no quantiles are given, ten fractions are used: 0 and 0.1 through 0.9. Every fraction,
    // given or default, must be a number in [0, 1].
    sc.define("BinningStep",
              "Bin the dataset.\n\n"
              "    :param binning_quantiles: how the features are binned; default 10\n"
              "    ",
              {Param("binning_quantiles", none())},
              [](Bound& a) {
                  py::object q = a["binning_quantiles"];
                  if (!pipeline_args::given(q)) {
                      py::list l;
                      l.append(py::int_(0));
                      for (double v : {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9}) l.append(py::float_(v));
                      q = l;
                  }
                  check_collection(q, "binning_quantiles", "a list of quantile fractions in [0, 1]");
                  for (py::handle f : q) check_number(f, "binning_quantiles", 0, 1);
                  py::setattr(a["self"], "binning_quantiles", q);
              },
              false, binning_execute);
}

void define_make_binned_dataset(py::module_& m) {
    def(m, "make_binned_dataset", Signature("make_binned_dataset", derived_dataset_params('b')),
        [](Bound& a) { return derived_dataset(a, "b"); }, " create a binned dataset");
}

void define_nearest_neighbors_step(const StepClass& sc) {
    // n_neighbors must be a whole number of at least 1, and it is stored as nr_neighbors rather
    // than n_neighbors.
    sc.define("NearestNeighborsStep",
              "Compute the nearest neighbours for the pipeline's dataset and write to the store a dict of the\n"
              "    indexes of the nearest neighbours and their distances, under the keys indxs and distances;\n"
              "    a wrapper of scikit-learn's NearestNeighbors.\n\n"
              "    :param n_neighbors: the smallest number of neighbours worth analysing, default 10; raise it when\n"
              "        optimising results\n"
              "    :param scale_data: scale the data with StandardScaler first (the default)\n"
              "    ",
              {Param("n_neighbors", 10), Param("scale_data", true)},
              [](Bound& a) {
                  py::object self = a["self"];
                  check_whole_number(a["n_neighbors"], "n_neighbors", 1);
                  py::setattr(self, "nr_neighbors", a["n_neighbors"]);
                  py::setattr(self, "scale_data", a["scale_data"]);
              },
              false, segment_steps::execute_nearest_neighbors);
}

void define_profiler_step(const StepClass& sc) {
    // The two thresholds accept any number but NaN, and group_threshold any whole number.
    sc.define("ProfilerStep",
              "Compute entropy and relative entropy for every segment and feature on the training dataset, the\n"
              "    features binned beforehand, and a descriptive metric (by default the average, np.mean) with an\n"
              "    index against it.\n\n"
              "    :param descriptive_metric: the statistic compared between a segment and the whole column\n"
              "    :param index_threshold: the percentage difference in averages that is significant enough to note\n"
              "    :param limited_features_threshold: how big the difference of equal opportunity between the\n"
              "        demographic groups must be to matter\n"
              "    :param group_threshold: the smallest segment, in rows, that is reported\n\n"
              "    Writes to the store the profile tables, their JSON texts and the top five of the profile.\n"
              "    ",
              {Param("descriptive_metric", NP_MEAN), Param("index_threshold", 20),
               Param("limited_features_threshold", 0.2), Param("group_threshold", 1000)},
              [](Bound& a) {
                  check_callable(a["descriptive_metric"], "descriptive_metric", "a statistic of a column, such as np.mean");
                  check_issue_thresholds(a, {"index_threshold", "limited_features_threshold"});
                  check_row_count(a, "group_threshold");
                  keep(a, {"descriptive_metric", "index_threshold", "limited_features_threshold", "group_threshold"});
              },
              false, issue_steps::execute_profiler);
}

void define_protected_stats_step(const StepClass& sc) {
    // Six settings are checked and kept; group_threshold is a row count and the other five are
    // issue thresholds.
    sc.define("ProtectedStatsStep", issue_steps::PROTECTED_STATS_DOC,
              {Param("sampling_threshold", 80), Param("skew_threshold", 0.2), Param("limited_features_threshold", 0.2),
               Param("correlation_threshold", 0.2), Param("proxy_threshold", 0.5), Param("group_threshold", 1000)},
              [](Bound& a) {
                  check_issue_thresholds(a, {"sampling_threshold", "skew_threshold", "correlation_threshold",
                                             "proxy_threshold", "limited_features_threshold"});
                  check_row_count(a, "group_threshold");
                  keep(a, {"group_threshold", "sampling_threshold", "skew_threshold", "correlation_threshold",
                           "proxy_threshold", "limited_features_threshold"});
              },
              false, issue_steps::execute_protected_stats);
}

void define_data_pipeline_kpis_step(const StepClass& sc) {
    // The constructor takes no setting and only labels the step with its type.
    sc.define("DataPipelineKPIsStep", DATA_KPIS_DOC, {}, [](Bound& a) { py::setattr(a["self"], "type", py::str("data pipeline")); },
              false, data_kpis_execute);
}

void define_debias_pipeline_kpis_step(const StepClass& sc) {
    sc.define("DebiasPipelineKPIsStep", DEBIAS_KPIS_DOC, {},
              [](Bound& a) { py::setattr(a["self"], "type", py::str("debias pipeline")); }, false,
              debias_steps::execute_debias_kpis);
}

// The settings and constructor that the two leakage steps share.
std::vector<Param> leakage_params() {
    // Both leakage steps receive a fresh list of the same defaults.
    return {Param("issue_metric", NP_CORRCOEF), Param("issue_threshold", 0.9), Param("group_threshold", 1000)};
}

// issue_metric must be callable, issue_threshold any number but NaN, and group_threshold a whole
// number.
void leakage_init(Bound& a) {
    check_callable(a["issue_metric"], "issue_metric", "a function of two columns whose result [0][1] is their measure, such as "
                                                      "np.corrcoef");
    check_issue_thresholds(a, {"issue_threshold"});
    check_row_count(a, "group_threshold");
    keep(a, {"group_threshold", "issue_threshold", "issue_metric"});
}

void define_target_leakage_step(const StepClass& sc) {
    sc.define("TargetLeakageStep", issue_steps::TARGET_LEAKAGE_DOC, leakage_params(), leakage_init, false,
              issue_steps::execute_target_leakage);
}

void define_demographic_leakage_step(const StepClass& sc) {
    sc.define("DemographicLeakageStep", issue_steps::DEMOGRAPHIC_LEAKAGE_DOC, leakage_params(), leakage_init, false,
              issue_steps::execute_demographic_leakage);
}

void define_tree_segment_label_step(const StepClass& sc) {
    // The tree step's thresholds are issue thresholds; group_threshold is a row count and
    // max_tree_depth a whole number.
    sc.define("GetTreeSegmentLabelStep", "Step for generating cluster labels",
              {Param("proxy_threshold", 0.5), Param("skew_threshold", 0.2), Param("correlation_threshold", 0.2),
               Param("group_threshold", 1000), Param("max_tree_depth", 5)},
              [](Bound& a) {
                  check_issue_thresholds(a, {"proxy_threshold", "skew_threshold", "correlation_threshold"});
                  check_row_count(a, "group_threshold");
                  check_whole_number(a["max_tree_depth"], "max_tree_depth");  // 0 or below: no depth limit
                  keep(a, {"proxy_threshold", "skew_threshold", "correlation_threshold", "max_tree_depth",
                           "group_threshold"});
              },
              false, tree_segment_step::execute);
}

// The constructors of the steps whose class text is a single line say what they take.
void document_constructors(py::module_& m) {
    // The classes must already be defined and bound on the module, so this runs after every define
    // call.
    const std::pair<const char*, const char*> docs[] = {
        {"FitModelStep", FIT_MODEL_INIT_DOC},
        {"GetGroupLabelStep", GROUP_LABEL_INIT_DOC},
        {"GetTreeSegmentLabelStep", TREE_SEGMENT_INIT_DOC},
        {"FitRepairedModelStep", FIT_REPAIRED_INIT_DOC},
        {"CalculatePipelineChangeStatsStep", CHANGE_STATS_INIT_DOC},
    };
    // Going through the class __dict__ reaches the function object itself, whose __doc__ can be
    // written.
    for (const auto& [cls, doc] : docs) m.attr(cls).attr("__dict__")["__init__"].attr("__doc__") = py::str(doc);
}

// Declared types, for documentation and introspection only.
void annotate_declared_types(py::module_& m) {
    // Writes a fresh __annotations__ dict into the function's __dict__, replacing any earlier one.
    auto annotate = [](py::handle fn, std::initializer_list<std::pair<const char*, py::object>> items) {
        py::dict ann;
        for (const auto& [key, value] : items) ann[key] = value;
        fn.attr("__dict__")["__annotations__"] = ann;
    };
    auto method = [&](const char* cls, const char* name) { return m.attr(cls).attr("__dict__")[name]; };
    py::object List = m.attr("List");
    // List and Callable are the typing names bound by bind_imports, so those imports must run
    // first.
    annotate(method("CalculateMetricsStep", "__init__"), {{"metrics", List}});
    annotate(method("FitSegmentStep", "__init__"),
             {{"model", m.attr("Model")}, {"fit_metrics", List[m.attr("Callable")]}});
    annotate(method("CalculateRepairedMetricsStep", "__init__"), {{"step_metrics", List}});
    annotate(method("CalculateRepairedMetricsStep", "execute"), {{"log", m.attr("Logger")}});
    annotate(method("CalculatePipelineChangeStatsStep", "__init__"), {{"metrics", List}});
    for (const char* cls : {"RankBiasedSegmentsStep", "ResampleBiasedSegmentsStep", "ResampleUnbiasedSegmentsStep",
                            "ResampleCustomSegmentsStep"})
        annotate(method(cls, "execute"), {{"return", py::none()}});
    annotate(m.attr("generate_cluster_labels"), {{"return", np().attr("ndarray")}});
}

}  // namespace

// The module reference is increfed and never released, so g_module stays valid for the life of the
// process.
void init_pipelines_steps(py::module_& m) {
    g_module = m.ptr();
    Py_INCREF(g_module);
    bind_imports(m);

    py::object step_base = m.attr("Step");
    // Every step class shares Step as base and Step's type as metaclass.
    StepClass sc{m, step_base, py::type::handle_of(step_base)};
    define_fit_model_step(sc);
    define_calculate_metrics_step(sc);
    define_get_group_label_step(sc);
    define_generate_cluster_labels(m);
    define_fit_segment_step(sc);
    define_rank_biased_segments_step(sc);
    define_resample_biased_segments_step(sc);
    define_resample_unbiased_segments_step(sc);
    define_resample_functions(m);
    define_resample_custom_segments_step(sc);
    define_fit_repaired_model_step(sc);
    define_calculate_repaired_metrics_step(sc);
    define_pipeline_change_stats_step(sc);
    define_binning_step(sc);
    define_make_binned_dataset(m);
    define_nearest_neighbors_step(sc);
    define_profiler_step(sc);
    define_protected_stats_step(sc);
    define_data_pipeline_kpis_step(sc);
    define_debias_pipeline_kpis_step(sc);
    define_target_leakage_step(sc);
    define_demographic_leakage_step(sc);
    define_tree_segment_label_step(sc);
    document_constructors(m);
    annotate_declared_types(m);
}

}  // namespace qv
