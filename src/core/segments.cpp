/*
 * Gives a column its sorted distinct values and a code for every row, then supplies the byte-level
 * pieces for splitting rows by code: a 0/1 mask for one code, the positions of a mask's non-zero
 * bytes, and gathers of chosen rows into contiguous output. Integer columns with a narrow value
 * range are coded through a lookup table, and all others through an index sort. The functions
 * share no state. A mask has the byte form `flatnonzero` reads, and its positions are the int64
 * row lists the gathers take.
 */
#include "core/segments.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <numeric>
#include <type_traits>

namespace qv::core {

namespace {
template <typename T>
bool is_nan(T v) {
    if constexpr (std::is_floating_point_v<T>)
        return std::isnan(v);
    else
        return false;
}
}  // namespace

namespace {
// Integers spanning a range not much longer than the column: every value marks its slot in a
// table over the range, the marked slots in ascending order are the levels.
template <typename T>
bool small_range_codes(View<T> column, LevelCodes<T>& out) {
    const std::ptrdiff_t n = column.size;
    T lo = column[0], hi = column[0];
    for (std::ptrdiff_t i = 1; i < n; ++i) {
        lo = std::min(lo, column[i]);
        hi = std::max(hi, column[i]);
    }
    const uint64_t span = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo);  // modulo 2**64: exact
    // The table has span + 1 slots, so it is used only while span stays below the larger of 65536
    // and twice the row count. For example, 100 rows spanning 0..70000 fall back to sorting, while
    // 100 rows spanning 0..900 get a 901-slot table.
    if (span >= std::max<uint64_t>(uint64_t{1} << 16, 2 * static_cast<uint64_t>(n))) return false;
    std::vector<int32_t> slot(static_cast<size_t>(span) + 1, -1);
    auto at = [&](T v) { return static_cast<size_t>(static_cast<uint64_t>(v) - static_cast<uint64_t>(lo)); };
    // Duplicates just re-mark their slot, and the next pass numbers the marked slots in ascending
    // order. For example, {5, 3, 5, 9} has lo = 3, so slots 0, 2 and 6 become codes 0, 1 and 2.
    // That gives levels {3, 5, 9} and codes {1, 0, 1, 2}.
    for (std::ptrdiff_t i = 0; i < n; ++i) slot[at(column[i])] = 0;
    int32_t code = 0;
    for (size_t k = 0; k < slot.size(); ++k) {
        if (slot[k] < 0) continue;
        slot[k] = code++;
        out.levels.push_back(static_cast<T>(static_cast<uint64_t>(lo) + k));
    }
    for (std::ptrdiff_t i = 0; i < n; ++i) out.codes[static_cast<size_t>(i)] = slot[at(column[i])];
    return true;
}
}  // namespace

template <typename T>
LevelCodes<T> level_codes(View<T> column) {
    LevelCodes<T> out;
    const std::ptrdiff_t n = column.size;
    out.codes.assign(static_cast<size_t>(n), 0);
    // An empty column gets no levels and no codes, and returning here also keeps small_range_codes
    // from reading column[0].
    if (n == 0) return out;
    if constexpr (std::is_integral_v<T>) {
        if (small_range_codes(column, out)) return out;
    }
    std::vector<int64_t> order(static_cast<size_t>(n));
    std::iota(order.begin(), order.end(), 0);
    // NaN sorts last; ties keep row order (irrelevant for the codes).
    std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) {
        T va = column[a], vb = column[b];
        bool na = is_nan(va), nb = is_nan(vb);
        if (na || nb) return !na && nb;
        return va < vb;
    });
    // Starting at -1 gives the first level code 0. Walking rows in sorted order, the code rises at
    // each new value. For example, {2.0, NaN, 1.0, 2.0} visits rows 2, 0, 3, 1 and yields levels
    // {1.0, 2.0, NaN} and codes {1, 2, 0, 1}.
    int32_t code = -1;
    bool prev_set = false;
    T prev{};
    for (int64_t r : order) {
        T v = column[r];
        if (is_nan(v)) {
            if (!out.has_nan) {
                out.levels.push_back(v);
                out.has_nan = true;
                ++code;
            }
        } else if (!prev_set || v != prev) {
            out.levels.push_back(v);
            prev = v;
            prev_set = true;
            ++code;
        }
        out.codes[static_cast<size_t>(r)] = code;
    }
    return out;
}

template LevelCodes<double> level_codes(View<double>);
template LevelCodes<float> level_codes(View<float>);
template LevelCodes<int64_t> level_codes(View<int64_t>);
template LevelCodes<int32_t> level_codes(View<int32_t>);
template LevelCodes<uint8_t> level_codes(View<uint8_t>);

void code_mask(const std::vector<int32_t>& codes, int32_t code, bool never, uint8_t* out) {
    const size_t n = codes.size();
    // With never set, the mask is zeroed without reading any code. out must hold codes.size()
    // bytes.
    if (never) {
        std::memset(out, 0, n);
        return;
    }
    for (size_t i = 0; i < n; ++i) out[i] = codes[i] == code;
}

std::vector<int64_t> flatnonzero(View<uint8_t> mask) {
    const std::ptrdiff_t n = mask.size;
    if (!mask.contiguous()) {
        std::vector<int64_t> out;
        for (std::ptrdiff_t i = 0; i < n; ++i)
            if (mask[i]) out.push_back(i);
        return out;
    }
    // Contiguous masks go eight bytes at a time: a count first, then the positions.
    std::ptrdiff_t count = 0, i = 0;
    // Counting first lets the result be allocated once at its exact size, so the second pass
    // writes through a raw pointer.
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, mask.data + i, 8);
        count += std::popcount(nonzero_bytes(w));
    }
    for (; i < n; ++i) count += mask.data[i] != 0;
    std::vector<int64_t> out(static_cast<size_t>(count));
    int64_t* dst = out.data();
    for (i = 0; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, mask.data + i, 8);
        // nonzero_bytes maps byte j of the word to bit j. Each round takes the lowest set bit as
        // the next position and clears it, so positions come out ascending. For example, non-zero
        // bytes 1 and 4 give bits 0b10010 and positions i + 1 and i + 4.
        for (unsigned bits = nonzero_bytes(w); bits != 0; bits &= bits - 1) *dst++ = i + std::countr_zero(bits);
    }
    for (; i < n; ++i)
        if (mask.data[i]) *dst++ = i;
    return out;
}

namespace {

// out[k * out_stride] = item at base + rows[k] * stride, for k < n. Items of the common sizes
// are copied as one load and store; others byte for byte.
template <std::size_t Size>
void copy_items(const char* base, std::ptrdiff_t stride, const int64_t* rows, std::ptrdiff_t n, char* out,
                std::ptrdiff_t out_stride) {
    for (std::ptrdiff_t k = 0; k < n; ++k) std::memcpy(out + k * out_stride, base + rows[k] * stride, Size);
}

void copy_items(const char* base, std::ptrdiff_t stride, std::ptrdiff_t itemsize, const int64_t* rows,
                std::ptrdiff_t n, char* out, std::ptrdiff_t out_stride) {
    switch (itemsize) {
        case 1: return copy_items<1>(base, stride, rows, n, out, out_stride);
        case 2: return copy_items<2>(base, stride, rows, n, out, out_stride);
        case 4: return copy_items<4>(base, stride, rows, n, out, out_stride);
        case 8: return copy_items<8>(base, stride, rows, n, out, out_stride);
        case 16: return copy_items<16>(base, stride, rows, n, out, out_stride);
    }
    for (std::ptrdiff_t k = 0; k < n; ++k)
        std::memcpy(out + k * out_stride, base + rows[k] * stride, static_cast<size_t>(itemsize));
}

}  // namespace

void gather_rows(const char* base, std::ptrdiff_t row_stride, std::ptrdiff_t col_stride, std::ptrdiff_t ncols,
                 std::ptrdiff_t itemsize, const int64_t* rows, std::ptrdiff_t nrows, char* out) {
    const std::ptrdiff_t row_bytes = ncols * itemsize;
    // When a row's items are adjacent in the source, each output row of row_bytes bytes is one
    // block copy.
    if (col_stride == itemsize) {
        for (std::ptrdiff_t k = 0; k < nrows; ++k)
            std::memcpy(out + k * row_bytes, base + rows[k] * row_stride, static_cast<size_t>(row_bytes));
        return;
    }
    // Rows spread over the columns (column-major input): copy column by column through a block of
    // output rows small enough to stay in cache, so each column is read at its own positions.
    constexpr std::ptrdiff_t BLOCK = 1024;
    // Rows are handled in blocks of at most 1024, the last one shorter, so 2500 rows run as 1024,
    // 1024 and 452. Column j of row k lands at k * row_bytes + j * itemsize. For example, with 3
    // columns of 8 bytes, row 1 column 2 lands at byte 40.
    for (std::ptrdiff_t k0 = 0; k0 < nrows; k0 += BLOCK) {
        const std::ptrdiff_t n = std::min(BLOCK, nrows - k0);
        for (std::ptrdiff_t j = 0; j < ncols; ++j)
            copy_items(base + j * col_stride, row_stride, itemsize, rows + k0, n, out + k0 * row_bytes + j * itemsize,
                       row_bytes);
    }
}

void gather_items(const char* base, std::ptrdiff_t stride, std::ptrdiff_t itemsize, const int64_t* rows,
                  std::ptrdiff_t nrows, char* out) {
    copy_items(base, stride, itemsize, rows, nrows, out, itemsize);
}

}  // namespace qv::core
