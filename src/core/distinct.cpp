/*
 * Counts the distinct values of a numeric column, with an optional early stop, and converts
 * half-precision bits to float. count_distinct uses with_key_reader to get a reader for the
 * element kind. The reader maps each element to a 64-bit key and flags NaN. count_with inserts the
 * keys into a KeyIndex and tracks NaN separately, so all NaNs together count as one value.
 * largest_count_below_ratio turns a ratio limit into a count bound of the kind count_distinct
 * takes as its cap.
 */
#include "core/distinct.h"

#include "core/numeric_key.h"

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
            // Shifts a subnormal mantissa left until the implicit bit 0x400 is set. e counts the
            // shifts beyond the first. Example: mant 0x200 takes one shift, e = 0, biased exponent
            // 112, which is 2^-15.
            do {
                ++e;
                mant <<= 1;
            } while ((mant & 0x400u) == 0);
            mant &= 0x3FFu;
            bits = sign | static_cast<std::uint32_t>(127 - 15 - e) << 23 | mant << 13;
        }
    } else if (exp == 0x1F) {
        // Infinity and NaN keep their payload bits shifted into the float mantissa.
        bits = sign | 0x7F800000u | mant << 13;
    } else {
        bits = sign | (exp + 127 - 15) << 23 | mant << 13;
    }
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

namespace {

template <typename Read>
std::int64_t count_with(const char* base, std::int64_t n, std::int64_t stride, std::int64_t cap, Read read) {
    KeyIndex index;
    bool seen_nan = false;
    std::int64_t count = 0;
    for (std::int64_t i = 0; i < n; ++i) {
        bool is_nan = false;
        const std::uint64_t key = read(base + i * stride, is_nan);
        // Only the first NaN increments the count; every later NaN is skipped.
        if (is_nan) {
            if (seen_nan) continue;
            seen_nan = true;
            ++count;
        } else if (index.insert(key).second) {
            ++count;
        } else {
            continue;
        }
        // The scan stops the moment the count passes the cap, so the result is never larger than
        // cap + 1.
        if (cap >= 0 && count > cap) return cap + 1;
    }
    return count;
}

}  // namespace

std::int64_t count_distinct(const void* data, std::int64_t n, std::int64_t stride_bytes, NumKind kind,
                            std::int64_t cap) {
    const char* base = static_cast<const char*>(data);
    return with_key_reader(kind, [&](auto read) { return count_with(base, n, stride_bytes, cap, read); });
}

std::int64_t largest_count_below_ratio(std::int64_t n, double limit) {
    const double dn = static_cast<double>(n);
    auto below = [&](std::int64_t c) { return static_cast<double>(c) / dn < limit; };
    if (!below(0)) return -1;
    // floor(limit * n) is only an estimate under double rounding, so the two loops below move it
    // one step at a time until c / n < limit holds and (c + 1) / n < limit does not. Example: n =
    // 10, limit = 0.3 estimates 3; 3 / 10 < 0.3 fails, so the result is 2.
    std::int64_t c = static_cast<std::int64_t>(std::floor(limit * dn));
    if (c < 0) c = 0;
    while (c > 0 && !below(c)) --c;
    while (below(c + 1)) ++c;
    return c;
}

}  // namespace qv::core
