// Strided, non-owning views over the buffers of NumPy arrays.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv::core {

template <typename T>
struct View {
    const T* data = nullptr;
    std::ptrdiff_t size = 0;
    std::ptrdiff_t stride = 1;  // in elements

    const T& operator[](std::ptrdiff_t i) const { return data[i * stride]; }
    bool contiguous() const { return stride == 1; }
};

// Inputs at or above this many elements are processed with the GIL released.
inline constexpr std::ptrdiff_t GIL_RELEASE_THRESHOLD = 1 << 16;

}  // namespace qv::core
