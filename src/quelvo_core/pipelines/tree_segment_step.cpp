#include "quelvo_core/pipelines/tree_segment_step.h"

#include "quelvo_core/decisiontree.h"
#include "quelvo_core/pipelines/segment_steps.h"
#include "support/classdef.h"
#include "support/modules.h"

#include <string>
#include <vector>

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

// A stand-in for a label encoder that remembers what it decoded: the trees decode the split
// value of every child they name (tens of thousands of calls for a few hundred distinct codes
// on large tables), always as a one-element list of one integer code. `seen` maps a code to
// what decoding it gave.
py::object remembering_decoder(py::handle encoder, py::dict seen) {
    py::object inner = py::reinterpret_borrow<py::object>(encoder);
    py::object decode = native_function("inverse_transform", [inner, seen](py::args args, py::kwargs kwargs) {
        py::object key;
        if (args.size() == 1 && kwargs.size() == 0 && PyList_CheckExact(args[0].ptr()) &&
            PyList_GET_SIZE(args[0].ptr()) == 1 && PyLong_CheckExact(PyList_GET_ITEM(args[0].ptr(), 0)))
            key = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(args[0].ptr(), 0));
        if (key && seen.contains(key)) return py::object(seen[key]);
        py::object decoded = inner.attr("inverse_transform")(*args, **kwargs);
        if (key) seen[key] = decoded;
        return decoded;
    });
    return attr_cached("types", "SimpleNamespace")(py::arg("inverse_transform") = decode);
}

// The encoder mapping as the trees see it: the same columns, each decoder remembering its
// texts (`seen` gets each column's memory). None (or any false value) stays as it is: nothing
// is decoded.
py::object remembering_encoders(py::handle encoders, py::dict& seen) {
    if (!truthy(encoders)) return py::reinterpret_borrow<py::object>(encoders);
    py::dict out;
    for (py::handle column : py::iter(encoders)) {
        py::dict memory;
        seen[column] = memory;
        out[column] = remembering_decoder(encoders[column], memory);
    }
    return out;
}

// Decodes at once every code the grown trees will name (one call per encoder instead of one per
// code): each code remembers its own item of the answer, as a one-item answer of its own. An
// encoder that refuses the batch, or answers with anything but a list or array of its length,
// is asked code by code later.
void decode_ahead(py::handle encoders, const py::dict& seen, const py::dict& codes) {
    if (!truthy(encoders)) return;
    for (auto item : codes) {
        if (!seen.contains(item.first)) continue;
        py::dict memory = seen[item.first];
        py::list todo;
        for (py::handle code : item.second)
            if (!memory.contains(code)) todo.append(code);
        if (todo.empty()) continue;
        try {
            py::object decoded = encoders[item.first].attr("inverse_transform")(todo);
            // a slice of a list or array reads at 0 as the whole answer's item does
            if (!(PyList_CheckExact(decoded.ptr()) || is_ndarray(decoded)) || py::len(decoded) != todo.size()) continue;
            for (size_t k = 0; k < todo.size(); ++k)
                memory[todo[k]] = decoded[py::slice(static_cast<py::ssize_t>(k), static_cast<py::ssize_t>(k + 1), 1)];
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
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

// The keyword arguments of one tree.
py::dict tree_kwargs(py::handle max_depth, py::handle min_samples, const py::dict& config) {
    py::dict kw;
    if (max_depth) kw["max_depth"] = max_depth;
    kw["min_samples"] = min_samples;
    for (auto item : config) kw[item.first] = item.second;
    return kw;
}

// One tree of the step: its class, target and keyword arguments, and the log line before it.
struct TreeJob {
    const char* cls;
    py::object y, kwargs;
    std::string message;
};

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
    py::object cont = dataset.attr("get_dataset_cont_col")();
    // names of neither a feature nor the protected column (the label, say) are never split on
    py::object cat = dataset.attr("get_dataset_cat_col")();
    pipeline.attr("add_tag")(TAG);
    py::dict segments;

    py::object user_encoders = encoder_of(store);
    py::dict decoded;
    py::object encoders = remembering_encoders(user_encoders, decoded);
    py::dict proxy = tree_config(cat, cont, self.attr("proxy_threshold"), protected_name, encoders, bias_params);
    py::dict correlation =
        tree_config(cat, cont, self.attr("correlation_threshold"), protected_name, encoders, bias_params);
    py::object protected_train = dataset.attr("get_dataset_protected_train")();
    py::object y_train = dataset.attr("get_dataset_y_train")();
    py::object max_depth = self.attr("max_tree_depth");
    py::object min_samples = self.attr("group_threshold");
    // one proxy and one correlation tree per feature, then the skew tree
    std::vector<TreeJob> jobs;
    for (py::handle feature : x.attr("columns")) {
        if (equal(feature, protected_name)) continue;
        proxy["score_feature"] = feature;
        correlation["score_feature"] = feature;
        jobs.push_back({"ProxyIssueDecisionTree", protected_train, tree_kwargs(max_depth, min_samples, proxy),
                        "Checking proxy for feature " + qv::str(feature)});
        jobs.push_back({"CorrelationIssueDecisionTree", y_train, tree_kwargs(max_depth, min_samples, correlation),
                        "Checking correlation for feature " + qv::str(feature)});
    }
    py::dict skew = tree_config(cat, cont, self.attr("skew_threshold"), protected_name, encoders, bias_params);
    jobs.push_back({"SkewIssueDecisionTree", dataset.attr("get_dataset_y_train")(),
                    tree_kwargs(py::handle(), min_samples, skew), "Checking Skew"});

    // The working columns of `x` are prepared once for every tree, and the trees grow together,
    // a batch at a time, ahead of the loop; each is then built, logged and merged in turn as if
    // grown there.
    IssueTreeBatch batch;
    std::vector<bool> planned;
    for (const TreeJob& job : jobs) planned.push_back(batch.plan(tree_class(job.cls), x, job.y, job.kwargs));
    std::size_t plan_at = 0, grown = 0;
    for (size_t i = 0; i < jobs.size(); ++i) {
        const TreeJob& job = jobs[i];
        if (planned[i] && plan_at++ == grown) {
            grown += batch.grow_planned();
            decode_ahead(user_encoders, decoded, batch.split_codes());
        }
        log.attr("info")(job.message);
        merge_into(segments, grow_issue_tree(tree_class(job.cls), x, job.y, job.kwargs).attr("get_segments")());
    }

    py::setattr(store, "segmentation_function", py::str("tree_segmentation"));
    py::list created;
    if (py::len(segments) > 0) created = py::list(np().attr("unique")(py::list(segments.attr("keys")())).attr("tolist")());
    segment_steps::write_run_segments(store, segments, created);
    return py::none();
}

}  // namespace qv::tree_segment_step
