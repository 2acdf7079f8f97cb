// Checks of the plain arrays that loaded objects of the scientific libraries hand to their
// compiled code, which reads them without bounds checks: tree nodes, index permutations,
// the items that blocks of a table cover, the fields of a structured element, and the sizes
// that a stored object declares. Each check returns an empty string when the arrays are
// consistent, else what is wrong with them.
#pragma once

#include "core/array_view.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace qv::core {

// A decision tree as scikit-learn lays it out: node 0 is the root, both children of a node
// come after it (so following children always ends), a leaf has the children -1 and -1,
// every other node is the child of exactly one node, and internal nodes test one of the
// `n_features` features. `max_depth` (which sizes the buffers of decision paths) is at
// least the depth of the deepest node and at most the number of nodes.
std::string check_tree_nodes(View<std::int64_t> left, View<std::int64_t> right, View<std::int64_t> feature,
                             std::int64_t n_features, std::int64_t max_depth);

// The nodes of a histogram gradient-boosting predictor as scikit-learn lays them out: shaped as
// check_tree_nodes says, but a leaf is marked by `is_leaf` (its other fields hold anything),
// and a node that splits on categories (`categorical` non-zero) reads the row `bitset` of its
// predictor's `n_bitsets` rows of category bitsets.
struct PredictorNodes {
    View<std::int64_t> is_leaf, left, right, feature, categorical, bitset;
};
std::string check_predictor_nodes(const PredictorNodes& nodes, std::int64_t n_features, std::int64_t n_bitsets);

// Every node of a predictor that splits on categories tests a feature that `categorical_features`
// marks (non-zero): the known categories are kept for those features only.
std::string check_categorical_splits(const PredictorNodes& nodes, View<std::int64_t> categorical_features);

// `index` holds each of 0 .. size-1 exactly once.
std::string check_permutation(View<std::int64_t> index);

// The nodes of a ball or KD tree: node i covers the index positions [start, end) within
// 0 .. n_points, and a node that is not a leaf has its children 2i+1 and 2i+2 among the nodes.
// The nodes that the root reaches partition the points: the root covers all of them, and the
// children of a node that is not a leaf cover its range in two parts, one after the other.
std::string check_binary_tree_nodes(View<std::int64_t> start, View<std::int64_t> end, View<std::int64_t> is_leaf,
                                    std::int64_t n_points);

// Which of `n` items the blocks of a table cover: each block names its items by a range or
// by their positions, and together they must name every item exactly once.
class ItemCover {
public:
    explicit ItemCover(std::int64_t n) : seen_(static_cast<std::size_t>(n), false) {}
    std::string add_range(std::int64_t start, std::int64_t stop, std::int64_t step);
    std::string add_items(View<std::int64_t> items);
    std::string finish() const;

private:
    std::string add(std::int64_t item);
    std::vector<bool> seen_;
    std::int64_t count_ = 0;
};

// A field of a structured element: where it starts, how many bytes it takes, whether it
// holds object references.
struct FieldSpan {
    std::string name;
    std::int64_t offset = 0;
    std::int64_t size = 0;
    bool objects = false;
};
// Every field lies within the element's `itemsize` bytes, and a field holding object
// references shares its bytes with no other field.
std::string check_fields(const std::vector<FieldSpan>& fields, std::int64_t itemsize);

// Every value lies in [low, high).
std::string check_values_in(View<std::int64_t> values, std::int64_t low, std::int64_t high);

// The floating values that a check lets an array hold: numbers from `low` on, NaN only where
// `nan` allows it, infinities only where `infinite` allows them (and -inf only with a `low` of
// -inf).
struct FloatDomain {
    bool nan = false;
    bool infinite = false;
    double low = -std::numeric_limits<double>::infinity();
};
// Every value lies in the domain.
std::string check_floats(View<double> values, const FloatDomain& domain);
std::string check_floats(View<float> values, const FloatDomain& domain);

// How many items each of a run of consecutive groups holds (the support vectors of each
// class): no count is negative, and together they hold `total` items.
std::string check_counts(View<std::int64_t> counts, std::int64_t total);

// The values never decrease, as binary searches over them expect; among floating values the
// NaNs come after every number, where NumPy sorts them.
std::string check_ascending(View<std::int64_t> values);
std::string check_ascending(View<std::uint64_t> values);
std::string check_ascending(View<double> values);

// Runs of positions among 0 .. n-1 given by their starts and lengths (a sparse array's blocks):
// as many lengths as starts, none negative, each run within 0 .. n-1 and after the one before.
std::string check_runs(View<std::int64_t> starts, View<std::int64_t> lengths, std::int64_t n);

// The offsets of a compressed sparse matrix (`indptr` of CSR, CSC and BSR): one per row (column,
// block row) and one more, from 0, never decreasing, ending within the `stored` entries that its
// indices hold. SciPy's kernels follow them without bounds checks, and SciPy's own full check
// of them stops at a matrix whose last offset is 0.
std::string check_offsets(View<std::int64_t> offsets, std::int64_t lines, std::int64_t stored);

// A Mersenne Twister key (MT19937: 624 words, each within 32 bits) from which draws progress:
// not the all-zero state (words 1 to 623 zero and the top bit of word 0 clear, the only bits of
// it that its recurrence reads), which gives nothing but zeros and makes every draw that
// rejects zero loop for ever. Its seeding never makes it.
std::string check_mt19937_key(View<std::int64_t> key);

// The product of `dims`, or nothing when a factor is negative or the product exceeds `limit`.
std::optional<std::int64_t> bounded_product(const std::vector<std::int64_t>& dims, std::int64_t limit);

// What a stored object may declare beyond the bytes that hold it (lengths of ranges and
// indexes, item sizes, elements of no size, ...): in all at most a generous multiple of the
// stored data's own length.
class SizeBudget {
public:
    static constexpr std::int64_t MULTIPLE = 1024;
    static constexpr std::int64_t FLOOR = std::int64_t{1} << 20;
    explicit SizeBudget(std::size_t data_length);
    // Takes `n` from what is left; false (taking nothing) when `n` is negative or more than that.
    bool take(std::int64_t n);
    std::int64_t left() const { return left_; }

private:
    std::int64_t left_;
};

}  // namespace qv::core
