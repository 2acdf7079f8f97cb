// Keyword parsing for native functions and methods with the interpreter's own TypeError
// messages for a missing, unknown or doubled argument.
//
//   static const qv::Signature sig("DatasetLoader.__init__",
//       {{"self"}, {"data"}, {"label", qv::none()}, {"random_seed", 2}});
//   qv::Bound a = sig.bind(args, kwargs);
//   py::object data = a["data"];
#pragma once

#include "support/py.h"

#include <initializer_list>
#include <variant>
#include <vector>

namespace qv {

// A default value that can be described without the interpreter (so signatures can be static).
// Objects the interpreter must make (a module's function, a tuple, a list) are described by how
// to get them and made at first use, so a signature never imports anything while it is declared.
struct Default {
    enum Kind { REQUIRED, NONE, BOOL, INT, FLOAT, STR, EMPTY_DICT, ATTR, SHARED };
    using Maker = py::object (*)();
    Kind kind = REQUIRED;
    long long i = 0;
    double d = 0.0;
    const char* s = nullptr;
    const char* attr_name = nullptr;  // ATTR: the attribute of module `s`
    Maker maker = nullptr;            // SHARED

    Default() = default;
    Default(bool b) : kind(BOOL), i(b) {}
    Default(int v) : kind(INT), i(v) {}
    Default(long long v) : kind(INT), i(v) {}
    Default(double v) : kind(FLOAT), d(v) {}
    Default(const char* v) : kind(STR), s(v) {}
    static Default none() { Default x; x.kind = NONE; return x; }
    // A new empty dict for every call that takes the default.
    static Default empty_dict() { Default x; x.kind = EMPTY_DICT; return x; }
    // `module.name` itself (dotted names allowed), looked up once: the object that a Python
    // signature written `name=name` holds, e.g. attr("scipy.stats", "ks_2samp").
    static Default attr(const char* module, const char* name) {
        Default x; x.kind = ATTR; x.s = module; x.attr_name = name; return x;
    }
    // One object made by `make` at first use and shared by every call that takes the default;
    // for values nobody changes (tuples, empty arrays).
    static Default shared(Maker make) { Default x; x.kind = SHARED; x.maker = make; return x; }
    bool required() const { return kind == REQUIRED; }
    py::object make() const;
};
inline Default none() { return Default::none(); }

struct Param {
    const char* name;
    Default def{};
    bool kwonly = false;
    Param(const char* n) : name(n) {}
    Param(const char* n, Default d, bool kw = false) : name(n), def(d), kwonly(kw) {}
};
// A keyword-only parameter.
inline Param kwonly(const char* n, Default d = Default()) { return Param(n, d, true); }

class Signature;

// The arguments of one call, bound to the parameters of a Signature.
class Bound {
public:
    py::object& operator[](size_t i) { return values_[i]; }
    py::object& operator[](int i) { return values_[static_cast<size_t>(i)]; }
    py::object& operator[](const char* name);
    // true when the caller passed the parameter (false when its default was taken)
    bool given(const char* name) const;
    py::tuple var_args;   // extra positionals when the signature takes *args
    py::dict var_kwargs;  // extra keywords when the signature takes **kwargs
    size_t size() const { return values_.size(); }

private:
    friend class Signature;
    const Signature* sig_ = nullptr;
    std::vector<py::object> values_;
    std::vector<bool> given_;
};

class Signature {
public:
    // `qualname` is used in messages ("Foo.bar() missing 1 required positional argument: 'x'").
    // `has_self`: the first parameter is `self`/`cls` and counts in positional totals, as in CPython.
    Signature(std::string qualname, std::vector<Param> params, bool var_args = false, bool var_kwargs = false);

    Bound bind(const py::args& args, const py::kwargs& kwargs) const;
    Bound bind(py::handle args, py::handle kwargs) const;  // kwargs may be None/null
    int index(const char* name) const;
    const std::string& qualname() const { return qualname_; }
    const std::vector<Param>& params() const { return params_; }
    bool var_args() const { return var_args_; }
    bool var_kwargs() const { return var_kwargs_; }

private:
    std::string qualname_;
    std::vector<Param> params_;
    bool var_args_, var_kwargs_;
    size_t n_positional_;  // parameters that can be given by position
};

}  // namespace qv
