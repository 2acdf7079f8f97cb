#include "quelvo_core/db/loaded_state.h"

#include "quelvo_core/db/stored_list.h"

#include "support/modules.h"

#include <memory>
#include <string_view>

namespace qv {

std::string text_attr(py::handle o, const char* name) {
    py::object v = py::reinterpret_steal<py::object>(PyObject_GetAttr(o.ptr(), interned(name).ptr()));
    if (!v) PyErr_Clear();
    return v && PyUnicode_Check(v.ptr()) ? v.cast<std::string>() : std::string();
}

py::object optional_attr(const char* module, const char* name) {
    try {
        py::object obj = py::module_::import(module);
        std::string path(name);
        std::size_t start = 0;
        for (;;) {
            std::size_t dot = path.find('.', start);
            obj = obj.attr(path.substr(start, dot == std::string::npos ? std::string::npos : dot - start).c_str());
            if (dot == std::string::npos) return obj;
            start = dot + 1;
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::object();
    }
}

bool library_module(const std::string& module) {
    static const char* const libraries[] = {"numpy", "pandas", "scipy", "sklearn", "xgboost"};
    std::string top = module.substr(0, module.find('.'));
    for (const char* lib : libraries)
        if (top == lib) return true;
    return false;
}

bool user_trusted(const std::string& module) {
    py::object extra = require_module("quelvo_core.db.models").attr("TRUSTED_PICKLE_MODULES");
    for (py::handle h : extra) {
        std::string t = py::str(h).cast<std::string>();
        if (module == t || module.compare(0, t.size() + 1, t + ".") == 0) return true;
    }
    return false;
}

bool special_name(const std::string& name) {
    for (std::size_t start = 0; start <= name.size();) {
        std::size_t dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        const std::string_view part(name.data() + start, dot - start);
        if (part.size() >= 4 && part.substr(0, 2) == "__" && part.substr(part.size() - 2) == "__") return true;
        start = dot + 1;
    }
    return false;
}

bool trusted_global(const std::string& module, const std::string& name, py::handle obj) {
    if (!obj || special_name(name) || !user_trusted(module)) return false;
    if (text_attr(obj, "__module__") == module && text_attr(obj, "__qualname__") == name) return true;
    // a member of an enumeration defined there, kept under its own name at the module's level
    // (a global enumeration)
    py::handle type = py::type::handle_of(obj);
    return name.find('.') == std::string::npos && is_instance(obj, attr_cached("enum", "Enum")) &&
           text_attr(type, "__module__") == module && text_attr(obj, "_name_") == name;
}

bool trusted_object(py::handle obj) {
    const std::string module = text_attr(obj, "__module__"), name = text_attr(obj, "__qualname__");
    if (module.empty() || name.empty() || special_name(name) || !user_trusted(module)) return false;
    py::object found = optional_attr(module.c_str(), name.c_str());
    return found && found.is(obj) && trusted_global(module, name, found);
}

namespace stored {

namespace {

py::tuple rest_of(const py::tuple& args, std::size_t from) {
    PyObject* rest = PyTuple_GetSlice(args.ptr(), static_cast<Py_ssize_t>(from), PyTuple_GET_SIZE(args.ptr()));
    if (!rest) throw py::error_already_set();
    return py::reinterpret_steal<py::tuple>(rest);
}

bool has_keywords(py::handle kwargs) {
    return kwargs && PyDict_Check(kwargs.ptr()) && PyDict_GET_SIZE(kwargs.ptr()) > 0;
}

}  // namespace

void check_call(Ctx& c, py::handle callee, const py::tuple& args, py::handle kwargs, int depth) {
    if (is_partial(callee)) {
        if (depth > 16) inconsistent("functools.partial", "func", "it nests partial objects more than 16 deep");
        py::tuple all = py::reinterpret_steal<py::tuple>(PySequence_Concat(callee.attr("args").ptr(), args.ptr()));
        if (!all) throw py::error_already_set();
        py::dict kw;
        py::object own = callee.attr("keywords");
        if (PyDict_Check(own.ptr())) kw = py::dict(own);
        if (has_keywords(kwargs))
            for (auto item : py::reinterpret_borrow<py::dict>(kwargs)) kw[item.first] = item.second;
        check_call(c, callee.attr("func"), all, kw, depth + 1);
        return;
    }
    const Listed* row = row_of_object(callee);
    if (row && row->args) {
        expect(!has_keywords(kwargs), type_name(callee), "keywords", "its library's own pickles never pass any");
        row->args(c, callee, args);
        return;
    }
    // a class's __new__ looked up by name and called with the class
    bool is_new = (PyCFunction_Check(callee.ptr()) || PyFunction_Check(callee.ptr())) &&
                  text_attr(callee, "__name__") == "__new__";
    if (is_new && arity(args) >= 1) return check_new(c, args[0], rest_of(args, 1), kwargs);
    // What a partial object holds goes to its function whenever a pipeline calls it, with
    // whatever sizes it holds: only to functions that check what they are given (this
    // package's own, the user's trusted ones, listed ones checked above). Functions kept as
    // values (NumPy's, SciPy's, scikit-learn's metrics) and listed classes that check no
    // arguments are held without any, but for the keywords that the reviewed functions of the
    // libraries may be stored with (scikit-learn's histogram boosting keeps check_array with
    // the types to convert to).
    const bool holds = arity(args) > 0 || has_keywords(kwargs);
    const bool reviewed = arity(args) == 0 && kwargs && reviewed_keywords(callee, kwargs);
    if (depth > 0 && holds && !own_object(callee) && !trusted_object(callee) && !reviewed)
        inconsistent("functools.partial", arity(args) > 0 ? "args" : "keywords",
                     "it holds arguments for '" + type_name(callee) +
                         "', which checks none of what it is given: a partial object holds it only without any");
}

void check_new(Ctx& c, py::handle cls, const py::tuple& args, py::handle kwargs) {
    if (!PyType_Check(cls.ptr()) || (arity(args) == 0 && !has_keywords(kwargs))) return;
    PyObject* mro = reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_mro;
    if (!mro) return;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        py::handle base = PyTuple_GET_ITEM(mro, i);
        const Listed* row = row_of_type(base);
        if (!row || !row->args) continue;
        // a class with a __new__ of its own (a named tuple) builds in its own way
        if (!cls.attr("__new__").is(base.attr("__new__"))) return;
        expect(!has_keywords(kwargs), type_name(cls), "keywords", "its library's own pickles never pass any");
        row->args(c, base, args);
        return;
    }
}

namespace {

// --- doing what the unpickler does ------------------------------------------------------------------

[[noreturn]] void unpickling_error(const char* message) { raise(attr_cached("pickle", "UnpicklingError"), message); }

void apply_state(py::handle obj, py::handle state) {
    auto bad_state = [&](const char* why) { inconsistent(name_of(obj), "state", why); };
    py::object setstate = py::reinterpret_steal<py::object>(PyObject_GetAttrString(obj.ptr(), "__setstate__"));
    if (!setstate) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
    } else {
        setstate(state);
        return;
    }
    py::object own = py::reinterpret_borrow<py::object>(state), slots;
    if (PyTuple_Check(own.ptr()) && py::len(own) == 2) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(own);
        own = t[0];
        slots = t[1];
    }
    if (!own.is_none()) {
        if (!PyDict_Check(own.ptr())) bad_state("it is not a dictionary");
        py::object d = obj.attr("__dict__");
        for (auto item : py::reinterpret_borrow<py::dict>(own)) {
            py::object key = py::reinterpret_borrow<py::object>(item.first);
            if (PyUnicode_CheckExact(key.ptr())) {
                PyObject* k = key.release().ptr();
                PyUnicode_InternInPlace(&k);
                key = py::reinterpret_steal<py::object>(k);
            }
            if (PyObject_SetItem(d.ptr(), key.ptr(), item.second.ptr()) < 0) throw py::error_already_set();
        }
    }
    if (slots && !slots.is_none()) {
        if (!PyDict_Check(slots.ptr())) bad_state("its slot state is not a dictionary");
        for (auto item : py::reinterpret_borrow<py::dict>(slots))
            if (PyObject_SetAttr(obj.ptr(), item.first.ptr(), item.second.ptr()) < 0) throw py::error_already_set();
    }
}

// cls.__new__(cls, *args, **kwargs), as NEWOBJ and NEWOBJ_EX make instances.
py::object make_instance(py::handle cls, py::handle args, py::handle kwargs) {
    const bool ex = static_cast<bool>(kwargs);
    if (!PyType_Check(cls.ptr()))
        unpickling_error(ex ? "NEWOBJ_EX class argument must be a type" : "NEWOBJ class argument isn't a type object");
    if (!PyTuple_Check(args.ptr()))
        unpickling_error(ex ? "NEWOBJ_EX args argument must be a tuple" : "NEWOBJ expected an arg tuple.");
    if (kwargs && !PyDict_Check(kwargs.ptr())) unpickling_error("NEWOBJ_EX kwargs argument must be a dict");
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    if (!type->tp_new) unpickling_error("NEWOBJ class argument has NULL tp_new");
    PyObject* made = type->tp_new(type, args.ptr(), kwargs ? kwargs.ptr() : nullptr);
    if (!made) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(made);
}

py::object call(py::handle callee, py::handle args) {
    PyObject* result = PyObject_CallObject(callee.ptr(), args.ptr());
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// Runs a check of what loading hands over. An error that the check itself raises (a field of
// a form that no test of the check came first for) is a refusal that names what was checked
// (`who()`, asked only then: naming keeps what it names) and the part of the pickle it came
// from, as an error of the library is: whatever a stored row holds, loading it gives an object
// or refuses it.
template <typename Who, typename Check>
void checking(Who&& who, const char* field, Check&& check) {
    try {
        check();
    } catch (py::error_already_set& e) {
        refuse_error(e, who(), field, "checking it");
    } catch (py::builtin_exception& e) {
        e.set_error();
        py::error_already_set raised;
        refuse_error(raised, who(), field, "checking it");
    }
}

// What a refusal names: a class or function by its own name, an instance by its class's.
auto named_as_type(py::handle o) {
    return [o] { return type_name(o); };
}
auto named_as_instance(py::handle o) {
    return [o] { return name_of(o); };
}

// State goes only to objects of listed classes, of this package's own and of the modules
// the user trusts.
void check_state(Ctx& c, py::handle obj, py::handle state, const Listed*& row) {
    py::handle type = py::type::handle_of(obj);
    row = row_of_type(type);
    if (row) {
        if (row->state) row->state(c, obj, state);
        return;
    }
    if (own_class(type) || trusted_object(type)) return;
    inconsistent(type_name(type), "state",
                 "it is given to an object of a class that is not among the classes stored pipelines are made of");
}

// INST and OBJ: cls(*args), or without arguments an instance made with cls.__new__.
py::object instance(Ctx& c, py::handle items, py::handle named) {
    if (!PyTuple_Check(items.ptr())) unpickling_error("INST and OBJ expect their arguments as a tuple");
    py::tuple all = py::reinterpret_borrow<py::tuple>(items);
    py::object cls;
    py::tuple args;
    if (named.is_none()) {
        if (arity(all) == 0) unpickling_error("unpickling stack underflow");
        cls = all[0];
        args = rest_of(all, 1);
    } else {
        cls = py::reinterpret_borrow<py::object>(named);
        args = all;
    }
    if (arity(args) > 0 || !PyType_Check(cls.ptr()) || py::hasattr(cls, "__getinitargs__"))
        checking([&] { return PyType_Check(cls.ptr()) ? type_name(cls) : name_of(cls); }, "arguments",
                 [&] { check_call(c, cls, args); });
    try {
        if (arity(args) == 0 && PyType_Check(cls.ptr()) && !py::hasattr(cls, "__getinitargs__"))
            return cls.attr("__new__")(cls);
        return call(cls, args);
    } catch (py::error_already_set& e) {
        refuse_error(e, PyType_Check(cls.ptr()) ? type_name(cls) : name_of(cls), "arguments");
    }
}

// A payload of the pickle, made as the unpickler makes it from the opcode's own bytes.
py::object payload(const py::bytes& data, const core::PicklePayload& p) {
    const char* at = PyBytes_AS_STRING(data.ptr()) + p.pos;
    auto n = static_cast<Py_ssize_t>(p.length);
    PyObject* made = nullptr;
    switch (p.kind) {
        case core::PicklePayload::Bytes: made = PyBytes_FromStringAndSize(at, n); break;
        case core::PicklePayload::ByteArray: made = PyByteArray_FromStringAndSize(at, n); break;
        case core::PicklePayload::Text: made = PyUnicode_DecodeUTF8(at, n, "surrogatepass"); break;
    }
    if (!made) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(made);
}

}  // namespace

}  // namespace stored

namespace {

using stored::Ctx;
using stored::Listed;

thread_local HandOver* t_current = nullptr;

HandOver& current() {
    if (!t_current) stored::refuse("it hands objects over outside a load");
    return *t_current;
}

py::object call_hook(PyObject* const* a) {
    py::handle callee = a[0], args = a[1];
    Ctx& c = current().ctx;
    if (PyTuple_Check(args.ptr()))
        stored::checking(stored::named_as_type(callee), "arguments",
                         [&] { stored::check_call(c, callee, py::reinterpret_borrow<py::tuple>(args)); });
    try {
        return stored::call(callee, args);
    } catch (py::error_already_set& e) {
        stored::refuse_error(e, stored::type_name(callee), "arguments");
    }
}

py::object build_hook(PyObject* const* a) {
    py::handle obj = a[0], state = a[1];
    Ctx& c = current().ctx;
    const Listed* row = nullptr;
    stored::checking(stored::named_as_instance(obj), "state", [&] { stored::check_state(c, obj, state, row); });
    try {
        stored::apply_state(obj, state);
    } catch (py::error_already_set& e) {
        stored::refuse_error(e, stored::name_of(obj), "state");
    }
    // a listed class keeps the code its class defines
    if (row) stored::keeps_class_names(obj, false);
    if (row && row->after) stored::checking(stored::named_as_instance(obj), "state", [&] { row->after(c, obj); });
    return py::reinterpret_borrow<py::object>(obj);
}

py::object new_hook(PyObject* const* a) {
    py::handle cls = a[0], args = a[1];
    if (PyTuple_Check(args.ptr()))
        stored::checking(stored::named_as_type(cls), "arguments",
                         [&] { stored::check_new(current().ctx, cls, py::reinterpret_borrow<py::tuple>(args)); });
    try {
        return stored::make_instance(cls, args, py::handle());
    } catch (py::error_already_set& e) {
        stored::refuse_error(e, stored::type_name(cls), "arguments");
    }
}

py::object new_ex_hook(PyObject* const* a) {
    py::handle cls = a[0], args = a[1], kwargs = a[2];
    if (PyTuple_Check(args.ptr()) && PyDict_Check(kwargs.ptr()))
        stored::checking(stored::named_as_type(cls), "arguments", [&] {
            stored::check_new(current().ctx, cls, py::reinterpret_borrow<py::tuple>(args), kwargs);
        });
    try {
        return stored::make_instance(cls, args, kwargs);
    } catch (py::error_already_set& e) {
        stored::refuse_error(e, stored::type_name(cls), "arguments");
    }
}

py::object instance_hook(PyObject* const* a) { return stored::instance(current().ctx, a[0], a[1]); }

// A hook as a plain function of the interpreter (the unpickler calls one per object it makes).
template <py::object (*Hook)(PyObject* const*), Py_ssize_t N>
PyObject* raw_hook(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != N) {
        PyErr_SetString(PyExc_TypeError, "a hand-over function was given another count of items");
        return nullptr;
    }
    try {
        return Hook(args).release().ptr();
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

template <py::object (*Hook)(PyObject* const*), Py_ssize_t N>
PyMethodDef hook_def(const char* name) {
    return PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&raw_hook<Hook, N>)),
                       METH_FASTCALL, nullptr};
}

// In the order of core::PickleHook.
PyMethodDef* hook_defs() {
    static PyMethodDef defs[] = {hook_def<call_hook, 2>("call"), hook_def<build_hook, 2>("build"),
                                 hook_def<new_hook, 2>("new"), hook_def<new_ex_hook, 3>("new_ex"),
                                 hook_def<instance_hook, 2>("instance")};
    return defs;
}

py::object persistent_hook(PyObject* const* a) {
    // made once and kept for the life of the process (never released: no interpreter at exit)
    static PyObject* const* hooks = [] {
        auto* made = new PyObject*[core::PICKLE_HOOKS];
        for (std::uint32_t i = 0; i < core::PICKLE_HOOKS; ++i) made[i] = PyCFunction_New(&hook_defs()[i], nullptr);
        return made;
    }();
    auto i = stored::as_int(a[0]);
    if (i && *i >= 0 && *i < static_cast<std::int64_t>(core::PICKLE_HOOKS))
        return py::reinterpret_borrow<py::object>(hooks[static_cast<std::size_t>(*i)]);
    HandOver& load = current();
    if (i && *i >= static_cast<std::int64_t>(core::PICKLE_HOOKS) &&
        *i < static_cast<std::int64_t>(core::PICKLE_HOOKS + load.payloads.size()))
        return stored::payload(load.data, load.payloads[static_cast<std::size_t>(*i - core::PICKLE_HOOKS)]);
    stored::refuse("it refers to persistent ids, which stored pipelines never hold");
}

}  // namespace

HandOver::HandOver(const py::bytes& data_, std::vector<core::PicklePayload> payloads_)
    : ctx(static_cast<std::size_t>(PyBytes_GET_SIZE(data_.ptr()))), data(data_), payloads(std::move(payloads_)),
      previous_(t_current) {
    t_current = this;
}

HandOver::~HandOver() { t_current = previous_; }

py::handle HandOver::persistent_load() {
    static PyMethodDef def = hook_def<persistent_hook, 1>("persistent_load");
    static PyObject* function = PyCFunction_New(&def, nullptr);
    return function;
}

}  // namespace qv
