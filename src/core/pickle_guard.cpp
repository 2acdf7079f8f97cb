#include "core/pickle_guard.h"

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

enum class Kind : std::uint8_t { Unset, Const, Str, Global, Tuple, List, Dict, Set, Object, NewMethod, Partial };

struct Sym {
    Kind kind = Kind::Unset;
    std::uint32_t ref = 0;  // string, global or object index
};

enum class Enc : std::uint8_t { Utf8, Ascii, RawUnicodeEscape, PyEscape };

struct StrRef {
    std::size_t pos, len;
    Enc enc;
};

struct GlobalRef {
    std::string module, name;  // as written
    PickleEntry entry;
    std::size_t use = 0;  // index in the uses list
};

constexpr std::int64_t NO_BAD_KEY = -1;
constexpr std::int64_t KEY_NOT_TEXT = -2;

struct Obj {
    Kind kind;
    std::int32_t origin = -1;  // the global that made it
    bool built = false;
    bool used = false;  // held by another object or handed to a call
    std::uint32_t keys = 0;  // Dict: keys set (at least one when made from arguments)
    bool shared = false;
    bool list_like = false;
    std::int64_t bad_key = NO_BAD_KEY;  // Dict: first key that may not name an attribute
    std::uint32_t first = 0, count = 0;  // Tuple items, Partial arguments (in the arena)
    Sym callee{};                        // Partial
    bool callee_known = true;
};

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
    Scanner(std::string_view data, const PickleCatalogue* catalogue, const PickleFallback* fallback,
            std::vector<PickleUse>* uses, std::string* program = nullptr)
        : d_(data), catalogue_(catalogue), fallback_(fallback), uses_(uses), out_(program) {}

    void run();

private:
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

    // --- stack
    std::size_t fence() const { return marks_.empty() ? 0 : marks_.back(); }
    Sym pop() {
        if (stack_.size() <= fence()) malformed("unpickling stack underflow");
        Sym s = stack_.back();
        stack_.pop_back();
        return s;
    }
    Sym& top() {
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
    Sym constant() { return Sym{Kind::Const, 0}; }
    Sym str(std::size_t pos, std::size_t len, Enc enc) {
        strs_.push_back(StrRef{pos, len, enc});
        return Sym{Kind::Str, static_cast<std::uint32_t>(strs_.size() - 1)};
    }
    Sym object(Obj o) {
        objs_.push_back(o);
        return Sym{o.kind, static_cast<std::uint32_t>(objs_.size() - 1)};
    }
    Sym tuple_of(std::size_t from) {  // the stack items from `from` on become a tuple
        consume_range(from);
        Obj o{Kind::Tuple};
        o.first = static_cast<std::uint32_t>(arena_.size());
        o.count = static_cast<std::uint32_t>(stack_.size() - from);
        arena_.insert(arena_.end(), stack_.begin() + static_cast<std::ptrdiff_t>(from), stack_.end());
        stack_.resize(from);
        return object(o);
    }
    std::vector<Sym> items(const Obj& o) const {
        return std::vector<Sym>(arena_.begin() + o.first, arena_.begin() + o.first + o.count);
    }
    bool empty_container(const Sym& s) const {
        if (s.kind == Kind::Tuple) return objs_[s.ref].count == 0;
        if (s.kind == Kind::Dict) return objs_[s.ref].keys == 0;
        return false;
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
    // their state before that.
    void consume(const Sym& s) {
        if (s.kind == Kind::Object || s.kind == Kind::Dict || s.kind == Kind::List || s.kind == Kind::Set ||
            s.kind == Kind::Partial || s.kind == Kind::NewMethod)
            objs_[s.ref].used = true;
    }
    void consume_range(std::size_t from) {
        for (std::size_t i = from; i < stack_.size(); ++i) consume(stack_[i]);
    }

    // --- strings
    std::optional<std::string> text(const Sym& s) const {
        if (s.kind != Kind::Str) return std::nullopt;
        const StrRef& r = strs_[s.ref];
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

    // --- globals
    Sym global(const std::string& module, const std::string& name);
    const PickleEntry& entry(const Sym& s) const { return globals_[s.ref].entry; }
    std::string shown(const Sym& g) const { return globals_[g.ref].module + "." + globals_[g.ref].name; }
    PickleUse* use(const Sym& g) { return uses_ ? &(*uses_)[globals_[g.ref].use] : nullptr; }
    bool checking() const { return uses_ == nullptr; }

    // --- refusals
    [[noreturn]] void refuse_global(const Sym& g, const std::string& why) const {
        throw PickleRefused("Refusing to load global '" + shown(g) + "' from a stored pipeline: " + why);
    }
    std::string made_by(const Sym& s) const {
        switch (s.kind) {
            case Kind::Tuple: return "a tuple";
            case Kind::List: return "a list";
            case Kind::Set: return "a set";
            case Kind::Const: return "a constant";
            case Kind::Str: return "a text";
            case Kind::Global: return "'" + shown(s) + "'";
            default: break;
        }
        std::int32_t origin = (s.kind == Kind::Dict || s.kind == Kind::Object || s.kind == Kind::NewMethod ||
                               s.kind == Kind::Partial)
                                  ? objs_[s.ref].origin
                                  : -1;
        if (origin < 0) return s.kind == Kind::Dict ? "a dict" : "an object";
        return "an object made by '" + shown(Sym{Kind::Global, static_cast<std::uint32_t>(origin)}) + "'";
    }
    [[noreturn]] void refuse(const std::string& what) const {
        throw PickleRefused("Refusing to load a stored pipeline: " + what);
    }

    // --- what loading does
    Sym call(const Sym& callee, std::vector<Sym> args, int depth);
    void check_arguments(const Sym& g, const std::vector<Sym>& args, std::size_t from);
    Sym instantiate(const Sym& cls, const std::vector<Sym>& args);
    Sym result_of(const Sym& g, std::size_t nargs = 0);
    void build(const Sym& target, const Sym& state);
    void check_attributes(const Sym& state, const Sym& target);
    void add_key(const Sym& dict, const Sym& key);
    void append_to(const Sym& target, std::size_t from);
    void set_items_on(const Sym& target, std::size_t from);
    void finish();
    // --- the program
    void emit_index(char op, std::uint64_t index) {
        if (index > 0xFFFFFFFFu) refuse("it holds more values in its memo than can be loaded");
        out_->push_back(op);
        for (int k = 0; k < 4; ++k) out_->push_back(static_cast<char>((index >> (8 * k)) & 0xFF));
    }
    void emit_prelude() {
        for (std::uint32_t hook = 0; hook < PICKLE_HOOKS; ++hook) {
            out_->push_back('K');
            out_->push_back(static_cast<char>(hook));
            out_->push_back('Q');  // persistent_load(hook)
            emit_index('r', hook);
            out_->push_back('0');
        }
    }
    // The `items` topmost stack items become a tuple that is handed to the hook function.
    void emit_hook(PickleHook hook, int items) {
        out_->push_back(items == 2 ? '\x86' : '\x87');
        emit_index('r', PICKLE_HOOKS);
        out_->push_back('0');
        emit_index('j', static_cast<std::uint32_t>(hook));
        emit_index('j', PICKLE_HOOKS);
        out_->push_back('R');
    }
    void emit_op(unsigned char op) {
        switch (op) {
            case 0x95: break;  // frames only group opcodes; the program has none
            case 'p': case 'q': case 'r': case 0x94: emit_index('r', memo_index_ + PICKLE_MEMO_SHIFT); break;
            case 'g': case 'h': case 'j': emit_index('j', memo_index_ + PICKLE_MEMO_SHIFT); break;
            case 'R': emit_hook(PickleHook::Call, 2); break;
            case 'b': emit_hook(PickleHook::Build, 2); break;
            case 0x81: emit_hook(PickleHook::New, 2); break;
            case 0x92: emit_hook(PickleHook::NewEx, 3); break;
            default: out_->append(d_.substr(op_at_, p_ - op_at_));
        }
    }
    std::vector<Sym> arguments(const Sym& tuple) {
        if (tuple.kind != Kind::Tuple) {
            if (checking()) refuse("it calls a reconstructor with arguments that are not a tuple it wrote");
            return {};
        }
        return items(objs_[tuple.ref]);
    }

    std::string_view d_;
    std::size_t p_ = 0, op_at_ = 0;
    const PickleCatalogue* catalogue_;
    const PickleFallback* fallback_;
    std::vector<PickleUse>* uses_;
    std::string* out_;

    std::vector<Sym> stack_;
    std::vector<std::size_t> marks_;
    std::vector<Sym> memo_;
    std::uint64_t memo_index_ = 0;  // of the memo opcode being followed
    std::vector<std::uint32_t> need_state_;  // objects that must receive state before the end
    std::vector<StrRef> strs_;
    std::vector<Obj> objs_;
    std::vector<Sym> arena_;
    std::vector<GlobalRef> globals_;
    std::unordered_map<std::string, std::uint32_t> global_index_;
};

Sym Scanner::global(const std::string& module, const std::string& name) {
    std::string written = std::to_string(module.size()) + ":" + module + name;
    auto known = global_index_.find(written);
    if (known != global_index_.end()) return Sym{Kind::Global, known->second};
    GlobalRef ref{module, name, PickleEntry{}, 0};
    if (checking()) {
        int index = catalogue_->find(module, name);
        if (index >= 0) {
            ref.entry = catalogue_->entry(index);
        } else {
            std::optional<PickleEntry> trusted;
            if (fallback_ && *fallback_) {
                auto resolved = catalogue_->resolve(module, name);
                trusted = (*fallback_)(resolved.first, resolved.second);
            }
            if (!trusted)
                throw PickleRefused("Refusing to load global '" + module + "." + name +
                                    "' from a stored pipeline: it is not among the classes and functions that "
                                    "stored pipelines are made of");
            ref.entry = *trusted;
        }
    } else {
        ref.entry.roles = PICKLE_CALL | PICKLE_CLASS | PICKLE_LIST_CLASS;
        ref.use = uses_->size();
        uses_->push_back(PickleUse{module, name, false, false, false});
    }
    globals_.push_back(std::move(ref));
    auto index = static_cast<std::uint32_t>(globals_.size() - 1);
    global_index_.emplace(std::move(written), index);
    return Sym{Kind::Global, index};
}

Sym Scanner::result_of(const Sym& g, std::size_t nargs) {
    const PickleEntry& e = entry(g);
    Obj o{(e.roles & PICKLE_MAPPING) ? Kind::Dict : Kind::Object};
    o.origin = static_cast<std::int32_t>(g.ref);
    o.shared = e.roles & PICKLE_SHARED;
    o.list_like = e.roles & PICKLE_LIST_CLASS;
    // a mapping made from arguments holds keys that were not written as text
    if (o.kind == Kind::Dict && nargs > 0) {
        o.bad_key = KEY_NOT_TEXT;
        o.keys = 1;
    }
    Sym made = object(o);
    if ((e.roles & PICKLE_NEEDS_STATE) || !checking()) need_state_.push_back(made.ref);
    return made;
}

void Scanner::check_arguments(const Sym& g, const std::vector<Sym>& args, std::size_t from) {
    if (!checking()) return;
    for (std::size_t i = from; i < args.size(); ++i) {
        const Sym& a = args[i];
        if (a.kind == Kind::Global && !(entry(a).roles & (PICKLE_CALL | PICKLE_ARG)))
            refuse_global(a, "it may be kept as a value, but it is passed to '" + shown(g) + "', which may call it");
    }
}

Sym Scanner::instantiate(const Sym& cls, const std::vector<Sym>& args) {
    if (cls.kind != Kind::Global) {
        if (checking()) refuse("it makes an instance of " + made_by(cls) + ", which is not a class it named");
        Obj o{Kind::Object};
        return object(o);
    }
    if (checking() && !(entry(cls).roles & PICKLE_CLASS))
        refuse_global(cls, "it is not a class of which loading may make instances");
    if (checking() && (entry(cls).roles & PICKLE_GUARDED) && !args.empty())
        refuse_global(cls, "it is made with arguments, which its library's own pickles never pass");
    if (PickleUse* u = use(cls)) u->instantiated = true;
    check_arguments(cls, args, 0);
    return result_of(cls);
}

Sym Scanner::call(const Sym& callee, std::vector<Sym> args, int depth) {
    if (callee.kind == Kind::Global) {
        const PickleEntry& e = entry(callee);
        if (PickleUse* u = use(callee)) u->called = true;
        if (!checking()) {
            for (const Sym& a : args)
                if (a.kind == Kind::Global) use(a)->passed = true;
            if (e.class_args > 0 && !args.empty() && args[0].kind == Kind::Global) return result_of(args[0]);
            return result_of(callee, args.size());
        }
        if (!(e.roles & PICKLE_CALL)) refuse_global(callee, "it may be kept as a value but not called while loading");
        switch (e.special) {
            case PickleSpecial::GetAttr: {
                std::optional<std::string> attr = args.size() == 2 ? text(args[1]) : std::nullopt;
                if (attr && args[0].kind == Kind::Global) {
                    const PickleEntry& owner = entry(args[0]);
                    if (*attr == "__new__" && (owner.roles & PICKLE_CLASS)) {
                        Obj o{Kind::NewMethod};
                        o.origin = static_cast<std::int32_t>(args[0].ref);
                        return object(o);
                    }
                    // an attribute that is an allowed global of its own (a class's unpickling method)
                    const GlobalRef& owner_ref = globals_[args[0].ref];
                    if (catalogue_->find(owner_ref.module, owner_ref.name + "." + *attr) >= 0)
                        return global(owner_ref.module, owner_ref.name + "." + *attr);
                    if ((owner.roles & PICKLE_ENUM) && !attr->empty() && (*attr)[0] != '_') {
                        Obj o{Kind::Object};
                        o.origin = static_cast<std::int32_t>(args[0].ref);
                        o.shared = true;
                        return object(o);
                    }
                }
                refuse_global(callee,
                              "only members of enumerations and the constructors of allowed classes can be looked "
                              "up by name");
            }
            case PickleSpecial::Partial: {
                if (args.empty()) refuse_global(callee, "it is called without a function");
                Obj o{Kind::Partial};
                o.origin = static_cast<std::int32_t>(callee.ref);
                o.callee = args[0];
                o.first = static_cast<std::uint32_t>(arena_.size());
                o.count = static_cast<std::uint32_t>(args.size() - 1);
                arena_.insert(arena_.end(), args.begin() + 1, args.end());
                return object(o);
            }
            case PickleSpecial::Latin1Encode: {
                std::optional<std::string> encoding = args.size() == 2 ? text(args[1]) : std::nullopt;
                if (!encoding || *encoding != "latin1" || args[0].kind != Kind::Str)
                    refuse_global(callee, "only text encoded as 'latin1' is loaded through it");
                return constant();
            }
            case PickleSpecial::NewObj:
            case PickleSpecial::NewObjEx:
            case PickleSpecial::None: break;
        }
        for (std::size_t i = 0; i < e.class_args; ++i) {
            if (i >= args.size() || args[i].kind != Kind::Global)
                refuse("it passes " + (i < args.size() ? made_by(args[i]) : std::string("nothing")) + " to '" +
                       shown(callee) + "' where a class is expected");
            if (!(entry(args[i]).roles & PICKLE_CLASS))
                refuse_global(args[i], "it is not a class of which loading may make instances");
        }
        check_arguments(callee, args, e.class_args);
        if (e.class_args > 0 && (entry(args[0]).roles & PICKLE_GUARDED)) {
            bool with_args = false;
            if (e.special == PickleSpecial::NewObj) with_args = args.size() > 1;
            if (e.special == PickleSpecial::NewObjEx)
                with_args = args.size() != 3 || !empty_container(args[1]) || !empty_container(args[2]);
            if (with_args)
                refuse_global(args[0], "it is made with arguments, which its library's own pickles never pass");
        }
        // copyreg's helpers hand back an instance of the class they are given
        return e.class_args > 0 ? result_of(args[0]) : result_of(callee, args.size());
    }
    if (!checking()) {
        Obj o{Kind::Object};
        return object(o);
    }
    if (callee.kind == Kind::NewMethod) {
        if (args.empty() || args[0].kind != Kind::Global)
            refuse("it calls the constructor of " + made_by(callee) + " without a class it named");
        std::vector<Sym> rest(args.begin() + 1, args.end());
        return instantiate(args[0], rest);
    }
    if (callee.kind == Kind::Partial && depth < 16) {
        const Obj& p = objs_[callee.ref];
        if (p.callee_known) {
            std::vector<Sym> all = items(p);
            all.insert(all.end(), args.begin(), args.end());
            return call(p.callee, std::move(all), depth + 1);
        }
    }
    refuse("it calls " + made_by(callee) + " while loading");
}

void Scanner::add_key(const Sym& dict, const Sym& key) {
    Obj& o = objs_[dict.ref];
    ++o.keys;
    if (o.bad_key != NO_BAD_KEY) return;
    if (key.kind == Kind::Const) return;
    if (key.kind != Kind::Str) {
        o.bad_key = KEY_NOT_TEXT;
        return;
    }
    std::optional<std::string> t = text(key);
    if (!t || special_attribute(*t)) o.bad_key = t ? static_cast<std::int64_t>(key.ref) : KEY_NOT_TEXT;
}

// State given as a dict becomes attributes of the object: their names must be plain text
// and not special names.
void Scanner::check_attributes(const Sym& state, const Sym& target) {
    std::vector<Sym> parts;
    if (state.kind == Kind::Tuple)
        parts = items(objs_[state.ref]);
    else
        parts.push_back(state);
    for (const Sym& part : parts) {
        if (part.kind != Kind::Dict) continue;
        const Obj& d = objs_[part.ref];
        if (d.bad_key == NO_BAD_KEY) continue;
        if (d.bad_key == KEY_NOT_TEXT)
            refuse("state applied to " + made_by(target) + " sets an attribute whose name is not plain text");
        refuse("state applied to " + made_by(target) + " sets the attribute '" +
               *text(Sym{Kind::Str, static_cast<std::uint32_t>(d.bad_key)}) + "'");
    }
}

void Scanner::build(const Sym& target, const Sym& state) {
    consume(state);
    if (!checking()) {
        if ((target.kind == Kind::Object || target.kind == Kind::Partial) && !objs_[target.ref].built) {
            objs_[target.ref].built = true;
            std::int32_t origin = objs_[target.ref].origin;
            if (origin >= 0) use(Sym{Kind::Global, static_cast<std::uint32_t>(origin)})->built = true;
        }
        return;
    }
    if (target.kind == Kind::Global) refuse_global(target, "state cannot be applied to a class, module or function");
    if (target.kind == Kind::NewMethod)
        refuse("it applies state to the constructor of " + made_by(target) + "; state cannot be applied to a function");
    if (target.kind != Kind::Object && target.kind != Kind::Partial)
        refuse("it applies state to " + made_by(target) + ", which takes none");
    Obj& o = objs_[target.ref];
    if (o.shared) refuse("it applies state to a shared object, " + made_by(target));
    if (o.built) refuse("it applies state twice to " + made_by(target));
    if (o.origin >= 0) {
        const Sym maker{Kind::Global, static_cast<std::uint32_t>(o.origin)};
        std::uint32_t roles = entry(maker).roles;
        if ((roles & PICKLE_GUARDED) && !(roles & PICKLE_STATE))
            refuse("it applies state to " + made_by(target) + ", which its library's own pickles never do");
        if ((roles & PICKLE_GUARDED) && o.used)
            refuse("it applies state to " + made_by(target) + " after using it");
    }
    o.built = true;
    if (target.kind == Kind::Partial) {
        // (function, arguments, keyword arguments, attributes)
        std::vector<Sym> parts = state.kind == Kind::Tuple ? items(objs_[state.ref]) : std::vector<Sym>{};
        if (parts.size() != 4 || parts[1].kind != Kind::Tuple ||
            (parts[3].kind != Kind::Dict && parts[3].kind != Kind::Const))
            refuse("it applies state of a form that cannot be checked to " + made_by(target));
        check_attributes(parts[3], target);
        Obj& p = objs_[target.ref];
        const Obj& args = objs_[parts[1].ref];
        p.callee = parts[0];
        p.first = args.first;
        p.count = args.count;
        p.callee_known = true;
        return;
    }
    if (state.kind == Kind::Object || state.kind == Kind::Partial || state.kind == Kind::NewMethod)
        refuse("it applies state of a form that cannot be checked to " + made_by(target));
    check_attributes(state, target);
}

void Scanner::append_to(const Sym& target, std::size_t from) {
    consume_range(from);
    if (!checking()) return;
    if (target.kind == Kind::List) return;
    if (target.kind == Kind::Global) refuse_global(target, "items cannot be added to a class, module or function");
    if (target.kind == Kind::Object) {
        const Obj& o = objs_[target.ref];
        if (o.list_like && !o.built && !o.shared) return;
    }
    refuse("it appends items to " + made_by(target) + ", which is not a new list");
}

void Scanner::set_items_on(const Sym& target, std::size_t from) {
    consume_range(from);
    if (target.kind == Kind::Dict) {
        for (std::size_t i = from; i + 1 < stack_.size(); i += 2) add_key(target, stack_[i]);
        return;
    }
    if (!checking()) return;
    if (target.kind == Kind::Global) refuse_global(target, "items cannot be added to a class, module or function");
    if (target.kind == Kind::Object) {
        const Obj& o = objs_[target.ref];
        // a new instance of a dict subclass (protocol 2 writes their items this way)
        if (!o.shared && !o.built && o.origin >= 0 &&
            (entry(Sym{Kind::Global, static_cast<std::uint32_t>(o.origin)}).roles & PICKLE_DICT_CLASS))
            return;
    }
    refuse("it sets items on " + made_by(target) + ", which is not a new dict");
}

void Scanner::finish() {
    for (std::uint32_t i : need_state_) {
        const Obj& o = objs_[i];
        if (o.built || o.origin < 0) continue;
        if (!checking()) {
            use(Sym{Kind::Global, static_cast<std::uint32_t>(o.origin)})->unbuilt = true;
            continue;
        }
        refuse("it leaves " + made_by(Sym{o.kind, i}) + " without the state its library always gives it");
    }
}

void Scanner::run() {
    if (out_) emit_prelude();
    for (;;) {
        op_at_ = p_;
        if (p_ >= d_.size()) malformed("pickle data was truncated");
        auto op = static_cast<unsigned char>(d_[p_++]);
        switch (op) {
            case '(': marks_.push_back(stack_.size()); break;
            case '.':  // STOP
                pop();
                finish();
                if (out_) out_->push_back('.');
                return;
            case '0':  // POP takes a mark off when one is on top
                if (!marks_.empty() && marks_.back() == stack_.size())
                    marks_.pop_back();
                else
                    pop();
                break;
            case '1': stack_.resize(marker()); break;
            case '2': push(top()); break;

            // constants
            case 'F': case 'I': case 'L': line(2); push(constant()); break;
            case 'J': le(4); push(constant()); break;
            case 'K': le(1); push(constant()); break;
            case 'M': le(2); push(constant()); break;
            case 0x8a: p_ += length(1, false); push(constant()); break;
            case 0x8b: p_ += length(4, true); push(constant()); break;
            case 'G': le(8); push(constant()); break;
            case 'N': case 0x88: case 0x89: push(constant()); break;
            case 'B': p_ += length(4, false); push(constant()); break;
            case 'C': p_ += length(1, false); push(constant()); break;
            case 0x8e: case 0x96: p_ += length(8, false); push(constant()); break;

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
            case 'X': { std::size_t n = length(4, false); push(str(p_, n, Enc::Utf8)); p_ += n; break; }
            case 0x8c: { std::size_t n = length(1, false); push(str(p_, n, Enc::Utf8)); p_ += n; break; }
            case 0x8d: { std::size_t n = length(8, false); push(str(p_, n, Enc::Utf8)); p_ += n; break; }

            // containers
            case ')': push(tuple_of(stack_.size())); break;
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
                consume_range(from);
                stack_.resize(from);
                push(object(Obj{Kind::List}));
                break;
            }
            case '}': push(object(Obj{Kind::Dict})); break;
            case 'd': {
                std::size_t from = marker();
                if ((stack_.size() - from) % 2 != 0) malformed("odd number of items for DICT");
                Sym dict = object(Obj{Kind::Dict});
                consume_range(from);
                for (std::size_t i = from; i + 1 < stack_.size(); i += 2) add_key(dict, stack_[i]);
                stack_.resize(from);
                push(dict);
                break;
            }
            case 0x8f: push(object(Obj{Kind::Set})); break;
            case 0x91: {
                std::size_t from = marker();
                consume_range(from);
                stack_.resize(from);
                push(constant());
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
                consume_range(from);
                if (from < stack_.size() && checking()) {
                    const Sym& target = stack_[from - 1];
                    if (target.kind == Kind::Global)
                        refuse_global(target, "items cannot be added to a class, module or function");
                    if (target.kind != Kind::Set) refuse("it adds items to " + made_by(target) + ", which is not a new set");
                }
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
                std::optional<std::string> n = text(name), m = text(module);
                if (!n || !m) malformed("STACK_GLOBAL requires str");
                push(global(*m, *n));
                break;
            }
            case 'R': {
                Sym args = pop();
                Sym callee = pop();
                push(call(callee, arguments(args), 0));
                break;
            }
            case 0x81: {
                Sym args = pop();
                Sym cls = pop();
                if (args.kind != Kind::Tuple && checking()) malformed("NEWOBJ expected an arg tuple");
                push(instantiate(cls, arguments(args)));
                break;
            }
            case 0x92: {
                Sym kwargs = pop();
                Sym args = pop();
                Sym cls = pop();
                if (checking() && (args.kind != Kind::Tuple || kwargs.kind != Kind::Dict))
                    malformed("NEWOBJ_EX expected an arg tuple and a dict");
                std::vector<Sym> given = arguments(args);
                if (checking() && !empty_container(kwargs)) given.push_back(kwargs);
                push(instantiate(cls, given));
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
                } else {
                    if (from >= stack_.size()) malformed("unpickling stack underflow");
                    cls = stack_[from];
                    ++from;
                }
                consume_range(from);
                std::vector<Sym> args(stack_.begin() + static_cast<std::ptrdiff_t>(from), stack_.end());
                stack_.resize(op == 'i' ? from : from - 1);
                if (checking() && cls.kind == Kind::Global && (entry(cls).roles & PICKLE_GUARDED))
                    refuse_global(cls, "it is made through an instance opcode, which its library's own pickles "
                                       "never use");
                if (args.empty() && cls.kind == Kind::Global && (entry(cls).roles & PICKLE_CLASS))
                    push(instantiate(cls, args));
                else
                    push(call(cls, std::move(args), 0));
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
        if (out_) emit_op(op);
    }
}

}  // namespace

std::string guard_pickle(std::string_view data, const PickleCatalogue& catalogue, const PickleFallback& fallback) {
    std::string program;
    program.reserve(data.size() + data.size() / 2 + 64);
    Scanner(data, &catalogue, &fallback, nullptr, &program).run();
    return program;
}

void check_pickle(std::string_view data, const PickleCatalogue& catalogue, const PickleFallback& fallback) {
    Scanner(data, &catalogue, &fallback, nullptr).run();
}

std::vector<PickleUse> pickle_uses(std::string_view data) {
    std::vector<PickleUse> uses;
    Scanner(data, nullptr, nullptr, &uses).run();
    return uses;
}

}  // namespace qv::core
