#include "core/tree/exploratory.h"

#include "core/stats/ks2samp.h"
#include "core/tree/builder.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>

namespace qv::core::tree {

namespace {

class ExploratoryGrowth : public Growth {
public:
    ExploratoryGrowth(const std::vector<Feature>& columns, const std::vector<ColumnRole>& roles,
                      const ExploratoryTarget& target, const ExploratoryOptions& options, Orders& orders,
                      const std::vector<std::int64_t>& population)
        : columns_(columns), roles_(roles), target_(target), options_(options), orders_(orders), n_(target.n),
          pop_cum_(population.size()), counts_(population.size()), criterion_(target.codes, target.k, population.data()),
          sorted_(columns.size()) {
        std::int64_t c = 0;
        for (std::size_t i = 0; i < population.size(); ++i) pop_cum_[i] = (c += population[i]);
    }

    void score(Tree& tree, std::int32_t node) override {
        const std::int64_t m = tree.count(node);
        std::fill(counts_.begin(), counts_.end(), 0);
        const std::int64_t* rows = tree.begin(node);
        for (std::int64_t i = 0; i < m; ++i) ++counts_[static_cast<std::size_t>(target_.codes[rows[i]])];
        // cumulative counts of the node against the population's
        std::int64_t c = 0;
        for (auto& v : counts_) v = (c += v);
        const double d = stats::ks_statistic_cumulative(pop_cum_.data(), n_, counts_.data(), m, target_.k);
        tree.score[static_cast<std::size_t>(node)] = stats::ks_2samp_statistic(d, n_, m);
        tree.significance[static_cast<std::size_t>(node)] = pvalue(d, m);
    }

    bool expand(const Tree& tree, std::int32_t node) override {
        return static_cast<double>(tree.count(node)) >= options_.min_samples;
    }
    bool searchable(const Tree& tree, std::int32_t node) override {
        return !(static_cast<double>(tree.count(node)) < options_.min_samples);
    }

    Split search(Tree& tree, std::int32_t node) override {
        const std::int64_t lo = tree.lo[static_cast<std::size_t>(node)], n = tree.count(node);
        for (std::size_t j = 0; j < columns_.size(); ++j) {
            if (roles_[j] != ColumnRole::Continuous) continue;
            const std::int64_t* o = orders_[j].data() + lo;
            std::int64_t m = n;
            const double* v = columns_[j].values;
            while (m > 0 && std::isnan(v[o[m - 1]])) --m;
            sorted_[j] = SortedRows{o, n, m};
        }
        return best_exploratory_split(tree.begin(node), n, columns_, roles_, sorted_, options_.min_samples, criterion_,
                                      scratch_);
    }

    bool stop(const Tree& tree, std::int32_t node, const Split& best) override {
        const double n = static_cast<double>(tree.count(node));
        if (options_.min_samples > 0 && n < options_.min_samples) return true;
        if (options_.max_depth > 0 && tree.depth[static_cast<std::size_t>(node)] >= options_.max_depth) return true;
        if (tree.score[static_cast<std::size_t>(node)] == std::numeric_limits<double>::infinity()) return true;
        return best.score == -std::numeric_limits<double>::infinity();
    }

private:
    // The p-value, remembered by the node's size and statistic (the population is fixed).
    double pvalue(double d, std::int64_t m) {
        std::uint64_t bits;
        std::memcpy(&bits, &d, sizeof bits);
        const Key key{m, bits};
        auto it = memo_.find(key);
        if (it != memo_.end()) return it->second;
        const double p = stats::ks_2samp_pvalue(d, n_, m).pvalue;
        memo_.emplace(key, p);
        return p;
    }

    struct Key {
        std::int64_t m;
        std::uint64_t bits;
        bool operator==(const Key& o) const { return m == o.m && bits == o.bits; }
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const { return std::hash<std::uint64_t>()(k.bits * 31u + static_cast<std::uint64_t>(k.m)); }
    };

    const std::vector<Feature>& columns_;
    const std::vector<ColumnRole>& roles_;
    ExploratoryTarget target_;
    ExploratoryOptions options_;
    Orders& orders_;
    std::int64_t n_;
    std::vector<std::int64_t> pop_cum_, counts_;
    KsCriterion criterion_;
    std::vector<SortedRows> sorted_;
    SplitScratch scratch_;
    std::unordered_map<Key, double, KeyHash> memo_;
};

}  // namespace

Tree grow_exploratory(const std::vector<Feature>& columns, const std::vector<ColumnRole>& roles,
                      const ExploratoryTarget& target, const ExploratoryOptions& options,
                      const std::int64_t* root_rows, std::int64_t nroot) {
    Tree tree;
    const std::int64_t rows = root_rows ? nroot : target.n;
    tree.rows.resize(static_cast<std::size_t>(rows));
    for (std::int64_t i = 0; i < rows; ++i) tree.rows[static_cast<std::size_t>(i)] = root_rows ? root_rows[i] : i;
    tree.add(0, rows, -1);
    Orders orders(columns.size());
    for (std::size_t j = 0; j < columns.size(); ++j)
        if (roles[j] == ColumnRole::Continuous) orders[j] = sorted_rows(columns[j], tree.rows.data(), rows);
    std::vector<std::int64_t> population(static_cast<std::size_t>(target.k), 0);
    for (std::int64_t r = 0; r < target.n; ++r) ++population[static_cast<std::size_t>(target.codes[r])];
    ExploratoryGrowth growth(columns, roles, target, options, orders, population);
    grow(tree, growth, columns, orders, options.build);
    return tree;
}

}  // namespace qv::core::tree
