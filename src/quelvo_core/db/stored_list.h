// The classes and functions that stored pipelines may be made of, and what loading checks of
// each: a fixed list, reviewed class by class.
//
// Every row names one class or function under each spelling that the supported versions of
// its library give it in pickles, says how loading may use it (core::PickleRole: called, made
// empty and given state, passed to a reconstructor, kept as a value) and either checks what
// reaches the library's compiled code through it or says why nothing does:
//   - `args` sees the arguments of a call (reconstructors, and classes that build from what
//     they are given, __new__ included) before the call is made;
//   - `state` sees the state of an instance before the class's own __setstate__ does;
//   - `after` sees an instance once its state is applied (estimators, frames);
//   - `reason` says, in one line, why none of what loading gives it reaches compiled code
//     unchecked (it checks what it is given itself, holds only Python values, ...).
// A class off the list cannot be loaded: the pickle is refused with an UnpicklingError that
// names it. Besides the list, this package's own classes and functions (whose methods check
// what they read as they check a caller's values), the public functions of a few libraries
// kept as values (metrics, distances: never called while loading) and the modules the user
// trusts (TRUSTED_PICKLE_MODULES) may be named.
//
// A check refuses with `refuse` or `inconsistent`: a pickle.UnpicklingError that names the
// type and the field. Checks that walk the contents of an array remember the array (Ctx), so
// that an array that a pickle hands to many objects is walked once per kind of check.
#pragma once

#include "core/pickle_guard.h"
#include "core/stored_state.h"
#include "support/py.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace qv::stored {

// One load's context.
struct Ctx {
    explicit Ctx(std::size_t length) : budget(length) {}
    // The sizes that loaded objects declare beyond the bytes that hold them.
    core::SizeBudget budget;
    void take(std::int64_t n, const std::string& who, const std::string& field);
    // Whether the contents of `array` were already found sound by the check `kind` with the
    // parameter `param`; remembers them (and keeps the array alive for the load) when not.
    bool seen(py::handle array, int kind, std::int64_t param = 0);

private:
    struct Key {
        PyObject* array;
        int kind;
        std::int64_t param;
        bool operator==(const Key& o) const { return array == o.array && kind == o.kind && param == o.param; }
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const {
            return std::hash<const void*>()(k.array) ^ (std::hash<std::int64_t>()(k.param * 31 + k.kind) << 1);
        }
    };
    std::unordered_set<Key, KeyHash> seen_;
    std::vector<py::object> held_;

};

using ArgsCheck = void (*)(Ctx&, py::handle callee, const py::tuple& args);
using StateCheck = void (*)(Ctx&, py::handle obj, py::handle state);
using AfterCheck = void (*)(Ctx&, py::handle obj);

struct Listed {
    const char* names;            // "module:qualname" spellings, separated by blanks
    std::uint32_t roles;          // core::PickleRole
    const char* reason = nullptr;  // why nothing loading gives it reaches compiled code unchecked
    ArgsCheck args = nullptr;
    StateCheck state = nullptr;
    AfterCheck after = nullptr;
    core::PickleSpecial special = core::PickleSpecial::None;
    std::uint8_t class_args = 0;
    // its checks also cover instances of its subclasses that loading makes without naming
    // them (the kinds of numpy.dtype)
    bool subclasses = false;
};

// How loading may use a listed global (combinations of core::PickleRole).
inline constexpr std::uint32_t CALL = core::PICKLE_CALL;
inline constexpr std::uint32_t CLASS = core::PICKLE_CLASS;
inline constexpr std::uint32_t ARG = core::PICKLE_ARG;
inline constexpr std::uint32_t GUARDED = core::PICKLE_GUARDED;
inline constexpr std::uint32_t STATE = core::PICKLE_STATE;
inline constexpr std::uint32_t NEEDS_STATE = core::PICKLE_NEEDS_STATE;
inline constexpr std::uint32_t SHARED = core::PICKLE_SHARED;
inline constexpr std::uint32_t VALUE = 0;                         // kept as a value only
inline constexpr std::uint32_t CALLED = CALL | GUARDED;           // a library's reconstructor
inline constexpr std::uint32_t MADE = CLASS | ARG | GUARDED | STATE;  // made empty, given state
inline constexpr std::uint32_t PASSED = ARG | GUARDED;            // only handed to reconstructors

// The lists, one per library.
std::span<const Listed> standard_list();
std::span<const Listed> numpy_list();
std::span<const Listed> pandas_list();
std::span<const Listed> scipy_list();
std::span<const Listed> sklearn_tree_list();
std::span<const Listed> sklearn_model_list();
std::span<const Listed> xgboost_list();

// --- what loading finds on the list -----------------------------------------------------------

// The catalogue of every spelling that may be named, built once per process.
const core::PickleCatalogue& catalogue();
// The row behind a catalogue entry, or nullptr for entries that are not on the list (this
// package's own globals).
const Listed* row_of(int entry);
// The object a catalogue entry stands for on the installed versions (imported on first use,
// as plain unpickling would); raises as plain unpickling does when it is not installed.
py::object object_of(int entry);
// The row of a type whose instances loading made, or nullptr when it is not on the list.
const Listed* row_of_type(py::handle type);
// The row of an object that loading may call, or nullptr.
const Listed* row_of_object(py::handle obj);
// Whether a class is one of this package's own (its instances check what they hold at use).
bool own_class(py::handle type);
// Whether an object is one of this package's own classes or functions.
bool own_object(py::handle obj);
// The list as Python values, for review and tests: one dict per row with its spellings, its
// roles, which checks it has, its reason, and the object it resolves to here (None when its
// library or this version of it lacks it).
py::list describe_list();

// --- the checks of calls and instances (loaded_state.cpp) ---------------------------------------

// Checks a call of `callee` with `args` and the dict `kwargs` (a null handle for none) by the
// row of what it calls (through partial objects to their function).
void check_call(Ctx& c, py::handle callee, const py::tuple& args, py::handle kwargs = py::handle(), int depth = 0);
// Checks cls.__new__(cls, *args, **kwargs) by the row of the class whose __new__ it is.
void check_new(Ctx& c, py::handle cls, const py::tuple& args, py::handle kwargs = py::handle());

// The attributes that state gave an object do not hide what its class defines: no method or
// other callable of the class (which would choose the code that runs, and skip its checks)
// and, with `settings_too`, no class-level value either. Properties come before an instance's
// attributes anyway.
void keeps_class_names(py::handle obj, bool settings_too);

// Cython's unpickler of a class (__pyx_unpickle_X): (X or a subclass, checksum, None), its
// state given afterwards through the class's own checks.
void pyx_arguments(Ctx&, py::handle callee, const py::tuple& args);

// --- what loaded objects call when they are used (list_sklearn_forms.cpp) -----------------------

// What a listed object may call when it is used (a function that it holds as a setting):
// None, text (a name the library looks up itself), a function of this package (which checks
// what it is given), a function defined in a module the user trusts or an instance of a class
// defined there (the user's own code), and, where `library` allows them, the functions of the
// libraries that cannot be made to allocate from what is stored with them. A partial object
// stands for its function, holding only what that function may be stored with (arguments for
// this package's and the user's own functions alone).
enum CalledKind : unsigned { ELEMENTWISE = 1, DISTANCE = 2, CHECK_ARRAY = 4 };
enum class Called { None, Text, Own, Trusted, Elementwise, Rounding, Distance, CheckArray };
Called called_at_use(py::handle f, unsigned library, const std::string& who, const char* field);
// The keywords stored to be passed to a function of that kind: any for this package's and the
// user's own, single numbers for NumPy's rounding and clipping, for check_array only those that
// scikit-learn's own estimators store with it (the types to convert to, plain ones; whether to
// refuse what is not finite), none for the others.
void stored_keywords(py::handle keywords, Called kind, const std::string& who, const char* field);
// Whether a partial object may hold the dict `keywords` (and no arguments) for the library
// function `f`: one of the functions above that such keywords cannot make allocate.
bool reviewed_keywords(py::handle f, py::handle keywords);
bool is_partial(py::handle o);

// --- helpers of the checks -----------------------------------------------------------------------

[[noreturn]] void refuse(const std::string& what);
[[noreturn]] void inconsistent(const std::string& who, const std::string& field, const std::string& why);
void expect(bool ok, const std::string& who, const std::string& field, const std::string& why);
// The same with a message made only when the check fails (checks that run for every object).
template <typename Why, typename = std::enable_if_t<std::is_invocable_r_v<std::string, Why&>>>
void expect(bool ok, const std::string& who, const std::string& field, Why&& why) {
    if (!ok) inconsistent(who, field, why());
}
void expect_empty(const std::string& problem, const std::string& who, const std::string& field);
[[noreturn]] void bad_arguments(py::handle callee, const std::string& form);
// An error that a library raised while loading (not a refusal of ours, a missing library, a
// lack of memory or an interruption, which go on as they are) reported as a refusal that
// names what was made and the part of the pickle it came from, with the error as its cause;
// `who` is empty when nothing was being made. `doing` says what raised it: making the object,
// or checking what it was given.
[[noreturn]] void refuse_error(py::error_already_set& e, const std::string& who, const std::string& field,
                               const char* doing = "making it");
inline void expect_args(bool ok, py::handle callee, const std::string& form) {
    if (!ok) bad_arguments(callee, form);
}

// module.qualname of a class or function; a built-in method (a class's method bound to it, as
// ZoneInfo._unpickle) by the module of the class it is bound to.
const std::string& type_name(py::handle cls);
// What a refusal calls an object: its type.
const std::string& name_of(py::handle obj);
std::size_t arity(const py::tuple& args);
// The tests of what a field holds take a missing one (a null object) as holding nothing of the
// kind, and the readers below (int_of, shape_of_array, ints_of) refuse it as missing.
bool is_tuple_of(py::handle o, std::size_t n);
inline bool is_list_or_tuple(py::handle o) { return o && (PyList_Check(o.ptr()) || PyTuple_Check(o.ptr())); }
// A Python or NumPy integer (not a bool) within 64 bits.
std::optional<std::int64_t> as_int(py::handle o);
std::int64_t int_of(py::handle o, const std::string& who, const std::string& field);
std::vector<std::int64_t> shape_of(py::handle array);
std::string shape_text(const std::vector<std::int64_t>& dims);
// The shape of an array of `ndim` dimensions, else a refusal.
std::vector<std::int64_t> shape_of_array(py::handle o, std::size_t ndim, const std::string& who,
                                         const std::string& field);
// An object's own attribute (from its __dict__), or a null object. A check that goes on with
// what it reads tests it first, or reads it with need_attr.
py::object own_attr(py::handle obj, const char* name);
// The item of a dict under a text key, or a null object (a dict subclass's __missing__ is not
// called); a null object too when `dict` is no dict.
py::object item_of(py::handle dict, const char* key);
// An own attribute or item that a check goes on with: never a null object, but a refusal that
// names the type and the field (the key, unless `field` is given) when it is missing, or when
// the state that should hold the item is no dict.
py::object need_attr(py::handle obj, const char* name, const std::string& who);
py::object need_item(py::handle dict, const char* key, const std::string& who, const char* field = nullptr);
// A state that the class's __setstate__ reads by position, unchecked: a tuple of the items
// `names` (the first `required` of them at least), or a refusal that names the first item
// missing.
py::tuple tuple_state(py::handle state, std::span<const char* const> names, std::size_t required,
                      const std::string& who);

// A one-dimensional array of 64-bit integers, read where they are (perhaps a stride of whole
// items apart) or converted, with the object that holds them.
struct Ints {
    py::object holder;
    const std::int64_t* data = nullptr;
    std::ptrdiff_t count = 0, stride = 1;  // the stride in items
    core::View<std::int64_t> view() const { return core::View<std::int64_t>{data, count, stride}; }
    std::int64_t size() const { return count; }
};
Ints ints_of(py::handle o, const std::string& who, const std::string& field, bool copy = false);
// A field of a structured array, as 64-bit integers: read where they are when the field holds
// native 64-bit integers at aligned places, else converted.
Ints field_ints(py::handle array, const char* field, const std::string& who, const std::string& what,
                bool copy = false);

}  // namespace qv::stored
