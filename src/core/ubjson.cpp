#include "core/ubjson.h"

#include <cstdint>
#include <optional>

namespace qv::core {

namespace {

class Walker {
public:
    explicit Walker(std::string_view data) : d_(data) {}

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
    [[noreturn]] void fail(const std::string& what) const { throw Fault{what, p_}; }

    char next() {
        if (p_ >= d_.size()) fail("the document ends early");
        return d_[p_++];
    }
    void skip(std::uint64_t n) {
        if (n > d_.size() - p_) fail("a length runs past the end");
        p_ += static_cast<std::size_t>(n);
    }
    // The byte size of a fixed-size value of `type`, or nothing for other types.
    static std::optional<std::uint64_t> fixed_size(char type) {
        switch (type) {
            case 'Z': case 'N': case 'T': case 'F': return 0;
            case 'i': case 'U': case 'C': return 1;
            case 'I': return 2;
            case 'l': case 'd': return 4;
            case 'L': case 'D': return 8;
            default: return std::nullopt;
        }
    }
    std::int64_t integer(char type) {
        std::uint64_t n = *fixed_size(type);
        if (n > d_.size() - p_) fail("a number runs past the end");
        std::uint64_t v = 0;
        for (std::uint64_t k = 0; k < n; ++k) v = (v << 8) | static_cast<unsigned char>(d_[p_ + k]);  // big-endian
        p_ += static_cast<std::size_t>(n);
        switch (type) {
            case 'i': return static_cast<std::int8_t>(v);
            case 'U': return static_cast<std::int64_t>(v);
            case 'I': return static_cast<std::int16_t>(v);
            case 'l': return static_cast<std::int32_t>(v);
            default: return static_cast<std::int64_t>(v);
        }
    }
    std::uint64_t length() {
        char type = next();
        if (type != 'i' && type != 'U' && type != 'I' && type != 'l' && type != 'L') fail("a length is not an integer");
        std::int64_t n = integer(type);
        if (n < 0) fail("a length is negative");
        return static_cast<std::uint64_t>(n);
    }
    void text() { skip(length()); }

    void value(char type, int depth) {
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
        if (depth > UBJSON_MAX_DEPTH) fail("containers nest too deeply");
        std::optional<char> type;
        std::optional<std::uint64_t> count;
        if (p_ < d_.size() && d_[p_] == '$') {
            ++p_;
            type = next();
            if (*type == '[' || *type == '{' || *type == 'N') fail("an invalid type for a container's items");
            if (next() != '#') fail("a typed container without a count");
            count = length();
        } else if (p_ < d_.size() && d_[p_] == '#') {
            ++p_;
            count = length();
        }
        if (count) {
            if (*count > d_.size() - p_) fail("a count runs past the end");
            auto size = type ? fixed_size(*type) : std::nullopt;
            if (!object && size) {  // numbers of one type: one run of bytes
                if (*size > 0 && *count > (d_.size() - p_) / *size) fail("a count runs past the end");
                p_ += static_cast<std::size_t>(*count * *size);
                return;
            }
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

}  // namespace qv::core
