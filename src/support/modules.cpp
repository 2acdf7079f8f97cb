#include "support/modules.h"

#include "support/classdef.h"

#include "quelvo_core/biasparams.h"
#include "quelvo_core/dataset.h"
#include "quelvo_core/dataset_loader.h"
#include "quelvo_core/decisiontree.h"
#include "quelvo_core/eda_decisiontree.h"
#include "quelvo_core/metrics.h"
#include "quelvo_core/model.h"
#include "quelvo_core/pipeline.h"
#include "quelvo_core/project.h"
#include "quelvo_core/simple_dataset.h"
#include "quelvo_core/store.h"
#include "quelvo_core/transforms.h"
#include "quelvo_core/utils.h"
#include "quelvo_core/db/events.h"
#include "quelvo_core/db/factories.h"
#include "quelvo_core/db/handlers.h"
#include "quelvo_core/db/migrate.h"
#include "quelvo_core/db/models.h"
#include "quelvo_core/db/package.h"
#include "quelvo_core/db/serializer.h"
#include "quelvo_core/pipelines/data_pipeline.h"
#include "quelvo_core/pipelines/debias_pipeline.h"
#include "quelvo_core/pipelines/eda_pipeline.h"
#include "quelvo_core/pipelines/evaluate_debias_pipeline.h"
#include "quelvo_core/pipelines/identify_pipeline.h"
#include "quelvo_core/pipelines/identify_pipeline_auto.h"
#include "quelvo_core/pipelines/infer_protected_pipeline.h"
#include "quelvo_core/pipelines/package.h"
#include "quelvo_core/pipelines/repair_pipeline.h"
#include "quelvo_core/pipelines/steps.h"
#include "quelvo_core/saas/package.h"
#include "quelvo_core/saas/serialize.h"

#include <cstring>
#include <unordered_map>

namespace qv {

namespace {

struct ModuleEntry {
    const char* name;  // dotted name below the package
    void (*init)(py::module_&);
    bool package;  // has submodules (gets __path__)
    bool lazy;     // made on first import only
};

const ModuleEntry MODULES[] = {
    {"biasparams", init_biasparams, false, false},
    {"decisiontree", init_decisiontree, false, false},
    {"eda_decisiontree", init_eda_decisiontree, false, false},
    {"dataset", init_dataset, false, false},
    {"simple_dataset", init_simple_dataset, false, false},
    {"dataset_loader", init_dataset_loader, false, false},
    {"metrics", init_metrics, false, false},
    {"model", init_model, false, false},
    {"pipeline", init_pipeline, false, false},
    {"store", init_store, false, false},
    {"transforms", init_transforms, false, false},
    {"utils", init_utils, false, false},
    {"project", init_project, false, false},
    {"db", init_db, true, false},
    {"db.events", init_db_events, false, false},
    {"db.serializer", init_db_serializer, false, false},
    {"db.models", init_db_models, false, false},
    {"db.migrate", init_db_migrate, false, false},
    {"db.handlers", init_db_handlers, false, false},
    {"db.factories", init_db_factories, false, true},
    {"pipelines", init_pipelines, true, false},
    {"pipelines.steps", init_pipelines_steps, false, false},
    {"pipelines.data_pipeline", init_pipelines_data_pipeline, false, false},
    {"pipelines.identify_pipeline", init_pipelines_identify_pipeline, false, false},
    {"pipelines.identify_pipeline_auto", init_pipelines_identify_pipeline_auto, false, false},
    {"pipelines.infer_protected_pipeline", init_pipelines_infer_protected_pipeline, false, false},
    {"pipelines.eda_pipeline", init_pipelines_eda_pipeline, false, false},
    {"pipelines.repair_pipeline", init_pipelines_repair_pipeline, false, false},
    {"pipelines.debias_pipeline", init_pipelines_debias_pipeline, false, false},
    {"pipelines.evaluate_debias_pipeline", init_pipelines_evaluate_debias_pipeline, false, false},
    {"saas", init_saas, true, false},
    {"saas.serialize", init_saas_serialize, false, false},
};

PyObject* g_package = nullptr;

const ModuleEntry* find_entry(const std::string& dotted) {
    const std::string prefix = std::string(PACKAGE) + ".";
    if (dotted.compare(0, prefix.size(), prefix) != 0) return nullptr;
    std::string rel = dotted.substr(prefix.size());
    for (const auto& e : MODULES)
        if (rel == e.name) return &e;
    return nullptr;
}

// Modules whose init has started (so cyclic requires return the partly made module).
std::unordered_map<std::string, PyObject*>& started() {
    static auto* s = new std::unordered_map<std::string, PyObject*>();
    return *s;
}

py::module_ create_and_init(const ModuleEntry& e, const std::string& dotted) {
    auto& s = started();
    auto it = s.find(dotted);
    if (it != s.end()) return py::reinterpret_borrow<py::module_>(it->second);

    // Parent first.
    auto dot = dotted.rfind('.');
    std::string parent_name = dotted.substr(0, dot);
    py::module_ parent = parent_name == PACKAGE ? package_module() : require_module(parent_name);

    py::module_ m = py::reinterpret_borrow<py::module_>(
        attr_cached("types", "ModuleType")(py::str(dotted)));
    std::string rel = dotted.substr(dot + 1);
    m.attr("__package__") = e.package ? py::str(dotted) : py::str(parent_name);
    if (e.package) m.attr("__path__") = py::list();
    py::object pkg_file = package_module().attr("__dict__").attr("get")("__file__");
    if (!pkg_file.is_none()) m.attr("__file__") = pkg_file;
    py::module_::import("sys").attr("modules")[py::str(dotted)] = m;
    s.emplace(dotted, m.inc_ref().ptr());
    try {
        e.init(m);
    } catch (...) {
        s.erase(dotted);
        py::module_::import("sys").attr("modules").attr("pop")(py::str(dotted), py::none());
        throw;
    }
    parent.attr(rel.c_str()) = m;
    return m;
}

}  // namespace

py::module_ package_module() { return py::reinterpret_borrow<py::module_>(g_package); }

py::module_ require_module(const std::string& dotted) {
    const ModuleEntry* e = find_entry(dotted);
    if (!e) return py::module_::import(dotted.c_str());
    return create_and_init(*e, dotted);
}

void require_all_modules() {
    for (const auto& e : MODULES)
        if (!e.lazy) create_and_init(e, std::string(PACKAGE) + "." + e.name);
}

void init_module_registry(py::module_& package) {
    g_package = package.inc_ref().ptr();
    package.attr("__path__") = py::list();
    py::module_::import("sys").attr("modules")[PACKAGE] = package;

    // A finder for the submodules that load only when a user imports them.
    py::object finder_cls =
        ClassDef(py::str(std::string(PACKAGE) + "._lazy"), "LazySubmoduleFinder")
            .doc("Makes quelvo_core's lazily loaded submodules on first import.")
            .method("find_spec", Signature("LazySubmoduleFinder.find_spec", {{"self"}, {"fullname"}, {"path", none()}, {"target", none()}}),
                    [](Bound& a) -> py::object {
                        std::string name = a["fullname"].cast<std::string>();
                        const ModuleEntry* e = find_entry(name);
                        if (!e || !e->lazy) return py::none();
                        return attr_cached("importlib.machinery", "ModuleSpec")(name, a["self"]);
                    })
            .method("create_module", Signature("LazySubmoduleFinder.create_module", {{"self"}, {"spec"}}),
                    [](Bound& a) -> py::object {
                        std::string name = a["spec"].attr("name").cast<std::string>();
                        return create_and_init(*find_entry(name), name);
                    })
            .method("exec_module", Signature("LazySubmoduleFinder.exec_module", {{"self"}, {"module"}}),
                    [](Bound&) -> py::object { return py::none(); })
            .build();
    py::module_::import("sys").attr("meta_path").attr("append")(finder_cls());
}

}  // namespace qv
