// A feature column of a table as the tree engine reads it: its values as doubles and, for a
// categorical column, dense category codes.
#pragma once

#include <cstdint>

namespace qv::core::tree {

struct Feature {
    std::int64_t size = 0;
    // The values as doubles, NaN where missing; null when the column is not numeric.
    const double* values = nullptr;
    // Dense codes 0 .. ncodes - 1 in order of first appearance over the rows, -1 where missing
    // (equal values share a code); null when not made.
    const std::int32_t* codes = nullptr;
    std::int32_t ncodes = 0;
};

}  // namespace qv::core::tree
