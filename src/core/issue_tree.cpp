#include "core/issue_tree.h"

#include <algorithm>
#include <cmath>

namespace qv::core {

void Moments::merge(const Moments& o) {
    nonfinite += o.nonfinite;
    if (o.n == 0) return;
    if (n == 0) {
        const std::int64_t nf = nonfinite;
        *this = o;
        nonfinite = nf;
        return;
    }
    const long double na = static_cast<long double>(n), nb = static_cast<long double>(o.n);
    const long double tot = na + nb;
    const long double dx = o.mx - mx, dy = o.my - my;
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
    if (!(m.xmin < m.xmax)) return 0.0;  // fewer than two distinct x values
    if (!(m.ymin < m.ymax)) return 0.0;  // fewer than two distinct y values
    const long double r = m.sxy / (std::sqrt(m.sxx) * std::sqrt(m.syy));
    double d = static_cast<double>(r);
    if (std::isnan(d)) return 0.0;
    if (d > 1.0) d = 1.0;
    if (d < -1.0) d = -1.0;
    return d;
}

namespace {
struct Acc {
    std::int64_t n = 0, nonfinite = 0;
    long double sx = 0, sy = 0;
    double xmin = 0, xmax = 0, ymin = 0, ymax = 0;
};
inline void acc_add(Acc& a, double xv, double yv) {
    if (!std::isfinite(xv) || !std::isfinite(yv)) {
        ++a.nonfinite;
        return;
    }
    if (a.n == 0) {
        a.xmin = a.xmax = xv;
        a.ymin = a.ymax = yv;
    } else {
        if (xv < a.xmin) a.xmin = xv;
        if (xv > a.xmax) a.xmax = xv;
        if (yv < a.ymin) a.ymin = yv;
        if (yv > a.ymax) a.ymax = yv;
    }
    ++a.n;
    a.sx += xv;
    a.sy += yv;
}
}  // namespace

Moments moments_of(const double* x, const double* y, const std::int64_t* rows, std::int64_t m) {
    Acc a;
    for (std::int64_t i = 0; i < m; ++i) {
        const std::int64_t r = rows ? rows[i] : i;
        acc_add(a, x[r], y[r]);
    }
    Moments out;
    out.n = a.n;
    out.nonfinite = a.nonfinite;
    out.xmin = a.xmin; out.xmax = a.xmax; out.ymin = a.ymin; out.ymax = a.ymax;
    if (a.n == 0) return out;
    out.mx = a.sx / a.n;
    out.my = a.sy / a.n;
    for (std::int64_t i = 0; i < m; ++i) {
        const std::int64_t r = rows ? rows[i] : i;
        const double xv = x[r], yv = y[r];
        if (!std::isfinite(xv) || !std::isfinite(yv)) continue;
        const long double dx = xv - out.mx, dy = yv - out.my;
        out.sxx += dx * dx;
        out.syy += dy * dy;
        out.sxy += dx * dy;
    }
    return out;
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
        block[i] = static_cast<std::int32_t>(std::lower_bound(b, e, v) - b);
    }
}

namespace {
// One pass over the rows for every column: each cell sums offsets from its own first value
// (so large values with a small spread keep their digits), in double within batches of rows,
// with the batch totals kept in extended precision.
constexpr std::int64_t BATCH = 1024;

struct Acc1 {
    std::int64_t n = 0, nonfinite = 0;
    double kx = 0, ky = 0;
    double xmin = 0, xmax = 0, ymin = 0, ymax = 0;
    double bx = 0, by = 0, bxx = 0, byy = 0, bxy = 0;
    long double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;

    inline void add(double xv, double yv) {
        if (n == 0) {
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
            const long double ox = sx / ln, oy = sy / ln;
            mo.mx = kx + ox;
            mo.my = ky + oy;
            mo.sxx = std::max<long double>(sxx - sx * ox, 0);
            mo.syy = std::max<long double>(syy - sy * oy, 0);
            mo.sxy = sxy - sx * oy;
        }
        return mo;
    }
};
}  // namespace

std::vector<Moments> block_moments(std::int32_t nblocks, const std::int32_t* block, const std::uint8_t* group,
                                   int ngroups, const std::vector<const double*>& columns, const double* y,
                                   const std::int64_t* rows, std::int64_t m) {
    const int ncols = static_cast<int>(columns.size());
    const std::size_t ncells = static_cast<std::size_t>(nblocks) * ngroups;
    std::vector<Acc1> acc(ncells * ncols);
    const double* const* xs = columns.data();
    for (std::int64_t start = 0; start < m; start += BATCH) {
        const std::int64_t end = std::min(m, start + BATCH);
        for (std::int64_t i = start; i < end; ++i) {
            const std::int32_t b = block[i];
            if (b < 0) continue;
            const std::int64_t r = rows[i];
            const double yv = y[r];
            const bool yfinite = std::isfinite(yv);
            const std::uint8_t gm = group ? group[i] : 1;
            for (int g = 0; g < ngroups; ++g) {
                if (!((gm >> g) & 1)) continue;
                Acc1* a = &acc[(static_cast<std::size_t>(b) * ngroups + g) * ncols];
                for (int c = 0; c < ncols; ++c) {
                    const double xv = xs[c][r];
                    if (!yfinite || !std::isfinite(xv)) {
                        ++a[c].nonfinite;
                        continue;
                    }
                    a[c].add(xv, yv);
                }
            }
        }
        for (auto& a : acc) a.flush();
    }
    std::vector<Moments> out(acc.size());
    for (std::size_t k = 0; k < acc.size(); ++k) out[k] = acc[k].moments();
    return out;
}

void cut_sides(const std::vector<Moments>& blocks, std::int32_t nblocks, int ngroups, int ncols,
               std::vector<Moments>& left, std::vector<Moments>& right) {
    const std::size_t stride = static_cast<std::size_t>(ngroups) * ncols;
    const std::int32_t ncuts = nblocks - 1;
    left.assign(static_cast<std::size_t>(std::max(ncuts, 0)) * stride, Moments{});
    right.assign(left.size(), Moments{});
    if (ncuts <= 0) return;
    std::vector<Moments> run(stride);
    for (std::int32_t k = 0; k < ncuts; ++k) {
        for (std::size_t j = 0; j < stride; ++j) {
            run[j].merge(blocks[static_cast<std::size_t>(k) * stride + j]);
            left[static_cast<std::size_t>(k) * stride + j] = run[j];
        }
    }
    std::fill(run.begin(), run.end(), Moments{});
    for (std::int32_t k = ncuts - 1; k >= 0; --k) {
        for (std::size_t j = 0; j < stride; ++j) {
            run[j].merge(blocks[static_cast<std::size_t>(k + 1) * stride + j]);
            right[static_cast<std::size_t>(k) * stride + j] = run[j];
        }
    }
}

double skew_of(const SkewCounts& c) {
    const double unpriv_frac = c.unpriv > 0 ? static_cast<double>(c.unpriv_pos) / static_cast<double>(c.unpriv) : 0.0;
    const double priv_frac = c.priv > 0 ? static_cast<double>(c.priv_pos) / static_cast<double>(c.priv) : 0.0;
    return std::fabs(unpriv_frac - priv_frac);
}

void add_skew_row(SkewCounts& c, std::uint8_t group, std::uint8_t positive) {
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
