// The Hellinger distance of two categorical samples and its null distribution over random
// subsets of the first sample, computed from category counts.
//
// Every number equals the one the interpreter-level computation gives: shares are count / size
// quotients, the terms (sqrt(p) - sqrt(q))^2 are summed in the members' order by NumPy's
// pairwise summation (`numpy_sum`), and the square root of the sum is divided by sqrt(2). The
// null distribution draws its subsets with the shuffles of NumPy's legacy generator
// (`Mt19937`), one shuffle of the whole selection list per subset, the list never reset.
//
//   double d = qv::core::stats::hellinger_counts(c1, n1, c2, n2, order, members);
//   qv::core::stats::hellinger_null(gen, setup, order_for, 1000, out);
#pragma once

#include "core/legacy_random.h"

#include <cstdint>
#include <functional>

namespace qv::core::stats {

// np.sum of a contiguous float64 array, bit for bit (pairwise summation in blocks of eight).
double numpy_sum(const double* a, std::int64_t n);

// The Hellinger distance of two samples of sizes n1 and n2, given their counts per category
// (c1, c2 indexed by category id) and the members in the order they are summed (`order`, k
// category ids). With k > 0 both sizes must be positive.
double hellinger_counts(const std::int64_t* c1, std::int64_t n1, const std::int64_t* c2, std::int64_t n2,
                        const std::int32_t* order, int k);

// A null distribution: the first sample and the size of the subsets drawn from it.
struct NullSetup {
    const std::int32_t* codes = nullptr;   // category id of each of the first sample's lp values
    std::int64_t lp = 0;                   // values of the first sample: the selection list's length (< 2**32)
    std::int64_t lc = 0;                   // subset size: true entries of the list, 0 < lc <= lp
    const std::int64_t* counts = nullptr;  // per category id: its count in the first sample
    int k = 0;                             // categories; every one occurs in the first sample
};

// The member order (k category ids) of a comparison whose subset holds `present` of the k
// categories: the order in which the interpreter's set of the members yields them.
using MemberOrder = std::function<const std::int32_t*(int present)>;

// Fills out[0, num_samples): for each repetition in turn, shuffles the selection list (lc true
// entries first at the start, then as the previous shuffle left them) and stores the Hellinger
// distance of the first sample to its values at the true positions. Advances `gen` by exactly
// the draws of those shuffles.
void hellinger_null(Mt19937& gen, const NullSetup& setup, const MemberOrder& order_for, std::int64_t num_samples,
                    double* out);

}  // namespace qv::core::stats
