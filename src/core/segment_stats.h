// Per-segment feature statistics of the bias issue steps: feature means as np.mean gives them
// and Pearson correlations of every feature with a second column, read straight from the
// training matrix through a segment's row positions (no copy of the matrix per segment).
//
// Columns whose values are all whole numbers of moderate size are summed exactly in 64-bit
// integers, all such features together in one pass over the segment's rows; for them NumPy's
// float64 sums are exact too, so the means are NumPy's to the bit and the correlations come
// from exact moments. Other columns are gathered and summed with NumPy's pairwise scheme.
#pragma once

#include "core/metric_counts.h"
#include "core/pearson.h"

#include <cstdint>
#include <vector>

namespace qv::core {

// A 2-D numeric array; strides in bytes.
struct Matrix {
    const char* data = nullptr;
    std::ptrdiff_t rows = 0, cols = 0;
    std::ptrdiff_t row_stride = 0, col_stride = 0;
    DType dtype = DType::F64;
};

// What a scan of a whole column tells: whether every value is a finite whole number, and
// the largest magnitude among the values.
struct ColumnFacts {
    bool integral = false;
    double max_abs = 0.0;
};

// Facts of the first `ncols` columns of `x`.
std::vector<ColumnFacts> column_facts(const Matrix& x, std::ptrdiff_t ncols);
// Facts of a column of doubles.
ColumnFacts column_facts(const double* values, std::ptrdiff_t n);

// Column j of `x` as doubles: out[k] = x[rows[k], j] (x[k, j] when rows is null).
void gather_column(const Matrix& x, std::ptrdiff_t j, const std::int64_t* rows, std::ptrdiff_t n, double* out);

// Buffers reused from one segment to the next.
struct Scratch {
    std::vector<double> a, b;
    std::vector<std::int64_t> sums;
    std::vector<std::int32_t> exact, inexact;
};

// np.mean of each of the first p columns of `x` over the rows `rows` (all rows when null;
// n values each), bit for bit. `chunk` is NumPy's buffer size, in which it reduces values cast
// from integers or booleans. Float32 columns are not supported (np.mean keeps them in float32).
void column_means(const Matrix& x, const ColumnFacts* facts, std::ptrdiff_t p, const std::int64_t* rows,
                  std::ptrdiff_t n, std::ptrdiff_t chunk, Scratch& scratch, double* out);

// np.corrcoef(x[rows, k], z[rows])[0, 1] for each of the first p columns k of `x`; `z` is a
// whole column of doubles (one per matrix row) with its facts.
void feature_correlations(const Matrix& x, const ColumnFacts* facts, std::ptrdiff_t p, const double* z,
                          const ColumnFacts& z_facts, const std::int64_t* rows, std::ptrdiff_t n, Scratch& scratch,
                          Correlation* out);

// Row selections of one segment by group and label, for the privileged/unprivileged
// statistics. Each flag array has one byte per matrix row (non-zero = true).
struct GroupFlags {
    const std::uint8_t* positive = nullptr;    // label == positive outcome
    const std::uint8_t* negative = nullptr;    // label == negative outcome
    const std::uint8_t* privileged = nullptr;  // protected == privileged value
    const std::uint8_t* unprivileged = nullptr;
};

struct GroupCounts {
    std::int64_t priv_pos = 0, priv_neg = 0, unpriv_pos = 0, unpriv_neg = 0;
};

// Cell counts of a segment, and its privileged and unprivileged rows in row order.
GroupCounts group_rows(const GroupFlags& flags, const std::int64_t* rows, std::ptrdiff_t n,
                       std::vector<std::int64_t>& priv_rows, std::vector<std::int64_t>& unpriv_rows);

}  // namespace qv::core
