/*
 * Implements the split machinery of the exploratory tree: KS statistics from target-code
 * histograms, quantile cut generation, per-node candidate enumeration for categorical and
 * continuous columns, stable in-place row partitions and a shlex-style word splitter. The
 * candidate functions build per-candidate target histograms of the form that ks_split_score takes.
 * The partition functions reorder a node's row slice in place, so each child gets a contiguous
 * range. The scratch vectors and the Presorted mark and stamp are owned by the caller and reused
 * across calls.
 */
#include "core/eda_tree.h"

#include "core/quantile.h"
#include "core/stats/ks2samp.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

namespace qv::core::eda {

KsResult ks_from_cum_counts(const int64_t* cum1, int64_t n1, const int64_t* counts2, int64_t n2, int K) {
    std::vector<int64_t> cum2(static_cast<size_t>(K));
    int64_t c = 0;
    // Prefix sums turn the second histogram into cumulative counts, so both samples reach
    // ks_statistic_cumulative in the same form.
    for (int k = 0; k < K; ++k) cum2[static_cast<size_t>(k)] = (c += counts2[k]);
    KsResult r;
    r.d_raw = stats::ks_statistic_cumulative(cum1, n1, cum2.data(), n2, K);
    r.d = stats::ks_2samp_statistic(r.d_raw, n1, n2);
    r.exact = std::max(n1, n2) <= KS_MAX_AUTO_N;
    return r;
}

KsResult ks_from_counts(const int64_t* counts1, int64_t n1, const int64_t* counts2, int64_t n2, int K) {
    std::vector<int64_t> cum(static_cast<size_t>(K));
    int64_t c = 0;
    // Same prefix sum for the first sample, after which the cumulative path is reused.
    for (int k = 0; k < K; ++k) cum[k] = (c += counts1[k]);
    return ks_from_cum_counts(cum.data(), n1, counts2, n2, K);
}

double ks_split_score(const int64_t* cum_pop, int64_t n_pop, const int64_t* left, int64_t n_left,
                      const int64_t* right, int64_t n_right, int K, double* d_left, double* d_right) {
    *d_left = std::nan("");
    *d_right = std::nan("");
    // When either side has fewer than two rows, the score is 0.0 and both distances stay NaN.
    if (n_right < 2 || n_left < 2) return 0.0;
    double running = 0.0;
    *d_left = ks_from_cum_counts(cum_pop, n_pop, left, n_left, K).d;
    // The test !(running > d) lets a NaN distance replace the running score, unlike std::max.
    // Example: running 0.3 and d NaN yield NaN.
    if (!(running > *d_left)) running = *d_left;
    *d_right = ks_from_cum_counts(cum_pop, n_pop, right, n_right, K).d;
    if (!(running > *d_right)) running = *d_right;
    return running;
}

double quantile_step(double min_samples, int64_t number_of_samples) {
    // Example: min_samples 50 over 1000 samples gives a step of 0.05.
    double a = min_samples / static_cast<double>(number_of_samples);
    // max(a, 0.01) keeps its first argument on ties; a NaN first argument is kept as well
    return (0.01 > a) ? 0.01 : a;
}

std::vector<double> quantile_points(double step) {
    std::vector<double> pts;
    double kf = std::floor(1.0 / step);
    // Example: step 0.05 gives kf = 20 and 19 points from 0.05 to 0.95. Step 0.6 gives kf = 1 and
    // no points. A NaN step also fails this test.
    if (!(kf > 1.0)) return pts;
    int64_t k = static_cast<int64_t>(kf);
    // Each point is computed as i * step rather than by repeated addition, so rounding error does
    // not accumulate across points.
    for (int64_t i = 1; i < k; ++i) pts.push_back(static_cast<double>(i) * step);
    return pts;
}

double quantile_linear_sorted(const double* sorted, int64_t n, double p) {
    return qv::core::quantile_linear_sorted(sorted, n, p);
}

std::vector<double> quantile_cuts(const double* sorted, int64_t n, double step) {
    std::vector<double> cuts;
    if (n <= 0) return cuts;
    for (double p : quantile_points(step)) cuts.push_back(quantile_linear_sorted(sorted, n, p));
    std::sort(cuts.begin(), cuts.end());
    // std::unique only merges adjacent repeats, so this step relies on the sort just before it.
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    cuts.erase(std::remove_if(cuts.begin(), cuts.end(), [](double v) { return std::isnan(v); }), cuts.end());
    return cuts;
}

void categorical_candidates(const int64_t* rows, int64_t nrows, const int32_t* col_codes, const int32_t* ycodes,
                            int K, std::vector<int32_t>& slot, CategoricalCandidates& out) {
    out.codes.clear();
    out.first_row.clear();
    out.size.clear();
    out.counts.clear();
    out.node_counts.assign(static_cast<size_t>(K), 0);
    out.node_size = nrows;
    // slot index 0 is reserved for the missing value (code -1)
    for (int64_t i = 0; i < nrows; ++i) {
        int64_t r = rows[i];
        int32_t c = col_codes[r];
        // Slot indices are shifted by one so that the missing code -1 maps to index 0. A slot
        // holds the candidate index, or -1 while the code is unseen.
        int32_t& s = slot[static_cast<size_t>(c) + 1];
        if (s < 0) {
            s = static_cast<int32_t>(out.codes.size());
            out.codes.push_back(c);
            out.first_row.push_back(r);
            out.size.push_back(0);
            // Appends a K-wide row of zeros to the row-major counts for the new candidate.
            if (K > 0) out.counts.resize(out.counts.size() + static_cast<size_t>(K), 0);
        } else if (r < out.first_row[s]) {
            out.first_row[s] = r;
        }
        out.size[s] += 1;
        if (K > 0) {
            int32_t y = ycodes[r];
            out.counts[static_cast<size_t>(s) * K + y] += 1;
            out.node_counts[y] += 1;
        }
    }
    // Resets only the slots this call touched, which restores the all -1 precondition at a cost
    // proportional to the number of candidates rather than the number of codes.
    for (int32_t c : out.codes) slot[static_cast<size_t>(c) + 1] = -1;
    // order of first appearance in table order: already so when the rows come in ascending order
    // (the growth keeps every node's rows ascending)
    bool ascending = true;
    for (size_t j = 1; j < out.first_row.size() && ascending; ++j) ascending = out.first_row[j - 1] < out.first_row[j];
    if (ascending) return;
    size_t m = out.codes.size();
    std::vector<size_t> order(m);
    std::iota(order.begin(), order.end(), 0);
    // Sorting candidate indices by first row is unambiguous, because each row carries exactly one
    // code and so first rows never tie.
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return out.first_row[a] < out.first_row[b]; });
    CategoricalCandidates sorted;
    sorted.codes.resize(m);
    sorted.first_row.resize(m);
    sorted.size.resize(m);
    if (K > 0) sorted.counts.resize(m * K);
    for (size_t j = 0; j < m; ++j) {
        size_t s = order[j];
        sorted.codes[j] = out.codes[s];
        sorted.first_row[j] = out.first_row[s];
        sorted.size[j] = out.size[s];
        // Each candidate's K-wide histogram row moves with it.
        for (int k = 0; k < K; ++k) sorted.counts[j * K + k] = out.counts[s * K + k];
    }
    out.codes.swap(sorted.codes);
    out.first_row.swap(sorted.first_row);
    out.size.swap(sorted.size);
    out.counts.swap(sorted.counts);
}

void continuous_candidates(const int64_t* rows, int64_t nrows, const double* col, const int32_t* ycodes, int K,
                           double min_samples, int64_t number_of_samples,
                           std::vector<std::pair<double, int64_t>>& scratch, ContinuousCandidates& out,
                           const Presorted* presorted, const int64_t* node_sorted) {
    out.splittable = false;
    out.from_quantiles = false;
    out.cuts.clear();
    out.cut_row.clear();
    out.left_n.clear();
    out.left_counts.clear();
    out.nonmissing_counts.assign(static_cast<size_t>(K), 0);
    scratch.clear();
    bool has_missing = false;
    // a scan of the table's order beats a sort once the node holds a good part of the table
    double sort_cost = static_cast<double>(nrows) * std::log2(static_cast<double>(nrows) + 2.0);
    if (node_sorted) {
        for (int64_t i = 0; i < nrows; ++i) {
            int64_t r = node_sorted[i];
            double v = col[r];
            if (std::isnan(v)) {
                has_missing = true;
                // Stopping at the first NaN relies on node_sorted placing missing values last, as
                // sort_rows_by_value does.
                break;  // missing values come last
            }
            scratch.emplace_back(v, r);
        }
    } else if (presorted && presorted->order && sort_cost > 0.5 * static_cast<double>(presorted->size)) {
        std::vector<uint32_t>& mark = *presorted->mark;
        // A fresh stamp per call makes marks left by earlier calls stop matching, so the
        // table-sized array needs no clearing between calls.
        uint32_t stamp = ++*presorted->stamp;
        // After wrapping to 0, old marks could equal the new stamps, so the whole array is cleared
        // and the stamp restarts at 1.
        if (stamp == 0) {  // wrapped: clear the marks
            std::fill(mark.begin(), mark.end(), 0u);
            stamp = ++*presorted->stamp;
        }
        for (int64_t i = 0; i < nrows; ++i) {
            int64_t r = rows[i];
            if (std::isnan(col[r]))
                has_missing = true;
            else
                mark[r] = stamp;
        }
        // Walking the table-wide order and keeping only the marked rows yields the node's values
        // already in (value, row) order.
        for (int64_t i = 0; i < presorted->size; ++i) {
            int64_t r = presorted->order[i];
            if (mark[r] == stamp) scratch.emplace_back(col[r], r);
        }
    } else {
        for (int64_t i = 0; i < nrows; ++i) {
            int64_t r = rows[i];
            double v = col[r];
            if (std::isnan(v)) {
                has_missing = true;
                continue;
            }
            scratch.emplace_back(v, r);
        }
        std::sort(scratch.begin(), scratch.end(), [](const auto& a, const auto& b) {
            // Ties are broken by row index, giving the same (value, row) order as the other two
            // paths.
            return a.first < b.first || (a.first == b.first && a.second < b.second);
        });
    }
    out.nonmissing = static_cast<int64_t>(scratch.size());
    int64_t distinct = 0;
    for (size_t i = 0; i < scratch.size(); ++i)
        if (i == 0 || scratch[i].first != scratch[i - 1].first) ++distinct;
    // Example: all values equal with none missing counts as 1, so the column is not splittable.
    // One value plus missing values counts as 2, so it is.
    if (distinct + (has_missing ? 1 : 0) <= 1) return;
    out.splittable = true;
    out.step = quantile_step(min_samples, number_of_samples);
    if (!scratch.empty()) {
        std::vector<double> sorted(scratch.size());
        for (size_t i = 0; i < scratch.size(); ++i) sorted[i] = scratch[i].first;
        out.cuts = quantile_cuts(sorted.data(), static_cast<int64_t>(sorted.size()), out.step);
    }
    if (out.cuts.size() >= 2) {
        out.from_quantiles = true;
        // Quantile cuts have no representative row, so cut_row is -1 throughout.
        out.cut_row.assign(out.cuts.size(), -1);
    } else {
        out.cuts.clear();
        // Fallback: each distinct value becomes a cut, and the first row holding it, in (value,
        // row) order, is recorded with it.
        for (size_t i = 0; i < scratch.size(); ++i) {
            if (i == 0 || scratch[i].first != scratch[i - 1].first) {
                out.cuts.push_back(scratch[i].first);
                out.cut_row.push_back(scratch[i].second);
            }
        }
    }
    // sweep: rows <= cut for every cut in ascending order
    size_t nc = out.cuts.size();
    out.left_n.assign(nc, 0);
    if (K > 0) out.left_counts.assign(nc * K, 0);
    std::vector<int64_t> run(static_cast<size_t>(K), 0);
    size_t p = 0;
    for (size_t c = 0; c < nc; ++c) {
        double cut = out.cuts[c];
        // Values and cuts are both ascending, so p only moves forward. The sweep is a single merge
        // pass over the non-missing rows and the cuts.
        while (p < scratch.size() && scratch[p].first <= cut) {
            if (K > 0) run[ycodes[scratch[p].second]] += 1;
            ++p;
        }
        // run is cumulative, so left_n and left_counts for cut c cover every row whose value is at
        // most that cut.
        out.left_n[c] = static_cast<int64_t>(p);
        for (int k = 0; k < K; ++k) out.left_counts[c * K + k] = run[k];
    }
    if (K > 0) {
        for (const auto& e : scratch) out.nonmissing_counts[ycodes[e.second]] += 1;
    }
}

void sort_rows_by_value(int64_t* rows, int64_t nrows, const double* col) {
    std::sort(rows, rows + nrows, [col](int64_t a, int64_t b) {
        double va = col[a], vb = col[b];
        bool na = std::isnan(va), nb = std::isnan(vb);
        // When exactly one value is missing, returning nb puts the non-missing one first.
        if (na != nb) return nb;  // values before missing ones
        if (!na && va != vb) return va < vb;
        // Equal values and pairs of NaNs fall back to row order, which keeps the comparison a
        // strict weak ordering.
        return a < b;
    });
}

void partition_by_side(int64_t* rows, int64_t nrows, const uint8_t* side, std::vector<int64_t>& scratch) {
    scratch.assign(rows, rows + nrows);
    int64_t w = 0;
    // Three passes over the copy each append the rows of one group in their original order.
    // Example: rows [5, 2, 7] with sides 1, 0, 1 become [2, 5, 7].
    for (uint8_t g = 0; g < 3; ++g)
        for (int64_t r : scratch)
            if (side[r] == g) rows[w++] = r;
}

Partition3 partition_equal(int64_t* rows, int64_t nrows, const int32_t* col_codes, int32_t code,
                           std::vector<int64_t>& scratch) {
    scratch.clear();
    Partition3 p;
    int64_t w = 0;
    for (int64_t i = 0; i < nrows; ++i) {
        int64_t r = rows[i];
        if (col_codes[r] == code)
            rows[w++] = r;
        else
            scratch.push_back(r);
    }
    p.first = w;
    p.second = static_cast<int64_t>(scratch.size());
    // Non-matching rows follow the matches in their original order. rest stays 0.
    std::copy(scratch.begin(), scratch.end(), rows + w);
    return p;
}

Partition3 partition_cut(int64_t* rows, int64_t nrows, const double* col, double cut, std::vector<int64_t>& scratch) {
    scratch.clear();
    Partition3 p;
    int64_t w = 0;
    std::vector<int64_t> missing;
    for (int64_t i = 0; i < nrows; ++i) {
        int64_t r = rows[i];
        double v = col[r];
        // NaN fails both comparisons and so lands in the missing part.
        if (v <= cut)
            rows[w++] = r;
        else if (v > cut)
            scratch.push_back(r);
        else
            missing.push_back(r);
    }
    p.first = w;
    p.second = static_cast<int64_t>(scratch.size());
    p.rest = static_cast<int64_t>(missing.size());
    std::copy(scratch.begin(), scratch.end(), rows + w);
    std::copy(missing.begin(), missing.end(), rows + w + p.second);
    return p;
}

std::vector<std::string> shell_split(const std::string& s) {
    // shlex in POSIX mode with whitespace_split=True and no comment characters.
    auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    std::vector<std::string> words;
    size_t i = 0, n = s.size();
    while (true) {
        std::string token;
        bool quoted = false;
        // State ' ' lies between words, 'a' inside a word, a quote character inside that quote,
        // and a backslash after an escape. escaped_state holds the state to return to after the
        // escape.
        char state = ' ';
        char escaped_state = 'a';
        bool done = false;
        while (!done) {
            if (i >= n) {
                // Input that ends inside quotes or right after a backslash raises shlex's error
                // messages.
                if (state == '\'' || state == '"') throw ShlexError{"No closing quotation"};
                if (state == '\\') throw ShlexError{"No escaped character"};
                break;
            }
            char c = s[i++];
            if (state == ' ') {
                if (is_ws(c)) {
                    // The quoted flag lets input such as '' produce an empty word instead of being
                    // skipped.
                    if (!token.empty() || quoted) done = true;
                } else if (c == '\\') {
                    escaped_state = 'a';
                    state = '\\';
                } else if (c == '\'' || c == '"') {
                    state = c;
                } else {
                    token += c;
                    state = 'a';
                }
            } else if (state == '\'' || state == '"') {
                quoted = true;
                if (c == state) {
                    state = 'a';
                } else if (c == '\\' && state == '"') {
                    escaped_state = state;
                    state = '\\';
                } else {
                    token += c;
                }
            } else if (state == '\\') {
                // Inside double quotes, a backslash is kept unless it escapes a backslash or the
                // quote. Example: "a\b" gives a\b and "a\"b" gives a"b.
                if ((escaped_state == '\'' || escaped_state == '"') && c != '\\' && c != escaped_state) token += '\\';
                token += c;
                state = escaped_state;
            } else {  // inside a word
                if (is_ws(c)) {
                    state = ' ';
                    if (!token.empty() || quoted) done = true;
                } else if (c == '\'' || c == '"') {
                    state = c;
                } else if (c == '\\') {
                    escaped_state = 'a';
                    state = '\\';
                } else {
                    token += c;
                }
            }
        }
        // An empty, unquoted token can only mean the input is exhausted, so the outer loop ends
        // here.
        if (!quoted && token.empty()) break;
        words.push_back(std::move(token));
    }
    return words;
}

}  // namespace qv::core::eda
