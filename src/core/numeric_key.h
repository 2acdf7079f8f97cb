// Numeric elements read as 64-bit keys, and an index that numbers distinct keys.
//
// Keys compare as the values do: 0.0 and -0.0 give one key, integers keep every bit (no
// detour through doubles). NaN gives no key: the reader flags it, and the caller decides
// whether NaNs are one value or none.
#pragma once

#include "core/distinct.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace qv::core {

inline std::uint64_t float_key(double v, bool& is_nan) {
    if (std::isnan(v)) {
        is_nan = true;
        return 0;
    }
    if (v == 0.0) v = 0.0;  // -0.0 and 0.0 are one value
    std::uint64_t k;
    std::memcpy(&k, &v, sizeof k);
    return k;
}

// Calls `f(read)` with a reader `read(const char* element, bool& is_nan) -> std::uint64_t`
// for elements of `kind`, and returns what `f` returns.
template <typename F>
decltype(auto) with_key_reader(NumKind kind, F&& f) {
    auto integer = [](auto zero) {
        return [](const char* p, bool&) {
            decltype(zero) v;
            std::memcpy(&v, p, sizeof v);
            return static_cast<std::uint64_t>(v);
        };
    };
    switch (kind) {
        case NumKind::I8: return f(integer(std::int8_t{}));
        case NumKind::I16: return f(integer(std::int16_t{}));
        case NumKind::I32: return f(integer(std::int32_t{}));
        case NumKind::I64: return f(integer(std::int64_t{}));
        case NumKind::U8: return f(integer(std::uint8_t{}));
        case NumKind::U16: return f(integer(std::uint16_t{}));
        case NumKind::U32: return f(integer(std::uint32_t{}));
        case NumKind::U64: return f(integer(std::uint64_t{}));
        case NumKind::F16:
            return f([](const char* p, bool& is_nan) {
                std::uint16_t h;
                std::memcpy(&h, p, sizeof h);
                return float_key(half_to_float(h), is_nan);
            });
        case NumKind::F32:
            return f([](const char* p, bool& is_nan) {
                float v;
                std::memcpy(&v, p, sizeof v);
                return float_key(v, is_nan);
            });
        case NumKind::F64: break;
    }
    return f([](const char* p, bool& is_nan) {
        double v;
        std::memcpy(&v, p, sizeof v);
        return float_key(v, is_nan);
    });
}

// Open-addressing map from 64-bit keys to dense ids 0, 1, 2, ... in order of insertion
// (linear probing, power-of-two table at most half full).
class KeyIndex {
public:
    explicit KeyIndex(std::size_t expected = 32) {
        std::size_t n = 64;
        while (n < expected * 2) n *= 2;
        slots_.assign(n, Slot{});
    }

    // The id of `key` and whether it was new (a new key takes the next id).
    std::pair<std::int64_t, bool> insert(std::uint64_t key) {
        if ((count_ + 1) * 2 > slots_.size()) grow();
        Slot& s = find(key);
        if (s.id >= 0) return {s.id, false};
        s.key = key;
        s.id = static_cast<std::int64_t>(count_++);
        return {s.id, true};
    }
    std::size_t size() const { return count_; }

private:
    struct Slot {
        std::uint64_t key = 0;
        std::int64_t id = -1;  // -1: empty
    };
    static std::uint64_t mix(std::uint64_t x) {
        x ^= x >> 33;
        x *= 0xff51afd7ed558ccdULL;
        x ^= x >> 33;
        x *= 0xc4ceb9fe1a85ec53ULL;
        x ^= x >> 33;
        return x;
    }
    Slot& find(std::uint64_t key) {
        const std::size_t mask = slots_.size() - 1;
        std::size_t i = mix(key) & mask;
        while (slots_[i].id >= 0 && slots_[i].key != key) i = (i + 1) & mask;
        return slots_[i];
    }
    void grow() {
        std::vector<Slot> old(slots_.size() * 2);
        old.swap(slots_);
        for (const Slot& s : old)
            if (s.id >= 0) find(s.key) = s;
    }

    std::vector<Slot> slots_;
    std::size_t count_ = 0;
};

}  // namespace qv::core
