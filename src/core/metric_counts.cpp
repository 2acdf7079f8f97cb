/*
 * Builds per-row equality bitmaps for the metric counts and sums them block by block. Scalars are
 * first turned into a Match by resolve, which fixes the comparison domain (int64 or double) and,
 * for a weak scalar against a float32 column, rounds the value to float. match_scalar and
 * match_columns then write one byte per row, 0 or 1, for blocks of up to 2048 rows. count_groups
 * fills a BlockBits per block with only the bitmaps its flags need, masks them with the group
 * bitmaps when a group column is present, and accumulate adds the sums into Counts.
 * neighbour_consistency and counterfactual_neighbours read neighbour index matrices against the
 * prediction and group columns.
 */
#include "core/metric_counts.h"

#include "core/element_read.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

namespace qv::core {

namespace {

// The counting loop nest is compiled twice on x86-64: for AVX2 (64-bit lane compares, wider
// narrowing) and for the baseline, picked at load time.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define QV_HOT_CLONES __attribute__((target_clones("avx2", "default"), flatten))
#else
#define QV_HOT_CLONES
#endif

// Bound used by resolvable: a weak integer of magnitude at most 2^53 becomes a double without
// rounding, so the exact double comparison gives the same result.
constexpr double TWO_53 = 9007199254740992.0;  // integers up to this convert to double exactly
// Rows per block. The bitmaps and widening buffers are sized by it and live on the stack, and it
// keeps the uint32 sums of sum1..sum3 far from overflow.
constexpr std::ptrdiff_t BLOCK = 2048;

// Instantiates FN for the element type of each DType and calls it with the remaining arguments. A
// dtype outside the listed cases does nothing and leaves the output unwritten.
#define QV_DISPATCH_DTYPE(dtype, FN, ...)                    \
    switch (dtype) {                                         \
        case DType::Bool: FN<B8>(__VA_ARGS__); break;        \
        case DType::I8: FN<std::int8_t>(__VA_ARGS__); break; \
        case DType::I16: FN<std::int16_t>(__VA_ARGS__); break; \
        case DType::I32: FN<std::int32_t>(__VA_ARGS__); break; \
        case DType::I64: FN<std::int64_t>(__VA_ARGS__); break; \
        case DType::U8: FN<std::uint8_t>(__VA_ARGS__); break; \
        case DType::U16: FN<std::uint16_t>(__VA_ARGS__); break; \
        case DType::U32: FN<std::uint32_t>(__VA_ARGS__); break; \
        case DType::F32: FN<float>(__VA_ARGS__); break;      \
        case DType::F64: FN<double>(__VA_ARGS__); break;     \
    }

// Writes out[k] = 1 where element start+k equals the resolved scalar, else 0, choosing per element
// type a comparison that is exact. The contiguous test only lets the compiler see a constant
// stride; both loops read the same elements.
template <class T>
void match_scalar_t(const Column& c, const Match& m, std::ptrdiff_t start, std::ptrdiff_t n, std::uint8_t* out) {
    const char* base = static_cast<const char*>(c.data) + start * c.stride;
    const std::ptrdiff_t st = c.stride;
    const bool contiguous = st == static_cast<std::ptrdiff_t>(sizeof(T));
    // A None domain, from a Never scalar, matches nothing.
    if (m.domain == Match::None) {
        std::memset(out, 0, static_cast<std::size_t>(n));
        return;
    }
    if constexpr (std::is_integral_v<T> && sizeof(T) <= 4) {
        // Narrow integers: compare in the column's own type when the value fits it, which is
        // the same as comparing exactly in a wider type.
        T v{};
        bool fits;
        // Example: for an int8 column, Int 300 or Float 3.5 does not fit, so every row gets 0.
        // Float 3.0 fits and is compared as int8 3.
        if (m.domain == Match::Int) {
            fits = m.i >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
                   m.i <= static_cast<std::int64_t>(std::numeric_limits<T>::max());
            if (fits) v = static_cast<T>(m.i);
        } else {
            const double d = m.d;
            fits = d >= static_cast<double>(std::numeric_limits<T>::min()) &&
                   d <= static_cast<double>(std::numeric_limits<T>::max()) && std::floor(d) == d;
            if (fits) v = static_cast<T>(d);
        }
        if (!fits) {
            std::memset(out, 0, static_cast<std::size_t>(n));
            return;
        }
        if (contiguous)
            for (std::ptrdiff_t k = 0; k < n; ++k) out[k] = ld<T>(base + k * static_cast<std::ptrdiff_t>(sizeof(T))) == v;
        else
            for (std::ptrdiff_t k = 0; k < n; ++k) out[k] = ld<T>(base + k * st) == v;
    } else if constexpr (std::is_same_v<T, float>) {
        // Float domain only. (double)x == d holds exactly when d is a float value and x == (float)d.
        const double d = m.d;
        // Example: a weak 0.1 resolved against float32 is already (double)0.1f and matches
        // elements holding 0.1f. An exact double 0.1 fails the round trip and matches nothing.
        const float f = static_cast<float>(d);
        if (static_cast<double>(f) != d) {  // not a float value (NaN included): nothing matches
            std::memset(out, 0, static_cast<std::size_t>(n));
            return;
        }
        if (contiguous)
            for (std::ptrdiff_t k = 0; k < n; ++k) out[k] = ld<float>(base + k * 4) == f;
        else
            for (std::ptrdiff_t k = 0; k < n; ++k) out[k] = ld<float>(base + k * st) == f;
    } else if (m.domain == Match::Int) {  // int64 or bool column
        // Each element's int64 value is compared with the exact integer, with no rounding through
        // double.
        const std::int64_t v = m.i;
        if (contiguous)
            for (std::ptrdiff_t k = 0; k < n; ++k) out[k] = to_i(ld<T>(base + k * static_cast<std::ptrdiff_t>(sizeof(T)))) == v;
        else
            for (std::ptrdiff_t k = 0; k < n; ++k) out[k] = to_i(ld<T>(base + k * st)) == v;
    } else {  // Float domain on int64, bool or double columns: NumPy casts the column to double
        // Example: an int64 element 2^53+1 converts to 2^53, so it equals a Float 2^53.
        const double d = m.d;
        if (contiguous)
            for (std::ptrdiff_t k = 0; k < n; ++k) out[k] = to_d(ld<T>(base + k * static_cast<std::ptrdiff_t>(sizeof(T)))) == d;
        else
            for (std::ptrdiff_t k = 0; k < n; ++k) out[k] = to_d(ld<T>(base + k * st)) == d;
    }
}

// Widens a block's elements to int64 for the mixed-dtype integer comparison in match_columns_impl.
template <class T>
void load_i64(const Column& c, std::ptrdiff_t start, std::ptrdiff_t n, std::int64_t* out) {
    const char* base = static_cast<const char*>(c.data) + start * c.stride;
    for (std::ptrdiff_t k = 0; k < n; ++k) out[k] = to_i(ld<T>(base + k * c.stride));
}

// Widens a block's elements to double for the mixed-dtype comparison used when either column is
// floating.
template <class T>
void load_f64(const Column& c, std::ptrdiff_t start, std::ptrdiff_t n, double* out) {
    const char* base = static_cast<const char*>(c.data) + start * c.stride;
    for (std::ptrdiff_t k = 0; k < n; ++k) out[k] = to_d(ld<T>(base + k * c.stride));
}

// Same-dtype comparison: both columns are read in their own type, so no conversion can change the
// result, and a NaN element never equals another NaN.
template <class T>
void match_same_t(const Column& a, const Column& b, std::ptrdiff_t start, std::ptrdiff_t n, std::uint8_t* out) {
    const char* pa = static_cast<const char*>(a.data) + start * a.stride;
    const char* pb = static_cast<const char*>(b.data) + start * b.stride;
    constexpr auto sz = static_cast<std::ptrdiff_t>(sizeof(T));
    if (a.stride == sz && b.stride == sz) {
        for (std::ptrdiff_t k = 0; k < n; ++k) out[k] = to_i(ld<T>(pa + k * sz) == ld<T>(pb + k * sz));
    } else {
        for (std::ptrdiff_t k = 0; k < n; ++k) out[k] = to_i(ld<T>(pa + k * a.stride) == ld<T>(pb + k * b.stride));
    }
}
// Bool columns compare by truthiness, so any nonzero byte counts as true in either column.
template <>
void match_same_t<B8>(const Column& a, const Column& b, std::ptrdiff_t start, std::ptrdiff_t n, std::uint8_t* out) {
    const char* pa = static_cast<const char*>(a.data) + start * a.stride;
    const char* pb = static_cast<const char*>(b.data) + start * b.stride;
    for (std::ptrdiff_t k = 0; k < n; ++k) out[k] = (pa[k * a.stride] != 0) == (pb[k * b.stride] != 0);
}

// Counts the ones in a 0/1 bitmap. With n at most BLOCK, the 32-bit sum cannot overflow.
inline std::int64_t sum1(const std::uint8_t* x, std::ptrdiff_t n) {
    std::uint32_t s = 0;
    for (std::ptrdiff_t k = 0; k < n; ++k) s += x[k];
    return s;
}
// Counts rows where both bitmaps are set; & on 0/1 bytes acts as a logical and.
inline std::int64_t sum2(const std::uint8_t* x, const std::uint8_t* y, std::ptrdiff_t n) {
    std::uint32_t s = 0;
    for (std::ptrdiff_t k = 0; k < n; ++k) s += x[k] & y[k];
    return s;
}
inline std::int64_t sum3(const std::uint8_t* x, const std::uint8_t* y, const std::uint8_t* z, std::ptrdiff_t n) {
    std::uint32_t s = 0;
    for (std::ptrdiff_t k = 0; k < n; ++k) s += x[k] & y[k] & z[k];
    return s;
}

// One block's bitmaps, one byte per row, for P == L, L == pos, L == neg, P == pos and P == neg. A
// pass writes only the arrays its flags call for, and accumulate reads no others.
struct BlockBits {
    std::uint8_t eq[BLOCK], l_pos[BLOCK], l_neg[BLOCK], p_pos[BLOCK], p_neg[BLOCK];
};

// Adds one block's counts to `c`; `g` selects the group's rows (null: every row). The sums of
// one group are taken in one loop over the block.
void accumulate(Counts& c, const std::uint8_t* g, const BlockBits& b, std::ptrdiff_t n, unsigned flags) {
    // The joint counts eq_l_pos and eq_l_neg are formed only when COUNT_EQ is set together with
    // the matching label flag.
    const bool eq = flags & COUNT_EQ, lp = flags & COUNT_L_POS, ln = flags & COUNT_L_NEG;
    const bool pp = flags & COUNT_P_POS, pn = flags & COUNT_P_NEG, cross = flags & COUNT_CROSS;
    if (g == nullptr) {
        c.n += n;
        if (eq) c.eq += sum1(b.eq, n);
        if (lp) c.l_pos += sum1(b.l_pos, n);
        if (eq && lp) c.eq_l_pos += sum2(b.eq, b.l_pos, n);
        if (ln) c.l_neg += sum1(b.l_neg, n);
        if (eq && ln) c.eq_l_neg += sum2(b.eq, b.l_neg, n);
        if (pp) c.p_pos += sum1(b.p_pos, n);
        if (pn) c.p_neg += sum1(b.p_neg, n);
        if (cross) {
            c.p_pos_l_neg += sum2(b.p_pos, b.l_neg, n);
            c.p_neg_l_pos += sum2(b.p_neg, b.l_pos, n);
        }
        return;
    }
    // The common shapes in one fused pass each.
    if (eq && (lp != ln) && !pp && !pn && !cross) {
        const std::uint8_t* l = lp ? b.l_pos : b.l_neg;
        std::uint32_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
        for (std::ptrdiff_t k = 0; k < n; ++k) {
            const std::uint8_t gk = g[k], ek = b.eq[k] & gk, lk = l[k] & gk;
            s0 += gk;
            s1 += ek;
            s2 += lk;
            s3 += ek & lk;
        }
        c.n += s0;
        c.eq += s1;
        if (lp) {
            c.l_pos += s2;
            c.eq_l_pos += s3;
        } else {
            c.l_neg += s2;
            c.eq_l_neg += s3;
        }
        return;
    }
    // Only COUNT_P_POS is set: the group size and its positive predictions are summed in one loop.
    if (!eq && !lp && !ln && pp && !pn && !cross) {
        std::uint32_t s0 = 0, s1 = 0;
        for (std::ptrdiff_t k = 0; k < n; ++k) {
            s0 += g[k];
            s1 += g[k] & b.p_pos[k];
        }
        c.n += s0;
        c.p_pos += s1;
        return;
    }
    // Any other combination of flags: one pass per count, each masked by g.
    c.n += sum1(g, n);
    if (eq) c.eq += sum2(g, b.eq, n);
    if (lp) c.l_pos += sum2(g, b.l_pos, n);
    if (eq && lp) c.eq_l_pos += sum3(g, b.eq, b.l_pos, n);
    if (ln) c.l_neg += sum2(g, b.l_neg, n);
    if (eq && ln) c.eq_l_neg += sum3(g, b.eq, b.l_neg, n);
    if (pp) c.p_pos += sum2(g, b.p_pos, n);
    if (pn) c.p_neg += sum2(g, b.p_neg, n);
    if (cross) {
        c.p_pos_l_neg += sum3(g, b.p_pos, b.l_neg, n);
        c.p_neg_l_pos += sum3(g, b.p_neg, b.l_pos, n);
    }
}

}  // namespace

// Example: a weak Int 2^60 against a float64 column returns false, since converting it may round.
// A weak Float 1e39 against float32 also returns false, since it exceeds the float range, while
// infinity or NaN returns true. Integer columns always return true.
bool resolvable(DType column, const Scalar& s) {
    if (!is_float(column)) return true;
    if (s.kind == Scalar::Int) return !s.weak || std::fabs(static_cast<double>(s.i)) <= TWO_53;
    if (s.kind == Scalar::Float && s.weak && column == DType::F32)
        return !std::isfinite(s.d) || std::fabs(s.d) <= static_cast<double>(FLT_MAX);
    return true;
}

// For integer columns the scalar keeps its own kind. For float columns the result is always the
// Float domain, and a weak scalar meeting a float32 column is rounded to float32 first. A Never
// scalar gives the None domain.
Match resolve(DType column, const Scalar& s) {
    Match m;
    if (s.kind == Scalar::Never) return m;
    if (!is_float(column)) {
        if (s.kind == Scalar::Int) {
            m.domain = Match::Int;
            m.i = s.i;
        } else {
            m.domain = Match::Float;
            m.d = s.d;
        }
        return m;
    }
    m.domain = Match::Float;
    const bool to_float32 = s.weak && column == DType::F32;  // the interpreter's scalars take the column's dtype
    // Example: a weak Int 16777217 against float32 becomes 16777216.0, so it matches elements
    // holding 16777216.
    if (s.kind == Scalar::Int)
        m.d = to_float32 ? static_cast<double>(static_cast<float>(s.i)) : static_cast<double>(s.i);
    else
        m.d = to_float32 ? static_cast<double>(static_cast<float>(s.d)) : s.d;
    return m;
}

namespace {

// Internal linkage, so the hot loop below can inline them even in position-independent code.
void match_scalar_impl(const Column& c, const Match& m, std::ptrdiff_t start, std::ptrdiff_t n, std::uint8_t* out) {
    QV_DISPATCH_DTYPE(c.dtype, match_scalar_t, c, m, start, n, out)
}

void match_columns_impl(const Column& a, const Column& b, std::ptrdiff_t start, std::ptrdiff_t n,
                        std::uint8_t* out) {
    // Columns of equal dtype are compared in place, without the widening buffers below.
    const bool same = a.dtype == b.dtype;
    if (same) {
        QV_DISPATCH_DTYPE(a.dtype, match_same_t, a, b, start, n, out)
        return;
    }
    // Integer and bool pairs are compared exactly as int64; a pair with a float column is compared
    // as double. Example: int16 against uint8 goes through int64, while int32 against float32
    // converts both to double.
    const bool int_domain = !is_float(a.dtype) && !is_float(b.dtype);
    for (std::ptrdiff_t off = 0; off < n; off += BLOCK) {
        // Each chunk of at most BLOCK rows is widened into the stack buffers, so an n larger than
        // BLOCK is also handled.
        const std::ptrdiff_t m = std::min(BLOCK, n - off);
        if (int_domain) {
            std::int64_t xa[BLOCK], xb[BLOCK];
            QV_DISPATCH_DTYPE(a.dtype, load_i64, a, start + off, m, xa)
            QV_DISPATCH_DTYPE(b.dtype, load_i64, b, start + off, m, xb)
            for (std::ptrdiff_t k = 0; k < m; ++k) out[off + k] = xa[k] == xb[k];
        } else {
            double xa[BLOCK], xb[BLOCK];
            QV_DISPATCH_DTYPE(a.dtype, load_f64, a, start + off, m, xa)
            QV_DISPATCH_DTYPE(b.dtype, load_f64, b, start + off, m, xb)
            for (std::ptrdiff_t k = 0; k < m; ++k) out[off + k] = xa[k] == xb[k];
        }
    }
}

}  // namespace

// Exported entry point. count_groups calls match_scalar_impl directly instead.
void match_scalar(const Column& c, const Match& m, std::ptrdiff_t start, std::ptrdiff_t n, std::uint8_t* out) {
    match_scalar_impl(c, m, start, n, out);
}

void match_columns(const Column& a, const Column& b, std::ptrdiff_t start, std::ptrdiff_t n, std::uint8_t* out) {
    match_columns_impl(a, b, start, n, out);
}

// Counts a and b are added to, not reset, so callers pass zeroed Counts or accumulate across
// calls. Without a group column only a changes.
QV_HOT_CLONES void count_groups(const CountRequest& req, Counts& a, Counts& b) {
    const unsigned flags = req.flags;
    // COUNT_CROSS needs both label bitmaps and both prediction bitmaps, so it turns on every need
    // flag except the P == L one.
    const bool need_label = flags & (COUNT_EQ | COUNT_L_POS | COUNT_L_NEG | COUNT_CROSS);
    const bool need_l_pos = flags & (COUNT_L_POS | COUNT_CROSS);
    const bool need_l_neg = flags & (COUNT_L_NEG | COUNT_CROSS);
    const bool need_p_pos = flags & (COUNT_P_POS | COUNT_CROSS);
    const bool need_p_neg = flags & (COUNT_P_NEG | COUNT_CROSS);
    const bool grouped = req.group.present;

    Match l_pos, l_neg, p_pos, p_neg, g_a, g_b;
    if (need_label) {
        l_pos = resolve(req.label.dtype, req.pos);
        l_neg = resolve(req.label.dtype, req.neg);
    }
    // Prediction scalars are resolved regardless of flags; their bitmaps are built only when a
    // need flag is set.
    p_pos = resolve(req.pred.dtype, req.pos);
    p_neg = resolve(req.pred.dtype, req.neg);
    if (grouped) {
        g_a = resolve(req.group.dtype, req.group_a);
        g_b = resolve(req.group.dtype, req.group_b);
    }

    BlockBits bits;
    std::uint8_t ga[BLOCK], gb[BLOCK];
    // The prediction column's length sets the row count, and label and group are read over the
    // same range.
    const std::ptrdiff_t total = req.pred.size;
    for (std::ptrdiff_t start = 0; start < total; start += BLOCK) {
        const std::ptrdiff_t n = std::min(BLOCK, total - start);
        if (flags & COUNT_EQ) match_columns_impl(req.pred, req.label, start, n, bits.eq);
        if (need_l_pos) match_scalar_impl(req.label, l_pos, start, n, bits.l_pos);
        if (need_l_neg) match_scalar_impl(req.label, l_neg, start, n, bits.l_neg);
        if (need_p_pos) match_scalar_impl(req.pred, p_pos, start, n, bits.p_pos);
        if (need_p_neg) match_scalar_impl(req.pred, p_neg, start, n, bits.p_neg);
        // Each group mask is applied separately, so a row whose value matches both group_a and
        // group_b counts in both a and b.
        if (grouped) {
            match_scalar_impl(req.group, g_a, start, n, ga);
            match_scalar_impl(req.group, g_b, start, n, gb);
            accumulate(a, ga, bits, n, flags);
            accumulate(b, gb, bits, n, flags);
        } else {
            accumulate(a, nullptr, bits, n, flags);
        }
    }
}

// nearbyint follows the current rounding mode, which rounds ties to even by default. Example:
// 0.125 becomes 12.5, rounds to 12, giving 0.12.
double round2(double x) { return std::nearbyint(x * 100.0) / 100.0; }

namespace {

// Sets out[i] to the distance of pred[i] from the mean of its first take neighbours. rows must not
// exceed the column, since pred[i] itself is read, and take must not exceed cols. A bad index
// returns false after out has been written for earlier rows.
template <class T>
bool consistency_t(const Column& pred, const std::int64_t* idx, std::ptrdiff_t rows, std::ptrdiff_t cols,
                   std::ptrdiff_t row_stride, std::ptrdiff_t col_stride, int take, double* out) {
    const char* base = static_cast<const char*>(pred.data);
    const std::ptrdiff_t n = pred.size;
    if (rows > n || take > cols) return false;
    for (std::ptrdiff_t i = 0; i < rows; ++i) {
        const std::int64_t* row = idx + i * row_stride;
        // NumPy's mean of a short contiguous run: the values summed in order as doubles, then
        // divided by the count.
        double s = 0.0;
        // Example: take = 2 with neighbour values 1 and 0 and pred[i] = 1 gives a mean of 0.5 and
        // out[i] = 0.5.
        for (int k = 0; k < take; ++k) {
            const std::int64_t j = row[k * col_stride];
            if (j < 0 || j >= n) return false;
            s += to_d(ld<T>(base + j * pred.stride));
        }
        const double mean = s / static_cast<double>(take);
        out[i] = std::fabs(to_d(ld<T>(base + i * pred.stride)) - mean);
    }
    return true;
}

}  // namespace

bool neighbour_consistency(const Column& pred, const std::int64_t* indices, std::ptrdiff_t rows, std::ptrdiff_t cols,
                           std::ptrdiff_t row_stride, std::ptrdiff_t col_stride, int take, double* out) {
    // A take of zero or less is rejected before anything is divided by take.
    if (take <= 0) return false;
    switch (pred.dtype) {
        case DType::F32: return false;  // NumPy averages float32 in float32
        case DType::Bool: return consistency_t<B8>(pred, indices, rows, cols, row_stride, col_stride, take, out);
        case DType::I8: return consistency_t<std::int8_t>(pred, indices, rows, cols, row_stride, col_stride, take, out);
        case DType::I16: return consistency_t<std::int16_t>(pred, indices, rows, cols, row_stride, col_stride, take, out);
        case DType::I32: return consistency_t<std::int32_t>(pred, indices, rows, cols, row_stride, col_stride, take, out);
        case DType::I64: return consistency_t<std::int64_t>(pred, indices, rows, cols, row_stride, col_stride, take, out);
        case DType::U8: return consistency_t<std::uint8_t>(pred, indices, rows, cols, row_stride, col_stride, take, out);
        case DType::U16: return consistency_t<std::uint16_t>(pred, indices, rows, cols, row_stride, col_stride, take, out);
        case DType::U32: return consistency_t<std::uint32_t>(pred, indices, rows, cols, row_stride, col_stride, take, out);
        case DType::F64: return consistency_t<double>(pred, indices, rows, cols, row_stride, col_stride, take, out);
    }
    return false;
}

// Builds the selected and good bitmaps over all rows, then scans every neighbour index of each
// selected row. out is written only when the call succeeds.
bool counterfactual_neighbours(const Column& pred, const Column& group, const Scalar& pos, const Scalar& neg,
                               const Scalar& privileged, const Scalar& unprivileged, const std::int64_t* indices,
                               std::ptrdiff_t rows, std::ptrdiff_t cols, std::ptrdiff_t row_stride,
                               std::ptrdiff_t col_stride, CounterfactualCounts& out) {
    if (pred.size != rows || group.size != rows) return false;
    std::vector<std::uint8_t> selected(static_cast<std::size_t>(rows)), good(static_cast<std::size_t>(rows)),
        tmp(static_cast<std::size_t>(rows));
    match_scalar(pred, resolve(pred.dtype, neg), 0, rows, selected.data());
    match_scalar(group, resolve(group.dtype, unprivileged), 0, rows, tmp.data());
    // selected now holds rows with pred == neg and group == unprivileged.
    for (std::ptrdiff_t i = 0; i < rows; ++i) selected[i] &= tmp[i];
    match_scalar(pred, resolve(pred.dtype, pos), 0, rows, good.data());
    match_scalar(group, resolve(group.dtype, privileged), 0, rows, tmp.data());
    // good now holds rows with pred == pos and group == privileged.
    for (std::ptrdiff_t i = 0; i < rows; ++i) good[i] &= tmp[i];

    CounterfactualCounts c;
    for (std::ptrdiff_t i = 0; i < rows; ++i) {
        if (!selected[i]) continue;
        ++c.selected;
        const std::int64_t* row = indices + i * row_stride;
        bool found = false;
        // The scan does not stop at the first good neighbour, so every index of a selected row is
        // range-checked. Indices of unselected rows are never read.
        for (std::ptrdiff_t k = 0; k < cols; ++k) {
            const std::int64_t j = row[k * col_stride];
            if (j < 0 || j >= rows) return false;
            found = found || good[j];
        }
        // Example: with cols = 3 and neighbours 4, 7 and 9, where only good[7] is set, the row
        // adds 1 to counted.
        c.counted += found;
    }
    out = c;
    return true;
}

}  // namespace qv::core
