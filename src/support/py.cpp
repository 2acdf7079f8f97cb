#include "support/py.h"

#include <cstring>
#include <unordered_map>

namespace qv {

namespace {
// Objects kept for the whole process: never released, so nothing runs at interpreter teardown.
std::unordered_map<std::string, PyObject*>& cache() {
    static auto* c = new std::unordered_map<std::string, PyObject*>();
    return *c;
}
}  // namespace

py::handle import_cached(const char* module) {
    auto& c = cache();
    std::string key(module);
    auto it = c.find(key);
    if (it != c.end()) return it->second;
    py::object m = py::module_::import(module);
    PyObject* p = m.release().ptr();
    c.emplace(std::move(key), p);
    return p;
}

namespace {
// `module.attr`, found once for each pair of texts.
py::handle attr_by_name(const char* module, const char* attr) {
    auto& c = cache();
    std::string key = std::string(module) + ":" + attr;
    auto it = c.find(key);
    if (it != c.end()) return it->second;
    py::object o = py::reinterpret_borrow<py::object>(import_cached(module));
    std::string_view path(attr);
    while (!path.empty()) {
        auto dot = path.find('.');
        std::string part(path.substr(0, dot));
        o = o.attr(part.c_str());
        if (dot == std::string_view::npos) break;
        path.remove_prefix(dot + 1);
    }
    PyObject* p = o.release().ptr();
    c.emplace(std::move(key), p);
    return p;
}
}  // namespace

py::handle attr_cached(const char* module, const char* attr) {
    // first by the two addresses (string literals), checked against the texts
    struct Found {
        std::string module, attr;
        PyObject* object;
    };
    struct PairHash {
        std::size_t operator()(const std::pair<const char*, const char*>& p) const noexcept {
            return std::hash<const void*>()(p.first) * 31 + std::hash<const void*>()(p.second);
        }
    };
    static auto* by_address = new std::unordered_map<std::pair<const char*, const char*>, Found, PairHash>();
    auto hit = by_address->find({module, attr});
    if (hit != by_address->end() && hit->second.module == module && hit->second.attr == attr)
        return hit->second.object;
    PyObject* found = attr_by_name(module, attr).ptr();
    (*by_address)[{module, attr}] = Found{module, attr, found};
    return found;
}

py::handle interned(const char* name) {
    // by address, checked against the text: an address that names another text is made again
    static auto* made = new std::unordered_map<const char*, PyObject*>();
    auto it = made->find(name);
    if (it != made->end() && std::strcmp(PyUnicode_AsUTF8(it->second), name) == 0) return it->second;
    PyObject* s = PyUnicode_InternFromString(name);
    if (!s) throw py::error_already_set();
    (*made)[name] = s;  // one it replaces stays alive: a caller may still hold it
    return s;
}

void raise(py::handle type, const std::string& msg) {
    // the whole message, also past a NUL, and bytes that are not UTF-8 escaped rather than lost
    PyObject* text = PyUnicode_DecodeUTF8(msg.data(), static_cast<Py_ssize_t>(msg.size()), "backslashreplace");
    if (!text) throw py::error_already_set();
    PyErr_SetObject(type.ptr(), text);
    Py_DECREF(text);
    throw py::error_already_set();
}

void raise_args(py::handle type, py::tuple args) {
    PyErr_SetObject(type.ptr(), args.ptr());
    throw py::error_already_set();
}

void raise_assertion() {
    PyErr_SetNone(PyExc_AssertionError);
    throw py::error_already_set();
}

bool matches(const py::error_already_set& e, py::handle type) { return e.matches(type); }

py::object get_logger(const std::string& name) {
    return attr_cached("logging", "getLogger")(name);
}

bool log_enabled(py::handle logger, int level) {
    return logger.attr("isEnabledFor")(level).cast<bool>();
}

void log(py::handle logger, int level, const std::string& msg) {
    logger.attr("log")(level, msg);
}

void log_exception(py::handle logger, const std::string& msg, py::error_already_set& e) {
    // Put the error back as the one being handled so logging's exc_info picks up its traceback.
    py::object type = e.type() ? py::object(e.type()) : py::object(py::none());
    py::object exc = e.value() ? py::object(e.value()) : py::object(py::none());
    py::object tb = e.trace() ? py::object(e.trace()) : py::object(py::none());
    logger.attr("error")(msg, py::arg("exc_info") = py::make_tuple(type, exc, tb));
}

bool truthy(py::handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool equal(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool contains(py::handle container, py::handle value) {
    int r = PySequence_Contains(container.ptr(), value.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool is_instance(py::handle obj, py::handle type) {
    if (!obj) return false;  // a missing value is an instance of nothing
    int r = PyObject_IsInstance(obj.ptr(), type.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool is_int_value(py::handle o, long long value) {
    if (!PyLong_Check(o.ptr()) || PyBool_Check(o.ptr())) return false;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return overflow == 0 && v == value;
}

std::vector<py::object> unpack(py::handle value, size_t n) {
    PyObject* it = PyObject_GetIter(value.ptr());
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            raise_type_error(std::string("cannot unpack non-iterable ") + Py_TYPE(value.ptr())->tp_name + " object");
        }
        throw py::error_already_set();
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    std::vector<py::object> out;
    while (true) {
        PyObject* item = PyIter_Next(iter.ptr());
        if (!item) {
            if (PyErr_Occurred()) throw py::error_already_set();
            break;
        }
        if (out.size() == n) {
            Py_DECREF(item);
            raise_value_error("too many values to unpack (expected " + std::to_string(n) + ")");
        }
        out.push_back(py::reinterpret_steal<py::object>(item));
    }
    if (out.size() < n)
        raise_value_error("not enough values to unpack (expected " + std::to_string(n) + ", got " +
                          std::to_string(out.size()) + ")");
    return out;
}

std::string repr(py::handle o) { return py::repr(o).cast<std::string>(); }
std::string str(py::handle o) { return py::str(o).cast<std::string>(); }

namespace {
// Calls `__exit__` with the error being handled; true when `__exit__` suppresses it. An error
// raised natively has no traceback yet: `__exit__` then receives None in its place.
bool exit_with_error(py::handle exit, py::error_already_set& e) {
    py::object tb = e.trace() ? py::reinterpret_borrow<py::object>(e.trace()) : py::object(py::none());
    return truthy(exit(e.type(), e.value(), tb));
}
}  // namespace

py::object with_block(py::handle manager, const std::function<py::object(py::object)>& body) {
    py::object exit = manager.attr("__exit__");
    py::object value = manager.attr("__enter__")();
    py::object result;
    try {
        result = body(value);
    } catch (py::error_already_set& e) {
        if (exit_with_error(exit, e)) return py::none();
        throw;
    } catch (...) {
        // A C++ exception: `__exit__` sees the Python error it becomes at the module boundary.
        py::detail::try_translate_exceptions();
        py::error_already_set e;
        if (exit_with_error(exit, e)) return py::none();
        throw e;
    }
    exit(py::none(), py::none(), py::none());
    return result;
}

void warn(const std::string& message, py::handle category, int stacklevel) {
    if (PyErr_WarnEx(category.ptr(), message.c_str(), stacklevel) < 0) throw py::error_already_set();
}

bool strict_float_policy() {
    py::dict errors = np().attr("geterr")();
    for (auto item : errors) {
        const std::string mode = qv::str(item.second);
        if (mode == "raise" || mode == "call") return true;
    }
    py::handle runtime_warning = PyExc_RuntimeWarning;
    // NumPy's ComplexWarning (a RuntimeWarning) comes from casting complex values, never from a
    // floating-point event. scikit-learn turns it into an error around its own conversions,
    // and its estimators that work on threads (a random forest with n_jobs=-1) can leave that
    // filter behind in the process; it says nothing of the user's policy.
    py::handle complex_warning = attr_cached("numpy.exceptions", "ComplexWarning");
    for (py::handle f : import_cached("warnings").attr("filters")) {
        py::tuple entry = py::reinterpret_borrow<py::tuple>(f);
        if (entry.size() < 3 || qv::str(entry[0]) != "error" || !PyType_Check(entry[2].ptr())) continue;
        if (entry[2].ptr() == complex_warning.ptr()) continue;
        if (PyObject_IsSubclass(runtime_warning.ptr(), entry[2].ptr()) == 1 ||
            PyObject_IsSubclass(entry[2].ptr(), runtime_warning.ptr()) == 1)
            return true;
        PyErr_Clear();
    }
    return false;
}

py::object quiet_empty_means(const std::function<py::object()>& body) {
    if (strict_float_policy()) return body();
    py::handle warnings = import_cached("warnings");
    py::handle runtime_warning = PyExc_RuntimeWarning;
    return with_block(warnings.attr("catch_warnings")(), [&](py::object) {
        py::handle filter = warnings.attr("filterwarnings");
        filter("ignore", py::arg("message") = "Mean of empty slice", py::arg("category") = runtime_warning);
        // NumPy's mean divides the empty sum by its count of 0; only that division is silenced.
        filter("ignore", py::arg("message") = "invalid value encountered in", py::arg("category") = runtime_warning,
               py::arg("module") = "numpy\\.(_core|core)\\._methods");
        return body();
    });
}

py::list distinct(py::handle iterable) {
    return py::list(py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyDict_Type))
                        .attr("fromkeys")(iterable));
}

}  // namespace qv
