// Reading the elements of NumPy buffers of any numeric type as integers or doubles.
#pragma once

#include <cstdint>
#include <cstring>

namespace qv::core {

// NumPy booleans are one byte; any non-zero byte reads as True.
struct B8 {
    std::uint8_t v;
};

// The element of type T at p (any alignment).
template <class T>
inline T ld(const char* p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

template <class T>
inline std::int64_t to_i(T v) {
    return static_cast<std::int64_t>(v);
}
template <>
inline std::int64_t to_i<B8>(B8 v) {
    return v.v != 0;
}
template <class T>
inline double to_d(T v) {
    return static_cast<double>(v);
}
template <>
inline double to_d<B8>(B8 v) {
    return v.v != 0 ? 1.0 : 0.0;
}

}  // namespace qv::core
