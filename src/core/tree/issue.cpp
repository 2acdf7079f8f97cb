/*
 * Grows the proxy, correlation and skew trees. IssueGrowth scores each node with a criterion over
 * all of its rows, then searches every categorical column's levels and every continuous column's
 * quantile cuts for the highest side score. criterion_for picks a SkewCriterion for the skew tree
 * and a MomentsCriterion otherwise; the MomentsCriterion is split by group only for the
 * correlation tree, and scored_columns decides which columns its moments cover. The winning
 * categorical split's level codes and first rows are held back during the search and appended to
 * the tree's level pool only after that split has won. grow_issue sorts the continuous columns'
 * orders over the root and hands everything to the shared grow loop.
 */
#include "core/tree/issue.h"

#include "core/quantile.h"
#include "core/tree/builder.h"

#include <cmath>
#include <limits>
#include <memory>

namespace qv::core::tree {

namespace {

// The columns a side is scored over: the score column alone, else every column but `exclude`
// (and, for the correlation tree, but the protected column).
std::vector<const double*> scored_columns(const IssueSetup& s, int exclude) {
    std::vector<const double*> out;
    // When there is a score column, it alone is scored, and both exclude and the protected column
    // are ignored.
    if (s.score_column >= 0) {
        out.push_back(s.columns[static_cast<std::size_t>(s.score_column)].values);
        return out;
    }
    for (std::size_t j = 0; j < s.columns.size(); ++j) {
        const int c = static_cast<int>(j);
        // Leaving out exclude lets a level split be scored without the column it splits.
        if (c == exclude || (s.kind == IssueKind::Correlation && c == s.protected_column)) continue;
        out.push_back(s.columns[j].values);
    }
    return out;
}

std::unique_ptr<Criterion> criterion_for(const IssueSetup& s, int exclude) {
    if (s.kind == IssueKind::Skew) return std::make_unique<SkewCriterion>(s.group, s.positive);
    return std::make_unique<MomentsCriterion>(scored_columns(s, exclude), s.y,
                                              s.kind == IssueKind::Correlation ? s.group : nullptr);
}

class IssueGrowth : public Growth {
public:
    // whole_ is built once with no column excluded and scores every node.
    IssueGrowth(const IssueSetup& setup, Orders& orders) : s_(setup), orders_(orders), whole_(criterion_for(setup, -1)) {}

    void score(Tree& tree, std::int32_t node) override {
        // reset puts every row on the right side, so right() is the score of the whole node.
        whole_->reset(tree.begin(node), tree.count(node));
        tree.score[static_cast<std::size_t>(node)] = whole_->right();
    }
    bool expand(const Tree& tree, std::int32_t node) override {
        return static_cast<double>(tree.count(node)) >= s_.min_samples;
    }
    // a node with too few rows or above the threshold is a leaf
    bool searchable(const Tree& tree, std::int32_t node) override {
        return !(static_cast<double>(tree.count(node)) < s_.min_samples) &&
               !(tree.score[static_cast<std::size_t>(node)] > s_.threshold);
    }

    Split search(Tree& tree, std::int32_t node) override {
        Split best;
        const std::int64_t lo = tree.lo[static_cast<std::size_t>(node)], n = tree.count(node);
        const std::int64_t* rows = tree.begin(node);
        for (std::size_t j = 0; j < s_.columns.size(); ++j) {
            const Feature& col = s_.columns[j];
            if (s_.roles[j] == ColumnRole::Categorical) {
                // levels fills level_code_, level_row_ and local_ for this node. A column with
                // only one level in the node cannot split it.
                levels(rows, n, col);
                if (level_code_.size() <= 1) continue;
                // A fresh criterion is made for each categorical column, leaving column j out of
                // the scored columns.
                auto crit = criterion_for(s_, static_cast<int>(j));
                const auto nlev = static_cast<std::int32_t>(level_code_.size());
                const std::vector<double> side = issue_level_scores(rows, n, local_.data(), nlev, *crit);
                double score = 0.0;
                // The split score is the highest level side score, never below 0, and the missing
                // level (code -1) counts as 0. For example, side scores {0.3, 0.7, 0.2} with the
                // 0.7 on the missing level give 0.3.
                for (std::int32_t l = 0; l < nlev; ++l) score = std::max(level_code_[static_cast<std::size_t>(l)] < 0 ? 0.0 : side[static_cast<std::size_t>(l)], score);
                if (score > best.score) {
                    best.score = score;
                    best.kind = SplitKind::Levels;
                    best.column = static_cast<std::int32_t>(j);
                    best.level_begin = static_cast<std::int32_t>(tree.level_pool.size());
                    best.level_count = nlev;
                    // The level lists are copied because the next categorical column's call to
                    // levels overwrites level_code_ and level_row_.
                    pending_codes_ = level_code_;
                    pending_rows_ = level_row_;
                }
            } else if (s_.roles[j] == ColumnRole::Continuous) {
                const std::int64_t* o = orders_[j].data() + lo;
                std::int64_t m = n;
                while (m > 0 && std::isnan(col.values[o[m - 1]])) --m;
                bool varies = false;
                for (std::int64_t i = 1; i < m && !varies; ++i) varies = col.values[o[i]] != col.values[o[0]];
                // The column is skipped when every non-missing value is equal and the node has
                // either no missing rows or no non-missing ones. For example, all values equal
                // with some missing still gives a split.
                if (!varies && !(m > 0 && m < n)) continue;  // one distinct value (a missing value counting as one)
                const double ratio = s_.min_samples / static_cast<double>(n);
                // The quantile step is the larger of 0.01 and min_samples / n. For example,
                // min_samples 2 gives 0.02 for 100 rows and 0.01 for 1000 rows, so smaller nodes
                // get coarser cuts.
                const double step = 0.01 > ratio ? 0.01 : ratio;
                sorted_.resize(static_cast<std::size_t>(m));
                for (std::int64_t i = 0; i < m; ++i) sorted_[static_cast<std::size_t>(i)] = col.values[o[i]];
                const std::vector<double> cuts = issue_tree_cuts(sorted_.data(), m, quantile_levels(step));
                // Unlike level splits, cuts keep every column scored. A side needs at least 2 rows
                // under a moments criterion and has no minimum for skew.
                auto crit = criterion_for(s_, -1);
                const std::vector<double> sc =
                    issue_cut_scores(rows, {o, n, m}, col, cuts, *crit, s_.kind == IssueKind::Skew ? 0 : 2);
                for (std::size_t c = 0; c < cuts.size(); ++c) {
                    // Only a strict > replaces the best, so the first of equal scores wins across
                    // cuts and columns. A cut can replace a level split found earlier.
                    if (!(sc[c] > best.score)) continue;
                    best.score = sc[c];
                    best.kind = SplitKind::Cut;
                    best.column = static_cast<std::int32_t>(j);
                    best.value = cuts[c];
                }
            }
        }
        if (best.kind == SplitKind::Levels) {
            // Only a winning level split stores its lists, so a node's search adds to the pool at
            // most once, and level_begin points at where the lists land.
            best.level_begin = static_cast<std::int32_t>(tree.level_pool.size());
            tree.level_pool.insert(tree.level_pool.end(), pending_codes_.begin(), pending_codes_.end());
            tree.level_rows.insert(tree.level_rows.end(), pending_rows_.begin(), pending_rows_.end());
        }
        return best;
    }

    bool stop(const Tree& tree, std::int32_t node, const Split& best) override {
        const double n = static_cast<double>(tree.count(node));
        if (s_.min_samples > 0 && n < s_.min_samples) return true;
        if (s_.max_depth > 0 && tree.depth[static_cast<std::size_t>(node)] >= s_.max_depth) return true;
        if (tree.score[static_cast<std::size_t>(node)] == std::numeric_limits<double>::infinity()) return true;
        // A best split score of exactly 0 also makes the node a leaf.
        return best.score == 0.0;
    }

private:
    // The node's levels of a column in order of first appearance (the missing value one of them).
    void levels(const std::int64_t* rows, std::int64_t n, const Feature& col) {
        // slot_ is indexed by code + 1, so the missing code -1 has slot 0. Each newly seen code
        // gets the next level index.
        slot_.assign(static_cast<std::size_t>(col.ncodes) + 1, -1);
        level_code_.clear();
        level_row_.clear();
        local_.resize(static_cast<std::size_t>(n));
        for (std::int64_t i = 0; i < n; ++i) {
            const std::int32_t c = col.codes[rows[i]];
            std::int32_t& sl = slot_[static_cast<std::size_t>(c) + 1];
            if (sl < 0) {
                sl = static_cast<std::int32_t>(level_code_.size());
                level_code_.push_back(c);
                level_row_.push_back(rows[i]);
            }
            // Missing rows get local level -1, which the level scoring skips, though the missing
            // level still takes a place in level_code_. For example, codes 2, -1, 2, 0 give levels
            // {2, -1, 0} and local levels 0, -1, 0, 2.
            local_[static_cast<std::size_t>(i)] = c < 0 ? -1 : sl;
        }
    }

    const IssueSetup& s_;
    Orders& orders_;
    std::unique_ptr<Criterion> whole_;
    std::vector<std::int32_t> slot_, level_code_, local_, pending_codes_;
    std::vector<std::int64_t> level_row_, pending_rows_;
    std::vector<double> sorted_;
};

}  // namespace

double issue_score(const IssueSetup& setup, const std::int64_t* rows, std::int64_t n) {
    // After reset every row is on the right side, so right() gives the same node score that
    // IssueGrowth::score stores.
    auto c = criterion_for(setup, -1);
    c->reset(rows, n);
    return c->right();
}

Tree grow_issue(const IssueSetup& setup, const std::int64_t* root_rows, std::int64_t nroot) {
    Tree tree;
    // root_rows are copied as given, and the continuous columns' orders are then sorted over them.
    tree.rows.assign(root_rows, root_rows + nroot);
    tree.add(0, nroot, -1);
    Orders orders(setup.columns.size());
    for (std::size_t j = 0; j < setup.columns.size(); ++j)
        if (setup.roles[j] == ColumnRole::Continuous) orders[j] = sorted_rows(setup.columns[j], tree.rows.data(), nroot);
    IssueGrowth growth(setup, orders);
    grow(tree, growth, setup.columns, orders, setup.build);
    return tree;
}

}  // namespace qv::core::tree
