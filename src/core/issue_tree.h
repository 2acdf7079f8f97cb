// Split-search kernels of the bias-issue trees: Pearson moments per block of rows with
// stable merging (for prefix / suffix sides of quantile cuts and for category levels),
// correlation with NumPy's corrcoef conventions, and the skew counts.
#pragma once

#include <cstdint>
#include <vector>

namespace qv::core {

// Co-moments of (x, y) over a set of rows, centred two-pass within a block and merged
// with Chan's pairwise formula, in extended precision.
struct Moments {
    std::int64_t n = 0;
    long double mx = 0, my = 0;        // means
    long double sxx = 0, syy = 0, sxy = 0;  // centred sums of squares / products
    double xmin = 0, xmax = 0, ymin = 0, ymax = 0;  // over finite values
    std::int64_t nonfinite = 0;  // rows whose x or y is NaN or infinite

    void merge(const Moments& other);
};

// abscorrcoef / safecorrcoef conventions: 0.0 when x or y has fewer than 2 distinct values,
// or when the coefficient is undefined (non-finite input); otherwise NumPy's
// corrcoef(x, y)[0][1], clipped to [-1, 1].
double signed_corr(const Moments& m);

// Moments of the paired values x[rows[i]], y[rows[i]] for i in [0, m).
Moments moments_of(const double* x, const double* y, const std::int64_t* rows, std::int64_t m);
// safecorrcoef over the given rows (rows == nullptr: the first m elements).
double safe_corrcoef(const double* x, const double* y, const std::int64_t* rows, std::int64_t m);

// Block of each value for ascending `cuts`: values <= cuts[0] go to block 0, values in
// (cuts[k-1], cuts[k]] to block k, values above every cut to block cuts.size(); NaN to -1.
void assign_blocks(const double* values, std::int64_t m, const std::vector<double>& cuts, std::int32_t* block);

// Per-block moments: for each block b in [0, nblocks), each group g in [0, ngroups) and each
// column c of `columns`, the moments of (columns[c][rows[i]], y[rows[i]]) over the rows i with
// block[i] == b and (group[i] >> g) & 1. `group` may be null (every row in group 0).
// Result index: (b * ngroups + g) * ncols + c.
std::vector<Moments> block_moments(std::int32_t nblocks, const std::int32_t* block, const std::uint8_t* group,
                                   int ngroups, const std::vector<const double*>& columns, const double* y,
                                   const std::int64_t* rows, std::int64_t m);

// Prefix and suffix merges of per-block moments for binary cuts: for cut k (k < nblocks - 1)
// the left side is blocks 0..k and the right side blocks k+1..nblocks-1.
// Output layout for left / right: (k * ngroups + g) * ncols + c.
void cut_sides(const std::vector<Moments>& blocks, std::int32_t nblocks, int ngroups, int ncols,
               std::vector<Moments>& left, std::vector<Moments>& right);

// Sorts values ascending together with their positions, ties in position order (the input
// positions must be ascending). NaN values must be absent. Radix sort for long inputs.
void sort_with_positions(std::vector<double>& values, std::vector<std::int32_t>& positions);

// Skew counts of a row set.
struct SkewCounts {
    std::int64_t priv = 0, priv_pos = 0, unpriv = 0, unpriv_pos = 0;
    void add(const SkewCounts& o) {
        priv += o.priv; priv_pos += o.priv_pos; unpriv += o.unpriv; unpriv_pos += o.unpriv_pos;
    }
};
// |unprivileged positive share - privileged positive share|; a share of an empty group is 0.0.
double skew_of(const SkewCounts& c);
// group bit 0: privileged, bit 1: unprivileged; positive: 1 when the target is the positive class.
void add_skew_row(SkewCounts& c, std::uint8_t group, std::uint8_t positive);

}  // namespace qv::core
