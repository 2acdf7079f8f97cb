// The split search of one node: sorted sweeps over continuous columns (candidate cuts in
// ascending order, rows moved to the left side cut by cut) and sweeps over the levels of
// categorical columns, each candidate scored by a Criterion.
#pragma once

#include "core/tree/feature.h"
#include "core/tree/criterion.h"
#include "core/tree/tree.h"

#include <cstdint>
#include <vector>

namespace qv::core::tree {

enum class ColumnRole : std::uint8_t { Skip, Categorical, Continuous };

// A node's rows of one continuous column in ascending order of value (ties by row), missing
// values last: `sorted[0, nonmissing)` hold values, the rest are missing.
struct SortedRows {
    const std::int64_t* sorted = nullptr;
    std::int64_t size = 0, nonmissing = 0;
};

// The candidate cuts of a continuous column over a node.
struct Cuts {
    bool splittable = false;      // more than one distinct value (a missing value counting as one)
    bool from_quantiles = false;  // else every distinct value
    std::vector<double> value;    // ascending
    std::vector<std::int64_t> row;  // a row holding the value (smallest), or -1 for a quantile
};

// Exploratory tree: the distinct linear quantiles of the values at the points i * step
// (step = max(min_samples / number_of_samples, 0.01)); fewer than two fall back to every
// distinct value.
// `values` (optional) is working memory for the node's values in order.
Cuts exploratory_cuts(const Feature& column, const SortedRows& rows, double min_samples, std::int64_t number_of_samples,
                      std::vector<double>* values = nullptr);

// The exploratory split score of the criterion's current sides: 0.0 when a side has fewer
// than 2 rows, else the running maximum of the left then the right distance ("take the side's
// distance unless the running score is strictly greater", from 0.0).
double exploratory_score(Criterion& c);

// The best two-way split of a node over every column with a role, as the exploratory tree
// searches: categorical columns by each value (in order of first appearance among the node's
// rows, which are in ascending order) against the rest; continuous columns by each cut. Ties
// keep the first candidate. `sorted[j]` must be given for every continuous column j.
// `scratch` is reusable working memory.
struct SplitScratch {
    std::vector<std::int32_t> slot;
    std::vector<std::int64_t> grouped, start, first_row, size;
    std::vector<std::int32_t> codes;
    std::vector<double> values;
};
Split best_exploratory_split(const std::int64_t* rows, std::int64_t n, const std::vector<Feature>& columns,
                             const std::vector<ColumnRole>& roles, const std::vector<SortedRows>& sorted,
                             double min_samples, Criterion& criterion, SplitScratch& scratch);

// Issue trees, one column at a time: the split score of every cut (ascending) and of every
// level. min_side: rows each side needs for a cut to be scored (else 0.0). The cut score is
// the larger of the two side scores (and 0.0); a level's score is its rows' side score.
// `node_rows` (ascending) are the same rows in table order: a moments criterion sums each side
// in one pass over them.
std::vector<double> issue_cut_scores(const std::int64_t* node_rows, const SortedRows& rows, const Feature& column,
                                     const std::vector<double>& cuts,
                                     Criterion& criterion, std::int64_t min_side, std::vector<std::int64_t>* nleft = nullptr,
                                     std::vector<double>* left_scores = nullptr, std::vector<double>* right_scores = nullptr);
// `codes[i]` is the level of node row i (-1: missing, in no level); levels 0 .. nlevels - 1.
std::vector<double> issue_level_scores(const std::int64_t* rows, std::int64_t n, const std::int32_t* codes,
                                       std::int32_t nlevels, Criterion& criterion);

}  // namespace qv::core::tree
