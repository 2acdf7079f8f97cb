// What XGBoost takes on trust in a model when its booster is given its serialised bytes, and
// when it then predicts or dumps: the counts and indices of the model document ({"Config": ...,
// "Model": ...} in UBJSON, as XGBoost 1.7 to 3.x write it), which its compiled code follows
// without bounds checks, and the work of its dumps.
//
// The model holds one booster ("gbtree", "dart", which holds a gbtree, or "gblinear") for a
// classifier: one target, max(1, num_class) outputs, num_feature features.
//   - every tree has num_nodes entries in each of its node arrays, its "id" is its position,
//     and its nodes form a tree rooted at node 0: children are -1 (both, for a leaf) or nodes
//     other than the root, each node is reached once, a right child is the node after the left
//     one (where prediction goes for it), its parent is the node whose child it is; nodes that
//     pruning deleted (split index 2^31 - 1, num_deleted of them) are reached by none and have
//     a parent whose chain of parents ends at a reached node; a split tests one of the
//     num_feature features;
//   - trees of vector leaves (3.x's multi_output_tree strategy, which the configuration names,
//     for a model of several outputs: size_leaf_vector is the outputs, in every tree of a
//     gbtree): a leaf has no left child and keeps in its right child the row of its values
//     among the rows of "leaf_weights" (size_leaf_vector values each), "base_weights" holds a
//     row for each node, and no node is deleted nor split on categories;
//   - categorical splits: "categories_nodes" lists, in order, exactly the nodes whose
//     split_type is 1 (splits, all of them), "categories_segments" and "categories_sizes" give
//     each a run of at least one entry of "categories", one after another, and the categories
//     are non-negative 32-bit numbers whose bit tables (which loading allocates) stay within
//     the budget;
//   - the trees are whole rounds: each round adds num_parallel_tree trees to each output, one
//     output after another (of vector leaves, to all outputs at once), as "tree_info" says of
//     each tree; "iteration_indptr" (3.x) starts each round where those trees do; num_trees
//     counts the trees (and dart's weights); predictions follow rounds into trees unchecked;
//   - XGBoost's dumps of a tree (get_dump in each format, trees_to_dataframe) recurse once per
//     level, and copy each node's text again at every level above it: no tree is deeper than
//     MAX_DEPTH levels (what their recursion takes on a thread's stack, with a margin), and
//     the text that the dumps of the model copy stays within what one chain of splits of that
//     depth takes and a multiple of the model's length (xgboost_model.cpp);
//   - num_class is one output per class of a multi-class objective (which holds it too), and
//     one output for every other objective; the attribute best_iteration of a tree booster
//     stays within its rounds;
//   - the categories that 3.x keeps for re-coding input ("cats"): per feature a run of
//     "sorted_idx" that is a permutation of that feature's categories, and string categories
//     whose offsets stay within their bytes;
//   - gblinear holds (num_feature + 1) x outputs weights;
//   - base_score is finite numbers, one or one per output; the thread counts (nthread,
//     n_jobs) are 32-bit whole numbers, as XGBoost reads them, however many processors the
//     machine that saved the model had (XGBoost 1.7 starts that many threads when it first
//     predicts: whoever loads a booster sets it to at most worker_cap() of them,
//     core/parallel.h);
//   - the booster's name agrees between "Config" and "Model".
// Counts that XGBoost checks itself before using them are checked all the same.
#pragma once

#include "core/stored_state.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace qv::core {

// What a model that passed the checks holds: its booster, its boosting rounds (of gbtree and
// dart: trees = rounds x num_parallel_tree x outputs), the trees per output of a round, and its
// outputs.
struct XgboostModel {
    std::string booster;
    std::int64_t rounds = 0;
    std::int64_t parallel = 1;
    std::int64_t outputs = 1;
};

// An empty string when XGBoost may load the model `document` and predict with it, else what
// is wrong and where ("Model/learner/...: why"). The sizes it declares beyond its own bytes
// are taken from `budget` at what use allocates for them (a name per feature, the predictions
// of each output, bit tables of categories). What it holds is written to `model` when given.
std::string check_xgboost_model(std::string_view document, SizeBudget& budget, XgboostModel* model = nullptr);

// The best round of early stopping that XGBoost's Python side keeps beside a model (attribute
// best_iteration, pickled with the booster by XGBoost 1.x): predictions take the rounds up to
// it. A round of a tree booster, or -1 for one of no rounds; anything for gblinear, which
// predicts with every weight whatever the rounds.
std::string check_best_round(const XgboostModel& model, std::int64_t best_iteration);
// The trees up to that round (best_ntree_limit, XGBoost 1.x, which its classifier gives as the
// count to predict with): rounds x num_parallel_tree at most, of a tree booster.
std::string check_best_tree_limit(const XgboostModel& model, std::int64_t best_ntree_limit);

}  // namespace qv::core
