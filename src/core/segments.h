// Kernels for cutting rows into segments: distinct values with per-row codes,
// boolean masks, mask-to-position conversion and row gathers.
#pragma once

#include "core/array_view.h"

#include <cstdint>
#include <vector>

namespace qv::core {

// The distinct values of a column in ascending order (NaN, if any, last and once, as
// NumPy's `unique` gives them) and, for every row, the position of its value among them.
template <typename T>
struct LevelCodes {
    std::vector<T> levels;
    std::vector<int32_t> codes;  // one per row; the code of a NaN row is the NaN level's position
    bool has_nan = false;        // the last level is NaN
};

template <typename T>
LevelCodes<T> level_codes(View<T> column);

// out[i] = (codes[i] == code); a NaN level never equals anything, so its mask is all false.
void code_mask(const std::vector<int32_t>& codes, int32_t code, bool never, uint8_t* out);

// Positions of the true entries of a mask, in order.
std::vector<int64_t> flatnonzero(View<uint8_t> mask);

// One bit per byte of an 8-byte word of a mask (byte j at bit j): set when the byte is not zero.
inline unsigned nonzero_bytes(uint64_t w) {
    const uint64_t low7 = 0x7f7f7f7f7f7f7f7full;
    const uint64_t high = (((w & low7) + low7) | w) & ~low7;  // the top bit of each non-zero byte
    return static_cast<unsigned>(((high >> 7) * 0x0102040810204080ull) >> 56);
}

// Copies the rows `rows` of a 2-D array (any fixed item size, any strides) into a
// C-contiguous output of rows.size() x ncols items.
void gather_rows(const char* base, std::ptrdiff_t row_stride, std::ptrdiff_t col_stride, std::ptrdiff_t ncols,
                 std::ptrdiff_t itemsize, const int64_t* rows, std::ptrdiff_t nrows, char* out);

// 1-D variant: out[k] = column[rows[k]].
void gather_items(const char* base, std::ptrdiff_t stride, std::ptrdiff_t itemsize, const int64_t* rows,
                  std::ptrdiff_t nrows, char* out);

}  // namespace qv::core
