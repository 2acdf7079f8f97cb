/*
 * Computes Pearson co-moments of feature columns against a target and combines them for split
 * search. Values are summed as offsets from a per-cell first value, in double within 1024-row
 * batches and in long double across batches, then turned into centred Moments. assign_blocks maps
 * each row to a quantile block, block_moments builds moments per block, group and column in one
 * pass, cut_sides merges them into prefix and suffix sides with Moments::merge, and signed_corr
 * reduces a side to a clipped coefficient. sort_with_positions orders values with their positions,
 * and the skew helpers count positive shares per group.
 */
#include "core/issue_tree.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace qv::core {

void Moments::merge(const Moments& o) {
    // Non-finite counts always add, even from an empty side, so a merge that takes in any
    // non-finite row scores 0.0.
    nonfinite += o.nonfinite;
    if (o.n == 0) return;
    // Copying o wholesale also takes its min and max, which the zero defaults of an empty side
    // would otherwise corrupt.
    if (n == 0) {
        const std::int64_t nf = nonfinite;
        *this = o;
        nonfinite = nf;
        return;
    }
    const long double na = static_cast<long double>(n), nb = static_cast<long double>(o.n);
    const long double tot = na + nb;
    const long double dx = o.mx - mx, dy = o.my - my;
    // Example: {1, 3} (n 2, mean 2, sxx 2) merged with {5} (n 1, mean 5, sxx 0): dx 3, w 2/3, mean
    // 2 + 3 / 3 = 3, sxx 2 + 9 * 2/3 = 8, matching {1, 3, 5} directly.
    const long double w = na * nb / tot;
    mx += dx * nb / tot;
    my += dy * nb / tot;
    sxx += o.sxx + dx * dx * w;
    syy += o.syy + dy * dy * w;
    sxy += o.sxy + dx * dy * w;
    xmin = std::min(xmin, o.xmin);
    xmax = std::max(xmax, o.xmax);
    ymin = std::min(ymin, o.ymin);
    ymax = std::max(ymax, o.ymax);
    n += o.n;
}

double signed_corr(const Moments& m) {
    if (m.nonfinite > 0) return 0.0;  // a NaN / infinite value leaves the coefficient undefined
    if (m.n < 2) return 0.0;
    // The negated comparisons are also false for NaN bounds, so those return 0.0 as well.
    if (!(m.xmin < m.xmax)) return 0.0;  // fewer than two distinct x values
    if (!(m.ymin < m.ymax)) return 0.0;  // fewer than two distinct y values
    const long double r = m.sxy / (std::sqrt(m.sxx) * std::sqrt(m.syy));
    double d = static_cast<double>(r);
    // sxx or syy can be clamped to 0 despite distinct values; 0 / 0 then gives NaN, returned as
    // 0.0.
    if (std::isnan(d)) return 0.0;
    // Rounding can push the ratio just past 1 or -1.
    if (d > 1.0) d = 1.0;
    if (d < -1.0) d = -1.0;
    return d;
}


namespace {
// One pass over the rows for every column: each cell sums offsets from its own first value
// (so large values with a small spread keep their digits), in double within batches of rows,
// with the batch totals kept in extended precision.
constexpr std::int64_t BATCH = 1024;

struct Acc1 {
    std::int64_t n = 0, nonfinite = 0;
    // kx and ky are the first accepted values, the offsets every later value is summed from; the
    // b* fields hold the current batch and the s* fields the flushed totals.
    double kx = 0, ky = 0;
    double xmin = 0, xmax = 0, ymin = 0, ymax = 0;
    double bx = 0, by = 0, bxx = 0, byy = 0, bxy = 0;
    long double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;

    inline void add(double xv, double yv) {
        if (n == 0) {
            // The first pair fixes the offsets and the ranges, so its own offsets are 0.
            kx = xmin = xmax = xv;
            ky = ymin = ymax = yv;
        } else {
            xmin = std::min(xmin, xv);
            xmax = std::max(xmax, xv);
            ymin = std::min(ymin, yv);
            ymax = std::max(ymax, yv);
        }
        ++n;
        const double dx = xv - kx, dy = yv - ky;
        bx += dx;
        by += dy;
        bxx += dx * dx;
        byy += dy * dy;
        bxy += dx * dy;
    }
    inline void flush() {
        // Called after every batch, so each double sum covers at most BATCH rows before moving to
        // long double.
        sx += bx; sy += by; sxx += bxx; syy += byy; sxy += bxy;
        bx = by = bxx = byy = bxy = 0;
    }
    Moments moments() const {
        Moments mo;
        mo.n = n;
        mo.nonfinite = nonfinite;
        mo.xmin = xmin; mo.xmax = xmax; mo.ymin = ymin; mo.ymax = ymax;
        if (n > 0) {
            const long double ln = static_cast<long double>(n);
            // Centring from offset sums: sxx - sx * ox is the sum of d squared minus (sum of d)
            // squared over n. Example: x = 1e9 + 1 and 1e9 + 3 give offsets 0 and 2, sx 2, sxx 4,
            // ox 1, mean 1e9 + 2 and centred sxx 2.
            const long double ox = sx / ln, oy = sy / ln;
            mo.mx = kx + ox;
            mo.my = ky + oy;
            // Clamped at 0 because the subtraction can round slightly negative.
            mo.sxx = std::max<long double>(sxx - sx * ox, 0);
            mo.syy = std::max<long double>(syy - sy * oy, 0);
            mo.sxy = sxy - sx * oy;
        }
        return mo;
    }
};
}  // namespace

Moments moments_of(const double* x, const double* y, const std::int64_t* rows, std::int64_t m) {
    Acc1 a;
    for (std::int64_t start = 0; start < m; start += BATCH) {
        const std::int64_t end = std::min(m, start + BATCH);
        for (std::int64_t i = start; i < end; ++i) {
            const std::int64_t r = rows ? rows[i] : i;
            const double xv = x[r], yv = y[r];
            // A pair with a non-finite side is counted and left out of the sums; signed_corr then
            // returns 0.0 for the set.
            if (!std::isfinite(xv) || !std::isfinite(yv)) {
                ++a.nonfinite;
                continue;
            }
            a.add(xv, yv);
        }
        a.flush();
    }
    return a.moments();
}

double safe_corrcoef(const double* x, const double* y, const std::int64_t* rows, std::int64_t m) {
    return signed_corr(moments_of(x, y, rows, m));
}

void assign_blocks(const double* values, std::int64_t m, const std::vector<double>& cuts, std::int32_t* block) {
    // NaN cuts (from infinite data) sit last and take no value.
    std::size_t ncut = cuts.size();
    while (ncut > 0 && std::isnan(cuts[ncut - 1])) --ncut;
    const double* b = cuts.data();
    const double* e = b + ncut;
    for (std::int64_t i = 0; i < m; ++i) {
        const double v = values[i];
        if (std::isnan(v)) {
            block[i] = -1;
            continue;
        }
        // lower_bound finds the first cut not below v, so a value equal to a cut stays in that
        // cut's block. Example: cuts 1, 3 give 1 to block 0, 2 and 3 to block 1, 4 to block 2.
        block[i] = static_cast<std::int32_t>(std::lower_bound(b, e, v) - b);
    }
}


std::vector<Moments> block_moments(std::int32_t nblocks, const std::int32_t* block, const std::uint8_t* group,
                                   int ngroups, const std::vector<const double*>& columns, const double* y,
                                   const std::int64_t* rows, std::int64_t m) {
    const int ncols = static_cast<int>(columns.size());
    // Cells are (block, group) pairs; every per-column array below is indexed by cell * nc + c.
    const std::size_t ncells = static_cast<std::size_t>(nblocks) * ngroups;
    const std::size_t nc = static_cast<std::size_t>(ncols);
    // Per cell: the target's sums (shared by the columns) and, per column, the feature's.
    // Offsets: y from the cell's first finite target value, x from the column's value on that
    // row (or, when it is not finite, from 0; such a column scores 0.0 anyway).
    struct YCell {
        std::int64_t n = 0;  // rows with a finite target
        double ky = 0, ymin = std::numeric_limits<double>::infinity(), ymax = -std::numeric_limits<double>::infinity();
        double by = 0, byy = 0;
        long double sy = 0, syy = 0;
    };
    std::vector<YCell> yc(ncells);
    std::vector<double> kx(ncells * nc, 0.0), xmin(ncells * nc, std::numeric_limits<double>::infinity()),
        xmax(ncells * nc, -std::numeric_limits<double>::infinity()), bx(ncells * nc, 0.0), bxx(ncells * nc, 0.0),
        bxy(ncells * nc, 0.0);
    std::vector<long double> sx(ncells * nc, 0), sxx(ncells * nc, 0), sxy(ncells * nc, 0);
    std::vector<std::int64_t> bad(ncells * nc, 0);  // rows whose x or y is not finite
    const double* const* xs = columns.data();

    auto flush = [&] {
        for (std::size_t c = 0; c < ncells; ++c) {
            yc[c].sy += yc[c].by;
            yc[c].syy += yc[c].byy;
            yc[c].by = yc[c].byy = 0;
        }
        for (std::size_t k = 0; k < ncells * nc; ++k) {
            sx[k] += bx[k];
            sxx[k] += bxx[k];
            sxy[k] += bxy[k];
            bx[k] = bxx[k] = bxy[k] = 0;
        }
    };

    for (std::int64_t start = 0; start < m; start += BATCH) {
        const std::int64_t end = std::min(m, start + BATCH);
        for (std::int64_t i = start; i < end; ++i) {
            const std::int32_t b = block[i];
            // Rows with block -1 (NaN values) join no cell; other block numbers must be below
            // nblocks.
            if (b < 0) continue;
            const std::int64_t r = rows[i];
            const double yv = y[r];
            const bool yfinite = std::isfinite(yv);
            // Without a group array every row has mask 1, so only group 0 collects rows.
            const std::uint8_t gm = group ? group[i] : 1;
            for (int g = 0; g < ngroups; ++g) {
                // A row whose mask has several bits set is added to each of those groups.
                if (!((gm >> g) & 1)) continue;
                const std::size_t cell = static_cast<std::size_t>(b) * ngroups + g;
                const std::size_t base = cell * nc;
                // A non-finite target marks every column of the cell as bad, since y is shared by
                // them all.
                if (!yfinite) {
                    for (std::size_t c = 0; c < nc; ++c) ++bad[base + c];
                    continue;
                }
                YCell& Y = yc[cell];
                // The cell's first finite-target row fixes the y offset and every column's x
                // offset.
                if (Y.n == 0) {
                    Y.ky = yv;
                    for (std::size_t c = 0; c < nc; ++c) {
                        const double xv = xs[c][r];
                        kx[base + c] = std::isfinite(xv) ? xv : 0.0;
                    }
                }
                ++Y.n;
                Y.ymin = std::min(Y.ymin, yv);
                Y.ymax = std::max(Y.ymax, yv);
                const double dy = yv - Y.ky;
                Y.by += dy;
                Y.byy += dy * dy;
                for (std::size_t c = 0; c < nc; ++c) {
                    const double xv = xs[c][r];
                    const std::size_t k = base + c;
                    if (!std::isfinite(xv)) {
                        ++bad[k];
                        continue;
                    }
                    xmin[k] = std::min(xmin[k], xv);
                    xmax[k] = std::max(xmax[k], xv);
                    const double dx = xv - kx[k];
                    bx[k] += dx;
                    bxx[k] += dx * dx;
                    // dy comes from the cell's y offset, so cross products pair with the y sums
                    // over the same rows.
                    bxy[k] += dx * dy;
                }
            }
        }
        flush();
    }
    std::vector<Moments> out(ncells * nc);
    for (std::size_t cell = 0; cell < ncells; ++cell) {
        const YCell& Y = yc[cell];
        for (std::size_t c = 0; c < nc; ++c) {
            const std::size_t k = cell * nc + c;
            Moments& mo = out[k];
            // Keeping the non-finite count means any side merged from this cell scores 0.0.
            mo.nonfinite = bad[k];
            if (bad[k] > 0 || Y.n == 0) {
                // Not scored (a non-finite value makes the coefficient 0.0); keep the count of
                // finite rows for merging.
                mo.n = bad[k] > 0 ? 0 : Y.n;
                continue;
            }
            const long double ln = static_cast<long double>(Y.n);
            const long double ox = sx[k] / ln, oy = Y.sy / ln;
            mo.n = Y.n;
            mo.xmin = xmin[k]; mo.xmax = xmax[k]; mo.ymin = Y.ymin; mo.ymax = Y.ymax;
            mo.mx = kx[k] + ox;
            mo.my = Y.ky + oy;
            mo.sxx = std::max<long double>(sxx[k] - sx[k] * ox, 0);
            mo.syy = std::max<long double>(Y.syy - Y.sy * oy, 0);
            // oy divides the same y sums as syy, so both use one mean for the cell.
            mo.sxy = sxy[k] - sx[k] * oy;
        }
    }
    return out;
}

void cut_sides(const std::vector<Moments>& blocks, std::int32_t nblocks, int ngroups, int ncols,
               std::vector<Moments>& left, std::vector<Moments>& right) {
    // Each block holds ngroups * ncols moments, one per group and column.
    const std::size_t stride = static_cast<std::size_t>(ngroups) * ncols;
    const std::int32_t ncuts = nblocks - 1;
    // With fewer than two blocks there is no cut and both outputs stay empty.
    left.assign(static_cast<std::size_t>(std::max(ncuts, 0)) * stride, Moments{});
    right.assign(left.size(), Moments{});
    if (ncuts <= 0) return;
    std::vector<Moments> run(stride);
    // Running merge from the left: left[k] holds blocks 0 to k. Example with 3 blocks: left[0] =
    // b0, left[1] = b0 + b1.
    for (std::int32_t k = 0; k < ncuts; ++k) {
        for (std::size_t j = 0; j < stride; ++j) {
            run[j].merge(blocks[static_cast<std::size_t>(k) * stride + j]);
            left[static_cast<std::size_t>(k) * stride + j] = run[j];
        }
    }
    std::fill(run.begin(), run.end(), Moments{});
    // The run is reset, then merged from the right: right[k] holds blocks k + 1 onward, so
    // right[1] = b2 and right[0] = b1 + b2 for 3 blocks.
    for (std::int32_t k = ncuts - 1; k >= 0; --k) {
        for (std::size_t j = 0; j < stride; ++j) {
            run[j].merge(blocks[static_cast<std::size_t>(k + 1) * stride + j]);
            right[static_cast<std::size_t>(k) * stride + j] = run[j];
        }
    }
}

void sort_with_positions(std::vector<double>& values, std::vector<std::int32_t>& positions) {
    const std::size_t n = values.size();
    if (n < 2048) {
        // A stable sort of the input order by value (-0.0 and 0.0 compare equal).
        const std::vector<double> original = values;
        std::vector<std::int32_t> idx(n);
        for (std::size_t i = 0; i < n; ++i) idx[i] = static_cast<std::int32_t>(i);
        // Stability keeps ties in input order, which is position order when positions ascend.
        std::stable_sort(idx.begin(), idx.end(), [&](std::int32_t a, std::int32_t b) {
            return original[static_cast<std::size_t>(a)] < original[static_cast<std::size_t>(b)];
        });
        std::vector<std::int32_t> pos(n);
        for (std::size_t i = 0; i < n; ++i) {
            values[i] = original[static_cast<std::size_t>(idx[i])];
            pos[i] = positions[static_cast<std::size_t>(idx[i])];
        }
        positions.swap(pos);
        return;
    }
    // LSD radix sort on order-preserving integer keys; stable, so equal values keep their
    // position order. -0.0 sorts as 0.0.
    std::vector<std::uint64_t> key(n), key2(n);
    std::vector<std::uint32_t> idx(n), idx2(n);
    for (std::size_t i = 0; i < n; ++i) {
        double v = values[i];
        // -0.0 compares equal to 0.0, so this turns it into +0.0 and both share one key.
        if (v == 0.0) v = 0.0;
        std::uint64_t b;
        std::memcpy(&b, &v, sizeof b);
        // Negative values get every bit flipped so larger magnitudes sort lower; non-negative
        // values get the sign bit set so they sort above all negatives.
        key[i] = (b >> 63) ? ~b : (b | 0x8000000000000000ULL);
        idx[i] = static_cast<std::uint32_t>(i);
    }
    constexpr int BITS = 16;
    constexpr std::size_t BUCKETS = std::size_t{1} << BITS;
    std::vector<std::uint32_t> count(BUCKETS);
    // Four passes of 16-bit digits, least significant first, sort the 64-bit keys.
    for (int shift = 0; shift < 64; shift += BITS) {
        std::fill(count.begin(), count.end(), 0);
        for (std::size_t i = 0; i < n; ++i) ++count[(key[i] >> shift) & (BUCKETS - 1)];
        // If key[0]'s digit bucket holds all n keys, every key shares that digit and the pass
        // would not reorder anything.
        if (count[(key[0] >> shift) & (BUCKETS - 1)] == n) continue;  // one digit for all: nothing to do
        // Exclusive prefix sums turn counts into each digit's first output slot; 32-bit counts
        // assume n below 2**32.
        std::uint32_t sum = 0;
        for (auto& c : count) {
            const std::uint32_t t = c;
            c = sum;
            sum += t;
        }
        // Scattering in current order keeps the pass stable, which the later passes and ties rely
        // on.
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint32_t d = count[(key[i] >> shift) & (BUCKETS - 1)]++;
            key2[d] = key[i];
            idx2[d] = idx[i];
        }
        key.swap(key2);
        idx.swap(idx2);
    }
    std::vector<double> v2(n);
    std::vector<std::int32_t> p2(n);
    for (std::size_t i = 0; i < n; ++i) {
        // idx holds each sorted element's original index, used to gather values and positions.
        v2[i] = values[idx[i]];
        p2[i] = positions[idx[i]];
    }
    values.swap(v2);
    positions.swap(p2);
}

double skew_of(const SkewCounts& c) {
    // Example: privileged 4 of 10 positive and unprivileged 1 of 5 give |0.2 - 0.4| = 0.2.
    const double unpriv_frac = c.unpriv > 0 ? static_cast<double>(c.unpriv_pos) / static_cast<double>(c.unpriv) : 0.0;
    const double priv_frac = c.priv > 0 ? static_cast<double>(c.priv_pos) / static_cast<double>(c.priv) : 0.0;
    return std::fabs(unpriv_frac - priv_frac);
}

void add_skew_row(SkewCounts& c, std::uint8_t group, std::uint8_t positive) {
    // A row with both bits counts in both groups; a row with neither counts in none.
    if (group & 1) {
        ++c.priv;
        if (positive) ++c.priv_pos;
    }
    if (group & 2) {
        ++c.unpriv;
        if (positive) ++c.unpriv_pos;
    }
}

}  // namespace qv::core
