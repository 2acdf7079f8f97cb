// Growth of a tree with an explicit stack, in pre-order: a node is scored, searched and split,
// then its first child's whole subtree is grown before its next child is scored. What a node's
// score is, whether it is grown, how it is searched and when growth stops is the Growth's
// business; the builder keeps the rows (one permutation, stable partitions) and the nodes.
#pragma once

#include "core/parallel.h"
#include "core/tree/feature.h"
#include "core/tree/tree.h"

#include <cstdint>
#include <vector>

namespace qv::core::tree {

class Growth {
public:
    virtual ~Growth() = default;
    // Scores a new node (score, significance).
    virtual void score(Tree& tree, std::int32_t node) = 0;
    // Whether a scored node is grown; the root's flag is the builder's argument.
    virtual bool expand(const Tree& tree, std::int32_t node) = 0;
    // Whether a grown node is searched (else it stays a leaf without a recorded split).
    virtual bool searchable(const Tree& tree, std::int32_t node) = 0;
    // The node's best split; it is recorded whether or not children follow.
    virtual Split search(Tree& tree, std::int32_t node) = 0;
    // Whether growth stops at a searched node after all.
    virtual bool stop(const Tree& tree, std::int32_t node, const Split& best) = 0;
    // Threads the builder may share out a large node's work to (none: all on the caller).
    virtual WorkerPool* pool() { return nullptr; }
};

// Sort orders carried down the tree: for every column j with orders[j] non-empty, the range
// [lo, hi) of a node holds the node's rows ascending by value (ties by row), missing values
// last; splits partition them along with the rows.
using Orders = std::vector<std::vector<std::int64_t>>;

// Rows ascending by the column's value, missing values last.
std::vector<std::int64_t> sorted_rows(const Feature& column, const std::int64_t* rows, std::int64_t n);

// Grows the tree from its root (node 0, already added over every row of `tree.rows`).
void grow(Tree& tree, Growth& growth, const std::vector<Feature>& columns, Orders& orders, bool build_root);

// The children a split makes of a node: which side each row goes to (0, 1, ...; -1 for no
// child), as a split of `kind` on `column` sends it.
int side_of(const Split& split, const Feature& column, const std::vector<std::int32_t>& level_pool, std::int64_t row);

}  // namespace qv::core::tree
