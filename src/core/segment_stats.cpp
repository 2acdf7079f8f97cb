#include "core/segment_stats.h"

#include "core/element_read.h"
#include "core/segments.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

namespace qv::core {

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double TWO_53 = 9007199254740992.0;     // float64 sums below this are exact
constexpr double TWO_62 = 4611686018427387904.0;  // int64 sums stay well inside their range
constexpr int LANES = 16;                         // features summed together in one pass
constexpr std::ptrdiff_t BLOCK = 4096;            // rows of the matrix visited by every segment in turn

// The row loops are compiled for AVX-512 (64-bit lane multiplies), AVX2 and the baseline, the
// best one picked at load time.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define QV_ROW_LOOP __attribute__((target_clones("arch=x86-64-v4", "default"), flatten))
#else
#define QV_ROW_LOOP
#endif

template <class T>
inline double as_double(const char* p) {
    return to_d(ld<T>(p));
}

// Only called on columns known to hold whole numbers within the int64 range.
template <class T>
inline std::int64_t as_int(const char* p) {
    return to_i(ld<T>(p));
}

inline std::int64_t row_at(const std::int64_t* rows, std::ptrdiff_t i) { return rows ? rows[i] : i; }

#define QV_DISPATCH(dtype, FN, ...)                             \
    switch (dtype) {                                            \
        case DType::Bool: return FN<B8>(__VA_ARGS__);           \
        case DType::I8: return FN<std::int8_t>(__VA_ARGS__);    \
        case DType::I16: return FN<std::int16_t>(__VA_ARGS__);  \
        case DType::I32: return FN<std::int32_t>(__VA_ARGS__);  \
        case DType::I64: return FN<std::int64_t>(__VA_ARGS__);  \
        case DType::U8: return FN<std::uint8_t>(__VA_ARGS__);   \
        case DType::U16: return FN<std::uint16_t>(__VA_ARGS__); \
        case DType::U32: return FN<std::uint32_t>(__VA_ARGS__); \
        case DType::F32: return FN<float>(__VA_ARGS__);         \
        case DType::F64: return FN<double>(__VA_ARGS__);        \
    }

template <class T>
void facts_t(const Matrix& x, std::ptrdiff_t ncols, std::vector<ColumnFacts>& out) {
    std::vector<double> max_abs(static_cast<size_t>(ncols), 0.0);
    std::vector<char> integral(static_cast<size_t>(ncols), 1);
    for (std::ptrdiff_t r = 0; r < x.rows; ++r) {
        const char* row = x.data + r * x.row_stride;
        for (std::ptrdiff_t j = 0; j < ncols; ++j) {
            const double v = as_double<T>(row + j * x.col_stride);
            if constexpr (std::is_floating_point_v<T>) {
                if (!(v == std::trunc(v))) integral[static_cast<size_t>(j)] = 0;  // also NaN and infinities
            }
            max_abs[static_cast<size_t>(j)] = std::max(max_abs[static_cast<size_t>(j)], std::fabs(v));
        }
    }
    for (std::ptrdiff_t j = 0; j < ncols; ++j) {
        auto& f = out[static_cast<size_t>(j)];
        f.max_abs = max_abs[static_cast<size_t>(j)];
        // Whole numbers at or beyond 2^62 do not fit the integer sums.
        f.integral = integral[static_cast<size_t>(j)] && f.max_abs < TWO_62;
    }
}

template <class T>
void gather_t(const Matrix& x, std::ptrdiff_t j, const std::int64_t* rows, std::ptrdiff_t n, double* out) {
    const char* col = x.data + j * x.col_stride;
    for (std::ptrdiff_t i = 0; i < n; ++i) out[i] = as_double<T>(col + row_at(rows, i) * x.row_stride);
}

// Eight int64 lanes; aligned like int64 so that containers need no over-aligned memory.
typedef std::int64_t Lanes8 __attribute__((vector_size(64), aligned(8)));

// LANES features as two vectors of eight lanes.
struct Lanes {
    Lanes8 v[2];
    std::int64_t operator[](int k) const { return v[k / 8][k % 8]; }
};

// The values of up to LANES columns of one row as integers, the unused lanes zero. WIDE: the
// columns are neighbours in an aligned int64 array and LANES values from the first one lie
// inside the array, so they are read as two vectors and the lanes past m cleared.
template <class T, bool WIDE>
inline Lanes load_lanes(const char* row, const std::ptrdiff_t* offsets, int m) {
    Lanes out;
    if constexpr (WIDE && std::is_same_v<T, std::int64_t>) {
        const Lanes8 low_lanes = {0, 1, 2, 3, 4, 5, 6, 7};
        std::memcpy(&out.v[0], row + offsets[0], sizeof(Lanes8));
        std::memcpy(&out.v[1], row + offsets[0] + sizeof(Lanes8), sizeof(Lanes8));
        out.v[0] &= low_lanes < m;  // comparisons give all ones or zero per lane
        out.v[1] &= (low_lanes + 8) < m;
    } else {
        std::int64_t v[LANES] = {};
        for (int k = 0; k < m; ++k) v[k] = as_int<T>(row + offsets[k]);
        std::memcpy(&out.v, v, sizeof v);
    }
    return out;
}

// Calls visit(r) for each row r in [start, end) that the mask selects, in order.
template <class Visit>
inline void for_masked_rows(const std::uint8_t* mask, std::ptrdiff_t start, std::ptrdiff_t end, Visit&& visit) {
    std::ptrdiff_t i = start;
    for (; i + 8 <= end; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, mask + i, 8);
        if (w == 0) continue;
        for (unsigned bits = nonzero_bytes(w); bits != 0; bits &= bits - 1) visit(i + std::countr_zero(bits));
    }
    for (; i < end; ++i)
        if (mask[i]) visit(i);
}

// The rows of a pass: [begin, end) of the matrix.
struct RowRange {
    std::ptrdiff_t begin = 0, end = 0;
};

// Calls visit(s, r) for every segment s and each of its rows r in the range: block by block,
// so the rows of a block stay in cache while every segment takes its share of them.
template <class Visit>
inline void for_segment_rows(RowRange range, const Segments& segments, Visit&& visit) {
    for (std::ptrdiff_t start = range.begin; start < range.end; start += BLOCK) {
        const std::ptrdiff_t end = std::min(range.end, start + BLOCK);
        for (std::size_t s = 0; s < segments.count; ++s)
            for_masked_rows(segments.masks[s], start, end, [&](std::ptrdiff_t r) { visit(s, r); });
    }
}

// Sums of one segment for up to LANES features.
struct Sums {
    Lanes x = {};
    std::int64_t n = 0;
};

struct Moments {
    Lanes x = {}, xx = {}, xz = {};
    std::int64_t n = 0, sz = 0, szz = 0;
};

// Moments of one segment split by the rows' group codes (0 to 3): per group the count and the
// sums of y, y^2, p, p^2, the cell counts by label code, and per group and lane the sums of
// x, x^2, x*y and x*p.
struct GroupMoments {
    Lanes x[4] = {}, xx[4] = {}, xy[4] = {}, xp[4] = {};
    std::int64_t n[4] = {}, sy[4] = {}, syy[4] = {}, sp[4] = {}, spp[4] = {};
    std::int64_t cells[4][4] = {};
};

template <class T, bool WIDE>
QV_ROW_LOOP void sums_pass(const Matrix& x, RowRange range, const std::ptrdiff_t* offsets, int m,
                           const Segments& segments, Sums* out) {
    for_segment_rows(range, segments, [&](std::size_t s, std::ptrdiff_t r) {
        Sums& a = out[s];
        ++a.n;
        const Lanes v = load_lanes<T, WIDE>(x.data + r * x.row_stride, offsets, m);
        for (int h = 0; h < 2; ++h) a.x.v[h] += v.v[h];
    });
}

template <class T, bool WIDE>
QV_ROW_LOOP void moments_pass(const Matrix& x, RowRange range, const std::ptrdiff_t* offsets, int m, const double* z,
                              const Segments& segments, Moments* out) {
    for_segment_rows(range, segments, [&](std::size_t s, std::ptrdiff_t r) {
        Moments& a = out[s];
        const auto zi = static_cast<std::int64_t>(z[r]);
        ++a.n;
        a.sz += zi;
        a.szz += zi * zi;
        const Lanes v = load_lanes<T, WIDE>(x.data + r * x.row_stride, offsets, m);
        for (int h = 0; h < 2; ++h) {
            a.x.v[h] += v.v[h];
            a.xx.v[h] += v.v[h] * v.v[h];
            a.xz.v[h] += v.v[h] * zi;
        }
    });
}

// With y null only the counts are kept.
template <class T, bool WIDE>
QV_ROW_LOOP void group_pass(const Matrix& x, RowRange range, const std::ptrdiff_t* offsets, int m, const double* y,
                            const double* p, const GroupCodes& codes, const Segments& segments, GroupMoments* out) {
    for_segment_rows(range, segments, [&](std::size_t s, std::ptrdiff_t r) {
        GroupMoments& a = out[s];
        const int g = codes.group[static_cast<size_t>(r)];
        ++a.n[g];
        ++a.cells[g][codes.label[static_cast<size_t>(r)]];
        if (!y) return;
        const auto yi = static_cast<std::int64_t>(y[r]), pi = static_cast<std::int64_t>(p[r]);
        a.sy[g] += yi;
        a.syy[g] += yi * yi;
        a.sp[g] += pi;
        a.spp[g] += pi * pi;
        const Lanes v = load_lanes<T, WIDE>(x.data + r * x.row_stride, offsets, m);
        for (int h = 0; h < 2; ++h) {
            a.x[g].v[h] += v.v[h];
            a.xx[g].v[h] += v.v[h] * v.v[h];
            a.xy[g].v[h] += v.v[h] * yi;
            a.xp[g].v[h] += v.v[h] * pi;
        }
    });
}

// Rows [0, wide) of an int64 matrix can be read LANES values at a time from offsets[0] without
// leaving the array (0 when the type or layout does not allow it).
template <class T>
std::ptrdiff_t wide_rows(const Matrix& x, const std::ptrdiff_t* offsets, int m, bool contiguous) {
    if constexpr (std::is_same_v<T, std::int64_t>) {
        const auto item = static_cast<std::ptrdiff_t>(sizeof(T));
        if (!contiguous || m == 0 || x.row_stride <= 0 || x.col_stride <= 0 ||
            reinterpret_cast<std::uintptr_t>(x.data) % sizeof(T) != 0 || x.row_stride % item != 0)
            return 0;
        const std::ptrdiff_t bytes = (x.rows - 1) * x.row_stride + (x.cols - 1) * x.col_stride + item;
        const std::ptrdiff_t room = bytes - offsets[0] - LANES * item;
        return room < 0 ? 0 : std::min(x.rows, room / x.row_stride + 1);
    } else {
        return 0;
    }
}

// The passes for element type T: the rows that allow it read wide, the rest lane by lane.
template <class T>
void sums_pass_t(const Matrix& x, const std::ptrdiff_t* offsets, int m, bool contiguous, const Segments& segments,
                 Sums* out) {
    const std::ptrdiff_t wide = wide_rows<T>(x, offsets, m, contiguous);
    sums_pass<T, true>(x, RowRange{0, wide}, offsets, m, segments, out);
    sums_pass<T, false>(x, RowRange{wide, x.rows}, offsets, m, segments, out);
}

template <class T>
void moments_pass_t(const Matrix& x, const std::ptrdiff_t* offsets, int m, bool contiguous, const double* z,
                    const Segments& segments, Moments* out) {
    const std::ptrdiff_t wide = wide_rows<T>(x, offsets, m, contiguous);
    moments_pass<T, true>(x, RowRange{0, wide}, offsets, m, z, segments, out);
    moments_pass<T, false>(x, RowRange{wide, x.rows}, offsets, m, z, segments, out);
}

template <class T>
void group_pass_t(const Matrix& x, const std::ptrdiff_t* offsets, int m, bool contiguous, const double* y,
                  const double* p, const GroupCodes& codes, const Segments& segments, GroupMoments* out) {
    const std::ptrdiff_t wide = wide_rows<T>(x, offsets, m, contiguous);
    group_pass<T, true>(x, RowRange{0, wide}, offsets, m, y, p, codes, segments, out);
    group_pass<T, false>(x, RowRange{wide, x.rows}, offsets, m, y, p, codes, segments, out);
}

bool below(double v, double limit) { return v < limit; }

// Whether exact integer sums over n rows of a whole-number column, together with second
// columns of the given largest magnitudes, stay exact and in range.
bool sums_fit(double n, const ColumnFacts& f, std::initializer_list<double> others) {
    if (!f.integral) return false;
    const double mx = f.max_abs;
    if (!(below(n * mx, TWO_53) && below(n * mx * mx, TWO_62))) return false;
    for (double mz : others)
        if (!below(n * mx * mz, TWO_62)) return false;
    return true;
}

// The features of the first p that `fits` accepts, and the others.
template <class Fits>
void split_features(std::ptrdiff_t p, std::vector<std::int32_t>& exact, std::vector<std::int32_t>& inexact,
                    const Fits& fits) {
    for (std::int32_t j = 0; j < p; ++j) (fits(j) ? exact : inexact).push_back(j);
}

// Runs body(offsets, m, contiguous, first) for the given features in groups of at most LANES
// (once with m = 0 when there are none, so that counts are still made).
template <class Body>
void for_lane_groups(const Matrix& x, const std::vector<std::int32_t>& cols, const Body& body) {
    std::ptrdiff_t offsets[LANES] = {};
    if (cols.empty()) body(offsets, 0, false, std::size_t{0});
    const std::ptrdiff_t item = static_cast<std::ptrdiff_t>(item_size(x.dtype));
    for (size_t first = 0; first < cols.size(); first += LANES) {
        const int m = static_cast<int>(std::min<size_t>(LANES, cols.size() - first));
        bool contiguous = true;
        for (int k = 0; k < m; ++k) {
            offsets[k] = cols[first + static_cast<size_t>(k)] * x.col_stride;
            contiguous = contiguous && offsets[k] == offsets[0] + k * item;
        }
        body(offsets, m, contiguous, first);
    }
}

// Row positions of one segment, made only for features that cannot be summed exactly.
std::vector<std::int64_t> rows_of(const Matrix& x, const std::uint8_t* mask) {
    return flatnonzero(View<std::uint8_t>{mask, x.rows, 1});
}

// What is known of the second column of a correlation: whether it holds whole numbers that
// the integer sums take (`fits`), and the largest magnitude of the second columns.
struct Second {
    bool fits = false;
    double max_abs = 0.0;
};

// np.corrcoef(x[rows, j], z[rows])[0, 1]. When the gathered values are whole numbers that fit
// the integer sums too, the correlation comes from the exact sums, as the passes over the
// matrix make it: the value then depends on these rows' values alone, so columns that are
// equal on them get equal values (and tie, as with NumPy) whatever they hold elsewhere.
Correlation gathered_pearson(const Matrix& x, std::int32_t j, const double* z, const Second& second,
                             const std::vector<std::int64_t>& rows, std::vector<double>& a, std::vector<double>& b) {
    const auto n = static_cast<std::ptrdiff_t>(rows.size());
    a.resize(rows.size());
    b.resize(rows.size());
    gather_column(x, j, rows.data(), n, a.data());
    for (size_t i = 0; i < rows.size(); ++i) b[i] = z[rows[i]];
    if (second.fits && sums_fit(static_cast<double>(n), column_facts(a.data(), n), {second.max_abs})) {
        std::int64_t sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            const auto ai = static_cast<std::int64_t>(a[i]), bi = static_cast<std::int64_t>(b[i]);
            sa += ai;
            sb += bi;
            saa += ai * ai;
            sbb += bi * bi;
            sab += ai * bi;
        }
        return Correlation{pearson_exact(n, sa, sb, saa, sbb, sab)};
    }
    return pearson(a.data(), b.data(), n);
}

}  // namespace

std::vector<ColumnFacts> column_facts(const Matrix& x, std::ptrdiff_t ncols) {
    std::vector<ColumnFacts> out(static_cast<size_t>(ncols));
    auto run = [&]() { QV_DISPATCH(x.dtype, facts_t, x, ncols, out); };
    run();
    return out;
}

ColumnFacts column_facts(const double* values, std::ptrdiff_t n) {
    Matrix m;
    m.data = reinterpret_cast<const char*>(values);
    m.rows = n;
    m.cols = 1;
    m.row_stride = sizeof(double);
    m.col_stride = sizeof(double);
    m.dtype = DType::F64;
    return column_facts(m, 1)[0];
}

void gather_column(const Matrix& x, std::ptrdiff_t j, const std::int64_t* rows, std::ptrdiff_t n, double* out) {
    QV_DISPATCH(x.dtype, gather_t, x, j, rows, n, out);
}

void segment_means(const Matrix& x, const ColumnFacts* facts, std::ptrdiff_t p, const Segments& segments,
                   std::ptrdiff_t chunk, double* means, std::int64_t* sizes, std::ptrdiff_t f64_chunk) {
    // With every partial sum below 2^53 each float64 addition is exact, in whatever order or
    // chunks NumPy adds; the mean is then the exact sum divided by n.
    const double rows = static_cast<double>(x.rows);
    std::vector<std::int32_t> exact, inexact;
    split_features(p, exact, inexact, [&](std::int32_t j) { return facts[j].integral && below(rows * facts[j].max_abs, TWO_53); });
    std::vector<Sums> sums(segments.count);
    for_lane_groups(x, exact, [&](const std::ptrdiff_t* offsets, int m, bool contiguous, size_t first) {
        std::fill(sums.begin(), sums.end(), Sums{});
        auto run = [&]() { QV_DISPATCH(x.dtype, sums_pass_t, x, offsets, m, contiguous, segments, sums.data()); };
        run();
        for (std::size_t s = 0; s < segments.count; ++s) {
            const std::int64_t n = sums[s].n;
            sizes[s] = n;
            for (int k = 0; k < m; ++k)
                means[s * p + exact[first + static_cast<size_t>(k)]] =
                    n == 0 ? NaN : static_cast<double>(sums[s].x[k]) / static_cast<double>(n);
        }
    });
    if (inexact.empty()) return;
    // NumPy casts anything but float64 in buffer-sized chunks; float64 it reduces in one run
    // (before NumPy 2.3 in buffer-sized chunks too).
    const std::ptrdiff_t run = x.dtype == DType::F64 ? f64_chunk : chunk;
    std::vector<double> a;
    for (std::size_t s = 0; s < segments.count; ++s) {
        const auto rows_s = rows_of(x, segments.masks[s]);
        const auto n = static_cast<std::ptrdiff_t>(rows_s.size());
        a.resize(rows_s.size());
        for (std::int32_t j : inexact) {
            gather_column(x, j, rows_s.data(), n, a.data());
            means[s * p + j] = numpy_mean(a.data(), n, run);
        }
    }
}

void segment_correlations(const Matrix& x, const ColumnFacts* facts, std::ptrdiff_t p, const double* z,
                          const ColumnFacts& z_facts, const Segments& segments, Correlation* out, std::int64_t* sizes) {
    const double rows = static_cast<double>(x.rows), mz = z_facts.max_abs;
    const bool z_fits = sums_fit(rows, z_facts, {});
    std::vector<std::int32_t> exact, inexact;
    split_features(p, exact, inexact, [&](std::int32_t j) { return z_fits && sums_fit(rows, facts[j], {mz}); });
    std::vector<Moments> sums(segments.count);
    for_lane_groups(x, exact, [&](const std::ptrdiff_t* offsets, int m, bool contiguous, size_t first) {
        std::fill(sums.begin(), sums.end(), Moments{});
        const double* zz = z_fits ? z : nullptr;
        auto run = [&]() {
            if (zz) {
                QV_DISPATCH(x.dtype, moments_pass_t, x, offsets, m, contiguous, zz, segments, sums.data());
            } else {
                std::vector<Sums> counts(segments.count);
                QV_DISPATCH(x.dtype, sums_pass_t, x, offsets, 0, false, segments, counts.data());
                for (std::size_t s = 0; s < segments.count; ++s) sums[s].n = counts[s].n;
            }
        };
        run();
        for (std::size_t s = 0; s < segments.count; ++s) {
            const Moments& a = sums[s];
            sizes[s] = a.n;
            for (int k = 0; k < m; ++k)
                out[s * p + exact[first + static_cast<size_t>(k)]] =
                    Correlation{pearson_exact(a.n, a.x[k], a.sz, a.xx[k], a.szz, a.xz[k])};
        }
    });
    if (inexact.empty()) return;
    const Second second{z_fits, mz};
    std::vector<double> a, b;
    for (std::size_t s = 0; s < segments.count; ++s) {
        const auto rows_s = rows_of(x, segments.masks[s]);
        for (std::int32_t j : inexact) out[s * p + j] = gathered_pearson(x, j, z, second, rows_s, a, b);
    }
}

GroupCodes group_codes(const GroupFlags& flags, std::ptrdiff_t n) {
    GroupCodes c;
    c.group.resize(static_cast<size_t>(n));
    c.label.resize(static_cast<size_t>(n));
    for (std::ptrdiff_t r = 0; r < n; ++r) {
        c.group[static_cast<size_t>(r)] =
            static_cast<std::uint8_t>((flags.privileged[r] != 0) | (flags.unprivileged[r] != 0) << 1);
        c.label[static_cast<size_t>(r)] = static_cast<std::uint8_t>((flags.positive[r] != 0) | (flags.negative[r] != 0) << 1);
    }
    return c;
}

void group_rows(const GroupCodes& codes, const std::vector<std::int64_t>& rows, std::vector<std::int64_t>& priv_rows,
                std::vector<std::int64_t>& unpriv_rows) {
    priv_rows.clear();
    unpriv_rows.clear();
    for (std::int64_t r : rows) {
        const int g = codes.group[static_cast<size_t>(r)];
        if (g & 1) priv_rows.push_back(r);
        if (g & 2) unpriv_rows.push_back(r);
    }
}

namespace {

GroupCounts cell_counts(const GroupMoments& a) {
    GroupCounts c;
    // A row's codes: group bit 0 privileged, bit 1 unprivileged; label bit 0 positive, bit 1
    // negative. A row with both bits counts on both sides.
    for (int g = 0; g < 4; ++g) {
        for (int l = 0; l < 4; ++l) {
            const std::int64_t k = a.cells[g][l];
            if (g & 1) {
                if (l & 1) c.priv_pos += k;
                if (l & 2) c.priv_neg += k;
            }
            if (g & 2) {
                if (l & 1) c.unpriv_pos += k;
                if (l & 2) c.unpriv_neg += k;
            }
        }
    }
    return c;
}

// Lane k of a segment's group moments: the proxy correlation over all rows, and the label
// correlations over groups {1, 3} (privileged) and {2, 3} (unprivileged).
void lane_correlations(const GroupMoments& a, int k, Correlation& proxy, Correlation& priv, Correlation& unpriv) {
    std::int64_t n = 0, sx = 0, sxx = 0, sp = 0, spp = 0, sxp = 0;
    std::int64_t gn[2] = {}, gx[2] = {}, gxx[2] = {}, gy[2] = {}, gyy[2] = {}, gxy[2] = {};
    for (int g = 0; g < 4; ++g) {
        n += a.n[g];
        sx += a.x[g][k];
        sxx += a.xx[g][k];
        sp += a.sp[g];
        spp += a.spp[g];
        sxp += a.xp[g][k];
        for (int side = 0; side < 2; ++side) {
            if (!(g & (1 << side))) continue;
            gn[side] += a.n[g];
            gx[side] += a.x[g][k];
            gxx[side] += a.xx[g][k];
            gy[side] += a.sy[g];
            gyy[side] += a.syy[g];
            gxy[side] += a.xy[g][k];
        }
    }
    proxy.value = pearson_exact(n, sx, sp, sxx, spp, sxp);
    priv.value = pearson_exact(gn[0], gx[0], gy[0], gxx[0], gyy[0], gxy[0]);
    unpriv.value = pearson_exact(gn[1], gx[1], gy[1], gxx[1], gyy[1], gxy[1]);
}

}  // namespace

void segment_group_statistics(const Matrix& x, const ColumnFacts* facts, std::ptrdiff_t p, const double* y,
                              const ColumnFacts& y_facts, const double* prot, const ColumnFacts& p_facts,
                              const GroupCodes& codes, const Segments& segments, SegmentGroupStats* out) {
    for (std::size_t s = 0; s < segments.count; ++s) {
        out[s].proxy.assign(static_cast<size_t>(p), Correlation{});
        out[s].corr_priv.assign(static_cast<size_t>(p), Correlation{});
        out[s].corr_unpriv.assign(static_cast<size_t>(p), Correlation{});
    }
    const double rows = static_cast<double>(x.rows), my = y_facts.max_abs, mp = p_facts.max_abs;
    const bool seconds_fit = sums_fit(rows, y_facts, {}) && sums_fit(rows, p_facts, {});
    std::vector<std::int32_t> exact, inexact;
    split_features(p, exact, inexact, [&](std::int32_t j) { return seconds_fit && sums_fit(rows, facts[j], {my, mp}); });
    std::vector<GroupMoments> sums(segments.count);
    for_lane_groups(x, exact, [&](const std::ptrdiff_t* offsets, int m, bool contiguous, size_t first) {
        std::fill(sums.begin(), sums.end(), GroupMoments{});
        const double* yy = seconds_fit ? y : nullptr;
        auto run = [&]() { QV_DISPATCH(x.dtype, group_pass_t, x, offsets, m, contiguous, yy, prot, codes, segments, sums.data()); };
        run();
        for (std::size_t s = 0; s < segments.count; ++s) {
            const GroupMoments& a = sums[s];
            out[s].size = a.n[0] + a.n[1] + a.n[2] + a.n[3];
            out[s].counts = cell_counts(a);
            for (int k = 0; k < m; ++k) {
                const auto j = static_cast<size_t>(exact[first + static_cast<size_t>(k)]);
                lane_correlations(a, k, out[s].proxy[j], out[s].corr_priv[j], out[s].corr_unpriv[j]);
            }
        }
    });
    if (inexact.empty()) return;
    const Second second{seconds_fit, std::max(my, mp)};
    std::vector<double> a, b;
    std::vector<std::int64_t> priv_rows, unpriv_rows;
    for (std::size_t s = 0; s < segments.count; ++s) {
        const auto rows_s = rows_of(x, segments.masks[s]);
        group_rows(codes, rows_s, priv_rows, unpriv_rows);
        for (std::int32_t j : inexact) {
            const auto k = static_cast<size_t>(j);
            out[s].proxy[k] = gathered_pearson(x, j, prot, second, rows_s, a, b);
            out[s].corr_priv[k] = gathered_pearson(x, j, y, second, priv_rows, a, b);
            out[s].corr_unpriv[k] = gathered_pearson(x, j, y, second, unpriv_rows, a, b);
        }
    }
}

}  // namespace qv::core
