// Loading stored pipelines.
//
// A stored pipeline is a pickle, and a pickle may call any global it names. Loading one
// therefore goes through a catalogue of exactly the globals that pipelines are made of,
// each with what loading may do with it:
//   - reconstructors, which loading may call: the classes and functions that the own
//     pickles of NumPy, pandas, SciPy, scikit-learn and XGBoost call to rebuild their
//     objects (learnt by pickling samples of them on the versions installed), a short list
//     of standard-library types, and the enumerations;
//   - classes of which loading may only make instances without calling them (this
//     package's own classes, whose constructors record rows in the database, and the
//     libraries' plain Python classes: estimators, frames, boosters);
//   - functions that may only be kept as values (the metric functions, NumPy's functions,
//     scipy.stats and sklearn.metrics functions).
// The libraries' globals are held to the way their own pickles use them: a class is
// called, made without arguments, passed to a reconstructor or given state only where their
// pickles do so; plain Python classes of theirs may always be made empty and given state.
// Every global is registered under each spelling that names it in any module of its
// library, and under the other spelling of NumPy's core package (numpy.core before 2.0,
// numpy._core after), so pickles made on other versions load too. The pickle is checked
// as a whole before anything is loaded (core/pickle_guard), and the unpickler then
// resolves names from the catalogue alone: nothing is imported because a pickle names it.
// What the libraries' compiled code trusts is checked as loading hands it over
// (loaded_state).
// Modules listed in quelvo_core.db.models.TRUSTED_PICKLE_MODULES (the user's own classes)
// are trusted as a whole.
#include "quelvo_core/db/restricted_pickle.h"

#include "core/array_view.h"
#include "core/pickle_guard.h"
#include "quelvo_core/db/loaded_state.h"
#include "support/classdef.h"
#include "support/modules.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

namespace qv {

namespace {

using core::PickleEntry;
using core::PickleSpecial;
constexpr std::uint32_t CALL = core::PICKLE_CALL;
constexpr std::uint32_t CLASS = core::PICKLE_CLASS;
constexpr std::uint32_t ARG = core::PICKLE_ARG;
constexpr std::uint32_t GUARDED = core::PICKLE_GUARDED;
constexpr std::uint32_t STATE = core::PICKLE_STATE;

py::module_ models() { return require_module("quelvo_core.db.models"); }

bool starts_with(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t pos = s.find(sep, start);
        out.push_back(s.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
        if (pos == std::string::npos) return out;
        start = pos + 1;
    }
}


// Parts of module paths whose classes read or write files, reach the network, evaluate
// expressions, plot, or exist for tests: never part of a stored object.
bool denied_module(const std::string& module) {
    static const char* const denied[] = {
        "io", "plotting", "computation", "testing", "_testing", "tests", "conftest", "_config", "compat",
        "interchange", "clipboard", "excel", "externals", "datasets", "_build_utils", "experimental", "_mocking",
        "tracker", "collective", "dask", "spark", "federated", "f2py", "distutils", "ctypeslib", "_datasource",
        "npyio", "_npyio_impl", "_print_versions", "_show_versions", "parallel", "_pytesttester", "_testutils"};
    for (const auto& part : split(module, '.'))
        for (const char* d : denied)
            if (part == d) return true;
    return false;
}

py::object optional_import(const char* name) {
    try {
        return py::module_::import(name);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::none();
    }
}

bool is_type(py::handle o) { return PyType_Check(o.ptr()); }

bool is_subclass(py::handle cls, py::handle base) {
    int rc = PyObject_IsSubclass(cls.ptr(), base.ptr());
    if (rc < 0) PyErr_Clear();
    return rc == 1;
}

std::uint32_t class_roles(py::handle cls, bool callable) {
    std::uint32_t roles = CLASS | (callable ? CALL : 0u);
    // an enumeration called with a value, or looked up by name, gives a shared member
    if (is_subclass(cls, attr_cached("enum", "Enum"))) roles |= CALL | core::PICKLE_ENUM | core::PICKLE_SHARED;
    if (is_subclass(cls, reinterpret_cast<PyObject*>(&PyList_Type))) roles |= core::PICKLE_LIST_CLASS;
    if (is_subclass(cls, reinterpret_cast<PyObject*>(&PyDict_Type))) roles |= core::PICKLE_DICT_CLASS;
    return roles;
}

// A library class as loading may use it without having seen it in its library's pickles:
// a plain Python class (its instances made by object.__new__, its state kept in attributes)
// may be made empty and given state; any other only kept as a value.
std::uint32_t library_roles(py::handle cls) {
    bool plain = (reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_flags & Py_TPFLAGS_HEAPTYPE) &&
                 reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_new == PyBaseObject_Type.tp_new &&
                 !is_subclass(cls, attr_cached("enum", "Enum"));
    return GUARDED | (plain ? (class_roles(cls, false) & ~CALL) | STATE : 0u);
}

// A library class that stored objects may hold.
bool library_class(py::handle cls) {
    if (!is_type(cls) || is_subclass(cls, PyExc_BaseException)) return false;
    if (denied_module(text_attr(cls, "__module__"))) return false;
    static const char* const denied[] = {"memmap", "DataSource", "option_context", "HDFStore", "ExcelFile",
                                         "ExcelWriter", "Bunch", "NpzFile", "BagObj", "PlotAccessor",
                                         "DMatrix", "QuantileDMatrix", "DataIter"};
    std::string name = text_attr(cls, "__name__");
    for (const char* d : denied)
        if (name == d) return false;
    return true;
}

bool function_like(py::handle v) {
    if (is_type(v) || PyModule_Check(v.ptr()) || !PyCallable_Check(v.ptr())) return false;
    return text_attr(py::type::handle_of(v), "__name__") != "PytestTester";
}

py::dict module_dict(py::handle module) {
    py::object d = py::getattr(module, "__dict__", py::none());
    return py::isinstance<py::dict>(d) ? py::reinterpret_borrow<py::dict>(d) : py::dict();
}

struct Allowed {
    core::PickleCatalogue catalogue;
    std::vector<py::object> objects;  // by entry index
    py::dict index;                   // id(object) -> entry index
};

class Builder {
public:
    int add(py::handle obj, std::uint32_t roles, PickleSpecial special = PickleSpecial::None,
            std::uint8_t class_args = 0) {
        py::int_ key(reinterpret_cast<std::uintptr_t>(obj.ptr()));
        int i;
        if (index_.contains(key)) {
            i = index_[key].cast<int>();
        } else {
            i = static_cast<int>(entries_.size());
            entries_.push_back(PickleEntry{});
            objects_.push_back(py::reinterpret_borrow<py::object>(obj));
            index_[key] = i;
            std::string module = text_attr(obj, "__module__"), qualname = text_attr(obj, "__qualname__");
            if (!module.empty() && !qualname.empty()) spell(module, qualname, i);
        }
        PickleEntry& e = entries_[static_cast<std::size_t>(i)];
        e.roles |= roles;
        if (special != PickleSpecial::None) e.special = special;
        if (class_args) e.class_args = class_args;
        return i;
    }
    int find(py::handle obj) const {
        py::int_ key(reinterpret_cast<std::uintptr_t>(obj.ptr()));
        return index_.contains(key) ? index_[key].cast<int>() : -1;
    }
    void spell(const std::string& module, const std::string& name, int i) { names_.emplace_back(module, name, i); }
    // What a library's own pickle did with the objects an entry made: gave them state, or
    // left one without.
    void saw_state(int i, bool built, bool unbuilt) {
        auto at = static_cast<std::size_t>(i);
        if (built_.size() <= at) built_.resize(at + 1, 0);
        built_[at] |= (built ? 1 : 0) | (unbuilt ? 2 : 0);
    }

    Allowed* finish() {
        auto* a = new Allowed();
        // a reconstructor whose results its library always gives state leaves none without
        for (std::size_t i = 0; i < built_.size(); ++i)
            if (built_[i] == 1 && (entries_[i].roles & CALL)) entries_[i].roles |= core::PICKLE_NEEDS_STATE;
        for (const auto& e : entries_) a->catalogue.add_entry(e);
        a->objects = objects_;
        a->index = index_;
        for (const auto& [module, name, i] : names_) {
            a->catalogue.add_name(module, name, i);
            // NumPy's core package is numpy.core before 2.0 and numpy._core since
            for (const auto& [from, to] : {std::pair<std::string, std::string>{"numpy._core", "numpy.core"},
                                           std::pair<std::string, std::string>{"numpy.core", "numpy._core"}})
                if (module == from || starts_with(module, from + "."))
                    a->catalogue.add_name(to + module.substr(from.size()), name, i);
        }
        // the names of pickles written for Python 2, mapped as the unpickler maps them
        for (auto item : py::reinterpret_borrow<py::dict>(attr_cached("_compat_pickle", "NAME_MAPPING"))) {
            py::tuple from = py::reinterpret_borrow<py::tuple>(item.first), to = py::reinterpret_borrow<py::tuple>(item.second);
            a->catalogue.map_name(from[0].cast<std::string>(), from[1].cast<std::string>(), to[0].cast<std::string>(),
                                  to[1].cast<std::string>());
        }
        for (auto item : py::reinterpret_borrow<py::dict>(attr_cached("_compat_pickle", "IMPORT_MAPPING")))
            a->catalogue.map_module(item.first.cast<std::string>(), item.second.cast<std::string>());
        return a;
    }

private:
    std::vector<PickleEntry> entries_;
    std::vector<py::object> objects_;
    py::dict index_;
    std::vector<std::tuple<std::string, std::string, int>> names_;
    std::vector<int> built_;
};

// --- the standard library --------------------------------------------------------------

struct StdGlobal {
    const char* module;
    const char* name;
    std::uint32_t roles;
    PickleSpecial special = PickleSpecial::None;
    std::uint8_t class_args = 0;
};

void add_standard(Builder& b) {
    constexpr std::uint32_t TYPE = CALL | CLASS;
    constexpr std::uint32_t MAP = CALL | CLASS | core::PICKLE_MAPPING;
    // types that pickles never call: bases of copyreg._reconstructor, factories of
    // defaultdict, values of attributes
    constexpr std::uint32_t VALUE_TYPE = CLASS | ARG;
    static const StdGlobal globals[] = {
        {"builtins", "object", VALUE_TYPE}, {"builtins", "set", TYPE}, {"builtins", "frozenset", TYPE},
        {"builtins", "slice", TYPE}, {"builtins", "complex", TYPE}, {"builtins", "bytearray", TYPE},
        {"builtins", "bytes", TYPE}, {"builtins", "range", TYPE}, {"builtins", "list", VALUE_TYPE},
        {"builtins", "dict", VALUE_TYPE | core::PICKLE_MAPPING}, {"builtins", "tuple", VALUE_TYPE},
        {"builtins", "int", VALUE_TYPE}, {"builtins", "float", VALUE_TYPE}, {"builtins", "str", VALUE_TYPE},
        {"builtins", "bool", VALUE_TYPE},
        {"builtins", "Ellipsis", 0}, {"builtins", "NotImplemented", 0},
        {"builtins", "getattr", CALL, PickleSpecial::GetAttr},
        // copyreg's helpers make an instance of the class they are given without calling it
        {"copyreg", "_reconstructor", CALL, PickleSpecial::None, 1},
        {"copyreg", "__newobj__", CALL, PickleSpecial::NewObj, 1},
        {"copyreg", "__newobj_ex__", CALL, PickleSpecial::NewObjEx, 1},
        {"_codecs", "encode", CALL, PickleSpecial::Latin1Encode},
        {"functools", "partial", TYPE, PickleSpecial::Partial},
        {"collections", "OrderedDict", MAP}, {"collections", "defaultdict", MAP}, {"collections", "Counter", MAP},
        {"collections", "deque", TYPE},
        {"datetime", "datetime", TYPE}, {"datetime", "date", TYPE}, {"datetime", "time", TYPE},
        {"datetime", "timedelta", TYPE}, {"datetime", "timezone", TYPE},
        {"zoneinfo", "ZoneInfo", TYPE}, {"zoneinfo", "ZoneInfo._unpickle", CALL},
        {"uuid", "UUID", TYPE}, {"uuid", "SafeUUID", TYPE},
        {"decimal", "Decimal", TYPE}, {"fractions", "Fraction", TYPE},
        {"pathlib", "PurePath", TYPE}, {"pathlib", "PurePosixPath", TYPE}, {"pathlib", "PureWindowsPath", TYPE},
        {"pathlib", "Path", TYPE}, {"pathlib", "PosixPath", TYPE}, {"pathlib", "WindowsPath", TYPE},
        {"array", "array", TYPE}, {"array", "_array_reconstructor", CALL},
        {"re", "_compile", CALL},
        {"random", "Random", TYPE},
    };
    for (const auto& g : globals) {
        py::object obj = optional_attr(g.module, g.name);
        if (!obj) continue;
        std::uint32_t roles = is_type(obj) ? (class_roles(obj, g.roles & CALL) | g.roles) : g.roles;
        b.spell(g.module, g.name, b.add(obj, roles, g.special, g.class_args));
    }
    // a few builtins kept as values (a metric or distance given as a plain function)
    for (const char* name : {"abs", "all", "any", "len", "max", "min", "round", "sorted", "sum"})
        b.add(builtins().attr(name), 0);
}

// --- the scientific libraries ---------------------------------------------------------

void add_types_of(Builder& b, py::handle module, bool public_only) {
    for (auto item : module_dict(module)) {
        std::string k = item.first.cast<std::string>();
        if (public_only && !k.empty() && k[0] == '_') continue;
        // the library's own classes, not those it takes from the standard library
        if (library_class(item.second) && library_module(text_attr(item.second, "__module__")))
            b.add(item.second, library_roles(item.second));
    }
}

void add_types_of(Builder& b, const char* module) {
    py::object m = optional_import(module);
    if (!m.is_none()) add_types_of(b, m, true);
}

// Value-only functions of a module's public namespace.
void add_functions_of(Builder& b, const char* module, bool (*denied)(const std::string&)) {
    py::object m = optional_import(module);
    if (m.is_none()) return;
    for (auto item : module_dict(m)) {
        std::string k = item.first.cast<std::string>();
        if (k.empty() || k[0] == '_' || !function_like(item.second) || (denied && denied(k))) continue;
        b.add(item.second, 0);
    }
}

// NumPy functions that read or write files, change process-wide settings or print.
bool numpy_function_denied(const std::string& name) {
    static const char* const prefixes[] = {"load", "save", "set", "show", "recfrom", "add_newdoc"};
    for (const char* p : prefixes)
        if (starts_with(name, p)) return true;
    static const char* const names[] = {"genfromtxt", "fromfile", "fromregex", "from_dlpack", "info", "printoptions",
                                        "test", "lookfor", "source", "who", "safe_eval", "deprecate",
                                        "deprecate_with_doc", "disp", "byte_bounds"};
    for (const char* n : names)
        if (name == n) return true;
    return false;
}

void add_numpy(Builder& b) {
    for (const char* m : {"numpy", "numpy.random", "numpy.ma", "numpy.dtypes"}) add_types_of(b, m);
    // the masked constant is one shared instance
    py::object ma = optional_import("numpy.ma");
    if (!ma.is_none() && py::hasattr(ma, "MaskedConstant"))
        b.add(ma.attr("MaskedConstant"), library_roles(ma.attr("MaskedConstant")) | core::PICKLE_SHARED);
    add_functions_of(b, "numpy", numpy_function_denied);
    // this package's row sets pickle as numpy.asarray(mask)
    b.add(np().attr("asarray"), CALL | GUARDED);
}

void add_pandas(Builder& b) {
    for (const char* m : {"pandas", "pandas.arrays", "pandas.tseries.offsets", "pandas.core.dtypes.dtypes"})
        add_types_of(b, m);
}

void add_scipy(Builder& b) {
    add_types_of(b, "scipy.sparse");
    add_functions_of(b, "scipy.stats", nullptr);
    add_functions_of(b, "scipy.spatial.distance", nullptr);
}

// scikit-learn: its estimators, and every class of its own modules, which include the
// compiled types that fitted estimators hold (trees, neighbour indexes, losses).
void add_sklearn(Builder& b) {
    py::object discovery = optional_import("sklearn.utils");
    if (discovery.is_none()) return;
    for (py::handle pair : discovery.attr("all_estimators")()) {
        py::handle cls = pair[py::int_(1)];
        if (library_class(cls)) b.add(cls, library_roles(cls));
    }
    // compiled types that reconstructors make instances of: the neighbour trees and distance
    // metrics (through newObj), the losses of gradient boosting (called, or through Cython's
    // unpicklers)
    py::object metric = optional_attr("sklearn.metrics._dist_metrics", "DistanceMetric");
    py::object ball = optional_attr("sklearn.neighbors", "BallTree"), kd = optional_attr("sklearn.neighbors", "KDTree");
    auto passed = [&](py::handle v) {
        return (metric && is_subclass(v, metric)) || (ball && is_subclass(v, ball)) || (kd && is_subclass(v, kd));
    };
    py::list modules = py::list(py::module_::import("sys").attr("modules").attr("items")());
    for (py::handle item : modules) {
        std::string name = item[py::int_(0)].cast<std::string>();
        if (!starts_with(name, "sklearn.") || denied_module(name)) continue;
        py::handle module = item[py::int_(1)];
        for (auto entry : module_dict(module)) {
            py::handle v = entry.second;
            if (is_type(v) && text_attr(v, "__module__") == name && library_class(v)) {
                std::uint32_t roles = library_roles(v);
                if (passed(v)) roles |= ARG;
                if (name == "sklearn._loss._loss") roles |= CALL | ARG;
                b.add(v, roles);
            }
            std::string k = entry.first.cast<std::string>();
            if (k == "newObj" && function_like(v)) b.add(v, CALL | GUARDED);
        }
    }
    add_functions_of(b, "sklearn.metrics", nullptr);
}

void add_xgboost(Builder& b) {
    if (attr_cached("importlib.util", "find_spec")("xgboost").is_none()) return;
    py::object sklearn_api = optional_import("xgboost.sklearn");
    py::object core = optional_import("xgboost.core");
    if (sklearn_api.is_none() || core.is_none()) return;
    py::object base = py::getattr(sklearn_api, "XGBModel", py::none());
    for (auto item : module_dict(sklearn_api))
        if (is_type(item.second) && !base.is_none() && is_subclass(item.second, base))
            b.add(item.second, library_roles(item.second));
    // a booster is made empty and given its serialised model, never called (its constructor
    // reads a model from a file it is given)
    if (py::hasattr(core, "Booster")) b.add(core.attr("Booster"), library_roles(core.attr("Booster")));
}

// This package's own classes (instances made without calling them: their constructors
// record rows) and functions (values), but nothing of its database layer or dashboard client.
void add_quelvo(Builder& b) {
    static const char* const denied_functions[] = {"save_obj", "load_obj", "load_sample", "dataset_loader_from_csv"};
    py::list modules = py::list(py::module_::import("sys").attr("modules").attr("items")());
    for (py::handle item : modules) {
        std::string name = item[py::int_(0)].cast<std::string>();
        if (!starts_with(name, "quelvo_core.") || starts_with(name, "quelvo_core.db") ||
            starts_with(name, "quelvo_core.saas"))
            continue;
        for (auto entry : module_dict(item[py::int_(1)])) {
            std::string k = entry.first.cast<std::string>();
            py::handle v = entry.second;
            if (k.empty() || k[0] == '_' || text_attr(v, "__module__") != name) continue;
            if (is_type(v)) {
                b.add(v, class_roles(v, false));
                continue;
            }
            bool denied = name == "quelvo_core.project";
            for (const char* d : denied_functions) denied = denied || k == d;
            if (!denied && function_like(v)) b.add(v, 0);
        }
    }
}

// --- learning from the libraries' own pickles --------------------------------------------

void try_append(py::list& out, const std::function<py::object()>& make) {
    try {
        out.append(make());
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

py::list sample_objects() {
    py::list s;
    py::handle numpy = np(), pandas = pd();
    auto arr = [&](py::object values, const char* dtype) { return numpy.attr("array")(values, py::arg("dtype") = dtype); };
    py::list two_texts, ints, floats, dates;
    two_texts.append("a");
    two_texts.append(py::none());
    ints.append(1);
    ints.append(py::none());
    floats.append(1.5);
    floats.append(py::none());
    dates.append("2024-01-02");
    dates.append(py::none());
    py::list abc = py::cast(std::vector<std::string>{"a", "b", "c"});

    // NumPy arrays of each kind, scalars, generators, masked arrays
    try_append(s, [&] { return numpy.attr("arange")(3); });
    try_append(s, [&] { return arr(abc, "U"); });
    try_append(s, [&] { return arr(two_texts, "O"); });
    try_append(s, [&] { return arr(py::make_tuple("2024-01-02", "NaT"), "datetime64[ns]"); });
    try_append(s, [&] { return arr(py::make_tuple(1, 2), "timedelta64[s]"); });
    try_append(s, [&] {
        py::list fields;
        fields.append(py::make_tuple("a", "<i4"));
        fields.append(py::make_tuple("b", "<f8"));
        return numpy.attr("zeros")(2, py::arg("dtype") = fields);
    });
    try_append(s, [&] { return numpy.attr("float64")(1.5); });
    try_append(s, [&] { return numpy.attr("int64")(3); });
    try_append(s, [&] { return numpy.attr("bool_")(true); });
    try_append(s, [&] { return numpy.attr("str_")("x"); });
    try_append(s, [&] { return numpy.attr("datetime64")("2024-01-02"); });
    try_append(s, [&] { return numpy.attr("dtype")("f8"); });
    try_append(s, [&] { return numpy.attr("array")(abc, py::arg("dtype") = numpy.attr("dtypes").attr("StringDType")()); });
    try_append(s, [&] { return numpy.attr("ma").attr("masked_array")(py::make_tuple(1, 2), py::arg("mask") = py::make_tuple(0, 1)); });
    try_append(s, [&] { return numpy.attr("ma").attr("masked"); });
    try_append(s, [&] { return numpy.attr("random").attr("RandomState")(0); });
    try_append(s, [&] { return numpy.attr("random").attr("default_rng")(0); });
    try_append(s, [&] { return numpy.attr("random").attr("SeedSequence")(0); });

    // pandas: a frame with a column of each kind, its indexes and scalars
    py::dict columns;
    auto column = [&](const char* name, const std::function<py::object()>& make) {
        try {
            columns[name] = make();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    };
    column("int", [&] { return py::cast(std::vector<int>{1, 2}); });
    column("float", [&] { return floats; });
    column("text", [&] { return two_texts; });
    column("string", [&] { return pandas.attr("array")(two_texts, py::arg("dtype") = "string"); });
    column("category", [&] { return pandas.attr("Categorical")(py::make_tuple("u", "v"), py::arg("ordered") = true); });
    column("time", [&] { return pandas.attr("to_datetime")(dates); });
    column("utc", [&] { return pandas.attr("to_datetime")(dates, py::arg("utc") = true); });
    column("delta", [&] { return pandas.attr("to_timedelta")(py::make_tuple("1D", py::none())); });
    column("Int64", [&] { return pandas.attr("array")(ints, py::arg("dtype") = "Int64"); });
    column("boolean", [&] { return pandas.attr("array")(py::make_tuple(true, py::none()), py::arg("dtype") = "boolean"); });
    column("Float64", [&] { return pandas.attr("array")(floats, py::arg("dtype") = "Float64"); });
    column("period", [&] { return pandas.attr("period_range")("2024-01", py::arg("periods") = 2, py::arg("freq") = "M"); });
    column("interval", [&] { return pandas.attr("interval_range")(0, 2); });
    column("sparse", [&] { return pandas.attr("arrays").attr("SparseArray")(py::make_tuple(0, 1)); });
    column("blocks", [&] {
        return pandas.attr("arrays").attr("SparseArray")(py::make_tuple(0, 1), py::arg("kind") = "block");
    });
    try_append(s, [&] { return pandas.attr("DataFrame")(columns); });
    for (auto item : columns)
        try_append(s, [&] { return pandas.attr("Series")(item.second, py::arg("name") = item.first); });
    try_append(s, [&] { return pandas.attr("Index")(abc); });
    try_append(s, [&] { return pandas.attr("RangeIndex")(3); });
    try_append(s, [&] { return pandas.attr("DatetimeIndex")(dates, py::arg("tz") = "UTC"); });
    try_append(s, [&] { return pandas.attr("TimedeltaIndex")(py::make_tuple("1D")); });
    try_append(s, [&] { return pandas.attr("CategoricalIndex")(abc); });
    try_append(s, [&] { return pandas.attr("period_range")("2024-01", py::arg("periods") = 2, py::arg("freq") = "M"); });
    try_append(s, [&] { return pandas.attr("interval_range")(0, 2); });
    try_append(s, [&] { return pandas.attr("MultiIndex").attr("from_arrays")(py::make_tuple(abc, abc)); });
    try_append(s, [&] { return pandas.attr("Timestamp")("2024-01-02"); });
    try_append(s, [&] { return pandas.attr("Timestamp")("2024-01-02", py::arg("tz") = "UTC"); });
    try_append(s, [&] { return pandas.attr("Timedelta")("1D"); });
    try_append(s, [&] { return pandas.attr("Period")("2024-01", py::arg("freq") = "M"); });
    try_append(s, [&] { return pandas.attr("Interval")(0, 1); });
    try_append(s, [&] { return pandas.attr("NaT"); });
    try_append(s, [&] { return pandas.attr("NA"); });
    try_append(s, [&] { return pandas.attr("offsets").attr("MonthEnd")(); });
    try_append(s, [&] { return pandas.attr("offsets").attr("Day")(2); });

    // SciPy: sparse matrices and arrays of each storage, and the test results that pipelines keep
    py::object sparse = optional_attr("scipy", "sparse");
    for (const char* kind : {"csr", "csc", "coo", "bsr", "dia", "lil", "dok"})
        for (const char* form : {"_matrix", "_array"})
            try_append(s, [&] { return sparse.attr((std::string(kind) + form).c_str())(numpy.attr("eye")(2)); });
    try_append(s, [&] {
        return py::module_::import("scipy.stats").attr("ks_2samp")(py::make_tuple(1, 2, 3), py::make_tuple(2, 3, 4));
    });

    // NumPy's generators on each bit generator
    for (const char* bits : {"MT19937", "PCG64", "PCG64DXSM", "Philox", "SFC64"})
        try_append(s, [&] { return numpy.attr("random").attr("Generator")(numpy.attr("random").attr(bits)(0)); });

    // scikit-learn's compiled parts (made directly: instances of its Python classes made here
    // would give those classes' attribute names to every later instance): a tree, ball and KD
    // trees under each distance, the losses of gradient boosting
    py::object x = numpy.attr("arange")(12.0).attr("reshape")(6, 2);
    try_append(s, [&] {
        py::object classes = numpy.attr("array")(py::make_tuple(2), py::arg("dtype") = numpy.attr("intp"));
        return optional_attr("sklearn.tree._tree", "Tree")(2, classes, 1);
    });
    py::module_ neighbors = py::module_::import("sklearn.neighbors");
    for (const char* tree : {"BallTree", "KDTree"})
        for (const char* metric : {"euclidean", "manhattan", "chebyshev", "minkowski"})
            try_append(s, [&] { return neighbors.attr(tree)(x, py::arg("leaf_size") = 2, py::arg("metric") = metric); });
    py::object metrics = optional_attr("sklearn.metrics", "DistanceMetric");
    for (const char* metric : {"seuclidean", "mahalanobis", "haversine", "hamming", "canberra", "braycurtis"})
        try_append(s, [&] {
            py::dict kw;
            if (std::string(metric) == "seuclidean") kw["V"] = numpy.attr("ones")(2);
            if (std::string(metric) == "mahalanobis") kw["VI"] = numpy.attr("eye")(2);
            return metrics.attr("get_metric")(metric, **kw);
        });
    py::object losses = optional_attr("sklearn._loss", "_loss");
    for (const char* loss : {"CyHalfBinomialLoss", "CyHalfMultinomialLoss", "CyHalfSquaredError", "CyAbsoluteError",
                             "CyExponentialLoss", "CyHalfPoissonLoss"})
        try_append(s, [&] { return losses.attr(loss)(); });
    return s;
}

void learn_from_samples(Builder& b) {
    py::handle dumps = attr_cached("pickle", "dumps");
    core::PickleCatalogue mapping;  // only for mapping Python 2 names: entries are not used
    for (py::handle sample : sample_objects()) {
        for (int protocol : {0, 2, 5}) {
            py::object data;
            try {
                data = dumps(sample, protocol);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
                continue;
            }
            std::string_view view(PyBytes_AS_STRING(data.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(data.ptr())));
            for (const auto& use : core::pickle_uses(view)) {
                if (!library_module(use.module)) continue;
                py::object obj = optional_attr(use.module.c_str(), use.name.c_str());
                if (!obj) continue;
                std::uint32_t roles = GUARDED | (use.called ? CALL : 0u) | (use.passed ? ARG : 0u) |
                                      (use.instantiated ? CLASS : 0u) | (use.built ? STATE : 0u);
                if (is_type(obj)) roles |= class_roles(obj, false) & ~(CLASS | CALL);
                int i = b.add(obj, roles);
                b.saw_state(i, use.built, use.unbuilt);
                b.spell(use.module, use.name, i);
            }
        }
    }
}

// Every spelling of an allowed object in the modules of its library.
void spell_everywhere(Builder& b) {
    py::list modules = py::list(py::module_::import("sys").attr("modules").attr("items")());
    for (py::handle item : modules) {
        std::string name = item[py::int_(0)].cast<std::string>();
        bool own = name == "quelvo_core" ||
                   (starts_with(name, "quelvo_core.") && !starts_with(name, "quelvo_core.db") &&
                    !starts_with(name, "quelvo_core.saas"));
        if (!own && !library_module(name)) continue;
        for (auto entry : module_dict(item[py::int_(1)])) {
            if (!py::isinstance<py::str>(entry.first)) continue;
            std::string k = entry.first.cast<std::string>();
            int i = b.find(entry.second);
            if (i >= 0) b.spell(name, k, i);
        }
    }
    // pandas 2 writes NaT as nattype.__nat_unpickle, pandas 3 as nattype._nat_unpickle
    py::object nattype = optional_import("pandas._libs.tslibs.nattype");
    if (!nattype.is_none())
        for (const char* have : {"_nat_unpickle", "__nat_unpickle"})
            if (py::hasattr(nattype, have)) {
                int i = b.add(nattype.attr(have), CALL | GUARDED);
                b.spell("pandas._libs.tslibs.nattype", "_nat_unpickle", i);
                b.spell("pandas._libs.tslibs.nattype", "__nat_unpickle", i);
            }
}

const Allowed* build_allowed() {
    Builder b;
    add_standard(b);
    add_numpy(b);
    add_pandas(b);
    add_scipy(b);
    add_sklearn(b);
    add_xgboost(b);
    add_quelvo(b);
    learn_from_samples(b);
    spell_everywhere(b);
    return b.finish();
}

std::atomic<const Allowed*> g_allowed{nullptr};

// Built on the first load of a process and kept for its life.
const Allowed& allowed() {
    const Allowed* a = g_allowed.load();
    if (a) return *a;
    const Allowed* made = build_allowed();
    const Allowed* expected = nullptr;
    if (!g_allowed.compare_exchange_strong(expected, made)) {
        delete made;
        return *expected;
    }
    return *made;
}

// --- the user's own modules ----------------------------------------------------------------

bool user_trusted(const std::string& module) {
    py::object extra = models().attr("TRUSTED_PICKLE_MODULES");
    for (py::handle h : extra) {
        std::string t = py::str(h).cast<std::string>();
        if (module == t || starts_with(module, t + ".")) return true;
    }
    return false;
}

std::optional<PickleEntry> user_entry(const std::string& module, const std::string& name) {
    if (!user_trusted(module)) return std::nullopt;
    PickleEntry e{CALL | CLASS};
    // a class that is gone keeps these roles: the unpickler reports it in its own words
    if (py::object obj = optional_attr(module.c_str(), name.c_str()))
        e.roles = is_type(obj) ? class_roles(obj, true) : CALL;
    return e;
}

[[noreturn]] void refuse(const std::string& message) { raise(attr_cached("pickle", "UnpicklingError"), message); }

py::object find_class(py::handle self, const std::string& written_module, const std::string& written_name) {
    const Allowed& a = allowed();
    auto [module, name] = a.catalogue.resolve(written_module, written_name);
    int i = a.catalogue.find_resolved(module, name);
    if (i >= 0) {
        if (a.catalogue.entry(i).special == PickleSpecial::GetAttr) return models().attr("_enum_member");
        return a.objects[static_cast<std::size_t>(i)];
    }
    if (user_trusted(module)) return attr_cached("pickle", "Unpickler.find_class")(self, module, name);
    refuse("Refusing to load global '" + written_module + "." + written_name +
           "' from a stored pipeline: it is not among the classes and functions that stored pipelines are made of");
}

// builtins.getattr as stored pipelines may use it: the members of enumerations, the
// constructors (__new__) of allowed classes, and attributes that are allowed globals
// themselves (ZoneInfo._unpickle).
py::object enum_member(py::handle cls, py::handle name) {
    const Allowed& a = allowed();
    if (is_type(cls) && py::isinstance<py::str>(name)) {
        std::string attr = name.cast<std::string>();
        py::int_ key(reinterpret_cast<std::uintptr_t>(cls.ptr()));
        bool known = a.index.contains(key);
        std::uint32_t roles = known ? a.catalogue.entry(a.index[key].cast<int>()).roles : 0u;
        if (!known && user_trusted(text_attr(cls, "__module__"))) roles = class_roles(cls, true);
        if (attr == "__new__" && (roles & CLASS)) return cls.attr("__new__");
        if ((roles & core::PICKLE_ENUM) && !attr.empty() && attr[0] != '_') {
            py::object members = cls.attr("__members__");
            if (members.attr("__contains__")(name).cast<bool>()) return members[name];
        }
        int i = a.catalogue.find(text_attr(cls, "__module__"), text_attr(cls, "__qualname__") + "." + attr);
        if (known && i >= 0) return a.objects[static_cast<std::size_t>(i)];
    }
    refuse("Refusing to load global 'builtins.getattr' from a stored pipeline: only members of enumerations and "
           "the constructors of allowed classes can be looked up by name");
}

}  // namespace

py::object restricted_loads(py::handle data) {
    // One immutable copy is checked and then loaded.
    py::bytes raw = PyBytes_Check(data.ptr()) ? py::reinterpret_borrow<py::bytes>(data)
                                              : py::reinterpret_steal<py::bytes>(PyBytes_FromObject(data.ptr()));
    if (!raw) throw py::error_already_set();
    const Allowed& a = allowed();
    std::string_view view(PyBytes_AS_STRING(raw.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(raw.ptr())));
    core::PickleFallback fallback = [](const std::string& module, const std::string& name) {
        py::gil_scoped_acquire gil;
        // an object of a library that is not installed fails as plain unpickling reports it
        std::string top = module.substr(0, module.find('.'));
        if (library_module(module) && attr_cached("importlib.util", "find_spec")(top).is_none())
            raise(PyExc_ModuleNotFoundError, "No module named '" + top + "'");
        return user_entry(module, name);
    };
    std::string program;
    try {
        if (view.size() >= static_cast<std::size_t>(core::GIL_RELEASE_THRESHOLD)) {
            py::gil_scoped_release nogil;
            program = core::guard_pickle(view, a.catalogue, fallback);
        } else {
            program = core::guard_pickle(view, a.catalogue, fallback);
        }
    } catch (const core::PickleRefused& e) {
        refuse(e.what());
    }
    // the checked pickle, with every call and state handed over through the checks of loaded_state
    py::object buffer = attr_cached("io", "BytesIO")(py::bytes(program));
    py::object unpickler = models().attr("_CheckedUnpickler")(buffer);
    unpickler.attr("persistent_load") = hand_over_loader(view.size());
    return unpickler.attr("load")();
}

void init_restricted_pickle(py::module_& m) {
    // Modules whose classes stored pipelines may also name (user-defined pipelines, steps).
    m.attr("TRUSTED_PICKLE_MODULES") = py::list();

    // The unpickler of checked programs: names resolve from the catalogue alone.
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
             "    pickle.UnpicklingError for a pickle that names anything else or whose state does not hold\n"
             "    together.\n"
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
    static const Signature loads_sig("restricted_loads", {{"data"}});
    def(m, "restricted_loads", loads_sig, [](Bound& a) { return restricted_loads(a["data"]); },
        "Load a stored pipeline's pickle, refusing every global that pipelines are not made of");
}

}  // namespace qv
