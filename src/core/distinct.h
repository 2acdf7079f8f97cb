// Counting the distinct values of a numeric column.
//
// Values compare as numbers: 0.0 and -0.0 are one value, and every NaN counts as one
// single value (as NumPy's `unique` and pandas' `unique` count them). Counting stops as
// soon as it exceeds a cap, so "are there fewer than k distinct values?" costs only as
// many rows as it takes to see k of them.
#pragma once

#include "core/array_view.h"

#include <cstdint>

namespace qv::core {

// The widths of numeric element types the counters accept.
enum class NumKind { I8, I16, I32, I64, U8, U16, U32, U64, F16, F32, F64 };

// Number of distinct values in `n` elements of kind `kind` starting at `data` and
// `stride_bytes` apart. When the count exceeds `cap` the scan stops and returns cap + 1.
// A negative cap means no cap.
std::int64_t count_distinct(const void* data, std::int64_t n, std::int64_t stride_bytes, NumKind kind,
                            std::int64_t cap = -1);

// The largest count c (c >= 0) with c / n < limit in double arithmetic; -1 when even
// 0 / n is not below the limit. `n` must be positive.
std::int64_t largest_count_below_ratio(std::int64_t n, double limit);

// IEEE half-precision bits to float (exact).
float half_to_float(std::uint16_t h);

}  // namespace qv::core
