/*
 * Grows the exploratory tree. ExploratoryGrowth plugs into the shared grow loop: it scores each
 * node by the Kolmogorov-Smirnov distance between the node's target histogram and the whole
 * population's, and it finds splits through best_exploratory_split. Each continuous column's row
 * order is sorted once over the root and handed to grow; a node reads its own stretch of that
 * order starting at its lo offset, with missing values trimmed from the end. Nodes of at least
 * PARALLEL_NODE rows spread the column search over a worker pool, and each worker holds its own
 * criterion and scratch. Growth never computes p-values: finish fills them in once the whole tree
 * is grown, and grow_exploratory calls it last.
 */
#include "core/tree/exploratory.h"

#include "core/parallel.h"
#include "core/stats/ks2samp.h"
#include "core/tree/builder.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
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
        // pop_cum_ holds running totals of the population histogram. For example, class counts {3,
        // 5, 2} give {3, 8, 10}; score compares each node's running totals against these.
        std::int64_t c = 0;
        for (std::size_t i = 0; i < population.size(); ++i) pop_cum_[i] = (c += population[i]);
        // Only columns whose role is not Skip are handed to the pool, one task per column.
        for (std::size_t j = 0; j < columns.size(); ++j)
            if (roles[j] != ColumnRole::Skip) searched_.push_back(j);
        // Threads are used only when the table has at least PARALLEL_NODE rows and at least two
        // columns are searched. Otherwise pool_ stays null and every search runs serially on
        // criterion_ and scratch_.
        const int threads = target.n >= PARALLEL_NODE ? worker_threads() : 1;
        if (threads > 1 && searched_.size() > 1) {
            pool_ = std::make_unique<WorkerPool>(threads);
            // working memory sized for the root here, on the calling thread: what a helper
            // thread allocates stays with its arena after it ends
            const auto rows = static_cast<std::size_t>(target.n);
            for (int w = 0; w < pool_->size(); ++w) {
                // Each worker gets its own criterion and scratch because pool tasks run at the
                // same time. Its roles vector is all Skip until a task switches on that task's one
                // column.
                workers_.push_back({KsCriterion(target.codes, target.k, population.data()), SplitScratch{},
                                    std::vector<ColumnRole>(columns.size(), ColumnRole::Skip)});
                workers_.back().scratch.grouped.reserve(rows);
                workers_.back().scratch.values.reserve(rows);
            }
        }
    }

    void score(Tree& tree, std::int32_t node) override {
        const std::int64_t m = tree.count(node);
        // counts_ is reused from node to node, so it is zeroed first. Target codes must lie in 0
        // .. k-1 to index it.
        std::fill(counts_.begin(), counts_.end(), 0);
        const std::int64_t* rows = tree.begin(node);
        for (std::int64_t i = 0; i < m; ++i) ++counts_[static_cast<std::size_t>(target_.codes[rows[i]])];
        // cumulative counts of the node against the population's
        std::int64_t c = 0;
        // The histogram is turned into running totals in place, the form ks_statistic_cumulative
        // takes alongside pop_cum_. For example, node counts {1, 0, 2} become {1, 1, 3}.
        for (auto& v : counts_) v = (c += v);
        const double d = stats::ks_statistic_cumulative(pop_cum_.data(), n_, counts_.data(), m, target_.k);
        // The stored score is what ks_2samp_statistic makes of the raw distance d and both sample
        // sizes. d itself is kept in raw_ for finish.
        tree.score[static_cast<std::size_t>(node)] = stats::ks_2samp_statistic(d, n_, m);
        // growth never reads a p-value: they are all computed at the end
        if (raw_.size() <= static_cast<std::size_t>(node)) {
            raw_.resize(static_cast<std::size_t>(node) + 1, 0.0);
            scored_.resize(raw_.size(), 0);
        }
        raw_[static_cast<std::size_t>(node)] = d;
        scored_[static_cast<std::size_t>(node)] = 1;
    }

    // Every scored node's p-value, each distinct (size, statistic) once, on the pool's threads.
    void finish(Tree& tree) {
        // Nodes with the same row count and a bit-identical statistic share one key, so each
        // distinct p-value is computed only once. key_of maps each scored node to its key's index
        // in keys.
        std::unordered_map<Key, std::size_t, KeyHash> index;
        std::vector<Key> keys;
        std::vector<std::size_t> key_of(raw_.size(), 0);
        for (std::size_t node = 0; node < raw_.size(); ++node) {
            if (!scored_[node]) continue;
            const Key key = key_for(raw_[node], tree.count(static_cast<std::int32_t>(node)));
            auto [at, fresh] = index.try_emplace(key, keys.size());
            if (fresh) keys.push_back(key);
            key_of[node] = at->second;
        }
        std::vector<double> p(keys.size());
        // The statistic is recovered from its stored bit pattern. The worker index is not needed,
        // since each task writes only its own slot of p.
        auto one = [&](std::int64_t k, int) {
            double d;
            std::memcpy(&d, &keys[static_cast<std::size_t>(k)].bits, sizeof d);
            p[static_cast<std::size_t>(k)] = stats::ks_2samp_pvalue(d, n_, keys[static_cast<std::size_t>(k)].m).pvalue;
        };
        if (pool_)
            pool_->run(static_cast<std::int64_t>(keys.size()), one);
        else
            for (std::int64_t k = 0; k < static_cast<std::int64_t>(keys.size()); ++k) one(k, 0);
        // Nodes that were never scored keep whatever significance they already hold.
        for (std::size_t node = 0; node < raw_.size(); ++node) {
            if (scored_[node]) tree.significance[node] = p[key_of[node]];
        }
    }

    bool expand(const Tree& tree, std::int32_t node) override {
        return static_cast<double>(tree.count(node)) >= options_.min_samples;
    }
    bool searchable(const Tree& tree, std::int32_t node) override {
        return !(static_cast<double>(tree.count(node)) < options_.min_samples);
    }

    Split search(Tree& tree, std::int32_t node) override {
        const std::int64_t lo = tree.lo[static_cast<std::size_t>(node)], n = tree.count(node);
        // This builds each continuous column's sorted view for this node. The node's stretch of
        // the column order starts at lo and holds n rows with missing values last, so trimming
        // NaNs from the end leaves m non-missing rows. For example, values 1, 4, NaN, NaN give m =
        // 2.
        for (std::size_t j = 0; j < columns_.size(); ++j) {
            if (roles_[j] != ColumnRole::Continuous) continue;
            const std::int64_t* o = orders_[j].data() + lo;
            std::int64_t m = n;
            const double* v = columns_[j].values;
            while (m > 0 && std::isnan(v[o[m - 1]])) --m;
            sorted_[j] = SortedRows{o, n, m};
        }
        // Small nodes, or a growth with no pool, take the serial search over every column using
        // the shared criterion_ and scratch_.
        if (!pool_ || n < PARALLEL_NODE)
            return best_exploratory_split(tree.begin(node), n, columns_, roles_, sorted_, options_.min_samples, criterion_,
                                          scratch_);
        // a large node: its columns searched side by side, each alone; the first best of the
        // first column that holds the best is the best of the whole search
        std::vector<Split> by_column(searched_.size());
        // Each task switches on only its own column in its worker's roles, searches, then sets
        // that column back to Skip so the worker's next task sees only its own column. sorted_ and
        // the tree are only read here.
        pool_->run(static_cast<std::int64_t>(searched_.size()), [&](std::int64_t k, int w) {
            Worker& me = workers_[static_cast<std::size_t>(w)];
            const std::size_t j = searched_[static_cast<std::size_t>(k)];
            me.roles[j] = roles_[j];
            by_column[static_cast<std::size_t>(k)] = best_exploratory_split(tree.begin(node), n, columns_, me.roles, sorted_,
                                                                            options_.min_samples, me.criterion, me.scratch);
            me.roles[j] = ColumnRole::Skip;
        });
        // Keeping a column only on a strict > over columns in ascending order keeps the earliest
        // of equal scores, just as consider does in the serial search.
        Split best;
        for (const Split& s : by_column)
            if (s.score > best.score) best = s;
        best.searched = true;
        // When no column yields a split, the search reports -infinity, as the serial path does;
        // stop then makes the node a leaf.
        if (best.kind == SplitKind::None) best.score = -std::numeric_limits<double>::infinity();
        return best;
    }

    WorkerPool* pool() override { return pool_.get(); }

    bool stop(const Tree& tree, std::int32_t node, const Split& best) override {
        const double n = static_cast<double>(tree.count(node));
        // The node becomes a leaf when it has too few rows, reaches the depth limit (checked only
        // when max_depth > 0), has an infinite score, or has no split.
        if (options_.min_samples > 0 && n < options_.min_samples) return true;
        if (options_.max_depth > 0 && tree.depth[static_cast<std::size_t>(node)] >= options_.max_depth) return true;
        if (tree.score[static_cast<std::size_t>(node)] == std::numeric_limits<double>::infinity()) return true;
        return best.score == -std::numeric_limits<double>::infinity();
    }

private:

    // The key of a p-value is the node's row count plus the exact bits of its statistic, so only
    // bit-identical statistics are merged.
    struct Key {
        std::int64_t m;
        std::uint64_t bits;
        bool operator==(const Key& o) const { return m == o.m && bits == o.bits; }
    };
    struct KeyHash {
        // Mixes the statistic's bits with the row count into one 64-bit value before applying the
        // standard hash.
        std::size_t operator()(const Key& k) const { return std::hash<std::uint64_t>()(k.bits * 31u + static_cast<std::uint64_t>(k.m)); }
    };
    // The p-value depends on the node's size and statistic only (the population is fixed).
    static Key key_for(double d, std::int64_t m) {
        std::uint64_t bits;
        std::memcpy(&bits, &d, sizeof bits);
        return Key{m, bits};
    }

    // Nodes of at least this many rows are searched on several threads.
    static constexpr std::int64_t PARALLEL_NODE = 2048;
    struct Worker {
        KsCriterion criterion;
        SplitScratch scratch;
        std::vector<ColumnRole> roles;  // the one column it searches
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
    std::vector<double> raw_;  // per node: the statistic before rounding
    std::vector<char> scored_;
    std::vector<std::size_t> searched_;  // the columns with a role
    std::unique_ptr<WorkerPool> pool_;
    std::vector<Worker> workers_;
};

}  // namespace

Tree grow_exploratory(const std::vector<Feature>& columns, const std::vector<ColumnRole>& roles,
                      const ExploratoryTarget& target, const ExploratoryOptions& options,
                      const std::int64_t* root_rows, std::int64_t nroot) {
    Tree tree;
    // With no root_rows the root holds every row 0 .. n-1; otherwise it holds the given rows in
    // the given order.
    const std::int64_t rows = root_rows ? nroot : target.n;
    tree.rows.resize(static_cast<std::size_t>(rows));
    for (std::int64_t i = 0; i < rows; ++i) tree.rows[static_cast<std::size_t>(i)] = root_rows ? root_rows[i] : i;
    tree.add(0, rows, -1);
    Orders orders(columns.size());
    // Row orders are made only for continuous columns, over the root's rows. Categorical columns
    // are grouped by code at each node instead.
    for (std::size_t j = 0; j < columns.size(); ++j)
        if (roles[j] == ColumnRole::Continuous) orders[j] = sorted_rows(columns[j], tree.rows.data(), rows);
    std::vector<std::int64_t> population(static_cast<std::size_t>(target.k), 0);
    // The population histogram counts every row of the table, not only the root's rows, so a tree
    // grown from a subset is still compared with the whole population.
    for (std::int64_t r = 0; r < target.n; ++r) ++population[static_cast<std::size_t>(target.codes[r])];
    ExploratoryGrowth growth(columns, roles, target, options, orders, population);
    grow(tree, growth, columns, orders, options.build);
    // P-values come last, after every node has been scored.
    growth.finish(tree);
    return tree;
}

}  // namespace qv::core::tree
