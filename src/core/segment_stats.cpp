#include "core/segment_stats.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

namespace qv::core {

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double TWO_53 = 9007199254740992.0;       // float64 sums below this are exact
constexpr double TWO_62 = 4611686018427387904.0;    // int64 sums stay well inside their range

struct B8 {
    std::uint8_t v;
};

template <class T>
inline T load(const char* p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

template <class T>
inline double as_double(const char* p) {
    if constexpr (std::is_same_v<T, B8>)
        return load<std::uint8_t>(p) != 0 ? 1.0 : 0.0;
    else
        return static_cast<double>(load<T>(p));
}

// Only called on columns known to hold whole numbers within the int64 range.
template <class T>
inline std::int64_t as_int(const char* p) {
    if constexpr (std::is_same_v<T, B8>)
        return load<std::uint8_t>(p) != 0 ? 1 : 0;
    else
        return static_cast<std::int64_t>(load<T>(p));
}

inline std::int64_t row_at(const std::int64_t* rows, std::ptrdiff_t i) { return rows ? rows[i] : i; }

#define QV_DISPATCH(dtype, FN, ...)                              \
    switch (dtype) {                                             \
        case DType::Bool: return FN<B8>(__VA_ARGS__);            \
        case DType::I8: return FN<std::int8_t>(__VA_ARGS__);     \
        case DType::I16: return FN<std::int16_t>(__VA_ARGS__);   \
        case DType::I32: return FN<std::int32_t>(__VA_ARGS__);   \
        case DType::I64: return FN<std::int64_t>(__VA_ARGS__);   \
        case DType::U8: return FN<std::uint8_t>(__VA_ARGS__);    \
        case DType::U16: return FN<std::uint16_t>(__VA_ARGS__);  \
        case DType::U32: return FN<std::uint32_t>(__VA_ARGS__);  \
        case DType::F32: return FN<float>(__VA_ARGS__);          \
        case DType::F64: return FN<double>(__VA_ARGS__);         \
    }

template <class T>
void facts_t(const Matrix& x, std::ptrdiff_t ncols, std::vector<ColumnFacts>& out) {
    for (std::ptrdiff_t j = 0; j < ncols; ++j) out[static_cast<size_t>(j)].integral = true;
    for (std::ptrdiff_t r = 0; r < x.rows; ++r) {
        const char* row = x.data + r * x.row_stride;
        for (std::ptrdiff_t j = 0; j < ncols; ++j) {
            const double v = as_double<T>(row + j * x.col_stride);
            ColumnFacts& f = out[static_cast<size_t>(j)];
            if constexpr (std::is_floating_point_v<T>) {
                if (!(std::isfinite(v) && v == std::trunc(v))) f.integral = false;
            }
            const double m = std::fabs(v);
            if (m > f.max_abs || std::isnan(m)) f.max_abs = m;
        }
    }
    // Whole numbers at or beyond 2^63 do not fit the integer sums.
    for (auto& f : out)
        if (!(f.max_abs < TWO_62)) f.integral = false;
}

template <class T>
void gather_t(const Matrix& x, std::ptrdiff_t j, const std::int64_t* rows, std::ptrdiff_t n, double* out) {
    const char* col = x.data + j * x.col_stride;
    for (std::ptrdiff_t i = 0; i < n; ++i) out[i] = as_double<T>(col + row_at(rows, i) * x.row_stride);
}

// sums[k] += x[r, cols[k]] over the rows, for whole-number columns.
template <class T>
void column_sums_t(const Matrix& x, const std::int32_t* cols, std::ptrdiff_t m, const std::int64_t* rows,
                   std::ptrdiff_t n, std::int64_t* sums) {
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        const char* row = x.data + row_at(rows, i) * x.row_stride;
        for (std::ptrdiff_t k = 0; k < m; ++k) sums[k] += as_int<T>(row + cols[k] * x.col_stride);
    }
}

// Per column k: sums[3k] += x, sums[3k+1] += x^2, sums[3k+2] += x*z; zs[0] += z, zs[1] += z^2.
template <class T>
void moment_sums_t(const Matrix& x, const std::int32_t* cols, std::ptrdiff_t m, const double* z,
                   const std::int64_t* rows, std::ptrdiff_t n, std::int64_t* sums, std::int64_t* zs) {
    std::int64_t sz = 0, szz = 0;
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        const std::int64_t r = row_at(rows, i);
        const char* row = x.data + r * x.row_stride;
        const auto zi = static_cast<std::int64_t>(z[r]);
        sz += zi;
        szz += zi * zi;
        std::int64_t* s = sums;
        for (std::ptrdiff_t k = 0; k < m; ++k, s += 3) {
            const std::int64_t v = as_int<T>(row + cols[k] * x.col_stride);
            s[0] += v;
            s[1] += v * v;
            s[2] += v * zi;
        }
    }
    zs[0] += sz;
    zs[1] += szz;
}

void column_sums(const Matrix& x, const std::int32_t* cols, std::ptrdiff_t m, const std::int64_t* rows,
                 std::ptrdiff_t n, std::int64_t* sums) {
    QV_DISPATCH(x.dtype, column_sums_t, x, cols, m, rows, n, sums);
}

void moment_sums(const Matrix& x, const std::int32_t* cols, std::ptrdiff_t m, const double* z,
                 const std::int64_t* rows, std::ptrdiff_t n, std::int64_t* sums, std::int64_t* zs) {
    QV_DISPATCH(x.dtype, moment_sums_t, x, cols, m, z, rows, n, sums, zs);
}

bool below(double v, double limit) { return v < limit; }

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

void column_means(const Matrix& x, const ColumnFacts* facts, std::ptrdiff_t p, const std::int64_t* rows,
                  std::ptrdiff_t n, std::ptrdiff_t chunk, Scratch& scratch, double* out) {
    scratch.exact.clear();
    scratch.inexact.clear();
    for (std::int32_t j = 0; j < p; ++j) {
        // With every partial sum below 2^53 each float64 addition is exact, in whatever order
        // or chunks NumPy adds; the mean is then the exact sum divided by n.
        const bool exact = facts[j].integral && below(static_cast<double>(n) * facts[j].max_abs, TWO_53);
        (exact ? scratch.exact : scratch.inexact).push_back(j);
    }
    if (n == 0) {
        for (std::ptrdiff_t j = 0; j < p; ++j) out[j] = NaN;
        return;
    }
    const auto m = static_cast<std::ptrdiff_t>(scratch.exact.size());
    if (m > 0) {
        scratch.sums.assign(static_cast<size_t>(m), 0);
        column_sums(x, scratch.exact.data(), m, rows, n, scratch.sums.data());
        for (std::ptrdiff_t k = 0; k < m; ++k)
            out[scratch.exact[static_cast<size_t>(k)]] =
                static_cast<double>(scratch.sums[static_cast<size_t>(k)]) / static_cast<double>(n);
    }
    // NumPy reduces float64 input in one run and casts anything else in buffer-sized chunks.
    const std::ptrdiff_t run = x.dtype == DType::F64 ? 0 : chunk;
    scratch.a.resize(static_cast<size_t>(n));
    for (std::int32_t j : scratch.inexact) {
        gather_column(x, j, rows, n, scratch.a.data());
        out[j] = numpy_mean(scratch.a.data(), n, run);
    }
}

void feature_correlations(const Matrix& x, const ColumnFacts* facts, std::ptrdiff_t p, const double* z,
                          const ColumnFacts& z_facts, const std::int64_t* rows, std::ptrdiff_t n, Scratch& scratch,
                          Correlation* out) {
    scratch.exact.clear();
    scratch.inexact.clear();
    const double dn = static_cast<double>(n);
    const double mz = z_facts.max_abs;
    const bool z_exact = z_facts.integral && below(dn * mz, TWO_53) && below(dn * mz * mz, TWO_62);
    for (std::int32_t j = 0; j < p; ++j) {
        const double mx = facts[j].max_abs;
        const bool exact = z_exact && facts[j].integral && below(dn * mx, TWO_53) && below(dn * mx * mx, TWO_62) &&
                           below(dn * mx * mz, TWO_62);
        (exact ? scratch.exact : scratch.inexact).push_back(j);
    }
    const auto m = static_cast<std::ptrdiff_t>(scratch.exact.size());
    if (m > 0) {
        scratch.sums.assign(static_cast<size_t>(3 * m + 2), 0);
        std::int64_t* zs = scratch.sums.data() + 3 * m;
        moment_sums(x, scratch.exact.data(), m, z, rows, n, scratch.sums.data(), zs);
        for (std::ptrdiff_t k = 0; k < m; ++k) {
            const std::int64_t* s = scratch.sums.data() + 3 * k;
            Correlation c;
            c.value = pearson_exact(n, s[0], zs[0], s[1], zs[1], s[2]);
            out[scratch.exact[static_cast<size_t>(k)]] = c;
        }
    }
    if (scratch.inexact.empty()) return;
    scratch.a.resize(static_cast<size_t>(n));
    scratch.b.resize(static_cast<size_t>(n));
    for (std::ptrdiff_t i = 0; i < n; ++i) scratch.b[static_cast<size_t>(i)] = z[row_at(rows, i)];
    for (std::int32_t j : scratch.inexact) {
        gather_column(x, j, rows, n, scratch.a.data());
        out[j] = pearson(scratch.a.data(), scratch.b.data(), n);
    }
}

GroupCounts group_rows(const GroupFlags& flags, const std::int64_t* rows, std::ptrdiff_t n,
                       std::vector<std::int64_t>& priv_rows, std::vector<std::int64_t>& unpriv_rows) {
    GroupCounts c;
    priv_rows.clear();
    unpriv_rows.clear();
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        const std::int64_t r = row_at(rows, i);
        const bool pos = flags.positive[r] != 0, neg = flags.negative[r] != 0;
        if (flags.privileged[r] != 0) {
            c.priv_pos += pos;
            c.priv_neg += neg;
            priv_rows.push_back(r);
        }
        if (flags.unprivileged[r] != 0) {
            c.unpriv_pos += pos;
            c.unpriv_neg += neg;
            unpriv_rows.push_back(r);
        }
    }
    return c;
}

}  // namespace qv::core
