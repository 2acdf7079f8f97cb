// quelvo_core.decisiontree
#pragma once

#include "support/py.h"

#include <memory>

namespace qv {
void init_decisiontree(py::module_& m);

// Growing many issue trees over the same tables. While a batch lives, the trees grown in its
// thread keep what they prepare of each table and target they read (the columns as doubles,
// category codes, group and outcome flags, the distinct values the configuration is inferred
// from) and every later tree over the same frame and target objects reuses it, so a caller
// that grows one proxy and one correlation tree per feature and a skew tree on one frame
// converts its columns once. Batches nest; nothing of a batch outlives it.
//
//   qv::IssueTreeBatch batch;
//   for (...) trees.append(qv::grow_issue_tree(proxy_cls, x, protected_values, config));
class IssueTreeBatch {
public:
    IssueTreeBatch();
    ~IssueTreeBatch();
    IssueTreeBatch(const IssueTreeBatch&) = delete;
    IssueTreeBatch& operator=(const IssueTreeBatch&) = delete;

    // Records the tree grow_issue_tree(cls, x, y, config) is about to grow (a built-in class
    // only; anything else, or a root that cannot grow natively, is left to the call itself);
    // true when recorded.
    bool plan(py::handle cls, py::handle x, py::handle y, py::handle config);
    // Grows the next recorded trees in the order recorded, together on worker threads with the
    // GIL released: as many as there are workers, more while their memory stays within a
    // budget. Returns how many it took (0: none left). A later grow_issue_tree in this batch
    // with the same class, table, target and configuration takes a grown tree instead of
    // growing it again; the trees are the ones the calls would grow.
    std::size_t grow_planned();
    // The values the grown trees not taken yet will name their children by, as the integer
    // codes an encoder is asked to decode: {column label: [code, ...]}, each code once, in
    // order of first use. Values that are not whole numbers within double precision are left out.
    py::dict split_codes() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Grows one issue tree, as `cls(x, y, **config)` does: `cls` is ProxyIssueDecisionTree,
// CorrelationIssueDecisionTree, SkewIssueDecisionTree or a subclass; `config` a mapping of
// keyword arguments (left unchanged). Returns the root; built-in classes grow in the core engine
// and their nodes below the root are made when first read.
py::object grow_issue_tree(py::handle cls, py::handle x, py::handle y, py::handle config);
}  // namespace qv
