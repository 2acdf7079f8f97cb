/*
 * Builds the package's native submodules as plain module objects and loads them on demand.
 * init_module_registry stores the package and the submodule table, registers the package in
 * sys.modules and appends a finder to sys.meta_path. require_module and the finder's create_module
 * both reach create_and_init. That function makes a parent before its child, registers the module
 * in sys.modules and in started before running its init, and binds it on the parent only after
 * init succeeds. init_module_registry must run before any require_module, since every lookup reads
 * the table and package it stores.
 */
#include "support/modules.h"

#include "support/classdef.h"

#include <unordered_map>

namespace qv {

namespace {

// Set by init_module_registry. The span does not own the table, so the table must outlive every
// lookup.
std::span<const Submodule> g_submodules;

PyObject* g_package = nullptr;

std::string dotted_name(const Submodule& e) { return std::string(PACKAGE) + "." + e.name; }

// Linear search that builds each entry's full dotted name to compare. A name not in the table
// gives null.
const Submodule* find_entry(const std::string& dotted) {
    for (const auto& e : g_submodules)
        if (dotted == dotted_name(e)) return &e;
    return nullptr;
}

// Modules whose init has started (so cyclic requires return the partly made module).
std::unordered_map<std::string, PyObject*>& started() {
    // Allocated and never freed, so no destructor runs at process exit. Each entry holds the
    // reference taken by inc_ref in create_and_init.
    static auto* s = new std::unordered_map<std::string, PyObject*>();
    return *s;
}

py::module_ create_and_init(const Submodule& e, const std::string& dotted) {
    auto& s = started();
    auto it = s.find(dotted);
    // A module already started, even one whose init is still running, is returned as is. A cyclic
    // require therefore gets the partly built module instead of recursing.
    if (it != s.end()) return py::reinterpret_borrow<py::module_>(it->second);

    // Parent first.
    auto dot = dotted.rfind('.');
    // For "quelvo_core.db.models" the last dot falls before "models", so "quelvo_core.db" is
    // required first. For "quelvo_core.utils" the parent is the package itself.
    std::string parent_name = dotted.substr(0, dot);
    py::module_ parent = parent_name == PACKAGE ? package_module() : require_module(parent_name);

    py::module_ m = py::reinterpret_borrow<py::module_>(
        attr_cached("types", "ModuleType")(py::str(dotted)));
    std::string rel = dotted.substr(dot + 1);
    // A package entry names itself as __package__ and gets an empty __path__, which the import
    // system needs before it will look for its children. A leaf entry names its parent.
    m.attr("__package__") = e.package ? py::str(dotted) : py::str(parent_name);
    if (e.package) m.attr("__path__") = py::list();
    py::object pkg_file = package_module().attr("__dict__").attr("get")("__file__");
    if (!pkg_file.is_none()) m.attr("__file__") = pkg_file;
    // Registered in sys.modules and in started before init runs, so modules that init requires can
    // reach this one back.
    py::module_::import("sys").attr("modules")[py::str(dotted)] = m;
    s.emplace(dotted, m.inc_ref().ptr());
    try {
        e.init(m);
    } catch (...) {
        // On failure both registrations are undone, so a later require starts afresh.
        s.erase(dotted);
        py::module_::import("sys").attr("modules").attr("pop")(py::str(dotted), py::none());
        throw;
    }
    // Bound on the parent only after init succeeds, so a failed module never appears as an
    // attribute.
    parent.attr(rel.c_str()) = m;
    return m;
}

}  // namespace

py::module_ package_module() { return py::reinterpret_borrow<py::module_>(g_package); }

py::module_ require_module(const std::string& dotted) {
    const Submodule* e = find_entry(dotted);
    // Names outside the table go through the ordinary import.
    if (!e) return py::module_::import(dotted.c_str());
    return create_and_init(*e, dotted);
}

std::vector<std::string> startup_modules() {
    std::vector<std::string> names;
    for (const auto& e : g_submodules)
        if (!e.lazy) names.push_back(dotted_name(e));
    return names;
}

std::vector<std::string> startup_modules(const std::string& package) {
    const std::string prefix = package + ".";
    std::vector<std::string> names;
    for (const std::string& dotted : startup_modules()) {
        bool below = dotted.compare(0, prefix.size(), prefix) == 0;
        // Keeps only direct children. With "quelvo_core.db", "quelvo_core.db.models" passes, but
        // "quelvo_core.db.models.x" has a further dot and "quelvo_core.dbx" lacks the prefix.
        if (below && dotted.find('.', prefix.size()) == std::string::npos) names.push_back(dotted);
    }
    return names;
}

void bind_defined_names(py::module_& target, py::module_& source, std::span<const char* const> names) {
    py::object source_name = source.attr("__name__");
    py::dict source_dict = source.attr("__dict__");
    for (const char* name : names) {
        if (!source_dict.contains(name)) continue;
        py::object value = source_dict[name];
        py::object owner = py::getattr(value, "__module__", py::none());
        // A value lacking __module__ yields None, which never equals the name. Names the source
        // only imported from elsewhere carry another __module__ and are skipped too.
        if (owner.equal(source_name)) target.attr(name) = value;
    }
}

void init_module_registry(py::module_& package, std::span<const Submodule> submodules) {
    // The reference taken here keeps the package alive for the borrowed handles that
    // package_module returns.
    g_package = package.inc_ref().ptr();
    g_submodules = submodules;
    package.attr("__path__") = py::list();
    py::module_::import("sys").attr("modules")[PACKAGE] = package;

    // A finder for the submodules that load only when a user imports them.
    py::object finder_cls =
        ClassDef(py::str(std::string(PACKAGE) + "._lazy"), "LazySubmoduleFinder")
            .doc("Makes quelvo_core's lazily loaded submodules on first import.")
            .method("find_spec", Signature("LazySubmoduleFinder.find_spec", {{"self"}, {"fullname"}, {"path", none()}, {"target", none()}}),
                    [](Bound& a) -> py::object {
                        std::string name = a["fullname"].cast<std::string>();
                        const Submodule* e = find_entry(name);
                        // Returning None leaves the name to other finders, including every
                        // non-lazy entry.
                        if (!e || !e->lazy) return py::none();
                        return attr_cached("importlib.machinery", "ModuleSpec")(name, a["self"]);
                    })
            .method("create_module", Signature("LazySubmoduleFinder.create_module", {{"self"}, {"spec"}}),
                    [](Bound& a) -> py::object {
                        std::string name = a["spec"].attr("name").cast<std::string>();
                        // The module is built here, and exec_module does nothing. find_spec issues
                        // specs only for lazy table entries, so find_entry finds this name.
                        return create_and_init(*find_entry(name), name);
                    })
            .method("exec_module", Signature("LazySubmoduleFinder.exec_module", {{"self"}, {"module"}}),
                    [](Bound&) -> py::object { return py::none(); })
            .build();
    // Appended at the end, so the finders already in sys.meta_path are consulted first.
    py::module_::import("sys").attr("meta_path").attr("append")(finder_cls());
}

}  // namespace qv
