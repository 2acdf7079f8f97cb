// pandas' part of the list: frames and series with their block managers, indexes, the
// extension arrays and dtypes their columns hold, and the scalars of dates and intervals.
#include "quelvo_core/db/loaded_state.h"
#include "quelvo_core/db/stored_list.h"

#include <limits>

namespace qv::stored {

namespace {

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
        py::object r = builtins().attr("range")(start, stop, step);
        c.take(as_int(py::int_(r.attr("__len__")())).value_or(-1), who, "stop");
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
void backed_after(Ctx& c, py::handle obj) {
    const std::string who = name_of(obj);
    py::object values = py::getattr(obj, "_ndarray", py::none());
    expect(is_ndarray(values), who, "_ndarray", "it is not an array");
    if (is_instance(obj, attr_cached("pandas", "Categorical"))) {
        auto categories = static_cast<std::int64_t>(py::len(obj.attr("dtype").attr("categories")));
        if (c.seen(values, 1, categories)) return;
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

// Interval arrays: as many right ends as left ends (an interval tree reads them in pairs).
void interval_after(Ctx&, py::handle obj) {
    const std::string who = name_of(obj);
    py::object left = own_attr(obj, "_left"), right = own_attr(obj, "_right");
    expect(left && right && array_like(left) && array_like(right), who, "_left", "its ends are not arrays");
    expect(py::len(left) == py::len(right), who, "_right",
           "it holds " + std::to_string(py::len(right)) + " ends for " + std::to_string(py::len(left)) + " left ends");
}

constexpr const char* INDEX_CLASS = "made only through _new_Index and its kind, whose arguments are checked";
constexpr const char* DTYPE = "holds settings that pandas checks when it makes the dtype";
constexpr const char* SCALAR = "pandas checks the value, unit and time zone it is given";
constexpr const char* OFFSET = "a date offset: its constructor checks its count and settings";
constexpr std::uint32_t EMPTY = CLASS | ARG | GUARDED;  // made empty, given no state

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
    {.names = "pandas.core.indexes.multi:MultiIndex pandas:MultiIndex", .roles = PASSED,
     .reason = "made only through _new_Index, whose MultiIndex checks that its codes name levels"},
    {.names = "pandas._libs.arrays:__pyx_unpickle_NDArrayBacked", .roles = CALLED | STATE | NEEDS_STATE,
     .args = pyx_arguments},
    {.names = "pandas.core.arrays.categorical:Categorical pandas:Categorical pandas.arrays:Categorical",
     .roles = PASSED, .after = backed_after},
    {.names = "pandas.core.arrays.datetimes:DatetimeArray pandas.arrays:DatetimeArray", .roles = PASSED,
     .after = backed_after},
    {.names = "pandas.core.arrays.timedeltas:TimedeltaArray pandas.arrays:TimedeltaArray", .roles = PASSED,
     .after = backed_after},
    {.names = "pandas.core.arrays.period:PeriodArray pandas.arrays:PeriodArray", .roles = PASSED, .after = backed_after},
    {.names = "pandas.core.arrays.string_:StringArray pandas.arrays:StringArray", .roles = PASSED,
     .reason = "holds an array of texts and missing values; pandas raises on anything else it finds in it"},
    {.names = "pandas.core.arrays.numpy_:NumpyExtensionArray pandas.arrays:NumpyExtensionArray", .roles = PASSED,
     .reason = "wraps one NumPy array, checked as an array, and reads it through NumPy"},
    {.names = "pandas.core.arrays.boolean:BooleanArray pandas.arrays:BooleanArray", .roles = MADE,
     .after = masked_values_after},
    {.names = "pandas.core.arrays.integer:IntegerArray pandas.arrays:IntegerArray", .roles = MADE,
     .after = masked_values_after},
    {.names = "pandas.core.arrays.floating:FloatingArray pandas.arrays:FloatingArray", .roles = MADE,
     .after = masked_values_after},
    {.names = "pandas.core.arrays.sparse.array:SparseArray pandas.arrays:SparseArray", .roles = MADE,
     .after = sparse_after},
    {.names = "pandas._libs.sparse:IntIndex", .roles = CALLED, .args = sparse_index_arguments},
    {.names = "pandas._libs.sparse:BlockIndex", .roles = CALLED, .args = sparse_index_arguments},
    {.names = "pandas._libs.interval:__pyx_unpickle_IntervalMixin", .roles = CALLED | STATE | NEEDS_STATE,
     .args = pyx_arguments},
    {.names = "pandas.core.arrays.interval:IntervalArray pandas.arrays:IntervalArray", .roles = PASSED,
     .after = interval_after},
    {.names = "pandas._libs.interval:Interval pandas:Interval", .roles = CALLED,
     .reason = "its constructor checks its ends and which of them are closed"},
    {.names = "pandas.core.dtypes.dtypes:CategoricalDtype pandas:CategoricalDtype", .roles = MADE, .reason = DTYPE},
    {.names = "pandas.core.dtypes.dtypes:DatetimeTZDtype pandas:DatetimeTZDtype", .roles = MADE, .reason = DTYPE},
    {.names = "pandas.core.dtypes.dtypes:IntervalDtype pandas:IntervalDtype", .roles = MADE, .reason = DTYPE},
    {.names = "pandas.core.dtypes.dtypes:SparseDtype pandas:SparseDtype", .roles = MADE, .reason = DTYPE},
    {.names = "pandas.core.dtypes.dtypes:PeriodDtype pandas:PeriodDtype", .roles = CALLED, .reason = DTYPE},
    {.names = "pandas.core.arrays.string_:StringDtype pandas:StringDtype", .roles = CALLED | MADE, .reason = DTYPE},
    {.names = "pandas.core.arrays.boolean:BooleanDtype pandas:BooleanDtype", .roles = EMPTY, .reason = DTYPE},
    {.names = "pandas.core.arrays.integer:Int8Dtype pandas:Int8Dtype", .roles = EMPTY, .reason = DTYPE},
    {.names = "pandas.core.arrays.integer:Int16Dtype pandas:Int16Dtype", .roles = EMPTY, .reason = DTYPE},
    {.names = "pandas.core.arrays.integer:Int32Dtype pandas:Int32Dtype", .roles = EMPTY, .reason = DTYPE},
    {.names = "pandas.core.arrays.integer:Int64Dtype pandas:Int64Dtype", .roles = EMPTY, .reason = DTYPE},
    {.names = "pandas.core.arrays.integer:UInt8Dtype pandas:UInt8Dtype", .roles = EMPTY, .reason = DTYPE},
    {.names = "pandas.core.arrays.integer:UInt16Dtype pandas:UInt16Dtype", .roles = EMPTY, .reason = DTYPE},
    {.names = "pandas.core.arrays.integer:UInt32Dtype pandas:UInt32Dtype", .roles = EMPTY, .reason = DTYPE},
    {.names = "pandas.core.arrays.integer:UInt64Dtype pandas:UInt64Dtype", .roles = EMPTY, .reason = DTYPE},
    {.names = "pandas.core.arrays.floating:Float32Dtype pandas:Float32Dtype", .roles = EMPTY, .reason = DTYPE},
    {.names = "pandas.core.arrays.floating:Float64Dtype pandas:Float64Dtype", .roles = EMPTY, .reason = DTYPE},
    {.names = "pandas._libs.tslibs.timestamps:_unpickle_timestamp", .roles = CALLED, .reason = SCALAR},
    {.names = "pandas._libs.tslibs.timedeltas:_timedelta_unpickle", .roles = CALLED, .reason = SCALAR},
    {.names = "pandas._libs.tslibs.period:Period pandas:Period", .roles = CALLED, .reason = SCALAR},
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
    {.names = "pandas._libs.tslibs.offsets:QuarterEnd", .roles = CALLED, .reason = OFFSET},
    {.names = "pandas._libs.tslibs.offsets:QuarterBegin", .roles = CALLED, .reason = OFFSET},
    {.names = "pandas._libs.tslibs.offsets:YearEnd", .roles = CALLED, .reason = OFFSET},
    {.names = "pandas._libs.tslibs.offsets:YearBegin", .roles = CALLED, .reason = OFFSET},
};

}  // namespace

std::span<const Listed> pandas_list() { return pandas; }

}  // namespace qv::stored
