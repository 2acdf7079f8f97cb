// Split criteria: each scores the two sides of a candidate split while the splitter moves rows
// from the right side to the left, one per tree kind:
//   KsCriterion        exploratory tree: Kolmogorov-Smirnov distance of a side from the population
//   SkewCriterion      skew tree: |positive share of unprivileged - of privileged rows|
//   MomentsCriterion   proxy tree: max |corr(column, y)|; correlation tree: max |corr among
//                      privileged - corr among unprivileged| (over the scored columns)
#pragma once

#include "core/issue_tree.h"

#include <cstdint>
#include <vector>

namespace qv::core::tree {

class Criterion {
public:
    virtual ~Criterion() = default;
    // The node's rows, all on the right side.
    virtual void reset(const std::int64_t* rows, std::int64_t n) = 0;
    // Every row back on the right side, as after reset.
    virtual void clear_left() = 0;
    // Rows from the right side to the left.
    virtual void move(const std::int64_t* rows, std::int64_t n) = 0;
    // Scores of the sides.
    virtual double left() = 0;
    virtual double right() = 0;
    // Whether right() follows the moves exactly; when not, a splitter scores the right sides
    // of a sweep by the mirrored sweep (rows moved from the top) instead.
    virtual bool exact_complement() const { return true; }

    std::int64_t n_left = 0, n_right = 0;
};

// Target as class codes 0 .. k-1 (the sorted distinct values) per row; the population is every row.
class KsCriterion : public Criterion {
public:
    KsCriterion(const std::int32_t* ycode, int k, const std::int64_t* population_counts);
    void reset(const std::int64_t* rows, std::int64_t n) override;
    void clear_left() override;
    void move(const std::int64_t* rows, std::int64_t n) override;
    // The statistic of ks_2samp(population, side), as it returns it.
    double left() override { return distance(left_counts_.data(), n_left); }
    double right() override;

    // The same for any histogram of m rows.
    double distance(const std::int64_t* counts, std::int64_t m) const;
    const std::vector<std::int64_t>& node_counts() const { return node_counts_; }

private:
    const std::int32_t* ycode_;
    int k_;
    std::int64_t n_pop_ = 0;
    std::vector<std::int64_t> pop_cum_, node_counts_, left_counts_;
    mutable std::vector<std::int64_t> scratch_, cum_;
};

// group: per row, bit 0 privileged, bit 1 unprivileged; positive: per row, 1 for the positive class.
class SkewCriterion : public Criterion {
public:
    SkewCriterion(const std::uint8_t* group, const std::uint8_t* positive) : group_(group), positive_(positive) {}
    void reset(const std::int64_t* rows, std::int64_t n) override;
    void clear_left() override;
    void move(const std::int64_t* rows, std::int64_t n) override;
    double left() override { return skew_of(left_); }
    double right() override;

private:
    const std::uint8_t *group_, *positive_;
    SkewCounts node_, left_;
};

// Pearson moments of each scored column against y, per group (one group for the proxy tree;
// privileged and unprivileged for the correlation tree).
class MomentsCriterion : public Criterion {
public:
    // group: per row (bit 0 privileged, bit 1 unprivileged), null for the proxy tree.
    MomentsCriterion(std::vector<const double*> columns, const double* y, const std::uint8_t* group);
    void reset(const std::int64_t* rows, std::int64_t n) override;
    void clear_left() override;
    void move(const std::int64_t* rows, std::int64_t n) override;
    double left() override { return side_score(left_.data()); }
    // The score of all the node's rows, before any row moves (the right side after later moves
    // is not kept: splitters score it by the mirrored sweep).
    double right() override;
    bool exact_complement() const override { return false; }

    // Score of a set of moments laid out (group, column): the largest per-column value.
    double side_score(const Moments* cells) const;
    // The moments of many sides at once, in one pass over the rows in their given order (so the
    // columns are read in order): block[i] in [0, nblocks) or -1 is the side of rows[i].
    // Result index: (b * ngroups + g) * columns + c.
    std::vector<Moments> block_moments(const std::int64_t* rows, std::int64_t n, const std::int32_t* block,
                                       std::int32_t nblocks) const;
    int ncolumns() const { return static_cast<int>(columns_.size()); }
    int ngroups() const { return group_ ? 2 : 1; }

private:
    std::vector<const double*> columns_;
    const double* y_;
    const std::uint8_t* group_;
    std::vector<Moments> left_, right_;
};

}  // namespace qv::core::tree
