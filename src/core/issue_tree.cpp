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
// Rows are summed in double within batches and the batch totals kept in extended precision,
// so long sums lose no more than a short one would.
constexpr std::int64_t BATCH = 1024;

struct Cell {
    std::int64_t n = 0, nonfinite = 0;
    double xmin = 0, xmax = 0, ymin = 0, ymax = 0;
    double bx = 0, by = 0;                 // batch sums (pass 1)
    long double sx = 0, sy = 0;            // totals (pass 1)
    double bxx = 0, byy = 0, bxy = 0;      // batch sums (pass 2)
    long double sxx = 0, syy = 0, sxy = 0; // totals (pass 2)
    double mx = 0, my = 0;              // means rounded to double (pass 2 centres on them)
    long double lmx = 0, lmy = 0;       // means in extended precision
};

template <typename ForEachCell>
void two_pass(std::vector<Cell>& cells, const double* x, const double* y, const std::int64_t* rows, std::int64_t m,
              ForEachCell for_each_cell) {
    for (auto& c : cells) c = Cell{};
    // Pass 1 sums offsets from one value of the column, so large values with a small spread
    // keep their digits (the means decide the merges of neighbouring blocks).
    double refx = 0, refy = 0;
    for (std::int64_t i = 0; i < m; ++i) {
        const double xv = x[rows[i]], yv = y[rows[i]];
        if (std::isfinite(xv) && std::isfinite(yv)) {
            refx = xv;
            refy = yv;
            break;
        }
    }
    for (std::int64_t start = 0; start < m; start += BATCH) {
        const std::int64_t end = std::min(m, start + BATCH);
        for (std::int64_t i = start; i < end; ++i) {
            const std::int64_t r = rows[i];
            const double xv = x[r], yv = y[r];
            const bool finite = std::isfinite(xv) && std::isfinite(yv);
            for_each_cell(i, [&](Cell& c) {
                if (!finite) {
                    ++c.nonfinite;
                    return;
                }
                if (c.n == 0) {
                    c.xmin = c.xmax = xv;
                    c.ymin = c.ymax = yv;
                } else {
                    c.xmin = std::min(c.xmin, xv);
                    c.xmax = std::max(c.xmax, xv);
                    c.ymin = std::min(c.ymin, yv);
                    c.ymax = std::max(c.ymax, yv);
                }
                ++c.n;
                c.bx += xv - refx;
                c.by += yv - refy;
            });
        }
        for (auto& c : cells) {
            c.sx += c.bx;
            c.sy += c.by;
            c.bx = c.by = 0;
        }
    }
    for (auto& c : cells) {
        if (c.n > 0) {
            c.lmx = refx + c.sx / c.n;
            c.lmy = refy + c.sy / c.n;
            c.mx = static_cast<double>(c.lmx);
            c.my = static_cast<double>(c.lmy);
        }
    }
    for (std::int64_t start = 0; start < m; start += BATCH) {
        const std::int64_t end = std::min(m, start + BATCH);
        for (std::int64_t i = start; i < end; ++i) {
            const std::int64_t r = rows[i];
            const double xv = x[r], yv = y[r];
            if (!std::isfinite(xv) || !std::isfinite(yv)) continue;
            for_each_cell(i, [&](Cell& c) {
                const double dx = xv - c.mx, dy = yv - c.my;
                c.bxx += dx * dx;
                c.byy += dy * dy;
                c.bxy += dx * dy;
            });
        }
        for (auto& c : cells) {
            c.sxx += c.bxx;
            c.syy += c.byy;
            c.sxy += c.bxy;
            c.bxx = c.byy = c.bxy = 0;
        }
    }
}

Moments to_moments(const Cell& c) {
    Moments mo;
    mo.n = c.n;
    mo.nonfinite = c.nonfinite;
    mo.xmin = c.xmin; mo.xmax = c.xmax; mo.ymin = c.ymin; mo.ymax = c.ymax;
    if (c.n > 0) {
        // Centred on the rounded means; the residual mean offset is folded back in.
        const long double ox = c.lmx - static_cast<long double>(c.mx);
        const long double oy = c.lmy - static_cast<long double>(c.my);
        mo.mx = c.mx + ox;
        mo.my = c.my + oy;
        mo.sxx = c.sxx - c.n * ox * ox;
        mo.syy = c.syy - c.n * oy * oy;
        mo.sxy = c.sxy - c.n * ox * oy;
    }
    return mo;
}
}  // namespace

std::vector<Moments> block_moments(std::int32_t nblocks, const std::int32_t* block, const std::uint8_t* group,
                                   int ngroups, const std::vector<const double*>& columns, const double* y,
                                   const std::int64_t* rows, std::int64_t m) {
    const int ncols = static_cast<int>(columns.size());
    const std::size_t ncells = static_cast<std::size_t>(nblocks) * ngroups;
    std::vector<Moments> out(ncells * ncols);
    std::vector<Cell> cells(ncells);
    // One cell per row unless a row belongs to several groups.
    bool single = true;
    std::vector<std::int32_t> cell_of(static_cast<std::size_t>(m));
    for (std::int64_t i = 0; i < m; ++i) {
        const std::int32_t b = block[i];
        const std::uint8_t gm = group ? group[i] : 1;
        std::int32_t c = -1;
        if (b >= 0) {
            for (int g = 0; g < ngroups; ++g) {
                if (!((gm >> g) & 1)) continue;
                if (c >= 0) single = false;
                c = b * ngroups + g;
            }
        }
        cell_of[static_cast<std::size_t>(i)] = c;
    }
    for (int col = 0; col < ncols; ++col) {
        if (single) {
            two_pass(cells, columns[col], y, rows, m, [&](std::int64_t i, auto&& f) {
                const std::int32_t c = cell_of[static_cast<std::size_t>(i)];
                if (c >= 0) f(cells[static_cast<std::size_t>(c)]);
            });
        } else {
            two_pass(cells, columns[col], y, rows, m, [&](std::int64_t i, auto&& f) {
                const std::int32_t b = block[i];
                if (b < 0) return;
                const std::uint8_t gm = group ? group[i] : 1;
                for (int g = 0; g < ngroups; ++g)
                    if ((gm >> g) & 1) f(cells[static_cast<std::size_t>(b) * ngroups + g]);
            });
        }
        for (std::size_t k = 0; k < ncells; ++k) out[k * ncols + col] = to_moments(cells[k]);
    }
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
