/*
 * Splits tree nodes into children and keeps per-column sort orders aligned with those splits.
 * sorted_rows builds the order for one column. side_of says which child each row goes to.
 * partition is a stable counting sort by side. It rearranges a node's range of tree.rows and the
 * same range of each order in the same way, so every child's part of each order stays sorted. grow
 * pops nodes from a stack, asks the Growth whether and how to split each one, partitions the node,
 * and appends its children to the tree in a contiguous block.
 */
#include "core/tree/builder.h"

#include "core/issue_tree.h"

#include <algorithm>
#include <cmath>

namespace qv::core::tree {

std::vector<std::int64_t> sorted_rows(const Feature& column, const std::int64_t* rows, std::int64_t n) {
    // the values with their positions, sorted stably (a radix sort for long inputs), then the
    // rows of missing values in their order
    std::vector<double> vals;
    std::vector<std::int32_t> pos;
    vals.reserve(static_cast<std::size_t>(n));
    pos.reserve(static_cast<std::size_t>(n));
    std::vector<std::int64_t> missing;
    for (std::int64_t i = 0; i < n; ++i) {
        const double v = column.values[rows[i]];
        if (std::isnan(v)) {
            missing.push_back(rows[i]);
        } else {
            vals.push_back(v);
            pos.push_back(static_cast<std::int32_t>(i));
        }
    }
    sort_with_positions(vals, pos);
    std::vector<std::int64_t> out;
    out.reserve(static_cast<std::size_t>(n));
    for (std::int32_t p : pos) out.push_back(rows[p]);
    // Missing rows keep their input order, after every value. If `rows` comes in ascending, the
    // stable sort also keeps ties ordered by row.
    out.insert(out.end(), missing.begin(), missing.end());
    return out;
}

int side_of(const Split& split, const Feature& column, const std::vector<std::int32_t>& level_pool, std::int64_t row) {
    switch (split.kind) {
        case SplitKind::Equal:
            // Any code other than split.code, including a negative one, goes to side 1, so an
            // Equal split never leaves a row without a child.
            return column.codes[row] == split.code ? 0 : 1;
        case SplitKind::Cut: {
            const double v = column.values[row];
            // NaN fails both comparisons and so goes to no child. For example, with value 2.5, a
            // row of 2.5 goes to 0, a row of 3 goes to 1, and a NaN row gets -1.
            return v <= split.value ? 0 : (v > split.value ? 1 : -1);
        }
        case SplitKind::Levels: {
            const std::int32_t c = column.codes[row];
            // A negative code goes to no child. Otherwise the side is the code's position among
            // the level_count entries of level_pool that start at level_begin. A code not listed
            // there also goes to no child.
            if (c < 0) return -1;
            for (std::int32_t i = 0; i < split.level_count; ++i)
                if (level_pool[static_cast<std::size_t>(split.level_begin + i)] == c) return i;
            return -1;
        }
        default:
            return -1;
    }
}

namespace {

int nsides(const Split& s) { return s.kind == SplitKind::Levels ? s.level_count : 2; }

// Nodes of at least this many rows have their sort orders partitioned on several threads.
constexpr std::int64_t PARALLEL_PARTITION = 4096;

// Stable partition of a range by side (sides 0 .. k - 1 first in order, then the rows of no
// side); returns the size of each side.
std::vector<std::int64_t> partition(std::int64_t* first, std::int64_t n, int k, const std::vector<int>& side_of_row,
                                    std::vector<std::int64_t>& scratch) {
    // size[k] counts the rows with no side, and at[s] is where side s starts in scratch. Example:
    // sides [1,0,-1,0] with k=2 give size [2,1,1] and at [0,2,3]. The range becomes rows 1,3,0,2,
    // and the call returns [2,1].
    std::vector<std::int64_t> size(static_cast<std::size_t>(k) + 1, 0);
    for (std::int64_t i = 0; i < n; ++i) {
        const int s = side_of_row[static_cast<std::size_t>(i)];
        ++size[static_cast<std::size_t>(s < 0 ? k : s)];
    }
    std::vector<std::int64_t> at(static_cast<std::size_t>(k) + 1, 0);
    for (int s = 1; s <= k; ++s) at[static_cast<std::size_t>(s)] = at[static_cast<std::size_t>(s) - 1] + size[static_cast<std::size_t>(s) - 1];
    scratch.resize(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) {
        const int s = side_of_row[static_cast<std::size_t>(i)];
        scratch[static_cast<std::size_t>(at[static_cast<std::size_t>(s < 0 ? k : s)]++)] = first[i];
    }
    std::copy(scratch.begin(), scratch.end(), first);
    // The no-side count is dropped so the result has one entry per child. Those rows stay at the
    // end of the range.
    size.pop_back();
    return size;
}

}  // namespace

void grow(Tree& tree, Growth& growth, const std::vector<Feature>& columns, Orders& orders, bool build_root) {
    // The stack starts with the root. Children are pushed in reverse, so child 0 is popped next,
    // which gives pre-order.
    std::vector<std::int32_t> stack{0};
    std::vector<int> sides, side_by_row;
    std::vector<std::int64_t> scratch;
    std::vector<std::vector<int>> order_sides;  // per worker
    std::vector<std::vector<std::int64_t>> order_scratch;
    bool first = true;
    while (!stack.empty()) {
        const std::int32_t node = stack.back();
        stack.pop_back();
        growth.score(tree, node);
        // Only the first node popped is the root. Whether it grows follows build_root instead of
        // expand.
        const bool root = first;
        first = false;
        if (!(root ? build_root : growth.expand(tree, node))) continue;
        if (!growth.searchable(tree, node)) continue;
        Split best = growth.search(tree, node);
        // The split is recorded even when it makes no children, so a searched leaf can be told
        // apart from a node that searchable skipped.
        best.searched = true;
        tree.split[static_cast<std::size_t>(node)] = best;
        if (best.kind == SplitKind::None || growth.stop(tree, node, best)) continue;
        const Feature& col = columns[static_cast<std::size_t>(best.column)];
        const std::int64_t lo = tree.lo[static_cast<std::size_t>(node)], n = tree.count(node);
        std::int64_t* range = tree.rows.data() + lo;
        const int k = nsides(best);
        sides.resize(static_cast<std::size_t>(n));
        for (std::int64_t i = 0; i < n; ++i) sides[static_cast<std::size_t>(i)] = side_of(best, col, tree.level_pool, range[i]);
        // a split that leaves every row to one child makes no children: that child would find
        // the same split again
        std::vector<std::int64_t> counts(static_cast<std::size_t>(k), 0);
        for (int s : sides)
            if (s >= 0) ++counts[static_cast<std::size_t>(s)];
        // A Cut on a column with NaNs can send 0 rows to side 0 without any side holding all n
        // rows. The second test catches such an empty side for two-sided splits. A Levels split
        // may still keep empty children.
        if (std::any_of(counts.begin(), counts.end(), [n](std::int64_t c) { return c == n; }) ||
            (best.kind != SplitKind::Levels && (counts[0] == 0 || counts[1] == 0)))
            continue;
        partition(range, n, k, sides, scratch);
        if (!orders.empty()) {
            // side_by_row is indexed by row id, sized to tree.rows.size(), and reused across
            // nodes. Only the entries for this node's rows are written, and they are written
            // before they are read.
            if (side_by_row.size() < tree.rows.size()) side_by_row.resize(tree.rows.size());
            // each row's side, read off the partitioned range
            std::int64_t pos = 0;
            // partition put side 0's rows first, then side 1's, and so on, with the rows of no
            // side last. Each row's side can therefore be read off by its position.
            for (int s = 0; s < k; ++s)
                for (std::int64_t c = 0; c < counts[static_cast<std::size_t>(s)]; ++c) side_by_row[static_cast<std::size_t>(range[pos++])] = s;
            for (; pos < n; ++pos) side_by_row[static_cast<std::size_t>(range[pos])] = -1;
            auto partition_order = [&](std::vector<std::int64_t>& o, std::vector<int>& sides_of_order,
                                       std::vector<std::int64_t>& order_scratch) {
                // The order's range [lo, lo+n) holds the same rows as the node, in sorted order.
                // Partitioning it stably by the same sides keeps each child's part sorted.
                std::int64_t* orange = o.data() + lo;
                sides_of_order.resize(static_cast<std::size_t>(n));
                for (std::int64_t i = 0; i < n; ++i) sides_of_order[static_cast<std::size_t>(i)] = side_by_row[static_cast<std::size_t>(orange[i])];
                partition(orange, n, k, sides_of_order, order_scratch);
            };
            WorkerPool* pool = growth.pool();
            if (pool && n >= PARALLEL_PARTITION) {
                // each order apart, on the pool's threads
                std::vector<std::size_t> sorted_columns;
                for (std::size_t j = 0; j < orders.size(); ++j)
                    if (!orders[j].empty()) sorted_columns.push_back(j);
                // working memory made here, on the calling thread (the first such node is the
                // largest): what a helper thread allocates stays with its arena after it ends
                if (order_sides.size() < static_cast<std::size_t>(pool->size())) {
                    order_sides.resize(static_cast<std::size_t>(pool->size()));
                    order_scratch.resize(static_cast<std::size_t>(pool->size()));
                }
                for (int w = 0; w < pool->size(); ++w) {
                    order_sides[static_cast<std::size_t>(w)].reserve(static_cast<std::size_t>(n));
                    order_scratch[static_cast<std::size_t>(w)].reserve(static_cast<std::size_t>(n));
                }
                // Each worker w uses its own sides and scratch buffers. side_by_row is only read
                // here, and each task touches a different order.
                pool->run(static_cast<std::int64_t>(sorted_columns.size()), [&](std::int64_t c, int w) {
                    partition_order(orders[sorted_columns[static_cast<std::size_t>(c)]], order_sides[static_cast<std::size_t>(w)],
                                    order_scratch[static_cast<std::size_t>(w)]);
                });
            } else {
                for (auto& o : orders)
                    if (!o.empty()) partition_order(o, sides, scratch);
            }
        }
        // Children take consecutive node numbers from first_child and consecutive row ranges from
        // lo. Rows of no side stay past the last child's range. Example: counts [5,0,2] with n=8
        // give ranges [lo,lo+5), [lo+5,lo+5) and [lo+5,lo+7), and the row at lo+7 is in no child.
        const auto first_child = static_cast<std::int32_t>(tree.size());
        std::int64_t at = lo;
        for (int s = 0; s < k; ++s) {
            tree.add(at, at + counts[static_cast<std::size_t>(s)], node);
            at += counts[static_cast<std::size_t>(s)];
        }
        tree.first_child[static_cast<std::size_t>(node)] = first_child;
        tree.nchildren[static_cast<std::size_t>(node)] = k;
        for (int s = k; s-- > 0;) stack.push_back(first_child + s);
    }
}

}  // namespace qv::core::tree
