// The exploratory tree grown natively: nodes and candidate splits scored by the two-sample
// Kolmogorov-Smirnov test of a node's (or a side's) target against the whole population's.
#pragma once

#include "core/tree/feature.h"
#include "core/tree/splitter.h"
#include "core/tree/tree.h"

#include <cstdint>
#include <vector>

namespace qv::core::tree {

struct ExploratoryTarget {
    const std::int32_t* codes = nullptr;  // per row: the class code 0 .. k-1 (sorted distinct values)
    int k = 0;
    std::int64_t n = 0;  // rows
};

struct ExploratoryOptions {
    double min_samples = 2;   // a node with fewer rows is not grown
    std::int64_t max_depth = -1;  // growth stops at this depth when above 0
    bool build = true;        // whether the root is grown
};

// Grows the tree from a root over `root_rows` (ascending; null: every row), at least one row;
// every column has one value per row of the population. Node scores are ks_2samp(y, y[node])
// as (statistic, p-value), y over every row; a categorical column splits into the rows equal to
// one value and the rest, a continuous one at a cut (see splitter.h).
Tree grow_exploratory(const std::vector<Feature>& columns, const std::vector<ColumnRole>& roles,
                      const ExploratoryTarget& target, const ExploratoryOptions& options,
                      const std::int64_t* root_rows = nullptr, std::int64_t nroot = 0);

}  // namespace qv::core::tree
