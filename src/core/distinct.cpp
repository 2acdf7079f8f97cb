#include "core/distinct.h"

#include <cmath>
#include <cstring>
#include <vector>

namespace qv::core {

float half_to_float(std::uint16_t h) {
    const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
    const std::uint32_t exp = (h >> 10) & 0x1Fu;
    std::uint32_t mant = h & 0x3FFu;
    std::uint32_t bits;
    if (exp == 0) {
        if (mant == 0) {
            bits = sign;
        } else {
            // subnormal: normalise
            int e = -1;
            do {
                ++e;
                mant <<= 1;
            } while ((mant & 0x400u) == 0);
            mant &= 0x3FFu;
            bits = sign | static_cast<std::uint32_t>(127 - 15 - e) << 23 | mant << 13;
        }
    } else if (exp == 0x1F) {
        bits = sign | 0x7F800000u | mant << 13;
    } else {
        bits = sign | (exp + 127 - 15) << 23 | mant << 13;
    }
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

namespace {

// Open-addressing set of 64-bit keys (linear probing, power-of-two table).
class KeySet {
public:
    KeySet() : slots_(64), used_(64, 0) {}

    // true when the key was new
    bool insert(std::uint64_t key) {
        if ((count_ + 1) * 2 > slots_.size()) grow();
        return place(key);
    }
    std::size_t size() const { return count_; }

private:
    static std::uint64_t mix(std::uint64_t x) {
        x ^= x >> 33;
        x *= 0xff51afd7ed558ccdULL;
        x ^= x >> 33;
        x *= 0xc4ceb9fe1a85ec53ULL;
        x ^= x >> 33;
        return x;
    }
    bool place(std::uint64_t key) {
        const std::size_t mask = slots_.size() - 1;
        std::size_t i = mix(key) & mask;
        while (used_[i]) {
            if (slots_[i] == key) return false;
            i = (i + 1) & mask;
        }
        used_[i] = 1;
        slots_[i] = key;
        ++count_;
        return true;
    }
    void grow() {
        std::vector<std::uint64_t> old_slots(slots_.size() * 2);
        std::vector<unsigned char> old_used(used_.size() * 2, 0);
        old_slots.swap(slots_);
        old_used.swap(used_);
        count_ = 0;
        for (std::size_t i = 0; i < old_slots.size(); ++i)
            if (old_used[i]) place(old_slots[i]);
    }

    std::vector<std::uint64_t> slots_;
    std::vector<unsigned char> used_;
    std::size_t count_ = 0;
};

template <typename Read>
std::int64_t count_with(const char* base, std::int64_t n, std::int64_t stride, std::int64_t cap, Read read) {
    KeySet set;
    bool seen_nan = false;
    std::int64_t count = 0;
    for (std::int64_t i = 0; i < n; ++i) {
        bool is_nan = false;
        const std::uint64_t key = read(base + i * stride, is_nan);
        if (is_nan) {
            if (seen_nan) continue;
            seen_nan = true;
            ++count;
        } else if (set.insert(key)) {
            ++count;
        } else {
            continue;
        }
        if (cap >= 0 && count > cap) return cap + 1;
    }
    return count;
}

std::uint64_t double_key(double v, bool& is_nan) {
    if (std::isnan(v)) {
        is_nan = true;
        return 0;
    }
    if (v == 0.0) v = 0.0;  // -0.0 and 0.0 are one value
    std::uint64_t k;
    std::memcpy(&k, &v, sizeof k);
    return k;
}

template <typename T>
std::uint64_t int_key(const char* p, bool&) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return static_cast<std::uint64_t>(v);
}

}  // namespace

std::int64_t count_distinct(const void* data, std::int64_t n, std::int64_t stride_bytes, NumKind kind,
                            std::int64_t cap) {
    const char* base = static_cast<const char*>(data);
    switch (kind) {
        case NumKind::I8: return count_with(base, n, stride_bytes, cap, int_key<std::int8_t>);
        case NumKind::I16: return count_with(base, n, stride_bytes, cap, int_key<std::int16_t>);
        case NumKind::I32: return count_with(base, n, stride_bytes, cap, int_key<std::int32_t>);
        case NumKind::I64: return count_with(base, n, stride_bytes, cap, int_key<std::int64_t>);
        case NumKind::U8: return count_with(base, n, stride_bytes, cap, int_key<std::uint8_t>);
        case NumKind::U16: return count_with(base, n, stride_bytes, cap, int_key<std::uint16_t>);
        case NumKind::U32: return count_with(base, n, stride_bytes, cap, int_key<std::uint32_t>);
        case NumKind::U64: return count_with(base, n, stride_bytes, cap, int_key<std::uint64_t>);
        case NumKind::F16:
            return count_with(base, n, stride_bytes, cap, [](const char* p, bool& nan) {
                std::uint16_t h;
                std::memcpy(&h, p, sizeof h);
                return double_key(half_to_float(h), nan);
            });
        case NumKind::F32:
            return count_with(base, n, stride_bytes, cap, [](const char* p, bool& nan) {
                float f;
                std::memcpy(&f, p, sizeof f);
                return double_key(f, nan);
            });
        case NumKind::F64:
            return count_with(base, n, stride_bytes, cap, [](const char* p, bool& nan) {
                double d;
                std::memcpy(&d, p, sizeof d);
                return double_key(d, nan);
            });
    }
    return 0;
}

std::int64_t largest_count_below_ratio(std::int64_t n, double limit) {
    const double dn = static_cast<double>(n);
    auto below = [&](std::int64_t c) { return static_cast<double>(c) / dn < limit; };
    if (!below(0)) return -1;
    std::int64_t c = static_cast<std::int64_t>(std::floor(limit * dn));
    if (c < 0) c = 0;
    while (c > 0 && !below(c)) --c;
    while (below(c + 1)) ++c;
    return c;
}

}  // namespace qv::core
