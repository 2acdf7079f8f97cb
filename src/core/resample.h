// Kernels behind the resampling of segments: the four privileged/unprivileged x
// positive/negative cells of every row, the rows of each cell within a segment, the target
// size of a balanced outcome, and the mapping of drawn positions back to training rows.
//
// The random draws themselves are NumPy's; these kernels do the passes over the rows around
// them. This unit is compiled without floating-point contraction, so the target sizes equal
// the interpreter's evaluation of the same formula.
#pragma once

#include "core/array_view.h"
#include "core/metric_counts.h"

#include <array>
#include <cstdint>
#include <vector>

namespace qv::core {

// The cells in the order their rows are laid out in a repaired block.
enum Cell : int { UNPRIVILEGED_POS = 0, PRIVILEGED_POS = 1, UNPRIVILEGED_NEG = 2, PRIVILEGED_NEG = 3 };
inline constexpr int CELLS = 4;

// The four element-wise tests of one row set, as NumPy's `==` gives them.
struct CellTests {
    Match positive, negative;        // against the label column
    Match privileged, unprivileged;  // against the protected column
};

// out[i] has bit c set when row i belongs to cell c: (protected == group) & (label == outcome),
// each cell tested on its own, so with equal group (or outcome) values a row can be in two
// cells, as with NumPy's masks. Columns must have the same length; `out` holds that many bytes.
void cell_codes(const Column& label, const Column& protected_, const CellTests& tests, std::uint8_t* out);

// The same codes packed from four boolean masks of one length (any non-zero byte is true).
void pack_cell_codes(const std::array<View<std::uint8_t>, CELLS>& masks, std::uint8_t* out);

// The rows of one segment sorted into cells.
struct SegmentCells {
    std::vector<std::int64_t> rows;                            // training rows of the segment, in order
    std::array<std::vector<std::int64_t>, CELLS> positions{};  // per cell: positions within `rows`, ascending
};

// Sorts the rows whose mask entry is non-zero into cells (one pass over the mask). `codes`
// and the mask have the same length.
void split_cells(const std::uint8_t* codes, View<std::uint8_t> mask, SegmentCells& out);
// The same for the segment made of the given training rows, in the order given; false (and
// nothing written) when a row lies outside [0, n_codes).
bool split_cells_at(const std::uint8_t* codes, std::ptrdiff_t n_codes, const std::int64_t* rows, std::ptrdiff_t n,
                    SegmentCells& out);
// The same for all rows (the segment is the whole array; `rows` stays empty).
void split_all_cells(const std::uint8_t* codes, std::ptrdiff_t n, SegmentCells& out);

// The common size both cells of an outcome are brought to:
// min(a, b) * (1 - ratio) + max(a, b) * ratio, evaluated in double precision in that order,
// then truncated toward zero. `fits` is false when the sum is not finite or lies outside the
// int64 range (the caller reports it as the interpreter's int() would); `value` is then 0.
struct TargetSize {
    double exact = 0.0;
    std::int64_t value = 0;
    bool fits = false;
};
TargetSize target_size(std::int64_t a, std::int64_t b, double ratio);

// out[k] = rows[sample[k]]. Returns false when a sample position lies outside [0, n_rows).
bool compose_rows(const std::int64_t* rows, std::ptrdiff_t n_rows, const std::int64_t* sample, std::ptrdiff_t n,
                  std::int64_t* out);

}  // namespace qv::core
