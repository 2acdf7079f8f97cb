/*
 * Checks and reads UBJSON documents without copying them. Walker runs once over the whole
 * document, following every marker, length and count with bounds checks, and reports the first
 * fault with its byte position. UbjsonReader is built only from a document that Walker accepted,
 * so its methods index the bytes with no bounds checks of their own. A UbjsonValue's `at` is the
 * position just after its marker. Items steps through a container with end_of, which walks nested
 * containers through Items again and caches the ends of large ones.
 */
#include "core/ubjson.h"

#include <cstdint>
#include <optional>

namespace qv::core {

namespace {

// The byte size of a fixed-size value of `type`, or nothing for other types.
std::optional<std::uint64_t> fixed_size(char type) {
    // These are the payload sizes after the marker: Z, N, T and F carry none, and d and D are 4-
    // and 8-byte floats.
    switch (type) {
        case 'Z': case 'N': case 'T': case 'F': return 0;
        case 'i': case 'U': case 'C': return 1;
        case 'I': return 2;
        case 'l': case 'd': return 4;
        case 'L': case 'D': return 8;
        default: return std::nullopt;
    }
}

bool is_integer(char type) { return type == 'i' || type == 'U' || type == 'I' || type == 'l' || type == 'L'; }

// The integer of type T whose big-endian bytes start at `p`.
template <typename T>
std::int64_t big_endian(const char* p) {
    // Bytes are gathered most significant first into an unsigned word and then narrowed to T, so
    // signed types sign-extend. For 'i' the byte 0xFF gives 255, then int8 -1, then -1 as int64;
    // for 'U' it stays 255.
    std::uint64_t v = 0;
    for (std::size_t k = 0; k < sizeof(T); ++k) v = (v << 8) | static_cast<unsigned char>(p[k]);
    return static_cast<T>(v);
}

// Calls f(T{}) with the C++ type of the integer marker `type`.
template <typename F>
auto with_integer_type(char type, F f) {
    // The default also covers 'L'; every caller passes a marker that is_integer accepts or that
    // the check has already made an integer.
    switch (type) {
        case 'i': return f(std::int8_t{});
        case 'U': return f(std::uint8_t{});
        case 'I': return f(std::int16_t{});
        case 'l': return f(std::int32_t{});
        default: return f(std::int64_t{});
    }
}

// The integer of `type` whose big-endian bytes start at `p`.
std::int64_t decode_integer(char type, const char* p) {
    return with_integer_type(type, [p](auto one) { return big_endian<decltype(one)>(p); });
}

class Walker {
public:
    explicit Walker(std::string_view data) : d_(data) {}

    // The first byte is read as the root's marker, so an empty input fails with "the document ends
    // early". An empty result means the input is exactly one value.
    std::string run() {
        try {
            value(next(), 0);
            if (p_ != d_.size()) fail("bytes follow the document");
        } catch (const Fault& f) {
            return f.what + " at byte " + std::to_string(f.at);
        }
        return "";
    }

private:
    struct Fault {
        std::string what;
        std::size_t at;
    };
    // Every fault unwinds to run() as an exception carrying the current position p_, so no parsing
    // step has to return a status.
    [[noreturn]] void fail(const std::string& what) const { throw Fault{what, p_}; }

    char next() {
        if (p_ >= d_.size()) fail("the document ends early");
        return d_[p_++];
    }
    void skip(std::uint64_t n) {
        // The length is compared with the bytes left instead of computing p_ + n, so a huge
        // declared length cannot wrap around.
        if (n > d_.size() - p_) fail("a length runs past the end");
        p_ += static_cast<std::size_t>(n);
    }
    std::int64_t integer(char type) {
        // This is reached only with markers that is_integer accepted, so fixed_size always yields
        // a size here.
        std::uint64_t n = *fixed_size(type);
        if (n > d_.size() - p_) fail("a number runs past the end");
        std::int64_t v = decode_integer(type, d_.data() + p_);
        p_ += static_cast<std::size_t>(n);
        return v;
    }
    std::uint64_t length() {
        char type = next();
        if (!is_integer(type)) fail("a length is not an integer");
        std::int64_t n = integer(type);
        if (n < 0) fail("a length is negative");
        return static_cast<std::uint64_t>(n);
    }
    void text() { skip(length()); }

    void value(char type, int depth) {
        // Fixed-size values are passed over by their payload size; depth grows only when a
        // container is entered.
        if (auto n = fixed_size(type)) return skip(*n);
        switch (type) {
            case 'S': case 'H': return text();
            case '[': return container(false, depth + 1);
            case '{': return container(true, depth + 1);
            default: fail(std::string("an unknown type marker ") + std::to_string(static_cast<unsigned char>(type)));
        }
    }

    // An array or object: optionally one type ($) and a count (#) for all its items, else
    // items until the closing marker.
    void container(bool object, int depth) {
        // This bounds the nesting of the document, and with it the recursion of this walker and of
        // UbjsonReader::end_of, which descends through nested containers the same way.
        if (depth > UBJSON_MAX_DEPTH) fail("containers nest too deeply");
        std::optional<char> type;
        std::optional<std::uint64_t> count;
        if (p_ < d_.size() && d_[p_] == '$') {
            ++p_;
            type = next();
            if (*type == '[' || *type == '{' || *type == 'N') fail("an invalid type for a container's items");
            // Items reads '$', the type and '#' as three consecutive bytes (p_ += 3), so this
            // order is required here.
            if (next() != '#') fail("a typed container without a count");
            count = length();
        } else if (p_ < d_.size() && d_[p_] == '#') {
            ++p_;
            count = length();
        }
        if (count) {
            // The count is refused before any item is read, which also caps the item loop below by
            // the bytes left.
            if (*count > d_.size() - p_) fail("a count runs past the end");
            auto size = type ? fixed_size(*type) : std::nullopt;
            if (!object && size) {  // numbers of one type: one run of bytes
                // Division keeps count * size from overflowing; for example, 10 items of 'L' need
                // 80 bytes. Zero-size types skip this check and advance by nothing.
                if (*size > 0 && *count > (d_.size() - p_) / *size) fail("a count runs past the end");
                p_ += static_cast<std::size_t>(*count * *size);
                return;
            }
            // Objects still need a key for each item, and text items have lengths of their own, so
            // these are walked one by one.
            for (std::uint64_t i = 0; i < *count; ++i) item(object, type, depth);
            return;
        }
        const char close = object ? '}' : ']';
        for (;;) {
            if (p_ >= d_.size()) fail("the document ends early");
            if (d_[p_] == close) {
                ++p_;
                return;
            }
            if (d_[p_] == 'N') {  // no-op
                ++p_;
                continue;
            }
            item(object, std::nullopt, depth);
        }
    }
    void item(bool object, std::optional<char> type, int depth) {
        if (object) text();  // keys are lengths and bytes, without a marker
        value(type ? *type : next(), depth);
    }

    std::string_view d_;
    std::size_t p_ = 0;
};

}  // namespace

std::string check_ubjson(std::string_view data) { return Walker(data).run(); }

std::optional<UbjsonReader> UbjsonReader::open(std::string_view document, std::string& problem) {
    // The whole document is validated once here; the reader's methods rely on that.
    problem = check_ubjson(document);
    if (!problem.empty()) return std::nullopt;
    return UbjsonReader(document);
}

std::uint64_t UbjsonReader::length_at(std::size_t& p) const {
    // p must point at an integer marker. The value is taken as unsigned, which the check has
    // already made non-negative.
    const char type = d_[p];
    const auto n = static_cast<std::uint64_t>(decode_integer(type, d_.data() + p + 1));
    p += 1 + static_cast<std::size_t>(*fixed_size(type));
    return n;
}

std::optional<std::int64_t> UbjsonReader::integer(UbjsonValue v) const {
    if (!is_integer(v.type)) return std::nullopt;
    return decode_integer(v.type, d_.data() + v.at);
}

std::optional<std::string_view> UbjsonReader::text(UbjsonValue v) const {
    if (v.type != 'S') return std::nullopt;
    std::size_t p = v.at;
    const std::uint64_t n = length_at(p);
    return d_.substr(p, static_cast<std::size_t>(n));
}

std::optional<std::uint64_t> UbjsonReader::count(UbjsonValue v) const {
    if (v.type != '[') return std::nullopt;
    Items all = items(v);
    if (all.count_) return all.count_;
    std::uint64_t n = 0;
    std::string_view key;
    UbjsonValue item;
    while (all.next(key, item)) ++n;
    return n;
}

std::optional<std::vector<std::int64_t>> UbjsonReader::integers(UbjsonValue v) const {
    if (v.type != '[') return std::nullopt;
    Items all = items(v);
    std::vector<std::int64_t> out;
    // A typed, counted run is decoded straight from its bytes without Items. For example, three
    // 'I' items are read 2 bytes each at p, p + 2 and p + 4.
    if (all.type_ && all.count_) {  // one run of numbers of one type
        if (!is_integer(*all.type_)) return std::nullopt;
        out.resize(static_cast<std::size_t>(*all.count_));
        const char* p = d_.data() + all.p_;
        with_integer_type(*all.type_, [&](auto one) {
            using T = decltype(one);
            for (std::size_t i = 0; i < out.size(); ++i) out[i] = big_endian<T>(p + i * sizeof(T));
        });
        return out;
    }
    std::string_view key;
    UbjsonValue item;
    while (all.next(key, item)) {
        auto n = integer(item);
        if (!n) return std::nullopt;
        out.push_back(*n);
    }
    return out;
}

std::size_t UbjsonReader::end_of(UbjsonValue v) const {
    if (auto n = fixed_size(v.type)) return v.at + static_cast<std::size_t>(*n);
    if (v.type == 'S' || v.type == 'H') {
        std::size_t p = v.at;
        const std::uint64_t n = length_at(p);
        return p + static_cast<std::size_t>(n);
    }
    Items all = items(v);
    // Typed, counted arrays of fixed-size items end at a computed offset, which matches Walker's
    // one-run skip.
    if (all.type_ && all.count_ && !all.object_) {
        if (auto size = fixed_size(*all.type_)) return all.p_ + static_cast<std::size_t>(*all.count_ * *size);
    }
    // The cache is consulted only for containers that would otherwise have to be walked.
    if (auto known = ends_.find(v.at); known != ends_.end()) return known->second;
    std::string_view key;
    UbjsonValue item;
    while (all.next(key, item)) {
    }
    // Only large spans are cached: in a 6,400-byte document, only containers of at least 100 bytes
    // are kept. The map is mutable, so const methods can fill it.
    if ((all.p_ - v.at) * 64 >= d_.size()) ends_.emplace(v.at, all.p_);
    return all.p_;
}

UbjsonReader::Items::Items(const UbjsonReader& reader, UbjsonValue container)
    : r_(&reader), object_(container.type == '{'), p_(container.at) {
    const std::string_view d = reader.d_;
    // container.at points just past the '[' or '{', at the optional '$' or '#' header.
    if (d[p_] == '$') {
        type_ = d[p_ + 1];
        p_ += 3;  // '$', the type, '#'
        count_ = reader.length_at(p_);
    } else if (d[p_] == '#') {
        ++p_;
        count_ = reader.length_at(p_);
    }
}

bool UbjsonReader::Items::next(std::string_view& key, UbjsonValue& value) {
    const std::string_view d = r_->d_;
    if (count_) {
        // Counted containers have no closing marker, so done_ alone says when to stop.
        if (done_ == *count_) return false;
    } else {
        while (d[p_] == 'N') ++p_;  // no-ops
        if (d[p_] == (object_ ? '}' : ']')) {
            ++p_;
            // Setting count_ makes later calls stop at once instead of reading past the closing
            // marker.
            count_ = done_;  // the end is found; later calls return false
            return false;
        }
    }
    key = {};
    if (object_) {
        const std::uint64_t n = r_->length_at(p_);
        key = d.substr(p_, static_cast<std::size_t>(n));
        p_ += static_cast<std::size_t>(n);
    }
    // Items of a typed container consume no marker byte; other items take theirs here, so value.at
    // is where the payload starts.
    value.type = type_ ? *type_ : d[p_++];
    value.at = p_;
    // end_of may walk a nested container recursively, so each step costs the size of its item
    // unless that item's end was cached.
    p_ = r_->end_of(value);
    ++done_;
    return true;
}

}  // namespace qv::core
