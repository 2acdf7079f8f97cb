#include "support/py.h"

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

py::handle attr_cached(const char* module, const char* attr) {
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

void raise(py::handle type, const std::string& msg) {
    PyErr_SetString(type.ptr(), msg.c_str());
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

std::string repr(py::handle o) { return py::repr(o).cast<std::string>(); }
std::string str(py::handle o) { return py::str(o).cast<std::string>(); }

py::object with_block(py::handle manager, const std::function<py::object(py::object)>& body) {
    py::object exit = manager.attr("__exit__");
    py::object value = manager.attr("__enter__")();
    py::object result;
    try {
        result = body(value);
    } catch (py::error_already_set& e) {
        py::object suppressed = exit(e.type(), e.value(), e.trace());
        if (PyObject_IsTrue(suppressed.ptr()) == 1) return py::none();
        throw;
    }
    exit(py::none(), py::none(), py::none());
    return result;
}

void warn(const std::string& message, py::handle category, int stacklevel) {
    if (PyErr_WarnEx(category.ptr(), message.c_str(), stacklevel) < 0) throw py::error_already_set();
}

}  // namespace qv
