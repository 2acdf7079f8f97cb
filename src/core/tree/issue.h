// The bias-issue trees (proxy, correlation, skew) grown natively: a node's score is its issue
// score; a node above the threshold is not grown; the split search tries every level list of
// a categorical column and every quantile cut of a continuous one.
#pragma once

#include "core/tree/feature.h"
#include "core/tree/splitter.h"
#include "core/tree/tree.h"

#include <cstdint>
#include <vector>

namespace qv::core::tree {

enum class IssueKind : std::uint8_t { Proxy, Correlation, Skew };

struct IssueSetup {
    IssueKind kind = IssueKind::Skew;
    // Every column of the table, numeric; categorical columns also with codes.
    std::vector<Feature> columns;
    // The split search's role of each column (Skip: the protected column, the score feature and
    // columns in neither list).
    std::vector<ColumnRole> roles;
    const double* y = nullptr;             // proxy, correlation: the target
    const std::uint8_t* group = nullptr;   // correlation, skew: per row, bit 0 privileged, bit 1 unprivileged
    const std::uint8_t* positive = nullptr;  // skew: per row, 1 for the positive class
    int score_column = -1;                 // proxy, correlation: the scored column (-1: every column)
    int protected_column = -1;             // correlation: left out of the scored columns
    double threshold = 0.5;                // a node scoring above it is not grown
    double min_samples = 2;
    std::int64_t max_depth = -1;
    bool build = true;
};

// Grows a tree from a root over `root_rows` (ascending). The node score, split scores and
// growth rules are those of the issue trees' public classes; a split is recorded also when it
// makes no children (a zero split score, the depth limit, a cut that leaves a side empty).
Tree grow_issue(const IssueSetup& setup, const std::int64_t* root_rows, std::int64_t nroot);

// The issue score of a set of rows (the node score).
double issue_score(const IssueSetup& setup, const std::int64_t* rows, std::int64_t n);

}  // namespace qv::core::tree
