// The standard library's part of the list: built-in types, copyreg's helpers, partial
// objects and the few value types that pipelines hold. None of them is made from a bare size
// or a lazy iterable: containers come from what the pickle itself holds, and what a maker
// copies of its arguments counts against the row's budget at every call (a pickle may hand
// one value to any number of calls).
#include "quelvo_core/db/loaded_state.h"
#include "quelvo_core/db/stored_list.h"

#include <algorithm>
#include <cctype>
#include <limits>

namespace qv::stored {

namespace {

bool is_bytes_like(py::handle o) { return PyBytes_Check(o.ptr()) || PyByteArray_Check(o.ptr()); }
bool is_sequence_or_dict(py::handle o) { return is_list_or_tuple(o) || PyDict_Check(o.ptr()); }
bool is_dict(py::handle o) { return PyDict_Check(o.ptr()) != 0; }
bool is_text(py::handle o) { return PyUnicode_Check(o.ptr()) != 0; }

// What a value made from `o` copies of it: the items of a container, the characters of a text,
// the bytes of bytes or of an integer (nothing for a value of a fixed size). Makers count it
// against the row's budget at every call: a pickle may hand one memoised value to any number
// of calls.
std::int64_t copied(py::handle o) {
    if (PyLong_Check(o.ptr())) {
        const std::int64_t bits = py::reinterpret_borrow<py::int_>(o).attr("bit_length")().cast<std::int64_t>();
        return (bits + 7) / 8;
    }
    const bool sized = is_sequence_or_dict(o) || is_text(o) || is_bytes_like(o) || PyAnySet_Check(o.ptr());
    return sized ? static_cast<std::int64_t>(PyObject_Size(o.ptr())) : 0;
}

// A container made from a list, tuple or dict that the pickle holds (never from a range or
// another lazily sized iterable), whose items it copies.
template <bool (*Allowed)(py::handle), std::size_t MaxArgs>
void made_from(Ctx& c, py::handle callee, const py::tuple& args) {
    if (arity(args) == 0) return;
    const std::string& who = type_name(callee);
    expect(arity(args) <= MaxArgs, who, "arguments", [&] {
        return "there are " + std::to_string(arity(args)) + " of them, more than its pickles pass";
    });
    expect(Allowed(args[0]), who, "iterable", "it is not a list, tuple or dict that the pickle holds");
    c.take(copied(args[0]), who, "iterable");
}

// str(text), as copyreg makes a subclass of str: a copy of the text.
void text_arguments(Ctx& c, py::handle callee, const py::tuple& args) {
    if (arity(args) == 0) return;
    const std::string& who = type_name(callee);
    expect(arity(args) == 1 && is_text(args[0]), who, "object", "it is not a text that the pickle holds");
    c.take(copied(args[0]), who, "object");
}

// bytes and bytearray from bytes or from text in Latin-1 (as pickles of protocol 2 write
// them), never from a size nor through another codec.
void bytes_arguments(Ctx& c, py::handle callee, const py::tuple& args) {
    const std::string& who = type_name(callee);
    bool ok = arity(args) == 0 || (arity(args) == 1 && is_bytes_like(args[0])) ||
              (arity(args) == 2 && is_text(args[0]));
    expect(ok, who, "source", "it is not bytes, nor text with its encoding");
    if (arity(args) == 0) return;
    c.take(copied(args[0]), who, "source");
    if (arity(args) < 2) return;
    const std::string encoding = is_text(args[1]) ? args[1].cast<std::string>() : std::string();
    expect(encoding == "latin-1" || encoding == "latin1", who, "encoding", "it is not Latin-1");
}

// _codecs.encode(text, "latin1"), as protocol 2 writes bytes: a copy of the text as bytes.
void encode_arguments(Ctx& c, py::handle callee, const py::tuple& args) {
    if (arity(args) > 0) c.take(copied(args[0]), type_name(callee), "obj");
}

// The digits of an integer that Python turns to or from text by default (sys.int_info's
// default_max_str_digits): numbers made or split in time quadratic in their length stay
// within them.
constexpr std::size_t MAX_DIGITS = 4300;
constexpr std::int64_t MAX_BITS = 14300;  // 4300 decimal digits

bool short_integer(py::handle o) {
    if (PyBool_Check(o.ptr()) || !PyLong_Check(o.ptr())) return false;
    return py::reinterpret_borrow<py::int_>(o).attr("bit_length")().cast<std::int64_t>() <= MAX_BITS;
}

// The longest run of digits (or letters, digits of other bases) of a number's text, which
// int() turns into one integer: across a decimal point, which Fraction reads as one integer.
std::size_t longest_digits(const std::string& text) {
    std::size_t longest = 0, run = 0;
    for (char ch : text) {
        const bool digit = std::isalnum(static_cast<unsigned char>(ch)) != 0;
        if (digit) ++run;
        if (!digit && ch != '.' && ch != '_') run = 0;
        longest = std::max(longest, run);
    }
    return longest;
}

std::string text_of(py::handle o) {
    if (is_text(o)) return o.cast<std::string>();
    if (PyBytes_Check(o.ptr())) return py::reinterpret_borrow<py::bytes>(o).cast<std::string>();
    return std::string(PyByteArray_AS_STRING(o.ptr()), static_cast<std::size_t>(PyByteArray_GET_SIZE(o.ptr())));
}

std::string too_many_digits() {
    return "it is the text of a number of more than " + std::to_string(MAX_DIGITS) + " digits";
}

// A decimal number as Decimal writes itself: [sign] digits [. digits] [E [sign] digits], or
// Infinity, NaN or sNaN. Its exponent is kept, but turning the number into an integer
// expands it: it stays within the digits of an integer.
bool decimal_text(std::string t) {
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) t.erase(0, 1);
    for (const std::string special : {"Infinity", "NaN", "sNaN"})
        if (t.compare(0, special.size(), special) == 0)
            return t.size() - special.size() <= MAX_DIGITS &&
                   t.find_first_not_of("0123456789", special.size()) == std::string::npos;
    const std::size_t e = t.find_first_of("eE");
    const std::string mantissa = t.substr(0, e);
    if (mantissa.empty() || mantissa.size() > MAX_DIGITS + 1 ||
        mantissa.find_first_not_of("0123456789.") != std::string::npos ||
        std::count(mantissa.begin(), mantissa.end(), '.') > 1)
        return false;
    if (e == std::string::npos) return true;
    std::string exponent = t.substr(e + 1);
    const bool negative = !exponent.empty() && exponent[0] == '-';
    if (!exponent.empty() && (exponent[0] == '+' || negative)) exponent.erase(0, 1);
    if (exponent.empty() || exponent.size() > 18 || exponent.find_first_not_of("0123456789") != std::string::npos)
        return false;
    return negative || std::stoll(exponent) <= static_cast<long long>(MAX_DIGITS);
}

// Decimal(text): the text that Decimal's pickles hold, never a number of any size.
void decimal_arguments(Ctx& c, py::handle callee, const py::tuple& args) {
    expect(arity(args) == 1 && is_text(args[0]) && decimal_text(args[0].cast<std::string>()), type_name(callee),
           "value", "it is not the text of a number within " + std::to_string(MAX_DIGITS) + " digits");
    c.take(copied(args[0]), type_name(callee), "value");
}

// range(stop), range(start, stop[, step]) of integers: its length counts, as the containers
// and indexes made from it hold one item per number.
void range_arguments(Ctx& c, py::handle callee, const py::tuple& args) {
    const std::string& who = type_name(callee);
    expect(arity(args) >= 1 && arity(args) <= 3, who, "arguments",
           [&] { return "there are " + std::to_string(arity(args)) + " of them"; });
    static const char* const parts[] = {"start", "stop", "step"};
    for (std::size_t i = 0; i < arity(args); ++i)
        expect(as_int(args[i]).has_value(), who, arity(args) == 1 ? "stop" : parts[i],
               "it is not an integer within 64 bits");
    py::object r = builtins().attr("range")(*args);
    c.take(as_int(py::int_(r.attr("__len__")())).value_or(-1), who, "stop");
}

// Fraction(numerator, denominator) or its text without an exponent (which would make it
// raise ten to that power): integers within the digits of an integer, whose common divisor
// Fraction finds in time quadratic in their length.
void fraction_arguments(Ctx& c, py::handle callee, const py::tuple& args) {
    const std::string& who = type_name(callee);
    expect(arity(args) <= 2, who, "arguments", "there are more than two of them");
    for (std::size_t i = 0; i < arity(args); ++i) {
        py::handle a = args[i];
        const char* field = i == 0 ? "numerator" : "denominator";
        if (is_text(a)) {
            const std::string text = a.cast<std::string>();
            expect(text.find_first_of("eE") == std::string::npos, who, field, "its text has an exponent");
            expect(longest_digits(text) <= MAX_DIGITS, who, field, too_many_digits);
            c.take(copied(a), who, field);
            continue;
        }
        expect(short_integer(a), who, field, "it is not an integer within " + std::to_string(MAX_DIGITS) + " digits");
    }
}

// int from a number or its text within the digits of an integer, never from an object that
// makes one of any size; the subclass of int that copyreg makes copies its number.
void int_arguments(Ctx& c, py::handle callee, const py::tuple& args) {
    if (arity(args) == 0) return;
    const std::string& who = type_name(callee);
    py::handle v = args[0];
    expect(arity(args) <= 2, who, "arguments", "there are more than two of them");
    expect(PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr()) || is_text(v) || is_bytes_like(v), who, "value",
           "it is not a number or its text");
    if (is_text(v) || is_bytes_like(v)) expect(longest_digits(text_of(v)) <= MAX_DIGITS, who, "value", too_many_digits);
    c.take(copied(v), who, "value");
}

void defaultdict_arguments(Ctx& c, py::handle callee, const py::tuple& args) {
    const std::string& who = type_name(callee);
    expect(arity(args) <= 2, who, "arguments", "there are more than two of them");
    if (arity(args) < 2) return;
    expect(is_dict(args[1]), who, "mapping", "it is not a dict that the pickle holds");
    c.take(copied(args[1]), who, "mapping");
}

// array(typecode[, initializer]): the list of items that pickles of protocols 0 to 2 write
// (later ones write _array_reconstructor), copied at its type's item size.
void array_arguments(Ctx& c, py::handle callee, const py::tuple& args) {
    const std::string& who = type_name(callee);
    expect(arity(args) >= 1 && arity(args) <= 2, who, "arguments", "there are not one or two of them");
    expect(is_text(args[0]) && py::len(args[0]) == 1, who, "typecode", "it is not one character");
    if (arity(args) == 1) return;
    expect(PyList_Check(args[1].ptr()), who, "initializer", "it is not a list that the pickle holds");
    const auto itemsize = py::int_(attr_cached("array", "array")(args[0]).attr("itemsize")).cast<std::int64_t>();
    auto bytes = core::bounded_product({copied(args[1]), itemsize}, std::numeric_limits<std::int64_t>::max());
    c.take(bytes.value_or(-1), who, "initializer");
}

// _array_reconstructor(class, typecode, machine format, bytes): an array of the bytes'
// items, which it checks to be whole.
void array_reconstructor_arguments(Ctx& c, py::handle callee, const py::tuple& args) {
    const std::string& who = type_name(callee);
    expect(arity(args) == 4, who, "arguments", "they are not (class, typecode, machine format, items)");
    expect(PyBytes_Check(args[3].ptr()), who, "items", "they are not bytes");
    c.take(copied(args[3]), who, "items");
}

// A path made of text parts, which it copies and joins.
void path_arguments(Ctx& c, py::handle callee, const py::tuple& args) {
    const std::string& who = type_name(callee);
    for (py::handle part : args) {
        expect(is_text(part), who, "pathsegments", "one of them is not text");
        c.take(copied(part), who, "pathsegments");
    }
}

// copyreg._reconstructor(cls, base, state): a library class from object alone; another
// base only with a state of exactly that type (which it copies).
void reconstructor_arguments(Ctx& c, py::handle callee, const py::tuple& args) {
    expect(arity(args) == 3 && PyType_Check(args[0].ptr()) && PyType_Check(args[1].ptr()), type_name(callee),
           "arguments", "they are not (class, base, state)");
    py::handle cls = args[0], base = args[1], state = args[2];
    const std::string& who = type_name(cls);
    bool object_base = base.ptr() == reinterpret_cast<PyObject*>(&PyBaseObject_Type);
    expect(!library_module(text_attr(cls, "__module__")) || (object_base && state.is_none()), who, "base",
           [&] { return "it is '" + type_name(base) + "', where its library's own pickles make it from object"; });
    expect(object_base ? state.is_none() : reinterpret_cast<PyObject*>(Py_TYPE(state.ptr())) == base.ptr(), who,
           "state", [&] { return "it is not of its base '" + type_name(base) + "'"; });
    c.take(copied(state), who, "state");
}

py::tuple rest_of(const py::tuple& args, std::size_t from) {
    PyObject* rest = PyTuple_GetSlice(args.ptr(), static_cast<Py_ssize_t>(from), PyTuple_GET_SIZE(args.ptr()));
    if (!rest) throw py::error_already_set();
    return py::reinterpret_steal<py::tuple>(rest);
}

// copyreg.__newobj__(cls, *args) and __newobj_ex__(cls, args, kwargs): checked as the
// instance they make.
void newobj_arguments(Ctx& c, py::handle, const py::tuple& args) {
    if (arity(args) >= 1) check_new(c, args[0], rest_of(args, 1));
}

void newobj_ex_arguments(Ctx& c, py::handle, const py::tuple& args) {
    if (arity(args) == 3 && PyTuple_Check(args[1].ptr()) && PyDict_Check(args[2].ptr()))
        check_new(c, args[0], py::reinterpret_borrow<py::tuple>(args[1]), args[2]);
}

// A partial holds what its function will be called with: checked as that call, when it is
// made and once its state (function, arguments, keywords) is applied.
void partial_arguments(Ctx& c, py::handle, const py::tuple& args) {
    if (arity(args) > 0) check_call(c, args[0], rest_of(args, 1), py::handle(), 1);
}

void partial_after(Ctx& c, py::handle obj) {
    py::object kw = obj.attr("keywords");
    check_call(c, obj.attr("func"), py::tuple(obj.attr("args")), kw, 1);
}

constexpr std::uint32_t TYPE = CALL | CLASS;
constexpr std::uint32_t MAP = CALL | CLASS | core::PICKLE_MAPPING | core::PICKLE_DICT_CLASS;
// types that pickles never call: bases of copyreg._reconstructor, factories of defaultdict,
// values of attributes
constexpr std::uint32_t VALUE_TYPE = CLASS | ARG;
constexpr const char* CHECKS_ITSELF = "a built-in value type whose constructor checks every argument it is given";

const Listed standard[] = {
    {.names = "builtins:object", .roles = VALUE_TYPE, .reason = "made empty: it has no state of its own"},
    {.names = "builtins:set", .roles = TYPE, .args = made_from<is_list_or_tuple, 1>},
    {.names = "builtins:frozenset", .roles = TYPE, .args = made_from<is_list_or_tuple, 1>},
    {.names = "builtins:slice", .roles = TYPE, .reason = "keeps three values; code that applies it checks them"},
    {.names = "builtins:complex", .roles = TYPE, .reason = CHECKS_ITSELF},
    {.names = "builtins:bytearray", .roles = TYPE, .args = bytes_arguments},
    {.names = "builtins:bytes", .roles = TYPE, .args = bytes_arguments},
    {.names = "builtins:range", .roles = TYPE, .args = range_arguments},
    {.names = "builtins:list", .roles = VALUE_TYPE | core::PICKLE_LIST_CLASS,
     .reason = "made empty and filled with the pickle's own items"},
    {.names = "builtins:dict", .roles = VALUE_TYPE | core::PICKLE_MAPPING | core::PICKLE_DICT_CLASS,
     .reason = "made empty and filled with the pickle's own items"},
    {.names = "builtins:tuple", .roles = VALUE_TYPE, .args = made_from<is_list_or_tuple, 1>},
    {.names = "builtins:int", .roles = VALUE_TYPE, .args = int_arguments},
    {.names = "builtins:float", .roles = VALUE_TYPE, .reason = CHECKS_ITSELF},
    {.names = "builtins:str", .roles = VALUE_TYPE, .args = text_arguments},
    {.names = "builtins:bool", .roles = VALUE_TYPE, .reason = CHECKS_ITSELF},
    {.names = "builtins:Ellipsis", .roles = VALUE, .reason = "a shared constant"},
    {.names = "builtins:NotImplemented", .roles = VALUE, .reason = "a shared constant"},
    {.names = "builtins:getattr", .roles = CALL,
     .reason = "only members of enumerations and constructors of listed classes are looked up through it",
     .special = core::PickleSpecial::GetAttr},
    // copyreg's helpers make an instance of the class they are given without calling it
    {.names = "copyreg:_reconstructor", .roles = CALL, .args = reconstructor_arguments, .class_args = 1},
    {.names = "copyreg:__newobj__", .roles = CALL, .args = newobj_arguments,
     .special = core::PickleSpecial::NewObj, .class_args = 1},
    {.names = "copyreg:__newobj_ex__", .roles = CALL, .args = newobj_ex_arguments,
     .special = core::PickleSpecial::NewObjEx, .class_args = 1},
    {.names = "_codecs:encode", .roles = CALL, .args = encode_arguments, .special = core::PickleSpecial::Latin1Encode},
    {.names = "functools:partial", .roles = TYPE, .args = partial_arguments, .after = partial_after,
     .special = core::PickleSpecial::Partial},
    {.names = "collections:OrderedDict", .roles = MAP, .args = made_from<is_sequence_or_dict, 1>},
    {.names = "collections:defaultdict", .roles = MAP, .args = defaultdict_arguments},
    {.names = "collections:Counter", .roles = MAP, .args = made_from<is_dict, 1>},
    {.names = "collections:deque", .roles = TYPE | core::PICKLE_LIST_CLASS, .args = made_from<is_list_or_tuple, 2>},
    {.names = "datetime:datetime", .roles = TYPE, .reason = CHECKS_ITSELF},
    {.names = "datetime:date", .roles = TYPE, .reason = CHECKS_ITSELF},
    {.names = "datetime:time", .roles = TYPE, .reason = CHECKS_ITSELF},
    {.names = "datetime:timedelta", .roles = TYPE, .reason = CHECKS_ITSELF},
    {.names = "datetime:timezone", .roles = TYPE, .reason = CHECKS_ITSELF},
    {.names = "zoneinfo:ZoneInfo", .roles = TYPE,
     .reason = "looks its key up in the time zone database, which refuses keys that are no zone names"},
    {.names = "zoneinfo:ZoneInfo._unpickle", .roles = CALL,
     .reason = "looks its key up in the time zone database, which refuses keys that are no zone names"},
    {.names = "uuid:UUID", .roles = TYPE, .reason = "holds one number, checked by its constructor and setstate"},
    {.names = "uuid:SafeUUID", .roles = TYPE | core::PICKLE_ENUM | SHARED, .reason = "an enumeration"},
    {.names = "decimal:Decimal", .roles = TYPE, .args = decimal_arguments},
    {.names = "fractions:Fraction", .roles = TYPE, .args = fraction_arguments},
    {.names = "pathlib:PurePath", .roles = TYPE, .args = path_arguments},
    {.names = "pathlib:PurePosixPath", .roles = TYPE, .args = path_arguments},
    {.names = "pathlib:PureWindowsPath", .roles = TYPE, .args = path_arguments},
    {.names = "pathlib:Path", .roles = TYPE, .args = path_arguments},
    {.names = "pathlib:PosixPath", .roles = TYPE, .args = path_arguments},
    {.names = "pathlib:WindowsPath", .roles = TYPE, .args = path_arguments},
    {.names = "array:array", .roles = TYPE, .args = array_arguments},
    {.names = "array:_array_reconstructor", .roles = CALL, .args = array_reconstructor_arguments},
    {.names = "re:_compile", .roles = CALL, .reason = "compiles a pattern; nothing is matched while loading"},
    {.names = "random:Random", .roles = TYPE, .reason = "its setstate checks the length and position of its state"},
};

}  // namespace

std::span<const Listed> standard_list() { return standard; }

}  // namespace qv::stored
