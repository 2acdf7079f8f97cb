// Loading stored pipelines.
//
// A stored pipeline is a pickle, and a pickle may call any global it names. Loading one
// therefore goes through a fixed list of exactly the classes and functions that pipelines are
// made of, each with what loading may do with it and what is checked of it (stored_list.h).
// Besides the list, loading may name this package's own classes and functions, the public
// functions of NumPy, scipy.stats, scipy.spatial.distance and sklearn.metrics kept as values
// (a metric or distance given by the user: never called while loading, and held by partial
// objects only without arguments), and what the modules listed in
// quelvo_core.db.models.TRUSTED_PICKLE_MODULES define themselves (the user's own classes and
// functions; never what those modules import).
//
// The pickle is checked as a whole before anything is loaded (core/pickle_guard), and the
// unpickler then resolves names from the catalogue alone: nothing is imported because a
// pickle names it, but for the listed objects themselves, as plain unpickling would import
// them. What the libraries' compiled code trusts is checked as loading hands it over
// (loaded_state). Whatever goes wrong while loading reaches the caller as a
// pickle.UnpicklingError that says so, with the original error as its cause; only a library
// that is not installed is reported as plain unpickling reports it.
#include "quelvo_core/db/restricted_pickle.h"

#include "core/array_view.h"
#include "core/pickle_guard.h"
#include "quelvo_core/db/loaded_state.h"
#include "quelvo_core/db/stored_list.h"
#include "support/classdef.h"
#include "support/modules.h"

#include <string>
#include <string_view>

namespace qv {

namespace {

using core::PickleEntry;

py::module_ models() { return require_module("quelvo_core.db.models"); }

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

[[noreturn]] void refuse(const std::string& message) { raise(attr_cached("pickle", "UnpicklingError"), message); }

// --- functions kept as values ---------------------------------------------------------------------

// Functions of NumPy that read or write files, change process-wide settings or print.
bool numpy_function_denied(const std::string& name) {
    static const char* const prefixes[] = {"load", "save", "set", "show", "recfrom", "add_newdoc"};
    for (const char* p : prefixes)
        if (starts_with(name, p)) return true;
    static const char* const names[] = {"genfromtxt", "fromfile", "fromregex", "from_dlpack", "info", "printoptions",
                                        "test", "lookfor", "source", "who", "safe_eval", "deprecate",
                                        "deprecate_with_doc", "disp", "byte_bounds", "get_include"};
    for (const char* n : names)
        if (name == n) return true;
    return false;
}

// A public function of one of the namespaces whose functions stored pipelines may keep as
// values (a metric, a distance, a descriptive statistic), named where it is defined. Only
// modules already imported are looked at: the function is the namespace's own only if its
// module is loaded.
py::object value_function(const std::string& module, const std::string& name) {
    static const char* const namespaces[] = {"numpy", "scipy.stats", "scipy.spatial.distance", "sklearn.metrics"};
    if (name.empty() || name[0] == '_' || name.find('.') != std::string::npos) return py::object();
    py::dict loaded = py::reinterpret_borrow<py::dict>(py::module_::import("sys").attr("modules"));
    if (!loaded.contains(module.c_str())) return py::object();
    py::object obj = py::getattr(loaded[module.c_str()], name.c_str(), py::none());
    if (obj.is_none() || PyType_Check(obj.ptr()) || PyModule_Check(obj.ptr()) || !PyCallable_Check(obj.ptr()))
        return py::object();
    for (const char* ns : namespaces) {
        const std::string space(ns);
        if ((module != space && !starts_with(module, space + ".")) || !loaded.contains(ns)) continue;
        if (std::string(ns) == "numpy" && numpy_function_denied(name)) continue;
        if (py::getattr(loaded[ns], name.c_str(), py::none()).is(obj)) return obj;
    }
    return py::object();
}

// --- the user's own modules ----------------------------------------------------------------------

std::uint32_t trusted_class_roles(py::handle cls) {
    std::uint32_t roles = core::PICKLE_CALL | core::PICKLE_CLASS;
    auto sub = [&](py::handle base) {
        int rc = PyObject_IsSubclass(cls.ptr(), base.ptr());
        if (rc < 0) PyErr_Clear();
        return rc == 1;
    };
    if (sub(attr_cached("enum", "Enum"))) roles |= core::PICKLE_ENUM | core::PICKLE_SHARED;
    if (sub(reinterpret_cast<PyObject*>(&PyList_Type))) roles |= core::PICKLE_LIST_CLASS;
    if (sub(reinterpret_cast<PyObject*>(&PyDict_Type))) roles |= core::PICKLE_DICT_CLASS;
    return roles;
}

// What the user's trusted modules define (never what they import, nor special names).
std::optional<PickleEntry> trusted_entry(const std::string& module, const std::string& name) {
    if (!user_trusted(module) || special_name(name)) return std::nullopt;
    PickleEntry e{core::PICKLE_CALL | core::PICKLE_CLASS};
    // a class that is gone keeps these roles: the unpickler reports it in its own words
    if (py::object obj = optional_attr(module.c_str(), name.c_str())) {
        if (!trusted_global(module, name, obj)) return std::nullopt;
        e.roles = PyType_Check(obj.ptr()) ? trusted_class_roles(obj) : core::PICKLE_CALL;
    }
    return e;
}

// --- the unpickler ---------------------------------------------------------------------------------

py::object find_class(py::handle self, const std::string& written_module, const std::string& written_name) {
    const core::PickleCatalogue& names = stored::catalogue();
    auto [module, name] = names.resolve(written_module, written_name);
    int i = names.find_resolved(module, name);
    if (i >= 0) {
        const stored::Listed* row = stored::row_of(i);
        if (row && row->special == core::PickleSpecial::GetAttr) return models().attr("_enum_member");
        return stored::object_of(i);
    }
    if (py::object value = value_function(module, name)) return value;
    if (user_trusted(module)) {
        py::object obj = attr_cached("pickle", "Unpickler.find_class")(self, module, name);
        if (trusted_global(module, name, obj)) return obj;
        refuse("Refusing to load global '" + written_module + "." + written_name + "' from a stored pipeline: '" +
               module + "' is trusted for what it defines itself, and this is not defined there");
    }
    refuse("Refusing to load global '" + written_module + "." + written_name +
           "' from a stored pipeline: it is not among the classes and functions that stored pipelines are made of");
}

// builtins.getattr as stored pipelines may use it: the members of enumerations, the
// constructors (__new__) of allowed classes, and attributes that are allowed globals
// themselves (ZoneInfo._unpickle).
py::object enum_member(py::handle cls, py::handle name) {
    if (PyType_Check(cls.ptr()) && py::isinstance<py::str>(name)) {
        std::string attr = name.cast<std::string>();
        const core::PickleCatalogue& names = stored::catalogue();
        const std::string module = text_attr(cls, "__module__"), qualname = text_attr(cls, "__qualname__");
        int own = names.find(module, qualname);
        bool known = own >= 0 && stored::object_of(own).is(cls);
        std::uint32_t roles = known ? names.entry(own).roles : 0u;
        if (!known && trusted_object(cls)) roles = trusted_class_roles(cls);
        if (attr == "__new__" && (roles & core::PICKLE_CLASS)) return cls.attr("__new__");
        if ((roles & core::PICKLE_ENUM) && !attr.empty() && attr[0] != '_') {
            py::object members = cls.attr("__members__");
            if (members.attr("__contains__")(name).cast<bool>()) return members[name];
        }
        int i = names.find(module, qualname + "." + attr);
        if (known && i >= 0) return stored::object_of(i);
    }
    refuse("Refusing to load global 'builtins.getattr' from a stored pipeline: only members of enumerations and "
           "the constructors of allowed classes can be looked up by name");
}

// What the pickle guard asks of a global the catalogue lacks.
std::optional<PickleEntry> fallback_entry(const std::string& module, const std::string& name) {
    py::gil_scoped_acquire gil;
    if (value_function(module, name)) return PickleEntry{};
    // an object of a library that is not installed fails as plain unpickling reports it
    std::string top = module.substr(0, module.find('.'));
    if (library_module(module) && attr_cached("importlib.util", "find_spec")(top).is_none())
        raise(PyExc_ModuleNotFoundError, "No module named '" + top + "'");
    return trusted_entry(module, name);
}

core::GuardedPickle guarded(std::string_view view) {
    const core::PickleCatalogue& names = stored::catalogue();
    core::PickleFallback fallback = fallback_entry;
    try {
        if (view.size() >= static_cast<std::size_t>(core::GIL_RELEASE_THRESHOLD)) {
            py::gil_scoped_release nogil;
            return core::guard_pickle(view, names, fallback);
        }
        return core::guard_pickle(view, names, fallback);
    } catch (const core::PickleRefused& e) {
        refuse(e.message());
    }
}

}  // namespace

// What the unpickler takes in at a time when it reads ahead (the C unpickler asks for 128 KiB).
constexpr std::size_t kReadAhead = std::size_t{1} << 17;

py::object restricted_loads(py::handle data) {
    // One immutable copy is checked and then loaded.
    py::bytes raw = PyBytes_Check(data.ptr()) ? py::reinterpret_borrow<py::bytes>(data)
                                              : py::reinterpret_steal<py::bytes>(PyBytes_FromObject(data.ptr()));
    if (!raw) throw py::error_already_set();
    std::string_view view(PyBytes_AS_STRING(raw.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(raw.ptr())));
    try {
        core::GuardedPickle checked = guarded(view);
        // the checked pickle, with every call and state handed over through the checks of loaded_state
        // read through a buffer that the unpickler can peek into: from a bare BytesIO it would make
        // a Python call for every opcode
        py::object buffer = attr_cached("io", "BufferedReader")(
            attr_cached("io", "BytesIO")(py::bytes(checked.program)), kReadAhead);
        py::object unpickler = models().attr("_CheckedUnpickler")(buffer);
        unpickler.attr("persistent_load") = HandOver::persistent_load();
        HandOver load(raw, std::move(checked.payloads));
        return unpickler.attr("load")();
    } catch (py::error_already_set& e) {
        // whatever fails while loading is a refusal caused by it (the hand-over names what was made)
        stored::refuse_error(e, "", "");
    }
}

void init_restricted_pickle(py::module_& m) {
    // Modules whose classes stored pipelines may also name (user-defined pipelines, steps).
    m.attr("TRUSTED_PICKLE_MODULES") = py::list();

    // The unpickler of checked programs: names resolve from its catalogue alone.
    static const Signature find_sig("_CheckedUnpickler.find_class", {{"self"}, {"module"}, {"name"}});
    py::object checked = ClassDef(m, "_CheckedUnpickler")
        .doc("Unpickler of pickles that restricted_loads has checked: names resolve from its catalogue alone")
        .base(attr_cached("pickle", "Unpickler"))
        .method("find_class", find_sig, [](Bound& a) {
            return find_class(a["self"], py::str(a["module"]).cast<std::string>(), py::str(a["name"]).cast<std::string>());
        })
        .build();
    // The same loading for callers that hold a file: load() reads the rest of the file and
    // loads it with every check of restricted_loads, never names alone.
    static const Signature init_sig("RestrictedUnpickler.__init__", {{"self"}, {"file"}});
    static const Signature load_sig("RestrictedUnpickler.load", {{"self"}});
    ClassDef(m, "RestrictedUnpickler")
        .doc("Unpickler for stored pipelines: loads only the classes and functions that pipelines are made of, "
             "with the checks of restricted_loads\n\n"
             "    :param file: a binary file object holding the pickle\n\n"
             "    load() reads the rest of the file and returns the loaded object, or raises\n"
             "    pickle.UnpicklingError for a pickle that names anything else, whose state does not hold\n"
             "    together, or that cannot be loaded.\n"
             "    ")
        .base(checked)
        .method("__init__", init_sig, [](Bound& a) {
            attr_cached("pickle", "Unpickler").attr("__init__")(a["self"], a["file"]);
            py::setattr(a["self"], "_file", a["file"]);
            return py::none();
        })
        .method("load", load_sig, [](Bound& a) { return restricted_loads(a["self"].attr("_file").attr("read")()); },
                "Read the rest of the file and load it as restricted_loads does")
        .build();
    static const Signature member_sig("_enum_member", {{"cls"}, {"name"}});
    def(m, "_enum_member", member_sig, [](Bound& a) { return enum_member(a["cls"], a["name"]); });
    static const Signature list_sig("_stored_list", {});
    def(m, "_stored_list", list_sig, [](Bound&) { return stored::describe_list(); },
        "The classes and functions that stored pipelines may be made of, with what is checked of each");
    static const Signature loads_sig("restricted_loads", {{"data"}});
    def(m, "restricted_loads", loads_sig, [](Bound& a) { return restricted_loads(a["data"]); },
        "Load a stored pipeline's pickle, refusing every global that pipelines are not made of");
}

}  // namespace qv
