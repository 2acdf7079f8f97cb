/*
 * Finds splits for the exploratory tree and scores candidate splits for the issue trees.
 * best_exploratory_split walks every column. A categorical column is tried as each code against
 * the rest, using group_by_code. A continuous column is tried at each cut from exploratory_cuts:
 * rows are moved into the criterion's left side, and exploratory_score takes the larger side
 * distance. issue_cut_scores and issue_level_scores give per-cut and per-level side scores. A
 * MomentsCriterion, whose right side does not follow moves, instead takes a path that computes the
 * moments of every block of rows in one pass in table order and merges them.
 */
#include "core/tree/splitter.h"

#include "core/eda_tree.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qv::core::tree {

namespace {
constexpr double NEG_INF = -std::numeric_limits<double>::infinity();
}

Cuts exploratory_cuts(const Feature& column, const SortedRows& rows, double min_samples, std::int64_t number_of_samples,
                      std::vector<double>* values) {
    Cuts out;
    const double* v = column.values;
    const std::int64_t m = rows.nonmissing;
    std::int64_t distinct = 0;
    // Counting stops at two distinct non-missing values, and missing rows count as one more value.
    // A column is therefore unsplittable only when the node holds a single value, e.g. all 5.0
    // with no NaN, or only NaN.
    for (std::int64_t i = 0; i < m && distinct < 2; ++i)
        if (i == 0 || v[rows.sorted[i]] != v[rows.sorted[i - 1]]) ++distinct;
    if (distinct + (rows.size > m ? 1 : 0) <= 1) return out;
    out.splittable = true;
    if (m > 0) {
        std::vector<double> own;
        // The caller's buffer is reused when one is given, so repeated searches keep its memory;
        // otherwise a local vector holds the sorted values.
        std::vector<double>& sorted = values ? *values : own;
        sorted.resize(static_cast<std::size_t>(m));
        for (std::int64_t i = 0; i < m; ++i) sorted[static_cast<std::size_t>(i)] = v[rows.sorted[i]];
        out.value = eda::quantile_cuts(sorted.data(), m, eda::quantile_step(min_samples, number_of_samples));
    }
    // When there are two or more quantile cuts they are used as they are, and no row is recorded
    // for any of them (-1).
    if (out.value.size() >= 2) {
        out.from_quantiles = true;
        out.row.assign(out.value.size(), -1);
        return out;
    }
    // Otherwise every distinct non-missing value becomes a cut, paired with the first row holding
    // it in sorted order. For example, sorted values 1, 1, 3 give cuts {1, 3} and their first
    // rows.
    out.value.clear();
    for (std::int64_t i = 0; i < m; ++i) {
        const std::int64_t r = rows.sorted[i];
        if (i == 0 || v[r] != v[rows.sorted[i - 1]]) {
            out.value.push_back(v[r]);
            out.row.push_back(r);
        }
    }
    return out;
}

double exploratory_score(Criterion& c) {
    // A side with fewer than 2 rows makes the whole score 0.
    if (c.n_left < 2 || c.n_right < 2) return 0.0;
    double running = 0.0;
    const double dl = c.left();
    // This is a running max in which a NaN also takes over. A NaN left is later replaced by the
    // right score, while a NaN right becomes the result.
    if (!(running > dl)) running = dl;
    const double dr = c.right();
    if (!(running > dr)) running = dr;
    return running;
}

namespace {

void consider(Split& best, double score, SplitKind kind, std::int32_t column, double value, std::int32_t code,
              std::int64_t row) {
    // Only a strict > replaces the best, so ties keep the earlier candidate and a NaN score never
    // wins.
    if (!(score > best.score)) return;
    best.score = score;
    best.kind = kind;
    best.column = column;
    best.value = value;
    best.code = code;
    best.row = row;
}

// The node's rows grouped by code, groups in order of first appearance (the rows ascend).
void group_by_code(const std::int64_t* rows, std::int64_t n, const Feature& col, SplitScratch& s) {
    // This is a counting sort by code. slot is indexed by code + 1, so missing rows (-1) form a
    // group too.
    s.slot.assign(static_cast<std::size_t>(col.ncodes) + 1, -1);
    s.codes.clear();
    s.size.clear();
    s.first_row.clear();
    for (std::int64_t i = 0; i < n; ++i) {
        const std::int32_t c = col.codes[rows[i]];
        std::int32_t& slot = s.slot[static_cast<std::size_t>(c) + 1];
        if (slot < 0) {
            slot = static_cast<std::int32_t>(s.codes.size());
            s.codes.push_back(c);
            s.size.push_back(0);
            s.first_row.push_back(rows[i]);
        }
        ++s.size[static_cast<std::size_t>(slot)];
    }
    const std::size_t k = s.codes.size();
    s.start.assign(k + 1, 0);
    // Each group starts at the prefix sum of the sizes before it and keeps its rows' order. For
    // example, codes 1, 0, 1 over rows r0, r1, r2 give codes {1, 0}, start {0, 2, 3} and grouped
    // r0, r2, r1.
    for (std::size_t g = 0; g < k; ++g) s.start[g + 1] = s.start[g] + s.size[g];
    s.grouped.resize(static_cast<std::size_t>(n));
    std::vector<std::int64_t> at(s.start.begin(), s.start.end() - 1);
    for (std::int64_t i = 0; i < n; ++i) {
        const std::int32_t g = s.slot[static_cast<std::size_t>(col.codes[rows[i]]) + 1];
        s.grouped[static_cast<std::size_t>(at[static_cast<std::size_t>(g)]++)] = rows[i];
    }
}

}  // namespace

Split best_exploratory_split(const std::int64_t* rows, std::int64_t n, const std::vector<Feature>& columns,
                             const std::vector<ColumnRole>& roles, const std::vector<SortedRows>& sorted,
                             double min_samples, Criterion& criterion, SplitScratch& scratch) {
    Split best;
    best.searched = true;
    for (std::size_t j = 0; j < columns.size(); ++j) {
        const auto col = static_cast<std::int32_t>(j);
        if (roles[j] == ColumnRole::Categorical) {
            group_by_code(rows, n, columns[j], scratch);
            const std::size_t k = scratch.codes.size();
            if (k <= 1) continue;
            // The criterion is reset once per column. For each code, clear_left puts every row
            // back on the right and only that code's rows move left, one code against the rest.
            criterion.reset(rows, n);
            for (std::size_t g = 0; g < k; ++g) {
                // a value with no rows on one side (the missing value, or every row) is no split
                if (scratch.codes[g] < 0 || scratch.size[g] == n) continue;
                criterion.clear_left();
                criterion.move(scratch.grouped.data() + scratch.start[g], scratch.size[g]);
                consider(best, exploratory_score(criterion), SplitKind::Equal, col, 0.0, scratch.codes[g],
                         scratch.first_row[g]);
            }
        } else if (roles[j] == ColumnRole::Continuous) {
            const SortedRows& sr = sorted[j];
            const Cuts cuts = exploratory_cuts(columns[j], sr, min_samples, n, &scratch.values);
            if (!cuts.splittable) continue;
            const double* v = columns[j].values;
            // The criterion covers only the non-missing rows, so missing rows sit on neither side
            // of a cut.
            criterion.reset(sr.sorted, sr.nonmissing);
            // Cuts ascend, so p only moves forward: each cut moves into the left side just the
            // rows between the previous cut and this one.
            std::int64_t p = 0;
            for (std::size_t c = 0; c < cuts.value.size(); ++c) {
                const double cut = cuts.value[c];
                const std::int64_t from = p;
                while (p < sr.nonmissing && v[sr.sorted[p]] <= cut) ++p;
                criterion.move(sr.sorted + from, p - from);
                if (criterion.n_left == 0 || criterion.n_right == 0) continue;  // a cut with an empty side
                // Quantile cuts pass row -1; fallback cuts pass the first row holding the value.
                consider(best, exploratory_score(criterion), SplitKind::Cut, col, cut, -1, cuts.row[c]);
            }
        }
    }
    // -infinity marks a search that found no split.
    if (best.kind == SplitKind::None) best.score = NEG_INF;
    return best;
}

namespace {

// Issue cut scores with a moments criterion: the moments of the blocks between consecutive
// cuts in one pass over the rows in table order, then merged into the sides of each cut from
// below (left) and from above (right).
std::vector<double> moments_cut_scores(const std::int64_t* node_rows, const SortedRows& rows, const Feature& column,
                                       const std::vector<double>& cuts, MomentsCriterion& mc, std::int64_t min_side,
                                       std::vector<std::int64_t>& nl, std::vector<double>& ls, std::vector<double>& rs) {
    const std::size_t k = cuts.size();
    std::vector<double> score(k, 0.0);
    std::vector<std::int64_t> nr(k, 0);
    const double* v = column.values;
    std::size_t ncut = k;
    while (ncut > 0 && std::isnan(cuts[ncut - 1])) --ncut;  // NaN cuts sit last and take no row
    // The ncut non-NaN cuts bound ncut + 1 blocks. Block 0 holds values <= cuts[0], block b holds
    // values in (cuts[b-1], cuts[b]], and the last block holds values above every cut.
    const auto nblocks = static_cast<std::int32_t>(ncut) + 1;
    // block of each row: rows <= cuts[0], then each following cut; missing values in none
    std::vector<std::int32_t> block_of(static_cast<std::size_t>(rows.size), -1);
    {
        // each row's block, by row, then read in table order
        thread_local std::vector<std::int32_t> by_row;
        if (rows.size > 0) {
            // by_row is indexed by table row and only ever grows; each thread keeps its own. It is
            // sized to the largest node row plus one, which is the last node row because node rows
            // ascend.
            const std::int64_t top = node_rows[rows.size - 1] + 1;  // node_rows ascend
            if (static_cast<std::int64_t>(by_row.size()) < top) by_row.resize(static_cast<std::size_t>(top));
        }
        std::int32_t b = 0;
        // One pass over the sorted values moves b past each cut below x. For example, cuts {2, 5}
        // put values 1, 2, 3, 7 in blocks 0, 0, 1, 2.
        for (std::int64_t i = 0; i < rows.nonmissing; ++i) {
            const double x = v[rows.sorted[i]];
            while (static_cast<std::size_t>(b) < ncut && x > cuts[static_cast<std::size_t>(b)]) ++b;
            by_row[static_cast<std::size_t>(rows.sorted[i])] = b;
        }
        for (std::int64_t i = rows.nonmissing; i < rows.size; ++i) by_row[static_cast<std::size_t>(rows.sorted[i])] = -1;
        // The blocks are read back in node row order, so block_of[i] is the block of node_rows[i].
        for (std::int64_t i = 0; i < rows.size; ++i) block_of[static_cast<std::size_t>(i)] = by_row[static_cast<std::size_t>(node_rows[i])];
    }
    std::vector<std::int64_t> count(static_cast<std::size_t>(nblocks), 0);
    for (auto b : block_of)
        if (b >= 0) ++count[static_cast<std::size_t>(b)];
    std::int64_t run = 0;
    bool any = false;
    // Cut c's left side is blocks 0 .. c and its right side is the rest of the non-missing rows.
    // NaN cuts keep 0 on both sides.
    for (std::size_t c = 0; c < k; ++c) {
        if (c < ncut) {
            run += count[c];
            nl[c] = run;
            nr[c] = rows.nonmissing - run;
        }
        if (nl[c] >= min_side && nr[c] >= min_side) any = true;
    }
    // When no cut has both sides of at least min_side rows, every score stays 0 and the moments
    // pass is skipped.
    if (!any) return score;
    const std::vector<Moments> bm = mc.block_moments(node_rows, rows.size, block_of.data(), nblocks);
    const std::size_t stride = static_cast<std::size_t>(mc.ngroups()) * static_cast<std::size_t>(mc.ncolumns());
    std::vector<Moments> acc(stride);
    // Left sides merge blocks from the bottom up: cut c's left is blocks 0 .. c.
    for (std::size_t c = 0; c < ncut; ++c) {
        for (std::size_t j = 0; j < stride; ++j) acc[j].merge(bm[c * stride + j]);
        if (nl[c] >= min_side && nr[c] >= min_side) ls[c] = mc.side_score(acc.data());
    }
    std::fill(acc.begin(), acc.end(), Moments{});
    // Right sides merge from the top down: cut c's right is blocks c + 1 .. ncut. This mirrored
    // sweep stands in for the criterion's own right().
    for (std::size_t c = ncut; c-- > 0;) {
        for (std::size_t j = 0; j < stride; ++j) acc[j].merge(bm[(c + 1) * stride + j]);
        if (nl[c] >= min_side && nr[c] >= min_side) rs[c] = mc.side_score(acc.data());
    }
    for (std::size_t c = 0; c < k; ++c)
        if (nl[c] >= min_side && nr[c] >= min_side) score[c] = std::max(rs[c], std::max(ls[c], 0.0));
    return score;
}

}  // namespace

std::vector<double> issue_cut_scores(const std::int64_t* node_rows, const SortedRows& rows, const Feature& column,
                                     const std::vector<double>& cuts, Criterion& criterion, std::int64_t min_side,
                                     std::vector<std::int64_t>* nleft, std::vector<double>* left_scores,
                                     std::vector<double>* right_scores) {
    const std::size_t k = cuts.size();
    std::vector<double> score(k, 0.0), ls(k, 0.0), rs(k, 0.0);
    std::vector<std::int64_t> nl(k, 0), nr(k, 0);
    // A MomentsCriterion's right() does not follow moves, so it takes the block path.
    if (auto* mc = dynamic_cast<MomentsCriterion*>(&criterion)) {
        score = moments_cut_scores(node_rows, rows, column, cuts, *mc, min_side, nl, ls, rs);
    } else {
        const double* v = column.values;
        const std::int64_t m = rows.nonmissing;
        // left sides, cuts ascending (no value is <= or > a NaN cut: both sides empty)
        criterion.reset(rows.sorted, m);
        std::int64_t p = 0;
        for (std::size_t c = 0; c < k; ++c) {
            // A NaN cut takes no rows, so its sizes and scores stay 0.
            if (std::isnan(cuts[c])) continue;
            const std::int64_t from = p;
            while (p < m && v[rows.sorted[p]] <= cuts[c]) ++p;
            criterion.move(rows.sorted + from, p - from);
            nl[c] = criterion.n_left;
            nr[c] = criterion.n_right;
            // A side with fewer than min_side rows leaves the cut's score at 0.
            if (nl[c] < min_side || nr[c] < min_side) continue;
            ls[c] = criterion.left();
            rs[c] = criterion.right();
            score[c] = std::max(rs[c], std::max(ls[c], 0.0));
        }
    }
    // When the caller asks for them, the per-cut left sizes and side scores are copied out.
    if (nleft) *nleft = nl;
    if (left_scores) *left_scores = ls;
    if (right_scores) *right_scores = rs;
    return score;
}

std::vector<double> issue_level_scores(const std::int64_t* rows, std::int64_t n, const std::int32_t* codes,
                                       std::int32_t nlevels, Criterion& criterion) {
    if (auto* mc = dynamic_cast<MomentsCriterion*>(&criterion)) {
        // every level's moments in one pass over the rows in table order
        std::vector<double> out(static_cast<std::size_t>(nlevels), 0.0);
        if (nlevels == 0) return out;
        // The level codes serve as block numbers (-1 for none), so every level's moments come from
        // one pass.
        const std::vector<Moments> bm = mc->block_moments(rows, n, codes, nlevels);
        const std::size_t stride = static_cast<std::size_t>(mc->ngroups()) * static_cast<std::size_t>(mc->ncolumns());
        for (std::int32_t l = 0; l < nlevels; ++l) out[static_cast<std::size_t>(l)] = mc->side_score(&bm[static_cast<std::size_t>(l) * stride]);
        return out;
    }
    // the rows of each level, together
    std::vector<std::int64_t> start(static_cast<std::size_t>(nlevels) + 1, 0), grouped;
    // This is a counting sort of rows by level. Missing rows (-1) are skipped, and each level
    // keeps its rows' order.
    for (std::int64_t i = 0; i < n; ++i)
        if (codes[i] >= 0) ++start[static_cast<std::size_t>(codes[i]) + 1];
    for (std::int32_t l = 0; l < nlevels; ++l) start[static_cast<std::size_t>(l) + 1] += start[static_cast<std::size_t>(l)];
    grouped.resize(static_cast<std::size_t>(start.back()));
    std::vector<std::int64_t> at(start.begin(), start.end() - 1);
    for (std::int64_t i = 0; i < n; ++i)
        if (codes[i] >= 0) grouped[static_cast<std::size_t>(at[static_cast<std::size_t>(codes[i])]++)] = rows[i];
    std::vector<double> out(static_cast<std::size_t>(nlevels), 0.0);
    // The criterion is reset over no rows. Only left() is read, so each level is scored on its own
    // rows alone after clear_left.
    criterion.reset(grouped.data(), 0);
    for (std::int32_t l = 0; l < nlevels; ++l) {
        criterion.clear_left();
        const auto b = start[static_cast<std::size_t>(l)], e = start[static_cast<std::size_t>(l) + 1];
        criterion.move(grouped.data() + b, e - b);
        out[static_cast<std::size_t>(l)] = criterion.left();
    }
    return out;
}

}  // namespace qv::core::tree
