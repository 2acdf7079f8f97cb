// Native kernels of the exploratory tree: the two-sample Kolmogorov-Smirnov statistic on
// class-coded targets, linear quantiles, candidate enumeration with per-side target
// histograms, stable row partitions and the shell-style word splitter of segment names.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qv::core::eda {

// ---------------------------------------------------------------------------------------
// Kolmogorov-Smirnov statistic.
//
// Both samples are given as histograms over the same K ordered target codes (code k stands
// for the k-th smallest distinct target value). The result equals the statistic of
// scipy.stats.ks_2samp(sample1, sample2) with its default two-sided, 'auto' method bit for
// bit, including the rounding to a multiple of 1/lcm(n1, n2) that the exact method applies
// when max(n1, n2) <= 10000.
struct KsResult {
    double d = 0.0;      // the statistic as ks_2samp returns it
    double d_raw = 0.0;  // before the exact method's rounding (what its p-value is computed from)
    bool exact = false;  // true when ks_2samp's 'auto' method resolves to 'exact'
};
inline constexpr int64_t KS_MAX_AUTO_N = 10000;

// counts1/counts2: K counts each; n1/n2: their sums, both > 0.
KsResult ks_from_counts(const int64_t* counts1, int64_t n1, const int64_t* counts2, int64_t n2, int K);
// Same with the first sample given as cumulative counts (cum1[k] = count of codes <= k).
KsResult ks_from_cum_counts(const int64_t* cum1, int64_t n1, const int64_t* counts2, int64_t n2, int K);

// Split score of two sides against the population (cum_pop, n_pop): 0.0 when a side has fewer
// than 2 rows; else the maximum of the two side statistics with the update rule "take the
// side's distance unless the running score is strictly greater", starting at 0.0.
// d_left/d_right receive the side statistics (NaN when not computed).
double ks_split_score(const int64_t* cum_pop, int64_t n_pop, const int64_t* left, int64_t n_left,
                      const int64_t* right, int64_t n_right, int K, double* d_left, double* d_right);

// ---------------------------------------------------------------------------------------
// Quantiles.

// The quantile step max(min_samples / number_of_samples, 0.01).
double quantile_step(double min_samples, int64_t number_of_samples);
// The points i * step for i = 1 .. floor(1 / step) - 1 (none when floor(1 / step) <= 1).
std::vector<double> quantile_points(double step);
// numpy.quantile(values, p) with the default linear method on values sorted ascending
// (no NaN), n >= 1; same arithmetic as NumPy's, so the result is equal bit for bit.
double quantile_linear_sorted(const double* sorted, int64_t n, double p);
// The candidate cuts of a continuous column: its linear quantiles at quantile_points(step),
// over values sorted ascending (no NaN), sorted, without repeats and without NaN (a quantile
// is NaN only when the values hold infinities of both signs). None when n is 0.
std::vector<double> quantile_cuts(const double* sorted, int64_t n, double step);

// ---------------------------------------------------------------------------------------
// Candidate splits of one column over one node.

// Categorical column given as codes (-1 = missing). The candidates are the distinct codes of
// the node's rows in order of first appearance in table order (smallest row index first), the
// missing value included. For every candidate: its first row, its number of rows and, when
// ycodes is given, its target histogram (K counts).
struct CategoricalCandidates {
    std::vector<int32_t> codes;
    std::vector<int64_t> first_row;
    std::vector<int64_t> size;
    std::vector<int64_t> counts;  // size() * K, row-major
    std::vector<int64_t> node_counts;  // K: histogram of all the node's rows
    int64_t node_size = 0;
};
// `slot` is scratch of at least (number of codes of the column) elements, all -1 on entry and
// left so on return.
void categorical_candidates(const int64_t* rows, int64_t nrows, const int32_t* col_codes, const int32_t* ycodes,
                            int K, std::vector<int32_t>& slot, CategoricalCandidates& out);

// Continuous column given as doubles (NaN = missing).
struct ContinuousCandidates {
    bool splittable = false;  // more than one distinct value (a missing value counts as one)
    double step = 0.0;        // the quantile step (set when splittable)
    bool from_quantiles = false;
    std::vector<double> cuts;       // ascending
    std::vector<int64_t> cut_row;   // a row holding the cut value (fallback cuts), else -1
    std::vector<int64_t> left_n;    // rows <= cut
    std::vector<int64_t> left_counts;  // cuts.size() * K
    int64_t nonmissing = 0;          // rows with a value
    std::vector<int64_t> nonmissing_counts;  // K
};
// Cuts: the distinct ascending linear quantiles of the node's non-missing values at the
// quantile points; fewer than two of them fall back to every distinct non-missing value.
// `scratch` is reusable working memory.
// `presorted` (optional): the rows of the whole table with a value, ordered by (value, row),
// with `mark`, a scratch array of one element per table row; large nodes then read their
// values in order from it instead of sorting.
struct Presorted {
    const int64_t* order = nullptr;
    int64_t size = 0;
    std::vector<uint32_t>* mark = nullptr;
    uint32_t* stamp = nullptr;
};
// `node_sorted` (optional): the node's rows ordered by (value, row), missing values last; the
// candidates are then read off without sorting.
void continuous_candidates(const int64_t* rows, int64_t nrows, const double* col, const int32_t* ycodes, int K,
                           double min_samples, int64_t number_of_samples,
                           std::vector<std::pair<double, int64_t>>& scratch, ContinuousCandidates& out,
                           const Presorted* presorted = nullptr, const int64_t* node_sorted = nullptr);

// Rows ordered by (value, row) with the missing values last.
void sort_rows_by_value(int64_t* rows, int64_t nrows, const double* col);
// Stable partition of `rows` into the groups side[row] == 0, 1, 2 (in that order).
void partition_by_side(int64_t* rows, int64_t nrows, const uint8_t* side, std::vector<int64_t>& scratch);

// ---------------------------------------------------------------------------------------
// Stable partitions of a node's rows (in place, relative order kept within each part).
// Returns the sizes of the parts.
struct Partition3 {
    int64_t first = 0, second = 0, rest = 0;
};
// [rows with code == code | the others]
Partition3 partition_equal(int64_t* rows, int64_t nrows, const int32_t* col_codes, int32_t code,
                           std::vector<int64_t>& scratch);
// [rows <= cut | rows > cut | missing]
Partition3 partition_cut(int64_t* rows, int64_t nrows, const double* col, double cut, std::vector<int64_t>& scratch);

// ---------------------------------------------------------------------------------------
// POSIX shell-style word splitting without comments (what shlex.split does).
// Throws ShlexError with shlex's own messages.
struct ShlexError {
    std::string message;
};
std::vector<std::string> shell_split(const std::string& s);

}  // namespace qv::core::eda
