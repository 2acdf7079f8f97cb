/*
 * Validates stored model and array state before it is used: tree node layouts, permutations, item
 * covers, record field layouts, value ranges, float domains, counts, sort order, runs, offsets, a
 * Mersenne Twister key and size products. Each check returns an empty string when the input holds
 * together, and otherwise a message about the first problem found, worded to follow the name of
 * the thing checked. Tree checks share a walk in which children must come after their parent, so
 * one forward pass sees every parent before its children. ItemCover collects items from several
 * add calls and is then asked, through finish, whether every item was covered. SizeBudget hands
 * out a fixed allowance in pieces until it runs out.
 */
#include "core/stored_state.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <type_traits>

namespace qv::core {

namespace {

std::string num(std::int64_t v) { return std::to_string(v); }

// Whether the nodes of a binary tree whose root is node 0 hold together (the fast pass of
// walk_tree below, which says what is wrong): every node that `leaf` does not call a leaf has
// two distinct children after it, tests one of `n_features` features and passes `split_ok`;
// every node but the root is the child of exactly one node. Sets `deepest`.
template <typename Leaf, typename SplitOk>
bool tree_holds(View<std::int64_t> left, View<std::int64_t> right, View<std::int64_t> feature,
                std::int64_t n_features, Leaf leaf, SplitOk split_ok, std::int64_t& deepest) {
    // Depths are stored as uint32 with the maximum as the unseen mark, so n is kept below that
    // mark. Any rejection, including these size checks, sends check_tree_nodes on to walk_tree for
    // the message.
    const std::int64_t n = left.size;
    if (right.size != n || feature.size != n || n == 0 || n >= std::numeric_limits<std::uint32_t>::max()) return false;
    constexpr std::uint32_t UNSEEN = std::numeric_limits<std::uint32_t>::max();
    std::vector<std::uint32_t> depth(static_cast<std::size_t>(n), UNSEEN);
    depth[0] = 0;
    std::uint32_t most = 0;
    for (std::int64_t i = 0; i < n; ++i) {
        const std::uint32_t d = depth[static_cast<std::size_t>(i)];
        // Children always sit after their parent, so a node still unseen when the loop reaches it
        // has no parent at all.
        if (d == UNSEEN) return false;
        if (leaf(i)) continue;
        // Casting to unsigned turns the range test i < l < n into a single comparison, because
        // negative differences wrap to huge values. Example with i = 3 and n = 10: l = 9 gives 5 <
        // 6 and passes, while l = 3 gives -1, which wraps and fails, and so does a leaf mark of
        // -1.
        const std::int64_t l = left[i], r = right[i], f = feature[i];
        // l and r in (i, n), distinct; the feature in [0, n_features)
        if (static_cast<std::uint64_t>(l - i - 1) >= static_cast<std::uint64_t>(n - i - 1) ||
            static_cast<std::uint64_t>(r - i - 1) >= static_cast<std::uint64_t>(n - i - 1) || l == r ||
            static_cast<std::uint64_t>(f) >= static_cast<std::uint64_t>(n_features) || !split_ok(i))
            return false;
        std::uint32_t& dl = depth[static_cast<std::size_t>(l)];
        std::uint32_t& dr = depth[static_cast<std::size_t>(r)];
        // A child that already has a depth was claimed by an earlier node, so it would have two
        // parents.
        if (dl != UNSEEN || dr != UNSEEN) return false;
        dl = dr = d + 1;
        most = std::max(most, d + 1);
    }
    deepest = most;
    return true;
}

// Walks the nodes of a binary tree whose root is node 0: every node that `leaf` does not call a
// leaf has two children after it, tests one of `n_features` features and passes `split`; every
// node but the root is the child of exactly one node. Sets `deepest` to the depth of the deepest
// node. `leaves` says how leaves are marked, for the message about a node's children.
template <typename Leaf, typename Split>
std::string walk_tree(View<std::int64_t> left, View<std::int64_t> right, View<std::int64_t> feature,
                      std::int64_t n_features, const char* leaves, Leaf leaf, Split split, std::int64_t& deepest) {
    const std::int64_t n = left.size;
    if (right.size != n || feature.size != n) return "its node fields differ in length";
    if (n == 0) return "it has no nodes";
    // A depth of -1 marks a node no parent has claimed yet; this is the same forward walk as
    // tree_holds, but each failure comes with its own message.
    std::vector<std::int64_t> depth(static_cast<std::size_t>(n), -1);
    depth[0] = 0;
    deepest = 0;
    for (std::int64_t i = 0; i < n; ++i) {
        if (depth[static_cast<std::size_t>(i)] < 0) return "node " + num(i) + " is the child of no node";
        if (leaf(i)) continue;
        const std::int64_t l = left[i], r = right[i];
        if (l <= i || r <= i || l >= n || r >= n || l == r)
            return "node " + num(i) + " has the children " + num(l) + " and " + num(r) + ", not " + leaves +
                   "two nodes after it among " + num(n);
        if (feature[i] < 0 || feature[i] >= n_features)
            return "node " + num(i) + " tests the feature " + num(feature[i]) + ", not one of its " +
                   num(n_features) + " features";
        // The caller's split check returns its own message, and an empty string means the node
        // passes.
        std::string bad = split(i);
        if (!bad.empty()) return bad;
        // Both children get their depth here, so the second claim on a node is caught when the
        // later parent reaches it.
        for (std::int64_t c : {l, r}) {
            std::int64_t& d = depth[static_cast<std::size_t>(c)];
            if (d >= 0) return "node " + num(c) + " is the child of two nodes";
            d = depth[static_cast<std::size_t>(i)] + 1;
            deepest = std::max(deepest, d);
        }
    }
    return {};
}

// Every node field must have as many entries as is_leaf.
bool same_length(const PredictorNodes& nodes) {
    const std::ptrdiff_t n = nodes.is_leaf.size;
    return nodes.left.size == n && nodes.right.size == n && nodes.feature.size == n && nodes.categorical.size == n &&
           nodes.bitset.size == n;
}

}  // namespace

// A leaf is a node whose two children are both -1. The fast pass runs first, and the slower,
// message-building walk only runs when it fails. Either way, deepest is known before max_depth is
// compared with it.
std::string check_tree_nodes(View<std::int64_t> left, View<std::int64_t> right, View<std::int64_t> feature,
                             std::int64_t n_features, std::int64_t max_depth) {
    std::int64_t deepest = 0;
    auto leaf = [&](std::int64_t i) { return left[i] == -1 && right[i] == -1; };
    if (!tree_holds(left, right, feature, n_features, leaf, [](std::int64_t) { return true; }, deepest)) {
        auto split = [](std::int64_t) { return std::string(); };
        std::string bad = walk_tree(left, right, feature, n_features, "two leaves (-1) nor ", leaf, split, deepest);
        if (!bad.empty()) return bad;
    }
    // max_depth must lie between the deepest node's depth and the node count. A max_depth above
    // the node count also fails, even though the message only names the deepest node.
    if (max_depth < deepest || max_depth > left.size)
        return "its max_depth is " + num(max_depth) + " while its deepest node is at depth " + num(deepest);
    return {};
}

// Leaves are marked by is_leaf rather than by child values, so the leaf wording passed in is
// empty. A categorical split must name a bitset in [0, n_bitsets); numeric splits ignore the
// bitset field.
std::string check_predictor_nodes(const PredictorNodes& nodes, std::int64_t n_features, std::int64_t n_bitsets) {
    if (!same_length(nodes)) return "its node fields differ in length";
    std::int64_t deepest = 0;
    auto leaf = [&](std::int64_t i) { return nodes.is_leaf[i] != 0; };
    auto split = [&](std::int64_t i) {
        if (!nodes.categorical[i] || (nodes.bitset[i] >= 0 && nodes.bitset[i] < n_bitsets)) return std::string();
        return "node " + num(i) + " splits on categories by the bitset " + num(nodes.bitset[i]) + ", not one of its " +
               num(n_bitsets) + " bitsets";
    };
    return walk_tree(nodes.left, nodes.right, nodes.feature, n_features, "", leaf, split, deepest);
}

// categorical_features is indexed by feature number. Every categorical split must test a feature
// that lies within it and is flagged nonzero there.
std::string check_categorical_splits(const PredictorNodes& nodes, View<std::int64_t> categorical_features) {
    if (!same_length(nodes)) return "its node fields differ in length";
    for (std::int64_t i = 0; i < nodes.is_leaf.size; ++i) {
        if (nodes.is_leaf[i] || !nodes.categorical[i]) continue;
        const std::int64_t f = nodes.feature[i];
        if (f < 0 || f >= categorical_features.size || !categorical_features[f])
            return "node " + num(i) + " splits on the categories of the feature " + num(f) +
                   ", which is not one of the categorical features";
    }
    return {};
}

// n values that are all in [0, n) and never repeat must cover every row exactly once.
std::string check_permutation(View<std::int64_t> index) {
    const std::int64_t n = index.size;
    std::vector<bool> seen(static_cast<std::size_t>(n), false);
    for (std::int64_t i = 0; i < n; ++i) {
        const std::int64_t v = index[i];
        if (v < 0 || v >= n) return "position " + num(i) + " holds " + num(v) + ", not one of the " + num(n) + " rows";
        if (seen[static_cast<std::size_t>(v)]) return "the row " + num(v) + " is held twice";
        seen[static_cast<std::size_t>(v)] = true;
    }
    return {};
}

// The nodes form an implicit binary heap in which node i has the children 2i + 1 and 2i + 2. Each
// node covers the half-open range of points from start to end.
std::string check_binary_tree_nodes(View<std::int64_t> start, View<std::int64_t> end, View<std::int64_t> is_leaf,
                                    std::int64_t n_points) {
    const std::int64_t n = start.size;
    if (end.size != n || is_leaf.size != n) return "its node fields differ in length";
    if (n == 0) return "it has no nodes";
    for (std::int64_t i = 0; i < n; ++i) {
        if (start[i] < 0 || start[i] > end[i] || end[i] > n_points)
            return "node " + num(i) + " covers the positions " + num(start[i]) + " to " + num(end[i]) +
                   ", not a range within its " + num(n_points) + " points";
        // This holds for every node, even one that the walk below never reaches.
        if (!is_leaf[i] && 2 * i + 2 >= n)
            return "node " + num(i) + " is no leaf but has no children among its " + num(n) + " nodes";
    }
    if (start[0] != 0 || end[0] != n_points)
        return "the root covers the positions " + num(start[0]) + " to " + num(end[0]) + ", not all its " +
               num(n_points) + " points";
    // a node that is no leaf splits its range in two: the first child takes its start, the second its end
    std::vector<char> reached(static_cast<std::size_t>(n), 0);
    reached[0] = 1;
    // Only nodes reached from the root are checked, and a child's index is always above its
    // parent's, so it is marked before the loop gets to it. Example: a root covering 0 to 10 with
    // children 0 to 4 and 4 to 10 passes.
    for (std::int64_t i = 0; i < n; ++i) {
        if (!reached[static_cast<std::size_t>(i)] || is_leaf[i]) continue;
        const std::int64_t a = 2 * i + 1, b = 2 * i + 2;
        if (start[a] != start[i] || end[a] != start[b] || end[b] != end[i])
            return "node " + num(i) + " covers the positions " + num(start[i]) + " to " + num(end[i]) +
                   " while its children cover " + num(start[a]) + " to " + num(end[a]) + " and " + num(start[b]) +
                   " to " + num(end[b]) + ", not the two parts of it";
        reached[static_cast<std::size_t>(a)] = reached[static_cast<std::size_t>(b)] = 1;
    }
    return {};
}

// Each item may be added once; count_ therefore counts distinct items, which finish relies on.
std::string ItemCover::add(std::int64_t item) {
    const auto n = static_cast<std::int64_t>(seen_.size());
    if (item < 0 || item >= n) return "a block holds the item " + num(item) + ", not one of the " + num(n) + " items";
    if (seen_[static_cast<std::size_t>(item)]) return "the item " + num(item) + " is held by two blocks";
    seen_[static_cast<std::size_t>(item)] = true;
    ++count_;
    return {};
}

// Adds the items start, start + step, and so on up to but not including stop; for example 0, 10, 3
// adds 0, 3, 6 and 9. An empty range (start >= stop) adds nothing.
std::string ItemCover::add_range(std::int64_t start, std::int64_t stop, std::int64_t step) {
    const auto n = static_cast<std::int64_t>(seen_.size());
    if (step <= 0 || start < 0)
        return "a block holds the items " + num(start) + " to " + num(stop) + " by " + num(step) +
               ", not a range within the " + num(n) + " items";
    // an item beyond the last ends the walk, so it takes at most n + 1 steps
    for (std::int64_t i = start; i < stop; i += step) {
        std::string bad = add(i);
        if (!bad.empty()) return bad;
        // Stops before i += step could overflow int64; the next item would lie beyond stop anyway.
        if (i > std::numeric_limits<std::int64_t>::max() - step) break;
    }
    return {};
}

std::string ItemCover::add_items(View<std::int64_t> items) {
    for (std::int64_t i = 0; i < items.size; ++i) {
        std::string bad = add(items[i]);
        if (!bad.empty()) return bad;
    }
    return {};
}

// Because add refuses duplicates, a count equal to n means every item was seen. Otherwise the scan
// names the lowest missing item.
std::string ItemCover::finish() const {
    const auto n = static_cast<std::int64_t>(seen_.size());
    if (count_ == n) return {};
    for (std::int64_t i = 0; i < n; ++i)
        if (!seen_[static_cast<std::size_t>(i)]) return "no block holds the item " + num(i);
    return {};
}

// The bounds test compares size with itemsize - offset so that offset + size cannot overflow. The
// second pass rejects any field holding object references that overlaps another nonempty field.
std::string check_fields(const std::vector<FieldSpan>& fields, std::int64_t itemsize) {
    for (const FieldSpan& f : fields) {
        if (f.offset < 0 || f.size < 0 || f.offset > itemsize || f.size > itemsize - f.offset)
            return "the field '" + f.name + "' takes the bytes " + num(f.offset) + " to " + num(f.offset + f.size) +
                   ", beyond the " + num(itemsize) + " bytes of its element";
    }
    for (std::size_t i = 0; i < fields.size(); ++i)
        for (std::size_t j = 0; j < fields.size(); ++j) {
            const FieldSpan &a = fields[i], &b = fields[j];
            if (i == j || !a.objects || a.size == 0 || b.size == 0) continue;
            // Half-open byte ranges overlap when each one starts before the other ends. Example:
            // offset 0 size 8 against offset 4 size 4 gives 0 < 8 and 4 < 8, so they overlap.
            if (a.offset < b.offset + b.size && b.offset < a.offset + a.size)
                return "the field '" + a.name + "' holds object references in bytes that the field '" + b.name +
                       "' also takes";
        }
    return {};
}

// The range is half-open, so high itself is rejected.
std::string check_values_in(View<std::int64_t> values, std::int64_t low, std::int64_t high) {
    for (std::int64_t i = 0; i < values.size; ++i)
        if (values[i] < low || values[i] >= high)
            return "position " + num(i) + " holds " + num(values[i]) + ", outside " + num(low) + " to " + num(high - 1);
    return {};
}

namespace {

// Seventeen significant digits are enough to print any double so that it reads back as the same
// value.
std::string decimal(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

template <typename T>
bool in_domain(T v, const FloatDomain& domain) {
    // Only NaN compares unequal to itself. Negative infinity fails the low test unless low is
    // itself negative infinity, in which case it still needs domain.infinite.
    if (v != v) return domain.nan;
    if (v < domain.low) return false;
    return domain.infinite || std::isfinite(v);
}

// Whether any of n contiguous values is NaN or infinite: their exponent bits all set, tested on
// the bits without a branch per value (which the compiler vectorises).
template <typename T>
bool any_not_finite(const T* values, std::int64_t n) {
    using Bits = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;
    // The bits of infinity are exactly the exponent field set to all ones, which every NaN and
    // infinity share.
    constexpr Bits EXPONENT = std::bit_cast<Bits>(std::numeric_limits<T>::infinity());
    Bits found = 0;
    for (std::int64_t i = 0; i < n; ++i) found |= (std::bit_cast<Bits>(values[i]) & EXPONENT) == EXPONENT;
    return found != 0;
}

// Block by block: a block of finite values, when the domain has no lower bound, is in it;
// any other block is walked value by value.
template <typename T>
std::string floats_in(View<T> values, const FloatDomain& domain) {
    constexpr std::int64_t BLOCK = 4096;
    const bool bounded = domain.low > -std::numeric_limits<double>::infinity();
    for (std::int64_t from = 0; from < values.size; from += BLOCK) {
        const std::int64_t to = std::min(values.size, from + BLOCK);
        // With no lower bound, any finite value is in the domain, so a contiguous block with no
        // NaN or infinity can be skipped whole. A strided view, or a domain with a lower bound, is
        // checked value by value.
        if (!bounded && values.contiguous() && !any_not_finite(values.data + from, to - from)) continue;
        for (std::int64_t i = from; i < to; ++i) {
            const T v = values[i];
            if (in_domain(v, domain)) continue;
            if (v != v) return "position " + num(i) + " holds NaN";
            if (v < domain.low) return "position " + num(i) + " holds " + decimal(v) + ", below " + decimal(domain.low);
            // What is left here is an infinity that the domain does not allow.
            return "position " + num(i) + " holds " + decimal(v);
        }
    }
    return {};
}

}  // namespace

std::string check_floats(View<double> values, const FloatDomain& domain) { return floats_in(values, domain); }

std::string check_floats(View<float> values, const FloatDomain& domain) { return floats_in(values, domain); }

// Counts must be nonnegative and add up to exactly total. Comparing each count with total - sum
// keeps the running sum from overflowing. Example: with a total of 5, the counts 2 and 4 fail at
// position 1, where 3 are left.
std::string check_counts(View<std::int64_t> counts, std::int64_t total) {
    std::int64_t sum = 0;
    for (std::int64_t i = 0; i < counts.size; ++i) {
        if (counts[i] < 0 || counts[i] > total - sum)
            return "position " + num(i) + " counts " + num(counts[i]) + " items while " + num(total - sum) +
                   " of the " + num(total) + " are left";
        sum += counts[i];
    }
    if (sum != total) return "the counts add up to " + num(sum) + ", not " + num(total);
    return {};
}

namespace {

// Equal neighbours pass: the order only has to be non-decreasing.
template <typename T>
std::string ascending(View<T> values) {
    for (std::int64_t i = 1; i < values.size; ++i)
        if (values[i] < values[i - 1])
            return "position " + num(i) + " holds a value below the one before it: they are not in order";
    return {};
}

}  // namespace

std::string check_ascending(View<std::int64_t> values) { return ascending(values); }

std::string check_ascending(View<std::uint64_t> values) { return ascending(values); }

// NaNs are allowed only as a trailing run. [1, 2, NaN, NaN] passes its numeric prefix on to the
// order check, while [1, NaN, 2] fails at position 1.
std::string check_ascending(View<double> values) {
    std::int64_t numbers = values.size;
    while (numbers > 0 && std::isnan(values[numbers - 1])) --numbers;
    for (std::int64_t i = 0; i < numbers; ++i)
        if (std::isnan(values[i])) return "position " + num(i) + " holds NaN before a number: they are not in order";
    return ascending(View<double>{values.data, numbers, values.stride});
}


// Runs must come in order and must not overlap, though gaps between them are allowed, and each
// must lie within [0, n). Example with n = 10: (0, 3), (3, 2) and (7, 3) pass. The length test is
// written as n - start so that start + length cannot overflow.
std::string check_runs(View<std::int64_t> starts, View<std::int64_t> lengths, std::int64_t n) {
    if (starts.size != lengths.size)
        return "it has " + num(lengths.size) + " lengths for " + num(starts.size) + " runs";
    std::int64_t end = 0;  // where the run before ends
    for (std::int64_t i = 0; i < starts.size; ++i) {
        const std::int64_t start = starts[i], length = lengths[i];
        if (start < end || length < 0 || start > n || length > n - start)
            return "run " + num(i) + " (start " + num(start) + ", length " + num(length) +
                   ") does not lie within the " + num(n) + " positions after the run before";
        end = start + length;
    }
    return {};
}

// A row or column i takes the entries offsets[i] up to offsets[i + 1]. Offsets must start at 0,
// never decrease, and end within the stored entries.
std::string check_offsets(View<std::int64_t> offsets, std::int64_t lines, std::int64_t stored) {
    if (offsets.size != lines + 1)
        return "it holds " + num(offsets.size) + " offsets where " + num(lines) + " rows or columns need " +
               num(lines + 1);
    if (offsets[0] != 0) return "it starts at " + num(offsets[0]) + ", not 0";
    for (std::int64_t i = 1; i < offsets.size; ++i)
        if (offsets[i] < offsets[i - 1])
            return "position " + num(i) + " holds " + num(offsets[i]) + ", below the " + num(offsets[i - 1]) +
                   " before it";
    if (offsets[lines] > stored)
        return "it ends at " + num(offsets[lines]) + ", beyond the " + num(stored) + " stored entries";
    return {};
}

// Each of the 624 words must fit in 32 bits. Of word 0, only the top bit counts toward the
// all-zero test, which is combined with words 1 to 623 all being zero.
std::string check_mt19937_key(View<std::int64_t> key) {
    constexpr std::int64_t WORDS = 624, TOP = std::int64_t{1} << 31, LIMIT = std::int64_t{1} << 32;
    if (key.size != WORDS) return "it holds " + num(key.size) + " words, not " + num(WORDS);
    bool zero = (key[0] & TOP) == 0;
    for (std::int64_t i = 0; i < WORDS; ++i) {
        if (key[i] < 0 || key[i] >= LIMIT) return "word " + num(i) + " is " + num(key[i]) + ", not within 32 bits";
        zero = zero && (i == 0 || key[i] == 0);
    }
    if (zero)
        return "it is the all-zero state (words 1 to 623 zero, the top bit of word 0 clear), from which it draws "
               "nothing but zeros";
    return {};
}

// A negative dimension fails before a zero is taken into account, and a zero then gives 0 without
// multiplying the rest. Comparing product with limit / d tests product * d <= limit without
// overflow. Example with a limit of 100 and dims 10 and 11: 10 > 100 / 11 = 9, so the result is
// nullopt.
std::optional<std::int64_t> bounded_product(const std::vector<std::int64_t>& dims, std::int64_t limit) {
    std::int64_t product = 1;
    bool zero = false;
    for (std::int64_t d : dims) {
        if (d < 0) return std::nullopt;
        if (d == 0) zero = true;
    }
    if (zero) return 0;
    for (std::int64_t d : dims) {
        if (product > limit / d) return std::nullopt;
        product *= d;
    }
    return product;
}

SizeBudget::SizeBudget(std::size_t data_length) {
    // data_length is capped at 2^40 before it is scaled by MULTIPLE, and the budget is never below
    // FLOOR.
    const auto length = static_cast<std::int64_t>(std::min<std::size_t>(data_length, std::size_t{1} << 40));
    left_ = std::max(FLOOR, length * MULTIPLE);
}

// A negative request, or one larger than what is left, fails and leaves the budget unchanged.
bool SizeBudget::take(std::int64_t n) {
    if (n < 0 || n > left_) return false;
    left_ -= n;
    return true;
}

}  // namespace qv::core
