// Building ordinary Python classes from C++.
//
// Every public class is made by calling its metaclass (`type`, `abc.ABCMeta`, ...) with a
// namespace of native functions, so instances keep their state in `__dict__`, support weak
// references, default pickling by module path and subclassing from Python.
//
//   py::object cls = qv::ClassDef(m, "Store")
//       .doc("Shared key-value store of a pipeline.")
//       .method("get", get_sig, [](qv::Bound& a) { ... })
//       .property("name", [](py::object self) { ... })
//       .attr("TYPE", py::str("base"))
//       .build();
#pragma once

#include "support/args.h"

#include <functional>
#include <vector>

namespace qv {

using RawFn = std::function<py::object(py::args, py::kwargs)>;
using BoundFn = std::function<py::object(Bound&)>;
using GetterFn = std::function<py::object(py::object)>;
using SetterFn = std::function<void(py::object, py::object)>;

// A module-level function (or any plain callable) with exact __name__, __qualname__,
// __module__ and __doc__; it pickles by reference to `module.name`.
py::object native_function(const char* name, RawFn f, const char* doc = nullptr, py::handle module = py::handle());
py::object native_function(const char* name, const Signature& sig, BoundFn f, const char* doc = nullptr,
                           py::handle module = py::handle());
// Define `name` on module `m` as a native function.
py::object def(py::module_& m, const char* name, const Signature& sig, BoundFn f, const char* doc = nullptr);
py::object def_raw(py::module_& m, const char* name, RawFn f, const char* doc = nullptr);

class ClassDef {
public:
    // `qualname` defaults to `name`.
    ClassDef(py::module_ module, const char* name);
    ClassDef(py::handle module_name, const char* name);

    ClassDef& doc(const char* d);
    ClassDef& base(py::handle b);
    ClassDef& metaclass(py::handle meta);
    // `abc.ABCMeta` as metaclass.
    ClassDef& abstract();

    // Instance method; `self` is the first parameter of `sig` (or args[0] for raw methods).
    ClassDef& method(const char* name, const Signature& sig, BoundFn f, const char* doc = nullptr);
    ClassDef& method_raw(const char* name, RawFn f, const char* doc = nullptr);
    // Abstract instance method (marked so `abc` treats it as abstract); the body runs when a
    // subclass calls it through super().
    ClassDef& abstract_method(const char* name, const Signature& sig, BoundFn f, const char* doc = nullptr);
    ClassDef& static_method(const char* name, const Signature& sig, BoundFn f, const char* doc = nullptr);
    ClassDef& class_method(const char* name, const Signature& sig, BoundFn f, const char* doc = nullptr);
    ClassDef& property(const char* name, GetterFn get, SetterFn set = nullptr, const char* doc = nullptr);
    ClassDef& attr(const char* name, py::object value);

    // Creates the class, binds it on the module (when made from a module) and returns it.
    py::object build();

    const std::string& qualname() const { return qualname_; }

private:
    std::string qual(const char* member) const { return qualname_ + "." + member; }
    py::object module_;       // module object (may be None when made from a module name)
    py::object module_name_;  // str
    std::string name_, qualname_;
    py::object meta_;
    py::list bases_;
    py::dict ns_;
};

// Adds an instance method to an existing class (named tuples, enums, dataclasses).
void add_method(py::handle cls, const char* name, const Signature& sig, BoundFn f, const char* doc = nullptr);
void add_property(py::handle cls, const char* name, GetterFn get, SetterFn set = nullptr, const char* doc = nullptr);

// Registers the internal helper types; called once from the package's start-up.
void init_classdef_support(py::module_& package);

}  // namespace qv
