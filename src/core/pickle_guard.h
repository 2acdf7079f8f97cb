// Checking a pickle before it is loaded.
//
// A pickle is a small program: it names globals (classes and functions, by module and
// name), calls some of them, makes instances of classes, fills containers and applies
// state to the objects it made. `check_pickle` runs that program symbolically, without
// loading anything, and refuses it unless every global it names is in a catalogue and is
// used only as the catalogue allows:
//   - a global may always be loaded as a value (kept in a container or in an object's state);
//   - it may be called while loading only when it is a reconstructor (PICKLE_CALL);
//   - an instance may be made of it without calling it (`cls.__new__`) only when it is an
//     allowed class (PICKLE_CLASS);
//   - state is never applied to a global, nor items appended or set on one;
//   - only objects that the pickle itself made may be called through (a partial of an
//     allowed reconstructor), and only objects it made may receive state, once, with
//     attribute names that are plain text and not special names.
// Globals of the libraries (PICKLE_GUARDED) are held to the way their libraries' own pickles
// use them: instances made without arguments, state applied only where their pickles apply
// it and before the object is used anywhere, and the state of some never left out.
//
// What the loading checks see must stay as they saw it: a list, dict or set that something
// made since holds may not take items after a call, an instance or a state was handed over
// (the pickler fills each container before anything holds it).
//
// The run is linear in the pickle's length: no value is copied where it is used, every text
// is decoded at most once, and the items that calls and states receive are counted against
// a bound proportional to the pickle's length (a call receives its arguments afresh each
// time: a memoised tuple of a million items handed to thousands of calls is refused here,
// where the unpickler would spend minutes). The memo may only grow one entry at a time (a
// pickle puts at the next index or at one it already holds), so that no index a pickle names
// makes the unpickler allocate more than the pickle itself holds.
//
// Every value the run models carries its nesting depth: 1 + the depth of the deepest value it
// holds, or may hold (a call's result its arguments, an object its state). Objects of compiled
// types that free what they hold by recursing once per level (NumPy's object arrays) overflow
// the C stack when freed thousands of levels deep, whether loading completes or stops at a
// later refusal; a pickle in which any value nests deeper than PICKLE_MAX_DEPTH is refused.
// A value that grows after others came to hold it (a list whose items refer back to it, an
// object whose state does) leaves them as many levels short: unless it and its one holder
// hold only each other, what it grew by counts against the bound for every value. Texts of
// integers longer than Python converts (PICKLE_MAX_DIGITS) are refused here too, by name.
//
// A pickle can hand one value on many times through its memo: a forest that holds one tree a
// hundred thousand times, a list of ten references to a list of ten references ... is written
// in a few bytes a reference, and using what loads does the work of the whole. The value loaded
// is weighed as if nothing in it were shared: what it holds, counted through what that holds,
// a value held in many places counted at each (however late it was filled), texts and runs of
// bytes by their 8-byte words; a value held again within itself (a cycle) counts once there.
// It may weigh no more than the values that calls and states may receive in all (a base, and so
// many per byte of the pickle), which no unshared pickle of the same length exceeds.
//
// `guard_pickle` also gives the program that the unpickler is to run: the same pickle with
// every call, every instance made with a class's __new__ and every application of state
// handed to functions that the unpickler's persistent_load gives for the ids of PickleHook
// (held at the first memo slots; the pickle's own memo indices move up past them). Bytes
// and texts of at least PICKLE_PAYLOAD_MIN bytes are not copied into the program: it asks
// persistent_load for them by the ids that follow the hooks, and the caller makes them from
// the pickle's own bytes (PicklePayload). The catalogue is filled by the caller; nothing
// here knows any library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qv::core {

enum PickleRole : std::uint32_t {
    PICKLE_CALL = 1u << 0,        // may be called while loading
    PICKLE_CLASS = 1u << 1,       // instances may be made of it with its __new__
    PICKLE_SHARED = 1u << 2,      // calling it or making an instance may hand back a shared object
                                  // (an enumeration member): no state may be applied to the result
    PICKLE_LIST_CLASS = 1u << 3,  // a list subclass: its new instances take appended items
    PICKLE_ENUM = 1u << 4,        // an enumeration: its members may be looked up by name
    PICKLE_MAPPING = 1u << 5,     // calling it makes a mapping from its arguments (dict, OrderedDict)
    PICKLE_ARG = 1u << 6,         // may be passed to a reconstructor (which may call it or make instances of it)
    PICKLE_GUARDED = 1u << 7,     // a library's global: used only as its library's pickles use it
    PICKLE_STATE = 1u << 8,       // (guarded) the objects it makes may receive state
    PICKLE_NEEDS_STATE = 1u << 9, // the objects it makes must receive state before the pickle ends
    PICKLE_DICT_CLASS = 1u << 10, // a dict subclass: its new instances take items
};

enum class PickleSpecial : std::uint8_t {
    None,
    GetAttr,       // builtins.getattr(allowed class, "__new__") or (enumeration, member name)
    Partial,       // functools.partial: its arguments are values; calling it calls its function
    Latin1Encode,  // _codecs.encode(text, "latin1"), how protocol 2 writes bytes
    NewObj,        // copyreg.__newobj__(cls, *args): an instance of cls made with args
    NewObjEx,      // copyreg.__newobj_ex__(cls, args, kwargs)
};

// The persistent ids under which the rewritten program asks for the hand-over functions.
// Each is called with the items that the replaced opcode takes off the stack, and its
// result is pushed in their place:
//   Call(callee, args) -> callee(*args)                                   (REDUCE)
//   Build(obj, state) -> obj, its state applied                            (BUILD)
//   New(cls, args) -> cls.__new__(cls, *args)                              (NEWOBJ)
//   NewEx(cls, args, kwargs) -> cls.__new__(cls, *args, **kwargs)          (NEWOBJ_EX)
//   Instance(items, cls) -> cls(*items), or with cls None items[0](*items[1:]); without
//       arguments a class makes its instance with cls.__new__(cls)           (INST, OBJ)
enum class PickleHook : std::uint8_t { Call = 0, Build = 1, New = 2, NewEx = 3, Instance = 4 };
inline constexpr std::uint32_t PICKLE_HOOKS = 5;
// Memo slots the program uses before the pickle's own: the hooks, then one scratch slot.
inline constexpr std::uint32_t PICKLE_MEMO_SHIFT = PICKLE_HOOKS + 1;
// Bytes and texts at least this long are handed over by reference (persistent id
// PICKLE_HOOKS + their index among the payloads) instead of copied into the program.
inline constexpr std::size_t PICKLE_PAYLOAD_MIN = 4096;
// The largest pickle that can be checked (the checker keeps positions in 32 bits).
inline constexpr std::size_t PICKLE_MAX_LENGTH = 0xFFFFFFFFu;
// The deepest nesting of values that a pickle may make. Each level of a chain of objects that
// free what they hold recursively takes at least two levels here (the object and the tuple or
// state that hands it what it holds; three for a NumPy object array), so no more than half as
// many C frames are nested when the chain is freed: far below what overflows a thread's stack
// of 1 MiB (600 nested object arrays free there), far above what stored pipelines nest.
inline constexpr std::uint32_t PICKLE_MAX_DEPTH = 500;
// The most digits a decimal integer written as text may have: what Python converts by
// default (sys.get_int_max_str_digits()), beyond which the unpickler raises.
inline constexpr std::size_t PICKLE_MAX_DIGITS = 4300;

struct PickleEntry {
    std::uint32_t roles = 0;
    PickleSpecial special = PickleSpecial::None;
    // Leading arguments that must be allowed classes, of which the callee makes instances
    // without calling them (copyreg's helpers). Every other global passed as an argument
    // must itself be callable, since a callee may call what it is given.
    std::uint8_t class_args = 0;
};

class PickleRefused : public std::runtime_error {
public:
    explicit PickleRefused(const std::string& message) : std::runtime_error(message), message_(message) {}
    // The whole message (what() ends at a NUL byte that a name in the pickle may hold).
    const std::string& message() const { return message_; }

private:
    std::string message_;
};

// The globals that loading may name, each under every spelling that resolves to it.
class PickleCatalogue {
public:
    // Adds an entry; returns its index.
    int add_entry(const PickleEntry& entry);
    // Registers a spelling of an entry. The first registration of a spelling wins.
    void add_name(std::string_view module, std::string_view name, int entry);
    // Names of old pickles (Python 2) and what they stand for now, as the unpickler maps them.
    void map_name(std::string_view module, std::string_view name, std::string_view new_module,
                  std::string_view new_name);
    void map_module(std::string_view module, std::string_view new_module);

    // The name as the unpickler resolves it (old names mapped).
    std::pair<std::string, std::string> resolve(std::string_view module, std::string_view name) const;
    // Entry index of a resolved name, -1 when absent.
    int find_resolved(std::string_view module, std::string_view name) const;
    // Entry index of a name as written in a pickle, -1 when absent.
    int find(std::string_view module, std::string_view name) const;
    const PickleEntry& entry(int index) const { return entries_[static_cast<std::size_t>(index)]; }
    std::size_t size() const { return entries_.size(); }
    std::size_t names() const { return names_.size(); }

private:
    static std::string key(std::string_view module, std::string_view name);
    std::vector<PickleEntry> entries_;
    std::unordered_map<std::string, int> names_;
    std::unordered_map<std::string, std::pair<std::string, std::string>> name_map_;
    std::unordered_map<std::string, std::string> module_map_;
};

// Asked for a global that the catalogue lacks (module and name as resolved); returns its
// entry, or nothing to refuse it.
using PickleFallback = std::function<std::optional<PickleEntry>(const std::string& module, const std::string& name)>;

// A run of the pickle's bytes that the program asks for by persistent id.
struct PicklePayload {
    enum Kind : std::uint8_t { Bytes, ByteArray, Text };
    std::size_t pos = 0, length = 0;
    Kind kind = Bytes;
};

struct GuardedPickle {
    std::string program;
    std::vector<PicklePayload> payloads;
};

// Throws PickleRefused when loading `data` would do anything the catalogue does not allow,
// or when the data is not a pickle that can be followed to its end; the message names the
// global concerned. Otherwise returns the program to load (see above).
GuardedPickle guard_pickle(std::string_view data, const PickleCatalogue& catalogue, const PickleFallback& fallback = {});
// The same check, without the program.
void check_pickle(std::string_view data, const PickleCatalogue& catalogue, const PickleFallback& fallback = {});

}  // namespace qv::core
