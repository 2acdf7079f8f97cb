// Counting kernels behind the accuracy and fairness metrics.
//
// Every count of the metrics is "rows where some element-wise equalities hold", optionally split
// by the protected-group value of the row. The kernels here form those counts in one pass over the
// columns, without full-size temporaries, and compare values exactly as NumPy's `==` does for the
// same dtypes (including how a Python scalar takes the dtype of a float32 array).
#pragma once

#include "core/column.h"

#include <cstddef>
#include <cstdint>

namespace qv::core {

// A scalar compared with a column.
//   Never: matches no element (None, or an integer no element of the column can equal).
//   Int / Float: an integer or floating value. `weak` marks the interpreter's own int and float,
//   which NumPy casts to the column's dtype when that is a float type.
struct Scalar {
    enum Kind : std::uint8_t { Never, Int, Float };
    Kind kind = Never;
    bool weak = false;
    std::int64_t i = 0;
    double d = 0.0;

    static Scalar never() { return Scalar{}; }
    static Scalar integer(std::int64_t v, bool weak) { Scalar s; s.kind = Int; s.weak = weak; s.i = v; return s; }
    static Scalar floating(double v, bool weak) { Scalar s; s.kind = Float; s.weak = weak; s.d = v; return s; }
};

// A scalar resolved against the dtype of one column: the domain the comparison runs in.
struct Match {
    enum Domain : std::uint8_t { None, Int, Float };
    Domain domain = None;
    std::int64_t i = 0;
    double d = 0.0;
};

// False when NumPy's result for this pair could differ from an exact comparison in int64 or double
// (callers then use NumPy itself).
bool resolvable(DType column, const Scalar& s);
Match resolve(DType column, const Scalar& s);

// out[k] = (column[start + k] == s) for k in [0, n).
void match_scalar(const Column& c, const Match& m, std::ptrdiff_t start, std::ptrdiff_t n, std::uint8_t* out);
// out[k] = (a[start + k] == b[start + k]) for k in [0, n), with NumPy's promotion of the two dtypes.
void match_columns(const Column& a, const Column& b, std::ptrdiff_t start, std::ptrdiff_t n, std::uint8_t* out);

// Counts of one group of rows. P is the prediction column, L the label column.
struct Counts {
    std::int64_t n = 0;          // rows
    std::int64_t eq = 0;         // P == L
    std::int64_t l_pos = 0;      // L == pos
    std::int64_t eq_l_pos = 0;   // (P == L) & (L == pos)
    std::int64_t l_neg = 0;      // L == neg
    std::int64_t eq_l_neg = 0;   // (P == L) & (L == neg)
    std::int64_t p_pos = 0;      // P == pos
    std::int64_t p_neg = 0;      // P == neg
    std::int64_t p_pos_l_neg = 0;  // (P == pos) & (L == neg)
    std::int64_t p_neg_l_pos = 0;  // (P == neg) & (L == pos)
};

enum CountFlags : unsigned {
    COUNT_EQ = 1u << 0,
    COUNT_L_POS = 1u << 1,
    COUNT_L_NEG = 1u << 2,
    COUNT_P_POS = 1u << 3,
    COUNT_P_NEG = 1u << 4,
    COUNT_CROSS = 1u << 5,  // p_pos_l_neg and p_neg_l_pos
};

struct CountRequest {
    Column pred;
    Column label;     // needed for COUNT_EQ, COUNT_L_*, COUNT_CROSS
    Column group;     // optional: when absent every row belongs to group a
    Scalar pos, neg;  // outcome labels
    Scalar group_a, group_b;
    unsigned flags = 0;
};

// Counts rows by group in one pass. With a group column, rows whose group value equals group_a
// count in `a` and those equal to group_b in `b` (a row may count in both when the two values are
// equal). Columns must be of equal length and scalars resolvable.
void count_groups(const CountRequest& req, Counts& a, Counts& b);

// NumPy's rounding of a double to two decimals: rint(x * 100) / 100, ties to even.
double round2(double x);

// Per-row consistency of predictions with their nearest neighbours:
// out[i] = |pred[i] - mean(pred[indices[i, 0:take]])| for i in [0, rows).
// `indices` is a row-major int64 matrix with `row_stride`/`col_stride` in elements.
// Returns false (writing nothing useful) when an index is outside the prediction column or the
// prediction type is not one whose mean is reproduced exactly here (integer, bool or float64).
bool neighbour_consistency(const Column& pred, const std::int64_t* indices, std::ptrdiff_t rows, std::ptrdiff_t cols,
                           std::ptrdiff_t row_stride, std::ptrdiff_t col_stride, int take, double* out);

// Counterfactual neighbours: among rows with pred == neg and group == unprivileged ("selected"),
// how many have at least one neighbour j (all `cols` entries) with group[j] == privileged and
// pred[j] == pos. Columns are `rows` long. Returns false when an index is out of range.
struct CounterfactualCounts {
    std::int64_t selected = 0;
    std::int64_t counted = 0;
};
bool counterfactual_neighbours(const Column& pred, const Column& group, const Scalar& pos, const Scalar& neg,
                               const Scalar& privileged, const Scalar& unprivileged, const std::int64_t* indices,
                               std::ptrdiff_t rows, std::ptrdiff_t cols, std::ptrdiff_t row_stride,
                               std::ptrdiff_t col_stride, CounterfactualCounts& out);

}  // namespace qv::core
