/*
 * Split criteria that score the right side of a candidate split from running tallies. reset loads
 * a node's rows, all on the right; move shifts a block of rows to the left; clear_left returns
 * them; and right scores what remains. KsCriterion compares the side's cumulative class counts
 * with the population's. SkewCriterion keeps four counts per side. MomentsCriterion keeps moments
 * per group and column, and its right-side total describes the whole node, so it is a valid right
 * side only before any move.
 */
#include "core/tree/criterion.h"

#include "core/stats/ks2samp.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace qv::core::tree {

// ---------------------------------------------------------------------------------------
// Kolmogorov-Smirnov

KsCriterion::KsCriterion(const std::int32_t* ycode, int k, const std::int64_t* population_counts)
    : ycode_(ycode), k_(k), pop_cum_(static_cast<std::size_t>(k)), node_counts_(static_cast<std::size_t>(k)),
      left_counts_(static_cast<std::size_t>(k)), scratch_(static_cast<std::size_t>(k)),
      cum_(static_cast<std::size_t>(k)) {
    // pop_cum_ holds running totals of the population counts. For example, counts [3,1,4] give
    // [3,4,8] and n_pop_ 8.
    std::int64_t c = 0;
    for (int i = 0; i < k; ++i) pop_cum_[static_cast<std::size_t>(i)] = (c += population_counts[i]);
    n_pop_ = c;
}

void KsCriterion::reset(const std::int64_t* rows, std::int64_t n) {
    std::fill(node_counts_.begin(), node_counts_.end(), 0);
    // ycode_ must give each row a class in [0, k).
    for (std::int64_t i = 0; i < n; ++i) ++node_counts_[static_cast<std::size_t>(ycode_[rows[i]])];
    // clear_left adds the previous node's n_left to n_right, so n_right is set only afterwards,
    // which drops that leftover.
    clear_left();
    n_right = n;
}

void KsCriterion::clear_left() {
    std::fill(left_counts_.begin(), left_counts_.end(), 0);
    n_right += n_left;
    n_left = 0;
}

void KsCriterion::move(const std::int64_t* rows, std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i) ++left_counts_[static_cast<std::size_t>(ycode_[rows[i]])];
    n_left += n;
    n_right -= n;
}

double KsCriterion::right() {
    for (int i = 0; i < k_; ++i)
        scratch_[static_cast<std::size_t>(i)] = node_counts_[static_cast<std::size_t>(i)] - left_counts_[static_cast<std::size_t>(i)];
    return distance(scratch_.data(), n_right);
}

double KsCriterion::distance(const std::int64_t* counts, std::int64_t m) const {
    std::int64_t c = 0;
    // The side's cumulative counts, e.g. [2,0,3] becoming [2,2,5] with m 5, are compared with
    // pop_cum_ class by class. The result is then passed on with both sample sizes.
    for (int i = 0; i < k_; ++i) cum_[static_cast<std::size_t>(i)] = (c += counts[i]);
    const double d = stats::ks_statistic_cumulative(pop_cum_.data(), n_pop_, cum_.data(), m, k_);
    return stats::ks_2samp_statistic(d, n_pop_, m);
}

// ---------------------------------------------------------------------------------------
// Skew

void SkewCriterion::reset(const std::int64_t* rows, std::int64_t n) {
    node_ = SkewCounts{};
    for (std::int64_t i = 0; i < n; ++i) add_skew_row(node_, group_[rows[i]], positive_[rows[i]]);
    left_ = SkewCounts{};
    n_left = 0;
    n_right = n;
}

void SkewCriterion::clear_left() {
    left_ = SkewCounts{};
    n_right += n_left;
    n_left = 0;
}

void SkewCriterion::move(const std::int64_t* rows, std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i) add_skew_row(left_, group_[rows[i]], positive_[rows[i]]);
    n_left += n;
    n_right -= n;
}

double SkewCriterion::right() {
    // Each of the four right-side counts is the node's count less the left one.
    SkewCounts r{node_.priv - left_.priv, node_.priv_pos - left_.priv_pos, node_.unpriv - left_.unpriv,
                 node_.unpriv_pos - left_.unpriv_pos};
    return skew_of(r);
}

// ---------------------------------------------------------------------------------------
// Correlation moments

MomentsCriterion::MomentsCriterion(std::vector<const double*> columns, const double* y, const std::uint8_t* group)
    : columns_(std::move(columns)), y_(y), group_(group) {}

void MomentsCriterion::reset(const std::int64_t* rows, std::int64_t n) {
    const std::size_t cells = static_cast<std::size_t>(ngroups()) * columns_.size();
    // There are ngroups() cells per column, and both sides start empty.
    left_.assign(cells, Moments{});
    right_.assign(cells, Moments{});
    if (n > 0) {
        // Every row goes into block 0 of a single block, so block_moments returns one set of cells
        // for the whole node. g lists each row's group in the order of `rows`.
        std::vector<std::int32_t> block(static_cast<std::size_t>(n), 0);
        std::vector<std::uint8_t> g;
        if (group_) {
            g.resize(static_cast<std::size_t>(n));
            for (std::int64_t i = 0; i < n; ++i) g[static_cast<std::size_t>(i)] = group_[rows[i]];
        }
        right_ = qv::core::block_moments(1, block.data(), group_ ? g.data() : nullptr, ngroups(), columns_, y_, rows, n);
    }
    n_left = 0;
    n_right = n;
}

void MomentsCriterion::clear_left() {
    std::fill(left_.begin(), left_.end(), Moments{});
    n_right += n_left;
    n_left = 0;
}

void MomentsCriterion::move(const std::int64_t* rows, std::int64_t n) {
    // Moving no rows leaves every tally unchanged.
    if (n <= 0) return;
    std::vector<std::int32_t> block(static_cast<std::size_t>(n), 0);
    std::vector<std::uint8_t> g;
    if (group_) {
        g.resize(static_cast<std::size_t>(n));
        for (std::int64_t i = 0; i < n; ++i) g[static_cast<std::size_t>(i)] = group_[rows[i]];
    }
    // The moved rows' moments are merged into left_. right_ is not reduced, so it keeps the whole
    // node's moments.
    const std::vector<Moments> add = qv::core::block_moments(1, block.data(), group_ ? g.data() : nullptr, ngroups(), columns_, y_, rows, n);
    for (std::size_t c = 0; c < left_.size(); ++c) left_[c].merge(add[c]);
    n_left += n;
    n_right -= n;
}

std::vector<Moments> MomentsCriterion::block_moments(const std::int64_t* rows, std::int64_t n, const std::int32_t* block,
                                                     std::int32_t nblocks) const {
    std::vector<std::uint8_t> g;
    if (group_) {
        g.resize(static_cast<std::size_t>(n));
        for (std::int64_t i = 0; i < n; ++i) g[static_cast<std::size_t>(i)] = group_[rows[i]];
    }
    return qv::core::block_moments(nblocks, block, group_ ? g.data() : nullptr, ngroups(), columns_, y_, rows, n);
}

double MomentsCriterion::right() {
    // right_ holds the whole node, so it is the right side only while no row has moved.
    if (n_left != 0) throw std::logic_error("MomentsCriterion::right: only before rows move");
    return side_score(right_.data());
}

double MomentsCriterion::side_score(const Moments* cells) const {
    const int ncols = static_cast<int>(columns_.size());
    double best = 0.0;
    for (int c = 0; c < ncols; ++c) {
        // With groups, a column's score is the absolute gap between the correlations in cells c
        // and ncols + c. Without groups, it is the absolute correlation itself.
        const double v = group_ ? std::fabs(signed_corr(cells[c]) - signed_corr(cells[ncols + c]))
                                : std::fabs(signed_corr(cells[c]));
        // The score is the largest over all columns, and 0 when there are no columns.
        if (c == 0 || v > best) best = v;
    }
    return best;
}

}  // namespace qv::core::tree
