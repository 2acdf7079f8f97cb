#include "quelvo_core/db/loaded_state.h"

#include "core/array_view.h"
#include "core/pickle_guard.h"
#include "core/stored_state.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace qv {

std::string text_attr(py::handle o, const char* name) {
    py::object v = py::getattr(o, name, py::none());
    return py::isinstance<py::str>(v) ? v.cast<std::string>() : std::string();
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

namespace {

using core::View;

// --- refusals --------------------------------------------------------------------------------

[[noreturn]] void refuse(const std::string& what) {
    raise(attr_cached("pickle", "UnpicklingError"), "Refusing to load a stored pipeline: " + what);
}

std::string type_name(py::handle cls) { return text_attr(cls, "__module__") + "." + text_attr(cls, "__qualname__"); }

// What a refusal calls an object: its type.
std::string name_of(py::handle obj) { return type_name(py::type::handle_of(obj)); }

py::tuple as_tuple(py::handle o) { return py::reinterpret_borrow<py::tuple>(o); }
bool is_tuple_of(py::handle o, std::size_t n) {
    return PyTuple_Check(o.ptr()) && static_cast<std::size_t>(PyTuple_GET_SIZE(o.ptr())) == n;
}

[[noreturn]] void inconsistent(const std::string& who, const std::string& field, const std::string& why) {
    refuse(who + " has an inconsistent '" + field + "': " + why);
}

// --- reading values --------------------------------------------------------------------------

// A Python or NumPy integer (not a bool) within 64 bits.
std::optional<std::int64_t> as_int(py::handle o) {
    if (PyBool_Check(o.ptr())) return std::nullopt;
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
    auto v = as_int(o);
    if (!v) inconsistent(who, field, "it is not an integer");
    return *v;
}

std::vector<std::int64_t> shape_of(py::handle array) {
    std::vector<std::int64_t> dims;
    for (py::handle d : py::tuple(array.attr("shape"))) dims.push_back(as_int(d).value_or(-1));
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

// A one-dimensional array of integers, as contiguous 64-bit integers.
struct Ints {
    py::array_t<std::int64_t> array;
    View<std::int64_t> view() const {
        return View<std::int64_t>{array.data(), static_cast<std::ptrdiff_t>(array.size()), 1};
    }
};

Ints ints_of(py::handle o, const std::string& who, const std::string& field, bool copy = false) {
    if (!is_ndarray(o)) inconsistent(who, field, "it is not an array");
    py::object dtype = o.attr("dtype");
    std::string kind = text_attr(dtype, "kind");
    if (kind != "i" && kind != "u" && kind != "b") inconsistent(who, field, "it does not hold integers");
    if (py::int_(o.attr("ndim")).cast<int>() != 1) inconsistent(who, field, "it is not one-dimensional");
    py::object converted = copy ? np().attr("array")(o, py::arg("dtype") = np().attr("int64"))
                                : np().attr("ascontiguousarray")(o, py::arg("dtype") = np().attr("int64"));
    return Ints{py::reinterpret_borrow<py::array_t<std::int64_t>>(converted)};
}

// A field of a structured array, as contiguous 64-bit integers.
Ints field_ints(py::handle array, const char* field, const std::string& who, const std::string& what,
                bool copy = false) {
    py::object names = array.attr("dtype").attr("names");
    if (names.is_none() || !contains(names, py::str(field)))
        inconsistent(who, what, std::string("it has no field '") + field + "'");
    return ints_of(array[py::str(field)], who, what, copy);
}

void expect(bool ok, const std::string& who, const std::string& field, const std::string& why) {
    if (!ok) inconsistent(who, field, why);
}

void expect_empty(const std::string& problem, const std::string& who, const std::string& field) {
    if (!problem.empty()) inconsistent(who, field, problem);
}

// The shape of an array of one or two dimensions, else a refusal.
std::vector<std::int64_t> shape_of_array(py::handle o, std::size_t ndim, const std::string& who,
                                         const std::string& field) {
    const bool array = is_ndarray(o);
    std::vector<std::int64_t> shape;
    if (array) shape = shape_of(o);
    expect(array && shape.size() == ndim, who, field,
           std::string("it is not a ") + (ndim == 1 ? "one" : "two") + "-dimensional array");
    return shape;
}

// --- the per-load context -----------------------------------------------------------------------

struct Ctx {
    explicit Ctx(std::size_t length) : budget(length) {}
    core::SizeBudget budget;
    void take(std::int64_t n, const std::string& who, const std::string& field) {
        if (!budget.take(n))
            inconsistent(who, field,
                         "it declares " + std::to_string(n) + " elements or bytes beyond the bytes that hold it, more "
                         "than a stored pipeline of this length may declare");
    }
    // takes the length of range(*args)
    void take_range(const py::tuple& args, const std::string& who, const std::string& field) {
        py::object r = builtins().attr("range")(*args);
        take(as_int(py::int_(r.attr("__len__")())).value_or(-1), who, field);
    }
};

using CallRule = std::function<void(Ctx&, const py::tuple& args)>;
using StateRule = void (*)(Ctx&, py::handle obj, py::handle state);
using AfterRule = void (*)(Ctx&, py::handle obj);

struct TypeRule {
    py::object type;
    StateRule before = nullptr;  // sees the state before the object's own __setstate__
    AfterRule after = nullptr;   // sees the object once its state is applied
};

struct Rules {
    std::unordered_map<PyObject*, CallRule> calls;
    // types whose __new__ itself builds from its arguments: made with __new__ (NEWOBJ,
    // copyreg's helpers, cls.__new__), they are checked as their calls
    std::unordered_map<PyObject*, CallRule> news;
    std::vector<py::object> held;  // keeps the callees of `calls` alive
    std::vector<TypeRule> types;
    py::object partial_type;
    std::unordered_map<PyTypeObject*, int> type_index;  // type -> rule (-1: none)
    py::list seen_types;                               // keeps the keys of type_index alive

    void call(py::handle callee, CallRule rule) {
        if (!callee) return;
        held.push_back(py::reinterpret_borrow<py::object>(callee));
        calls[callee.ptr()] = std::move(rule);
    }
    void call_or_new(py::handle type, const CallRule& rule) {
        if (!type) return;
        call(type, rule);
        news[type.ptr()] = rule;
    }
    const TypeRule* rule_for(py::handle obj) {
        auto* t = Py_TYPE(obj.ptr());
        auto found = type_index.find(t);
        if (found == type_index.end()) {
            int index = -1;
            for (std::size_t i = 0; i < types.size(); ++i)
                if (PyType_IsSubtype(t, reinterpret_cast<PyTypeObject*>(types[i].type.ptr()))) {
                    index = static_cast<int>(i);
                    break;
                }
            seen_types.append(py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(t)));
            found = type_index.emplace(t, index).first;
        }
        return found->second < 0 ? nullptr : &types[static_cast<std::size_t>(found->second)];
    }
};


std::size_t arity(const py::tuple& args) { return static_cast<std::size_t>(args.size()); }
bool is_bytes_like(py::handle o) { return PyBytes_Check(o.ptr()) || PyByteArray_Check(o.ptr()); }
bool is_sequence(py::handle o) { return PyList_Check(o.ptr()) || PyTuple_Check(o.ptr()); }

void expect_args(bool ok, py::handle callee, const std::string& form) {
    if (!ok) refuse("it calls '" + type_name(callee) + "' with arguments other than " + form);
}

// --- NumPy ----------------------------------------------------------------------------------------

std::vector<std::int64_t> dims_of(py::handle shape, const std::string& who, const std::string& field) {
    if (!PyTuple_Check(shape.ptr())) inconsistent(who, field, "it is not a tuple");
    py::tuple t = py::reinterpret_borrow<py::tuple>(shape);
    if (t.size() > 64) inconsistent(who, field, "it has more dimensions than arrays may have");
    std::vector<std::int64_t> dims;
    for (py::handle d : t) {
        std::int64_t v = int_of(d, who, field);
        if (v < 0) inconsistent(who, field, "it has a negative dimension");
        dims.push_back(v);
    }
    return dims;
}

// The empty array that NumPy's pickles make before they give it its state.
void empty_array_form(py::handle callee, py::handle shape, py::handle dtype) {
    bool empty = false;
    if (PyTuple_Check(shape.ptr()))
        for (py::handle d : as_tuple(shape))
            if (is_int_value(d, 0)) empty = true;
    bool byte_code = (PyBytes_Check(dtype.ptr()) && py::reinterpret_borrow<py::bytes>(dtype).cast<std::string>() == "b") ||
                     (PyUnicode_Check(dtype.ptr()) && py::reinterpret_borrow<py::str>(dtype).cast<std::string>() == "b");
    expect_args(empty && byte_code, callee, "an empty shape and the type code 'b'");
}

bool list_pickled(py::handle dtype) { return (py::int_(dtype.attr("flags")).cast<long>() & 0x02) != 0; }

// An array's state: (version, shape, dtype, is_fortran, data), or without the version.
void array_state(Ctx& c, const std::string& who, py::handle state) {
    if (!PyTuple_Check(state.ptr())) inconsistent(who, "state", "it is not a tuple");
    py::tuple s = py::reinterpret_borrow<py::tuple>(state);
    std::size_t first = s.size() == 5 ? 1 : 0;
    if (s.size() != 5 && s.size() != 4) inconsistent(who, "state", "it has " + std::to_string(s.size()) + " items");
    std::vector<std::int64_t> dims = dims_of(s[first], who, "shape");
    py::handle dtype = s[first + 1];
    if (!is_instance(dtype, attr_cached("numpy", "dtype"))) inconsistent(who, "dtype", "it is not a dtype");
    py::handle data = s[first + 3];
    const std::int64_t itemsize = py::int_(dtype.attr("itemsize")).cast<std::int64_t>();
    auto count = core::bounded_product(dims, std::numeric_limits<std::int64_t>::max());
    if (!count) inconsistent(who, "shape", shape_text(dims) + " holds more elements than can be counted");
    auto bytes = core::bounded_product({*count, itemsize}, std::numeric_limits<std::int64_t>::max());
    if (list_pickled(dtype)) {
        // NumPy copies one list item per element without checking the list's length
        if (!PyList_Check(data.ptr())) inconsistent(who, "data", "its elements are objects, but it is not a list");
        auto items = static_cast<std::int64_t>(PyList_GET_SIZE(data.ptr()));
        if (items != *count)
            inconsistent(who, "data", "it holds " + std::to_string(items) + " items for the shape " + shape_text(dims));
        c.take(bytes.value_or(-1), who, "dtype");
    } else {
        std::int64_t length = -1;
        if (PyBytes_Check(data.ptr())) length = PyBytes_GET_SIZE(data.ptr());
        if (PyByteArray_Check(data.ptr())) length = PyByteArray_GET_SIZE(data.ptr());
        if (PyUnicode_Check(data.ptr())) length = PyUnicode_GET_LENGTH(data.ptr());  // written by Python 2
        if (length < 0) inconsistent(who, "data", "it is not bytes");
        if (!bytes || *bytes != length)
            inconsistent(who, "data", "it holds " + std::to_string(length) + " bytes for the shape " + shape_text(dims) +
                                          " of " + std::to_string(itemsize) + "-byte elements");
        if (itemsize == 0) c.take(*count, who, "shape");
    }
}

void ndarray_state(Ctx& c, py::handle obj, py::handle state) { array_state(c, name_of(obj), state); }

// MaskedArray: (version, shape, dtype, is_fortran, data, mask, fill value)
void masked_state(Ctx& c, py::handle obj, py::handle state) {
    std::string who = name_of(obj);
    if (!is_tuple_of(state, 7)) inconsistent(who, "state", "it is not a tuple of 7 items");
    py::tuple s = py::reinterpret_borrow<py::tuple>(state);
    array_state(c, who, py::make_tuple(s[0], s[1], s[2], s[3], s[4]));
    py::object mask_dtype = attr_cached("numpy.ma", "make_mask_descr")(s[2]);
    array_state(c, who, py::make_tuple(s[0], s[1], mask_dtype, s[3], s[5]));
}

// A dtype's state: (version, byte order, subarray, names, fields, item size, alignment,
// flags[, metadata]). Fields must lie within the element, object references must own their
// bytes, and the flags that say where references are must be those of the fields.
void dtype_state(Ctx& c, py::handle obj, py::handle state) {
    const std::string who = name_of(obj);
    if (!PyTuple_Check(state.ptr())) inconsistent(who, "state", "it is not a tuple");
    py::tuple s = py::reinterpret_borrow<py::tuple>(state);
    if (s.size() != 8 && s.size() != 9) inconsistent(who, "state", "it has " + std::to_string(s.size()) + " items");
    std::string order = PyUnicode_Check(s[1].ptr()) ? s[1].cast<std::string>() : std::string();
    expect(order == "<" || order == ">" || order == "|" || order == "=", who, "byteorder", "it is no byte order");
    const std::int64_t current = py::int_(obj.attr("itemsize")).cast<std::int64_t>();
    std::int64_t itemsize = int_of(s[5], who, "elsize");
    std::int64_t alignment = int_of(s[6], who, "alignment");
    std::int64_t flags = int_of(s[7], who, "flags");
    const bool flexible = text_attr(obj, "kind") == "V" || text_attr(obj, "kind") == "S" || text_attr(obj, "kind") == "U";
    if (itemsize == -1) {
        itemsize = current;
    } else {
        expect(itemsize >= 0 && (flexible || itemsize == current), who, "elsize",
               "it is " + std::to_string(itemsize) + " for elements of " + std::to_string(current) + " bytes");
        c.take(itemsize, who, "elsize");
    }
    expect(alignment == -1 || (alignment > 0 && alignment <= 64 && (alignment & (alignment - 1)) == 0), who,
           "alignment", "it is " + std::to_string(alignment));
    // where object references are and how the elements pickle: refcount, list pickle, pointer, init
    // (references, list pickle, pointer, needs init); what a dtype of fields takes from them
    constexpr std::int64_t PLACEMENT = 0x0F, FROM_ITEMS = 0x0B;
    std::int64_t expected = py::int_(obj.attr("flags")).cast<std::int64_t>() & PLACEMENT;
    py::handle subarray = s[2], names = s[3], fields = s[4];
    if (!subarray.is_none()) {
        if (!is_tuple_of(subarray, 2)) inconsistent(who, "subarray", "it is not a (dtype, shape) pair");
        py::tuple sub = py::reinterpret_borrow<py::tuple>(subarray);
        expect(is_instance(sub[0], attr_cached("numpy", "dtype")), who, "subarray", "its base is not a dtype");
        std::vector<std::int64_t> dims = dims_of(sub[1], who, "subarray");
        auto count = core::bounded_product(dims, c.budget.left());
        if (!count) c.take(-1, who, "subarray");
        auto bytes = core::bounded_product({*count, py::int_(sub[0].attr("itemsize")).cast<std::int64_t>()},
                                           std::numeric_limits<std::int64_t>::max());
        expect(bytes && *bytes == itemsize, who, "subarray",
               "its elements take " + std::to_string(bytes.value_or(-1)) + " bytes of " + std::to_string(itemsize));
        c.take(*count, who, "subarray");
        expected = py::int_(sub[0].attr("flags")).cast<std::int64_t>() & FROM_ITEMS;
    }
    if (!names.is_none() || !fields.is_none()) {
        if (!PyTuple_Check(names.ptr()) || !PyDict_Check(fields.ptr()))
            inconsistent(who, "fields", "its names are not a tuple or its fields not a dict");
        py::dict f = py::reinterpret_borrow<py::dict>(fields);
        std::vector<core::FieldSpan> spans;
        expected = 0;
        for (auto item : f) {
            std::string name = py::str(item.first).cast<std::string>();
            if (!PyTuple_Check(item.second.ptr()) || PyTuple_GET_SIZE(item.second.ptr()) < 2)
                inconsistent(who, "fields", "the field '" + name + "' is not a (dtype, offset) pair");
            py::tuple spec = py::reinterpret_borrow<py::tuple>(item.second);
            if (!is_instance(spec[0], attr_cached("numpy", "dtype")))
                inconsistent(who, "fields", "the field '" + name + "' has no dtype");
            std::int64_t field_flags = py::int_(spec[0].attr("flags")).cast<std::int64_t>();
            expected |= field_flags & FROM_ITEMS;
            spans.push_back(core::FieldSpan{name, int_of(spec[1], who, "fields"),
                                            py::int_(spec[0].attr("itemsize")).cast<std::int64_t>(),
                                            (field_flags & 0x01) != 0});
        }
        for (py::handle n : py::reinterpret_borrow<py::tuple>(names))
            expect(f.contains(n), who, "names", "the name '" + py::str(n).cast<std::string>() + "' has no field");
        expect_empty(core::check_fields(spans, itemsize), who, "fields");
    }
    expect((flags & PLACEMENT) == expected, who, "flags",
           "they say " + std::to_string(flags & PLACEMENT) + " where its fields say " + std::to_string(expected));
}

// --- scikit-learn ----------------------------------------------------------------------------------

// Tree(n_features, n_classes, n_outputs): n_classes has one positive count per output.
void tree_arguments(Ctx& c, py::handle callee, const py::tuple& args) {
    const std::string who = type_name(callee);
    expect_args(arity(args) == 3, callee, "(n_features, n_classes, n_outputs)");
    std::int64_t n_features = int_of(args[0], who, "n_features");
    std::int64_t n_outputs = int_of(args[2], who, "n_outputs");
    expect(n_features >= 1, who, "n_features", "it is " + std::to_string(n_features));
    Ints classes = ints_of(args[1], who, "n_classes");
    expect(n_outputs >= 1 && classes.array.size() == n_outputs, who, "n_outputs",
           "it is " + std::to_string(n_outputs) + " for " + std::to_string(classes.array.size()) + " class counts");
    std::int64_t widest = 1;
    View<std::int64_t> v = classes.view();
    for (std::ptrdiff_t i = 0; i < v.size; ++i) {
        expect(v[i] >= 1, who, "n_classes", "output " + std::to_string(i) + " has " + std::to_string(v[i]) + " classes");
        widest = std::max(widest, v[i]);
    }
    c.take(core::bounded_product({n_outputs, widest}, c.budget.left()).value_or(-1), who, "n_classes");
    c.take(n_features, who, "n_features");
}

// Tree state: {max_depth, node_count, nodes, values}
void tree_state(Ctx&, py::handle obj, py::handle state) {
    const std::string who = name_of(obj);
    if (!PyDict_Check(state.ptr())) inconsistent(who, "state", "it is not a dict");
    py::dict d = py::reinterpret_borrow<py::dict>(state);
    for (const char* key : {"max_depth", "node_count", "nodes", "values"})
        expect(d.contains(key), who, key, "it is missing");
    py::object nodes = d["nodes"], values = d["values"];
    const std::int64_t count = shape_of_array(nodes, 1, who, "nodes")[0];
    expect(int_of(d["node_count"], who, "node_count") == count, who, "node_count",
           "it differs from the " + std::to_string(count) + " nodes");
    std::vector<std::int64_t> expected{count, py::int_(obj.attr("n_outputs")).cast<std::int64_t>(),
                                       py::int_(obj.attr("max_n_classes")).cast<std::int64_t>()};
    expect(is_ndarray(values) && shape_of(values) == expected, who, "values",
           "its shape is not " + shape_text(expected));
    Ints left = field_ints(nodes, "left_child", who, "nodes"), right = field_ints(nodes, "right_child", who, "nodes"),
         feature = field_ints(nodes, "feature", who, "nodes");
    expect_empty(core::check_tree_nodes(left.view(), right.view(), feature.view(),
                                        py::int_(obj.attr("n_features")).cast<std::int64_t>(),
                                        int_of(d["max_depth"], who, "max_depth")),
                 who, "nodes");
}

// The distance a ball or KD tree measures with: the sizes of its weights and matrix are
// those of the tree's points.
void metric_fits(py::handle metric, std::int64_t dims, const std::string& who) {
    const std::string name = text_attr(py::type::handle_of(metric), "__name__");
    py::tuple s = metric.attr("__getstate__")();
    std::vector<std::int64_t> vec = shape_of(s[1]), mat = shape_of(s[2]);
    auto starts = [&](const char* prefix) { return name.rfind(prefix, 0) == 0; };
    if (starts("SEuclidean") || starts("WMinkowski"))
        expect(vec == std::vector<std::int64_t>{dims}, who, "dist_metric", name + " has weights for other dimensions");
    if (starts("Minkowski"))
        expect(vec.size() == 1 && (vec[0] == 0 || vec[0] == dims), who, "dist_metric",
               name + " has weights for other dimensions");
    if (starts("Mahalanobis"))
        expect(mat == std::vector<std::int64_t>{dims, dims}, who, "dist_metric", name + " has a matrix of another size");
    if (starts("Haversine")) expect(dims == 2, who, "dist_metric", name + " measures points of 2 dimensions");
}

// A distance metric's state: (p, weights, matrix[, function, keywords])
void metric_state(Ctx&, py::handle obj, py::handle state) {
    const std::string who = name_of(obj);
    if (!PyTuple_Check(state.ptr()) || PyTuple_GET_SIZE(state.ptr()) < 3)
        inconsistent(who, "state", "it is not a tuple of at least 3 items");
    py::tuple s = py::reinterpret_borrow<py::tuple>(state);
    shape_of_array(s[1], 1, who, "vec");
    std::vector<std::int64_t> mat = shape_of_array(s[2], 2, who, "mat");
    if (text_attr(py::type::handle_of(obj), "__name__").rfind("Mahalanobis", 0) == 0)
        expect(mat[0] == mat[1], who, "mat", "it is not square");
}

// A ball or KD tree's state: (data, idx_array, node_data, node_bounds, leaf_size, n_levels,
// n_nodes, n_trims, n_leaves, n_splits, n_calls, dist_metric[, sample_weight])
void binary_tree_state(Ctx&, py::handle obj, py::handle state) {
    const std::string who = name_of(obj);
    if (!PyTuple_Check(state.ptr())) inconsistent(who, "state", "it is not a tuple");
    py::tuple s = py::reinterpret_borrow<py::tuple>(state);
    expect(s.size() == 12 || s.size() == 13, who, "state", "it has " + std::to_string(s.size()) + " items");
    const std::vector<std::int64_t> data = shape_of_array(s[0], 2, who, "data");
    const std::int64_t n_points = data[0], dims = data[1];
    expect(n_points >= 1 && dims >= 1, who, "data", "it is empty");
    Ints index = ints_of(s[1], who, "idx_array");
    expect(index.array.size() == n_points, who, "idx_array",
           "it has " + std::to_string(index.array.size()) + " entries for " + std::to_string(n_points) + " points");
    expect_empty(core::check_permutation(index.view()), who, "idx_array");
    py::handle node_data = s[2];
    const std::int64_t node_count = shape_of_array(node_data, 1, who, "node_data")[0];
    const std::int64_t n_nodes = int_of(s[6], who, "n_nodes"), n_levels = int_of(s[5], who, "n_levels");
    expect(n_levels >= 1 && n_levels < 62 && n_nodes == (std::int64_t{1} << n_levels) - 1, who, "n_nodes",
           std::to_string(n_nodes) + " nodes do not make " + std::to_string(n_levels) + " full levels");
    expect(node_count == n_nodes, who, "node_data", "it does not hold " + std::to_string(n_nodes) + " nodes");
    Ints start = field_ints(node_data, "idx_start", who, "node_data"),
         end = field_ints(node_data, "idx_end", who, "node_data"),
         leaf = field_ints(node_data, "is_leaf", who, "node_data");
    expect_empty(core::check_binary_tree_nodes(start.view(), end.view(), leaf.view(), n_points), who, "node_data");
    const std::int64_t bounds = is_instance(obj, attr_cached("sklearn.neighbors", "KDTree")) ? 2 : 1;
    std::vector<std::int64_t> expected{bounds, n_nodes, dims};
    expect(is_ndarray(s[3]) && shape_of(s[3]) == expected, who, "node_bounds",
           "its shape is not " + shape_text(expected));
    expect(int_of(s[4], who, "leaf_size") >= 1, who, "leaf_size", "it is below 1");
    expect(is_instance(s[11], attr_cached("sklearn.metrics._dist_metrics", "DistanceMetric")), who, "dist_metric",
           "it is not a distance metric");
    metric_fits(s[11], dims, who);
    if (s.size() == 13 && !s[12].is_none())
        expect(is_ndarray(s[12]) && shape_of(s[12]) == std::vector<std::int64_t>{n_points}, who, "sample_weight",
               "it does not hold one weight per point");
}

// The structure of a gradient-boosting predictor's nodes (children after their parent,
// leaves marked) and, once the estimator is known, the features they test.
void predictor_nodes(py::handle nodes, std::int64_t n_features, const std::string& who) {
    shape_of_array(nodes, 1, who, "nodes");
    Ints leaf = field_ints(nodes, "is_leaf", who, "nodes");
    Ints left = field_ints(nodes, "left", who, "nodes", true), right = field_ints(nodes, "right", who, "nodes", true),
         feature = field_ints(nodes, "feature_idx", who, "nodes");
    // the library's leaves point nowhere: mark them as the checks expect
    py::array_t<std::int64_t> l = left.array, r = right.array;
    auto lm = l.mutable_unchecked<1>();
    auto rm = r.mutable_unchecked<1>();
    View<std::int64_t> is_leaf = leaf.view();
    for (py::ssize_t i = 0; i < l.shape(0); ++i)
        if (is_leaf[i]) lm(i) = rm(i) = -1;
    expect_empty(core::check_tree_nodes(left.view(), right.view(), feature.view(), n_features, l.shape(0)), who,
                 "nodes");
}

void predictor_after(Ctx&, py::handle obj) {
    predictor_nodes(obj.attr("nodes"), std::numeric_limits<std::int64_t>::max(), name_of(obj));
}

std::optional<std::int64_t> own_int(py::handle obj, const char* name) {
    py::object d = py::getattr(obj, "__dict__", py::none());
    if (!PyDict_Check(d.ptr())) return std::nullopt;
    py::dict dd = py::reinterpret_borrow<py::dict>(d);
    if (!dd.contains(name)) return std::nullopt;
    return as_int(dd[name]);
}

void for_each_estimator(py::handle held, const std::function<void(std::size_t, py::handle)>& f) {
    py::object flat = py::reinterpret_borrow<py::object>(held);
    if (is_ndarray(held)) flat = held.attr("ravel")().attr("tolist")();
    if (!PyList_Check(flat.ptr()) && !PyTuple_Check(flat.ptr())) return;
    std::size_t i = 0;
    for (py::handle e : flat) f(i++, e);
}

// A fitted estimator and the trees it hands its input to unchecked: each reads only
// features that the input it is given has.
void estimator_after(Ctx&, py::handle obj) {
    auto n_features = own_int(obj, "n_features_in_");
    if (!n_features) return;
    const std::string who = name_of(obj);
    py::dict d = obj.attr("__dict__");
    py::handle tree_type = attr_cached("sklearn.tree._tree", "Tree");
    if (d.contains("tree_") && is_instance(d["tree_"], tree_type)) {
        py::object tree = d["tree_"];
        expect(py::int_(tree.attr("node_count")).cast<std::int64_t>() >= 1, who, "tree_", "it has no nodes");
        expect(py::int_(tree.attr("n_features")).cast<std::int64_t>() <= *n_features, who, "tree_",
               "it reads more features than the estimator's " + std::to_string(*n_features));
    }
    if (d.contains("estimators_")) {
        py::object features = d.contains("estimators_features_") ? py::object(d["estimators_features_"]) : py::none();
        for_each_estimator(d["estimators_"], [&](std::size_t i, py::handle e) {
            auto inner = own_int(e, "n_features_in_");
            if (!inner) return;
            std::int64_t given = *n_features;
            if (!features.is_none()) {
                py::object f = py::reinterpret_borrow<py::object>(features)[py::int_(i)];
                given = static_cast<std::int64_t>(py::len(f));
            }
            expect(*inner <= given, who, "estimators_",
                   "estimator " + std::to_string(i) + " reads " + std::to_string(*inner) + " features of " +
                       std::to_string(given));
        });
    }
    if (d.contains("_predictors")) {
        for_each_estimator(d["_predictors"], [&](std::size_t, py::handle row) {
            for_each_estimator(row, [&](std::size_t, py::handle p) {
                if (py::hasattr(p, "nodes")) predictor_nodes(p.attr("nodes"), *n_features, who);
            });
        });
    }
}

// --- pandas --------------------------------------------------------------------------------------

struct BlockDesc {
    py::object values;
    py::object placement;  // a BlockPlacement, slice or array of item positions
};

// Axes and blocks of a block manager: each block's values span the rows, and the blocks
// together hold every column once.
void check_blocks(const std::string& who, py::handle axes, const std::vector<BlockDesc>& blocks, std::size_t ndim) {
    expect(PyList_Check(axes.ptr()) || PyTuple_Check(axes.ptr()), who, "axes", "they are not a list");
    std::vector<py::object> ax;
    for (py::handle a : axes) ax.push_back(py::reinterpret_borrow<py::object>(a));
    expect(ax.size() == ndim, who, "axes", "there are " + std::to_string(ax.size()) + " of them");
    for (const auto& a : ax) expect(is_instance(a, attr_cached("pandas", "Index")), who, "axes", "one is not an index");
    if (ndim == 1) {
        expect(blocks.size() == 1, who, "blocks", "there are " + std::to_string(blocks.size()) + " of them");
        std::vector<std::int64_t> shape = shape_of(blocks[0].values);
        expect(shape == std::vector<std::int64_t>{static_cast<std::int64_t>(py::len(ax[0]))}, who, "blocks",
               "the values have the shape " + shape_text(shape) + " for " + std::to_string(py::len(ax[0])) + " rows");
        return;
    }
    const auto items = static_cast<std::int64_t>(py::len(ax[0])), rows = static_cast<std::int64_t>(py::len(ax[1]));
    core::ItemCover cover(items);
    for (const BlockDesc& b : blocks) {
        py::object where = b.placement;
        if (is_instance(where, attr_cached("pandas._libs.internals", "BlockPlacement"))) where = where.attr("indexer");
        std::int64_t placed;
        if (PySlice_Check(where.ptr())) {
            auto part = [&](const char* name, std::int64_t fallback) {
                py::object v = where.attr(name);
                return v.is_none() ? fallback : int_of(v, who, "mgr_locs");
            };
            std::int64_t start = part("start", 0), stop = part("stop", -1), step = part("step", 1);
            expect(stop >= 0, who, "mgr_locs", "a block's slice has no end");
            expect_empty(cover.add_range(start, stop, step), who, "mgr_locs");
            placed = step > 0 && stop > start ? (stop - start + step - 1) / step : 0;
        } else {
            Ints positions = ints_of(where, who, "mgr_locs");
            expect_empty(cover.add_items(positions.view()), who, "mgr_locs");
            placed = static_cast<std::int64_t>(positions.array.size());
        }
        std::vector<std::int64_t> shape = shape_of(b.values);
        bool fits = (shape.size() == 2 && shape[0] == placed && shape[1] == rows) ||
                    (shape.size() == 1 && placed == 1 && shape[0] == rows);
        expect(fits, who, "blocks",
               "a block of the shape " + shape_text(shape) + " stands for " + std::to_string(placed) + " of " +
                   std::to_string(items) + " columns and " + std::to_string(rows) + " rows");
    }
    expect_empty(cover.finish(), who, "mgr_locs");
}

std::vector<BlockDesc> block_objects(py::handle blocks, const std::string& who) {
    expect(PyList_Check(blocks.ptr()) || PyTuple_Check(blocks.ptr()), who, "blocks", "they are not a sequence");
    std::vector<BlockDesc> out;
    for (py::handle b : blocks) {
        expect(is_instance(b, attr_cached("pandas._libs.internals", "Block")), who, "blocks", "one is not a block");
        out.push_back(BlockDesc{b.attr("values"), b.attr("mgr_locs")});
    }
    return out;
}

// BlockManager(blocks, axes[, verify_integrity])
void block_manager_arguments(Ctx&, py::handle callee, const py::tuple& args) {
    expect_args(arity(args) == 2 || arity(args) == 3, callee, "(blocks, axes)");
    if (arity(args) == 3) expect_args(truthy(args[2]), callee, "(blocks, axes) with its checks on");
    std::string who = type_name(callee);
    check_blocks(who, args[1], block_objects(args[0], who), 2);
}

// A manager's state as pandas writes it: (axes, values, items, {"0.14.1": {axes, blocks}})
void manager_state(Ctx&, py::handle obj, py::handle state) {
    const std::string who = name_of(obj);
    py::object inner;
    if (PyTuple_Check(state.ptr()) && PyTuple_GET_SIZE(state.ptr()) >= 4 && PyDict_Check(PyTuple_GET_ITEM(state.ptr(), 3))) {
        py::dict extra = py::reinterpret_borrow<py::dict>(PyTuple_GET_ITEM(state.ptr(), 3));
        if (extra.contains("0.14.1")) inner = extra["0.14.1"];
    }
    if (!inner || !PyDict_Check(inner.ptr())) return;  // pandas itself refuses other forms
    py::dict d = py::reinterpret_borrow<py::dict>(inner);
    expect(d.contains("axes") && d.contains("blocks"), who, "state", "it lacks its axes or blocks");
    std::vector<BlockDesc> blocks;
    expect(PyList_Check(d["blocks"].ptr()) || PyTuple_Check(d["blocks"].ptr()), who, "blocks", "they are not a list");
    for (py::handle b : py::object(d["blocks"])) {
        expect(PyDict_Check(b.ptr()), who, "blocks", "a block is not given by its values and mgr_locs");
        py::dict bd = py::reinterpret_borrow<py::dict>(b);
        expect(bd.contains("values") && bd.contains("mgr_locs"), who, "blocks",
               "a block is not given by its values and mgr_locs");
        blocks.push_back(BlockDesc{bd["values"], bd["mgr_locs"]});
    }
    check_blocks(who, d["axes"], blocks, static_cast<std::size_t>(py::len(d["axes"])) == 1 ? 1 : 2);
}

// A data frame or series holds a manager of its own kind, whole.
void frame_after(Ctx&, py::handle obj) {
    const std::string who = name_of(obj);
    bool series = is_instance(obj, attr_cached("pandas", "Series"));
    py::handle kind = series ? attr_cached("pandas.core.internals.managers", "SingleBlockManager")
                             : attr_cached("pandas.core.internals.managers", "BlockManager");
    py::object mgr = py::getattr(obj, "_mgr", py::none());
    expect(is_instance(mgr, kind), who, "_mgr", "it is not a " + type_name(kind));
    py::object axes, blocks;
    try {
        axes = mgr.attr("axes");
        blocks = mgr.attr("blocks");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    expect(axes && blocks && !axes.is_none() && !blocks.is_none(), who, "_mgr", "it has no axes or blocks");
    check_blocks(who, axes, block_objects(blocks, who), series ? 1 : 2);
}

// What the values of a block or the data of an index may be: an array of NumPy or pandas, or an index.
bool array_like(py::handle o) {
    return is_ndarray(o) || is_instance(o, attr_cached("pandas.api.extensions", "ExtensionArray")) ||
           is_instance(o, attr_cached("pandas", "Index"));
}

// _unpickle_block(values, placement, ndim)
void block_arguments(Ctx&, py::handle callee, const py::tuple& args) {
    const std::string who = type_name(callee);
    expect_args(arity(args) == 3, callee, "(values, placement, ndim)");
    std::int64_t ndim = int_of(args[2], who, "ndim");
    expect(ndim == 1 || ndim == 2, who, "ndim", "it is " + std::to_string(ndim));
    py::handle values = args[0], where = args[1];
    expect(array_like(values), who, "values", "they are not an array");
    if (PySlice_Check(where.ptr())) {
        for (const char* part : {"start", "stop", "step"}) {
            py::object v = where.attr(part);
            if (v.is_none()) continue;
            std::int64_t i = int_of(v, who, "placement");
            expect(i >= (std::string(part) == "step" ? 1 : 0), who, "placement", std::string("its ") + part + " is negative");
        }
    } else if (!is_instance(where, attr_cached("pandas._libs.internals", "BlockPlacement"))) {
        Ints positions = ints_of(where, who, "placement");
        expect_empty(core::check_values_in(positions.view(), 0, std::numeric_limits<std::int64_t>::max()), who,
                     "placement");
    }
}

// _new_Index(cls, d) and the like: an index of the data it is given, or a range of a size
// within the budget. A dtype must be a dtype object (a type code could name a huge item).
void index_arguments(Ctx& c, py::handle callee, const py::tuple& args) {
    expect_args(arity(args) == 2 && PyType_Check(args[0].ptr()) && PyDict_Check(args[1].ptr()), callee, "(class, dict)");
    py::handle cls = args[0];
    const std::string who = type_name(cls);
    expect(PyObject_IsSubclass(cls.ptr(), attr_cached("pandas", "Index").ptr()) == 1, who, "class", "it is not an index");
    py::dict d = py::reinterpret_borrow<py::dict>(args[1]);
    if (PyObject_IsSubclass(cls.ptr(), attr_cached("pandas", "RangeIndex").ptr()) == 1) {
        std::int64_t start = 0, stop = 0, step = 1;
        for (auto item : d) {
            std::string key = py::str(item.first).cast<std::string>();
            if (key == "name") continue;
            expect(key == "start" || key == "stop" || key == "step", who, key, "a range has no such part");
            std::int64_t v = item.second.is_none() ? (key == "step" ? 1 : 0) : int_of(item.second, who, key);
            (key == "start" ? start : key == "stop" ? stop : step) = v;
        }
        expect(step != 0, who, "step", "it is 0");
        c.take_range(py::make_tuple(start, stop, step), who, "stop");
        return;
    }
    // the keys pandas writes (nothing that turns the index's own checks off)
    static const char* const keys[] = {"data", "name", "names", "dtype", "levels", "codes", "sortorder",
                                       "freq", "tz", "closed", "left", "right"};
    for (auto item : d) {
        std::string key = py::str(item.first).cast<std::string>();
        bool known = false;
        for (const char* k : keys) known = known || key == k;
        expect(known, who, key, "an index is not made from it");
    }
    if (d.contains("data")) {
        py::handle data = d["data"];
        expect(array_like(data) || PyList_Check(data.ptr()), who, "data", "it is not an array");
    }
    if (d.contains("dtype") && !d["dtype"].is_none())
        expect(is_instance(d["dtype"], attr_cached("numpy", "dtype")) ||
                   is_instance(d["dtype"], attr_cached("pandas.api.extensions", "ExtensionDtype")),
               who, "dtype", "it is not a dtype");
}

// IntIndex(length, indices[, check]) and BlockIndex(length, starts, lengths[, ...])
void sparse_index_arguments(Ctx& c, py::handle callee, const py::tuple& args) {
    const std::string who = type_name(callee);
    expect_args(arity(args) >= 2, callee, "(length, ...)");
    std::int64_t length = int_of(args[0], who, "length");
    expect(length >= 0, who, "length", "it is negative");
    for (std::size_t i = text_attr(callee, "__name__") == "IntIndex" ? 2 : 3; i < arity(args); ++i)
        expect_args(truthy(args[i]), callee, "(length, ...) with its checks on");
    c.take(length, who, "length");
}

// Categorical codes name a category or none (-1); date and time arrays hold 64-bit values.
void backed_after(Ctx&, py::handle obj) {
    const std::string who = name_of(obj);
    py::object values = py::getattr(obj, "_ndarray", py::none());
    expect(is_ndarray(values), who, "_ndarray", "it is not an array");
    if (is_instance(obj, attr_cached("pandas", "Categorical"))) {
        std::int64_t categories = static_cast<std::int64_t>(py::len(obj.attr("dtype").attr("categories")));
        Ints codes = ints_of(values.attr("ravel")(), who, "codes");
        expect_empty(core::check_values_in(codes.view(), -1, categories), who, "codes");
        return;
    }
    std::string want;
    if (is_instance(obj, attr_cached("pandas.arrays", "DatetimeArray"))) want = "M";
    if (is_instance(obj, attr_cached("pandas.arrays", "TimedeltaArray"))) want = "m";
    if (is_instance(obj, attr_cached("pandas.arrays", "PeriodArray"))) want = "i";
    if (!want.empty())
        expect(text_attr(values.attr("dtype"), "kind") == want && py::int_(values.attr("itemsize")).cast<int>() == 8,
               who, "_ndarray", "its dtype is " + py::str(values.attr("dtype")).cast<std::string>());
}

// Nullable arrays: values and mask of one shape.
void masked_values_after(Ctx&, py::handle obj) {
    const std::string who = name_of(obj);
    py::object data = py::getattr(obj, "_data", py::none()), mask = py::getattr(obj, "_mask", py::none());
    expect(is_ndarray(data) && is_ndarray(mask), who, "_mask", "the values or the mask are not arrays");
    expect(text_attr(mask.attr("dtype"), "kind") == "b", who, "_mask", "it does not hold booleans");
    expect(shape_of(data) == shape_of(mask), who, "_mask", "its shape differs from the values'");
}

// Sparse arrays: one stored value per stored position.
void sparse_after(Ctx&, py::handle obj) {
    const std::string who = name_of(obj);
    py::object index = py::getattr(obj, "_sparse_index", py::none());
    py::object values = py::getattr(obj, "_sparse_values", py::none());
    expect(is_instance(index, attr_cached("pandas._libs.sparse", "SparseIndex")), who, "_sparse_index",
           "it is not a sparse index");
    const std::int64_t stored = shape_of_array(values, 1, who, "_sparse_values")[0];
    expect(stored == py::int_(index.attr("npoints")).cast<std::int64_t>(), who, "_sparse_values",
           "it does not hold one value per stored position");
}

// --- random generators, XGBoost, SciPy -----------------------------------------------------------

// The Mersenne Twister's state: 624 words and a position among them.
void random_state(Ctx&, py::handle obj, py::handle state) {
    const std::string who = name_of(obj);
    py::object d = py::reinterpret_borrow<py::object>(state);
    if (PyTuple_Check(d.ptr()) && py::len(d) >= 1) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(d);
        if (PyUnicode_Check(t[0].ptr()) && t.size() >= 3) {  // ('MT19937', key, pos, ...)
            if (t[0].cast<std::string>() == "MT19937")
                d = py::dict(py::arg("bit_generator") = t[0], py::arg("state") = py::dict(py::arg("key") = t[1], py::arg("pos") = t[2]));
        } else {
            d = t[0];  // (state, seed sequence)
        }
    }
    if (!PyDict_Check(d.ptr())) return;
    py::dict dd = py::reinterpret_borrow<py::dict>(d);
    if (!dd.contains("bit_generator") || !dd.contains("state") || !PyUnicode_Check(dd["bit_generator"].ptr())) return;
    if (py::str(dd["bit_generator"]).cast<std::string>() != "MT19937") return;
    py::object inner = dd["state"];
    expect(PyDict_Check(inner.ptr()), who, "state", "it is not a dict");
    py::dict s = py::reinterpret_borrow<py::dict>(inner);
    expect(s.contains("key") && s.contains("pos"), who, "state", "it lacks its key or position");
    expect(is_ndarray(s["key"]) && shape_of(s["key"]) == std::vector<std::int64_t>{624}, who, "key",
           "it does not hold 624 words");
    std::int64_t pos = int_of(s["pos"], who, "pos");
    expect(pos >= 0 && pos <= 624, who, "pos", "it is " + std::to_string(pos) + ", not a position among 624 words");
}

// A booster is made from its own serialised model only, never from a path.
void booster_state(Ctx&, py::handle obj, py::handle state) {
    const std::string who = name_of(obj);
    expect(PyDict_Check(state.ptr()), who, "state", "it is not a dict");
    py::dict d = py::reinterpret_borrow<py::dict>(state);
    expect(d.contains("handle"), who, "handle", "it is missing");
    py::handle handle = d["handle"];
    expect(handle.is_none() || PyByteArray_Check(handle.ptr()), who, "handle", "it is not the model's own bytes");
}

// SciPy's own checks of a sparse matrix's index arrays.
void sparse_matrix_after(Ctx&, py::handle obj) {
    const std::string who = name_of(obj);
    try {
        if (py::hasattr(obj, "check_format"))
            obj.attr("check_format")(py::arg("full_check") = true);
        else if (py::hasattr(obj, "_check"))
            obj.attr("_check")();
        if (py::hasattr(obj, "offsets") && py::hasattr(obj, "data")) {  // diagonal storage
            std::vector<std::int64_t> data = shape_of(obj.attr("data"));
            expect(data.size() == 2 && data[0] == static_cast<std::int64_t>(py::len(obj.attr("offsets"))), who, "data",
                   "it does not hold one row per diagonal");
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        inconsistent(who, "indices", py::str(e.value()).cast<std::string>());
    }
}

void partial_after(Ctx& c, py::handle obj);

// --- the standard library ----------------------------------------------------------------------------


// Containers are made from a list, tuple or dict that the pickle holds, never from a range
// or another lazily sized iterable.
CallRule made_from(bool (*allowed)(py::handle), std::size_t max_args, const char* form) {
    return [allowed, max_args, form](Ctx&, const py::tuple& args) {
        if (arity(args) == 0) return;
        bool ok = arity(args) <= max_args && allowed(args[0]);
        if (!ok) refuse(std::string("it makes ") + form + " from something other than what the pickle holds");
    };
}

// bytes and bytearray from bytes or from text and its encoding, never from a size.
void bytes_arguments(Ctx&, const py::tuple& args) {
    bool ok = arity(args) == 0 || (arity(args) == 1 && is_bytes_like(args[0])) ||
              (arity(args) == 2 && PyUnicode_Check(args[0].ptr()) && PyUnicode_Check(args[1].ptr()));
    if (!ok) refuse("it makes bytes from something other than bytes or text");
}

void range_arguments(Ctx& c, const py::tuple& args) {
    for (py::handle a : args)
        if (!as_int(a)) refuse("it makes a range of something other than integers");
    if (arity(args) == 0 || arity(args) > 3) refuse("it makes a range of " + std::to_string(arity(args)) + " numbers");
    c.take_range(args, "builtins.range", "stop");
}

// Fraction(numerator, denominator) or its text without an exponent (which would make it
// raise ten to that power).
void fraction_arguments(Ctx&, const py::tuple& args) {
    for (py::handle a : args) {
        if (PyUnicode_Check(a.ptr())) {
            std::string t = a.cast<std::string>();
            if (t.find_first_of("eE") == std::string::npos) continue;
        } else if (as_int(a)) {
            continue;
        }
        refuse("it makes a fraction of something other than integers");
    }
}

// copyreg._reconstructor(cls, base, state): a library class from object alone; another
// base only with a state of exactly that type (which it copies).
void reconstructor_arguments(Ctx&, const py::tuple& args) {
    if (arity(args) != 3 || !PyType_Check(args[0].ptr()) || !PyType_Check(args[1].ptr()))
        refuse("it calls 'copyreg._reconstructor' with arguments other than (class, base, state)");
    py::handle cls = args[0], base = args[1], state = args[2];
    bool object_base = base.ptr() == reinterpret_cast<PyObject*>(&PyBaseObject_Type);
    if (library_module(text_attr(cls, "__module__")) && !(object_base && state.is_none()))
        refuse("it makes an instance of '" + type_name(cls) + "' through another base than object, which its "
               "library's own pickles never do");
    if (object_base ? !state.is_none() : reinterpret_cast<PyObject*>(Py_TYPE(state.ptr())) != base.ptr())
        refuse("it gives 'copyreg._reconstructor' a state that is not of its base '" + type_name(base) + "'");
}

// --- the rules ----------------------------------------------------------------------------------------

void check_call(Ctx& c, const Rules& rules, py::handle callee, const py::tuple& args, const py::dict& kwargs, int depth);
void check_new(Ctx& c, const Rules& rules, py::handle cls, const py::tuple& args, const py::dict& kwargs);

Rules& rules();

py::tuple rest_of(const py::tuple& args, std::size_t from) {
    py::tuple rest(arity(args) > from ? arity(args) - from : 0);
    for (std::size_t i = from; i < arity(args); ++i) rest[i - from] = args[i];
    return rest;
}

// int from a number or its text, never from an object that makes one of any size
void int_arguments(Ctx&, const py::tuple& args) {
    if (arity(args) == 0) return;
    py::handle v = args[0];
    bool ok = arity(args) <= 2 &&
              (PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr()) || PyUnicode_Check(v.ptr()) || is_bytes_like(v));
    if (!ok) refuse("it makes an integer from something other than a number or its text");
}

void partial_after(Ctx& c, py::handle obj) {
    py::object kw = obj.attr("keywords");
    check_call(c, rules(), obj.attr("func"), py::tuple(obj.attr("args")),
               PyDict_Check(kw.ptr()) ? py::reinterpret_borrow<py::dict>(kw) : py::dict(), 1);
}

Rules* build_rules() {
    auto* r = new Rules();
    r->partial_type = py::module_::import("functools").attr("partial");
    auto add_type = [r](const char* module, const char* name, StateRule before, AfterRule after) {
        py::object t = optional_attr(module, name);
        if (t && PyType_Check(t.ptr())) r->types.push_back(TypeRule{t, before, after});
    };
    // first match wins: the more specific types first
    add_type("numpy.ma", "MaskedArray", masked_state, nullptr);
    {
        py::object ndarray = np().attr("ndarray");
        r->types.push_back(TypeRule{ndarray, ndarray_state, nullptr});
    }
    add_type("numpy", "dtype", dtype_state, nullptr);
    add_type("sklearn.tree._tree", "Tree", tree_state, nullptr);
    for (const char* name : {"BallTree", "KDTree"})
        if (py::object tree = optional_attr("sklearn.neighbors", name)) {
            // the compiled base that holds the arrays (each tree's module has its own BinaryTree64)
            py::object base = tree;
            for (py::handle t : py::tuple(tree.attr("__mro__")))
                if (text_attr(t, "__name__").rfind("BinaryTree", 0) == 0) base = py::reinterpret_borrow<py::object>(t);
            r->types.push_back(TypeRule{base, binary_tree_state, nullptr});
        }
    add_type("sklearn.metrics._dist_metrics", "DistanceMetric", metric_state, nullptr);
    add_type("sklearn.ensemble._hist_gradient_boosting.predictor", "TreePredictor", nullptr, predictor_after);
    add_type("pandas.core.internals.managers", "BaseBlockManager", manager_state, nullptr);
    add_type("pandas.core.generic", "NDFrame", nullptr, frame_after);
    add_type("pandas.core.arrays.masked", "BaseMaskedArray", nullptr, masked_values_after);
    add_type("pandas.arrays", "SparseArray", nullptr, sparse_after);
    add_type("pandas._libs.arrays", "NDArrayBacked", nullptr, backed_after);
    add_type("numpy.random", "RandomState", random_state, nullptr);
    add_type("numpy.random", "Generator", random_state, nullptr);
    add_type("numpy.random.bit_generator", "BitGenerator", random_state, nullptr);
    add_type("xgboost.core", "Booster", booster_state, nullptr);
    add_type("scipy.sparse._compressed", "_cs_matrix", nullptr, sparse_matrix_after);
    add_type("scipy.sparse._coo", "_coo_base", nullptr, sparse_matrix_after);
    add_type("scipy.sparse._dia", "_dia_base", nullptr, sparse_matrix_after);
    r->types.push_back(TypeRule{r->partial_type, nullptr, partial_after});
    add_type("sklearn.base", "BaseEstimator", nullptr, estimator_after);

    auto callee = [](const char* module, const char* name) { return optional_attr(module, name); };
    auto with_callee = [](void (*rule)(Ctx&, py::handle, const py::tuple&), py::object who) -> CallRule {
        return [rule, who](Ctx& c, const py::tuple& args) { rule(c, who, args); };
    };
    if (py::object f = callee("numpy._core.multiarray", "_reconstruct"))
        r->call(f, [f](Ctx&, const py::tuple& args) {
            expect_args(arity(args) == 3 && PyType_Check(args[0].ptr()), f, "(class, shape, type code)");
            empty_array_form(f, args[1], args[2]);
        });
    if (py::object f = callee("numpy.ma.core", "_mareconstruct"))
        r->call(f, [f](Ctx&, const py::tuple& args) {
            expect_args(arity(args) == 4, f, "(subtype, base class, shape, type code)");
            empty_array_form(f, args[2], args[3]);
        });
    {
        py::object dtype = np().attr("dtype");
        r->call(dtype, [dtype](Ctx&, const py::tuple& args) {
            bool ok = arity(args) == 3 && PyUnicode_Check(args[0].ptr()) && py::len(args[0]) <= 64 && truthy(args[2]);
            expect_args(ok, dtype, "(type code, align, copy) that makes a new dtype");
        });
        py::object asarray = np().attr("asarray");
        r->call(asarray, [asarray](Ctx&, const py::tuple& args) {
            expect_args(arity(args) == 1 && (is_ndarray(args[0]) || PyList_Check(args[0].ptr())), asarray, "one array");
        });
    }
    if (py::object f = callee("sklearn.tree._tree", "Tree")) r->call(f, with_callee(tree_arguments, f));
    if (py::object f = callee("pandas.core.internals.managers", "BlockManager"))
        r->call(f, with_callee(block_manager_arguments, f));
    if (py::object f = callee("pandas._libs.internals", "_unpickle_block")) r->call(f, with_callee(block_arguments, f));
    for (auto [module, name] : {std::pair{"pandas.core.indexes.base", "_new_Index"},
                                std::pair{"pandas.core.indexes.datetimes", "_new_DatetimeIndex"},
                                std::pair{"pandas.core.indexes.timedeltas", "_new_TimedeltaIndex"},
                                std::pair{"pandas.core.indexes.period", "_new_PeriodIndex"},
                                std::pair{"pandas.core.indexes.interval", "_new_IntervalIndex"}})
        if (py::object f = callee(module, name)) r->call(f, with_callee(index_arguments, f));
    for (const char* name : {"IntIndex", "BlockIndex"})
        if (py::object f = callee("pandas._libs.sparse", name)) r->call(f, with_callee(sparse_index_arguments, f));
    // Cython's unpicklers make an empty instance of their class; its state follows as such
    py::list modules = py::list(py::module_::import("sys").attr("modules").attr("items")());
    for (py::handle item : modules) {
        std::string module = item[py::int_(0)].cast<std::string>();
        if (!library_module(module)) continue;
        py::object dict = py::getattr(item[py::int_(1)], "__dict__", py::none());
        if (!PyDict_Check(dict.ptr())) continue;
        for (auto entry : py::reinterpret_borrow<py::dict>(dict)) {
            if (!PyUnicode_Check(entry.first.ptr())) continue;
            std::string name = entry.first.cast<std::string>();
            static const std::string prefix = "__pyx_unpickle_";
            if (name.rfind(prefix, 0) != 0 || name.find("__set_state") != std::string::npos) continue;
            py::dict d = py::reinterpret_borrow<py::dict>(dict);
            py::str cls_name(name.substr(prefix.size()));
            if (!d.contains(cls_name)) continue;
            py::object cls = d[cls_name], f = py::reinterpret_borrow<py::object>(entry.second);
            r->call(f, [f, cls](Ctx&, const py::tuple& args) {
                bool ok = arity(args) == 3 && PyType_Check(args[0].ptr()) &&
                          PyObject_IsSubclass(args[0].ptr(), cls.ptr()) == 1 &&
                          (args[2].is_none() || (PyTuple_Check(args[2].ptr()) && py::len(args[2]) == 0));
                expect_args(ok, f, "(its class, checksum, None)");
            });
        }
    }
    // the standard library
    py::handle b = builtins();
    r->call(b.attr("set"), made_from(is_sequence, 1, "a set"));
    r->call_or_new(b.attr("frozenset"), made_from(is_sequence, 1, "a frozen set"));
    r->call_or_new(b.attr("tuple"), made_from(is_sequence, 1, "a tuple"));
    r->call(b.attr("bytearray"), bytes_arguments);
    r->call_or_new(b.attr("bytes"), bytes_arguments);
    r->call_or_new(b.attr("int"), int_arguments);
    r->call_or_new(b.attr("range"), range_arguments);
    py::module_ collections = py::module_::import("collections");
    r->call(collections.attr("deque"), made_from(is_sequence, 2, "a deque"));
    r->call(collections.attr("OrderedDict"),
            made_from([](py::handle o) { return is_sequence(o) || PyDict_Check(o.ptr()); }, 1, "a dict"));
    r->call(collections.attr("Counter"), made_from([](py::handle o) { return PyDict_Check(o.ptr()) != 0; }, 1, "a counter"));
    r->call(collections.attr("defaultdict"), [](Ctx&, const py::tuple& args) {
        if (arity(args) > 2 || (arity(args) == 2 && !PyDict_Check(args[1].ptr())))
            refuse("it makes a defaultdict from something other than what the pickle holds");
    });
    r->call_or_new(callee("fractions", "Fraction"), fraction_arguments);
    r->call_or_new(callee("array", "array"), made_from([](py::handle o) {
                       return PyUnicode_Check(o.ptr()) != 0;
                   }, 2, "an array"));
    r->call(callee("copyreg", "_reconstructor"), reconstructor_arguments);
    r->call(callee("copyreg", "__newobj__"), [](Ctx& c, const py::tuple& args) {
        if (arity(args) >= 1) check_new(c, rules(), args[0], rest_of(args, 1), py::dict());
    });
    r->call(callee("copyreg", "__newobj_ex__"), [](Ctx& c, const py::tuple& args) {
        if (arity(args) == 3 && PyTuple_Check(args[1].ptr()) && PyDict_Check(args[2].ptr()))
            check_new(c, rules(), args[0], py::reinterpret_borrow<py::tuple>(args[1]),
                      py::reinterpret_borrow<py::dict>(args[2]));
    });
    // a partial holds what its function will be called with: checked as that call
    r->call(r->partial_type, [](Ctx& c, const py::tuple& args) {
        if (arity(args) > 0) check_call(c, rules(), args[0], rest_of(args, 1), py::dict(), 1);
    });
    return r;
}

std::atomic<Rules*> g_rules{nullptr};

Rules& rules() {
    // built the first time a pickle is loaded and kept for the life of the process; building
    // runs Python code, which may let another thread in: one of two builds is dropped
    Rules* r = g_rules.load();
    if (r) return *r;
    Rules* made = build_rules();
    Rules* expected = nullptr;
    if (!g_rules.compare_exchange_strong(expected, made)) {
        delete made;
        return *expected;
    }
    return *made;
}

void check_call(Ctx& c, const Rules& rules, py::handle callee, const py::tuple& args, const py::dict& kwargs, int depth) {
    if (is_instance(callee, rules.partial_type)) {
        if (depth > 16) refuse("it calls partial objects nested too deeply");
        py::tuple all = py::tuple(callee.attr("args")) + args;
        py::dict kw;
        py::object own = callee.attr("keywords");
        if (PyDict_Check(own.ptr())) kw = py::dict(own);
        for (auto item : kwargs) kw[item.first] = item.second;
        check_call(c, rules, callee.attr("func"), all, kw, depth + 1);
        return;
    }
    auto found = rules.calls.find(callee.ptr());
    if (found == rules.calls.end()) {
        // a class's __new__ looked up by name and called with the class
        bool is_new = (PyCFunction_Check(callee.ptr()) || PyFunction_Check(callee.ptr())) &&
                      text_attr(callee, "__name__") == "__new__";
        if (is_new && arity(args) >= 1) check_new(c, rules, args[0], rest_of(args, 1), kwargs);
        return;
    }
    if (!kwargs.empty())
        refuse("it calls '" + type_name(callee) + "' with keywords, which its library's own pickles never pass");
    found->second(c, args);
}

void check_new(Ctx& c, const Rules& rules, py::handle cls, const py::tuple& args, const py::dict& kwargs) {
    if (!PyType_Check(cls.ptr()) || (arity(args) == 0 && kwargs.empty())) return;
    PyObject* mro = reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_mro;
    if (!mro) return;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        auto found = rules.news.find(PyTuple_GET_ITEM(mro, i));
        if (found == rules.news.end()) continue;
        // a class with a __new__ of its own (a named tuple) builds in its own way
        py::object own = cls.attr("__new__"), inherited = py::handle(PyTuple_GET_ITEM(mro, i)).attr("__new__");
        if (!own.is(inherited)) return;
        if (!kwargs.empty()) refuse("it makes an instance of '" + type_name(cls) + "' with keywords");
        found->second(c, args);
        return;
    }
}

// --- doing what the unpickler does ------------------------------------------------------------------

[[noreturn]] void unpickling_error(const char* message) { raise(attr_cached("pickle", "UnpicklingError"), message); }

void apply_state(py::handle obj, py::handle state) {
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
        if (!PyDict_Check(own.ptr())) unpickling_error("state is not a dictionary");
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
        if (!PyDict_Check(slots.ptr())) unpickling_error("slot state is not a dictionary");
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

}  // namespace

py::object hand_over_loader(std::size_t data_length) {
    Rules& r = rules();
    auto ctx = std::make_shared<Ctx>(data_length);
    py::list hooks;
    hooks.append(py::cpp_function([ctx, &r](py::handle callee, py::handle args) -> py::object {
        if (PyTuple_Check(args.ptr())) check_call(*ctx, r, callee, py::reinterpret_borrow<py::tuple>(args), py::dict(), 0);
        PyObject* result = PyObject_CallObject(callee.ptr(), args.ptr());
        if (!result) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(result);
    }));
    hooks.append(py::cpp_function([ctx, &r](py::handle obj, py::handle state) -> py::object {
        const TypeRule* rule = r.rule_for(obj);
        if (rule && rule->before) rule->before(*ctx, obj, state);
        apply_state(obj, state);
        if (rule && rule->after) rule->after(*ctx, obj);
        return py::reinterpret_borrow<py::object>(obj);
    }));
    hooks.append(py::cpp_function([ctx, &r](py::handle cls, py::handle args) -> py::object {
        if (PyTuple_Check(args.ptr())) check_new(*ctx, r, cls, py::reinterpret_borrow<py::tuple>(args), py::dict());
        return make_instance(cls, args, py::handle());
    }));
    hooks.append(py::cpp_function([ctx, &r](py::handle cls, py::handle args, py::handle kwargs) -> py::object {
        if (PyTuple_Check(args.ptr()) && PyDict_Check(kwargs.ptr()))
            check_new(*ctx, r, cls, py::reinterpret_borrow<py::tuple>(args), py::reinterpret_borrow<py::dict>(kwargs));
        return make_instance(cls, args, kwargs);
    }));
    return py::cpp_function([hooks](py::handle pid) -> py::object {
        auto i = as_int(pid);
        if (!i || *i < 0 || *i >= static_cast<std::int64_t>(core::PICKLE_HOOKS))
            refuse("it refers to persistent ids, which stored pipelines never hold");
        return hooks[static_cast<std::size_t>(*i)];
    });
}

}  // namespace qv
