#include "core/pickle_guard.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace qv::core {

// ---------------------------------------------------------------------------------------
// Catalogue

std::string PickleCatalogue::key(std::string_view module, std::string_view name) {
    std::string k = std::to_string(module.size());
    k += ':';
    k += module;
    k += name;
    return k;
}

int PickleCatalogue::add_entry(const PickleEntry& entry) {
    entries_.push_back(entry);
    return static_cast<int>(entries_.size()) - 1;
}

void PickleCatalogue::add_name(std::string_view module, std::string_view name, int entry) {
    names_.emplace(key(module, name), entry);
}

void PickleCatalogue::map_name(std::string_view module, std::string_view name, std::string_view new_module,
                               std::string_view new_name) {
    name_map_[key(module, name)] = {std::string(new_module), std::string(new_name)};
}

void PickleCatalogue::map_module(std::string_view module, std::string_view new_module) {
    module_map_[std::string(module)] = std::string(new_module);
}

std::pair<std::string, std::string> PickleCatalogue::resolve(std::string_view module, std::string_view name) const {
    auto renamed = name_map_.find(key(module, name));
    if (renamed != name_map_.end()) return renamed->second;
    auto moved = module_map_.find(std::string(module));
    if (moved != module_map_.end()) return {moved->second, std::string(name)};
    return {std::string(module), std::string(name)};
}

int PickleCatalogue::find_resolved(std::string_view module, std::string_view name) const {
    auto found = names_.find(key(module, name));
    return found == names_.end() ? -1 : found->second;
}

int PickleCatalogue::find(std::string_view module, std::string_view name) const {
    auto resolved = resolve(module, name);
    return find_resolved(resolved.first, resolved.second);
}

// ---------------------------------------------------------------------------------------
// The symbolic run

namespace {

enum class Kind : std::uint8_t {
    Unset, Const, Str, Global, Tuple, EmptyTuple, List, Dict, Set, Object, NewMethod, Partial
};

// A value on the stack or in the memo: its kind and the index of its string, global or
// object, in four bytes (a pickle holds many of them).
constexpr std::uint32_t REF_BITS = 28;
constexpr std::uint32_t MAX_REF = (1u << REF_BITS) - 1;

class Sym {
public:
    Sym() = default;
    Sym(Kind kind, std::uint32_t ref) : bits_((static_cast<std::uint32_t>(kind) << REF_BITS) | ref) {}
    Kind kind() const { return static_cast<Kind>(bits_ >> REF_BITS); }
    std::uint32_t ref() const { return bits_ & MAX_REF; }
    std::uint32_t bits() const { return bits_; }
    static Sym from_bits(std::uint32_t bits) {
        Sym s;
        s.bits_ = bits;
        return s;
    }

private:
    std::uint32_t bits_ = 0;
};

enum class Enc : std::uint8_t { Utf8, Ascii, RawUnicodeEscape, PyEscape };

// What a text is as the name of an attribute, found once.
enum class KeyVerdict : std::uint8_t { Unknown, Plain, Special, NotText };

struct StrRef {
    std::uint32_t pos, len;
    Enc enc;
    KeyVerdict verdict = KeyVerdict::Unknown;
};

struct GlobalRef {
    std::string module, name;  // as written
    PickleEntry entry;
};

// Flags of an object.
constexpr std::uint8_t BUILT = 1, SHARED = 2, LIST_LIKE = 4, CALLEE_KNOWN = 8, SKIP_FIRST = 16, HELD_AGAIN = 32,
                       PAYLOAD = 64;
// What `held_by` of an object holds when no other value holds it, or when what holds it is
// not one of the objects (a tuple of arguments handed over).
constexpr std::uint32_t NOT_HELD = 0xFFFFFFFFu, HELD_UNKNOWN = 0xFFFFFFFEu;

// An object the pickle made. `a` and `b` hold, by kind:
//   Tuple: its items in the arena (first, count);
//   Dict: the number of keys set, and its first key that may not name an attribute (0: none,
//         1: a key that is not text, k + 2: the text k);
//   Partial: the function (a Sym's bits) and the tuple of its arguments (MAX_REF: none;
//            with SKIP_FIRST, the tuple's first item is the function).
// Frozensets and long runs of bytes are constants for every check, with an object of their
// own for their depth and weight (a run of bytes has the flag PAYLOAD).
struct Obj {
    Kind kind;
    std::uint8_t flags = 0;
    std::uint16_t depth = 1;     // 1 + the depth of the deepest value it holds (what it was made of)
    std::int32_t origin = -1;    // the global that made it
    std::uint32_t used_at = 0;   // the step at which something else first held it (0: never)
    std::uint32_t a = 0, b = 0;
    std::uint32_t held_by = NOT_HELD;  // the first other object that held it (HELD_AGAIN: and more)
    // its own weight and that of the values it holds that are not objects (see Weights); once
    // weighed, its whole weight
    std::uint64_t weight = 1;
};

// What an object holds that is an object itself, and as what: the graph that weighing follows.
enum class Held : std::uint8_t { Items, State, Arguments, Keywords };
const char* held_as(Held h) {
    switch (h) {
        case Held::Items: return "items";
        case Held::State: return "state";
        case Held::Arguments: return "arguments";
        case Held::Keywords: return "keywords";
    }
    return "items";
}
struct Link {
    std::uint32_t holder;
    std::uint32_t held;  // object index
    std::uint32_t key;   // a dict's key of it (a Sym's bits; 0: none)
    Held as;
};

constexpr std::uint32_t NO_BAD_KEY = 0, KEY_NOT_TEXT = 1;

// Arguments of a call: the items of up to a few tuples, each from an offset on (a partial's
// own arguments come before those of its call).
struct Run {
    std::uint32_t tuple;  // object index, MAX_REF for none
    std::uint32_t offset;
};
using Args = std::vector<Run>;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
unsigned hex_value(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
    return static_cast<unsigned>(c - 'A' + 10);
}

void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// raw-unicode-escape: \uXXXX and \UXXXXXXXX after an odd run of backslashes, every other
// byte a code point of its own.
std::optional<std::string> decode_raw_unicode_escape(std::string_view s) {
    std::string out;
    std::size_t i = 0;
    while (i < s.size()) {
        if (s[i] != '\\') {
            append_utf8(out, static_cast<unsigned char>(s[i]));
            ++i;
            continue;
        }
        std::size_t run = 0;
        while (i + run < s.size() && s[i + run] == '\\') ++run;
        std::size_t next = i + run;
        bool escape = (run % 2 == 1) && next < s.size() && (s[next] == 'u' || s[next] == 'U');
        out.append(escape ? run - 1 : run, '\\');
        i = next;
        if (!escape) continue;
        std::size_t digits = s[next] == 'u' ? 4 : 8;
        if (next + 1 + digits > s.size()) return std::nullopt;
        std::uint32_t cp = 0;
        for (std::size_t k = 0; k < digits; ++k) {
            char c = s[next + 1 + k];
            if (!is_hex(c)) return std::nullopt;
            cp = cp * 16 + hex_value(c);
        }
        if (cp > 0x10FFFF) return std::nullopt;
        append_utf8(out, cp);
        i = next + 1 + digits;
    }
    return out;
}

// The escapes of a Python 2 string literal, then ASCII.
std::optional<std::string> decode_py_escape(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++i >= s.size()) return std::nullopt;
        char e = s[i];
        switch (e) {
            case '\n': break;
            case '\\': out += '\\'; break;
            case '\'': out += '\''; break;
            case '"': out += '"'; break;
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case 'a': out += '\a'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'v': out += '\v'; break;
            case 'x': {
                if (i + 2 >= s.size()) return std::nullopt;
                char h1 = s[i + 1], h2 = s[i + 2];
                if (!is_hex(h1) || !is_hex(h2)) return std::nullopt;
                out += static_cast<char>(hex_value(h1) * 16 + hex_value(h2));
                i += 2;
                break;
            }
            default:
                if (e >= '0' && e <= '7') {
                    unsigned v = static_cast<unsigned>(e - '0');
                    for (int k = 0; k < 2 && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '7'; ++k)
                        v = v * 8 + static_cast<unsigned>(s[++i] - '0');
                    out += static_cast<char>(v & 0xFF);
                } else {
                    out += '\\';
                    out += e;
                }
        }
    }
    for (unsigned char c : out)
        if (c >= 0x80) return std::nullopt;
    return out;
}

bool special_attribute(const std::string& name) {
    if (name.size() > 4 && name.compare(0, 2, "__") == 0 && name.compare(name.size() - 2, 2, "__") == 0)
        return true;
    // The unpickler itself looks these up on the objects it fills.
    return name == "append" || name == "extend" || name == "add";
}

class Scanner {
public:
    Scanner(std::string_view data, const PickleCatalogue& catalogue, const PickleFallback* fallback,
            GuardedPickle* out)
        : d_(data), catalogue_(catalogue), fallback_(fallback), out_(out),
          work_left_(WORK_BASE + WORK_PER_BYTE * static_cast<std::uint64_t>(data.size())) {}

    void run();

private:
    // Items that calls and states may receive in all: a base, and so many per byte.
    static constexpr std::uint64_t WORK_BASE = 1u << 20;
    static constexpr std::uint64_t WORK_PER_BYTE = 16;
    // Bytes shorter than this weigh as one value (no object of their own is kept for them).
    static constexpr std::size_t PAYLOAD_WEIGHED = 64;
    static constexpr std::uint64_t WEIGHT_MAX = std::uint64_t{1} << 62;

    // --- input
    [[noreturn]] void malformed(const std::string& what) const {
        throw PickleRefused("Refusing to load a stored pipeline: its data cannot be read as a pickle (" + what +
                            " at byte " + std::to_string(op_at_) + ")");
    }
    void need(std::size_t n) const {
        if (n > d_.size() - p_) malformed("pickle data was truncated");
    }
    std::uint64_t le(std::size_t n) {
        need(n);
        std::uint64_t v = 0;
        for (std::size_t k = 0; k < n; ++k) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(d_[p_ + k])) << (8 * k);
        p_ += n;
        return v;
    }
    std::size_t length(std::size_t width, bool is_signed) {
        std::uint64_t v = le(width);
        if (is_signed && width == 4 && (v & 0x80000000u)) malformed("negative byte count");
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) malformed("length too large");
        need(static_cast<std::size_t>(v));
        return static_cast<std::size_t>(v);
    }
    // A run of bytes the next opcode carries; large ones may be handed over by reference.
    void carried(std::size_t width, bool is_signed, PicklePayload::Kind kind) {
        std::size_t n = length(width, is_signed);
        payload_ = PicklePayload{p_, n, kind};
        p_ += n;
    }
    std::string_view line(std::size_t min_len) {
        std::size_t nl = d_.find('\n', p_);
        if (nl == std::string_view::npos) malformed("pickle data was truncated");
        std::string_view l = d_.substr(p_, nl - p_);
        p_ = nl + 1;
        if (l.size() + 1 < min_len) malformed("pickle data was truncated");
        return l;
    }
    std::uint64_t line_index(std::string_view l, bool for_put) const {
        std::size_t b = 0, e = l.size();
        while (b < e && (l[b] == ' ' || l[b] == '\t' || l[b] == '\r')) ++b;
        while (e > b && (l[e - 1] == ' ' || l[e - 1] == '\t' || l[e - 1] == '\r')) --e;
        bool negative = false;
        if (b < e && (l[b] == '+' || l[b] == '-')) negative = l[b++] == '-';
        if (b == e) malformed("invalid memo index");
        std::uint64_t v = 0;
        bool last_digit = false;
        for (std::size_t i = b; i < e; ++i) {
            char c = l[i];
            if (c == '_' && last_digit && i + 1 < e) {
                last_digit = false;
                continue;
            }
            if (c < '0' || c > '9') malformed("invalid memo index");
            if (v > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) malformed("memo index too large");
            v = v * 10 + static_cast<std::uint64_t>(c - '0');
            last_digit = true;
        }
        if (negative && v != 0) malformed(for_put ? "negative PUT argument" : "memo value not found");
        return v;
    }

    // A decimal integer written as text (INT, LONG): the unpickler converts no more than
    // PICKLE_MAX_DIGITS digits. An INT's leading zeros aside: it reads a short one as a machine
    // integer. A base that is a power of two converts in linear time, at any length.
    void integer_text(std::string_view l, bool machine) const {
        std::size_t b = 0;
        while (b < l.size() && (l[b] == ' ' || l[b] == '\t' || l[b] == '\r')) ++b;
        if (b < l.size() && (l[b] == '+' || l[b] == '-')) ++b;
        if (l.size() - b >= 2 && l[b] == '0' && std::string_view("xXoObB").find(l[b + 1]) != std::string_view::npos)
            return;
        if (machine)
            while (b < l.size() && l[b] == '0') ++b;
        const auto digits = static_cast<std::size_t>(std::count_if(l.begin() + static_cast<std::ptrdiff_t>(b), l.end(),
                                                                   [](char c) { return c >= '0' && c <= '9'; }));
        if (digits > PICKLE_MAX_DIGITS)
            inconsistent("'builtins.int'", "value", "it is written with " + std::to_string(digits) +
                                                        " digits, more than the " + std::to_string(PICKLE_MAX_DIGITS) +
                                                        " that Python converts");
    }

    // --- stack
    std::size_t fence() const { return marks_.empty() ? 0 : marks_.back(); }
    Sym pop() {
        if (stack_.size() <= fence()) malformed("unpickling stack underflow");
        Sym s = stack_.back();
        stack_.pop_back();
        return s;
    }
    Sym top() {
        if (stack_.size() <= fence()) malformed("unpickling stack underflow");
        return stack_.back();
    }
    std::size_t marker() {
        if (marks_.empty()) malformed("could not find MARK");
        std::size_t m = marks_.back();
        marks_.pop_back();
        return m;
    }
    void push(Sym s) { stack_.push_back(s); }
    static Sym constant() { return Sym{Kind::Const, 0}; }
    std::uint32_t next_ref(std::size_t size) const {
        if (size > MAX_REF) refuse("it makes more values than a stored pipeline can hold");
        return static_cast<std::uint32_t>(size);
    }
    Sym str(std::size_t pos, std::size_t len, Enc enc) {
        std::uint32_t ref = next_ref(strs_.size());
        strs_.push_back(StrRef{static_cast<std::uint32_t>(pos), static_cast<std::uint32_t>(len), enc});
        return Sym{Kind::Str, ref};
    }
    Sym object(const Obj& o) {
        std::uint32_t ref = next_ref(objs_.size());
        objs_.push_back(o);
        took_pending(ref);
        return Sym{o.kind, ref};
    }
    Obj& obj(const Sym& s) { return objs_[s.ref()]; }
    const Obj& obj(const Sym& s) const { return objs_[s.ref()]; }
    // A frozenset is a constant for every check but its depth, which an object of its own keeps.
    Sym frozenset() {
        const std::uint32_t ref = next_ref(objs_.size() + 1);
        objs_.push_back(Obj{Kind::Const});
        took_pending(ref - 1);
        return Sym{Kind::Const, ref};
    }
    // Bytes (or a long integer) of `length` bytes: a constant, weighed by the words it holds.
    Sym payload(std::size_t length) {
        if (length < PAYLOAD_WEIGHED) return constant();
        const std::uint32_t ref = next_ref(objs_.size() + 1);
        Obj o{Kind::Const};
        o.flags = PAYLOAD;
        o.depth = 0;
        o.weight = 1 + length / 8;
        objs_.push_back(o);
        return Sym{Kind::Const, ref};
    }
    Obj& frozen(const Sym& s) { return objs_[s.ref() - 1]; }
    std::uint32_t depth(const Sym& s) const {
        switch (s.kind()) {
            case Kind::Const: return s.ref() == 0 ? 0 : objs_[s.ref() - 1].depth;
            case Kind::Unset: case Kind::Str: case Kind::Global: case Kind::EmptyTuple: return 0;
            default: return obj(s).depth;
        }
    }
    bool made(const Sym& s) const {
        switch (s.kind()) {
            case Kind::Tuple: case Kind::List: case Kind::Dict: case Kind::Set: case Kind::Object:
            case Kind::NewMethod: case Kind::Partial: return true;
            default: return false;
        }
    }
    Sym tuple_of(std::size_t from) {  // the stack items from `from` on become a tuple
        const std::uint32_t inner = consume_range(from, next_ref(objs_.size()));
        if (from == stack_.size()) return Sym{Kind::EmptyTuple, 0};
        Obj o{Kind::Tuple};
        o.a = next_ref(arena_.size());
        o.b = static_cast<std::uint32_t>(stack_.size() - from);
        if (arena_.size() + o.b > MAX_REF) refuse("it makes more values than a stored pipeline can hold");
        arena_.insert(arena_.end(), stack_.begin() + static_cast<std::ptrdiff_t>(from), stack_.end());
        stack_.resize(from);
        Sym t = object(o);
        holds(t, inner, "items");
        return t;
    }
    std::uint32_t tuple_size(const Sym& s) const { return s.kind() == Kind::Tuple ? obj(s).b : 0; }
    Sym tuple_item(const Sym& s, std::uint32_t i) const { return arena_[obj(s).a + i]; }
    bool empty_container(const Sym& s) const {
        if (s.kind() == Kind::EmptyTuple) return true;
        if (s.kind() == Kind::Dict) return obj(s).a == 0;
        return false;
    }

    // --- arguments
    std::uint32_t run_size(const Run& r) const {
        if (r.tuple == MAX_REF) return 0;
        std::uint32_t n = objs_[r.tuple].b;
        return n > r.offset ? n - r.offset : 0;
    }
    std::size_t count(const Args& args) const {
        std::size_t n = 0;
        for (const Run& r : args) n += run_size(r);
        return n;
    }
    Sym arg(const Args& args, std::size_t i) const {
        for (const Run& r : args) {
            std::uint32_t n = run_size(r);
            if (i < n) return arena_[objs_[r.tuple].a + r.offset + i];
            i -= n;
        }
        return Sym{};
    }
    // The arguments of a call whose tuple is `tuple`, from `offset` on.
    Args arguments(const Sym& tuple, std::uint32_t offset = 0) const {
        if (tuple.kind() == Kind::EmptyTuple) return {};
        if (tuple.kind() != Kind::Tuple) refuse("it calls a reconstructor with arguments that are not a tuple it wrote");
        return {Run{tuple.ref(), offset}};
    }
    Args from(const Args& args, std::size_t skip) const {
        Args rest;
        for (const Run& r : args) {
            std::uint32_t n = run_size(r);
            if (skip >= n) {
                skip -= n;
                continue;
            }
            rest.push_back(Run{r.tuple, r.offset + static_cast<std::uint32_t>(skip)});
            skip = 0;
        }
        return rest;
    }
    // Counts items that a call or a state hands over against the pickle's bound: refused
    // beyond it, naming what they were handed to (`who`) and as what (`field`).
    bool afford(std::uint64_t items) {
        if (items > work_left_) return false;
        work_left_ -= items;
        return true;
    }
    void work(std::uint64_t items, const Sym& who, const char* field) {
        if (!afford(items)) overspent(made_by(who), field, "it is handed more values");
    }
    [[noreturn]] void overspent(const std::string& who, const char* field, const char* what) const {
        inconsistent(who, field, std::string(what) + " than a stored pipeline of " + std::to_string(d_.size()) +
                                     " bytes may");
    }

    // --- memo: it grows one entry at a time, so that the unpickler's memo is never larger
    // than the number of entries the pickle stores
    void memo_put(std::uint64_t idx, Sym s) {
        if (idx > memo_.size())
            refuse("it stores a value at memo index " + std::to_string(idx) + " while it holds " +
                   std::to_string(memo_.size()) + " values");
        if (idx == memo_.size())
            memo_.push_back(s);
        else
            memo_[static_cast<std::size_t>(idx)] = s;
    }
    Sym memo_get(std::uint64_t idx) const {
        if (idx >= memo_.size()) malformed("memo value not found");
        return memo_[static_cast<std::size_t>(idx)];
    }
    // Objects held by another object or handed to a call are in use: library objects take
    // their state before that, and containers their items. `holder` is the index of the object
    // that holds it (HELD_UNKNOWN: none of them). Gives the depth it adds to its holder (none
    // when it is its own holder: a container that holds itself nests no deeper for it).
    std::uint32_t consume(const Sym& s, std::uint32_t holder, Held as = Held::Items, Sym key = Sym{}) {
        link(holder, s, as, key);
        switch (s.kind()) {
            case Kind::Tuple: return obj(s).depth;
            case Kind::List: case Kind::Dict: case Kind::Set: case Kind::Object: case Kind::NewMethod:
            case Kind::Partial: break;
            default: return depth(s);
        }
        Obj& o = obj(s);
        if (o.used_at == 0) o.used_at = step_;
        if (holder == s.ref()) return 0;
        if (o.held_by == NOT_HELD)
            o.held_by = holder;
        else
            o.flags |= HELD_AGAIN;
        return o.depth;
    }
    // --- weight: what a value holds, each value it shares counted wherever it is held
    // The object index of a value that has an object of its own (NOT_HELD: none).
    std::uint32_t node_of(const Sym& s) const {
        if (made(s)) return s.ref();
        if (s.kind() == Kind::Const && s.ref() != 0) return s.ref() - 1;
        return NOT_HELD;
    }
    // The weight of a value that has no object of its own: one, and a text the words it holds.
    std::uint64_t plain_weight(const Sym& s) const {
        return s.kind() == Kind::Str ? 1 + strs_[s.ref()].len / 8 : 1;
    }
    // The object `holder` (made now, or about to be: the next index) holds `s` as `as`.
    void link(std::uint32_t holder, const Sym& s, Held as, Sym key = Sym{}) {
        if (holder >= HELD_UNKNOWN || s.kind() == Kind::Unset) return;
        const std::uint32_t held = node_of(s);
        if (held == holder) return;  // a container that holds itself weighs no more for it
        if (held != NOT_HELD) {
            links_.push_back(Link{holder, held, key.bits(), as});
        } else if (holder < objs_.size()) {
            objs_[holder].weight = saturated(objs_[holder].weight + plain_weight(s));
        } else {
            pending_weight_ += plain_weight(s);
        }
    }
    // The object at `index` was just made: it takes what was linked to it before.
    void took_pending(std::uint32_t index) {
        objs_[index].weight = saturated(objs_[index].weight + pending_weight_);
        pending_weight_ = 0;
    }
    static std::uint64_t saturated(std::uint64_t w) { return std::min<std::uint64_t>(w, WEIGHT_MAX); }
    void weigh(const Sym& root);
    // The way from the value loaded to what weighs too much: each object, and how it holds the next.
    struct Step {
        std::uint32_t object, next;  // the object, and the next of what it holds to weigh
        Held as = Held::Items;       // how it holds the object after it on the way
        std::uint32_t key = 0;       // under which key of a dict
    };
    [[noreturn]] void too_heavy(const std::vector<Step>& path, std::uint64_t weight);

    // What holds the items or state given to `target`: it, where the pickle made it.
    std::uint32_t holder_of(const Sym& target) const { return made(target) ? target.ref() : HELD_UNKNOWN; }
    // The stack items from `from` on come to be held by the object `holder` (made now or
    // taking them): gives the depth of the deepest of them.
    // With `keyed`, the items are a dict's keys and values, one after the other.
    std::uint32_t consume_range(std::size_t from, std::uint32_t holder, bool keyed = false) {
        std::uint32_t deepest = 0;
        for (std::size_t i = from; i < stack_.size(); ++i) {
            const Sym key = keyed && (i - from) % 2 == 1 ? stack_[i - 1] : Sym{};
            deepest = std::max(deepest, consume(stack_[i], holder, Held::Items, key));
        }
        return deepest;
    }
    // A call, an instance or a state was handed to the loading checks now.
    void handed_over() { last_handover_ = step_; }
    // Whether items may still go into a container: nothing holds it, or nothing was handed
    // over since something came to hold it.
    bool still_open(const Obj& o) const { return o.used_at == 0 || o.used_at > last_handover_; }

    // --- strings
    std::optional<std::string> decode(const StrRef& r) const {
        std::string_view raw = d_.substr(r.pos, r.len);
        switch (r.enc) {
            case Enc::Utf8: return std::string(raw);
            case Enc::Ascii:
                for (unsigned char c : raw)
                    if (c >= 0x80) return std::nullopt;
                return std::string(raw);
            case Enc::RawUnicodeEscape: return decode_raw_unicode_escape(raw);
            case Enc::PyEscape: return decode_py_escape(raw);
        }
        return std::nullopt;
    }
    // The text a value stands for, decoded once.
    const std::optional<std::string>& text(const Sym& s) {
        static const std::optional<std::string> none;
        if (s.kind() != Kind::Str) return none;
        auto found = texts_.find(s.ref());
        if (found == texts_.end()) found = texts_.emplace(s.ref(), decode(strs_[s.ref()])).first;
        return found->second;
    }
    KeyVerdict verdict(const Sym& s) {
        StrRef& r = strs_[s.ref()];
        if (r.verdict == KeyVerdict::Unknown) {
            std::optional<std::string> t = decode(r);
            r.verdict = !t ? KeyVerdict::NotText : special_attribute(*t) ? KeyVerdict::Special : KeyVerdict::Plain;
        }
        return r.verdict;
    }

    // --- globals
    Sym global(const std::string& module, const std::string& name);
    Sym stack_global(const Sym& module, const Sym& name);
    const PickleEntry& entry(const Sym& s) const { return globals_[s.ref()].entry; }
    std::string shown(const Sym& g) const { return globals_[g.ref()].module + "." + globals_[g.ref()].name; }

    // --- refusals
    [[noreturn]] void refuse_global(const Sym& g, const std::string& why) const {
        throw PickleRefused("Refusing to load global '" + shown(g) + "' from a stored pipeline: " + why);
    }
    // A name from the pickle, cut short for a message.
    static std::string shortened(const std::string& name) {
        return name.size() <= 200 ? name : name.substr(0, 200) + "...";
    }
    std::string made_by(const Sym& s) const {
        switch (s.kind()) {
            case Kind::Tuple: case Kind::EmptyTuple: return "a tuple";
            case Kind::List: return "a list";
            case Kind::Set: return "a set";
            case Kind::Const:
                return s.ref() == 0 || (objs_[s.ref() - 1].flags & PAYLOAD) ? "a constant" : "a frozenset";
            case Kind::Str: return "a text";
            case Kind::Global: return "'" + shown(s) + "'";
            default: break;
        }
        std::int32_t origin = made(s) ? obj(s).origin : -1;
        if (origin < 0) return s.kind() == Kind::Dict ? "a dict" : "an object";
        return "an object made by '" + shown(Sym{Kind::Global, static_cast<std::uint32_t>(origin)}) + "'";
    }
    [[noreturn]] void refuse(const std::string& what) const {
        throw PickleRefused("Refusing to load a stored pipeline: " + what);
    }
    [[noreturn]] void inconsistent(const std::string& who, const std::string& field, const std::string& why) const {
        refuse(who + " has an inconsistent '" + field + "': " + why);
    }

    // --- nesting
    // A new value (`o`, the object of `s`) holds, as its `field`, values `inner` levels deep.
    void holds(const Sym& s, Obj& o, std::uint32_t inner, const char* field) {
        if (inner < o.depth) return;
        const std::uint32_t levels = inner + 1;
        if (levels + owed_ > PICKLE_MAX_DEPTH) too_deep(made_by(s), field, levels);
        deepest_ = std::max(deepest_, levels);
        o.depth = static_cast<std::uint16_t>(levels);
    }
    void holds(const Sym& s, std::uint32_t inner, const char* field) { holds(s, obj(s), inner, field); }
    // A value the pickle made before takes items or state: values `inner` levels deep. Values
    // that already hold it took its depth as it was, and are as many levels short as it grows
    // (a list whose items refer back to it, an object whose state does). Where it and the one
    // value that holds it hold nothing else between them (it took that value now, or before),
    // that value takes its depth; otherwise what it grows by is owed by every value, which is
    // never deeper than its own depth and all that is owed: the bound holds for that sum.
    void grows(const Sym& s, std::uint32_t inner, const char* field) {
        Obj& o = obj(s);
        const std::uint32_t before = o.depth;
        holds(s, o, inner, field);
        if (o.held_by == NOT_HELD || o.depth == before) return;
        if (!(o.flags & HELD_AGAIN) && o.held_by < objs_.size()) {
            Obj& holder = objs_[o.held_by];
            if (holder.kind != Kind::Tuple && holder.held_by == s.ref() && !(holder.flags & HELD_AGAIN))
                return holds(Sym{holder.kind, o.held_by}, holder, o.depth, "items");
        }
        owed_ += o.depth - before;
        if (deepest_ + owed_ > PICKLE_MAX_DEPTH) too_deep(made_by(s), field, o.depth);
    }
    // The result of a call or an instance made: it may hold what it was made of, `what` (held
    // as `as`) and `also` (the callee: a partial holds its arguments).
    Sym made_of(const Sym& result, const Sym& what, Held as, const Sym& also = Sym{}) {
        if (!made(result)) return result;
        link(result.ref(), what, as);
        link(result.ref(), also, Held::Arguments);
        holds(result, std::max(depth(what), depth(also)), held_as(as));
        return result;
    }
    [[noreturn]] void too_deep(const std::string& who, const char* field, std::uint32_t levels) const {
        const std::string bound = std::to_string(PICKLE_MAX_DEPTH);
        if (owed_ == 0)
            inconsistent(who, field, "it nests values " + std::to_string(levels) + " levels deep, more than the " +
                                         bound + " that stored pipelines may hold");
        inconsistent(who, field, "it nests values " + std::to_string(levels) + " levels deep, and values grew by " +
                                     std::to_string(owed_) + " levels after others came to hold them: more than the " +
                                     bound + " levels that stored pipelines may hold");
    }

    // --- what loading does
    Sym call(const Sym& callee, const Args& args, int depth);
    Sym call_global(const Sym& callee, const Args& args);
    void check_arguments(const Sym& g, const Args& args, std::size_t from);
    const std::vector<std::uint32_t>& value_only_items(std::uint32_t tuple);
    Sym instantiate(const Sym& cls, const Args& args, bool keywords = false);
    Sym result_of(const Sym& g, bool with_args = false);
    void build(const Sym& target, const Sym& state);
    void build_partial(const Sym& target, const Sym& state);
    void check_attributes(const Sym& state, const Sym& target);
    void add_key(const Sym& dict, const Sym& key);
    void append_to(const Sym& target, std::size_t from);
    void set_items_on(const Sym& target, std::size_t from);
    void add_to_set(const Sym& target, std::size_t from);
    void finish();
    void step(unsigned char op);

    // --- the program
    // An opcode with a 4-byte little-endian index, written at `to`; returns the end.
    static char* put_index(char* to, char op, std::uint32_t index) {
        *to++ = op;
        for (int k = 0; k < 4; ++k) *to++ = static_cast<char>((index >> (8 * k)) & 0xFF);
        return to;
    }
    void emit_index(char op, std::uint64_t index) {
        if (index > 0xFFFFFFFFu) refuse("it holds more values in its memo than can be loaded");
        char code[5];
        out_->program.append(code, put_index(code, op, static_cast<std::uint32_t>(index)));
    }
    void emit_prelude() {
        for (std::uint32_t hook = 0; hook < PICKLE_HOOKS; ++hook) {
            out_->program.push_back('K');
            out_->program.push_back(static_cast<char>(hook));
            out_->program.push_back('Q');  // persistent_load(hook)
            emit_index('r', hook);
            out_->program.push_back('0');
        }
    }
    // The `items` topmost stack items become a tuple that is handed to the hook function.
    void emit_hook(PickleHook hook, int items) {
        // the items as a tuple, kept in the memo and popped; hook(tuple) from the memo
        char code[18];
        char* at = code;
        *at++ = items == 2 ? '\x86' : '\x87';
        at = put_index(at, 'r', PICKLE_HOOKS);
        *at++ = '0';
        at = put_index(at, 'j', static_cast<std::uint32_t>(hook));
        at = put_index(at, 'j', PICKLE_HOOKS);
        *at++ = 'R';
        out_->program.append(code, at);
    }
    void emit_op(unsigned char op);

    std::string_view d_;
    std::size_t p_ = 0, op_at_ = 0;
    const PickleCatalogue& catalogue_;
    const PickleFallback* fallback_;
    GuardedPickle* out_;
    std::uint64_t work_left_;
    std::optional<PicklePayload> payload_;  // carried by the opcode being followed
    std::string instance_class_;            // the class an INST opcode names, as a GLOBAL opcode

    std::uint32_t step_ = 0, last_handover_ = 0;
    std::uint32_t deepest_ = 0;  // the depth of the deepest value made
    std::uint32_t owed_ = 0;     // what values grew by after others came to hold them
    std::vector<Link> links_;    // what objects hold of other objects
    std::uint64_t pending_weight_ = 0;  // linked to the object about to be made
    std::vector<Sym> stack_;
    std::vector<std::size_t> marks_;
    std::vector<Sym> memo_;
    std::uint64_t memo_index_ = 0;  // of the memo opcode being followed
    std::vector<std::uint32_t> need_state_;  // objects that must receive state before the end
    std::vector<StrRef> strs_;
    std::vector<Obj> objs_;
    std::vector<Sym> arena_;
    std::vector<GlobalRef> globals_;
    std::unordered_map<std::string, std::uint32_t> global_index_;            // by written name
    std::unordered_map<std::uint64_t, std::uint32_t> stack_global_index_;    // by the texts' refs
    std::unordered_map<std::uint32_t, std::optional<std::string>> texts_;    // decoded texts
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> value_only_;  // per argument tuple
};

Sym Scanner::global(const std::string& module, const std::string& name) {
    std::string written = std::to_string(module.size()) + ":" + module + name;
    auto known = global_index_.find(written);
    if (known != global_index_.end()) return Sym{Kind::Global, known->second};
    GlobalRef ref{module, name, PickleEntry{}};
    int index = catalogue_.find(module, name);
    if (index >= 0) {
        ref.entry = catalogue_.entry(index);
    } else {
        std::optional<PickleEntry> trusted;
        if (fallback_ && *fallback_) {
            auto resolved = catalogue_.resolve(module, name);
            trusted = (*fallback_)(resolved.first, resolved.second);
        }
        if (!trusted)
            throw PickleRefused("Refusing to load global '" + module + "." + name +
                                "' from a stored pipeline: it is not among the classes and functions that "
                                "stored pipelines are made of");
        ref.entry = *trusted;
    }
    globals_.push_back(std::move(ref));
    auto i = static_cast<std::uint32_t>(globals_.size() - 1);
    global_index_.emplace(std::move(written), i);
    return Sym{Kind::Global, i};
}

Sym Scanner::stack_global(const Sym& module, const Sym& name) {
    const std::uint64_t key = (static_cast<std::uint64_t>(module.ref()) << 32) | name.ref();
    if (module.kind() == Kind::Str && name.kind() == Kind::Str) {
        auto known = stack_global_index_.find(key);
        if (known != stack_global_index_.end()) return Sym{Kind::Global, known->second};
    }
    const std::optional<std::string>& n = text(name);
    const std::optional<std::string>& m = text(module);
    if (!n || !m) malformed("STACK_GLOBAL requires str");
    if (!afford(m->size() + n->size()))
        overspent("'" + shortened(*m + "." + *n) + "'", "name", "its name is read from more text");
    Sym g = global(*m, *n);
    stack_global_index_.emplace(key, g.ref());
    return g;
}

Sym Scanner::result_of(const Sym& g, bool with_args) {
    const PickleEntry& e = entry(g);
    Obj o{(e.roles & PICKLE_MAPPING) ? Kind::Dict : Kind::Object};
    o.origin = static_cast<std::int32_t>(g.ref());
    if (e.roles & PICKLE_SHARED) o.flags |= SHARED;
    if (e.roles & PICKLE_LIST_CLASS) o.flags |= LIST_LIKE;
    // a mapping made from arguments holds keys that were not written as text
    if (o.kind == Kind::Dict && with_args) {
        o.a = 1;
        o.b = KEY_NOT_TEXT;
    }
    Sym made = object(o);
    if (e.roles & PICKLE_NEEDS_STATE) need_state_.push_back(made.ref());
    return made;
}

// The positions of the globals in a tuple that may only be kept as values, found once.
const std::vector<std::uint32_t>& Scanner::value_only_items(std::uint32_t tuple) {
    auto found = value_only_.find(tuple);
    if (found != value_only_.end()) return found->second;
    std::vector<std::uint32_t> positions;
    const Obj& t = objs_[tuple];
    for (std::uint32_t i = 0; i < t.b; ++i) {
        Sym a = arena_[t.a + i];
        if (a.kind() == Kind::Global && !(entry(a).roles & (PICKLE_CALL | PICKLE_ARG))) positions.push_back(i);
    }
    return value_only_.emplace(tuple, std::move(positions)).first->second;
}

void Scanner::check_arguments(const Sym& g, const Args& args, std::size_t skip) {
    for (const Run& r : from(args, skip)) {
        const auto& positions = value_only_items(r.tuple);
        auto first = std::lower_bound(positions.begin(), positions.end(), r.offset);
        if (first != positions.end())
            refuse_global(arena_[objs_[r.tuple].a + *first],
                          "it may be kept as a value, but it is passed to '" + shown(g) + "', which may call it");
    }
}

Sym Scanner::instantiate(const Sym& cls, const Args& args, bool keywords) {
    handed_over();
    if (cls.kind() != Kind::Global) refuse("it makes an instance of " + made_by(cls) + ", which is not a class it named");
    if (!(entry(cls).roles & PICKLE_CLASS)) refuse_global(cls, "it is not a class of which loading may make instances");
    const bool with_args = keywords || count(args) > 0;
    if ((entry(cls).roles & PICKLE_GUARDED) && with_args)
        refuse_global(cls, "it is made with arguments, which its library's own pickles never pass");
    work(count(args), cls, "arguments");
    check_arguments(cls, args, 0);
    return result_of(cls);
}

Sym Scanner::call_global(const Sym& callee, const Args& args) {
    handed_over();
    const PickleEntry& e = entry(callee);
    if (!(e.roles & PICKLE_CALL)) refuse_global(callee, "it may be kept as a value but not called while loading");
    const std::size_t n = count(args);
    switch (e.special) {
        case PickleSpecial::GetAttr: {
            Sym owner = arg(args, 0);
            const std::optional<std::string>& attr = n == 2 ? text(arg(args, 1)) : text(Sym{});
            if (attr && owner.kind() == Kind::Global) {
                const PickleEntry& owned = entry(owner);
                if (*attr == "__new__" && (owned.roles & PICKLE_CLASS)) {
                    Obj o{Kind::NewMethod};
                    o.origin = static_cast<std::int32_t>(owner.ref());
                    return object(o);
                }
                // an attribute that is an allowed global of its own (a class's unpickling method)
                const GlobalRef& owner_ref = globals_[owner.ref()];
                if (catalogue_.find(owner_ref.module, owner_ref.name + "." + *attr) >= 0)
                    return global(owner_ref.module, owner_ref.name + "." + *attr);
                if ((owned.roles & PICKLE_ENUM) && !attr->empty() && (*attr)[0] != '_') {
                    Obj o{Kind::Object};
                    o.origin = static_cast<std::int32_t>(owner.ref());
                    o.flags |= SHARED;
                    return object(o);
                }
            }
            refuse_global(callee,
                          "only members of enumerations and the constructors of allowed classes can be looked up by "
                          "name");
        }
        case PickleSpecial::Partial: {
            if (n == 0) refuse_global(callee, "it is called without a function");
            if (args.size() != 1 || args.front().offset != 0)
                refuse_global(callee, "it is called in a way that cannot be followed");
            work(n, callee, "arguments");  // the partial keeps a copy of its arguments
            Obj o{Kind::Partial};
            o.origin = static_cast<std::int32_t>(callee.ref());
            Sym function = arg(args, 0);
            consume(function, next_ref(objs_.size()), Held::Arguments);
            o.a = function.bits();
            o.b = args.front().tuple;
            o.flags |= CALLEE_KNOWN | SKIP_FIRST;
            return object(o);
        }
        case PickleSpecial::Latin1Encode: {
            const std::optional<std::string>& encoding = n == 2 ? text(arg(args, 1)) : text(Sym{});
            if (!encoding || *encoding != "latin1" || arg(args, 0).kind() != Kind::Str)
                refuse_global(callee, "only text encoded as 'latin1' is loaded through it");
            return constant();
        }
        case PickleSpecial::NewObj:
        case PickleSpecial::NewObjEx:
        case PickleSpecial::None: break;
    }
    work(n, callee, "arguments");
    for (std::size_t i = 0; i < e.class_args; ++i) {
        Sym c = arg(args, i);
        if (i >= n || c.kind() != Kind::Global)
            refuse("it passes " + (i < n ? made_by(c) : std::string("nothing")) + " to '" + shown(callee) +
                   "' where a class is expected");
        if (!(entry(c).roles & PICKLE_CLASS)) refuse_global(c, "it is not a class of which loading may make instances");
    }
    check_arguments(callee, args, e.class_args);
    if (e.class_args > 0 && (entry(arg(args, 0)).roles & PICKLE_GUARDED)) {
        bool with_args = false;
        if (e.special == PickleSpecial::NewObj) with_args = n > 1;
        if (e.special == PickleSpecial::NewObjEx)
            with_args = n != 3 || !empty_container(arg(args, 1)) || !empty_container(arg(args, 2));
        if (with_args)
            refuse_global(arg(args, 0), "it is made with arguments, which its library's own pickles never pass");
    }
    // copyreg's helpers hand back an instance of the class they are given
    return e.class_args > 0 ? result_of(arg(args, 0)) : result_of(callee, n > 0);
}

Sym Scanner::call(const Sym& callee, const Args& args, int depth) {
    if (callee.kind() == Kind::Global) return call_global(callee, args);
    if (callee.kind() == Kind::NewMethod) {
        Sym cls = arg(args, 0);
        if (count(args) == 0 || cls.kind() != Kind::Global)
            refuse("it calls the constructor of " + made_by(callee) + " without a class it named");
        return instantiate(cls, from(args, 1));
    }
    if (callee.kind() == Kind::Partial && depth < 16) {
        const Obj& p = obj(callee);
        if (p.flags & CALLEE_KNOWN) {
            Sym function = Sym::from_bits(p.a);
            Args all;
            if (p.b != MAX_REF) all.push_back(Run{p.b, (p.flags & SKIP_FIRST) ? 1u : 0u});
            all.insert(all.end(), args.begin(), args.end());
            return call(function, all, depth + 1);
        }
    }
    refuse("it calls " + made_by(callee) + " while loading");
}

void Scanner::add_key(const Sym& dict, const Sym& key) {
    Obj& o = obj(dict);
    ++o.a;
    if (o.b != NO_BAD_KEY || key.kind() == Kind::Const) return;
    if (key.kind() != Kind::Str) {
        o.b = KEY_NOT_TEXT;
        return;
    }
    KeyVerdict v = verdict(key);
    if (v == KeyVerdict::NotText) o.b = KEY_NOT_TEXT;
    if (v == KeyVerdict::Special) o.b = key.ref() + 2;
}

// State given as a dict becomes attributes of the object: their names must be plain text
// and not special names.
void Scanner::check_attributes(const Sym& state, const Sym& target) {
    auto check = [&](const Sym& part) {
        if (part.kind() != Kind::Dict) return;
        std::uint32_t bad = obj(part).b;
        if (bad == NO_BAD_KEY) return;
        if (bad == KEY_NOT_TEXT)
            refuse("state applied to " + made_by(target) + " sets an attribute whose name is not plain text");
        refuse("state applied to " + made_by(target) + " sets the attribute '" + *text(Sym{Kind::Str, bad - 2}) + "'");
    };
    if (state.kind() == Kind::Tuple) {
        for (std::uint32_t i = 0; i < tuple_size(state); ++i) check(tuple_item(state, i));
    } else {
        check(state);
    }
}

void Scanner::build_partial(const Sym& target, const Sym& state) {
    // (function, arguments, keyword arguments, attributes)
    const bool form = tuple_size(state) == 4 &&
                      (tuple_item(state, 1).kind() == Kind::Tuple || tuple_item(state, 1).kind() == Kind::EmptyTuple) &&
                      (tuple_item(state, 3).kind() == Kind::Dict || tuple_item(state, 3).kind() == Kind::Const);
    if (!form) refuse("it applies state of a form that cannot be checked to " + made_by(target));
    check_attributes(tuple_item(state, 3), target);
    Obj& p = obj(target);
    Sym function = tuple_item(state, 0), arguments = tuple_item(state, 1);
    p.a = function.bits();
    p.b = arguments.kind() == Kind::Tuple ? arguments.ref() : MAX_REF;
    p.flags = static_cast<std::uint8_t>((p.flags & ~SKIP_FIRST) | CALLEE_KNOWN);
}

void Scanner::build(const Sym& target, const Sym& state) {
    handed_over();
    consume(state, holder_of(target), Held::State);
    if (target.kind() == Kind::Global) refuse_global(target, "state cannot be applied to a class, module or function");
    if (target.kind() == Kind::NewMethod)
        refuse("it applies state to the constructor of " + made_by(target) + "; state cannot be applied to a function");
    if (target.kind() != Kind::Object && target.kind() != Kind::Partial)
        refuse("it applies state to " + made_by(target) + ", which takes none");
    Obj& o = obj(target);
    if (o.flags & SHARED) refuse("it applies state to a shared object, " + made_by(target));
    if (o.flags & BUILT) refuse("it applies state twice to " + made_by(target));
    if (o.origin >= 0) {
        const Sym maker{Kind::Global, static_cast<std::uint32_t>(o.origin)};
        std::uint32_t roles = entry(maker).roles;
        if ((roles & PICKLE_GUARDED) && !(roles & PICKLE_STATE))
            refuse("it applies state to " + made_by(target) + ", which its library's own pickles never do");
        if ((roles & PICKLE_GUARDED) && o.used_at != 0)
            refuse("it applies state to " + made_by(target) + " after using it");
    }
    o.flags |= BUILT;
    // what the state hands over: its items, and those of the dicts it holds
    std::uint64_t items = state.kind() == Kind::Dict ? obj(state).a : tuple_size(state);
    for (std::uint32_t i = 0; i < tuple_size(state); ++i)
        if (tuple_item(state, i).kind() == Kind::Dict) items += obj(tuple_item(state, i)).a;
    work(items, target, "state");
    grows(target, state.bits() == target.bits() ? 0 : depth(state), "state");
    if (target.kind() == Kind::Partial) return build_partial(target, state);
    if (state.kind() == Kind::Object || state.kind() == Kind::Partial || state.kind() == Kind::NewMethod)
        refuse("it applies state of a form that cannot be checked to " + made_by(target));
    check_attributes(state, target);
}

void Scanner::append_to(const Sym& target, std::size_t from) {
    const std::uint32_t inner = consume_range(from, holder_of(target));
    if (target.kind() == Kind::Global) refuse_global(target, "items cannot be added to a class, module or function");
    if (target.kind() == Kind::List || target.kind() == Kind::Object) {
        const Obj& o = obj(target);
        bool open = target.kind() == Kind::List || ((o.flags & LIST_LIKE) && !(o.flags & (BUILT | SHARED)));
        if (open && still_open(o)) return grows(target, inner, "items");
        if (open) refuse("it appends items to " + made_by(target) + " after handing it over");
    }
    refuse("it appends items to " + made_by(target) + ", which is not a new list");
}

void Scanner::set_items_on(const Sym& target, std::size_t from) {
    const std::uint32_t inner = consume_range(from, holder_of(target), true);
    if (target.kind() == Kind::Dict) {
        if (!still_open(obj(target))) refuse("it sets items on " + made_by(target) + " after handing it over");
        for (std::size_t i = from; i + 1 < stack_.size(); i += 2) add_key(target, stack_[i]);
        return grows(target, inner, "items");
    }
    if (target.kind() == Kind::Global) refuse_global(target, "items cannot be added to a class, module or function");
    if (target.kind() == Kind::Object) {
        const Obj& o = obj(target);
        // a new instance of a dict subclass (protocol 2 writes their items this way)
        if (!(o.flags & (SHARED | BUILT)) && o.origin >= 0 &&
            (entry(Sym{Kind::Global, static_cast<std::uint32_t>(o.origin)}).roles & PICKLE_DICT_CLASS)) {
            if (still_open(o)) return grows(target, inner, "items");
            refuse("it sets items on " + made_by(target) + " after handing it over");
        }
    }
    refuse("it sets items on " + made_by(target) + ", which is not a new dict");
}

void Scanner::add_to_set(const Sym& target, std::size_t from) {
    const std::uint32_t inner = consume_range(from, holder_of(target));
    if (target.kind() == Kind::Global) refuse_global(target, "items cannot be added to a class, module or function");
    if (target.kind() != Kind::Set) refuse("it adds items to " + made_by(target) + ", which is not a new set");
    if (!still_open(obj(target))) refuse("it adds items to " + made_by(target) + " after handing it over");
    grows(target, inner, "items");
}

void Scanner::finish() {
    for (std::uint32_t i : need_state_) {
        const Obj& o = objs_[i];
        if ((o.flags & BUILT) || o.origin < 0) continue;
        refuse("it leaves " + made_by(Sym{o.kind, i}) + " without the state its library always gives it");
    }
}

// The weight of the value loaded: what it holds, counted through what that holds, a value that
// it shares counted wherever it is held (what using it may go through), a text or run of bytes
// by its words; a value held again within itself (a cycle) counts once there. A pickle may hand
// one value on many times through its memo, so that a small pickle makes a value that weighs
// as a huge one; the weight is held to what an unshared pickle of the same length could make.
void Scanner::weigh(const Sym& root) {
    const std::uint32_t top = node_of(root);
    if (top == NOT_HELD) return;
    const std::uint64_t bound = WORK_BASE + WORK_PER_BYTE * static_cast<std::uint64_t>(d_.size());
    const std::size_t n = objs_.size();
    // what each object holds, in the order it came to hold it
    std::erase_if(links_, [n](const Link& l) { return l.holder >= n || l.held >= n; });
    std::vector<std::uint32_t> first(n + 1, 0);
    for (const Link& l : links_) ++first[l.holder + 1];
    for (std::size_t i = 0; i < n; ++i) first[i + 1] += first[i];
    std::vector<std::uint32_t> next(first.begin(), first.end() - 1);
    std::vector<Link> held(links_.size());
    for (const Link& l : links_) held[next[l.holder]++] = l;
    links_ = std::vector<Link>();
    // depth first, from the value loaded; each object is weighed once
    enum : std::uint8_t { NEW, OPEN, WEIGHED };
    std::vector<std::uint8_t> state(n, NEW);
    std::vector<Step> path{Step{top, first[top]}};
    state[top] = OPEN;
    while (!path.empty()) {
        Step& at = path.back();
        if (at.next < first[at.object + 1]) {
            const Link& l = held[at.next++];
            if (state[l.held] == NEW) {
                state[l.held] = OPEN;
                at.as = l.as;
                at.key = l.key;
                path.push_back(Step{l.held, first[l.held]});
            } else {  // weighed already, or a cycle back to a value that holds it
                Obj& o = objs_[at.object];
                o.weight = saturated(o.weight + (state[l.held] == WEIGHED ? objs_[l.held].weight : 1));
            }
            continue;
        }
        const std::uint32_t done = at.object;
        state[done] = WEIGHED;
        if (objs_[done].weight > bound) too_heavy(path, objs_[done].weight);
        path.pop_back();
        if (!path.empty()) {
            Obj& holder = objs_[path.back().object];
            holder.weight = saturated(holder.weight + objs_[done].weight);
        }
    }
}

// Names what weighs too much (the last on the way): as the field of the object made by a global
// whose arguments or state hold it, or hold the tuple or dict that holds it; else itself.
void Scanner::too_heavy(const std::vector<Step>& path, std::uint64_t weight) {
    std::size_t i = path.size() - 1;
    std::string field = objs_[path[i].object].kind == Kind::Object ? "state" : "items";
    auto made_by_global = [&](std::size_t k) { return objs_[path[k].object].origin >= 0; };
    if (i >= 1 && made_by_global(i - 1)) {
        field = held_as(path[--i].as);
    } else if (i >= 2 && made_by_global(i - 2) && path[i - 2].as != Held::Items) {
        const Obj& between = objs_[path[i - 1].object];
        if (between.kind == Kind::Tuple || between.kind == Kind::Dict) {
            field = held_as(path[i - 2].as);
            if (const std::optional<std::string>& name = text(Sym::from_bits(path[i - 1].key))) field = shortened(*name);
            i -= 2;
        }
    }
    const std::uint32_t index = path[i].object;
    const Obj& o = objs_[index];
    const Sym shown = o.kind == Kind::Const ? Sym{Kind::Const, index + 1} : Sym{o.kind, index};
    inconsistent(made_by(shown), field,
                 "what it holds comes to " + std::to_string(weight) +
                     " values when each value it shares is counted wherever it is held: more than a stored "
                     "pipeline may hold for its length");
}

void Scanner::emit_op(unsigned char op) {
    std::string& out = out_->program;
    switch (op) {
        case 0x95: return;  // frames only group opcodes; the program has none
        case 'p': case 'q': case 'r': case 0x94: return emit_index('r', memo_index_ + PICKLE_MEMO_SHIFT);
        case 'g': case 'h': case 'j': return emit_index('j', memo_index_ + PICKLE_MEMO_SHIFT);
        case 'R': return emit_hook(PickleHook::Call, 2);
        case 'b': return emit_hook(PickleHook::Build, 2);
        case 0x81: return emit_hook(PickleHook::New, 2);
        case 0x92: return emit_hook(PickleHook::NewEx, 3);
        case 'o':  // (cls, *args) from the mark, and no class of its own
            out.append("tN");
            return emit_hook(PickleHook::Instance, 2);
        case 'i':  // the arguments from the mark, and the class it names
            out.push_back('t');
            out.append(instance_class_);
            return emit_hook(PickleHook::Instance, 2);
        default: break;
    }
    if (payload_ && payload_->length >= PICKLE_PAYLOAD_MIN) {
        // persistent_load(PICKLE_HOOKS + index) gives the bytes or text
        std::uint64_t id = PICKLE_HOOKS + out_->payloads.size();
        if (id > 0x7FFFFFFFu) refuse("it holds more values than can be loaded");
        out_->payloads.push_back(*payload_);
        char code[6];
        *put_index(code, 'J', static_cast<std::uint32_t>(id)) = 'Q';
        out.append(code, sizeof code);
        return;
    }
    out.append(d_.substr(op_at_, p_ - op_at_));
}

void Scanner::step(unsigned char op) {
    switch (op) {
        case '(': marks_.push_back(stack_.size()); break;
        case '0':  // POP takes a mark off when one is on top
            if (!marks_.empty() && marks_.back() == stack_.size())
                marks_.pop_back();
            else
                pop();
            break;
        case '1': stack_.resize(marker()); break;
        case '2': push(top()); break;

        // constants
        case 'F': line(2); push(constant()); break;
        case 'I': case 'L': integer_text(line(2), op == 'I'); push(constant()); break;
        case 'J': le(4); push(constant()); break;
        case 'K': le(1); push(constant()); break;
        case 'M': le(2); push(constant()); break;
        case 0x8a: p_ += length(1, false); push(constant()); break;
        case 0x8b: { std::size_t n = length(4, true); p_ += n; push(payload(n)); break; }
        case 'G': le(8); push(constant()); break;
        case 'N': case 0x88: case 0x89: push(constant()); break;
        case 'B': carried(4, false, PicklePayload::Bytes); push(payload(payload_->length)); break;
        case 'C': p_ += length(1, false); push(constant()); break;
        case 0x8e: carried(8, false, PicklePayload::Bytes); push(payload(payload_->length)); break;
        case 0x96: carried(8, false, PicklePayload::ByteArray); push(payload(payload_->length)); break;

        // text
        case 'S': {
            std::string_view l = line(2);
            if (l.size() < 2 || l.front() != l.back() || (l.front() != '\'' && l.front() != '"'))
                malformed("the STRING opcode argument must be quoted");
            std::size_t start = static_cast<std::size_t>(l.data() - d_.data()) + 1;
            push(str(start, l.size() - 2, Enc::PyEscape));
            break;
        }
        case 'T': { std::size_t n = length(4, true); push(str(p_, n, Enc::Ascii)); p_ += n; break; }
        case 'U': { std::size_t n = length(1, false); push(str(p_, n, Enc::Ascii)); p_ += n; break; }
        case 'V': {
            std::string_view l = line(1);
            push(str(static_cast<std::size_t>(l.data() - d_.data()), l.size(), Enc::RawUnicodeEscape));
            break;
        }
        case 'X': carried(4, false, PicklePayload::Text); push(str(payload_->pos, payload_->length, Enc::Utf8)); break;
        case 0x8c: { std::size_t n = length(1, false); push(str(p_, n, Enc::Utf8)); p_ += n; break; }
        case 0x8d: carried(8, false, PicklePayload::Text); push(str(payload_->pos, payload_->length, Enc::Utf8)); break;

        // containers
        case ')': push(Sym{Kind::EmptyTuple, 0}); break;
        case 't': push(tuple_of(marker())); break;
        case 0x85: case 0x86: case 0x87: {
            std::size_t n = op - 0x84u;
            if (stack_.size() < fence() + n) malformed("unpickling stack underflow");
            push(tuple_of(stack_.size() - n));
            break;
        }
        case ']': push(object(Obj{Kind::List})); break;
        case 'l': {
            std::size_t from = marker();
            const std::uint32_t inner = consume_range(from, next_ref(objs_.size()));
            stack_.resize(from);
            Sym list = object(Obj{Kind::List});
            holds(list, inner, "items");
            push(list);
            break;
        }
        case '}': push(object(Obj{Kind::Dict})); break;
        case 'd': {
            std::size_t from = marker();
            if ((stack_.size() - from) % 2 != 0) malformed("odd number of items for DICT");
            Sym dict = object(Obj{Kind::Dict});
            holds(dict, consume_range(from, dict.ref(), true), "items");
            for (std::size_t i = from; i + 1 < stack_.size(); i += 2) add_key(dict, stack_[i]);
            stack_.resize(from);
            push(dict);
            break;
        }
        case 0x8f: push(object(Obj{Kind::Set})); break;
        case 0x91: {
            std::size_t from = marker();
            const std::uint32_t inner = consume_range(from, next_ref(objs_.size()));
            stack_.resize(from);
            Sym set = frozenset();
            holds(set, frozen(set), inner, "items");
            push(set);
            break;
        }
        case 'a': {
            if (stack_.size() < fence() + 2) malformed("unpickling stack underflow");
            append_to(stack_[stack_.size() - 2], stack_.size() - 1);
            stack_.pop_back();
            break;
        }
        case 'e': {
            std::size_t from = marker();
            if (from > stack_.size() || from <= fence()) malformed("unpickling stack underflow");
            if (from < stack_.size()) append_to(stack_[from - 1], from);
            stack_.resize(from);
            break;
        }
        case 's': case 'u': {
            std::size_t from;
            if (op == 's') {
                if (stack_.size() < 2) malformed("unpickling stack underflow");
                from = stack_.size() - 2;
            } else {
                from = marker();
            }
            if (from > stack_.size() || from <= fence()) malformed("unpickling stack underflow");
            if ((stack_.size() - from) % 2 != 0) malformed("odd number of items for SETITEMS");
            if (from < stack_.size()) set_items_on(stack_[from - 1], from);
            stack_.resize(from);
            break;
        }
        case 0x90: {
            std::size_t from = marker();
            if (from > stack_.size() || from <= fence()) malformed("unpickling stack underflow");
            if (from < stack_.size()) add_to_set(stack_[from - 1], from);
            stack_.resize(from);
            break;
        }

        // memo
        case 'g': memo_index_ = line_index(line(2), false); push(memo_get(memo_index_)); break;
        case 'h': memo_index_ = le(1); push(memo_get(memo_index_)); break;
        case 'j': memo_index_ = le(4); push(memo_get(memo_index_)); break;
        case 'p': memo_index_ = line_index(line(2), true); memo_put(memo_index_, top()); break;
        case 'q': memo_index_ = le(1); memo_put(memo_index_, top()); break;
        case 'r': memo_index_ = le(4); memo_put(memo_index_, top()); break;
        case 0x94: memo_index_ = memo_.size(); memo_put(memo_index_, top()); break;

        // globals and what is done with them
        case 'c': {
            std::string module(line(2));
            std::string name(line(2));
            push(global(module, name));
            break;
        }
        case 0x93: {
            Sym name = pop(), module = pop();
            push(stack_global(module, name));
            break;
        }
        case 'R': {
            Sym args = pop();
            Sym callee = pop();
            consume(args, HELD_UNKNOWN);
            Sym result = call(callee, arguments(args), 0);
            push(made_of(result, args, Held::Arguments, callee));
            break;
        }
        case 0x81: {
            Sym args = pop();
            Sym cls = pop();
            if (args.kind() != Kind::Tuple && args.kind() != Kind::EmptyTuple) malformed("NEWOBJ expected an arg tuple");
            push(made_of(instantiate(cls, arguments(args)), args, Held::Arguments));
            break;
        }
        case 0x92: {
            Sym kwargs = pop();
            Sym args = pop();
            Sym cls = pop();
            if ((args.kind() != Kind::Tuple && args.kind() != Kind::EmptyTuple) || kwargs.kind() != Kind::Dict)
                malformed("NEWOBJ_EX expected an arg tuple and a dict");
            consume(kwargs, HELD_UNKNOWN);
            work(obj(kwargs).a, cls, "keywords");
            Sym result = instantiate(cls, arguments(args), !empty_container(kwargs));
            if (depth(kwargs) > depth(args))
                push(made_of(result, kwargs, Held::Keywords, args));
            else
                push(made_of(result, args, Held::Arguments, kwargs));
            break;
        }
        case 'o':
        case 'i': {
            Sym cls;
            std::size_t from = marker();
            if (op == 'i') {
                std::string module(line(2));
                std::string name(line(2));
                cls = global(module, name);
                instance_class_ = "c" + module + "\n" + name + "\n";
            } else {
                if (from >= stack_.size()) malformed("unpickling stack underflow");
                cls = stack_[from];
                ++from;
            }
            Sym args = tuple_of(from);
            if (op == 'o') stack_.pop_back();
            if (cls.kind() == Kind::Global && (entry(cls).roles & PICKLE_GUARDED))
                refuse_global(cls, "it is made through an instance opcode, which its library's own pickles never use");
            Sym result = args.kind() == Kind::EmptyTuple && cls.kind() == Kind::Global &&
                                 (entry(cls).roles & PICKLE_CLASS)
                             ? instantiate(cls, {})
                             : call(cls, arguments(args), 0);
            push(made_of(result, args, Held::Arguments, cls));
            break;
        }
        case 'b': {
            if (stack_.size() < fence() + 2) malformed("unpickling stack underflow");
            Sym state = pop();
            build(stack_.back(), state);
            break;
        }

        // protocol framing
        case 0x80: {
            std::uint64_t proto = le(1);
            if (proto > 5) malformed("unsupported pickle protocol");
            break;
        }
        case 0x95: length(8, false); break;

        case 'P': case 'Q':
            refuse("it refers to persistent ids, which stored pipelines never hold");
        case 0x82: case 0x83: case 0x84:
            refuse("it refers to the extension registry, which stored pipelines never use");
        case 0x97: case 0x98:
            refuse("it refers to out-of-band buffers, which stored pipelines never hold");
        default:
            malformed("invalid load key");
    }
}

void Scanner::run() {
    if (d_.size() > PICKLE_MAX_LENGTH) refuse("it is longer than any stored pipeline can be");
    if (out_) emit_prelude();
    for (;;) {
        op_at_ = p_;
        if (p_ >= d_.size()) malformed("pickle data was truncated");
        auto op = static_cast<unsigned char>(d_[p_++]);
        ++step_;
        payload_.reset();
        if (op == '.') {  // STOP
            const Sym root = pop();
            finish();
            weigh(root);
            if (out_) out_->program.push_back('.');
            return;
        }
        step(op);
        if (out_) emit_op(op);
    }
}

}  // namespace

GuardedPickle guard_pickle(std::string_view data, const PickleCatalogue& catalogue, const PickleFallback& fallback) {
    GuardedPickle guarded;
    guarded.program.reserve(std::min<std::size_t>(data.size(), 1u << 16) + 64);
    Scanner(data, catalogue, &fallback, &guarded).run();
    return guarded;
}

void check_pickle(std::string_view data, const PickleCatalogue& catalogue, const PickleFallback& fallback) {
    Scanner(data, catalogue, &fallback, nullptr).run();
}

}  // namespace qv::core
