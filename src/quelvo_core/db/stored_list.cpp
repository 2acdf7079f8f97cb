// The list of what stored pipelines may be made of, as loading looks it up: the catalogue of
// spellings for the pickle guard, and the objects and checks behind them.
//
// The catalogue is made once per process, under a lock, from the lists alone: nothing is
// imported and no package is walked to make it. A listed object is imported when a pickle
// first names it, as plain unpickling would import it. Everything made here is kept for the
// life of the process; the maps that grow later are only changed while the GIL is held, with
// no Python code run between a look-up and the change it leads to.
#include "quelvo_core/db/stored_list.h"

#include "quelvo_core/db/loaded_state.h"

#include <atomic>
#include <bit>
#include <cstring>
#include <mutex>
#include <string_view>
#include <unordered_map>

namespace qv::stored {

namespace {

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Each spelling "module:qualname" of a row.
std::vector<std::pair<std::string, std::string>> spellings(const char* names) {
    std::vector<std::pair<std::string, std::string>> out;
    std::string_view rest(names);
    while (!rest.empty()) {
        std::size_t blank = rest.find(' ');
        std::string_view one = rest.substr(0, blank);
        rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
        if (one.empty()) continue;
        std::size_t colon = one.find(':');
        out.emplace_back(std::string(one.substr(0, colon)), std::string(one.substr(colon + 1)));
    }
    return out;
}

bool is_subclass(py::handle cls, py::handle base) {
    int rc = PyObject_IsSubclass(cls.ptr(), base.ptr());
    if (rc < 0) PyErr_Clear();
    return rc == 1;
}

// How loading may use one of this package's classes: made without calling it (constructors
// record rows), enumerations looked up by member, list and dict subclasses filled.
std::uint32_t own_class_roles(py::handle cls) {
    std::uint32_t roles = CLASS;
    if (is_subclass(cls, attr_cached("enum", "Enum"))) roles |= CALL | core::PICKLE_ENUM | SHARED;
    if (is_subclass(cls, reinterpret_cast<PyObject*>(&PyList_Type))) roles |= core::PICKLE_LIST_CLASS;
    if (is_subclass(cls, reinterpret_cast<PyObject*>(&PyDict_Type))) roles |= core::PICKLE_DICT_CLASS;
    return roles;
}

bool function_like(py::handle v) { return !PyType_Check(v.ptr()) && !PyModule_Check(v.ptr()) && PyCallable_Check(v.ptr()); }

struct Catalogue {
    core::PickleCatalogue names;
    std::vector<const Listed*> rows;     // by entry; nullptr for this package's own globals
    std::vector<py::object> objects;     // by entry: resolved on first use (own globals at once)
    std::unordered_map<PyObject*, int> own;  // this package's objects -> entry
};

void add_row(Catalogue& c, const Listed& row) {
    int entry = c.names.add_entry(core::PickleEntry{row.roles, row.special, row.class_args});
    c.rows.push_back(&row);
    c.objects.emplace_back();
    for (const auto& [module, name] : spellings(row.names)) {
        c.names.add_name(module, name, entry);
        // NumPy's core package is numpy.core before 2.0 and numpy._core since
        for (std::string_view from : {"numpy._core", "numpy.core"}) {
            std::string_view to = from == "numpy._core" ? "numpy.core" : "numpy._core";
            if (module == from || starts_with(module, std::string(from) + "."))
                c.names.add_name(std::string(to) + module.substr(from.size()), name, entry);
        }
    }
}

// This package's own classes and functions, but nothing of its database layer or dashboard
// client, and none of the functions that read files or change the current project.
void add_own(Catalogue& c) {
    static const char* const denied_functions[] = {"save_obj", "load_obj", "load_sample", "dataset_loader_from_csv"};
    py::list modules = py::list(py::module_::import("sys").attr(interned("modules")).attr(interned("items"))());
    for (py::handle item : modules) {
        std::string name = py::str(item[py::int_(0)]).cast<std::string>();
        if (!starts_with(name, "quelvo_core.") || starts_with(name, "quelvo_core.db") ||
            starts_with(name, "quelvo_core.saas"))
            continue;
        py::object dict = py::getattr(item[py::int_(1)], "__dict__", py::none());
        if (!PyDict_Check(dict.ptr())) continue;
        for (auto entry : py::reinterpret_borrow<py::dict>(dict)) {
            if (!PyUnicode_Check(entry.first.ptr())) continue;
            std::string k = entry.first.cast<std::string>();
            py::handle v = entry.second;
            if (k.empty() || k[0] == '_' || text_attr(v, "__module__") != name) continue;
            std::uint32_t roles;
            if (PyType_Check(v.ptr())) {
                roles = own_class_roles(v);
            } else {
                bool denied = name == "quelvo_core.project";
                for (const char* d : denied_functions) denied = denied || k == d;
                if (denied || !function_like(v)) continue;
                roles = VALUE;
            }
            auto found = c.own.find(v.ptr());
            int index = found != c.own.end() ? found->second : c.names.add_entry(core::PickleEntry{roles});
            if (found == c.own.end()) {
                c.rows.push_back(nullptr);
                c.objects.push_back(py::reinterpret_borrow<py::object>(v));
                c.own.emplace(v.ptr(), index);
            }
            c.names.add_name(name, k, index);
            std::string qualname = text_attr(v, "__qualname__");
            if (!qualname.empty()) c.names.add_name(name, qualname, index);
        }
    }
    // the package re-exports most of them: the spellings of those names too
    py::object package = py::module_::import("quelvo_core");
    for (auto entry : py::reinterpret_borrow<py::dict>(package.attr(interned("__dict__")))) {
        auto found = c.own.find(entry.second.ptr());
        if (found != c.own.end() && PyUnicode_Check(entry.first.ptr()))
            c.names.add_name("quelvo_core", entry.first.cast<std::string>(), found->second);
    }
}

const Catalogue* make_catalogue() {
    auto* c = new Catalogue();
    for (auto list : {standard_list(), numpy_list(), pandas_list(), scipy_list(), sklearn_tree_list(), sklearn_model_list(), xgboost_list()})
        for (const Listed& row : list) add_row(*c, row);
    add_own(*c);
    // the names of pickles written for Python 2, mapped as the unpickler maps them
    for (auto item : py::reinterpret_borrow<py::dict>(attr_cached("_compat_pickle", "NAME_MAPPING"))) {
        py::tuple from = py::reinterpret_borrow<py::tuple>(item.first), to = py::reinterpret_borrow<py::tuple>(item.second);
        c->names.map_name(from[0].cast<std::string>(), from[1].cast<std::string>(), to[0].cast<std::string>(),
                          to[1].cast<std::string>());
    }
    for (auto item : py::reinterpret_borrow<py::dict>(attr_cached("_compat_pickle", "IMPORT_MAPPING")))
        c->names.map_module(item.first.cast<std::string>(), item.second.cast<std::string>());
    return c;
}

std::atomic<const Catalogue*> g_catalogue{nullptr};
std::mutex g_catalogue_lock;

// Made by the first load of the process; threads that load at the same moment wait for it
// (without the GIL, which making it needs).
const Catalogue& made_catalogue() {
    if (const Catalogue* c = g_catalogue.load()) return *c;
    {
        py::gil_scoped_release nogil;
        g_catalogue_lock.lock();
    }
    std::lock_guard<std::mutex> hold(g_catalogue_lock, std::adopt_lock);
    if (const Catalogue* c = g_catalogue.load()) return *c;
    const Catalogue* made = make_catalogue();
    g_catalogue.store(made);
    return *made;
}

// The object a spelling names, or a null object when its module or attribute is missing.
py::object find_spelling(const std::string& module, const std::string& name) {
    py::object obj;
    try {
        obj = py::module_::import(module.c_str());
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        return py::object();
    }
    std::string_view rest(name);
    while (true) {
        std::size_t dot = rest.find('.');
        std::string part(rest.substr(0, dot));
        PyObject* next = PyObject_GetAttrString(obj.ptr(), part.c_str());
        if (!next) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
            PyErr_Clear();
            return py::object();
        }
        obj = py::reinterpret_steal<py::object>(next);
        if (dot == std::string_view::npos) return obj;
        rest = rest.substr(dot + 1);
    }
}

std::unordered_map<PyObject*, const Listed*>& rows_by_object() {
    static auto* m = new std::unordered_map<PyObject*, const Listed*>();
    return *m;
}
std::unordered_map<PyTypeObject*, const Listed*>& rows_by_type() {
    static auto* m = new std::unordered_map<PyTypeObject*, const Listed*>();
    return *m;
}
// Keeps the types looked up alive: their addresses are keys of rows_by_type.
py::list& looked_up_types() {
    static auto* l = new py::list();
    return *l;
}

}  // namespace

const core::PickleCatalogue& catalogue() { return made_catalogue().names; }

const Listed* row_of(int entry) { return made_catalogue().rows[static_cast<std::size_t>(entry)]; }

py::object object_of(int entry) {
    const Catalogue& c = made_catalogue();
    auto at = static_cast<std::size_t>(entry);
    // the vector is sized once; its slots are filled under the GIL
    py::object& slot = const_cast<py::object&>(c.objects[at]);
    if (slot) return slot;
    const Listed* row = c.rows[at];
    auto all = spellings(row->names);
    for (const auto& [module, name] : all) {
        py::object obj = find_spelling(module, name);
        if (!obj) continue;
        if (!slot) {
            slot = obj;
            rows_by_object().emplace(obj.ptr(), row);
            if (PyType_Check(obj.ptr())) rows_by_type().emplace(reinterpret_cast<PyTypeObject*>(obj.ptr()), row);
        }
        return slot;
    }
    // as plain unpickling reports an object of a library that is not installed, or one that
    // this version of it does not have
    const std::string& module = all.front().first;
    std::string top = module.substr(0, module.find('.'));
    if (attr_cached("importlib.util", "find_spec")(top).is_none())
        raise(PyExc_ModuleNotFoundError, "No module named '" + top + "'");
    raise(PyExc_AttributeError, "Can't get attribute '" + all.front().second + "' on <module '" + module + "'>");
}

const Listed* row_of_type(py::handle type) {
    auto* t = reinterpret_cast<PyTypeObject*>(type.ptr());
    auto& by_type = rows_by_type();
    auto found = by_type.find(t);
    if (found != by_type.end()) return found->second;
    // a listed class that loading made without naming it (a reconstructor made it): found
    // by its own name, and only when that name gives this very class
    const Listed* row = nullptr;
    const Catalogue& c = made_catalogue();
    int entry = c.names.find(text_attr(type, "__module__"), text_attr(type, "__qualname__"));
    if (entry >= 0 && c.rows[static_cast<std::size_t>(entry)] && object_of(entry).ptr() == type.ptr())
        row = c.rows[static_cast<std::size_t>(entry)];
    // or a subclass of a listed class whose checks cover its subclasses
    PyObject* mro = t->tp_mro;
    for (Py_ssize_t i = 1; !row && mro && i < PyTuple_GET_SIZE(mro); ++i) {
        const Listed* base = row_of_type(PyTuple_GET_ITEM(mro, i));
        if (base && base->subclasses) row = base;
    }
    looked_up_types().append(type);
    by_type.emplace(t, row);
    return row;
}

const Listed* row_of_object(py::handle obj) {
    auto& by_object = rows_by_object();
    auto found = by_object.find(obj.ptr());
    if (found != by_object.end()) return found->second;
    return PyType_Check(obj.ptr()) ? row_of_type(obj) : nullptr;
}

py::list describe_list() {
    static const std::pair<std::uint32_t, const char*> role_names[] = {
        {CALL, "call"}, {CLASS, "class"}, {SHARED, "shared"}, {core::PICKLE_LIST_CLASS, "list"},
        {core::PICKLE_ENUM, "enum"}, {core::PICKLE_MAPPING, "mapping"}, {ARG, "arg"}, {GUARDED, "guarded"},
        {STATE, "state"}, {NEEDS_STATE, "needs state"}, {core::PICKLE_DICT_CLASS, "dict"}};
    const Catalogue& c = made_catalogue();
    py::list out;
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
        const Listed* row = c.rows[i];
        if (!row) continue;
        py::dict d;
        py::list names, roles, checks;
        for (const auto& [module, name] : spellings(row->names)) names.append(module + ":" + name);
        for (const auto& [bit, name] : role_names)
            if (row->roles & bit) roles.append(name);
        if (row->args) checks.append("args");
        if (row->state) checks.append("state");
        if (row->after) checks.append("after");
        d["names"] = names;
        d["roles"] = roles;
        d["checks"] = checks;
        d["reason"] = row->reason ? py::object(py::str(row->reason)) : py::none();
        d["subclasses"] = row->subclasses;
        py::object resolved = py::none();
        try {
            resolved = object_of(static_cast<int>(i));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
        }
        d["object"] = resolved;
        out.append(d);
    }
    return out;
}

bool own_class(py::handle type) {
    const Catalogue& c = made_catalogue();
    return c.own.count(type.ptr()) > 0 && PyType_Check(type.ptr());
}

bool own_object(py::handle obj) { return made_catalogue().own.count(obj.ptr()) > 0; }

// --- Ctx ---------------------------------------------------------------------------------------

void Ctx::take(std::int64_t n, const std::string& who, const std::string& field) {
    if (!budget.take(n))
        inconsistent(who, field,
                     "it declares " + std::to_string(n) + " elements or bytes beyond the bytes that hold it, more "
                     "than a stored pipeline of this length may declare");
}

bool Ctx::seen(py::handle array, int kind, std::int64_t param) {
    Key key{array.ptr(), kind, param};
    if (seen_.count(key)) return true;
    seen_.insert(key);
    held_.push_back(py::reinterpret_borrow<py::object>(array));
    return false;
}

// --- helpers of the checks -----------------------------------------------------------------------

void refuse(const std::string& what) {
    raise(attr_cached("pickle", "UnpicklingError"), "Refusing to load a stored pipeline: " + what);
}

void inconsistent(const std::string& who, const std::string& field, const std::string& why) {
    refuse(who + " has an inconsistent '" + field + "': " + why);
}

void expect(bool ok, const std::string& who, const std::string& field, const std::string& why) {
    if (!ok) inconsistent(who, field, why);
}

void expect_empty(const std::string& problem, const std::string& who, const std::string& field) {
    if (!problem.empty()) inconsistent(who, field, problem);
}

void refuse_error(py::error_already_set& e, const std::string& who, const std::string& field, const char* doing) {
    if (e.matches(attr_cached("pickle", "UnpicklingError")) || e.matches(PyExc_ImportError) ||
        e.matches(PyExc_MemoryError) || !e.matches(PyExc_Exception))
        throw;
    py::object error = e.value();
    const std::string raised = text_attr(py::type::handle_of(error), "__name__") + ": " + py::str(error).cast<std::string>();
    const std::string message = who.empty() ? "loading it failed with " + raised
                                            : who + " has an inconsistent '" + field + "': " + doing + " raised " + raised;
    py::object refusal = attr_cached("pickle", "UnpicklingError")(py::str("Refusing to load a stored pipeline: " + message));
    PyException_SetCause(refusal.ptr(), error.inc_ref().ptr());
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(refusal.ptr())), refusal.ptr());
    throw py::error_already_set();
}

void bad_arguments(py::handle callee, const std::string& form) {
    inconsistent(type_name(callee), "arguments", "they are not " + form);
}

const std::string& type_name(py::handle cls) {
    // found once per class (checks name the class of what they check at every step); the class
    // is kept, so that no other class takes its address, and so is its name
    static auto* names = new std::unordered_map<PyObject*, std::string>();
    auto it = names->find(cls.ptr());
    if (it != names->end()) return it->second;
    std::string module = text_attr(cls, "__module__");
    PyObject* owner = PyCFunction_Check(cls.ptr()) ? PyCFunction_GET_SELF(cls.ptr()) : nullptr;
    if (module.empty() && owner && PyModule_Check(owner)) module = text_attr(owner, "__name__");
    if (module.empty() && owner && !PyModule_Check(owner))
        module = text_attr(PyType_Check(owner) ? owner : reinterpret_cast<PyObject*>(Py_TYPE(owner)), "__module__");
    std::string name = module + "." + text_attr(cls, "__qualname__");
    return names->emplace(cls.inc_ref().ptr(), std::move(name)).first->second;
}

const std::string& name_of(py::handle obj) { return type_name(py::type::handle_of(obj)); }

std::size_t arity(const py::tuple& args) { return static_cast<std::size_t>(args.size()); }

bool is_tuple_of(py::handle o, std::size_t n) {
    return o && PyTuple_Check(o.ptr()) && static_cast<std::size_t>(PyTuple_GET_SIZE(o.ptr())) == n;
}

namespace {

void expect_present(py::handle o, const std::string& who, const std::string& field) {
    if (!o) inconsistent(who, field, "it is missing");
}

}  // namespace

std::optional<std::int64_t> as_int(py::handle o) {
    if (!o || PyBool_Check(o.ptr())) return std::nullopt;
    if (!PyLong_Check(o.ptr()) && !is_instance(o, attr_cached("numpy", "integer"))) return std::nullopt;
    py::object i = py::reinterpret_steal<py::object>(PyNumber_Index(o.ptr()));
    if (!i) throw py::error_already_set();
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow) return std::nullopt;
    return v;
}

std::int64_t int_of(py::handle o, const std::string& who, const std::string& field) {
    expect_present(o, who, field);
    auto v = as_int(o);
    if (!v) inconsistent(who, field, "it is not an integer within 64 bits");
    return *v;
}

std::vector<std::int64_t> shape_of(py::handle array) {
    if (py::isinstance<py::array>(array)) {  // a NumPy array: its dimensions as NumPy holds them
        auto a = py::reinterpret_borrow<py::array>(array);
        return std::vector<std::int64_t>(a.shape(), a.shape() + a.ndim());
    }
    std::vector<std::int64_t> dims;
    for (py::handle d : py::tuple(array.attr(interned("shape")))) dims.push_back(as_int(d).value_or(-1));
    return dims;
}

std::string shape_text(const std::vector<std::int64_t>& dims) {
    std::string s = "(";
    for (std::size_t i = 0; i < dims.size(); ++i) {
        if (i) s += ", ";
        s += std::to_string(dims[i]);
    }
    return s + (dims.size() == 1 ? ",)" : ")");
}

std::vector<std::int64_t> shape_of_array(py::handle o, std::size_t ndim, const std::string& who,
                                         const std::string& field) {
    expect_present(o, who, field);
    const bool array = is_ndarray(o);
    std::vector<std::int64_t> shape;
    if (array) shape = shape_of(o);
    expect(array && shape.size() == ndim, who, field, [&] {
        return "it is not an array of " + std::to_string(ndim) + (ndim == 1 ? " dimension" : " dimensions");
    });
    return shape;
}

namespace {

// An object's own dict where it has one, else nullptr (asking for __dict__ would make an empty one).
PyObject* own_dict(py::handle obj) {
    if (Py_TYPE(obj.ptr())->tp_dictoffset == 0) return nullptr;  // no attributes of its own
    PyObject** slot = _PyObject_GetDictPtr(obj.ptr());
    return slot && *slot && PyDict_Check(*slot) ? *slot : nullptr;
}

}  // namespace

py::object own_attr(py::handle obj, const char* name) {
    PyObject* d = obj ? own_dict(obj) : nullptr;
    return d ? item_of(d, name) : py::object();
}

py::object item_of(py::handle dict, const char* key) {
    if (!dict || !PyDict_Check(dict.ptr())) return py::object();
    PyObject* v = PyDict_GetItemWithError(dict.ptr(), interned(key).ptr());
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    return v ? py::reinterpret_borrow<py::object>(v) : py::object();
}

py::object need_attr(py::handle obj, const char* name, const std::string& who) {
    py::object v = own_attr(obj, name);
    expect_present(v, who, name);
    return v;
}

py::tuple tuple_state(py::handle state, std::span<const char* const> names, std::size_t required,
                      const std::string& who) {
    expect(PyTuple_Check(state.ptr()), who, "state", "it is not a tuple");
    const auto n = static_cast<std::size_t>(PyTuple_GET_SIZE(state.ptr()));
    if (n < required && n < names.size()) inconsistent(who, names[n], "it is missing");
    expect(n >= required, who, "state", [&] { return "it has " + std::to_string(n) + " items"; });
    return py::reinterpret_borrow<py::tuple>(state);
}

py::object need_item(py::handle dict, const char* key, const std::string& who, const char* field) {
    expect(dict && PyDict_Check(dict.ptr()), who, "state", "it is not a dict");
    py::object v = item_of(dict, key);
    expect_present(v, who, field ? field : key);
    return v;
}

namespace {

// A contiguous one-dimensional array of 64-bit integers that NumPy made.
Ints contiguous(const py::object& made) {
    auto a = py::reinterpret_borrow<py::array>(made);
    return Ints{made, static_cast<const std::int64_t*>(a.data()), a.size(), 1};
}

// Whether a dtype's integers are in this machine's byte order.
bool native_order(const py::dtype& type) {
    const char order = type.byteorder();
    constexpr char here = std::endian::native == std::endian::little ? '<' : '>';
    return order == '=' || order == '|' || order == here;
}

// `n` integers of `type` from `at`, `stride` bytes apart, read where they are when they are native
// 64-bit integers at aligned places a whole number of them apart; else nothing.
std::optional<Ints> in_place(const py::object& holder, const py::dtype& type, const void* at, py::ssize_t n,
                             py::ssize_t stride) {
    if (type.kind() != 'i' || type.itemsize() != 8 || !native_order(type) ||
        reinterpret_cast<std::uintptr_t>(at) % 8 != 0 || stride % 8 != 0)
        return std::nullopt;
    return Ints{holder, static_cast<const std::int64_t*>(at), n, stride / 8};
}

}  // namespace

Ints ints_of(py::handle o, const std::string& who, const std::string& field, bool copy) {
    expect_present(o, who, field);
    if (!is_ndarray(o)) inconsistent(who, field, "it is not an array");
    auto a = py::reinterpret_borrow<py::array>(o);
    const char kind = a.dtype().kind();
    if (kind != 'i' && kind != 'u' && kind != 'b') inconsistent(who, field, "it does not hold integers");
    if (a.ndim() != 1) inconsistent(who, field, "it is not one-dimensional");
    if (!copy) {
        if (auto read = in_place(a, a.dtype(), a.data(), a.shape(0), a.strides(0))) return *read;
    }
    py::object int64 = np().attr(interned("int64"));
    return contiguous(np().attr(interned(copy ? "array" : "ascontiguousarray"))(o, py::arg("dtype") = int64));
}

namespace {

template <typename T>
std::int64_t load(const char* at) {
    T v;
    std::memcpy(&v, at, sizeof v);
    return static_cast<std::int64_t>(v);
}

// How to read one integer of a native integer type, or nullptr for other types.
std::int64_t (*loader(char kind, py::ssize_t size))(const char*) {
    const bool sign = kind == 'i';
    if (kind != 'i' && kind != 'u') return nullptr;
    switch (size) {
        case 1: return sign ? load<std::int8_t> : load<std::uint8_t>;
        case 2: return sign ? load<std::int16_t> : load<std::uint16_t>;
        case 4: return sign ? load<std::int32_t> : load<std::uint32_t>;
        case 8: return sign ? load<std::int64_t> : load<std::uint64_t>;
        default: return nullptr;
    }
}

// The integers of a field (its spec: dtype, offset) of a one-dimensional array's elements, read
// from the array's buffer, when they are of a native integer type (as the libraries write
// them); else nothing.
std::optional<Ints> read_field(const py::array& a, py::handle spec) {
    // (dtype, offset) or (dtype, offset, title)
    if (!PyTuple_Check(spec.ptr()) || PyTuple_GET_SIZE(spec.ptr()) < 2) return std::nullopt;
    py::handle field_type = PyTuple_GET_ITEM(spec.ptr(), 0), offset = PyTuple_GET_ITEM(spec.ptr(), 1);
    if (!py::isinstance<py::dtype>(field_type) || !PyLong_Check(offset.ptr())) return std::nullopt;
    auto type = py::reinterpret_borrow<py::dtype>(field_type);
    auto read = loader(type.kind(), type.itemsize());
    if (a.ndim() != 1 || !read || !native_order(type)) return std::nullopt;
    const char* at = static_cast<const char*>(a.data()) + PyLong_AsSsize_t(offset.ptr());
    if (PyErr_Occurred()) throw py::error_already_set();
    const py::ssize_t n = a.shape(0), stride = a.strides(0);
    if (auto view = in_place(a, type, at, n, stride)) return *view;
    py::array_t<std::int64_t> out(n);
    std::int64_t* to = out.mutable_data();
    for (py::ssize_t i = 0; i < n; ++i, at += stride) to[i] = read(at);
    return contiguous(out);
}

}  // namespace

Ints field_ints(py::handle array, const char* field, const std::string& who, const std::string& what, bool copy) {
    const bool numpy = py::isinstance<py::array>(array);
    py::object type = numpy ? py::object(py::reinterpret_borrow<py::array>(array).dtype())
                            : array.attr(interned("dtype"));
    py::object fields = type.attr(interned("fields"));
    py::object spec;
    if (!fields.is_none()) {
        spec = py::reinterpret_steal<py::object>(PyObject_GetItem(fields.ptr(), interned(field).ptr()));
        if (!spec) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
            PyErr_Clear();
        }
    }
    if (!spec) inconsistent(who, what, std::string("it has no field '") + field + "'");
    if (numpy && !copy) {
        if (auto read = read_field(py::reinterpret_borrow<py::array>(array), spec)) return *read;
    }
    return ints_of(array[interned(field)], who, what, copy);
}

namespace {

// The names an instance's attribute would hide in `type` (each name as the first class of its
// method resolution order defines it): methods and other non-data descriptors and callables
// kept on the class (a property or other data descriptor comes before an instance's attribute),
// and with `settings_too` class-level values too. Found once per type.
py::handle hidden_names(PyTypeObject* type, bool settings_too) {
    static auto* cache = new std::unordered_map<PyTypeObject*, PyObject*>();  // kept for the process
    const auto key = reinterpret_cast<PyTypeObject*>(reinterpret_cast<std::uintptr_t>(type) | (settings_too ? 1 : 0));
    auto found = cache->find(key);
    if (found != cache->end()) return found->second;
    py::set names, decided;
    PyObject* mro = type->tp_mro;
    for (Py_ssize_t i = 0; mro && i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject* dict = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))->tp_dict;
        if (!dict) continue;
        PyObject *name, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(dict, &pos, &name, &value)) {
            if (decided.contains(name)) continue;
            decided.add(name);
            const bool data_descriptor = Py_TYPE(value)->tp_descr_set != nullptr;
            const bool code = !data_descriptor && !PyType_Check(value) &&
                              (PyCallable_Check(value) || Py_TYPE(value)->tp_descr_get);
            if (code || (settings_too && !data_descriptor)) names.add(name);
        }
    }
    Py_INCREF(reinterpret_cast<PyObject*>(type));  // the key's type stays alive with its entry
    PyObject* frozen = PyFrozenSet_New(names.ptr());
    if (!frozen) throw py::error_already_set();
    cache->emplace(key, frozen);
    return frozen;
}

}  // namespace

void keeps_class_names(py::handle obj, bool settings_too) {
    py::handle d = own_dict(obj);
    if (!d) return;
    py::handle hidden = hidden_names(Py_TYPE(obj.ptr()), settings_too);
    PyObject *name, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(d.ptr(), &pos, &name, &value)) {
        if (!PyUnicode_Check(name)) inconsistent(name_of(obj), "state", "it names an attribute by something not text");
        int hides = PySet_Contains(hidden.ptr(), name);
        if (hides < 0) throw py::error_already_set();
        if (hides)
            inconsistent(name_of(obj), py::reinterpret_borrow<py::str>(name).cast<std::string>(),
                         "its class defines it; stored state may not replace it");
    }
}

// Cython's unpickler of a class: (its class, checksum, None), its state given afterwards.
void pyx_arguments(Ctx&, py::handle callee, const py::tuple& args) {
    static const std::string prefix = "__pyx_unpickle_";
    std::string name = text_attr(callee, "__name__");
    py::object cls = name.rfind(prefix, 0) == 0 ? optional_attr(text_attr(callee, "__module__").c_str(),
                                                                 name.substr(prefix.size()).c_str())
                                                : py::object();
    bool ok = cls && arity(args) == 3 && PyType_Check(args[0].ptr()) && PyObject_IsSubclass(args[0].ptr(), cls.ptr()) == 1 &&
              (args[2].is_none() || (PyTuple_Check(args[2].ptr()) && py::len(args[2]) == 0));
    expect_args(ok, callee, "(its class, checksum, None)");
}

}  // namespace qv::stored
