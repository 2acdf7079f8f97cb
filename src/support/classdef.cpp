#include "support/classdef.h"

#include <optional>

namespace qv {

namespace {

// The callable behind every native function and method: a plain object with exact
// __name__, __qualname__, __module__ and __doc__ in its __dict__, that binds like a
// function when found on a class, and pickles by reference to module.qualname.
struct NativeFunction {
    RawFn fn;
    std::shared_ptr<const Signature> parsed;  // the parameters; null for raw functions
    py::object signature;                     // their inspect.Signature, made at first request
};

// Stands in for a default in a signature's text: its repr is the text.
struct ShownDefault {
    std::string text;
};

PyObject* g_parameter_class = nullptr;  // inspect.Parameter, showing defaults as written

py::object make_native(const char* name, const std::string& qualname, RawFn f, const char* doc,
                       py::handle module_name, bool is_abstract = false) {
    py::object o = py::cast(NativeFunction{std::move(f), nullptr, py::object()});
    py::dict d = o.attr("__dict__");
    d["__name__"] = py::str(name);
    d["__qualname__"] = py::str(qualname);
    d["__module__"] = module_name ? py::reinterpret_borrow<py::object>(module_name) : py::object(py::none());
    d["__doc__"] = doc ? py::object(py::str(doc)) : py::object(py::none());
    if (is_abstract) d["__isabstractmethod__"] = py::bool_(true);
    return o;
}

RawFn bind_with(std::shared_ptr<const Signature> s, BoundFn f) {
    return [s = std::move(s), f = std::move(f)](py::args args, py::kwargs kwargs) -> py::object {
        Bound b = s->bind(args, kwargs);
        return f(b);
    };
}

// How a default reads in a signature when its repr would not: a function or class by its name
// (`distance_metric=ks_2samp`, not `<function ks_2samp at 0x...>`), and a list or tuple holding
// such objects element by element (`metrics=[true_pos_rate]`), as the signature would be written.
std::optional<std::string> written_default(py::handle value) {
    if (PyCallable_Check(value.ptr()) && py::hasattr(value, "__name__"))
        return py::str(value.attr("__name__")).cast<std::string>();
    const bool is_list = PyList_Check(value.ptr()), is_tuple = PyTuple_Check(value.ptr());
    if (!is_list && !is_tuple) return std::nullopt;
    std::string text;
    bool named = false;
    const py::sequence items = py::reinterpret_borrow<py::sequence>(value);
    for (size_t k = 0; k < items.size(); ++k) {
        py::object item = items[k];
        std::optional<std::string> name = written_default(item);
        named = named || name.has_value();
        text += (k > 0 ? ", " : "") + (name ? *name : qv::repr(item));
    }
    if (!named) return std::nullopt;
    if (is_list) return "[" + text + "]";
    return "(" + text + (items.size() == 1 ? ",)" : ")");
}

// str() of a parameter: the interpreter's own form, with the default as it is written.
py::object parameter_str(Bound& a) {
    py::object self = a["self"];
    py::handle base = attr_cached("inspect", "Parameter");
    py::object value = self.attr("default");
    std::optional<std::string> text = value.is(base.attr("empty")) ? std::nullopt : written_default(value);
    if (text) self = self.attr("replace")(py::arg("default") = py::cast(ShownDefault{*text}));
    return base.attr("__str__")(self);
}

// inspect.Signature of a parsed signature, so help(), inspect and editors show the
// real parameters of native functions.
py::object python_signature(const Signature& sig) {
    py::handle parameter = g_parameter_class;
    py::list params;
    for (const Param& p : sig.params()) {
        py::object kind = parameter.attr(p.kwonly ? "KEYWORD_ONLY" : "POSITIONAL_OR_KEYWORD");
        py::object def = p.def.required() ? py::object(parameter.attr("empty")) : p.def.make();
        params.append(parameter(p.name, kind, py::arg("default") = def));
    }
    if (sig.var_args()) {
        // *args stands before keyword-only parameters
        size_t at = 0;
        while (at < sig.params().size() && !sig.params()[at].kwonly) ++at;
        params.attr("insert")(at, parameter("args", parameter.attr("VAR_POSITIONAL")));
    }
    if (sig.var_kwargs()) params.append(parameter("kwargs", parameter.attr("VAR_KEYWORD")));
    return attr_cached("inspect", "Signature")(params);
}

py::object make_bound(const char* name, const std::string& qualname, const Signature& sig, BoundFn f,
                      const char* doc, py::handle module_name, bool is_abstract = false) {
    // The signature is copied so callers may pass temporaries.
    auto parsed = std::make_shared<const Signature>(sig);
    py::object o = make_native(name, qualname, bind_with(parsed, std::move(f)), doc, module_name, is_abstract);
    o.cast<NativeFunction&>().parsed = std::move(parsed);
    return o;
}

// The function's signature with its declared types: the parameters and the result named in
// its `__annotations__` (set by the unit that defines it, at any time) carry them, as they do
// on a function written in Python. None when the function has no parsed signature.
py::object annotated_signature(py::object self) {
    NativeFunction& nf = self.cast<NativeFunction&>();
    if (!nf.parsed) return py::none();
    // Made at first request: defaults that name objects of other modules are looked up only now.
    if (!nf.signature) nf.signature = python_signature(*nf.parsed);
    py::object sig = nf.signature;
    py::dict d = self.attr("__dict__");
    if (!d.contains("__annotations__")) return sig;
    py::object ann = d["__annotations__"];
    py::list params;
    for (py::handle p : sig.attr("parameters").attr("values")()) {
        py::object name = p.attr("name");
        params.append(contains(ann, name) ? p.attr("replace")(py::arg("annotation") = ann[name])
                                          : py::reinterpret_borrow<py::object>(p));
    }
    py::object ret = contains(ann, py::str("return")) ? py::object(ann["return"]) : py::object(sig.attr("return_annotation"));
    return sig.attr("replace")(py::arg("parameters") = params, py::arg("return_annotation") = ret);
}

}  // namespace

py::object native_function(const char* name, RawFn f, const char* doc, py::handle module) {
    py::object mod_name = module ? py::object(module.attr("__name__")) : py::object();
    return make_native(name, name, std::move(f), doc, mod_name);
}

py::object native_function(const char* name, const Signature& sig, BoundFn f, const char* doc, py::handle module) {
    py::object mod_name = module ? py::object(module.attr("__name__")) : py::object();
    return make_bound(name, name, sig, std::move(f), doc, mod_name);
}

py::object def(py::module_& m, const char* name, const Signature& sig, BoundFn f, const char* doc) {
    py::object fn = native_function(name, sig, std::move(f), doc, m);
    m.attr(name) = fn;
    return fn;
}

py::object def_raw(py::module_& m, const char* name, RawFn f, const char* doc) {
    py::object fn = native_function(name, std::move(f), doc, m);
    m.attr(name) = fn;
    return fn;
}

ClassDef::ClassDef(py::module_ module, const char* name)
    : module_(module), module_name_(module.attr("__name__")), name_(name), qualname_(name) {
    meta_ = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
}

ClassDef::ClassDef(py::handle module_name, const char* name)
    : module_(py::none()), module_name_(py::reinterpret_borrow<py::object>(module_name)), name_(name), qualname_(name) {
    meta_ = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
}

ClassDef& ClassDef::doc(const char* d) {
    ns_["__doc__"] = d ? py::object(py::str(d)) : py::object(py::none());
    return *this;
}

ClassDef& ClassDef::base(py::handle b) {
    bases_.append(b);
    return *this;
}

ClassDef& ClassDef::metaclass(py::handle meta) {
    meta_ = py::reinterpret_borrow<py::object>(meta);
    return *this;
}

ClassDef& ClassDef::abstract() { return metaclass(attr_cached("abc", "ABCMeta")); }

ClassDef& ClassDef::method_raw(const char* name, RawFn f, const char* doc) {
    ns_[name] = make_native(name, qual(name), std::move(f), doc, module_name_);
    return *this;
}

ClassDef& ClassDef::method(const char* name, const Signature& sig, BoundFn f, const char* doc) {
    ns_[name] = make_bound(name, qual(name), sig, std::move(f), doc, module_name_);
    return *this;
}

ClassDef& ClassDef::abstract_method(const char* name, const Signature& sig, BoundFn f, const char* doc) {
    ns_[name] = make_bound(name, qual(name), sig, std::move(f), doc, module_name_, true);
    return *this;
}

ClassDef& ClassDef::static_method(const char* name, const Signature& sig, BoundFn f, const char* doc) {
    py::object fn = make_bound(name, qual(name), sig, std::move(f), doc, module_name_);
    ns_[name] = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyStaticMethod_Type))(fn);
    return *this;
}

ClassDef& ClassDef::class_method(const char* name, const Signature& sig, BoundFn f, const char* doc) {
    py::object fn = make_bound(name, qual(name), sig, std::move(f), doc, module_name_);
    ns_[name] = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyClassMethod_Type))(fn);
    return *this;
}

namespace {
py::object make_property(GetterFn get, SetterFn set, const char* doc) {
    py::object fget = py::none(), fset = py::none();
    if (get) fget = py::cpp_function([get](py::object self) { return get(self); });
    if (set) fset = py::cpp_function([set](py::object self, py::object v) { set(self, v); });
    return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyProperty_Type))(
        fget, fset, py::none(), doc ? py::object(py::str(doc)) : py::object(py::none()));
}
}  // namespace

ClassDef& ClassDef::property(const char* name, GetterFn get, SetterFn set, const char* doc) {
    ns_[name] = make_property(std::move(get), std::move(set), doc);
    return *this;
}

ClassDef& ClassDef::attr(const char* name, py::object value) {
    ns_[name] = value;
    return *this;
}

py::object ClassDef::build() {
    ns_["__module__"] = module_name_;
    ns_["__qualname__"] = py::str(qualname_);
    if (!ns_.contains("__doc__")) ns_["__doc__"] = py::none();
    py::tuple bases = bases_.empty() ? py::tuple() : py::tuple(bases_);
    py::object cls = meta_(py::str(name_), bases, ns_);
    if (module_ && !module_.is_none()) module_.attr(name_.c_str()) = cls;
    return cls;
}

void add_method(py::handle cls, const char* name, const Signature& sig, BoundFn f, const char* doc) {
    py::object mod = cls.attr("__module__");
    std::string q = cls.attr("__qualname__").cast<std::string>() + "." + name;
    py::setattr(cls, name, make_bound(name, q, sig, std::move(f), doc, mod));
}

void add_property(py::handle cls, const char* name, GetterFn get, SetterFn set, const char* doc) {
    py::setattr(cls, name, make_property(std::move(get), std::move(set), doc));
}

void init_classdef_support(py::module_& package) {
    py::class_<NativeFunction>(package, "_NativeFunction", py::dynamic_attr())
        .def("__call__", [](NativeFunction& nf, py::args args, py::kwargs kwargs) { return nf.fn(args, kwargs); })
        .def("__get__",
             [](py::object self, py::object obj, py::object) -> py::object {
                 if (obj.is_none()) return self;
                 return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyMethod_Type))(self, obj);
             },
             py::arg("obj"), py::arg("type") = py::none())
        .def_property_readonly("__signature__", annotated_signature)
        .def("__reduce__", [](py::object self) { return self.attr("__qualname__"); })
        .def("__repr__", [](py::object self) {
            return "<function " + self.attr("__qualname__").cast<std::string>() + ">";
        });
    // Signatures show their defaults as written (made with the function type above).
    py::class_<ShownDefault>(package, "_ShownDefault").def("__repr__", [](const ShownDefault& d) { return d.text; });
    g_parameter_class = ClassDef(package, "_Parameter")
                            .base(attr_cached("inspect", "Parameter"))
                            .method("__str__", Signature("_Parameter.__str__", {{"self"}}), parameter_str)
                            .build()
                            .release()
                            .ptr();
}

}  // namespace qv
