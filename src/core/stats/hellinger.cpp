/*
 * Computes Hellinger distances from category counts and builds a null distribution by repeatedly
 * reshuffling which positions of the first sample are selected. Every sum goes through a replica
 * of NumPy's pairwise float64 summation. For the null, `hellinger_null` picks a cell width from
 * the category count, and `Shuffler` keeps per-category counts of the selected positions current
 * through each swap. `null_with` then turns those counts into one distance per repetition.
 */
#include "core/stats/hellinger.h"

#include <cmath>
#include <vector>

namespace qv::core::stats {

namespace {

// NumPy's pairwise_sum for float64: blocks below 8 summed in turn, up to 128 with eight
// accumulators, larger ones split in two at a multiple of 8.
double pairwise(const double* a, std::int64_t n) {
    if (n < 8) {
        double res = 0.0;
        for (std::int64_t i = 0; i < n; ++i) res += a[i];
        return res;
    }
    if (n <= 128) {
        double r[8];
        for (int j = 0; j < 8; ++j) r[j] = a[j];
        std::int64_t i = 8;
        for (; i < n - (n % 8); i += 8)
            for (int j = 0; j < 8; ++j) r[j] += a[i + j];
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += a[i];
        return res;
    }
    std::int64_t n2 = n / 2;
    // Splitting at a multiple of 8 keeps block boundaries where NumPy puts them. For example, n =
    // 300 splits into 144 and 156, which split again into 72 + 72 and 72 + 84.
    n2 -= n2 % 8;
    return pairwise(a, n2) + pairwise(a + n2, n - n2);
}

const double SQRT2 = std::sqrt(2.0);

double finish(const std::vector<double>& terms) {
    return std::sqrt(numpy_sum(terms.data(), static_cast<std::int64_t>(terms.size()))) / SQRT2;
}

}  // namespace

double numpy_sum(const double* a, std::int64_t n) { return pairwise(a, n); }

double hellinger_counts(const std::int64_t* c1, std::int64_t n1, const std::int64_t* c2, std::int64_t n2,
                        const std::int32_t* order, int k) {
    std::vector<double> terms(static_cast<size_t>(k));
    // Worked example: c1 = {3, 1}, n1 = 4, c2 = {1, 1}, n2 = 2 and order {0, 1} give terms 0.0253
    // and 0.0429. Their sum is 0.0681, and the distance is about 0.185.
    for (int i = 0; i < k; ++i) {
        const std::int32_t m = order[i];
        const double d = std::sqrt(static_cast<double>(c1[m]) / static_cast<double>(n1)) -
                         std::sqrt(static_cast<double>(c2[m]) / static_cast<double>(n2));
        terms[static_cast<size_t>(i)] = d * d;
    }
    return finish(terms);
}

namespace {

// The shuffles of one null distribution. Each position of the selection list carries its
// value's category and whether it is selected; a swap moves the selection mark between two
// positions and the category counts of the selected values follow without a branch.
template <typename Cell>
class Shuffler {
public:
    Shuffler(const NullSetup& s) : lp_(s.lp), cells_(static_cast<size_t>(s.lp)), cnt_(static_cast<size_t>(s.k), 0) {
        for (std::int64_t i = 0; i < s.lp; ++i) {
            const bool selected = i < s.lc;
            // The top bit of a cell marks a selected position and the lower bits hold its
            // category. The first lc positions start selected and seed cnt_.
            cells_[static_cast<size_t>(i)] = static_cast<Cell>(s.codes[i]) | (selected ? MARK : Cell(0));
            if (selected) cnt_[static_cast<size_t>(s.codes[i])] += 1;
        }
    }

    void shuffle(Mt19937& gen) {
        Cell* c = cells_.data();
        std::int64_t* cnt = cnt_.data();
        for (std::int64_t i = lp_ - 1; i >= 1; --i) {
            const std::int64_t j = gen.interval(static_cast<std::uint32_t>(i));
            const Cell a = c[i], b = c[j];
            // Codes stay put and only the marks trade places. d is b's mark minus a's, so position
            // i's category gains what j's loses. For example, with a = 0x02 and b = 0x85, d = 1,
            // cnt[2] rises and cnt[5] falls, leaving cells 0x82 and 0x05. With j == i, d is 0.
            const std::int64_t d = static_cast<std::int64_t>(b >> SHIFT) - static_cast<std::int64_t>(a >> SHIFT);
            cnt[a & CODE] += d;
            cnt[b & CODE] -= d;
            c[i] = static_cast<Cell>((a & CODE) | (b & MARK));
            c[j] = static_cast<Cell>((b & CODE) | (a & MARK));
        }
    }

    const std::vector<std::int64_t>& counts() const { return cnt_; }

    static constexpr int SHIFT = sizeof(Cell) * 8 - 1;
    // With uint8 cells the mark is 0x80, and codes 0 to 127 fit below it.
    static constexpr Cell MARK = static_cast<Cell>(Cell(1) << SHIFT);
    static constexpr Cell CODE = static_cast<Cell>(MARK - 1);

private:
    std::int64_t lp_;
    std::vector<Cell> cells_;
    std::vector<std::int64_t> cnt_;
};

template <typename Cell>
void null_with(Mt19937& gen, const NullSetup& s, const MemberOrder& order_for, std::int64_t num_samples, double* out) {
    const size_t k = static_cast<size_t>(s.k);
    const double lp = static_cast<double>(s.lp), lc = static_cast<double>(s.lc);
    std::vector<double> sqrt_p(k), terms(k);
    for (size_t c = 0; c < k; ++c) sqrt_p[c] = std::sqrt(static_cast<double>(s.counts[c]) / lp);
    Shuffler<Cell> shuffler(s);
    // This is a reference, because each shuffle updates these counts in place and starts from the
    // selection the previous repetition left.
    const std::vector<std::int64_t>& cnt = shuffler.counts();
    for (std::int64_t rep = 0; rep < num_samples; ++rep) {
        shuffler.shuffle(gen);
        int present = 0;
        // The member order depends on how many categories the subset holds, so it is fetched for
        // each repetition and must list k ids.
        for (size_t c = 0; c < k; ++c) present += cnt[c] > 0;
        const std::int32_t* order = order_for(present);
        for (size_t t = 0; t < k; ++t) {
            const size_t m = static_cast<size_t>(order[t]);
            const double d = sqrt_p[m] - std::sqrt(static_cast<double>(cnt[m]) / lc);
            terms[t] = d * d;
        }
        out[rep] = finish(terms);
    }
}

}  // namespace

void hellinger_null(Mt19937& gen, const NullSetup& s, const MemberOrder& order_for, std::int64_t num_samples,
                    double* out) {
    // Up to 128 categories fit the one-byte cells, and more categories use 32-bit cells.
    if (s.k <= Shuffler<std::uint8_t>::CODE + 1)
        null_with<std::uint8_t>(gen, s, order_for, num_samples, out);
    else
        null_with<std::uint32_t>(gen, s, order_for, num_samples, out);
}

}  // namespace qv::core::stats
