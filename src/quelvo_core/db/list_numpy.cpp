// NumPy's part of the list: arrays and their dtypes, masked arrays, scalars, and the random
// generators with their bit generators and seed sequences.
#include "quelvo_core/db/loaded_state.h"
#include "quelvo_core/db/stored_list.h"

#include <algorithm>
#include <limits>

namespace qv::stored {

namespace {

py::tuple as_tuple(py::handle o) { return py::reinterpret_borrow<py::tuple>(o); }

std::vector<std::int64_t> dims_of(py::handle shape, const std::string& who, const std::string& field) {
    if (!PyTuple_Check(shape.ptr())) inconsistent(who, field, "it is not a tuple");
    py::tuple t = as_tuple(shape);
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
            if (as_int(d) == std::optional<std::int64_t>(0)) empty = true;
    bool byte_code = (PyBytes_Check(dtype.ptr()) && py::reinterpret_borrow<py::bytes>(dtype).cast<std::string>() == "b") ||
                     (PyUnicode_Check(dtype.ptr()) && py::reinterpret_borrow<py::str>(dtype).cast<std::string>() == "b");
    expect_args(empty && byte_code, callee, "an empty shape and the type code 'b'");
}

// _reconstruct(subtype, shape, type code)
void reconstruct_arguments(Ctx&, py::handle callee, const py::tuple& args) {
    expect_args(arity(args) == 3 && PyType_Check(args[0].ptr()), callee, "(class, shape, type code)");
    empty_array_form(callee, args[1], args[2]);
}

bool subclass_of(py::handle cls, py::handle base) {
    return PyType_Check(cls.ptr()) && PyObject_IsSubclass(cls.ptr(), base.ptr()) == 1;
}

// _mareconstruct(subtype, base class, shape, type code): a masked array over an array
void mareconstruct_arguments(Ctx&, py::handle callee, const py::tuple& args) {
    expect_args(arity(args) == 4 && subclass_of(args[0], attr_cached("numpy.ma", "MaskedArray")) &&
                    subclass_of(args[1], attr_cached("numpy", "ndarray")),
                callee, "(a masked array class, an array class, shape, type code)");
    empty_array_form(callee, args[2], args[3]);
}

// dtype(type code, align, copy): a new dtype of a short type code; its state follows.
void dtype_arguments(Ctx&, py::handle callee, const py::tuple& args) {
    bool ok = arity(args) == 3 && PyUnicode_Check(args[0].ptr()) && py::len(args[0]) <= 64 && truthy(args[2]);
    expect_args(ok, callee, "(type code, align, copy) that makes a new dtype");
}

// scalar(dtype[, bytes]): one element of the dtype, copied from bytes that NumPy checks to hold
// a whole element, and refused for dtypes that hold references. Its size counts at every call:
// a pickle may hand one dtype and one buffer to any number of them.
void scalar_arguments(Ctx& c, py::handle callee, const py::tuple& args) {
    const std::string& who = type_name(callee);
    expect((arity(args) == 1 || arity(args) == 2) && py::isinstance<py::dtype>(args[0]), who, "dtype",
           "it is not a dtype");
    c.take(py::reinterpret_borrow<py::dtype>(args[0]).itemsize(), who, "dtype");
}

// NumPy's lists nest no deeper than the dimensions of an array.
constexpr int MAX_DIMENSIONS = 64;

// The elements that NumPy makes of nested lists (and tuples) and the widest of them in bytes:
// NumPy gives every element the size of the widest (a text of n characters takes 4n bytes).
// The items of every list count against the budget as they are met, so that lists that the
// pickle shares among many places count at each (as NumPy copies them).
struct Nested {
    std::int64_t elements = 0, widest = 8;
};

void nested_elements(Ctx& c, py::handle o, Nested& n, int depth, const std::string& who) {
    if (PyList_Check(o.ptr()) || PyTuple_Check(o.ptr())) {
        expect(depth < MAX_DIMENSIONS, who, "a", "its lists nest deeper than the dimensions of an array");
        c.take(static_cast<std::int64_t>(PySequence_Fast_GET_SIZE(o.ptr())), who, "a");
        for (py::handle item : o) nested_elements(c, item, n, depth + 1, who);
        return;
    }
    ++n.elements;
    if (PyUnicode_Check(o.ptr())) n.widest = std::max<std::int64_t>(n.widest, 4 * PyUnicode_GET_LENGTH(o.ptr()));
    if (PyBytes_Check(o.ptr())) n.widest = std::max<std::int64_t>(n.widest, PyBytes_GET_SIZE(o.ptr()));
}

// asarray(array) hands the array back; asarray(list) makes an array of its items.
void asarray_arguments(Ctx& c, py::handle callee, const py::tuple& args) {
    const std::string& who = type_name(callee);
    expect(arity(args) == 1 && (is_ndarray(args[0]) || PyList_Check(args[0].ptr())), who, "a",
           "it is not one array or list");
    if (!PyList_Check(args[0].ptr())) return;
    Nested n;
    nested_elements(c, args[0], n, 0, who);
    c.take(core::bounded_product({n.elements, n.widest}, std::numeric_limits<std::int64_t>::max()).value_or(-1), who,
           "a");
}

bool list_pickled(const py::dtype& dtype) { return (dtype.flags() & 0x02) != 0; }

// An array's state: (version, shape, dtype, is_fortran, data), or without the version. The
// data holds exactly the bytes of the shape's elements, or one list item per element.
void array_state(Ctx& c, const std::string& who, py::handle state) {
    if (!PyTuple_Check(state.ptr())) inconsistent(who, "state", "it is not a tuple");
    py::tuple s = as_tuple(state);
    std::size_t first = s.size() == 5 ? 1 : 0;
    if (s.size() != 5 && s.size() != 4) inconsistent(who, "state", "it has " + std::to_string(s.size()) + " items");
    std::vector<std::int64_t> dims = dims_of(s[first], who, "shape");
    if (!py::isinstance<py::dtype>(s[first + 1])) inconsistent(who, "dtype", "it is not a dtype");
    auto dtype = py::reinterpret_borrow<py::dtype>(s[first + 1]);
    py::handle data = s[first + 3];
    const std::int64_t itemsize = dtype.itemsize();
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
        // NumPy copies bytes that are not in the machine's order, which one memoised buffer may
        // be handed to any number of arrays to make it do
        c.take(length, who, "data");
    }
}

void ndarray_state(Ctx& c, py::handle obj, py::handle state) { array_state(c, name_of(obj), state); }

// MaskedArray: (version, shape, dtype, is_fortran, data, mask, fill value)
void masked_state(Ctx& c, py::handle obj, py::handle state) {
    const std::string& who = name_of(obj);
    if (!is_tuple_of(state, 7)) inconsistent(who, "state", "it is not a tuple of 7 items");
    py::tuple s = as_tuple(state);
    array_state(c, who, py::make_tuple(s[0], s[1], s[2], s[3], s[4]));
    py::object mask_dtype = attr_cached("numpy.ma", "make_mask_descr")(s[2]);
    array_state(c, who, py::make_tuple(s[0], s[1], mask_dtype, s[3], s[5]));
}

// A dtype's state: (version, byte order, subarray, names, fields, item size, alignment,
// flags[, metadata]). NumPy takes the item size and alignment of flexible kinds (bytes, text,
// void) as they are, -1 included, and ignores them for the others; the dates' unit comes in
// the metadata, without which NumPy reads a unit it never set. Fields must lie within the
// element, object references must own their bytes, and the flags that say where references
// are must be those of the fields.
void dtype_state(Ctx& c, py::handle obj, py::handle state) {
    const std::string& who = name_of(obj);
    if (!PyTuple_Check(state.ptr())) inconsistent(who, "state", "it is not a tuple");
    py::tuple s = as_tuple(state);
    if (s.size() != 8 && s.size() != 9) inconsistent(who, "state", "it has " + std::to_string(s.size()) + " items");
    std::string order = PyUnicode_Check(s[1].ptr()) ? s[1].cast<std::string>() : std::string();
    expect(order == "<" || order == ">" || order == "|" || order == "=", who, "byteorder", "it is no byte order");
    const std::int64_t current = py::int_(obj.attr(interned("itemsize"))).cast<std::int64_t>();
    std::int64_t itemsize = int_of(s[5], who, "elsize");
    std::int64_t alignment = int_of(s[6], who, "alignment");
    std::int64_t flags = int_of(s[7], who, "flags");
    const std::string kind = text_attr(obj, "kind");
    const bool flexible = kind == "V" || kind == "S" || kind == "U";
    if (itemsize == -1 && !flexible) itemsize = current;
    expect(itemsize >= 0 && (flexible || itemsize == current), who, "elsize",
           "it is " + std::to_string(itemsize) + " for elements of " + std::to_string(current) + " bytes");
    // the size of one element, which a scalar or an empty value of the dtype allocates
    c.take(itemsize, who, "elsize");
    expect((alignment == -1 && !flexible) || (alignment > 0 && alignment <= 64 && (alignment & (alignment - 1)) == 0),
           who, "alignment", "it is " + std::to_string(alignment));
    expect((kind != "M" && kind != "m") || (s.size() == 9 && is_tuple_of(s[8], 2)), who, "metadata",
           "it does not give the unit of its dates");
    // where object references are and how the elements pickle: refcount, list pickle, pointer, init
    // (references, list pickle, pointer, needs init); what a dtype of fields takes from them
    constexpr std::int64_t PLACEMENT = 0x0F, FROM_ITEMS = 0x0B;
    // and how its elements are read and written: through the Python API, through the kind's own
    // item functions (which NumPy calls without an array where it makes a scalar): as NumPy sets
    // them for the kind, for the base of a subarray, and for every dtype of fields
    constexpr std::int64_t NEEDS_PYAPI = 0x10;
    const std::int64_t made_flags = py::int_(obj.attr(interned("flags"))).cast<std::int64_t>();
    std::int64_t expected = made_flags & PLACEMENT, access = made_flags & ~PLACEMENT;
    py::handle subarray = s[2], names = s[3], fields = s[4];
    if (!subarray.is_none()) {
        if (!is_tuple_of(subarray, 2)) inconsistent(who, "subarray", "it is not a (dtype, shape) pair");
        py::tuple sub = as_tuple(subarray);
        expect(py::isinstance<py::dtype>(sub[0]), who, "subarray", "its base is not a dtype");
        std::vector<std::int64_t> dims = dims_of(sub[1], who, "subarray");
        auto count = core::bounded_product(dims, c.budget.left());
        if (!count) c.take(-1, who, "subarray");
        auto bytes = core::bounded_product({*count, py::reinterpret_borrow<py::dtype>(sub[0]).itemsize()},
                                           std::numeric_limits<std::int64_t>::max());
        expect(bytes && *bytes == itemsize, who, "subarray",
               "its elements take " + std::to_string(bytes.value_or(-1)) + " bytes of " + std::to_string(itemsize));
        c.take(*count, who, "subarray");
        const std::int64_t base_flags = py::int_(sub[0].attr(interned("flags"))).cast<std::int64_t>();
        expected = base_flags & FROM_ITEMS;
        access = base_flags & ~PLACEMENT;
    }
    if (!names.is_none() || !fields.is_none()) {
        if (!PyTuple_Check(names.ptr()) || !PyDict_Check(fields.ptr()))
            inconsistent(who, "fields", "its names are not a tuple or its fields not a dict");
        py::dict f = py::reinterpret_borrow<py::dict>(fields);
        std::vector<core::FieldSpan> spans;
        expected = 0;
        access = NEEDS_PYAPI;
        for (auto item : f) {
            std::string name = py::str(item.first).cast<std::string>();
            if (!PyTuple_Check(item.second.ptr()) || PyTuple_GET_SIZE(item.second.ptr()) < 2)
                inconsistent(who, "fields", "the field '" + name + "' is not a (dtype, offset) pair");
            py::tuple spec = as_tuple(item.second);
            if (!py::isinstance<py::dtype>(spec[0]))
                inconsistent(who, "fields", "the field '" + name + "' has no dtype");
            std::int64_t field_flags = py::int_(spec[0].attr(interned("flags"))).cast<std::int64_t>();
            expected |= field_flags & FROM_ITEMS;
            spans.push_back(core::FieldSpan{name, int_of(spec[1], who, "fields"),
                                            py::int_(spec[0].attr(interned("itemsize"))).cast<std::int64_t>(),
                                            (field_flags & 0x01) != 0});
        }
        for (py::handle n : as_tuple(names)) {
            expect(PyUnicode_Check(n.ptr()), who, "names", "a name is not text");
            expect(f.contains(n), who, "names", "the name '" + py::str(n).cast<std::string>() + "' has no field");
        }
        expect_empty(core::check_fields(spans, itemsize), who, "fields");
    }
    expect((flags & PLACEMENT) == expected, who, "flags",
           "they say " + std::to_string(flags & PLACEMENT) + " where its fields say " + std::to_string(expected));
    expect((flags & ~PLACEMENT) == access, who, "flags", [&] {
        return "they say " + std::to_string(flags & ~PLACEMENT) + " of how its elements are read where its kind says " +
               std::to_string(access);
    });
}

// --- random generators -------------------------------------------------------------------------------

// One of NumPy's bit generators.
bool bit_generator_class(py::handle o) {
    if (!PyType_Check(o.ptr())) return false;
    for (const char* name : {"MT19937", "PCG64", "PCG64DXSM", "Philox", "SFC64"})
        if (o.is(attr_cached("numpy.random", name))) return true;
    return false;
}

// The bit generator that a state goes to: the object itself, or the one that a RandomState or a
// Generator draws from. NumPy's state setters read positions in their buffers without checks,
// and they take the state for their own kind whenever its 'bit_generator' compares equal to their
// name, which objects other than that name may do: the state must name the kind as text.
py::object target_bit_generator(py::handle obj) {
    if (is_instance(obj, attr_cached("numpy.random", "BitGenerator"))) return py::reinterpret_borrow<py::object>(obj);
    return py::getattr(obj, "_bit_generator", py::none());
}

std::int64_t position_within(py::handle value, std::int64_t words, const std::string& who, const char* field) {
    const std::int64_t pos = value ? int_of(value, who, field) : -1;
    expect(pos >= 0 && pos <= words, who, field,
           "it is " + (value ? std::to_string(pos) : std::string("missing")) + ", not a position among " +
               std::to_string(words) + " words");
    return pos;
}

// The Mersenne Twister's key: 624 integer words (NumPy truncates others to integers word by
// word) from which draws progress.
void mt19937_fields(const std::string& who, py::handle key, py::handle pos) {
    expect(key && is_ndarray(key) && shape_of(key) == std::vector<std::int64_t>{624}, who, "key",
           "it does not hold 624 words");
    expect_empty(core::check_mt19937_key(ints_of(key, who, "key").view()), who, "key");
    position_within(pos, 624, who, "pos");
}

// PCG64's and PCG64DXSM's state: a 128-bit state and increment. Seeding always makes the
// increment odd, which gives its generator a full period; an even one admits states that
// step to themselves (0 with 0 among them), from which every draw that rejects a value loops
// for ever.
void pcg64_fields(const std::string& who, py::handle state) {
    expect(state && PyDict_Check(state.ptr()), who, "state", "it is not a dict");
    py::object inc = item_of(state, "inc");
    bool odd = inc && PyLong_Check(inc.ptr()) && !PyBool_Check(inc.ptr());
    if (odd) {
        py::object low = py::reinterpret_steal<py::object>(PyNumber_And(inc.ptr(), py::int_(1).ptr()));
        if (!low) throw py::error_already_set();
        odd = PyObject_IsTrue(low.ptr()) == 1;
    }
    expect(odd, who, "inc", "it is not an odd integer, as seeding makes it; with an even one draws may never progress");
}

// A state as the setter of the bit generator `kind` reads it: a dict for that kind, or for the
// Mersenne Twister the legacy ('MT19937', key, pos[, has_gauss, gauss]).
void bit_generator_value(const std::string& who, const std::string& kind, py::handle value) {
    if (PyTuple_Check(value.ptr()) || PyList_Check(value.ptr())) {
        py::sequence legacy = py::reinterpret_borrow<py::sequence>(value);
        const std::size_t n = py::len(legacy);
        expect(kind == "MT19937" && (n == 3 || n == 5) && PyUnicode_CheckExact(legacy[0].ptr()) &&
                   legacy[0].cast<std::string>() == "MT19937",
               who, "state", "it is not the legacy state of the Mersenne Twister that draws for it");
        mt19937_fields(who, legacy[1], legacy[2]);
        return;
    }
    expect(PyDict_Check(value.ptr()), who, "state", "it is not a dict");
    py::dict d = py::reinterpret_borrow<py::dict>(value);
    py::object named = item_of(d, "bit_generator");
    expect(named && PyUnicode_Check(named.ptr()) && named.cast<std::string>() == kind, who, "bit_generator",
           "it does not name its bit generator, " + kind + ", as text");
    if (kind == "MT19937") {
        py::object inner = item_of(d, "state");
        expect(inner && PyDict_Check(inner.ptr()), who, "state", "it is not a dict");
        py::dict s = py::reinterpret_borrow<py::dict>(inner);
        mt19937_fields(who, item_of(s, "key"), item_of(s, "pos"));
    }
    if (kind == "PCG64" || kind == "PCG64DXSM") pcg64_fields(who, item_of(d, "state"));
    // Philox draws from a counter that steps at every block, through a cipher that gives each
    // counter its own block: draws always progress
    if (kind == "Philox") position_within(item_of(d, "buffer_pos"), 4, who, "buffer_pos");
}

// What a bit generator, a RandomState or a Generator hands to the state setter of the bit
// generator it draws from: bit generators take (state, seed sequence) or the state alone,
// RandomState a state dict or the legacy tuple or list, Generator a state dict or nothing.
void random_state(Ctx&, py::handle obj, py::handle state) {
    const std::string& who = name_of(obj);
    py::object target = target_bit_generator(obj);
    std::string kind = text_attr(py::type::handle_of(target), "__name__");
    expect(bit_generator_class(py::type::handle_of(target)), who, "bit_generator",
           "it is not one of NumPy's bit generators");
    py::handle value = state;
    if (is_instance(obj, attr_cached("numpy.random", "BitGenerator")) && !PyDict_Check(state.ptr())) {
        expect(is_tuple_of(state, 2), who, "state", "it is not a (state, seed sequence) pair");
        value = PyTuple_GET_ITEM(state.ptr(), 0);
    }
    if (is_instance(obj, attr_cached("numpy.random", "Generator")) && value.is_none()) return;
    bit_generator_value(who, kind, value);
}

// A seed sequence draws its words from its entropy and spawn key whenever it spawns: integers,
// alone or in a flat list, tuple or integer array. NumPy splits each integer into words in time
// quadratic in its length, and mixes every word with every word of the pool.
constexpr std::int64_t SEED_INTEGER_BITS = 1 << 15;
constexpr std::int64_t SEED_POOL_WORDS = 1024;

std::int64_t seed_words(py::handle v, const std::string& who, const char* field, bool sequence) {
    if (PyLong_Check(v.ptr()) || is_instance(v, attr_cached("numpy", "integer"))) {
        py::int_ i = py::reinterpret_steal<py::int_>(PyNumber_Index(v.ptr()));
        if (!i) throw py::error_already_set();
        const int negative = PyObject_RichCompareBool(i.ptr(), py::int_(0).ptr(), Py_LT);
        if (negative < 0) throw py::error_already_set();
        expect(negative == 0, who, field, "it holds a negative integer");
        const auto bits = i.attr(interned("bit_length"))().cast<std::int64_t>();
        expect(bits <= SEED_INTEGER_BITS, who, field,
               "it holds an integer of " + std::to_string(bits) + " bits, more than a seed of " +
                   std::to_string(SEED_INTEGER_BITS) + " bits");
        return bits / 32 + 1;
    }
    if (sequence && (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()))) {
        std::int64_t words = 0;
        for (py::handle item : v) words += seed_words(item, who, field, false);
        return words;
    }
    if (sequence && is_ndarray(v)) {
        const std::string kind = text_attr(v.attr(interned("dtype")), "kind");
        expect(kind == "i" || kind == "u" || kind == "b", who, field, "its array does not hold integers");
        const auto size = py::int_(v.attr(interned("size"))).cast<std::int64_t>();
        return size * (py::int_(v.attr(interned("itemsize"))).cast<std::int64_t>() > 4 ? 2 : 1);
    }
    inconsistent(who, field, "it is not an integer nor a flat sequence of integers");
}

// A seed sequence's state: (entropy, n_children_spawned, pool, pool_size, spawn_key). The
// pool is read as pool_size words; spawning makes children of pool_size words from the
// entropy and spawn key.
void seed_sequence_state(Ctx& c, py::handle obj, py::handle state) {
    const std::string& who = name_of(obj);
    expect(is_tuple_of(state, 5), who, "state", "it is not a tuple of 5 items");
    py::tuple s = as_tuple(state);
    std::vector<std::int64_t> pool = shape_of_array(s[2], 1, who, "pool");
    const std::string pool_type = text_attr(s[2].attr(interned("dtype")), "str");
    expect(pool_type == "<u4" || pool_type == "=u4", who, "pool", "it does not hold 32-bit words");
    std::int64_t size = int_of(s[3], who, "pool_size");
    expect(size == pool[0], who, "pool_size", "it is " + std::to_string(size) + " for a pool of " + std::to_string(pool[0]) + " words");
    expect(size <= SEED_POOL_WORDS, who, "pool_size",
           "it is " + std::to_string(size) + ", more than the " + std::to_string(SEED_POOL_WORDS) +
               " words that NumPy mixes with one another");
    std::int64_t spawned = int_of(s[1], who, "n_children_spawned");
    expect(spawned >= 0, who, "n_children_spawned", "it is negative");
    expect(PyTuple_Check(s[4].ptr()), who, "spawn_key", "it is not a tuple");
    std::int64_t words = s[0].is_none() ? 0 : seed_words(s[0], who, "entropy", true);
    for (py::handle key : s[4]) words += seed_words(key, who, "spawn_key", false);
    c.take(words * size, who, "entropy");
}

// __bit_generator_ctor(name or class): one of NumPy's bit generators, made with no arguments.
void bit_generator_arguments(Ctx&, py::handle callee, const py::tuple& args) {
    bool ok = arity(args) <= 1 && (arity(args) == 0 || PyUnicode_Check(args[0].ptr()) || bit_generator_class(args[0]));
    expect_args(ok, callee, "the name or class of one of NumPy's bit generators");
}

// __generator_ctor and __randomstate_ctor (name or bit generator[, bit generator maker]):
// they call their second argument with the first, which must be NumPy's own maker.
void generator_arguments(Ctx&, py::handle callee, const py::tuple& args) {
    bool first = arity(args) == 0 || PyUnicode_Check(args[0].ptr()) ||
                 is_instance(args[0], attr_cached("numpy.random", "BitGenerator"));
    bool second = arity(args) < 2 || args[1].ptr() == attr_cached("numpy.random._pickle", "__bit_generator_ctor").ptr();
    expect_args(arity(args) <= 2 && first && second, callee,
                "a bit generator, or its name with NumPy's own maker of bit generators");
}

constexpr const char* SCALAR_TYPE = "a NumPy scalar type kept as a value (the kind of a dtype)";

const Listed numpy[] = {
    {.names = "numpy._core.multiarray:_reconstruct", .roles = CALLED | STATE | NEEDS_STATE,
     .args = reconstruct_arguments},
    {.names = "numpy:ndarray", .roles = PASSED, .state = ndarray_state},
    {.names = "numpy:matrix numpy.matrixlib.defmatrix:matrix", .roles = PASSED, .state = ndarray_state},
    {.names = "numpy._core.numeric:_frombuffer", .roles = CALLED,
     .reason = "NumPy's frombuffer checks the buffer's length against the dtype and refuses dtypes that hold "
               "references; reshape checks the shape"},
    {.names = "numpy._core.multiarray:scalar", .roles = CALLED, .args = scalar_arguments},
    {.names = "numpy:dtype", .roles = CALLED | STATE | NEEDS_STATE, .args = dtype_arguments, .state = dtype_state,
     .subclasses = true},
    {.names = "numpy._core._internal:_convert_to_stringdtype_kwargs", .roles = CALLED,
     .reason = "makes a text dtype from two settings, which its constructor checks"},
    {.names = "numpy:asarray", .roles = CALLED, .args = asarray_arguments},
    {.names = "numpy.ma.core:_mareconstruct", .roles = CALLED | STATE | NEEDS_STATE, .args = mareconstruct_arguments},
    {.names = "numpy.ma:MaskedArray numpy.ma.core:MaskedArray", .roles = PASSED, .state = masked_state},
    {.names = "numpy.ma.core:MaskedConstant", .roles = CALLED | SHARED,
     .reason = "calling it gives the one shared masked constant"},
    {.names = "numpy.random._pickle:__bit_generator_ctor", .roles = CALLED | STATE | NEEDS_STATE,
     .args = bit_generator_arguments},
    {.names = "numpy.random._pickle:__generator_ctor", .roles = CALLED | STATE, .args = generator_arguments},
    {.names = "numpy.random._pickle:__randomstate_ctor", .roles = CALLED | STATE | NEEDS_STATE,
     .args = generator_arguments},
    {.names = "numpy.random._mt19937:MT19937", .roles = PASSED, .state = random_state},
    {.names = "numpy.random._pcg64:PCG64", .roles = PASSED, .state = random_state},
    {.names = "numpy.random._pcg64:PCG64DXSM", .roles = PASSED, .state = random_state},
    {.names = "numpy.random._philox:Philox", .roles = PASSED, .state = random_state},
    {.names = "numpy.random._sfc64:SFC64", .roles = PASSED,
     .reason = "its setter copies four words into an array of four, which NumPy checks; one of them counts the "
               "draws, so no state comes back within 2**64 draws and draws always progress"},
    {.names = "numpy.random.mtrand:RandomState", .roles = GUARDED, .state = random_state},
    {.names = "numpy.random._generator:Generator", .roles = GUARDED, .state = random_state},
    {.names = "numpy.random.bit_generator:SeedSequence", .roles = PASSED, .state = seed_sequence_state},
    {.names = "numpy.random.bit_generator:__pyx_unpickle_SeedSequence", .roles = CALLED | STATE | NEEDS_STATE,
     .args = pyx_arguments},
    {.names = "numpy:float64", .roles = VALUE, .reason = SCALAR_TYPE},
    {.names = "numpy:float32", .roles = VALUE, .reason = SCALAR_TYPE},
    {.names = "numpy:float16", .roles = VALUE, .reason = SCALAR_TYPE},
    {.names = "numpy:longdouble", .roles = VALUE, .reason = SCALAR_TYPE},
    {.names = "numpy:complex64", .roles = VALUE, .reason = SCALAR_TYPE},
    {.names = "numpy:complex128", .roles = VALUE, .reason = SCALAR_TYPE},
    {.names = "numpy:int8", .roles = VALUE, .reason = SCALAR_TYPE},
    {.names = "numpy:int16", .roles = VALUE, .reason = SCALAR_TYPE},
    {.names = "numpy:int32", .roles = VALUE, .reason = SCALAR_TYPE},
    {.names = "numpy:int64", .roles = VALUE, .reason = SCALAR_TYPE},
    {.names = "numpy:uint8", .roles = VALUE, .reason = SCALAR_TYPE},
    {.names = "numpy:uint16", .roles = VALUE, .reason = SCALAR_TYPE},
    {.names = "numpy:uint32", .roles = VALUE, .reason = SCALAR_TYPE},
    {.names = "numpy:uint64", .roles = VALUE, .reason = SCALAR_TYPE},
    {.names = "numpy:longlong", .roles = VALUE, .reason = SCALAR_TYPE},
    {.names = "numpy:ulonglong", .roles = VALUE, .reason = SCALAR_TYPE},
    {.names = "numpy:clongdouble", .roles = VALUE, .reason = SCALAR_TYPE},
    {.names = "numpy:bool numpy:bool_", .roles = VALUE, .reason = SCALAR_TYPE},
    {.names = "numpy:str_", .roles = VALUE, .reason = SCALAR_TYPE},
    {.names = "numpy:bytes_", .roles = VALUE, .reason = SCALAR_TYPE},
    {.names = "numpy:object_", .roles = VALUE, .reason = SCALAR_TYPE},
    {.names = "numpy:datetime64", .roles = VALUE, .reason = SCALAR_TYPE},
    {.names = "numpy:timedelta64", .roles = VALUE, .reason = SCALAR_TYPE},
    {.names = "numpy:void", .roles = VALUE, .reason = SCALAR_TYPE},
};

}  // namespace

std::span<const Listed> numpy_list() { return numpy; }

}  // namespace qv::stored
