// The nodes of one grown segment tree, kept in arrays.
//
// A tree holds one permutation of the row indices of its table (`rows`); every node owns the
// range rows[lo, hi) of it, and its children own disjoint sub-ranges in child order (rows a
// split sends to no child sit after them, at the end of the parent's range). A node's rows
// are in ascending order until the node itself is split. Node 0 is the root; the children of a node have
// consecutive ids, made when the node is split.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

namespace qv::core::tree {

enum class SplitKind : std::uint8_t {
    None,    // not searched, or no split found
    Equal,   // two children: rows whose code equals `code`, then the others (missing included)
    Cut,     // two children: rows <= `value`, then rows > `value` (missing in neither)
    Levels,  // one child per listed code (`level_codes`), in list order
};

struct Split {
    SplitKind kind = SplitKind::None;
    std::int32_t column = -1;
    double score = -std::numeric_limits<double>::infinity();
    double value = 0.0;           // Cut: the cut
    std::int32_t code = -1;       // Equal: the category code
    std::int64_t row = -1;        // a row holding the split value (Equal; Cut from the column's values), else -1
    std::int32_t level_begin = 0, level_count = 0;  // Levels: codes level_pool[begin, begin + count)
    bool searched = false;        // the search ran (the node records its best split)
};

struct Tree {
    std::vector<std::int64_t> rows;

    // per node
    std::vector<std::int64_t> lo, hi;
    std::vector<std::int32_t> parent, depth;
    std::vector<std::int32_t> first_child, nchildren;
    std::vector<double> score, significance;
    std::vector<Split> split;  // the best split found (also when it made no children)
    std::vector<std::int32_t> level_pool;   // Levels splits: the codes of the levels, in list order
    std::vector<std::int64_t> level_rows;   // and a row holding each (-1 for the missing value)

    std::int32_t size() const { return static_cast<std::int32_t>(lo.size()); }
    std::int64_t count(std::int32_t node) const { return hi[node] - lo[node]; }
    const std::int64_t* begin(std::int32_t node) const { return rows.data() + lo[node]; }

    // Appends a node over rows[lo, hi); returns its id.
    std::int32_t add(std::int64_t l, std::int64_t h, std::int32_t parent_id) {
        lo.push_back(l);
        hi.push_back(h);
        parent.push_back(parent_id);
        depth.push_back(parent_id < 0 ? 0 : depth[parent_id] + 1);
        first_child.push_back(-1);
        nchildren.push_back(0);
        score.push_back(std::numeric_limits<double>::quiet_NaN());
        significance.push_back(std::numeric_limits<double>::quiet_NaN());
        split.emplace_back();
        return static_cast<std::int32_t>(lo.size() - 1);
    }
};

}  // namespace qv::core::tree
