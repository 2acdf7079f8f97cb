// pandas' part of the list: frames and series with their block managers, indexes, the
// extension arrays and dtypes their columns hold, the scalars of dates and intervals, date
// offsets, and the time zones of pytz that pandas before 3 keeps.
#include "quelvo_core/db/loaded_state.h"
#include "quelvo_core/db/stored_list.h"

#include <initializer_list>
#include <limits>

namespace qv::stored {

namespace {

// The kinds of check that Ctx::seen remembers here: codes found within their categories, and
// a manager's blocks found to cover its columns.
enum Walk : int { CODES_WITHIN = 1, MANAGER_BLOCKS = 0x50440001 };

// What the values of a block or the data of an index may be: an array of NumPy or pandas, or an index.
bool array_like(py::handle o) {
    return is_ndarray(o) || is_instance(o, attr_cached("pandas.api.extensions", "ExtensionArray")) ||
           is_instance(o, attr_cached("pandas", "Index"));
}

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
    for (const BlockDesc& b : blocks) expect(array_like(b.values), who, "blocks", "a block's values are not an array");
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
            placed = static_cast<std::int64_t>(positions.size());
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

// A manager keeps (and looks its columns up through) one position per column: made afresh at
// every call, from axes that a pickle may hand to any number of them (axes that are not indexes
// are refused by check_blocks).
void take_columns(Ctx& c, py::handle axes, const std::string& who) {
    if (!is_list_or_tuple(axes) || py::len(axes) == 0) return;
    py::object columns = py::reinterpret_borrow<py::sequence>(axes)[0];
    if (is_instance(columns, attr_cached("pandas", "Index")))
        c.take(static_cast<std::int64_t>(py::len(columns)), who, "axes");
}

// BlockManager(blocks, axes[, verify_integrity])
void block_manager_arguments(Ctx& c, py::handle callee, const py::tuple& args) {
    expect_args(arity(args) == 2 || arity(args) == 3, callee, "(blocks, axes)");
    if (arity(args) == 3) expect_args(truthy(args[2]), callee, "(blocks, axes) with its checks on");
    const std::string& who = type_name(callee);
    take_columns(c, args[1], who);
    check_blocks(who, args[1], block_objects(args[0], who), 2);
}

// A manager's state as pandas writes it: (axes, values, items, {"0.14.1": {axes, blocks}})
void manager_state(Ctx& c, py::handle obj, py::handle state) {
    const std::string& who = name_of(obj);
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
    py::object axes = d["axes"];
    expect(is_list_or_tuple(axes), who, "axes", "they are not a list");
    take_columns(c, axes, who);
    check_blocks(who, axes, blocks, py::len(axes) == 1 ? 1 : 2);
}

// A data frame or series holds a manager of its own kind, whole (a manager that many frames
// share is walked once).
void frame_after(Ctx& c, py::handle obj) {
    const std::string& who = name_of(obj);
    bool series = is_instance(obj, attr_cached("pandas", "Series"));
    py::handle kind = series ? attr_cached("pandas.core.internals.managers", "SingleBlockManager")
                             : attr_cached("pandas.core.internals.managers", "BlockManager");
    py::object mgr = py::getattr(obj, "_mgr", py::none());
    expect(is_instance(mgr, kind), who, "_mgr", "it is not a " + type_name(kind));
    if (c.seen(mgr, MANAGER_BLOCKS)) return;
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

// _unpickle_block(values, placement, ndim)
void block_arguments(Ctx&, py::handle callee, const py::tuple& args) {
    const std::string& who = type_name(callee);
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

// Codes that name one of `n` categories or levels, or none (-1): what pandas' compiled code
// takes them to be when it looks the categories up.
void codes_within(Ctx& c, py::handle codes, std::int64_t n, const std::string& who, const char* field) {
    if (c.seen(codes, CODES_WITHIN, n)) return;
    Ints values = ints_of(codes.attr("ravel")(), who, field);
    expect_empty(core::check_values_in(values.view(), -1, n), who, field);
}

// The levels and codes of a MultiIndex, which _new_Index hands to MultiIndex without its
// check that the codes name levels: one array of codes per level, all of one length, and a
// sort order among the levels.
void multi_index_parts(Ctx& c, const std::string& who, const py::dict& d) {
    py::object levels = item_of(d, "levels"), codes = item_of(d, "codes");
    if (!codes) codes = item_of(d, "labels");
    expect(levels && codes && is_list_or_tuple(levels) && is_list_or_tuple(codes) && py::len(levels) == py::len(codes),
           who, "codes", "they are not one array of codes per level");
    std::int64_t rows = -1;
    for (std::size_t i = 0; i < py::len(levels); ++i) {
        py::object level = py::reinterpret_borrow<py::sequence>(levels)[i];
        py::object level_codes = py::reinterpret_borrow<py::sequence>(codes)[i];
        expect(array_like(level) || PyList_Check(level.ptr()), who, "levels", "a level is not an array");
        const std::int64_t length = shape_of_array(level_codes, 1, who, "codes")[0];
        expect(rows < 0 || length == rows, who, "codes",
               "the codes of a level number " + std::to_string(length) + " for " + std::to_string(rows) + " rows");
        rows = length;
        codes_within(c, level_codes, static_cast<std::int64_t>(py::len(level)), who, "codes");
    }
    py::object sortorder = item_of(d, "sortorder");
    if (sortorder && !sortorder.is_none()) {
        const std::int64_t order = int_of(sortorder, who, "sortorder");
        expect(order >= 0 && order <= static_cast<std::int64_t>(py::len(levels)), who, "sortorder",
               "it is " + std::to_string(order) + " for " + std::to_string(py::len(levels)) + " levels");
    }
}

// The unit of an array of dates (or durations): 64-bit counts of seconds to nanoseconds, the
// units that pandas' compiled code works in.
std::string time_unit(py::handle values, bool dates, const std::string& who, const char* field) {
    py::object dtype = values.attr("dtype");
    const std::string kind = text_attr(dtype, "kind");
    std::string name;
    if (kind == (dates ? "M" : "m")) {
        py::tuple unit = attr_cached("numpy", "datetime_data")(dtype);
        if (unit[1].cast<std::int64_t>() == 1) name = unit[0].cast<std::string>();
    }
    expect(name == "s" || name == "ms" || name == "us" || name == "ns", who, field,
           "its dtype is " + py::str(dtype).cast<std::string>());
    return name;
}

void expect_offset(py::handle freq, const std::string& who, const char* field) {
    expect(!freq || freq.is_none() || is_instance(freq, attr_cached("pandas.tseries.offsets", "BaseOffset")), who,
           field, "it is not a date offset");
}

// The items of an array or list (its first dimension).
std::int64_t length_of(py::handle o, const std::string& who, const char* field) {
    const Py_ssize_t n = PyObject_Length(o.ptr());
    if (n < 0) {
        PyErr_Clear();
        inconsistent(who, field, "it has no length");
    }
    return static_cast<std::int64_t>(n);
}

// _new_Index(cls, d) and the like: an index of the data it is given, or a range of a size
// within the budget. A dtype must be a dtype object (a type code could name a huge item).
void index_arguments(Ctx& c, py::handle callee, const py::tuple& args) {
    expect_args(arity(args) == 2 && PyType_Check(args[0].ptr()) && PyDict_Check(args[1].ptr()), callee, "(class, dict)");
    py::handle cls = args[0];
    const std::string& who = type_name(cls);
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
        py::object r = builtins().attr("range")(start, stop, step);
        c.take(as_int(py::int_(r.attr("__len__")())).value_or(-1), who, "stop");
        return;
    }
    // the keys pandas writes (nothing that turns the index's own checks off)
    static const char* const keys[] = {"data", "name", "names", "dtype", "levels", "codes", "labels", "sortorder",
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
    // an index holds (or makes an array of) its data, its ends, its codes: counted at every call,
    // as a pickle may hand them to any number of indexes
    for (const char* key : {"data", "left", "right"})
        if (py::object part = item_of(d, key); part && !part.is_none()) c.take(length_of(part, who, key), who, key);
    if (py::object codes = item_of(d, "codes"); codes && is_list_or_tuple(codes))
        for (py::handle level : codes) c.take(length_of(level, who, "codes"), who, "codes");
    if (d.contains("dtype") && !d["dtype"].is_none())
        expect(py::isinstance<py::dtype>(d["dtype"]) ||
                   is_instance(d["dtype"], attr_cached("pandas.api.extensions", "ExtensionDtype")),
               who, "dtype", "it is not a dtype");
    if (PyObject_IsSubclass(cls.ptr(), attr_cached("pandas", "MultiIndex").ptr()) == 1) multi_index_parts(c, who, d);
    // dates and durations that the reconstructors make from a bare array, and the frequency
    // they set, without the checks of the index's constructor
    for (const char* kind : {"DatetimeIndex", "TimedeltaIndex"}) {
        if (PyObject_IsSubclass(cls.ptr(), attr_cached("pandas", kind).ptr()) != 1) continue;
        py::object data = item_of(d, "data");
        if (data && is_ndarray(data)) time_unit(data, std::string(kind) == "DatetimeIndex", who, "data");
        expect_offset(item_of(d, "freq"), who, "freq");
    }
}

// IntIndex(length, indices[, check]) and BlockIndex(length, starts, lengths): pandas keeps the
// positions as 32-bit integers; IntIndex checks its own, BlockIndex adds up its runs in 32 bits.
void sparse_index_arguments(Ctx& c, py::handle callee, const py::tuple& args) {
    const std::string& who = type_name(callee);
    const bool blocks = text_attr(callee, "__name__") == "BlockIndex";
    expect_args(blocks ? arity(args) == 3 : arity(args) == 2 || arity(args) == 3, callee,
                blocks ? "(length, starts, lengths)" : "(length, indices) with its checks on");
    if (!blocks && arity(args) == 3) expect_args(truthy(args[2]), callee, "(length, indices) with its checks on");
    std::int64_t length = int_of(args[0], who, "length");
    expect(length >= 0 && length <= std::numeric_limits<std::int32_t>::max(), who, "length",
           "it is " + std::to_string(length) + ", not a length of 32-bit positions");
    c.take(length, who, "length");
    if (blocks)
        expect_empty(core::check_runs(ints_of(args[1], who, "blocs").view(), ints_of(args[2], who, "blengths").view(),
                                      length),
                     who, "blengths");
}

// The array and dtype of a pandas array backed by one NumPy array, as NDArrayBacked's
// __setstate__ sets them without the checks of the array's constructor.
struct Backed {
    py::object values, dtype;
};

Backed backed_of(py::handle obj, const std::string& who) {
    py::object values = py::getattr(obj, "_ndarray", py::none());
    expect(is_ndarray(values), who, "_ndarray", "it is not an array");
    return Backed{values, py::getattr(obj, "_dtype", py::none())};
}

void expect_dtype(py::handle dtype, const char* module, const char* kind, const std::string& who) {
    expect(is_instance(dtype, attr_cached(module, kind)), who, "_dtype", std::string("it is not a ") + kind);
}

// The state of an array backed by one NumPy array: its array and dtype, alone (pandas 3), with a
// dict of attributes or as one dict. Of other attributes pandas writes the frequency of dates
// and the cache of properties computed from the array, which its code then takes as computed.
void backed_state(Ctx&, py::handle obj, py::handle state) {
    py::handle attributes = state;
    if (is_tuple_of(state, 1) || is_tuple_of(state, 3)) attributes = PyTuple_GET_ITEM(state.ptr(), py::len(state) - 1);
    if (!PyDict_Check(attributes.ptr())) return;  // the array and dtype alone, or a form pandas refuses
    for (auto item : py::reinterpret_borrow<py::dict>(attributes)) {
        const std::string name = PyUnicode_Check(item.first.ptr()) ? item.first.cast<std::string>() : std::string();
        bool known = false;
        for (const char* k : {"_ndarray", "_data", "_dtype", "_freq", "_cache", "_readonly"})
            known = known || name == k;
        expect(known, name_of(obj), name.empty() ? "state" : name, "pandas writes no such attribute of its arrays");
    }
}

using Cached = std::vector<std::pair<std::string, py::object>>;

// A cache of properties that pandas computed once and takes as computed from then on: only
// those `expected` names, each of the type and value its owner gives it.
void expect_cached(py::handle cache, const std::string& who, const Cached& expected) {
    if (!cache) return;
    expect(PyDict_Check(cache.ptr()), who, "_cache", "it is not a dict");
    for (auto item : py::reinterpret_borrow<py::dict>(cache)) {
        const std::string name = PyUnicode_Check(item.first.ptr()) ? item.first.cast<std::string>() : std::string();
        bool same = false;
        for (const auto& [key, value] : expected)
            same = same ||
                   (key == name && Py_TYPE(item.second.ptr()) == Py_TYPE(value.ptr()) && equal(item.second, value));
        expect(same, who, "_cache", "it holds '" + name + "' other than its owner gives it");
    }
}

// The attributes of an array backed by one NumPy array besides its array and dtype: a flag, a
// frequency that is a date offset, and its cache (which may also say it can hold missing values).
void expect_attributes(py::handle obj, const std::string& who, Cached expected) {
    py::object readonly = own_attr(obj, "_readonly");
    expect(!readonly || PyBool_Check(readonly.ptr()), who, "_readonly", "it is not a bool");
    expect_offset(own_attr(obj, "_freq"), who, "_freq");
    expected.emplace_back("_can_hold_na", py::bool_(true));
    expect_cached(own_attr(obj, "_cache"), who, expected);
}

// Categorical codes name a category or none (-1).
void categorical_after(Ctx& c, py::handle obj) {
    const std::string& who = name_of(obj);
    Backed b = backed_of(obj, who);
    expect_dtype(b.dtype, "pandas", "CategoricalDtype", who);
    py::object categories = b.dtype.attr("categories");
    expect(is_instance(categories, attr_cached("pandas", "Index")), who, "_dtype", "its categories are not an index");
    codes_within(c, b.values, static_cast<std::int64_t>(py::len(categories)), who, "codes");
    expect_attributes(obj, who, {});
}

// Dates and durations: 64-bit counts of seconds to nanoseconds, of the unit their dtype states.
void datetimelike_after(Ctx&, py::handle obj) {
    const std::string& who = name_of(obj);
    Backed b = backed_of(obj, who);
    const bool dates = is_instance(obj, attr_cached("pandas.arrays", "DatetimeArray"));
    py::object dtype = b.values.attr("dtype");
    const std::string name = time_unit(b.values, dates, who, "_ndarray");
    const bool zoned = dates && is_instance(b.dtype, attr_cached("pandas", "DatetimeTZDtype"));
    expect(zoned ? text_attr(b.dtype, "unit") == name : equal(b.dtype, dtype), who, "_dtype",
           "it is not the dtype of its values, " + py::str(dtype).cast<std::string>());
    // NumPy's codes of the units: seconds 7 to nanoseconds 10
    const int code = name == "s" ? 7 : name == "ms" ? 8 : name == "us" ? 9 : 10;
    expect_attributes(obj, who, {{"_creso", py::int_(code)}, {"unit", py::str(name)}});
}

// Periods: 64-bit ordinals of the frequency of a period dtype.
void period_after(Ctx&, py::handle obj) {
    const std::string& who = name_of(obj);
    Backed b = backed_of(obj, who);
    expect(text_attr(b.values.attr("dtype"), "str") == "<i8", who, "_ndarray",
           "its dtype is " + py::str(b.values.attr("dtype")).cast<std::string>());
    expect_dtype(b.dtype, "pandas", "PeriodDtype", who);
    expect_attributes(obj, who, {{"dtype", b.dtype}});
}

// Texts: an array of objects with a string dtype.
void string_after(Ctx&, py::handle obj) {
    const std::string& who = name_of(obj);
    Backed b = backed_of(obj, who);
    expect(text_attr(b.values.attr("dtype"), "kind") == "O", who, "_ndarray", "it does not hold objects");
    expect_dtype(b.dtype, "pandas", "StringDtype", who);
    expect_attributes(obj, who, {});
}

// One NumPy array under the dtype that wraps its own.
void numpy_array_after(Ctx&, py::handle obj) {
    const std::string& who = name_of(obj);
    Backed b = backed_of(obj, who);
    expect_dtype(b.dtype, "pandas.core.dtypes.dtypes", "NumpyEADtype", who);
    expect(equal(b.dtype.attr("numpy_dtype"), b.values.attr("dtype")), who, "_dtype",
           "it is not the dtype of its values");
    expect_attributes(obj, who, {});
}

// The dtype of a nullable array: booleans have theirs, numbers the one that pandas maps the
// type of their values to (and keeps in their cache once computed), or None for a type it maps
// to none.
py::object masked_dtype(py::handle obj, py::handle data) {
    if (is_instance(obj, attr_cached("pandas.arrays", "BooleanArray"))) return attr_cached("pandas", "BooleanDtype")();
    py::object mapping = py::type::handle_of(obj).attr("_dtype_cls").attr("_get_dtype_mapping")();
    return mapping.attr("get")(data.attr("dtype"));
}

// Nullable arrays: values of their kind and a mask of one shape, and the cache of their dtype
// (pandas' compiled properties take the cache for a dict and what it holds for computed).
void masked_values_after(Ctx&, py::handle obj) {
    const std::string& who = name_of(obj);
    py::object data = py::getattr(obj, "_data", py::none()), mask = py::getattr(obj, "_mask", py::none());
    expect(is_ndarray(data) && is_ndarray(mask), who, "_mask", "the values or the mask are not arrays");
    const std::string kind = text_attr(data.attr("dtype"), "kind");
    const char* want = is_instance(obj, attr_cached("pandas.arrays", "BooleanArray"))    ? "b"
                       : is_instance(obj, attr_cached("pandas.arrays", "FloatingArray")) ? "f"
                                                                                         : "iu";
    expect(kind.size() == 1 && std::string(want).find(kind) != std::string::npos, who, "_data",
           "its dtype is " + py::str(data.attr("dtype")).cast<std::string>());
    expect(text_attr(mask.attr("dtype"), "kind") == "b", who, "_mask", "it does not hold booleans");
    expect(shape_of(data) == shape_of(mask), who, "_mask", "its shape differs from the values'");
    if (py::object cache = own_attr(obj, "_cache")) expect_cached(cache, who, {{"dtype", masked_dtype(obj, data)}});
}

// Sparse arrays: their attributes as a dict (the tuple of pandas before 0.24 gives an array its
// state outside the checks of arrays).
void sparse_state(Ctx&, py::handle obj, py::handle state) {
    expect(PyDict_Check(state.ptr()), name_of(obj), "state", "it is not a dict");
}

// Sparse arrays: one stored value per stored position, under a sparse dtype.
void sparse_after(Ctx&, py::handle obj) {
    const std::string& who = name_of(obj);
    py::object index = py::getattr(obj, "_sparse_index", py::none());
    py::object values = py::getattr(obj, "_sparse_values", py::none());
    expect(is_instance(index, attr_cached("pandas._libs.sparse", "SparseIndex")), who, "_sparse_index",
           "it is not a sparse index");
    const std::int64_t stored = shape_of_array(values, 1, who, "_sparse_values")[0];
    expect(stored == py::int_(index.attr("npoints")).cast<std::int64_t>(), who, "_sparse_values",
           "it does not hold one value per stored position");
    expect_dtype(py::getattr(obj, "_dtype", py::none()), "pandas", "SparseDtype", who);
}

// Interval arrays: as many right ends as left ends, in one dimension (an interval tree reads
// them in pairs), under an interval dtype.
void interval_after(Ctx&, py::handle obj) {
    const std::string& who = name_of(obj);
    py::object left = need_attr(obj, "_left", who), right = need_attr(obj, "_right", who);
    expect(array_like(left), who, "_left", "its ends are not arrays");
    expect(array_like(right), who, "_right", "its ends are not arrays");
    const std::vector<std::int64_t> lefts = shape_of(left), rights = shape_of(right);
    expect(lefts.size() == 1, who, "_left", "it is not one-dimensional");
    expect(rights == lefts, who, "_right",
           "it holds the shape " + shape_text(rights) + " of ends for " + shape_text(lefts) + " left ends");
    expect_dtype(need_attr(obj, "_dtype", who), "pandas", "IntervalDtype", who);
}

// --- dtypes -------------------------------------------------------------------------------------------

// The settings of a pandas dtype as its __setstate__ takes them: a dict, whose items it sets
// without the checks its constructor makes.
py::dict dtype_settings(py::handle obj, py::handle state) {
    expect(PyDict_Check(state.ptr()), name_of(obj), "state", "it is not a dict");
    return py::reinterpret_borrow<py::dict>(state);
}

// The settings of a dtype that sets whatever its state holds as its attributes: only `keys`, and
// the cache of its properties, of which pandas writes the class of its index and `cached`.
void only_settings(const py::dict& d, const std::string& who, std::initializer_list<const char*> keys, Cached cached) {
    for (auto item : d) {
        const std::string name = PyUnicode_Check(item.first.ptr()) ? item.first.cast<std::string>() : std::string();
        bool known = name == "_cache";
        for (const char* k : keys) known = known || name == k;
        expect(known, who, name.empty() ? "state" : name, "pandas writes no such setting of the dtype");
    }
    cached.emplace_back("index_class", py::reinterpret_borrow<py::object>(attr_cached("pandas", "Index")));
    expect_cached(item_of(d, "_cache"), who, cached);
}

// The nullable dtypes (Int64Dtype, BooleanDtype, ...), made empty: their state, when pandas
// writes one, is the cache of properties of the NumPy type of their class.
void masked_dtype_state(Ctx&, py::handle obj, py::handle state) {
    py::object numpy = attr_cached("numpy", "dtype")(obj.attr("type"));
    const std::string kind = text_attr(numpy, "kind");
    only_settings(dtype_settings(obj, state), name_of(obj), {},
                  {{"numpy_dtype", numpy}, {"kind", py::str(kind)}, {"itemsize", numpy.attr("itemsize")},
                   {"is_signed_integer", py::bool_(kind == "i")}, {"is_unsigned_integer", py::bool_(kind == "u")}});
}

bool one_of(py::handle value, std::initializer_list<const char*> texts) {
    if (!value || !PyUnicode_Check(value.ptr())) return false;
    const std::string v = value.cast<std::string>();
    for (const char* t : texts)
        if (v == t) return true;
    return false;
}

bool numpy_dtype(py::handle o) { return o && py::isinstance<py::dtype>(o); }

void categorical_dtype_state(Ctx&, py::handle obj, py::handle state) {
    const std::string& who = name_of(obj);
    py::dict d = dtype_settings(obj, state);
    py::object categories = item_of(d, "categories"), ordered = item_of(d, "ordered");
    expect(!categories || categories.is_none() || is_instance(categories, attr_cached("pandas", "Index")), who,
           "categories", "they are not an index");
    expect(!ordered || ordered.is_none() || PyBool_Check(ordered.ptr()), who, "ordered", "it is not a bool");
}

void datetime_tz_dtype_state(Ctx&, py::handle obj, py::handle state) {
    const std::string& who = name_of(obj);
    py::dict d = dtype_settings(obj, state);
    expect(one_of(item_of(d, "unit"), {"s", "ms", "us", "ns"}), who, "unit", "it is not s, ms, us or ns");
    py::object tz = item_of(d, "tz");
    expect(tz && is_instance(tz, attr_cached("datetime", "tzinfo")), who, "tz", "it is not a time zone");
}

void interval_dtype_state(Ctx&, py::handle obj, py::handle state) {
    const std::string& who = name_of(obj);
    py::dict d = dtype_settings(obj, state);
    py::object subtype = item_of(d, "subtype"), closed = item_of(d, "closed");
    expect(!subtype || subtype.is_none() || numpy_dtype(subtype), who, "subtype", "it is not a NumPy dtype");
    expect(!closed || closed.is_none() || one_of(closed, {"left", "right", "both", "neither"}), who, "closed",
           "it is not left, right, both or neither");
}

// SparseDtype (whose __setstate__ takes its NumPy dtype and fill value alone) and NumpyEADtype:
// the NumPy dtype they wrap.
void numpy_dtype_state(Ctx&, py::handle obj, py::handle state) {
    py::dict d = dtype_settings(obj, state);
    expect(numpy_dtype(item_of(d, "_dtype")), name_of(obj), "_dtype", "it is not a NumPy dtype");
    if (is_instance(obj, attr_cached("pandas.core.dtypes.dtypes", "NumpyEADtype")))
        only_settings(d, name_of(obj), {"_dtype"}, {});
}

// StringDtype as pandas before 2.3 writes it: the storage alone.
void string_dtype_state(Ctx&, py::handle obj, py::handle state) {
    py::dict d = dtype_settings(obj, state);
    expect(one_of(item_of(d, "storage"), {"python", "pyarrow", "pyarrow_numpy"}), name_of(obj), "storage",
           "it is not one of pandas' storages of text");
    only_settings(d, name_of(obj), {"storage"}, {});
}

// --- scalars, offsets and time zones ---------------------------------------------------------------

// _unpickle_timestamp(value, freq, tz[, reso]) and _timedelta_unpickle(value, reso): a count in
// one of the units pandas works in (NumPy's codes 7 to 10, seconds to nanoseconds), and a time
// zone.
void time_scalar_arguments(Ctx&, py::handle callee, const py::tuple& args) {
    const std::string& who = type_name(callee);
    const bool timestamp = text_attr(callee, "__name__") == "_unpickle_timestamp";
    expect_args(timestamp ? arity(args) == 3 || arity(args) == 4 : arity(args) == 2, callee,
                timestamp ? "(value, freq, tz, reso)" : "(value, reso)");
    int_of(args[0], who, "value");
    if (timestamp)
        expect(args[2].is_none() || is_instance(args[2], attr_cached("datetime", "tzinfo")), who, "tz",
               "it is not a time zone");
    if (timestamp && arity(args) == 3) return;
    const std::int64_t reso = int_of(args[arity(args) - 1], who, "reso");
    expect(reso >= 7 && reso <= 10, who, "reso", "it is " + std::to_string(reso) + ", not seconds to nanoseconds");
}

// QuarterEnd(n, normalize, startingMonth) and its kind: the month is one of the year's.
void quarter_arguments(Ctx&, py::handle callee, const py::tuple& args) {
    const std::string& who = type_name(callee);
    expect_args(arity(args) <= 3, callee, "(n, normalize, startingMonth)");
    if (arity(args) < 3 || args[2].is_none()) return;
    const std::int64_t month = int_of(args[2], who, "startingMonth");
    expect(month >= 1 && month <= 12, who, "startingMonth", "it is " + std::to_string(month) + ", not a month");
}

// pytz's _p(zone[, utcoffset, dstoffset, tzname]): a zone of pytz's database, in one of its
// states (offsets in seconds within a day), which pytz keeps for the rest of the process.
void pytz_arguments(Ctx&, py::handle callee, const py::tuple& args) {
    const std::string& who = type_name(callee);
    expect_args(arity(args) == 1 || arity(args) == 4, callee, "(zone, utcoffset, dstoffset, tzname)");
    expect(PyUnicode_Check(args[0].ptr()), who, "zone", "it is not text");
    for (std::size_t i = 1; i < 3 && i < arity(args); ++i) {
        if (args[i].is_none()) continue;
        const std::int64_t seconds = int_of(args[i], who, "utcoffset");
        expect(seconds > -86400 && seconds < 86400, who, "utcoffset", "it is not an offset within a day");
    }
    if (arity(args) == 4)
        expect(args[3].is_none() || (PyUnicode_Check(args[3].ptr()) && py::len(args[3]) <= 64), who, "tzname",
               "it is not a short text");
}

constexpr const char* INDEX_CLASS = "made only through _new_Index and its kind, whose arguments are checked";
constexpr const char* OFFSET = "a date offset: its constructor checks its count and settings";

const Listed pandas[] = {
    {.names = "pandas.core.frame:DataFrame pandas:DataFrame", .roles = MADE, .after = frame_after},
    {.names = "pandas.core.series:Series pandas:Series", .roles = MADE, .after = frame_after},
    {.names = "pandas.core.internals.managers:BlockManager", .roles = CALLED, .args = block_manager_arguments},
    {.names = "pandas.core.internals.managers:SingleBlockManager", .roles = MADE, .state = manager_state},
    {.names = "pandas._libs.internals:_unpickle_block", .roles = CALLED, .args = block_arguments},
    {.names = "pandas.core.indexes.base:_new_Index", .roles = CALLED, .args = index_arguments},
    {.names = "pandas.core.indexes.datetimes:_new_DatetimeIndex", .roles = CALLED, .args = index_arguments},
    {.names = "pandas.core.indexes.timedeltas:_new_TimedeltaIndex", .roles = CALLED, .args = index_arguments},
    {.names = "pandas.core.indexes.period:_new_PeriodIndex", .roles = CALLED, .args = index_arguments},
    {.names = "pandas.core.indexes.interval:_new_IntervalIndex", .roles = CALLED, .args = index_arguments},
    {.names = "pandas.core.indexes.base:Index pandas:Index", .roles = PASSED, .reason = INDEX_CLASS},
    {.names = "pandas.core.indexes.range:RangeIndex pandas:RangeIndex", .roles = PASSED, .reason = INDEX_CLASS},
    {.names = "pandas.core.indexes.datetimes:DatetimeIndex pandas:DatetimeIndex", .roles = PASSED, .reason = INDEX_CLASS},
    {.names = "pandas.core.indexes.timedeltas:TimedeltaIndex pandas:TimedeltaIndex", .roles = PASSED,
     .reason = INDEX_CLASS},
    {.names = "pandas.core.indexes.period:PeriodIndex pandas:PeriodIndex", .roles = PASSED, .reason = INDEX_CLASS},
    {.names = "pandas.core.indexes.category:CategoricalIndex pandas:CategoricalIndex", .roles = PASSED,
     .reason = INDEX_CLASS},
    {.names = "pandas.core.indexes.interval:IntervalIndex pandas:IntervalIndex", .roles = PASSED, .reason = INDEX_CLASS},
    {.names = "pandas.core.indexes.multi:MultiIndex pandas:MultiIndex", .roles = PASSED, .reason = INDEX_CLASS},
    {.names = "pandas._libs.arrays:__pyx_unpickle_NDArrayBacked", .roles = CALLED | STATE | NEEDS_STATE,
     .args = pyx_arguments},
    {.names = "pandas.core.arrays.categorical:Categorical pandas:Categorical pandas.arrays:Categorical",
     .roles = PASSED, .state = backed_state, .after = categorical_after},
    {.names = "pandas.core.arrays.datetimes:DatetimeArray pandas.arrays:DatetimeArray", .roles = PASSED,
     .state = backed_state, .after = datetimelike_after},
    {.names = "pandas.core.arrays.timedeltas:TimedeltaArray pandas.arrays:TimedeltaArray", .roles = PASSED,
     .state = backed_state, .after = datetimelike_after},
    {.names = "pandas.core.arrays.period:PeriodArray pandas.arrays:PeriodArray", .roles = PASSED, .state = backed_state,
     .after = period_after},
    {.names = "pandas.core.arrays.string_:StringArray pandas.arrays:StringArray", .roles = PASSED,
     .state = backed_state, .after = string_after},
    {.names = "pandas.core.arrays.numpy_:NumpyExtensionArray pandas.arrays:NumpyExtensionArray", .roles = PASSED,
     .state = backed_state, .after = numpy_array_after},
    {.names = "pandas.core.arrays.boolean:BooleanArray pandas.arrays:BooleanArray", .roles = MADE,
     .after = masked_values_after},
    {.names = "pandas.core.arrays.integer:IntegerArray pandas.arrays:IntegerArray", .roles = MADE,
     .after = masked_values_after},
    {.names = "pandas.core.arrays.floating:FloatingArray pandas.arrays:FloatingArray", .roles = MADE,
     .after = masked_values_after},
    {.names = "pandas.core.arrays.sparse.array:SparseArray pandas.arrays:SparseArray", .roles = MADE,
     .state = sparse_state, .after = sparse_after},
    {.names = "pandas._libs.sparse:IntIndex", .roles = CALLED, .args = sparse_index_arguments},
    {.names = "pandas._libs.sparse:BlockIndex", .roles = CALLED, .args = sparse_index_arguments},
    {.names = "pandas._libs.interval:__pyx_unpickle_IntervalMixin", .roles = CALLED | STATE | NEEDS_STATE,
     .args = pyx_arguments},
    {.names = "pandas.core.arrays.interval:IntervalArray pandas.arrays:IntervalArray", .roles = PASSED,
     .after = interval_after},
    {.names = "pandas._libs.interval:Interval pandas:Interval", .roles = CALLED,
     .reason = "its constructor checks its ends and which of them are closed"},
    {.names = "pandas.core.dtypes.dtypes:CategoricalDtype pandas:CategoricalDtype", .roles = MADE,
     .state = categorical_dtype_state},
    {.names = "pandas.core.dtypes.dtypes:DatetimeTZDtype pandas:DatetimeTZDtype", .roles = MADE,
     .state = datetime_tz_dtype_state},
    {.names = "pandas.core.dtypes.dtypes:IntervalDtype pandas:IntervalDtype", .roles = MADE,
     .state = interval_dtype_state},
    {.names = "pandas.core.dtypes.dtypes:SparseDtype pandas:SparseDtype", .roles = MADE, .state = numpy_dtype_state},
    {.names = "pandas.core.dtypes.dtypes:NumpyEADtype", .roles = MADE, .state = numpy_dtype_state},
    {.names = "pandas.core.dtypes.dtypes:PeriodDtype pandas:PeriodDtype", .roles = CALLED,
     .reason = "made from its name, whose frequency its constructor checks"},
    {.names = "pandas.core.arrays.string_:StringDtype pandas:StringDtype", .roles = CALLED | MADE,
     .state = string_dtype_state},
    {.names = "pandas.core.arrays.boolean:BooleanDtype pandas:BooleanDtype", .roles = MADE, .state = masked_dtype_state},
    {.names = "pandas.core.arrays.integer:Int8Dtype pandas:Int8Dtype", .roles = MADE, .state = masked_dtype_state},
    {.names = "pandas.core.arrays.integer:Int16Dtype pandas:Int16Dtype", .roles = MADE, .state = masked_dtype_state},
    {.names = "pandas.core.arrays.integer:Int32Dtype pandas:Int32Dtype", .roles = MADE, .state = masked_dtype_state},
    {.names = "pandas.core.arrays.integer:Int64Dtype pandas:Int64Dtype", .roles = MADE, .state = masked_dtype_state},
    {.names = "pandas.core.arrays.integer:UInt8Dtype pandas:UInt8Dtype", .roles = MADE, .state = masked_dtype_state},
    {.names = "pandas.core.arrays.integer:UInt16Dtype pandas:UInt16Dtype", .roles = MADE, .state = masked_dtype_state},
    {.names = "pandas.core.arrays.integer:UInt32Dtype pandas:UInt32Dtype", .roles = MADE, .state = masked_dtype_state},
    {.names = "pandas.core.arrays.integer:UInt64Dtype pandas:UInt64Dtype", .roles = MADE, .state = masked_dtype_state},
    {.names = "pandas.core.arrays.floating:Float32Dtype pandas:Float32Dtype", .roles = MADE,
     .state = masked_dtype_state},
    {.names = "pandas.core.arrays.floating:Float64Dtype pandas:Float64Dtype", .roles = MADE,
     .state = masked_dtype_state},
    {.names = "pandas._libs.tslibs.timestamps:_unpickle_timestamp", .roles = CALLED, .args = time_scalar_arguments},
    {.names = "pandas._libs.tslibs.timedeltas:_timedelta_unpickle", .roles = CALLED, .args = time_scalar_arguments},
    {.names = "pandas._libs.tslibs.period:Period pandas:Period", .roles = CALLED,
     .reason = "made from its ordinal and frequency, which its constructor checks"},
    {.names = "pandas._libs.tslibs.nattype:_nat_unpickle pandas._libs.tslibs.nattype:__nat_unpickle", .roles = CALLED,
     .reason = "gives the one shared missing date"},
    {.names = "pandas._libs.missing:NA pandas:NA", .roles = PASSED, .reason = "the one shared missing value"},
    {.names = "pandas._libs.tslibs.offsets:Day", .roles = CALLED, .reason = OFFSET},
    {.names = "pandas._libs.tslibs.offsets:Hour", .roles = CALLED, .reason = OFFSET},
    {.names = "pandas._libs.tslibs.offsets:Minute", .roles = CALLED, .reason = OFFSET},
    {.names = "pandas._libs.tslibs.offsets:Second", .roles = CALLED, .reason = OFFSET},
    {.names = "pandas._libs.tslibs.offsets:Milli", .roles = CALLED, .reason = OFFSET},
    {.names = "pandas._libs.tslibs.offsets:Micro", .roles = CALLED, .reason = OFFSET},
    {.names = "pandas._libs.tslibs.offsets:Nano", .roles = CALLED, .reason = OFFSET},
    {.names = "pandas._libs.tslibs.offsets:Week", .roles = CALLED, .reason = OFFSET},
    {.names = "pandas._libs.tslibs.offsets:BusinessDay", .roles = CALLED, .reason = OFFSET},
    {.names = "pandas._libs.tslibs.offsets:MonthEnd", .roles = CALLED, .reason = OFFSET},
    {.names = "pandas._libs.tslibs.offsets:MonthBegin", .roles = CALLED, .reason = OFFSET},
    {.names = "pandas._libs.tslibs.offsets:QuarterEnd", .roles = CALLED, .args = quarter_arguments},
    {.names = "pandas._libs.tslibs.offsets:QuarterBegin", .roles = CALLED, .args = quarter_arguments},
    {.names = "pandas._libs.tslibs.offsets:BQuarterEnd", .roles = CALLED, .args = quarter_arguments},
    {.names = "pandas._libs.tslibs.offsets:BQuarterBegin", .roles = CALLED, .args = quarter_arguments},
    {.names = "pandas._libs.tslibs.offsets:YearEnd", .roles = CALLED, .reason = OFFSET},
    {.names = "pandas._libs.tslibs.offsets:YearBegin", .roles = CALLED, .reason = OFFSET},
    {.names = "pandas._libs.tslibs.offsets:BYearEnd", .roles = CALLED, .reason = OFFSET},
    {.names = "pandas._libs.tslibs.offsets:BYearBegin", .roles = CALLED, .reason = OFFSET},
    {.names = "pandas._libs.tslibs.offsets:BusinessMonthEnd", .roles = CALLED, .reason = OFFSET},
    {.names = "pandas._libs.tslibs.offsets:BusinessMonthBegin", .roles = CALLED, .reason = OFFSET},
    {.names = "pandas._libs.tslibs.offsets:SemiMonthEnd", .roles = CALLED, .reason = OFFSET},
    {.names = "pandas._libs.tslibs.offsets:SemiMonthBegin", .roles = CALLED, .reason = OFFSET},
    {.names = "pandas._libs.tslibs.offsets:WeekOfMonth", .roles = CALLED, .reason = OFFSET},
    {.names = "pandas._libs.tslibs.offsets:LastWeekOfMonth", .roles = CALLED, .reason = OFFSET},
    // pandas before 3 keeps named time zones as pytz's
    {.names = "pytz:_p", .roles = CALLED, .args = pytz_arguments},
    {.names = "pytz:_UTC", .roles = CALLED, .reason = "gives pytz's one shared UTC"},
    {.names = "pytz:FixedOffset", .roles = CALLED,
     .reason = "refuses offsets of a day or more; pytz keeps one per offset"},
};

}  // namespace

std::span<const Listed> pandas_list() { return pandas; }

}  // namespace qv::stored
