// One feature column of a table as the native kernels read it: numeric values and/or dense
// category codes over all rows. The binding layer makes it from a NumPy array or a pandas
// column (src/support/columns.h); kernels never see the interpreter's objects.
#pragma once

#include <cstdint>

namespace qv::core {

struct Column {
    std::int64_t size = 0;
    // The values as doubles, NaN where missing; null when the column is not numeric.
    const double* values = nullptr;
    // Dense codes 0 .. ncodes - 1 in order of first appearance over the rows, -1 where missing
    // (equal values share a code); null when not made.
    const std::int32_t* codes = nullptr;
    std::int32_t ncodes = 0;

    bool numeric() const { return values != nullptr; }
    bool coded() const { return codes != nullptr; }
};

}  // namespace qv::core
