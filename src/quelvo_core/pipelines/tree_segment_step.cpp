#include "quelvo_core/pipelines/tree_segment_step.h"

#include "quelvo_core/pipelines/segment_steps.h"
#include "support/modules.h"

namespace qv::tree_segment_step {

namespace {

constexpr const char* TAG = "IdentifyBiasSources - group by tree segmentation";

// The tree classes as the steps module names them at the time of the call.
py::object tree_class(const char* name) { return require_module("quelvo_core.pipelines.steps").attr(name); }

// `store.encoder`; a store chain without one (a pipeline built from a Dataset) reads as None,
// which the trees take as "print category values as they are".
py::object encoder_of(py::handle store) {
    PyObject* v = PyObject_GetAttrString(store.ptr(), "encoder");
    if (v) return py::reinterpret_steal<py::object>(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::none();
}

// The training features with the protected values appended as the last column, named after
// the protected attribute.
py::object working_table(py::handle dataset, py::handle protected_name) {
    py::object frame = pd().attr("DataFrame")(dataset.attr("get_dataset_x_train")(),
                                              py::arg("columns") = dataset.attr("get_dataset_column_names")());
    frame[protected_name] = dataset.attr("get_dataset_protected_train")();
    return frame;
}

// Configuration of one kind of tree. Every kind is told the protected column, the two groups
// and the two outcome values: a tree left to guess them would take the first feature as the
// protected column.
py::dict tree_config(py::handle cat, py::handle cont, py::handle threshold, py::handle protected_name,
                     py::handle encoders, py::handle bias_params) {
    py::dict c;
    c["categorical"] = cat;
    c["continuous"] = cont;
    c["threshold"] = threshold;
    c["protected"] = protected_name;
    c["encoders"] = encoders;
    c["privileged"] = bias_params.attr("privileged");
    c["unprivileged"] = bias_params.attr("unprivileged");
    c["positive_class"] = bias_params.attr("positive_outcome_label");
    c["negative_class"] = bias_params.attr("negative_outcome_label");
    return c;
}

// Builds one tree (construction grows it) and returns its segments.
py::object grow(const char* cls, py::handle x, py::handle y, py::handle max_depth, py::handle min_samples,
                const py::dict& config) {
    py::dict kw;
    kw["x"] = x;
    kw["y"] = y;
    if (max_depth) kw["max_depth"] = max_depth;
    kw["min_samples"] = min_samples;
    for (auto item : config) kw[item.first] = item.second;
    return tree_class(cls)(**kw).attr("get_segments")();
}

void merge_into(py::dict& map, py::handle segments) {
    if (PyDict_Update(map.ptr(), segments.ptr()) < 0) throw py::error_already_set();
}

}  // namespace

py::object execute(Bound& a) {
    py::object self = a[0], log = a[1], pipeline = a[2];
    py::object store = pipeline.attr("store");

    py::object dataset = store.attr("dataset");
    py::object bias_params = store.attr("bias_params");
    py::object protected_name = bias_params.attr("protected");
    py::object x = working_table(dataset, protected_name);
    pipeline.attr("add_tag")(TAG);

    py::object cont = dataset.attr("get_dataset_cont_col")();
    py::object cat = dataset.attr("get_dataset_cat_col")();
    py::dict segments;

    py::object encoders = encoder_of(store);
    py::dict proxy = tree_config(cat, cont, self.attr("proxy_threshold"), protected_name, encoders, bias_params);
    py::dict correlation =
        tree_config(cat, cont, self.attr("correlation_threshold"), protected_name, encoders, bias_params);
    py::object protected_train = dataset.attr("get_dataset_protected_train")();
    py::object y_train = dataset.attr("get_dataset_y_train")();
    py::object max_depth = self.attr("max_tree_depth");
    py::object min_samples = self.attr("group_threshold");

    for (py::handle feature : x.attr("columns")) {
        if (equal(feature, protected_name)) continue;
        proxy["score_feature"] = feature;
        correlation["score_feature"] = feature;
        log.attr("info")("Checking proxy for feature " + qv::str(feature));
        py::object proxy_segments = grow("ProxyIssueDecisionTree", x, protected_train, max_depth, min_samples, proxy);
        log.attr("info")("Checking correlation for feature " + qv::str(feature));
        py::object correlation_segments =
            grow("CorrelationIssueDecisionTree", x, y_train, max_depth, min_samples, correlation);
        merge_into(segments, proxy_segments);
        merge_into(segments, correlation_segments);
    }

    py::dict skew = tree_config(cat, cont, self.attr("skew_threshold"), protected_name, encoders, bias_params);
    y_train = dataset.attr("get_dataset_y_train")();
    log.attr("info")("Checking Skew");
    merge_into(segments, grow("SkewIssueDecisionTree", x, y_train, py::handle(), min_samples, skew));

    py::setattr(store, "segmentation_function", py::str("tree_segmentation"));
    py::list created;
    if (py::len(segments) > 0) created = py::list(np().attr("unique")(py::list(segments.attr("keys")())).attr("tolist")());
    segment_steps::write_run_segments(store, segments, created);
    return py::none();
}

}  // namespace qv::tree_segment_step
