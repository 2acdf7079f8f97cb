/*
 * Carries the generator's state as key words, tempered outputs and a read position. seed fills the
 * key words by a recurrence and marks the block used, so the first draw refills; load copies a
 * given state and retempers it so draws resume mid-block; refill twists all key words in place and
 * tempers them again.
 */
#include "core/legacy_random.h"

#include <cstring>

namespace qv::core {

namespace {
constexpr int M = 397;
constexpr std::uint32_t MATRIX_A = 0x9908b0dfu;
constexpr std::uint32_t UPPER = 0x80000000u;
constexpr std::uint32_t LOWER = 0x7fffffffu;

inline std::uint32_t twist(std::uint32_t a, std::uint32_t b, std::uint32_t m) {
    const std::uint32_t y = (a & UPPER) | (b & LOWER);
    return m ^ (y >> 1) ^ ((0u - (y & 1u)) & MATRIX_A);
}
}  // namespace

void Mt19937::seed(std::uint32_t s) {
    for (int i = 0; i < N; ++i) {
        key_[i] = s;
        s = 1812433253u * (s ^ (s >> 30)) + static_cast<std::uint32_t>(i) + 1u;
    }
    pos_ = N;
}

void Mt19937::load(const std::uint32_t* key, int pos) {
    std::memcpy(key_, key, sizeof key_);
    // Out-of-range positions are clamped to 0 through N.
    pos_ = pos < 0 ? 0 : (pos > N ? N : pos);
    temper();
}

void Mt19937::temper() {
    for (int i = 0; i < N; ++i) {
        std::uint32_t y = key_[i];
        y ^= y >> 11;
        y ^= (y << 7) & 0x9d2c5680u;
        y ^= (y << 15) & 0xefc60000u;
        y ^= y >> 18;
        out_[i] = y;
    }
}

void Mt19937::refill() {
    int i = 0;
    // Three ranges because key_[i + M] wraps: the first reads later words not yet twisted, the
    // second and the last read words already twisted in this pass.
    for (; i < N - M; ++i) key_[i] = twist(key_[i], key_[i + 1], key_[i + M]);
    for (; i < N - 1; ++i) key_[i] = twist(key_[i], key_[i + 1], key_[i + M - N]);
    key_[N - 1] = twist(key_[N - 1], key_[0], key_[M - 1]);
    temper();
    pos_ = 0;
}

}  // namespace qv::core
