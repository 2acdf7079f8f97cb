// quelvo_core.pipelines.infer_protected_pipeline: a data pipeline whose protected attribute
// is first inferred, per record, from a linked feature with a naive-Bayes rule.
//
// The inference never changes the dataset it reads: it builds a new `Dataset` (new id and
// checksums, its history continuing the source's) with the inferred classes as protected
// values, and puts it and the matching bias parameters into the running pipeline's store.
#include "quelvo_core/pipelines/infer_protected_pipeline.h"

#include "core/infer.h"
#include "quelvo_core/pipeline.h"
#include "quelvo_core/pipelines/data_pipeline.h"
#include "support/args.h"
#include "support/checks.h"
#include "support/classdef.h"
#include "support/modules.h"
#include "support/numeric.h"

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace qv {

namespace {

// Both class globals hold a reference taken when the module is set up and never released, so
// super_of and init_steps can use them in any later call.
PyObject* g_pipeline_cls = nullptr;  // InferProtectedDataPipeline, for super()
PyObject* g_step_cls = nullptr;      // ProtectedInferenceStep

const char* const EXECUTE_DOC =
    "Computation done in a step is defined here\n\n"
    "        :param log: Log instance for logging work to.\n"
    "        :param pipeline: Pipeline we're working on.\n"
    "        ";

// ---------------------------------------------------------------------------------------
// Settings, checked before any work

// `value` as the probability that the inference takes the logarithm of, named `setting`. Any
// number is taken as it is: 0 gives a log of minus infinity, a negative number or NaN a NaN
// score, which decides for class 1.
double probability(py::handle value, const std::string& setting) { return check_real(value, setting); }

// Element `i` of a likelihood-table entry, as a probability.
double likelihood(py::handle entry, int i, const std::string& setting) {
    // Only a sequence or a mapping is indexed; anything else leaves item null with no exception
    // pending. PyObject_GetItem gives a new reference, or null with the entry's own IndexError,
    // KeyError or other error.
    PyObject* item = PySequence_Check(entry.ptr()) || PyMapping_Check(entry.ptr())
                         ? PyObject_GetItem(entry.ptr(), py::int_(i).ptr())
                         : nullptr;
    // Whatever the lookup raised is cleared so that the ValueError naming the setting is the only
    // pending exception.
    if (!item) {
        PyErr_Clear();
        raise_value_error("'" + setting + "' must hold the likelihoods under class 0 and class 1, not " +
                          qv::repr(entry));
    }
    // Takes over the new reference from PyObject_GetItem, so it is released when value leaves
    // scope, also when probability throws.
    py::object value = py::reinterpret_steal<py::object>(item);
    // The setting name gains the element's index, for example feature_prob_lookup['x'][1], so an
    // error names the exact likelihood.
    return probability(value, setting + "[" + std::to_string(i) + "]");
}

// Validates every entry and keeps no value: each key's entry must yield elements 0 and 1 that pass
// as reals. An empty table passes here; pipeline_init refuses it separately as falsy.
void check_likelihood_table(py::handle table) {
    check_kind(table, "feature_prob_lookup", "a dict from each linked value to its likelihoods under class 0 and "
               "class 1", {"items", "__getitem__"});
    for (py::handle item : py::iter(table.attr("items")())) {
        // Each item of items() must unpack to exactly a key and its likelihood entry.
        auto kv = unpack(item, 2);
        const std::string setting = "feature_prob_lookup[" + qv::repr(kv[0]) + "]";
        likelihood(kv[1], 0, setting);
        likelihood(kv[1], 1, setting);
    }
}

// The privileged class: 0 or 1, or any other single value, which becomes the privileged value
// that no inferred class equals; only a value that cannot be compared with 0 (an array) is refused.
void check_privileged_class(py::handle value) {
    // The comparison with 0 gives a new object, or null when it raises; PyObject_IsTrue is only
    // reached with a non-null result.
    py::object is_zero = py::reinterpret_steal<py::object>(PyObject_RichCompare(value.ptr(), py::int_(0).ptr(), Py_EQ));
    // Any value whose equality with 0 has a truth value passes, whatever that truth is: 0, 1 and a
    // text label all do. A multi-element array fails because its comparison result has no single
    // truth value.
    if (is_zero && PyObject_IsTrue(is_zero.ptr()) >= 0) return;
    // Clears the comparison's or truth test's exception, if any, so the TypeError replaces it.
    PyErr_Clear();
    raise_type_error("'privileged_class' must be a single class value such as 0 or 1, not " + type_name(value));
}

// Runs at the start of execute on the step's current attributes, so values assigned after
// construction are checked too, before any column is read.
void check_settings(py::handle step) {
    probability(step.attr("class0_prior"), "class0_prior");
    probability(step.attr("class1_prior"), "class1_prior");
    check_likelihood_table(step.attr("feature_prob_lookup"));
    check_privileged_class(step.attr("privileged_class"));
}

// ---------------------------------------------------------------------------------------
// Codes of the key and linked columns

// A feature column of a dataset: its training and its validation part.
struct ColumnParts {
    // The two parts as get_dataset_column returns them; n_train is the training part's length and
    // marks where validation rows start in the joined row numbering.
    py::object train, valid;
    py::ssize_t n_train = 0;

    // The value of `row`, counting training rows first, as the column holds it.
    py::object element(std::int64_t row) const {
        // Indexes across both parts: with n_train 100, row 99 is train[99] and row 103 is
        // valid[3].
        return row < n_train ? py::object(train[py::int_(row)]) : py::object(valid[py::int_(row - n_train)]);
    }
};

// The column call must return exactly two parts; the training length is read once here with len.
ColumnParts dataset_column(py::handle dataset, py::handle name) {
    auto parts = unpack(dataset.attr("get_dataset_column")(name), 2);
    return ColumnParts{parts[0], parts[1], static_cast<py::ssize_t>(py::len(parts[0]))};
}

// Only a 1-D ndarray whose element type num_kind recognises goes to the kernel; any other part
// yields nullopt, which sends the whole column to python_codes. The RawColumn points into the
// array's buffer, held alive by the ColumnParts.
std::optional<core::RawColumn> raw_column(py::handle part) {
    if (!is_ndarray(part)) return std::nullopt;
    py::array a = py::reinterpret_borrow<py::array>(part);
    auto kind = num_kind(a);
    if (!kind || a.ndim() != 1) return std::nullopt;
    return core::RawColumn{a.data(), a.shape(0), a.strides(0), *kind};
}

// Whether `v` is a missing value: unequal to itself, as NaN and NaT are, or equal to itself
// in no definite way, as pandas' NA (whose comparisons give NA, which has no truth value).
bool self_unequal(py::handle v) {
    // A Python float is tested directly, without a comparison call.
    if (PyFloat_Check(v.ptr())) return std::isnan(PyFloat_AS_DOUBLE(v.ptr()));
    // For any other object v == v is computed by the interpreter; a comparison that raises
    // propagates.
    py::object eq = py::reinterpret_steal<py::object>(PyObject_RichCompare(v.ptr(), v.ptr(), Py_EQ));
    if (!eq) throw py::error_already_set();
    const int r = PyObject_IsTrue(eq.ptr());
    // A truth test that fails with TypeError, as pandas NA's does, counts as missing; any other
    // failure propagates.
    if (r < 0) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();
        return true;
    }
    // r is 0 when v compares unequal to itself, as NaN-like values do.
    return r == 0;
}

// The interpreter's own equality and hashing, for columns the kernel cannot read.
core::Codes python_codes(const ColumnParts& column, core::NanCoding nan) {
    // Numbers each distinct value in first-appearance order over training then validation rows:
    // of_row gets one code per row, first_row the row where each code first appeared. With values
    // a, b, a, NaN, NaN, Shared gives codes 0, 1, 0, 2, 2 and first rows 0, 1, 3; Apart gives 0,
    // 1, 0, 2, 3 and first rows 0, 1, 3, 4.
    core::Codes codes;
    py::dict ids;
    std::int64_t shared_nan = -1, row = 0;
    // Records the current row as the new code's first row; the code is one less than the count
    // after that push, so codes run 0, 1, 2 without gaps.
    auto new_code = [&] {
        codes.first_row.push_back(row);
        return codes.count() - 1;
    };
    for (py::handle part : {column.train, column.valid}) {
        // tolist turns array elements into Python scalars for hashing; any other iterable is
        // copied with list(). Values equal under Python, such as 1 and 1.0, share one code.
        py::object values = py::hasattr(part, "tolist") ? part.attr("tolist")() : builtins().attr("list")(part);
        for (py::handle v : values) {
            std::int64_t code;
            if (self_unequal(v)) {
                if (nan == core::NanCoding::Apart) {
                    code = new_code();
                } else {
                    // Under Shared coding the first missing value creates the code that every
                    // later missing value reuses.
                    if (shared_nan < 0) shared_nan = new_code();
                    code = shared_nan;
                }
            } else {
                // Borrowed lookup: null with no exception means the value is new; null with one,
                // as for an unhashable value, propagates.
                PyObject* found = PyDict_GetItemWithError(ids.ptr(), v.ptr());
                if (!found && PyErr_Occurred()) throw py::error_already_set();
                if (found) {
                    // found is the int stored at the value's first appearance.
                    code = PyLong_AsLongLong(found);
                } else {
                    code = new_code();
                    ids[v] = py::int_(code);
                }
            }
            codes.of_row.push_back(code);
            ++row;
        }
    }
    return codes;
}

// The kernel codes the column only when both parts are readable and of the same kind; otherwise,
// as with a numeric training part and an object validation part, the interpreter's equality
// decides.
core::Codes column_codes(const ColumnParts& column, core::NanCoding nan) {
    auto train = raw_column(column.train), valid = raw_column(column.valid);
    if (!train || !valid || train->kind != valid->kind) return python_codes(column, nan);
    core::RawColumn parts[] = {*train, *valid};
    // The GIL is released only for columns at or above the threshold; code_values reads just the
    // raw buffers, so it can run without it.
    if (train->size + valid->size < core::GIL_RELEASE_THRESHOLD) return core::code_values(parts, 2, nan);
    py::gil_scoped_release release;
    return core::code_values(parts, 2, nan);
}

// ---------------------------------------------------------------------------------------
// Likelihoods of the distinct linked values

// The distinct linked values in code order, decoded by the store's encoder of the linked
// feature when it has one: each value as an integer code, all decoded in one call.
py::list table_keys(const ColumnParts& linked, const core::Codes& codes, py::handle encoder, py::handle feature) {
    // first_row holds one representative row per code, so values[i] is the raw linked value whose
    // code is i.
    py::list values;
    for (std::int64_t row : codes.first_row) values.append(linked.element(row));
    // With no rows, no encoder in the store, or no entry for the feature, the raw values
    // themselves are the table's keys.
    if (values.empty() || !truthy(encoder) || !contains(encoder, feature)) return values;
    py::list as_codes;
    // Each raw value passes through int() before decoding, so a value int() refuses ends the step.
    for (py::handle v : values) as_codes.append(builtins().attr("int")(v));
    py::object decoded = encoder[feature].attr("inverse_transform")(as_codes);
    py::list out;
    // Reads the decoded result element by element in code order, so out[i] still matches code i.
    for (size_t i = 0; i < py::len(as_codes); ++i) out.append(decoded[py::int_(i)]);
    return out;
}

// Natural logs of each distinct linked value's likelihoods under class 0 and class 1, indexed by
// code, and of the two priors.
struct LogTable {
    std::vector<double> lik0, lik1;
    double prior0 = 0.0, prior1 = 0.0;
};

// NumPy's natural logarithm of every likelihood and of the priors (ln 0 = -inf).
LogTable log_table(py::handle table, const py::list& keys, double prior0, double prior1) {
    // All probabilities go into one array so NumPy takes a single log call: entries 0..n-1 hold
    // class-0 likelihoods, n..2n-1 class-1 likelihoods, then prior0 and prior1. With n = 2 the
    // layout is lik0[0], lik0[1], lik1[0], lik1[1], prior0, prior1.
    const std::size_t n = keys.size();
    std::vector<double> p(2 * n + 2);
    for (std::size_t i = 0; i < n; ++i) {
        // A distinct linked value with no entry in the table makes this lookup raise the table's
        // error, which ends the step.
        py::object entry = py::reinterpret_borrow<py::object>(table)[keys[i]];
        const std::string setting = "feature_prob_lookup[" + qv::repr(keys[i]) + "]";
        p[i] = likelihood(entry, 0, setting);
        p[n + i] = likelihood(entry, 1, setting);
    }
    p[2 * n] = prior0;
    p[2 * n + 1] = prior1;
    py::array_t<double> probs(static_cast<py::ssize_t>(p.size()), p.data());
    // divide covers the log of 0 (minus infinity) and invalid the log of a negative number (NaN);
    // both are silenced so neither warns.
    py::object errstate = np().attr("errstate")(py::arg("divide") = "ignore", py::arg("invalid") = "ignore");
    // with_block enters the errstate context around the one log call only.
    py::array_t<double> logs = with_block(errstate, [&](py::object) { return np().attr("log")(probs); });
    const double* l = logs.data();
    // Splits the log array back along the same layout.
    return LogTable{std::vector<double>(l, l + n), std::vector<double>(l + n, l + 2 * n), l[2 * n], l[2 * n + 1]};
}

// ---------------------------------------------------------------------------------------
// The inferred dataset

// The element type of the inferred protected values: the source array's when it holds
// numbers, else 64-bit integers (0 and 1 written into a text array would become text).
py::object class_dtype(py::handle source) {
    // The kinds b, i, u, f and c are NumPy's boolean, signed, unsigned, float and complex types; a
    // boolean source therefore receives the classes as False and True.
    if (is_ndarray(source)) {
        py::object dtype = source.attr("dtype");
        std::string kind = dtype.attr("kind").cast<std::string>();
        if (kind.size() == 1 && std::string("biufc").find(kind[0]) != std::string::npos) return dtype;
    }
    return np().attr("int64");
}

// The class of every row, training rows first.
py::array_t<std::uint8_t> infer_classes(const core::Codes& values, const std::optional<core::Codes>& records,
                                        const LogTable& logs) {
    // One byte per row in the joined training-then-validation order, n_rows taken from the linked
    // codes. With a key column classify_records gets each row's key code beside its linked code;
    // without one classify_rows treats each row alone.
    const auto n_rows = static_cast<std::int64_t>(values.of_row.size());
    py::array_t<std::uint8_t> out(static_cast<py::ssize_t>(n_rows));
    std::uint8_t* o = out.mutable_data();
    core::LogModel model{logs.lik0.data(), logs.lik1.data(), logs.prior0, logs.prior1};
    auto run = [&] {
        if (records)
            core::classify_records(values.of_row.data(), records->of_row.data(), n_rows, values.count(),
                                   records->count(), model, o);
        else
            core::classify_rows(values.of_row.data(), n_rows, values.count(), model, o);
    };
    // The GIL is released only from the threshold on; run touches just native buffers and the
    // output array's memory.
    if (n_rows >= core::GIL_RELEASE_THRESHOLD) {
        py::gil_scoped_release release;
        run();
    } else {
        run();
    }
    return out;
}

// A missing stop leaves the slice open, as slice(start, None), taking every row from start on.
py::object slice(py::ssize_t start, std::optional<py::ssize_t> stop) {
    return py::reinterpret_steal<py::object>(
        PySlice_New(py::int_(start).ptr(), stop ? py::int_(*stop).ptr() : nullptr, nullptr));
}

py::object inferred_dataset(py::handle source, py::handle classes, py::ssize_t n_train, py::handle self) {
    // The first n_train classes are the training rows and the rest validation rows, each cast to
    // the element type of the protected part it replaces.
    py::object train = classes[slice(0, n_train)].attr("astype")(class_dtype(source.attr("protected_train")));
    py::object valid = classes[slice(n_train, std::nullopt)].attr("astype")(class_dtype(source.attr("protected_valid")));
    // For example "gender inferred from first_name per user_id" when a key feature is set.
    std::string name = str(self.attr("inferred_feature")) + " inferred from " + str(self.attr("linked_feature"));
    if (truthy(self.attr("key_feature"))) name += " per " + str(self.attr("key_feature"));
    // Everything but the protected values is passed through from the source, including its
    // history; the new Dataset is a separate object and the source stays unchanged.
    return require_module("quelvo_core.dataset")
        .attr("Dataset")(py::arg("x_train") = source.attr("x_train"), py::arg("y_train") = source.attr("y_train"),
                         py::arg("protected_train") = train, py::arg("x_valid") = source.attr("x_valid"),
                         py::arg("y_valid") = source.attr("y_valid"), py::arg("protected_valid") = valid,
                         py::arg("col") = source.attr("col"), py::arg("history") = source.attr("history"),
                         py::arg("name") = py::str(name));
}

// The pipeline's metric steps were built, before the inference ran, on the dataset and bias
// parameters it replaced: they measure the inferred groups from now on.
void follow_replacement(py::handle pipeline, py::handle old_dataset, py::handle new_dataset, py::handle old_params,
                        py::handle new_params) {
    // A pipeline without a steps list leaves nothing to repoint.
    py::object steps = py::getattr(pipeline, "steps", py::none());
    if (!PyList_Check(steps.ptr())) return;
    py::object metric_step = require_module("quelvo_core.pipelines.steps").attr("CalculateMetricsStep");
    py::object old_protected = old_dataset.attr("protected_valid");
    for (py::handle step : steps) {
        if (!is_instance(step, metric_step)) continue;
        // Identity, not equality, decides: only a metric step still holding the very protected
        // array and bias parameters that were replaced follows the new ones; a step given other
        // objects keeps them.
        if (py::getattr(step, "protected", py::none()).is(old_protected))
            py::setattr(step, "protected", new_dataset.attr("protected_valid"));
        if (py::getattr(step, "bias_params", py::none()).is(old_params)) py::setattr(step, "bias_params", new_params);
    }
}

// ---------------------------------------------------------------------------------------
// ProtectedInferenceStep

py::object step_init(Bound& a) {
    py::object self = a["self"];
    for (const char* name : {"inferred_feature", "linked_feature", "feature_prob_lookup"}) py::setattr(self, name, a[name]);
    // The constructor's feature_key argument is kept as key_feature, the name execute reads.
    py::setattr(self, "key_feature", a["feature_key"]);
    for (const char* name : {"class0_prior", "class1_prior", "privileged_class"}) py::setattr(self, name, a[name]);
    check_privileged_class(a["privileged_class"]);  // the class derived from it needs a comparison with 0
    // The unprivileged class is the other of 0 and 1: privileged 0 gives 1; privileged 1, or any
    // value unequal to 0 such as a text label, gives 0.
    py::setattr(self, "unprivileged_class", py::int_(equal(a["privileged_class"], py::int_(0)) ? 1 : 0));
    return py::none();
}

py::object step_execute(Bound& a) {
    py::object self = a["self"], log = a["log"], pipeline = a["pipeline"];
    // Settings are checked before the store is read, both columns are coded before the table is
    // consulted, and the store is changed only after the new dataset and parameters are built, so
    // a failure before that leaves the store as it was.
    check_settings(self);
    py::object store = pipeline.attr("store");
    py::object dataset = store.attr("dataset");
    py::object bias_params = store.attr("bias_params");
    log_info(log, "Infering protected feature \"" + str(self.attr("inferred_feature")) + "\" using feature \"" +
                      str(self.attr("linked_feature")) + "\"");

    py::object key_feature = self.attr("key_feature"), linked_feature = self.attr("linked_feature");
    std::optional<core::Codes> records;
    // Key codes keep missing keys apart, so rows with a missing key never pool into one record;
    // without a key feature records stays unset and each row is classified alone.
    if (truthy(key_feature)) records = column_codes(dataset_column(dataset, key_feature), core::NanCoding::Apart);
    ColumnParts linked = dataset_column(dataset, linked_feature);
    // Linked codes share one code for all missing values, so one table entry serves every missing
    // linked value.
    core::Codes values = column_codes(linked, core::NanCoding::Shared);

    py::object table = self.attr("feature_prob_lookup");
    // The store's encoder, when it has one, decodes the linked codes so the table is consulted
    // with the decoded values.
    py::list keys = table_keys(linked, values, store.attr("get")("encoder", py::none()), linked_feature);
    LogTable logs = log_table(table, keys, probability(self.attr("class0_prior"), "class0_prior"),
                              probability(self.attr("class1_prior"), "class1_prior"));
    py::array_t<std::uint8_t> classes = infer_classes(values, records, logs);

    py::object inferred = inferred_dataset(dataset, classes, linked.n_train, self);
    // The outcome labels carry over from the current bias parameters; only the protected attribute
    // and its classes change.
    py::object params = require_module("quelvo_core.biasparams")
                            .attr("BiasParams")(py::arg("protected") = self.attr("inferred_feature"),
                                                py::arg("privileged") = self.attr("privileged_class"),
                                                py::arg("unprivileged") = self.attr("unprivileged_class"),
                                                py::arg("positive_outcome_label") =
                                                    bias_params.attr("positive_outcome_label"),
                                                py::arg("negative_outcome_label") =
                                                    bias_params.attr("negative_outcome_label"));
    // dataset and bias_params still hold the replaced objects, which follow_replacement needs for
    // its identity checks.
    py::setattr(store, "dataset", inferred);
    py::setattr(store, "bias_params", params);
    follow_replacement(pipeline, dataset, inferred, bias_params, params);
    return py::none();
}

// ---------------------------------------------------------------------------------------
// InferProtectedDataPipeline

py::object super_of(py::handle self) {
    // Equivalent to super(InferProtectedDataPipeline, self), since a native method has no implicit
    // class for a bare super().
    return builtins().attr("super")(py::handle(g_pipeline_cls), self);
}

// The linked feature and the key column are feature columns of the dataset the pipeline
// reads (its own, or its loader's), looked up as the dataset looks up a column.
void check_feature_columns(Bound& a) {
    py::object dataset = a["dataset"];
    // An explicit dataset wins; otherwise the loader's initial_dataset, when it has one, is
    // checked.
    if (!pipeline_args::given(dataset) && pipeline_args::given(a["dataset_loader"]))
        dataset = py::getattr(a["dataset_loader"], "initial_dataset", py::none());
    py::object col = py::getattr(dataset, "col", py::none());
    if (!PyDict_Check(col.ptr()) || !contains(col, py::str("features_col"))) return;  // the data pipeline refuses it
    py::object features = col[py::str("features_col")];
    for (const char* name : {"linked_feature", "data_key_column"}) {
        py::object column = a[name];
        if (!truthy(column)) continue;
        // Compares the name with every feature name element-wise through NumPy; any match passes.
        // A falsy name, such as None, was skipped just above.
        py::object match = py::reinterpret_steal<py::object>(
            PyObject_RichCompare(np().attr("asarray")(features).ptr(), column.ptr(), Py_EQ));
        if (!match) throw py::error_already_set();
        if (!truthy(np().attr("any")(match)))
            raise_value_error(std::string("'") + name + "' must name a feature column of the dataset, not " +
                              qv::repr(column));
    }
}

// Every argument is validated before the base __init__ runs, so a bad configuration fails before
// the base pipeline sets anything up.
py::object pipeline_init(Bound& a) {
    py::object self = a["self"];
    if (!truthy(a["infer_feature"])) raise_value_error("infer_feature must be specified.");
    if (!truthy(a["linked_feature"])) raise_value_error("linked_feature must be specified.");
    if (!truthy(a["feature_prob_lookup"])) raise_value_error("feature_prob_lookup (linked likelihoods) must be specified.");
    check_likelihood_table(a["feature_prob_lookup"]);
    check_privileged_class(a["privileged_class"]);
    check_feature_columns(a);

    // The base's parameters go positionally in DataPipeline's order, extra keywords unchanged.
    super_of(self).attr("__init__")(a["dataset_loader"], a["dataset"], a["bias_params"], a["model"], a["metrics"],
                                    a["store"], a["steps"], **a.var_kwargs);

    py::object store = self.attr("store");
    py::setattr(store, "infer_feature", a["infer_feature"]);
    py::setattr(store, "linked_feature", a["linked_feature"]);
    // The table is stored as feature_lookup_probs, the name init_steps reads back.
    py::setattr(store, "feature_lookup_probs", a["feature_prob_lookup"]);
    // A falsy key column, such as an empty string, is stored as None, so the step then classifies
    // each row alone.
    py::setattr(store, "data_key_column", truthy(a["data_key_column"]) ? a["data_key_column"] : py::none());
    py::setattr(self, "privileged_class", a["privileged_class"]);
    return py::none();
}

py::object pipeline_init_steps(Bound& a) {
    py::object self = a["self"];
    // Steps already present, such as ones given to the constructor, are kept as they are and no
    // inference step is added.
    if (truthy(self.attr("steps"))) return py::none();
    super_of(self).attr("init_steps")();
    py::object store = self.attr("store");
    py::object step = py::handle(g_step_cls)(store.attr("infer_feature"), store.attr("linked_feature"),
                                             store.attr("feature_lookup_probs"), store.attr("data_key_column"),
                                             py::arg("privileged_class") = self.attr("privileged_class"));
    // Inserted first so the inference replaces the dataset and bias parameters before any other
    // step runs; metric steps still holding the old objects are repointed by follow_replacement.
    self.attr("steps").attr("insert")(0, step);
    return py::none();
}

}  // namespace

const char* const STEP_DOC =
    "Step that infers a two-class protected attribute from a linked feature with a naive-Bayes rule:\n"
    "    each record (the rows sharing a key value, or each row) is given the class that its linked\n"
    "    values make more likely. The class overwrites the protected values of the dataset's training\n"
    "    and validation rows, and the store's bias_params name the inferred attribute.\n\n"
    "    :param inferred_feature: the name of the inferred attribute\n"
    "    :param linked_feature: the feature column whose values are the evidence\n"
    "    :param feature_prob_lookup: a mapping from a linked value to the pair (likelihood under class\n"
    "        0, likelihood under class 1)\n"
    "    :param feature_key: the feature column that identifies a record; None: every row is a record\n"
    "    :param class0_prior: the prior probability of class 0\n"
    "    :param class1_prior: the prior probability of class 1\n"
    "    :param privileged_class: the class that becomes the privileged value\n"
    "    ";
const char* const PIPELINE_INIT_DOC =
    "\n"
    "        A DataPipeline that first infers its protected attribute from a linked feature\n"
    "        (ProtectedInferenceStep), then runs as a data pipeline.\n\n"
    "        :param dataset_loader, dataset, bias_params, model, metrics, store, steps: as for\n"
    "            DataPipeline\n"
    "        :param infer_feature: the name of the inferred attribute; must be given\n"
    "        :param linked_feature: the feature column whose values are the evidence; must be given\n"
    "        :param data_key_column: the feature column that identifies a record; None: every row\n"
    "        :param feature_prob_lookup: a mapping from a linked value to the pair (likelihood under class\n"
    "            0, likelihood under class 1), each between 0 and 1; must not be empty\n"
    "        :param privileged_class: the class (0 or 1) that becomes the privileged value\n"
    "        :param kwargs: handed to DataPipeline\n"
    "        ";

void init_pipelines_infer_protected_pipeline(py::module_& m) {
    py::object data_pipeline = require_module("quelvo_core.pipelines.data_pipeline").attr("DataPipeline");
    py::object step = step_class();

    // Defaults: both priors 0.5 and privileged class 0; the feature names and the table default to
    // None.
    static const Signature step_init_sig(
        "ProtectedInferenceStep.__init__",
        {Param("self"), Param("inferred_feature", none()), Param("linked_feature", none()),
         Param("feature_prob_lookup", none()), Param("feature_key", none()), Param("class0_prior", 0.5),
         Param("class1_prior", 0.5), Param("privileged_class", 0)});
    static const Signature execute_sig("ProtectedInferenceStep.execute",
                                       {Param("self"), Param("log"), Param("pipeline")}, false, true);
    // The step class takes its base's metaclass so both build under the same type.
    py::object step_cls = ClassDef(m, "ProtectedInferenceStep")
                              .doc(STEP_DOC)
                              .base(step)
                              .metaclass(py::type::handle_of(step))
                              .method("__init__", step_init_sig, step_init)
                              .method("execute", execute_sig, step_execute, EXECUTE_DOC)
                              .build();
    // The extra reference keeps the class alive in g_step_cls for the life of the process.
    g_step_cls = step_cls.inc_ref().ptr();

    // The table defaults to an empty dictionary value, which pipeline_init's falsy check refuses,
    // so the table has to be given.
    static const Signature init_sig(
        "InferProtectedDataPipeline.__init__",
        {Param("self"), Param("dataset_loader", none()), Param("dataset", none()), Param("bias_params", none()),
         Param("model", none()), Param("metrics", none()), Param("store", none()), Param("steps", none()),
         Param("infer_feature", none()), Param("linked_feature", none()), Param("data_key_column", none()),
         Param("feature_prob_lookup", Default::empty_dict()), Param("privileged_class", 0)},
        false, true);
    static const Signature init_steps_sig("InferProtectedDataPipeline.init_steps", {Param("self")});
    py::object cls = ClassDef(m, "InferProtectedDataPipeline")
                         .base(data_pipeline)
                         .metaclass(py::type::handle_of(data_pipeline))
                         .doc("The Data Pipeline")
                         .attr("TYPE", py::str("infer-protected"))
                         .method("__init__", init_sig, pipeline_init, PIPELINE_INIT_DOC)
                         .method("init_steps", init_steps_sig, pipeline_init_steps)
                         .build();
    g_pipeline_cls = cls.inc_ref().ptr();

    // Declared types, for documentation and introspection only.
    py::dict step_ann;
    for (const char* name : {"inferred_feature", "linked_feature", "feature_key"}) step_ann[name] = builtins().attr("str");
    step_ann["feature_prob_lookup"] = builtins().attr("dict");
    step_ann["class0_prior"] = builtins().attr("float");
    step_ann["class1_prior"] = builtins().attr("float");
    step_ann["privileged_class"] = builtins().attr("int");
    // The annotations are set on the __init__ function object found in the class dictionary.
    step_cls.attr("__dict__")["__init__"].attr("__dict__")["__annotations__"] = step_ann;
}

}  // namespace qv
