// Per-segment feature statistics of the bias issue steps: feature means as np.mean gives them
// and Pearson correlations of every feature with a second column, read straight from the
// training matrix through the segments' masks (no copy of the matrix per segment).
//
// Columns whose values are all whole numbers of moderate size are summed exactly in 64-bit
// integers: one pass over the matrix, block of rows by block of rows, serves every segment
// and up to 16 such features at once. For them NumPy's float64 sums are exact too, so the
// means are NumPy's to the bit and the correlations come from exact moments. Other columns
// are gathered per segment and summed with NumPy's pairwise scheme.
#pragma once

#include "core/metric_counts.h"
#include "core/pearson.h"

#include <cstddef>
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

// The segments of a segment map: one boolean mask per segment, a contiguous byte per matrix
// row (non-zero = the row belongs to the segment).
struct Segments {
    const std::uint8_t* const* masks = nullptr;
    std::size_t count = 0;
};

// np.mean of each of the first p columns of `x` over each segment's rows, bit for bit:
// means[s * p + j]; sizes[s] = the segment's row count. `chunk` is NumPy's buffer size, in
// which it reduces values cast from integers or booleans; `f64_chunk` is the run in which it
// reduces float64 values: 0 (all in one run) from NumPy 2.3 on, the buffer size before.
// Float32 columns are not supported (np.mean keeps them in float32).
void segment_means(const Matrix& x, const ColumnFacts* facts, std::ptrdiff_t p, const Segments& segments,
                   std::ptrdiff_t chunk, double* means, std::int64_t* sizes, std::ptrdiff_t f64_chunk = 0);

// np.corrcoef(x[mask, j], z[mask])[0, 1] for each segment and each of the first p columns:
// out[s * p + j]; `z` is a whole column of doubles (one per matrix row) with its facts.
void segment_correlations(const Matrix& x, const ColumnFacts* facts, std::ptrdiff_t p, const double* z,
                          const ColumnFacts& z_facts, const Segments& segments, Correlation* out, std::int64_t* sizes);

// Row selections by group and label, for the privileged/unprivileged statistics. Each flag
// array has one byte per matrix row (non-zero = true).
struct GroupFlags {
    const std::uint8_t* positive = nullptr;    // label == positive outcome
    const std::uint8_t* negative = nullptr;    // label == negative outcome
    const std::uint8_t* privileged = nullptr;  // protected == privileged value
    const std::uint8_t* unprivileged = nullptr;
};

// The flags as two codes per row: group = privileged | unprivileged << 1, label = positive |
// negative << 1 (a row can be in both groups when the two values compare equal).
struct GroupCodes {
    std::vector<std::uint8_t> group, label;
};
GroupCodes group_codes(const GroupFlags& flags, std::ptrdiff_t n);

// The privileged and the unprivileged rows among `rows`, in row order.
void group_rows(const GroupCodes& codes, const std::vector<std::int64_t>& rows, std::vector<std::int64_t>& priv_rows,
                std::vector<std::int64_t>& unpriv_rows);

struct GroupCounts {
    std::int64_t priv_pos = 0, priv_neg = 0, unpriv_pos = 0, unpriv_neg = 0;
};

// What the privileged/unprivileged statistics need of one segment: its size, its four cell
// counts and, per feature, the correlation with the protected column over all its rows
// (proxy) and with the label over its privileged rows and over its unprivileged rows.
struct SegmentGroupStats {
    std::int64_t size = 0;
    GroupCounts counts;
    std::vector<Correlation> proxy, corr_priv, corr_unpriv;
};
void segment_group_statistics(const Matrix& x, const ColumnFacts* facts, std::ptrdiff_t p, const double* y,
                              const ColumnFacts& y_facts, const double* prot, const ColumnFacts& p_facts,
                              const GroupCodes& codes, const Segments& segments, SegmentGroupStats* out);

}  // namespace qv::core
