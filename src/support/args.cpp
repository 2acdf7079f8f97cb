/*
 * Binds a call's positional tuple and keyword dict to a declared parameter list, fills defaults,
 * and raises TypeErrors worded as CPython's for too many positionals, unknown or doubled keywords
 * and missing required arguments. Signature counts its leading positional parameters once when it
 * is built; bind then fills positionals, then keywords, then defaults, and checks for missing
 * arguments last. A Bound keeps a pointer to its Signature for name lookups, so the Signature must
 * outlive it. Default::make turns a static description into an object at bind time, and SHARED
 * objects are cached for the whole process.
 */
#include "support/args.h"

#include <cstring>
#include <unordered_map>

namespace qv {

namespace {
// The objects of shared defaults, by maker; kept for the life of the process.
PyObject* shared_default(Default::Maker make) {
    // Allocated on the heap and never freed, so each cached object keeps its reference until the
    // process ends and no destructor runs at exit.
    static auto* made = new std::unordered_map<Default::Maker, PyObject*>();
    auto it = made->find(make);
    if (it != made->end()) return it->second;
    // release() hands the new reference to the map, which owns one reference per maker and never
    // drops it; make() borrows from it.
    PyObject* p = make().release().ptr();
    made->emplace(make, p);
    return p;
}
}  // namespace

py::object Default::make() const {
    switch (kind) {
        case ATTR: return py::reinterpret_borrow<py::object>(attr_cached(s, attr_name));
        // Every call that takes a SHARED default gets the same object, not a copy.
        case SHARED: return py::reinterpret_borrow<py::object>(shared_default(maker));
        case NONE: return py::none();
        case BOOL: return py::bool_(i != 0);
        case INT: return py::int_(i);
        case FLOAT: return py::float_(d);
        case STR: return py::str(s);
        case EMPTY_DICT: return py::dict();
        case REQUIRED: break;
    }
    // REQUIRED yields a null object; bind never calls make() for a required parameter.
    return py::object();
}

Signature::Signature(std::string qualname, std::vector<Param> params, bool var_args, bool var_kwargs)
    : qualname_(std::move(qualname)), params_(std::move(params)), var_args_(var_args), var_kwargs_(var_kwargs) {
    // Counting stops at the first keyword-only parameter, so every parameter after it is
    // keyword-only as well, even one without the flag.
    n_positional_ = 0;
    for (auto& p : params_) {
        if (p.kwonly) break;
        ++n_positional_;
    }
}

// Linear scan by strcmp; with repeated names the first one wins, and -1 means the name is unknown.
int Signature::index(const char* name) const {
    for (size_t i = 0; i < params_.size(); ++i)
        if (std::strcmp(params_[i].name, name) == 0) return static_cast<int>(i);
    return -1;
}

py::object& Bound::operator[](const char* name) {
    int i = sig_->index(name);
    // A name outside the signature is a programming error, so it throws a C++ logic_error and not
    // a Python exception.
    if (i < 0) throw std::logic_error(std::string("no parameter named ") + name);
    return values_[static_cast<size_t>(i)];
}

bool Bound::given(const char* name) const {
    int i = sig_->index(name);
    // An unknown name gives false instead of throwing.
    return i >= 0 && given_[static_cast<size_t>(i)];
}

namespace {
std::string quoted_list(const std::vector<std::string>& names) {
    // CPython: 'a'; 'a' and 'b'; 'a', 'b', and 'c'
    std::string out;
    size_t n = names.size();
    for (size_t i = 0; i < n; ++i) {
        if (i > 0) out += (n == 2) ? " and " : (i + 1 == n ? ", and " : ", ");
        out += "'" + names[i] + "'";
    }
    return out;
}
}  // namespace

Bound Signature::bind(py::handle args, py::handle kwargs) const {
    Bound b;
    b.sig_ = this;
    const size_t np_ = params_.size();
    b.values_.resize(np_);
    b.given_.assign(np_, false);

    // A null `args` counts as no positionals; a non-null one must be a tuple, because the size
    // macro does no type check.
    const Py_ssize_t nargs = args ? PyTuple_GET_SIZE(args.ptr()) : 0;
    size_t take = std::min<size_t>(static_cast<size_t>(nargs), n_positional_);
    for (size_t i = 0; i < take; ++i) {
        b.values_[i] = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(args.ptr(), static_cast<Py_ssize_t>(i)));
        b.given_[i] = true;
    }
    if (static_cast<size_t>(nargs) > n_positional_) {
        if (var_args_) {
            b.var_args = py::reinterpret_steal<py::tuple>(
                PyTuple_GetSlice(args.ptr(), static_cast<Py_ssize_t>(n_positional_), nargs));
        } else {
            // Only positional parameters are counted. For example, self, data, label=None with 4
            // arguments gives "takes from 2 to 3 positional arguments but 4 were given", with self
            // counted as CPython counts it.
            size_t required = 0;
            for (size_t i = 0; i < n_positional_; ++i)
                if (params_[i].def.required()) ++required;
            std::string takes;
            if (required == n_positional_)
                takes = std::to_string(n_positional_) + (n_positional_ == 1 ? " positional argument" : " positional arguments");
            else
                takes = "from " + std::to_string(required) + " to " + std::to_string(n_positional_) + " positional arguments";
            raise_type_error(qualname_ + "() takes " + takes + " but " + std::to_string(nargs) +
                             (nargs == 1 ? " was given" : " were given"));
        }
    } else {
        // After bind, var_args is always a tuple, empty when there are no extras.
        b.var_args = py::tuple();
    }
    b.var_kwargs = py::dict();
    if (kwargs && !kwargs.is_none()) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs.ptr(), &pos, &key, &value)) {
            // A keyword key that is not a str makes the UTF-8 conversion fail, and that error
            // propagates.
            const char* k = PyUnicode_AsUTF8(key);
            if (!k) throw py::error_already_set();
            int idx = index(k);
            if (idx < 0) {
                if (var_kwargs_) {
                    PyDict_SetItem(b.var_kwargs.ptr(), key, value);
                    continue;
                }
                raise_type_error(qualname_ + "() got an unexpected keyword argument '" + k + "'");
            }
            // Dict keys are unique, so a keyword can only collide here with a parameter already
            // filled by position.
            if (b.given_[static_cast<size_t>(idx)]) {
                raise_type_error(qualname_ + "() got multiple values for argument '" + k + "'");
            }
            b.values_[static_cast<size_t>(idx)] = py::reinterpret_borrow<py::object>(value);
            b.given_[static_cast<size_t>(idx)] = true;
        }
    }
    // Defaults are filled only after the keywords have been placed. Missing positionals are
    // reported before missing keyword-only arguments, and only the first group found is raised.
    std::vector<std::string> missing_pos, missing_kw;
    for (size_t i = 0; i < np_; ++i) {
        if (b.given_[i]) continue;
        if (params_[i].def.required()) {
            (params_[i].kwonly ? missing_kw : missing_pos).push_back(params_[i].name);
        } else {
            // make() runs on every bind, so EMPTY_DICT gives each call its own new dict.
            b.values_[i] = params_[i].def.make();
        }
    }
    if (!missing_pos.empty()) {
        size_t n = missing_pos.size();
        raise_type_error(qualname_ + "() missing " + std::to_string(n) + " required positional argument" +
                         (n == 1 ? "" : "s") + ": " + quoted_list(missing_pos));
    }
    if (!missing_kw.empty()) {
        size_t n = missing_kw.size();
        raise_type_error(qualname_ + "() missing " + std::to_string(n) + " required keyword-only argument" +
                         (n == 1 ? "" : "s") + ": " + quoted_list(missing_kw));
    }
    return b;
}

Bound Signature::bind(const py::args& args, const py::kwargs& kwargs) const {
    return bind(py::handle(args), py::handle(kwargs));
}

}  // namespace qv
