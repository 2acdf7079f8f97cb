// The native column type: a strided one-dimensional column of numbers as the kernels read it.
// The binding layer makes it from a NumPy array or a pandas column (src/support/numeric.h), with
// one rule for which element types and byte orders are read in place.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv::core {

// Element types the kernels read. 64-bit unsigned, half and extended floats are left to callers.
enum class DType : std::uint8_t { Bool, I8, I16, I32, I64, U8, U16, U32, F32, F64 };

inline bool is_float(DType t) { return t == DType::F32 || t == DType::F64; }
std::size_t item_size(DType t);

// A strided one-dimensional column of one of the types above (stride in bytes, may be negative).
struct Column {
    const void* data = nullptr;
    std::ptrdiff_t size = 0;
    std::ptrdiff_t stride = 0;
    DType dtype = DType::I64;
    bool present = false;  // false for an absent optional column
};

Column make_column(const void* data, std::ptrdiff_t size, std::ptrdiff_t stride, DType dtype);

}  // namespace qv::core
