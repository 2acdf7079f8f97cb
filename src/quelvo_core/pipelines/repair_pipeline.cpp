// quelvo_core.pipelines.repair_pipeline: `RepairResamplePipeline`, the pipeline that repairs
// training data by resampling segments. Its store reads through to the store of the pipeline
// it repairs; its default step resamples every segment that is not flagged biased; its
// `random_seed` seeds the draws of its resample steps.
#include "quelvo_core/pipelines/repair_pipeline.h"

#include "quelvo_core/pipeline.h"
#include "quelvo_core/pipelines/data_pipeline.h"
#include "support/checks.h"
#include "support/classdef.h"
#include "support/modules.h"

namespace qv {

namespace {

// Holds the built class for `super()` in `init`. It is null until `init_pipelines_repair_pipeline`
// has run.
PyObject* g_repair_pipeline = nullptr;  // the class, for super()

py::object init(Bound& a) {
    py::object self = a["self"];
    py::object pipeline = a["pipeline"], steps = a["steps"], store = a["store"];
    py::dict kwargs = a.var_kwargs;

    // The repaired pipeline is the parent; `parent_pipeline` names it when `pipeline` does not.
    py::object parent = pipeline;
    // A parent given both ways raises TypeError, just as a duplicate argument would. For example,
    // `pipeline=p, parent_pipeline=q` raises TypeError.
    if (kwargs.contains("parent_pipeline")) {
        if (!pipeline.is_none())
            raise_type_error("RepairResamplePipeline.__init__() got multiple values for argument 'parent_pipeline'");
        parent = kwargs["parent_pipeline"];
    }

    // The pipeline to repair lends its store (when none is given) and is the parent.
    if (!parent.is_none())
        check_kind(parent, pipeline.is_none() ? "parent_pipeline" : "pipeline", "a Pipeline", {"store", "id"},
                   PyExc_AttributeError);
    // Every check runs before anything is set on `self` or a Store is made, so a rejected argument
    // leaves the object untouched.
    pipeline_args::check_store(store);
    pipeline_args::check_steps(steps);
    check_seed_or_none(a["random_seed"], "random_seed");
    check_pipeline_keywords(kwargs);

    py::setattr(self, "debias_metrics", a["debias_metrics"]);
    py::setattr(self, "random_seed", a["random_seed"]);

    // A Store passed in is used as it is; otherwise the new Store reads through to
    // `pipeline.store` when `pipeline` is truthy. A parent given only as `parent_pipeline` lends
    // no store here, so that case gets a plain Store.
    py::object store_class = require_module("quelvo_core.store").attr("Store");
    if (store.is_none())
        store = truthy(pipeline) ? store_class(py::arg("parent_store") = pipeline.attr("store")) : store_class();
    // The three metric dicts are defaulted on a passed-in store as well as on a new one, before
    // any step runs.
    for (const char* key : {"computed_metrics", "protected_metrics", "diff_metrics"})
        store.attr("set_default")(key, py::dict());

    // With `ratio_resample=1`, each outcome's two cells are drawn to min*0 + max*1 = max. For
    // example, cell counts 30 and 70 both become 70 rows.
    if (!truthy(steps)) {
        py::list defaults;
        defaults.append(require_module("quelvo_core.pipelines.steps")
                            .attr("ResampleUnbiasedSegmentsStep")(py::arg("ratio_resample") = 1));
        steps = defaults;
    }

    // Only `steps`, `store` and `parent_pipeline` are forwarded with the remaining keywords, and
    // they override any same-named keyword. `pipeline`, `debias_metrics` and `random_seed` stay on
    // this class.
    kwargs["steps"] = steps;
    kwargs["store"] = store;
    kwargs["parent_pipeline"] = parent;
    // `super` is given the stored class object, because a native function has no implicit
    // `__class__` cell for a zero-argument `super()`.
    builtins().attr("super")(py::handle(g_repair_pipeline), self).attr("__init__")(**kwargs);
    return py::none();
}

// Every such signature starts with `self` and is named `RepairResamplePipeline.<name>`, so that
// argument errors name the method.
Signature method_sig(const char* name, std::vector<Param> extra = {}) {
    std::vector<Param> params{Param("self")};
    params.insert(params.end(), extra.begin(), extra.end());
    return Signature(std::string("RepairResamplePipeline.") + name, params);
}

}  // namespace

const char* const CLASS_DOC =
    "Pipeline that repairs the training data of a pipeline by resampling its segments: its default\n"
    "    step, ResampleUnbiasedSegmentsStep(ratio_resample=1), balances the privileged and unprivileged\n"
    "    rows of each outcome in every segment not flagged as biased, and appends the repaired Dataset to\n"
    "    the store's repaired_datasets. Its main use is as the repair_pipeline of a DebiasPipeline.\n\n"
    "    :param pipeline: the pipeline to repair, normally an identification pipeline whose store holds\n"
    "        the segments; the new store reads through to its store\n"
    "    :param steps: the steps to run; None or empty: the default step\n"
    "    :param store: a Store to use as it is, instead of the new one\n"
    "    :param debias_metrics: kept as the attribute of that name, for the user\n"
    "    :param random_seed: the seed of the resampling\n"
    "    :param kwargs: name, project, record_to_db: handed to Pipeline\n"
    "    ";

// The steps and pipeline modules must import first, because their classes are bound as this
// module's own names and used as the base class.
void init_pipelines_repair_pipeline(py::module_& m) {
    py::module_ steps = require_module("quelvo_core.pipelines.steps");
    py::module_ pipeline_module = require_module("quelvo_core.pipeline");
    py::object pipeline = pipeline_class();
    // The module's imports, bound as its own names.
    m.attr("Pipeline") = pipeline;
    m.attr("Step") = step_class();
    m.attr("Store") = pipeline_module.attr("Store");
    m.attr("ResampleUnbiasedSegmentsStep") = steps.attr("ResampleUnbiasedSegmentsStep");

    // `pipeline`, `steps`, `store` and `debias_metrics` default to None, and `random_seed`
    // defaults to 4. Extra keywords reach `init` through `var_kwargs`.
    static const Signature init_sig("RepairResamplePipeline.__init__",
                                    {Param("self"), Param("pipeline", none()), Param("steps", none()),
                                     Param("store", none()), Param("debias_metrics", none()),
                                     Param("random_seed", 4)},
                                    false, true);
    // The class takes Pipeline's metaclass explicitly so that the derived class is created by the
    // same metaclass as its base.
    py::object cls =
        ClassDef(m, "RepairResamplePipeline")
            .base(pipeline)
            .metaclass(py::type::handle_of(pipeline))
            .doc(CLASS_DOC)
            .attr("TYPE", py::str("repair"))
            .method("__init__", init_sig, init)
            .method("get_dataset", method_sig("get_dataset"),
                    [](Bound& a) -> py::object {
                        // Returns the dataset from the store's chain. The message explains how to
                        // make one reachable when it is missing.
                        return store_input(a["self"], "dataset",
                                           "make the repair pipeline on the pipeline it repairs (pipeline=...), or "
                                           "run it as the repair child of a DebiasPipeline");
                    })
            .method(
                "get_debias_params_all", method_sig("get_debias_params_all"),
                [](Bound&) -> py::object { return py::list(); }, "used to return all bias params artefacts in project")
            .method(
                "get_debias_params_by_key", method_sig("get_debias_params_by_key", {Param("key")}),
                [](Bound&) -> py::object { return py::none(); }, "used to return bias params artefacts logged by Name")
            .method(
                "auto_debias", method_sig("auto_debias"), [](Bound&) -> py::object { return py::none(); },
                "Default place to generate \"Quelvolab\" default Debiase Pipeline")
            .build();
    // `inc_ref` keeps a reference that is never released, so the pointer stays valid for every
    // later `init` call.
    g_repair_pipeline = cls.inc_ref().ptr();

    // Declared types, for documentation and introspection only.
    py::dict ann;
    ann["pipeline"] = pipeline;
    ann["steps"] = attr_cached("typing", "List")[step_class()];
    ann["store"] = pipeline_module.attr("Store");
    ann["random_seed"] = builtins().attr("int");
    cls.attr("__dict__")["__init__"].attr("__dict__")["__annotations__"] = ann;
}

}  // namespace qv
