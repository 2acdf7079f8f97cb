/*
 * Gives each row a four-bit cell code from its label (positive or negative) and its group
 * (privileged or unprivileged), then splits a selection of rows into per-cell position lists.
 * cell_codes or pack_cell_codes write the codes, and the split_* functions fill a SegmentCells
 * with the selected rows and, for each cell, positions into those rows. target_size and
 * compose_rows size a resample and map its sample positions back to row indices.
 */
#include "core/resample.h"

#include <algorithm>
#include <cmath>

namespace qv::core {

namespace {

constexpr std::ptrdiff_t BLOCK = 4096;

// Bit 0 is unprivileged and positive, bit 1 privileged and positive, bit 2 unprivileged and
// negative, bit 3 privileged and negative; with flags of 1, ln and gp give code 8.
inline std::uint8_t code_of(std::uint8_t lp, std::uint8_t ln, std::uint8_t gp, std::uint8_t gu) {
    return static_cast<std::uint8_t>((gu & lp) | ((gp & lp) << 1) | ((gu & ln) << 2) | ((gp & ln) << 3));
}

// k is the row's position in the segment rather than its row index, and a code with several bits
// puts the row in several cells.
inline void add_row(std::uint8_t code, std::int64_t k, SegmentCells& out) {
    if (code == 0) return;
    for (int c = 0; c < CELLS; ++c)
        if (code & (1u << c)) out.positions[static_cast<std::size_t>(c)].push_back(k);
}

}  // namespace

void cell_codes(const Column& label, const Column& protected_, const CellTests& tests, std::uint8_t* out) {
    // The input is processed in blocks of BLOCK rows, so these stack buffers stay at 4096 bytes
    // each whatever n is.
    std::uint8_t lp[BLOCK], ln[BLOCK], gp[BLOCK], gu[BLOCK];
    const std::ptrdiff_t n = label.size;
    for (std::ptrdiff_t start = 0; start < n; start += BLOCK) {
        const std::ptrdiff_t m = std::min(BLOCK, n - start);
        match_scalar(label, tests.positive, start, m, lp);
        match_scalar(label, tests.negative, start, m, ln);
        match_scalar(protected_, tests.privileged, start, m, gp);
        match_scalar(protected_, tests.unprivileged, start, m, gu);
        for (std::ptrdiff_t i = 0; i < m; ++i) out[start + i] = code_of(lp[i], ln[i], gp[i], gu[i]);
    }
}

void pack_cell_codes(const std::array<View<std::uint8_t>, CELLS>& masks, std::uint8_t* out) {
    // The length is taken from the first mask, so every other mask must be at least as long.
    const std::ptrdiff_t n = masks[0].size;
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        std::uint8_t code = 0;
        for (int c = 0; c < CELLS; ++c)
            if (masks[static_cast<std::size_t>(c)][i]) code = static_cast<std::uint8_t>(code | (1u << c));
        out[i] = code;
    }
}

void split_cells(const std::uint8_t* codes, View<std::uint8_t> mask, SegmentCells& out) {
    std::int64_t k = 0;
    for (std::ptrdiff_t i = 0; i < mask.size; ++i) {
        if (!mask[i]) continue;
        out.rows.push_back(i);
        // k counts only the selected rows, so each position indexes out.rows.
        add_row(codes[i], k++, out);
    }
}

bool split_cells_at(const std::uint8_t* codes, std::ptrdiff_t n_codes, const std::int64_t* rows, std::ptrdiff_t n,
                    SegmentCells& out) {
    // Every row is checked before anything is written, so out is left unchanged when the function
    // returns false.
    for (std::ptrdiff_t k = 0; k < n; ++k)
        if (rows[k] < 0 || rows[k] >= n_codes) return false;
    out.rows.assign(rows, rows + n);
    for (std::ptrdiff_t k = 0; k < n; ++k) add_row(codes[rows[k]], k, out);
    return true;
}

void split_all_cells(const std::uint8_t* codes, std::ptrdiff_t n, SegmentCells& out) {
    for (std::ptrdiff_t i = 0; i < n; ++i) add_row(codes[i], i, out);
}

TargetSize target_size(std::int64_t a, std::int64_t b, double ratio) {
    const double lo = static_cast<double>(std::min(a, b));
    const double hi = static_cast<double>(std::max(a, b));
    const double keep = 1.0 - ratio;
    const double low_part = lo * keep;
    const double high_part = hi * ratio;
    TargetSize t;
    t.exact = low_part + high_part;
    // Every double in (-2^63, 2^63) truncates to an int64.
    constexpr double LIMIT = 9223372036854775808.0;
    // value is set and fits is marked only when exact truncates to an int64.
    if (std::isfinite(t.exact) && t.exact > -LIMIT && t.exact < LIMIT) {
        t.value = static_cast<std::int64_t>(t.exact);
        t.fits = true;
    }
    return t;
}

bool compose_rows(const std::int64_t* rows, std::ptrdiff_t n_rows, const std::int64_t* sample, std::ptrdiff_t n,
                  std::int64_t* out) {
    for (std::ptrdiff_t k = 0; k < n; ++k) {
        const std::int64_t s = sample[k];
        // A sample outside rows stops the loop, but the entries of out written before it stay
        // written.
        if (s < 0 || s >= n_rows) return false;
        out[k] = rows[s];
    }
    return true;
}

}  // namespace qv::core
