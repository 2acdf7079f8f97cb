// quelvo_core.decisiontree: the bias-issue trees.
//
// A node keeps the positions of its rows (`_rows`); `mask`, `x_mask` and `y_mask` are made
// when read and cached only while the node grows. Growth runs iteratively over an explicit
// stack of frames, one per node whose children are being made, so the depth of a tree never
// deepens the C or Python stack; hooks are called through normal attribute look-up, in the
// same pre-order a recursive build would call them. The split search sweeps quantile cuts and
// category levels natively when the scorers of the concrete class are the built-in ones, and
// calls the hooks one candidate at a time when a subclass overrides them.
#include "quelvo_core/decisiontree.h"
#include "quelvo_core/tree_input.h"
#include "support/checks.h"
#include "quelvo_core/utils.h"
#include "support/numeric.h"

#include <functional>

#include "core/array_view.h"
#include "core/issue_tree.h"
#include "core/parallel.h"
#include "core/quantile.h"
#include "core/tree/issue.h"
#include "support/classdef.h"
#include "support/modules.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

namespace qv {

namespace {

using core::Moments;

// Starting best score for find_best_split: any real score, 0.0 included, is greater and replaces
// it, while a NaN score never does because NaN > -inf is false, so a search that scores nothing
// returns (-inf, None, []).
constexpr double NEG_INF = -std::numeric_limits<double>::infinity();

// ---------------------------------------------------------------------------------------
// Small Python helpers


py::object rich(py::handle a, py::handle b, int op) {
    // Returns a new reference that the object steals; a failed comparison becomes a C++ exception
    // carrying the Python error. With pandas or NumPy operands the result can be an array rather
    // than a bool, so callers decide how to read it.
    PyObject* r = PyObject_RichCompare(a.ptr(), b.ptr(), op);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// Uses Python truthiness of the comparison result, so NumPy scalars and user score types compare
// by their own > operator.
bool gt(py::handle a, py::handle b) { return truthy(rich(a, b, Py_GT)); }



// Text of an object through the str helper, used to assemble log lines and segment names.
std::string s(py::handle o) { return str(o); }

// Sample counts and cut values are handed to Python as NumPy scalars (np.int64, np.float64), so
// their printed form in names and logs follows NumPy.
py::object int64_scalar(std::int64_t v) { return np().attr("int64")(v); }
py::object float64_scalar(double v) { return np().attr("float64")(v); }

// Gives the same message Python's max() gives over no items; used when a side has no columns left
// to score.
[[noreturn]] void raise_empty_max() { raise_value_error("max() arg is an empty sequence"); }

// Module-level DEBUG logging through the root logger.
struct DebugLog {
    bool on = false;
    DebugLog() {
        py::handle logging = import_cached("logging");
        on = truthy(logging.attr("root").attr("isEnabledFor")(static_cast<int>(LOG_DEBUG)));
    }
    void operator()(const std::string& msg) const {
        if (on) import_cached("logging").attr("debug")(msg);
    }
};

// Gives an int64 C-contiguous array, converting (forcecast) when the input has another dtype or
// layout.
py::array_t<std::int64_t> to_rows(py::handle a) {
    return py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(a);
}

// Copies a row vector into a new NumPy int64 array; an empty vector gives a length-0 array without
// touching memory.
py::array_t<std::int64_t> rows_array(const std::vector<std::int64_t>& v) {
    py::array_t<std::int64_t> a(static_cast<py::ssize_t>(v.size()));
    if (!v.empty()) std::memcpy(a.mutable_data(), v.data(), v.size() * sizeof(std::int64_t));
    return a;
}

// Every entry of `rows` must lie in [0, n); a repeated row only sets the same flag twice. Example:
// n = 5, rows [1, 3] gives [F, T, F, T, F].
py::array_t<bool> bool_mask(std::int64_t n, const std::int64_t* rows, std::int64_t m) {
    // np.zeros: large buffers come zeroed from the system, so only the pages of the rows are touched.
    py::array_t<bool> a = np().attr("zeros")(n, "bool");
    bool* d = a.mutable_data();
    for (std::int64_t i = 0; i < m; ++i) d[rows[i]] = true;
    return a;
}

// A real number that compares with a float column as a double would.
bool as_real(py::handle v, double& out) {
    if (PyFloat_Check(v.ptr())) {
        out = PyFloat_AS_DOUBLE(v.ptr());
        return true;
    }
    if (PyLong_Check(v.ptr())) {
        out = PyLong_AsDouble(v.ptr());
        if (out == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        return true;
    }
    py::handle np_number = attr_cached("numpy", "number");
    py::handle np_bool = attr_cached("numpy", "bool_");
    if (PyObject_IsInstance(v.ptr(), np_number.ptr()) == 1 || PyObject_IsInstance(v.ptr(), np_bool.ptr()) == 1) {
        py::handle complexfloating = attr_cached("numpy", "complexfloating");
        if (PyObject_IsInstance(v.ptr(), complexfloating.ptr()) == 1) return false;
        out = py::cast<double>(py::float_(py::reinterpret_borrow<py::object>(v)));
        return true;
    }
    PyErr_Clear();
    return false;
}

// ---------------------------------------------------------------------------------------
// Whole-table data shared by the nodes of one tree while it grows

struct TreeData {
    py::object x, y;
    std::int64_t n = 0;
    py::list labels;
    // `tried` records that a conversion was attempted, so a column that is not numeric is not
    // retried; `data` stays null then. `holder` keeps the float64 buffer alive while `data` points
    // into it.
    struct Col {
        bool tried = false;
        py::object holder;  // float64 contiguous array or None
        py::object original;  // the column's own values (numeric columns)
        const double* data = nullptr;
    };
    std::vector<Col> cols;
    Col ycol;
    // Dense codes of a numeric column's values over all rows (-1: NaN), for category levels.
    struct Codes {
        bool made = false;
        std::vector<std::int32_t> code;
        std::int32_t count = 0;
    };
    std::vector<Codes> codes;
    // Group membership over all rows: bit 0 privileged, bit 1 unprivileged.
    py::object g_prot, g_priv, g_unpriv, g_holder;
    const std::uint8_t* group = nullptr;
    py::object pos_key, pos_holder;
    const std::uint8_t* positive = nullptr;

    // Only sizes are set here: columns, codes and flags are read when first asked for. Labels are
    // the column labels in position order.
    TreeData(py::object x_, py::object y_) : x(std::move(x_)), y(std::move(y_)) {
        n = py::len(x);
        labels = py::list(x.attr("columns"));
        cols.resize(labels.size());
        codes.resize(labels.size());
    }

    // Codes are cached per column after the first call. The table path is tried first; otherwise
    // values are hashed by bit pattern, with -0.0 folded into 0.0 so both share a code. Example:
    // [3, NaN, 1, 3] gives codes [0, -1, 1, 0] and count 2 on either path. The column must be
    // numeric, since `col(j)` is dereferenced.
    const Codes& codes_of(int j) {
        Codes& c = codes[static_cast<size_t>(j)];
        if (c.made) return c;
        c.made = true;
        const double* d = col(j);
        c.code.resize(static_cast<size_t>(n));
        if (small_whole_codes(d, c)) return c;
        std::unordered_map<std::uint64_t, std::int32_t> seen;
        for (std::int64_t i = 0; i < n; ++i) {
            double v = d[i];
            if (std::isnan(v)) {
                c.code[static_cast<size_t>(i)] = -1;
                continue;
            }
            if (v == 0.0) v = 0.0;  // -0.0 and 0.0 are one value
            std::uint64_t key;
            std::memcpy(&key, &v, sizeof key);
            auto it = seen.find(key);
            if (it == seen.end()) it = seen.emplace(key, c.count++).first;
            c.code[static_cast<size_t>(i)] = it->second;
        }
        return c;
    }

    // codes_of for a column of whole numbers over a short range (or missing values): a table
    // over the range instead of a hash of every value. False, with nothing made, otherwise.
    bool small_whole_codes(const double* d, Codes& c) const {
        double lo = 0, hi = 0;
        bool any = false;
        for (std::int64_t i = 0; i < n; ++i) {
            const double v = d[i];
            if (std::isnan(v)) continue;
            // The negated comparison also rejects infinities, which a plain > test would let
            // through; a fractional value such as 2.5 ends the table path at once.
            if (!(std::fabs(v) < 4503599627370496.0) || v != std::trunc(v)) return false;  // 2**52
            if (!any || v < lo) lo = v;
            if (!any || v > hi) hi = v;
            any = true;
        }
        // The table may have at most max(65536, 2n) slots, which bounds its memory by the column's
        // length. Example: n = 100 accepts a range up to 65535, n = 100000 up to 199999.
        if (any && hi - lo >= static_cast<double>(std::max<std::int64_t>(std::int64_t{1} << 16, 2 * n))) return false;
        std::vector<std::int32_t> slot(any ? static_cast<size_t>(hi - lo) + 1 : 0, -1);
        for (std::int64_t i = 0; i < n; ++i) {
            const double v = d[i];
            if (std::isnan(v)) {
                c.code[static_cast<size_t>(i)] = -1;
                continue;
            }
            // Whole values within the range index the table at v - lo; -0.0 lands in the same slot
            // as 0.0.
            std::int32_t& sl = slot[static_cast<size_t>(v - lo)];
            if (sl < 0) sl = c.count++;
            c.code[static_cast<size_t>(i)] = sl;
        }
        return true;
    }

    int nfeatures() const { return static_cast<int>(cols.size()); }

    // Cache keys: the same object, or equal values of the same type.
    static bool same_key(py::handle a, py::handle b) {
        if (a.is(b)) return true;
        if (Py_TYPE(a.ptr()) != Py_TYPE(b.ptr())) return false;
        int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
        if (r < 0) {
            PyErr_Clear();
            return false;
        }
        return r == 1;
    }

    // Takes column j by position; on success also keeps its own NumPy values (`original`), used to
    // hand back split values with the column's own types. Returns null for columns that cannot be
    // read as float64, and later calls return the cached result either way.
    const double* col(int j) {
        Col& c = cols[static_cast<size_t>(j)];
        if (!c.tried) {
            c.tried = true;
            py::object series = x.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), j)];
            if (auto v = float64_values(series, true)) {
                c.original = series.attr("to_numpy")();
                c.holder = v->holder;
                c.data = v->data;
            }
        }
        return c.data;
    }

    // y is read natively only when it is one-dimensional with one value per table row; otherwise
    // this stays null and the scorers fall back to the library correlation.
    const double* ydata() {
        if (!ycol.tried) {
            ycol.tried = true;
            py::object arr = np().attr("asarray")(y);
            if (arr.attr("ndim").cast<int>() == 1 && py::len(arr) == static_cast<size_t>(n)) {
                if (auto v = float64_values(arr, true)) {
                    ycol.holder = v->holder;
                    ycol.data = v->data;
                }
            }
        }
        return ycol.data;
    }

    // A comparison that yields one truth value instead of one per row is broadcast to n entries.
    // Example: `column == priv` giving a scalar False becomes n zeros. The result is a contiguous
    // uint8 array.
    static py::object bool_array(py::object cmp, std::int64_t n) {
        py::object arr = np().attr("asarray")(cmp, "bool");
        if (arr.attr("ndim").cast<int>() == 0) arr = np().attr("full")(n, arr);
        return np().attr("ascontiguousarray")(arr, "uint8");
    }

    // Group codes for `x[protected] == privileged / unprivileged` over every row.
    const std::uint8_t* groups(py::handle prot, py::handle priv, py::handle unpriv) {
        if (group && same_key(g_prot, prot) && same_key(g_priv, priv) && same_key(g_unpriv, unpriv)) return group;
        py::object column = x[prot];
        py::object p = bool_array(rich(column, priv, Py_EQ), n);
        py::object u = bool_array(rich(column, unpriv, Py_EQ), n);
        py::array_t<std::uint8_t> pa(p), ua(u);
        if (pa.size() != n || ua.size() != n) raise_value_error("protected column does not have one value per row");
        py::array_t<std::uint8_t> g(static_cast<py::ssize_t>(n));
        std::uint8_t* gd = g.mutable_data();
        const std::uint8_t *pd_ = pa.data(), *ud = ua.data();
        for (std::int64_t i = 0; i < n; ++i) gd[i] = static_cast<std::uint8_t>((pd_[i] ? 1 : 0) | (ud[i] ? 2 : 0));
        // The keys are stored only after the codes are built, so a failed comparison leaves the
        // previous cache in force.
        g_prot = py::reinterpret_borrow<py::object>(prot);
        g_priv = py::reinterpret_borrow<py::object>(priv);
        g_unpriv = py::reinterpret_borrow<py::object>(unpriv);
        g_holder = g;
        group = gd;
        return group;
    }

    // `y == positive_class` over every row.
    const std::uint8_t* positives(py::handle pos) {
        if (positive && same_key(pos_key, pos)) return positive;
        py::object p = bool_array(rich(y, pos, Py_EQ), n);
        py::array_t<std::uint8_t> pa(p);
        if (pa.size() != n) raise_value_error("target does not have one value per row");
        pos_key = py::reinterpret_borrow<py::object>(pos);
        pos_holder = pa;
        positive = pa.data();
        return positive;
    }
};

// ---------------------------------------------------------------------------------------
// Growth context

// The non-missing values of a numeric column over a node's rows in ascending order, with the
// position of each among the node's rows. A node's orders are split among its children, so
// each column is sorted once per tree rather than once per node.
struct SortedCol {
    std::vector<double> vals;
    std::vector<std::int32_t> local;
};
// `rows` lets sorted_column tell that an entry belongs to a node with another row count and
// rebuild it.
struct Sorted {
    std::vector<std::unique_ptr<SortedCol>> cols;  // by column position; null when not sorted
    std::int64_t rows = -1;                        // the node's row count
};

// One child to be constructed: symbol is the operator used in its segment name ("<=", ">" or "="),
// value the split value, rows its rows ascending over the table, sorted the sort orders handed
// down from the parent or null.
struct ChildSpec {
    const char* symbol;
    py::object value;
    bool have_rows = false;
    std::vector<std::int64_t> rows;
    std::shared_ptr<Sorted> sorted;
};

// One frame per node whose children are being constructed; `next` indexes the next spec to
// construct. When the frame pops, its node is appended to `parent`'s children, so a parent lists a
// child only after that child's whole subtree exists.
struct Frame {
    py::object node, parent;  // parent None: the node whose growth started the loop
    py::object cls, label, config, x, y, depth, min_samples, max_depth, segment_name;
    int column = -1;
    std::vector<ChildSpec> specs;
    size_t next = 0;
};

// A root whose tree a batch grows ahead of its construction: the engine's setup and rows, and
// what keeps the arrays the setup points into alive until the tree is taken.
struct PlannedTree {
    core::tree::IssueSetup setup;
    std::shared_ptr<const std::vector<std::int64_t>> rows;  // shared by plans over the same rows
    std::shared_ptr<TreeData> data;
    py::object group_holder, positive_holder;
    core::tree::Tree tree;
    bool grown = false, tried = false;
};

// Contexts nest through `prev`, and lookups of table data, distinct values and planned trees
// search outward from the innermost. The pending fields hand a child its rows: make_child sets
// them before calling the class, and base_init recognizes the child by the identity of its mask
// object. `sorted` holds sort orders keyed by node address.
struct GrowthContext {
    GrowthContext* prev = nullptr;
    bool batch = false;  // a batch's context: keeps tables, not node caches
    bool planning = false;  // roots built now only record their setup (a batch's context)
    std::vector<std::unique_ptr<PlannedTree>> planned;
    std::vector<Frame> stack;
    py::object pending_mask;  // the mask object handed to the child being constructed
    std::vector<std::int64_t> pending_rows;
    std::shared_ptr<Sorted> pending_sorted;
    bool pending_taken = false;
    std::unordered_map<PyObject*, std::shared_ptr<Sorted>> sorted;  // nodes being searched
    std::vector<std::shared_ptr<TreeData>> data;
    // Distinct values of a whole column (or of y), for the group / outcome inference that a
    // child repeats when a configured value counts as missing.
    struct Distinct {
        py::object source, key;
        py::list values;
    };
    std::vector<Distinct> distinct;
};

// Per thread, so growth on one thread never sees another thread's contexts.
thread_local GrowthContext* g_ctx = nullptr;

// Pushes a context on construction and restores the previous one on destruction, so scopes must
// end in the reverse order they began.
struct ContextScope {
    GrowthContext ctx;
    explicit ContextScope() {
        ctx.prev = g_ctx;
        g_ctx = &ctx;
    }
    ~ContextScope() { g_ctx = ctx.prev; }
};

// Nodes over the same x and y objects (by identity) share one TreeData found in any enclosing
// context; a new one is registered in the innermost context only. Outside any context each call
// makes a fresh TreeData, so its caches last only for that call.
std::shared_ptr<TreeData> tree_data(py::handle self) {
    py::object x = self.attr("x"), y = self.attr("y");
    for (GrowthContext* c = g_ctx; c; c = c->prev)
        for (auto& d : c->data)
            if (d->x.is(x) && d->y.is(y)) return d;
    auto d = std::make_shared<TreeData>(x, y);
    if (g_ctx) g_ctx->data.push_back(d);
    return d;
}

// The classes and native functions, for override checks.
struct Natives {
    py::object base_cls, quelvo_cls, proxy_cls, corr_cls, skew_cls, base_init;
    py::object build_decision_tree, get_segments, tree_traversal, find_best_split;
    py::object proxy_cat, proxy_cont, proxy_seg;
    py::object corr_cat, corr_cont, corr_seg, corr_diff_abs;
    py::object skew_cat, skew_cont, skew_seg, skew_masked;
    py::object proxy_calc, corr_calc, skew_calc, isleaf, stop_split, is_valid, quelvo_init;
};
// Allocated once and never freed, so its Python references are not released during static
// destruction.
Natives& natives() {
    static Natives* n = new Natives();
    return *n;
}

// Looks the name up on the instance's type, not the instance, so an attribute assigned on the node
// itself does not count as an override.
bool is_native(py::handle self, const char* name, const py::object& fn) {
    py::object cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())));
    py::object found = py::getattr(cls, name, py::none());
    return found.is(fn);
}

// Direct access to the instance dict bypasses the children and mask properties.
py::dict node_dict(py::handle self) { return py::reinterpret_borrow<py::dict>(self.attr("__dict__")); }

// A subclass whose __init__ never reaches the base constructor leaves no rows, and every row-based
// operation then raises this AttributeError.
py::array_t<std::int64_t> node_rows(py::handle self) {
    py::dict d = node_dict(self);
    if (!d.contains("_rows")) raise_attribute_error("node has no rows: the tree constructor did not run");
    return to_rows(d["_rows"]);
}

// Only the cached mask and views go; the rows stay. Called when a node's split search or growth
// ends, so finished nodes do not keep table-sized masks.
void drop_caches(py::handle node) {
    py::dict d = node_dict(node);
    for (const char* k : {"_mask", "_x_mask", "_y_mask"})
        if (d.contains(k)) PyDict_DelItemString(d.ptr(), k);
}

// ---------------------------------------------------------------------------------------
// The rows of a node and selections on them

struct NodeView {
    py::object self;
    std::shared_ptr<TreeData> td;
    py::array_t<std::int64_t> rows_arr;
    const std::int64_t* rows = nullptr;
    std::int64_t m = 0;

    explicit NodeView(py::handle s) : self(py::reinterpret_borrow<py::object>(s)) {
        td = tree_data(self);
        rows_arr = node_rows(self);
        rows = rows_arr.data();
        m = rows_arr.size();
    }

    // Values of column j on the node's rows, as pandas gives them (a Series).
    py::object column(int j) const {
        return td->x.attr("iloc")[py::make_tuple(rows_arr, j)];
    }
};

// The node's rows (positions over all rows) where `x[:, j] <op> v`.
std::vector<std::int64_t> select_rows(const NodeView& nv, int j, int op, py::handle v) {
    std::vector<std::int64_t> out;
    const double* col = nv.td->col(j);
    double d;
    if (col && as_real(v, d)) {
        for (std::int64_t i = 0; i < nv.m; ++i) {
            const double c = col[nv.rows[i]];
            bool keep = op == Py_LE ? c <= d : op == Py_GT ? c > d : c == d;
            if (keep) out.push_back(nv.rows[i]);
        }
        return out;
    }
    py::object cmp = rich(nv.column(j), v, op);
    py::array_t<std::uint8_t> flags(TreeData::bool_array(cmp, nv.m));
    const std::uint8_t* f = flags.data();
    for (std::int64_t i = 0; i < nv.m; ++i)
        if (f[i]) out.push_back(nv.rows[i]);
    return out;
}

// Distinct values of a column over the node's rows, in order of first appearance, with a
// missing value as one level; codes[i] is the level code of node row i (-1: missing).
struct Levels {
    std::vector<std::int32_t> codes;  // per node row
    std::vector<std::int32_t> item_code;  // per item: code, or -1 for a missing value
    std::int32_t ncodes = 0;
    size_t nitems = 0;
    // The values, as pandas' unique() gives them; made on first use for numeric columns.
    py::list items_;
    bool have_items = false;
    std::vector<std::int64_t> first_rows;
    int column = -1;

    // Reads the column's own values at first_rows, in item order, so each item has the type
    // pandas' unique() would give for it; columns kept without their own values are read through
    // iloc.
    const py::list& items(const NodeView& nv) {
        if (!have_items) {
            have_items = true;
            if (!first_rows.empty()) {
                nv.td->col(column);
                py::object original = nv.td->cols[static_cast<size_t>(column)].original;
                py::object vals = original ? py::object(original[rows_array(first_rows)])
                                           : py::object(nv.td->x.attr("iloc")[py::make_tuple(rows_array(first_rows), column)]
                                                            .attr("to_numpy")());
                items_ = py::list(vals);
            }
        }
        return items_;
    }
};

// Numeric columns remap table-wide codes to node codes in first-appearance order; missing rows get
// -1 and one item with item_code -1. Example: node values [5, NaN, 2, 5, NaN] give codes [0, -1,
// 1, 0, -1], item_code [0, -1, 1], ncodes 2, nitems 3. Other columns use pandas unique() and
// factorize(), which list values in the same first-appearance order.
Levels levels_of(const NodeView& nv, int j) {
    Levels lv;
    lv.column = j;
    const double* col = nv.td->col(j);
    if (col) {
        // Node codes in order of first appearance, from the column's codes over all rows.
        const TreeData::Codes& gc = nv.td->codes_of(j);
        lv.codes.resize(static_cast<size_t>(nv.m));
        std::vector<std::int32_t> local(static_cast<size_t>(gc.count), -1);
        bool nan_seen = false;
        for (std::int64_t i = 0; i < nv.m; ++i) {
            const std::int32_t g = gc.code[static_cast<size_t>(nv.rows[i])];
            if (g < 0) {
                lv.codes[static_cast<size_t>(i)] = -1;
                if (!nan_seen) {
                    nan_seen = true;
                    lv.first_rows.push_back(nv.rows[i]);
                    lv.item_code.push_back(-1);
                }
                continue;
            }
            std::int32_t& slot = local[static_cast<size_t>(g)];
            if (slot < 0) {
                slot = lv.ncodes++;
                lv.first_rows.push_back(nv.rows[i]);
                lv.item_code.push_back(slot);
            }
            lv.codes[static_cast<size_t>(i)] = slot;
        }
        lv.nitems = lv.item_code.size();
        return lv;
    }
    lv.have_items = true;
    py::object series = nv.column(j);
    py::object uniq = series.attr("unique")();
    lv.items_ = py::list(uniq);
    py::object fac = pd().attr("factorize")(series);
    py::array_t<std::int64_t> codes = to_rows(fac[py::int_(0)]);
    lv.codes.resize(static_cast<size_t>(nv.m));
    for (std::int64_t i = 0; i < nv.m; ++i) lv.codes[static_cast<size_t>(i)] = static_cast<std::int32_t>(codes.data()[i]);
    py::handle isna = attr_cached("pandas", "isna");
    // unique() lists a missing value as an item, while factorize() gives its rows -1; numbering
    // only the non-missing items keeps item codes equal to factorize's codes.
    for (auto item : lv.items_) {
        if (truthy(isna(item))) lv.item_code.push_back(-1);
        else lv.item_code.push_back(lv.ncodes++);
    }
    lv.nitems = lv.item_code.size();
    return lv;
}

// More than one distinct value in the node (a missing value counting as one).
bool varies(const NodeView& nv, int j) {
    const double* col = nv.td->col(j);
    if (col) {
        bool nan = false, have = false;
        double first = 0;
        for (std::int64_t i = 0; i < nv.m; ++i) {
            const double v = col[nv.rows[i]];
            if (std::isnan(v)) {
                nan = true;
                if (have) return true;
                continue;
            }
            if (!have) {
                have = true;
                first = v;
                if (nan) return true;
            } else if (v != first) {
                return true;
            }
        }
        return false;
    }
    return levels_of(nv, j).nitems > 1;
}

// ---------------------------------------------------------------------------------------
// Correlations of row sets (abscorrcoef / safecorrcoef)

py::object utils_fn(const char* name) { return require_module("quelvo_core.utils").attr(name); }

// The type of the first of `values` that is not a number ("str"), or "" when all are numbers.
std::string first_non_number(py::handle values) {
    py::object arr = np().attr("asarray")(values);
    const std::string kind = py::str(arr.attr("dtype").attr("kind"));
    if (kind.size() == 1 && std::strchr("biufc", kind[0])) return "";
    py::handle number = attr_cached("numbers", "Number");
    for (py::handle v : arr.attr("tolist")())
        if (!is_instance(v, number)) return type_name(v);
    return "";
}

// The library's correlation (abscorrcoef or safecorrcoef) of column j and y over `rows`, for
// values that the core cannot read as numbers. It gives 0.0 for values that are constant over
// the rows, texts too; values it cannot correlate (texts, which NumPy cannot average) fail with
// a TypeError that says which argument holds them.
double library_corr(const char* fn, TreeData& td, int j, const std::int64_t* rows, std::int64_t m) {
    std::vector<std::int64_t> r(rows, rows + m);
    py::array_t<std::int64_t> ra = rows_array(r);
    py::object xv = td.x.attr("iloc")[py::make_tuple(ra, j)].attr("to_numpy")();
    py::object yv = np().attr("asarray")(td.y)[ra];
    try {
        return py::cast<double>(utils_fn(fn)(xv, yv));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
        const std::string column = "column " + repr(td.labels[static_cast<size_t>(j)]) + " of 'x'";
        const std::string in_y = first_non_number(yv), in_x = in_y.empty() ? first_non_number(xv) : "";
        if (!in_y.empty())
            raise_type_error("'y' must hold numbers: the tree correlates it with " + column + ", and it holds " +
                             in_y + " values");
        if (!in_x.empty())
            raise_type_error(column + " must hold numbers: the tree correlates it with 'y', and it holds " + in_x +
                             " values");
        throw;
    }
}

// safecorrcoef of column j and y over `rows` (positions over all rows).
double corr_of(TreeData& td, int j, const std::int64_t* rows, std::int64_t m) {
    const double* xc = td.col(j);
    const double* yc = td.ydata();
    if (xc && yc) return core::safe_corrcoef(xc, yc, rows, m);
    return library_corr("safecorrcoef", td, j, rows, m);
}

// As corr_of, but the absolute value; abscorrcoef supplies the fallback.
double abscorr_of(TreeData& td, int j, const std::int64_t* rows, std::int64_t m) {
    const double* xc = td.col(j);
    const double* yc = td.ydata();
    if (xc && yc) return std::fabs(core::safe_corrcoef(xc, yc, rows, m));
    return library_corr("abscorrcoef", td, j, rows, m);
}

// Position of a label among the columns of x, or -1 when it is not a column label.
int label_position(py::handle x, py::handle label) {
    if (label.is_none()) return -1;
    py::object columns = x.attr("columns");
    if (!truthy(columns.attr("__contains__")(label))) return -1;
    return py::cast<int>(columns.attr("get_loc")(label));
}

// Unlike label_position, the protected label must be a column: get_loc raises otherwise.
int protected_position(py::handle self) {
    py::object x = self.attr("x");
    return py::cast<int>(x.attr("columns").attr("get_loc")(self.attr("protected")));
}

// ---------------------------------------------------------------------------------------
// Base node

void set(py::handle self, const char* name, py::handle v) { py::setattr(self, name, v); }

void begin_growth(py::handle node, GrowthContext& ctx, py::handle parent);
void run_loop(GrowthContext& ctx);

// ---------------------------------------------------------------------------------------
// Native growth: a tree of one of the built-in classes (or a subclass that overrides none of
// their operations) grows in the core engine; its nodes are node ids there, and a node object
// is made when Python first reaches it (through `children`) and then kept.

enum class Kind { PROXY, CORRELATION, SKEW, OTHER };
Kind kind_of(py::handle self);
std::string value_text(py::handle config, py::handle label, py::handle v);

// The engine's tree with, per node id, its segment name and split items, made once in pre-order
// when the root grows; node objects share it through capsules.
struct NativeIssueTree {
    core::tree::Tree tree;
    py::object cls;
    std::vector<py::object> names;  // per node: its segment name
    std::vector<py::object> items;  // per node: its split items (a list)
};

// Leaves report None, split nodes their column position as a Python int.
py::object native_split_column(const NativeIssueTree& nt, std::int32_t id) {
    const core::tree::Split& sp = nt.tree.split[static_cast<size_t>(id)];
    return sp.kind == core::tree::SplitKind::None ? py::object(py::none()) : py::object(py::int_(sp.column));
}

// The node objects of native nodes keep the tree in a capsule under this key.
const char* const NATIVE_KEY = "_native";

// Owned by a capsule; its shared pointer keeps the engine tree alive while any node object of it
// lives.
struct NativeRef {
    std::shared_ptr<NativeIssueTree> tree;
    std::int32_t id;
};

// Returns the reference only while the node's children have not been made; once `children` is in
// the dict the node acts as an ordinary grown node. The capsule is unnamed, which is why the name
// passed is null.
NativeRef* unmade_native(py::handle self) {
    py::dict d = node_dict(self);
    if (d.contains("children") || !d.contains(NATIVE_KEY)) return nullptr;
    py::object cap = d[NATIVE_KEY];
    return static_cast<NativeRef*>(PyCapsule_GetPointer(cap.ptr(), nullptr));
}

// The capsule's destructor deletes the NativeRef, releasing its share of the tree.
py::object native_capsule(std::shared_ptr<NativeIssueTree> tree, std::int32_t id) {
    auto* ref = new NativeRef{std::move(tree), id};
    return py::reinterpret_steal<py::object>(PyCapsule_New(ref, nullptr, [](PyObject* cap) {
        delete static_cast<NativeRef*>(PyCapsule_GetPointer(cap, nullptr));
    }));
}

// The object is made with tp_new and no __init__ call, so no argument checks or growth run; every
// attribute a constructed node has is set by hand. The config dict is copied so siblings never
// share one.
py::object make_native_node(const std::shared_ptr<NativeIssueTree>& nt, std::int32_t id, py::handle parent) {
    PyTypeObject* ct = reinterpret_cast<PyTypeObject*>(nt->cls.ptr());
    PyObject* o = ct->tp_new(ct, py::tuple().ptr(), nullptr);
    if (!o) throw py::error_already_set();
    py::object self = py::reinterpret_steal<py::object>(o);
    py::dict config = py::reinterpret_steal<py::dict>(PyDict_Copy(parent.attr("config").ptr()));
    if (!config) throw py::error_already_set();
    set(self, "config", config);
    for (const char* k : {"continuous", "categorical", "threshold", "score_feature", "protected", "privileged",
                          "unprivileged", "positive_class", "negative_class"})
        set(self, k, config[k]);
    set(self, "x", parent.attr("x"));
    set(self, "y", parent.attr("y"));
    const core::tree::Tree& t = nt->tree;
    // The engine's row range is sorted so the node keeps ascending rows like every other node.
    std::vector<std::int64_t> rows(t.begin(id), t.begin(id) + t.count(id));
    std::sort(rows.begin(), rows.end());
    node_dict(self)["_rows"] = rows_array(rows);
    set(self, "score", py::float_(t.score[static_cast<size_t>(id)]));
    set(self, "split_column", native_split_column(*nt, id));
    set(self, "split_items", nt->items[static_cast<size_t>(id)]);
    set(self, "depth", py::object(parent.attr("depth")) + py::int_(1));
    set(self, "min_samples", parent.attr("min_samples"));
    set(self, "max_depth", parent.attr("max_depth"));
    set(self, "number_of_samples", int64_scalar(t.count(id)));
    set(self, "number_of_features", parent.attr("number_of_features"));
    set(self, "segment_name", nt->names[static_cast<size_t>(id)]);
    // Each node holds its own id, so its children can in turn be made on first access.
    node_dict(self)[NATIVE_KEY] = native_capsule(nt, id);
    return self;
}

// A stored children list is returned as is. An unmade native node makes all its children once and
// stores them, so later reads return the same objects. Any other node without children raises the
// AttributeError Python would.
py::object children_get(py::object self) {
    py::dict d = node_dict(self);
    if (d.contains("children")) return d["children"];
    NativeRef* ref = unmade_native(self);
    if (!ref) raise_attribute_error("'" + s(py::type::of(self).attr("__name__")) + "' object has no attribute 'children'");
    std::shared_ptr<NativeIssueTree> nt = ref->tree;
    const std::int32_t id = ref->id;
    py::list children;
    const std::int32_t first = nt->tree.first_child[static_cast<size_t>(id)];
    for (std::int32_t k = 0; k < nt->tree.nchildren[static_cast<size_t>(id)]; ++k)
        children.append(make_native_node(nt, first + k, self));
    d["children"] = children;
    return children;
}

void children_set(py::object self, py::object value) { node_dict(self)["children"] = value; }

// Only an exact int (not bool or a subclass) that fits in long long; a larger int sets the
// overflow flag without raising.
bool exact_int(py::handle v) {
    if (!PyLong_CheckExact(v.ptr())) return false;
    int overflow = 0;
    PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    return overflow == 0;
}

// Whether the root may grow in the core engine: a built-in kind without overrides, numeric
// columns and target, plain numeric limits, no DEBUG logging.
bool native_issue_allowed(py::handle self, Kind kind, Bound& a, const TreeData& td) {
    if (kind == Kind::OTHER) return false;
    Natives& nt = natives();
    const bool hooks = is_native(self, "build_decision_tree", nt.build_decision_tree) &&
                       is_native(self, "find_best_split", nt.find_best_split) && is_native(self, "isleaf", nt.isleaf) &&
                       is_native(self, "stop_split", nt.stop_split) && is_native(self, "__init__", nt.quelvo_init);
    if (!hooks) return false;
    switch (kind) {
        case Kind::PROXY:
            if (!(is_native(self, "calculate_score", nt.proxy_calc) && is_native(self, "score_split_categorical", nt.proxy_cat) &&
                  is_native(self, "score_split_continuous", nt.proxy_cont)))
                return false;
            break;
        case Kind::CORRELATION:
            if (!(is_native(self, "calculate_score", nt.corr_calc) && is_native(self, "score_split_categorical", nt.corr_cat) &&
                  is_native(self, "score_split_continuous", nt.corr_cont) && is_native(self, "corr_diff_abs", nt.corr_diff_abs)))
                return false;
            break;
        default:
            if (!(is_native(self, "calculate_score", nt.skew_calc) && is_native(self, "score_split_categorical", nt.skew_cat) &&
                  is_native(self, "score_split_continuous", nt.skew_cont) && is_native(self, "score_segment", nt.skew_seg) &&
                  is_native(self, "_score_masked_segment", nt.skew_masked)))
                return false;
    }
    PyTypeObject* ct = Py_TYPE(self.ptr());
    if (Py_TYPE(reinterpret_cast<PyObject*>(ct))->tp_call != PyType_Type.tp_call || ct->tp_new != PyBaseObject_Type.tp_new)
        return false;
    if (!truthy(a["build"]) || DebugLog().on) return false;
    if (!exact_int(a["depth"]) || !exact_int(a["min_samples"]) || !exact_int(a["max_depth"])) return false;
    py::object thr = self.attr("threshold");
    if (!PyFloat_CheckExact(thr.ptr()) && !exact_int(thr)) return false;
    py::object seg = a["segment_name"];
    if (!PyUnicode_Check(seg.ptr()) || PyUnicode_GetLength(seg.ptr()) != 0) return false;
    return td.n > 0;
}

// ---------------------------------------------------------------------------------------
// Trees grown ahead: a batch may record the roots it is about to build, grow all their trees
// at once on worker threads, and hand each to the root built later with the same setup.

void plan_tree(GrowthContext& ctx, core::tree::IssueSetup setup, TreeData& td, const std::int64_t* rows, std::int64_t m) {
    auto p = std::make_unique<PlannedTree>();
    for (GrowthContext* c = &ctx; c && !p->data; c = c->prev)
        for (auto& d : c->data)
            if (d.get() == &td) p->data = d;
    if (!p->data) return;  // a table the batch does not keep: the root grows when built
    p->setup = std::move(setup);
    for (auto it = ctx.planned.rbegin(); it != ctx.planned.rend() && !p->rows; ++it)
        if (*it && std::equal((*it)->rows->begin(), (*it)->rows->end(), rows, rows + m)) p->rows = (*it)->rows;
    if (!p->rows) p->rows = std::make_shared<const std::vector<std::int64_t>>(rows, rows + m);
    p->group_holder = td.g_holder;
    p->positive_holder = td.pos_holder;
    ctx.planned.push_back(std::move(p));
}

// Column arrays are compared by address, not content.
bool same_feature(const core::tree::Feature& a, const core::tree::Feature& b) {
    return a.size == b.size && a.values == b.values && a.codes == b.codes && a.ncodes == b.ncodes;
}

// The same inputs, so the same tree: the arrays are compared by address (a planned tree keeps
// them alive, so an address is not reused for other data while it waits).
bool same_setup(const core::tree::IssueSetup& a, const core::tree::IssueSetup& b) {
    return a.kind == b.kind && a.y == b.y && a.group == b.group && a.positive == b.positive &&
           a.score_column == b.score_column && a.protected_column == b.protected_column &&
           std::memcmp(&a.threshold, &b.threshold, sizeof a.threshold) == 0 &&
           std::memcmp(&a.min_samples, &b.min_samples, sizeof a.min_samples) == 0 && a.max_depth == b.max_depth &&
           a.build == b.build && a.roles == b.roles &&
           std::equal(a.columns.begin(), a.columns.end(), b.columns.begin(), b.columns.end(), same_feature);
}

// The first grown plan, innermost context outward, with the same setup and rows gives its tree by
// move and is dropped, so each planned tree serves one root and its memory is freed then. A plan
// not grown is passed over, and the caller grows the tree itself.
bool take_planned(const core::tree::IssueSetup& setup, const std::int64_t* rows, std::int64_t m, core::tree::Tree& out) {
    for (GrowthContext* c = g_ctx; c; c = c->prev)
        for (auto& p : c->planned)
            if (p && p->grown && same_setup(p->setup, setup) && std::equal(p->rows->begin(), p->rows->end(), rows, rows + m)) {
                out = std::move(p->tree);
                p.reset();
                return true;
            }
    return false;
}

// What growing a tree over `rows` rows holds in memory while it grows and keeps until it is
// taken, about: the rows, a sort order per continuous column, node arrays.
std::int64_t growth_bytes(const PlannedTree& p) {
    std::int64_t orders = 0;
    for (auto role : p.setup.roles) orders += role == core::tree::ColumnRole::Continuous;
    return static_cast<std::int64_t>(p.rows->size()) * static_cast<std::int64_t>(sizeof(std::int64_t)) * (orders + 3);
}

// Grows the next planned trees not tried yet, in plan order, on worker threads with the GIL
// released when the work is large: as many as the workers take at once, more while their memory
// stays within a budget. A tree whose growth fails stays ungrown: its root grows (and fails) when
// built. Returns how many plans it tried.
std::size_t grow_planned(GrowthContext& ctx) {
    constexpr std::int64_t BUDGET = std::int64_t{1} << 30;
    std::size_t untried = 0;
    for (auto& p : ctx.planned) untried += p && !p->tried;
    const std::size_t workers = core::worker_count(untried);
    std::vector<PlannedTree*> todo;
    std::int64_t work = 0, bytes = 0;
    for (auto& p : ctx.planned) {
        if (!p || p->tried) continue;
        if (todo.size() >= workers && bytes + growth_bytes(*p) > BUDGET) break;
        p->tried = true;
        todo.push_back(p.get());
        work += static_cast<std::int64_t>(p->rows->size()) * static_cast<std::int64_t>(p->setup.columns.size());
        bytes += growth_bytes(*p);
    }
    if (todo.empty()) return 0;
    // Touches no Python objects, as it may run with the GIL released; a plan is marked grown only
    // when grow_issue returns.
    auto job = [&](std::size_t i) {
        PlannedTree& p = *todo[i];
        p.tree = core::tree::grow_issue(p.setup, p.rows->data(), static_cast<std::int64_t>(p.rows->size()));
        p.grown = true;
    };
    // Small rounds run on one worker with the GIL held; the work measure sums rows times columns
    // over the round.
    try {
        if (work >= core::GIL_RELEASE_THRESHOLD) {
            py::gil_scoped_release release;
            core::run_jobs(todo.size(), core::worker_count(todo.size()), job);
        } else {
            core::run_jobs(todo.size(), 1, job);
        }
    } catch (const std::exception&) {
        // left to the roots concerned
    }
    return todo.size();
}

// The core engine's setup of a root; false when a column or the target is not numeric (the
// node then grows through its operations).
bool issue_setup(py::handle self, Kind kind, Bound& a, TreeData& td, core::tree::IssueSetup& setup) {
    const int nfeat = td.nfeatures();
    setup.kind = kind == Kind::PROXY ? core::tree::IssueKind::Proxy
                                     : (kind == Kind::CORRELATION ? core::tree::IssueKind::Correlation : core::tree::IssueKind::Skew);
    for (int j = 0; j < nfeat; ++j)
        if (!td.col(j)) return false;
    if (kind != Kind::SKEW) {
        setup.y = td.ydata();
        if (!setup.y) return false;
        setup.score_column = label_position(td.x, self.attr("score_feature"));
        // without a score column a side is scored over the other columns: leave the empty
        // maximum's error to the operations
        if (setup.score_column < 0 && nfeat < (kind == Kind::CORRELATION ? 3 : 2)) return false;
    }
    if (kind == Kind::CORRELATION) setup.protected_column = protected_position(self);
    if (kind != Kind::PROXY)
        setup.group = td.groups(self.attr("protected"), self.attr("privileged"), self.attr("unprivileged"));
    if (kind == Kind::SKEW) setup.positive = td.positives(self.attr("positive_class"));
    py::object categorical = self.attr("categorical"), continuous = self.attr("continuous");
    py::object protected_ = self.attr("protected"), score_feature = self.attr("score_feature");
    setup.columns.resize(static_cast<size_t>(nfeat));
    setup.roles.assign(static_cast<size_t>(nfeat), core::tree::ColumnRole::Skip);
    for (int j = 0; j < nfeat; ++j) {
        core::tree::Feature& c = setup.columns[static_cast<size_t>(j)];
        c.size = td.n;
        c.values = td.col(j);
        py::object label = td.labels[static_cast<size_t>(j)];
        const bool excluded = equal(label, protected_) || equal(label, score_feature);
        if (contains(categorical, label)) {
            if (excluded) continue;
            const TreeData::Codes& codes = td.codes_of(j);
            c.codes = codes.code.data();
            c.ncodes = codes.count;
            setup.roles[static_cast<size_t>(j)] = core::tree::ColumnRole::Categorical;
        } else if (contains(continuous, label) && !excluded) {
            setup.roles[static_cast<size_t>(j)] = core::tree::ColumnRole::Continuous;
        }
    }
    // Limits are converted here; native_issue_allowed has already checked they are exact ints and
    // the threshold an exact int or float.
    setup.threshold = py::cast<double>(py::float_(self.attr("threshold")));
    setup.min_samples = static_cast<double>(py::cast<long long>(a["min_samples"]));
    setup.max_depth = py::cast<long long>(a["max_depth"]);
    setup.build = true;
    return true;
}

// Grows the root natively (or takes the tree its batch grew ahead for the same setup); false
// when a column or the target is not numeric (the node then grows through its operations).
bool grow_issue_native(py::handle self, Kind kind, Bound& a, TreeData& td, const std::int64_t* rows, std::int64_t m) {
    core::tree::IssueSetup setup;
    if (!issue_setup(self, kind, a, td, setup)) return false;
    if (g_ctx && g_ctx->planning) {
        plan_tree(*g_ctx, std::move(setup), td, rows, m);
        return true;
    }
    auto nt = std::make_shared<NativeIssueTree>();
    nt->cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())));
    if (!take_planned(setup, rows, m, nt->tree)) {
        auto run = [&] { nt->tree = core::tree::grow_issue(setup, rows, m); };
        if (m * td.nfeatures() >= core::GIL_RELEASE_THRESHOLD) {
            py::gil_scoped_release release;
            run();
        } else {
            run();
        }
    }
    // split items and names, in pre-order (as the children are made, so encoders are asked in
    // the same order)
    const core::tree::Tree& t = nt->tree;
    nt->names.resize(static_cast<size_t>(t.size()));
    nt->items.resize(static_cast<size_t>(t.size()));
    py::object config = self.attr("config");
    // Children are pushed in reverse so they pop in order; nodes are visited in the same pre-order
    // as a recursive build.
    std::vector<std::int32_t> stack{0};
    nt->names[0] = py::str("");
    while (!stack.empty()) {
        const std::int32_t id = stack.back();
        stack.pop_back();
        const core::tree::Split& sp = t.split[static_cast<size_t>(id)];
        py::list items;
        // A cut carries its value as one float64 item; a levels split carries the column's own
        // values at the first row of each level, the same items levels_of would give.
        if (sp.kind == core::tree::SplitKind::Cut) {
            items.append(float64_scalar(sp.value));
        } else if (sp.kind == core::tree::SplitKind::Levels) {
            std::vector<std::int64_t> first(t.level_rows.begin() + sp.level_begin,
                                            t.level_rows.begin() + sp.level_begin + sp.level_count);
            td.col(sp.column);
            items = py::list(td.cols[static_cast<size_t>(sp.column)].original[rows_array(first)]);
        }
        nt->items[static_cast<size_t>(id)] = items;
        const std::int32_t nch = t.nchildren[static_cast<size_t>(id)];
        if (nch == 0) continue;
        py::object label = td.labels[static_cast<size_t>(sp.column)];
        const std::string parent = s(nt->names[static_cast<size_t>(id)]);
        for (std::int32_t k = 0; k < nch; ++k) {
            const bool cut = sp.kind == core::tree::SplitKind::Cut;
            py::object v = cut ? items[0] : items[static_cast<size_t>(k)];
            // Child k of a cut is "<=" for k = 0 and ">" otherwise, both with the one cut value; a
            // levels child uses its own item. Example: root split on 'age' at 30.0 names its
            // children "'age' <= 30.0" and "'age' > 30.0".
            const std::string cond = "'" + s(label) + "' " + (cut ? (k == 0 ? "<=" : ">") : "=") + " " + value_text(config, label, v);
            nt->names[static_cast<size_t>(t.first_child[static_cast<size_t>(id)] + k)] =
                py::str(parent.empty() ? cond : parent + " and " + cond);
        }
        for (std::int32_t k = nch; k-- > 0;) stack.push_back(t.first_child[static_cast<size_t>(id)] + k);
    }
    set(self, "score", py::float_(t.score[0]));
    set(self, "split_column", native_split_column(*nt, 0));
    set(self, "split_items", nt->items[0]);
    // Removing `children` makes the root an unmade native node, so children_get builds its
    // children on first access.
    py::dict d = node_dict(self);
    if (d.contains("children")) PyDict_DelItemString(d.ptr(), "children");
    d[NATIVE_KEY] = native_capsule(nt, 0);
    return true;
}

// Whether the node is made by the caller (not a child that growth makes): only its arguments are checked.
bool made_by_caller(Bound& a) { return !(g_ctx && g_ctx->pending_mask && a["mask"].is(g_ctx->pending_mask)); }

// Rows come from one of three sources: the rows growth handed over, all rows for an empty mask, or
// the positions of a boolean mask that must have one entry per table row. A root of a built-in
// kind may then grow natively and return at once; otherwise the score is computed and, when build
// is true, the node grows.
py::object base_init(Bound& a) {
    py::object self = a["self"];
    py::object x = a["x"], y = a["y"];
    if (made_by_caller(a)) check_node_args(a);
    set(self, "x", x);
    set(self, "y", y);
    const std::int64_t n = py::cast<std::int64_t>(x.attr("shape")[py::int_(0)]);
    py::array_t<std::int64_t> rows;
    bool pending = false;
    py::object mask = a["mask"];
    // Only the first constructor that sees the handed mask takes the rows; any later one reads the
    // mask as a caller's mask.
    if (g_ctx && !g_ctx->pending_taken && g_ctx->pending_mask && mask.is(g_ctx->pending_mask)) {
        pending = true;
        g_ctx->pending_taken = true;
        rows = rows_array(g_ctx->pending_rows);
        // Sort orders are keyed by the node's address; when none were handed down, an old entry at
        // that address is removed.
        if (g_ctx->pending_sorted) g_ctx->sorted[self.ptr()] = std::move(g_ctx->pending_sorted);
        else g_ctx->sorted.erase(self.ptr());
    } else if (py::len(mask) == 0) {
        rows = np().attr("arange")(n, py::arg("dtype") = "int64");
    } else {
        py::object m = np().attr("array")(mask, py::arg("dtype") = "bool");
        if (m.attr("ndim").cast<int>() != 1 || py::len(m) != static_cast<size_t>(n))
            raise(PyExc_IndexError, "Boolean index has wrong length: " + std::to_string(py::len(m)) + " instead of " +
                                        std::to_string(n));
        rows = to_rows(np().attr("flatnonzero")(m));
    }
    if (!pending)  // an entry left by an object that lived at this address before
        for (GrowthContext* c = g_ctx; c; c = c->prev) c->sorted.erase(self.ptr());
    node_dict(self)["_rows"] = rows;
    set(self, "children", py::list());
    set(self, "score", py::float_(std::nan("")));
    set(self, "split_column", py::none());
    set(self, "split_items", py::list());
    set(self, "depth", a["depth"]);
    set(self, "min_samples", a["min_samples"]);
    set(self, "max_depth", a["max_depth"]);
    set(self, "number_of_samples", int64_scalar(rows.size()));
    set(self, "number_of_features", py::int_(py::len(x.attr("columns"))));
    py::object segment_name = a["segment_name"];
    set(self, "segment_name", segment_name);
    // Native growth is tried for roots only; a node made by growth never reaches it.
    if (!pending) {
        const Kind kind = kind_of(self);
        if (kind != Kind::OTHER) {
            auto td = tree_data(self);
            if (rows.size() > 0 && native_issue_allowed(self, kind, a, *td) && grow_issue_native(self, kind, a, *td, rows.data(), rows.size()))
                return py::none();
        }
        if (g_ctx && g_ctx->planning) return py::none();  // a root planned ahead grows when built
    }
    set(self, "score", self.attr("calculate_score")());
    if (truthy(a["build"])) {
        DebugLog log;
        if (log.on) {
            if (!equal(segment_name, py::str("")))
                log("Expanding node for " + s(segment_name) + " with " + s(self.attr("number_of_samples")) +
                    " samples and score = " + s(self.attr("score")));
            else
                log("Expanding root with " + s(self.attr("number_of_samples")) + " samples and score = " +
                    s(self.attr("score")));
        }
        // A child of a class with the built-in build_decision_tree is pushed onto the running loop
        // as a frame instead of starting a loop of its own, so tree depth never adds stack depth;
        // make_child then sets the frame's parent.
        if (pending && is_native(self, "build_decision_tree", natives().build_decision_tree)) {
            begin_growth(self, *g_ctx, py::none());  // the loop that made this node grows it
        } else {
            self.attr("build_decision_tree")();
        }
    }
    return py::none();
}

// Truth of find_best_split's triple, unpacked as Python would.
void unpack3(py::handle res, py::object& a, py::object& b, py::object& c) {
    py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(res.ptr()));
    if (!it) throw py::error_already_set();
    py::object vals[3];
    int got = 0;
    for (;; ++got) {
        PyObject* item = PyIter_Next(it.ptr());
        if (!item) {
            if (PyErr_Occurred()) throw py::error_already_set();
            break;
        }
        if (got >= 3) {
            Py_DECREF(item);
            raise_value_error("too many values to unpack (expected 3)");
        }
        vals[got] = py::reinterpret_steal<py::object>(item);
    }
    if (got < 3) raise_value_error("not enough values to unpack (expected 3, got " + std::to_string(got) + ")");
    a = vals[0];
    b = vals[1];
    c = vals[2];
}

// Floats are tested directly, other reals as doubles (so -0.0 counts as zero, NaN does not), and
// any other type through Python == with 0.0.
bool is_zero(py::handle score) {
    double d;
    if (PyFloat_Check(score.ptr())) return PyFloat_AS_DOUBLE(score.ptr()) == 0.0;
    if (as_real(score, d)) return d == 0.0;
    return equal(score, py::float_(0.0));
}

// Splits a node's sort orders among its children (rows of different children are disjoint).
void derive_sorted(GrowthContext& ctx, py::handle node, std::vector<ChildSpec>& specs) {
    auto it = ctx.sorted.find(node.ptr());
    if (it == ctx.sorted.end() || !it->second) return;
    Sorted& parent = *it->second;
    auto rows_arr = node_rows(node);
    const std::int64_t* rows = rows_arr.data();
    const std::int64_t m = rows_arr.size();
    std::vector<std::int32_t> cid(static_cast<size_t>(m), -1), pos(static_cast<size_t>(m), 0);
    for (size_t c = 0; c < specs.size(); ++c) {
        const auto& cr = specs[c].rows;
        std::int64_t i = 0;
        for (size_t k = 0; k < cr.size(); ++k) {
            while (i < m && rows[i] < cr[k]) ++i;
            if (i >= m || rows[i] != cr[k]) return;  // not a subset: children sort for themselves
            if (cid[static_cast<size_t>(i)] >= 0) return;  // overlapping children
            cid[static_cast<size_t>(i)] = static_cast<std::int32_t>(c);
            pos[static_cast<size_t>(i)] = static_cast<std::int32_t>(k);
        }
    }
    // Reached only after every child proved a disjoint subset; an early return leaves all specs
    // without orders.
    for (auto& sp : specs) {
        sp.sorted = std::make_shared<Sorted>();
        sp.sorted->cols.resize(parent.cols.size());
        sp.sorted->rows = static_cast<std::int64_t>(sp.rows.size());
    }
    for (size_t j = 0; j < parent.cols.size(); ++j) {
        if (!parent.cols[j]) continue;
        for (auto& sp : specs) sp.sorted->cols[j] = std::make_unique<SortedCol>();
        const SortedCol& pc = *parent.cols[j];
        for (size_t k = 0; k < pc.vals.size(); ++k) {
            const std::int32_t i = pc.local[k];
            const std::int32_t c = cid[static_cast<size_t>(i)];
            if (c < 0) continue;
            SortedCol& dst = *specs[static_cast<size_t>(c)].sorted->cols[j];
            dst.vals.push_back(pc.vals[k]);
            dst.local.push_back(pos[static_cast<size_t>(i)]);
        }
    }
}

void begin_growth_impl(py::handle node_h, GrowthContext& ctx, py::handle parent);

// The guard removes the node's own sort orders on every exit, a throw included; once derive_sorted
// has run, only the children's copies are still needed.
void begin_growth(py::handle node_h, GrowthContext& ctx, py::handle parent) {
    struct Erase {
        GrowthContext& ctx;
        PyObject* key;
        ~Erase() { ctx.sorted.erase(key); }
    } erase{ctx, node_h.ptr()};
    begin_growth_impl(node_h, ctx, parent);
}

// Hooks run in recursive-build order: isleaf, then find_best_split, then stop_split. Children is
// reset to an empty list first, so a node that stops has no children. Caches built during the
// split search are dropped before any child exists.
void begin_growth_impl(py::handle node_h, GrowthContext& ctx, py::handle parent) {
    py::object node = py::reinterpret_borrow<py::object>(node_h);
    set(node, "children", py::list());
    if (truthy(node.attr("isleaf")())) return;
    py::object score, column, items;
    unpack3(node.attr("find_best_split")(), score, column, items);
    set(node, "split_column", column);
    set(node, "split_items", items);
    py::object x = node.attr("x");
    DebugLog log;
    if (log.on) {
        std::string label = column.is_none() ? "None" : s(x.attr("columns")[column]);
        log("Best split is for feature " + label + " for values " + s(items) + " with score " + s(score));
    }
    drop_caches(node);
    if (truthy(node.attr("stop_split")()) || is_zero(score)) return;
    if (column.is_none()) return;
    py::list values(items);
    if (values.empty()) return;
    Frame f;
    f.node = node;
    f.parent = py::reinterpret_borrow<py::object>(parent);
    f.cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(node.ptr())));
    f.column = py::cast<int>(column);
    f.label = x.attr("columns")[column];
    f.config = node.attr("config");
    f.x = x;
    f.y = node.attr("y");
    f.depth = node.attr("depth");
    f.min_samples = node.attr("min_samples");
    f.max_depth = node.attr("max_depth");
    f.segment_name = node.attr("segment_name");
    // One item means a binary cut, rows <= the value going to the first child and rows > it to the
    // second.
    if (values.size() == 1) {
        NodeView nv(node);
        ChildSpec le{"<=", values[0], true, select_rows(nv, f.column, Py_LE, values[0]), nullptr};
        ChildSpec gt_{">", values[0], true, select_rows(nv, f.column, Py_GT, values[0]), nullptr};
        // A cut that leaves one side empty would hand all rows to the other child, which would
        // find the same cut again: such a split makes no children.
        if (le.rows.empty() || gt_.rows.empty()) return;
        f.specs.push_back(std::move(le));
        f.specs.push_back(std::move(gt_));
    } else {
        NodeView nv(node);
        for (auto v : values)
            f.specs.push_back(ChildSpec{"=", py::reinterpret_borrow<py::object>(v), true, {}, nullptr});
        // One pass over the rows for numeric columns and distinct numeric values; any other
        // case compares value by value.
        const double* col = nv.td->col(f.column);
        std::unordered_map<std::uint64_t, size_t> child_of;
        bool one_pass = col != nullptr;
        for (size_t c = 0; one_pass && c < f.specs.size(); ++c) {
            double d;
            if (!as_real(f.specs[c].value, d)) {
                one_pass = false;
                break;
            }
            // A NaN item equals no row; its child is still constructed, with no rows.
            if (std::isnan(d)) continue;  // equals no row
            if (d == 0.0) d = 0.0;
            std::uint64_t key;
            std::memcpy(&key, &d, sizeof key);
            // Two items of equal value make the one-pass lookup ambiguous, so value-by-value
            // selection is used, which gives both children the same rows.
            if (!child_of.emplace(key, c).second) one_pass = false;  // repeated value
        }
        if (one_pass) {
            for (std::int64_t i = 0; i < nv.m; ++i) {
                double d = col[nv.rows[i]];
                if (std::isnan(d)) continue;
                if (d == 0.0) d = 0.0;
                std::uint64_t key;
                std::memcpy(&key, &d, sizeof key);
                auto it = child_of.find(key);
                if (it != child_of.end()) f.specs[it->second].rows.push_back(nv.rows[i]);
            }
        } else {
            for (auto& sp : f.specs) sp.rows = select_rows(nv, f.column, Py_EQ, sp.value);
        }
        // a list that leaves every row to one child makes no children: that child would find the
        // same split again
        for (const auto& sp : f.specs)
            if (static_cast<std::int64_t>(sp.rows.size()) == nv.m) return;
    }
    // Children are constructed later, one per turn of run_loop.
    derive_sorted(ctx, node, f.specs);
    ctx.stack.push_back(std::move(f));
}

// A non-empty "encoders" entry that holds the label turns the value into an int and decodes it
// with the encoder's inverse_transform. Example: value 2.0 for an encoded column gives
// inverse_transform([2])[0]. Any other value prints as str(v).
std::string value_text(py::handle config, py::handle label, py::handle v) {
    py::str key("encoders");
    if (contains(config, key)) {
        py::object enc = config[key];
        if (truthy(enc) && contains(enc, label)) {
            py::object code = builtins().attr("int")(v);
            py::list one;
            one.append(code);
            return s(enc[label].attr("inverse_transform")(one)[py::int_(0)]);
        }
    }
    return s(v);
}

// Builds the next child of frame fi: its segment name, its mask over the table, and keyword
// arguments with the node's config merged in; a config key that repeats a fixed keyword raises the
// TypeError Python would. The child grows only when its row count reaches min_samples. Example:
// min_samples 10 and 9 rows give build=False, so the child is scored but never split.
void make_child(GrowthContext& ctx, size_t fi) {
    ChildSpec spec = std::move(ctx.stack[fi].specs[ctx.stack[fi].next]);
    ctx.stack[fi].next++;
    // Copy what is needed: the frame vector may grow while the child is constructed.
    py::object node = ctx.stack[fi].node, cls = ctx.stack[fi].cls, label = ctx.stack[fi].label;
    py::object config = ctx.stack[fi].config, x = ctx.stack[fi].x, y = ctx.stack[fi].y;
    py::object min_samples = ctx.stack[fi].min_samples;
    const int column = ctx.stack[fi].column;
    std::string vtext = value_text(config, label, spec.value);
    if (!spec.have_rows) {
        NodeView nv(node);
        spec.rows = select_rows(nv, column, Py_EQ, spec.value);
    }
    std::string cond = "'" + s(label) + "' " + spec.symbol + " " + vtext;
    py::object parent_name = ctx.stack[fi].segment_name;
    std::string name = equal(parent_name, py::str("")) ? cond : s(parent_name) + " and " + cond;
    DebugLog log;
    log("Creating split " + name);
    const std::int64_t n = py::len(x);
    // Compared in Python, so min_samples of any numeric type works.
    const bool expand = truthy(rich(int64_scalar(static_cast<std::int64_t>(spec.rows.size())), min_samples, Py_GE));
    py::array_t<bool> mask = bool_mask(n, spec.rows.data(), static_cast<std::int64_t>(spec.rows.size()));

    py::dict kw;
    kw["x"] = x;
    kw["y"] = y;
    kw["mask"] = mask;
    kw["depth"] = ctx.stack[fi].depth + py::int_(1);
    kw["min_samples"] = min_samples;
    kw["max_depth"] = ctx.stack[fi].max_depth;
    kw["segment_name"] = py::str(name);
    kw["build"] = py::bool_(expand);
    for (auto item : py::dict(config)) {
        if (kw.contains(item.first)) {
            raise_type_error(s(cls.attr("__module__")) + "." + s(cls.attr("__qualname__")) +
                             "() got multiple values for keyword argument '" + s(item.first) + "'");
        }
        kw[item.first] = item.second;
    }
    // Set just before the call so base_init can take the rows instead of rebuilding them from the
    // mask; cleared after the call whether or not it raises.
    ctx.pending_mask = mask;
    ctx.pending_rows = std::move(spec.rows);
    ctx.pending_sorted = std::move(spec.sorted);
    ctx.pending_taken = false;
    const size_t before = ctx.stack.size();
    py::object child;
    try {
        // Construction may run subclass code and push frames onto this same stack, which is why
        // the frame's fields were copied first.
        child = cls(**kw);
    } catch (...) {
        ctx.pending_mask = py::object();
        ctx.pending_rows.clear();
        ctx.pending_sorted.reset();
        throw;
    }
    ctx.pending_mask = py::object();
    ctx.pending_rows.clear();
    ctx.pending_sorted.reset();
    // Any sort orders left for the child are no longer needed once it is built.
    ctx.sorted.erase(child.ptr());
    // A frame the child pushed at index `before` means its subtree is still to be grown; the child
    // is appended when that frame pops. Otherwise the child is complete and is appended now.
    if (ctx.stack.size() > before && ctx.stack[before].node.is(child)) {
        ctx.stack[before].parent = node;  // appended when its subtree is complete
    } else {
        drop_caches(child);
        node.attr("children").attr("append")(child);
    }
}

// Depth first: the top frame constructs its next child, and a frame with none left pops, drops its
// node's caches and joins its parent. Since a child's frame is finished before the parent's next
// child is made, each parent's children are appended in spec order.
void run_loop(GrowthContext& ctx) {
    while (!ctx.stack.empty()) {
        const size_t top = ctx.stack.size() - 1;
        if (ctx.stack[top].next >= ctx.stack[top].specs.size()) {
            py::object node = ctx.stack[top].node, parent = ctx.stack[top].parent;
            ctx.stack.pop_back();
            drop_caches(node);
            if (parent && !parent.is_none()) parent.attr("children").attr("append")(node);
            continue;
        }
        make_child(ctx, top);
    }
}

// Each call opens its own context, so a build started from inside another growth runs its own loop
// while sharing the enclosing contexts' table data.
py::object build_decision_tree(Bound& a) {
    py::object self = a["self"];
    ContextScope scope;
    begin_growth(self, scope.ctx, py::none());
    run_loop(scope.ctx);
    drop_caches(self);
    return py::none();
}

// Returns the comparison result itself, which may be a NumPy bool.
py::object base_isleaf(Bound& a) {
    py::object self = a["self"];
    return rich(self.attr("number_of_samples"), self.attr("min_samples"), Py_LT);
}

// Each limit applies only when positive, so min_samples 0 or max_depth -1 disables it. Example:
// max_depth 3 stops a node at depth 3. A score of +inf also stops the split.
py::object base_stop_split(Bound& a) {
    py::object self = a["self"];
    py::int_ zero(0);
    py::object ms = self.attr("min_samples");
    if (gt(ms, zero) && truthy(rich(self.attr("number_of_samples"), ms, Py_LT))) return py::bool_(true);
    py::object md = self.attr("max_depth");
    if (gt(md, zero) && truthy(rich(self.attr("depth"), md, Py_GE))) return py::bool_(true);
    if (equal(self.attr("score"), py::float_(std::numeric_limits<double>::infinity()))) return py::bool_(true);
    return py::bool_(false);
}

// Valid segments of the unmade subtree below `holder`, read off the native tree (a valid node's
// descendants are not asked).
void native_segments(py::handle holder, const NativeRef& ref, py::dict& out) {
    const NativeIssueTree& nt = *ref.tree;
    const double thr = py::cast<double>(py::float_(holder.attr("threshold")));
    const long long ms = py::cast<long long>(holder.attr("min_samples"));
    const std::int64_t n = py::len(holder.attr("x"));
    std::vector<std::int32_t> stack;
    auto push_children = [&](std::int32_t id) {
        const std::int32_t first = nt.tree.first_child[static_cast<size_t>(id)];
        for (std::int32_t k = nt.tree.nchildren[static_cast<size_t>(id)]; k-- > 0;) stack.push_back(first + k);
    };
    push_children(ref.id);
    while (!stack.empty()) {
        const std::int32_t id = stack.back();
        stack.pop_back();
        if (nt.tree.score[static_cast<size_t>(id)] > thr && nt.tree.count(id) >= ms) {
            out[nt.names[static_cast<size_t>(id)]] = bool_mask(n, nt.tree.begin(id), nt.tree.count(id));
            continue;
        }
        push_children(id);
    }
}

// Explicit stack, children pushed in reverse, so segments are found in pre-order. A descendant
// whose class overrides get_segments has it called and its result merged; the root's own segment
// is named "all". An unmade native node with the built-in is_valid_segment is read from the engine
// without making node objects. A later segment with an existing name replaces it.
py::object base_get_segments(Bound& a) {
    py::object self = a["self"];
    py::dict out;
    std::vector<py::object> todo{self};
    while (!todo.empty()) {
        py::object node = todo.back();
        todo.pop_back();
        if (!node.is(self) && !is_native(node, "get_segments", natives().get_segments)) {
            py::object sub = node.attr("get_segments")();
            for (auto item : py::dict(sub)) out[item.first] = item.second;
            continue;
        }
        if (truthy(node.attr("is_valid_segment")())) {
            py::object name = node.attr("segment_name");
            if (equal(name, py::str(""))) name = py::str("all");
            out[name] = node.attr("mask");
            continue;
        }
        if (NativeRef* ref = unmade_native(node); ref && is_native(node, "is_valid_segment", natives().is_valid)) {
            native_segments(node, *ref, out);
            continue;
        }
        py::list children = node.attr("children");
        for (size_t i = children.size(); i-- > 0;) todo.push_back(children[i]);
    }
    return out;
}

// Pre-order with an explicit stack; each node prints with one tab per level. A descendant that
// overrides tree_traversal prints its own subtree. Reading children here makes the node objects of
// an unmade native subtree.
py::object base_tree_traversal(Bound& a) {
    py::object self = a["self"];
    py::handle print = builtins().attr("print");
    std::vector<std::pair<py::object, py::object>> todo{{self, a["indent"]}};
    while (!todo.empty()) {
        auto [node, indent] = todo.back();
        todo.pop_back();
        if (!node.is(self) && !is_native(node, "tree_traversal", natives().tree_traversal)) {
            node.attr("tree_traversal")(indent);
            continue;
        }
        py::object tabs = py::str("\t") * indent;
        if (truthy(node.attr("isleaf")())) {
            py::object counter = attr_cached("collections", "Counter")(node.attr("y_mask"));
            print(s(tabs) + " Leaf " + s(node.attr("segment_name")) + " with score = " + s(node.attr("score")) +
                  " and " + s(node.attr("number_of_samples")) + " samples - decision set " + s(counter));
            continue;
        }
        py::object column = node.attr("split_column");
        std::string label = column.is_none() ? "None" : s(node.attr("x").attr("columns")[column]);
        print(s(tabs) + " Node with split at feature " + label + " (" + s(node.attr("split_items")) + ") and " +
              s(node.attr("number_of_samples")) + " samples");
        py::list children = node.attr("children");
        py::object next_indent = indent + py::int_(1);
        for (size_t i = children.size(); i-- > 0;) todo.emplace_back(children[i], next_indent);
    }
    return py::none();
}

// Properties made from the rows.
py::object get_mask(py::object self) {
    py::dict d = node_dict(self);
    if (d.contains("_mask")) return d["_mask"];
    auto rows = node_rows(self);
    py::object m = bool_mask(py::len(self.attr("x")), rows.data(), rows.size());
    if (g_ctx && !g_ctx->batch) d["_mask"] = m;
    return m;
}
// The rows become the mask's True positions; the cached views are dropped, and the new mask is
// kept as the cached one.
void set_mask(py::object self, py::object v) {
    py::object m = np().attr("array")(v, py::arg("dtype") = "bool");
    node_dict(self)["_rows"] = to_rows(np().attr("flatnonzero")(m));
    drop_caches(self);
    node_dict(self)["_mask"] = m;
}
// Rows are positions, so the rows are taken with iloc.
py::object get_x_mask(py::object self) {
    py::dict d = node_dict(self);
    if (d.contains("_x_mask")) return d["_x_mask"];
    py::object v = self.attr("x").attr("iloc")[node_rows(self)];
    if (g_ctx && !g_ctx->batch) d["_x_mask"] = v;
    return v;
}
void set_x_mask(py::object self, py::object v) { node_dict(self)["_x_mask"] = v; }
// Goes through the mask property, so y is indexed with a boolean mask over the table.
py::object get_y_mask(py::object self) {
    py::dict d = node_dict(self);
    if (d.contains("_y_mask")) return d["_y_mask"];
    py::object v = self.attr("y")[self.attr("mask")];
    if (g_ctx && !g_ctx->batch) d["_y_mask"] = v;
    return v;
}
void set_y_mask(py::object self, py::object v) { node_dict(self)["_y_mask"] = v; }

// ---------------------------------------------------------------------------------------
// Issue-tree configuration

// A column list is given when it names at least one column: any entry but None counts, so
// integer labels such as 0 are as good as text labels.
bool names_a_column(py::handle seq) {
    py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(seq.ptr()));
    if (!it) throw py::error_already_set();
    for (;;) {
        PyObject* item = PyIter_Next(it.ptr());
        if (!item) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return false;
        }
        const bool none = item == Py_None;
        Py_DECREF(item);
        if (!none) return true;
    }
}

// Distinct values in a fixed order: ascending when they sort, else first appearance.
py::list ordered_distinct(py::object values) {
    py::object uniq = pd().attr("unique")(np().attr("asarray")(values));
    py::list items(uniq);
    try {
        return py::list(builtins().attr("sorted")(items));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        return items;
    }
}

// ordered_distinct, remembered for the rest of the growth: `source` is the table (with the
// column label `key`) or the target (key None).
py::list cached_distinct(py::handle source, py::handle key) {
    for (GrowthContext* c = g_ctx; c; c = c->prev)
        for (auto& d : c->distinct)
            if (d.source.is(source) && TreeData::same_key(d.key, key)) return d.values;
    py::list values = ordered_distinct(key.is_none() ? py::reinterpret_borrow<py::object>(source) : py::object(source[key]));
    if (g_ctx)
        g_ctx->distinct.push_back(GrowthContext::Distinct{py::reinterpret_borrow<py::object>(source),
                                                          py::reinterpret_borrow<py::object>(key), values});
    return values;
}

// The first distinct value not equal to `exclude`; when none is left, raises KeyError("pop from an
// empty set").
py::object first_other(const py::list& values, py::handle exclude) {
    for (auto v : values)
        if (exclude.is_none() || !equal(v, exclude)) return py::reinterpret_borrow<py::object>(v);
    raise_key_error(py::str("pop from an empty set"));
}

// The same KeyError when fewer than k + 1 distinct values exist.
py::object first_of(const py::list& values, size_t k) {
    if (values.size() <= k) raise_key_error(py::str("pop from an empty set"));
    return values[k];
}

// Takes the pair of values named `first` and `second` (privileged/unprivileged, or the
// positive/negative outcome) from the configuration; a value missing (None) is the first
// distinct value other than its partner's, both missing are the distinct values 1 and 0.
// Resolved values go back into the configuration, and both are set on the node.
void resolve_value_pair(py::handle self, py::dict& config, const char* first, const char* second,
                        const std::function<py::list()>& distinct) {
    py::object a = config.contains(first) ? py::object(config[first]) : py::none();
    py::object b = config.contains(second) ? py::object(config[second]) : py::none();
    const bool a_ok = !a.is_none(), b_ok = !b.is_none();
    if (!(a_ok && b_ok)) {
        py::list values = distinct();
        if (!b_ok && a_ok) {
            b = first_other(values, a);
        } else if (!a_ok && b_ok) {
            a = first_other(values, b);
        } else {
            b = first_of(values, 0);
            a = first_of(values, 1);
        }
        config[first] = a;
        config[second] = b;
    }
    set(self, first, a);
    set(self, second, b);
}

// Caller-made nodes get their arguments, column lists and threshold checked; grown nodes skip
// this. Each node gets its own config dict, in which defaults and resolved values are stored, so
// children built from it see the same settings. Ends with the base constructor, which receives
// every config entry as a keyword.
py::object quelvo_init(Bound& a) {
    py::object self = a["self"];
    py::object x = a["x"], y = a["y"];
    if (made_by_caller(a)) {
        check_node_args(a);
        // names that x lacks stay in the lists, never split on: one configuration may serve
        // trees over different tables
        check_tree_columns(a.var_kwargs);
        // below every score (-1, -inf) the root is the one segment, above every score (inf) no node is
        if (a.var_kwargs.contains("threshold")) check_threshold(a.var_kwargs["threshold"], "threshold");
    }
    py::dict config;
    for (auto item : a.var_kwargs) config[item.first] = item.second;
    set(self, "config", config);

    py::object continuous = config.contains("continuous") ? py::object(config["continuous"]) : py::object(py::list());
    py::object categorical =
        config.contains("categorical") ? py::object(config["categorical"]) : py::object(py::list());
    const bool have_cont = names_a_column(continuous);
    const bool have_cat = names_a_column(categorical);
    // With both lists given they are kept as they are; with one given the other is the rest of x's
    // columns in column order; with neither both are guessed from x.
    if (!(have_cont && have_cat)) {
        py::list labels(x.attr("columns"));
        if (have_cont) {
            py::list cat;
            for (auto l : labels)
                if (!contains(continuous, l)) cat.append(l);
            categorical = cat;
        } else if (have_cat) {
            py::list cont;
            for (auto l : labels)
                if (!contains(categorical, l)) cont.append(l);
            continuous = cont;
        } else {
            std::tie(categorical, continuous) = guess_column_labels(x);
        }
        config["continuous"] = continuous;
        config["categorical"] = categorical;
    }
    set(self, "continuous", continuous);
    set(self, "categorical", categorical);

    // Defaults: threshold 0.5, score_feature None, protected the first column label.
    py::object threshold = config.contains("threshold") ? py::object(config["threshold"]) : py::object(py::float_(0.5));
    config["threshold"] = threshold;
    set(self, "threshold", threshold);
    py::object score_feature = config.contains("score_feature") ? py::object(config["score_feature"]) : py::none();
    config["score_feature"] = score_feature;
    set(self, "score_feature", score_feature);
    py::object first_label = x.attr("columns")[py::int_(0)];
    py::object protected_ = config.contains("protected") ? py::object(config["protected"]) : first_label;
    config["protected"] = protected_;
    set(self, "protected", protected_);

    // Group and outcome values are missing only when None: the label code 0 is a value.
    resolve_value_pair(self, config, "privileged", "unprivileged", [&] { return cached_distinct(x, protected_); });

    resolve_value_pair(self, config, "positive_class", "negative_class", [&] { return cached_distinct(y, py::none()); });

    // The base constructor, with every entry of config as a further keyword.
    py::dict kw;
    for (auto item : config) kw[item.first] = item.second;
    py::dict named;
    const char* names[] = {"mask", "depth", "min_samples", "max_depth", "build", "segment_name"};
    for (const char* nm : names)
        if (a.given(nm)) named[nm] = a[nm];
    for (auto item : kw) {
        if (named.contains(item.first)) continue;  // cannot happen through growth; the base would raise
        named[item.first] = item.second;
    }
    // super() from the quelvo class follows the instance's method order, reaching the base
    // constructor or any class between.
    builtins().attr("super")(natives().quelvo_cls, self).attr("__init__")(x, y, **named);
    return py::none();
}

// A node whose score already exceeds the threshold is a leaf: it is a segment and is not split
// further. The comparison results are returned as they are.
py::object quelvo_isleaf(Bound& a) {
    py::object self = a["self"];
    py::object base = rich(self.attr("number_of_samples"), self.attr("min_samples"), Py_LT);
    if (truthy(base)) return base;
    return rich(self.attr("score"), self.attr("threshold"), Py_GT);
}

// The falsy score comparison is returned itself when the score does not exceed the threshold.
py::object quelvo_is_valid_segment(Bound& a) {
    py::object self = a["self"];
    py::object r = rich(self.attr("score"), self.attr("threshold"), Py_GT);
    if (!truthy(r)) return r;
    return rich(self.attr("number_of_samples"), self.attr("min_samples"), Py_GE);
}

// ---------------------------------------------------------------------------------------
// Tree kinds: native scoring of a whole column's candidates

Kind kind_of(py::handle self) {
    Natives& nt = natives();
    if (py::isinstance(self, nt.proxy_cls)) return Kind::PROXY;
    if (py::isinstance(self, nt.corr_cls)) return Kind::CORRELATION;
    if (py::isinstance(self, nt.skew_cls)) return Kind::SKEW;
    return Kind::OTHER;
}

// Whether the categorical / continuous scorer of `self` may be swept natively.
bool batch_allowed(py::handle self, Kind kind, bool categorical) {
    Natives& nt = natives();
    switch (kind) {
        case Kind::PROXY:
            return categorical ? is_native(self, "score_split_categorical", nt.proxy_cat)
                               : is_native(self, "score_split_continuous", nt.proxy_cont);
        case Kind::CORRELATION:
            return is_native(self, "corr_diff_abs", nt.corr_diff_abs) &&
                   (categorical ? is_native(self, "score_split_categorical", nt.corr_cat)
                                : is_native(self, "score_split_continuous", nt.corr_cont));
        case Kind::SKEW:
            return is_native(self, "_score_masked_segment", nt.skew_masked) &&
                   (categorical ? is_native(self, "score_split_categorical", nt.skew_cat)
                                : is_native(self, "score_split_continuous", nt.skew_cont));
        default:
            return false;
    }
}

// Per-node scoring set-up shared by the native sweeps.
struct Scoring {
    Kind kind;
    NodeView& nv;
    int sf = -1;          // score column position, -1 when none
    int prot = -1;        // protected column position (correlation)
    std::vector<std::uint8_t> group;  // per node row (correlation, skew)
    std::vector<std::uint8_t> pos;    // per node row (skew)
    py::object sf_label;
    bool numeric_ok = true;

    Scoring(Kind k, NodeView& v) : kind(k), nv(v) {
        py::object self = nv.self;
        TreeData& td = *nv.td;
        if (kind == Kind::PROXY || kind == Kind::CORRELATION) {
            if (kind == Kind::CORRELATION) prot = protected_position(self);
            sf_label = self.attr("score_feature");
            sf = label_position(td.x, sf_label);
            if (!td.ydata()) numeric_ok = false;
        }
        if (kind == Kind::CORRELATION || kind == Kind::SKEW) {
            const std::uint8_t* g = td.groups(self.attr("protected"), self.attr("privileged"), self.attr("unprivileged"));
            group.resize(static_cast<size_t>(nv.m));
            for (std::int64_t i = 0; i < nv.m; ++i) group[static_cast<size_t>(i)] = g[nv.rows[i]];
        }
        if (kind == Kind::SKEW) {
            const std::uint8_t* p = td.positives(self.attr("positive_class"));
            pos.resize(static_cast<size_t>(nv.m));
            for (std::int64_t i = 0; i < nv.m; ++i) pos[static_cast<size_t>(i)] = p[nv.rows[i]];
        }
    }

    // Scored columns: the score column alone, or every column but `exclude` (and, for the
    // correlation tree, but the protected column).
    std::vector<int> columns(int exclude) const {
        std::vector<int> out;
        if (sf >= 0) {
            out.push_back(sf);
            return out;
        }
        for (int j = 0; j < nv.td->nfeatures(); ++j) {
            if (j == exclude) continue;
            if (kind == Kind::CORRELATION && j == prot) continue;
            out.push_back(j);
        }
        return out;
    }

    // Whether the scored columns for a split on `exclude` can be read natively.
    bool native_columns(int exclude) const {
        if (kind == Kind::SKEW) return true;
        if (!numeric_ok) return false;
        for (int j : columns(exclude))
            if (!nv.td->col(j)) return false;
        return true;
    }

    std::vector<const double*> pointers(const std::vector<int>& cols) const {
        std::vector<const double*> out;
        for (int j : cols) out.push_back(nv.td->col(j));
        return out;
    }
};

// Side score from per-column moments (proxy: one group; correlation: two groups).
double side_score(Kind kind, const Moments* cell, int ncols) {
    double best = 0.0;
    bool first = true;
    for (int c = 0; c < ncols; ++c) {
        double v;
        if (kind == Kind::PROXY) v = std::fabs(core::signed_corr(cell[c]));
        else v = std::fabs(core::signed_corr(cell[c]) - core::signed_corr(cell[ncols + c]));
        if (first || v > best) best = v;
        first = false;
    }
    return best;
}

// The node's sort order of a numeric column: handed down by the parent during growth, or
// sorted here (and kept for the children while the tree grows).
const SortedCol& sorted_column(const NodeView& nv, int j) {
    static thread_local SortedCol scratch;
    std::shared_ptr<Sorted> entry;
    if (g_ctx && !g_ctx->batch) {
        auto& slot = g_ctx->sorted[nv.self.ptr()];
        if (!slot || slot->rows != nv.m) {
            slot = std::make_shared<Sorted>();
            slot->rows = nv.m;
        }
        entry = slot;
        if (entry->cols.size() < static_cast<size_t>(nv.td->nfeatures())) entry->cols.resize(nv.td->nfeatures());
        if (entry->cols[static_cast<size_t>(j)]) return *entry->cols[static_cast<size_t>(j)];
    }
    const double* col = nv.td->col(j);
    auto sc = std::make_unique<SortedCol>();
    sc->vals.reserve(static_cast<size_t>(nv.m));
    sc->local.reserve(static_cast<size_t>(nv.m));
    for (std::int64_t i = 0; i < nv.m; ++i) {
        const double v = col[nv.rows[i]];
        if (std::isnan(v)) continue;
        sc->vals.push_back(v);
        sc->local.push_back(static_cast<std::int32_t>(i));
    }
    core::sort_with_positions(sc->vals, sc->local);
    if (entry) {
        entry->cols[static_cast<size_t>(j)] = std::move(sc);
        return *entry->cols[static_cast<size_t>(j)];
    }
    scratch = std::move(*sc);
    return scratch;
}

// Per cut: score, row counts on each side and, for skew, the skew of each side.
struct CutScores {
    std::vector<double> score;
    std::vector<std::int64_t> nleft, nright;
    std::vector<double> skew_left, skew_right;
};

// Non-NaN node rows go to blocks: rows <= cuts[0] to block 0, each later cut opening the next
// block; the cut sides are then prefix and suffix sums of blocks. Cuts must be ascending. Example:
// cuts [2, 5] and values [1, 2, 3, 5, 9] give blocks [0, 0, 1, 1, 2]; cut 0 has 2 rows left and 3
// right, cut 1 has 4 and 1.
CutScores sweep_cuts(Scoring& sc, int j, const std::vector<double>& cuts, const SortedCol& order) {
    NodeView& nv = sc.nv;
    (void)j;
    const std::int32_t nblocks = static_cast<std::int32_t>(cuts.size()) + 1;
    // Blocks from the sorted values: rows <= cuts[0], then each following cut; NaN rows in none.
    std::vector<std::int32_t> blk(static_cast<size_t>(nv.m), -1);
    {
        size_t ncut = cuts.size();
        while (ncut > 0 && std::isnan(cuts[ncut - 1])) --ncut;
        std::int32_t b = 0;
        for (size_t k = 0; k < order.vals.size(); ++k) {
            while (static_cast<size_t>(b) < ncut && order.vals[k] > cuts[static_cast<size_t>(b)]) ++b;
            blk[static_cast<size_t>(order.local[k])] = b;
        }
    }
    std::vector<std::int64_t> bcount(static_cast<size_t>(nblocks), 0);
    for (auto b : blk)
        if (b >= 0) ++bcount[static_cast<size_t>(b)];
    const size_t K = cuts.size();
    CutScores out;
    out.score.assign(K, 0.0);
    out.nleft.assign(K, 0);
    out.nright.assign(K, 0);
    std::int64_t total = 0;
    for (auto c : bcount) total += c;
    std::int64_t run = 0;
    std::vector<bool> nan_cut(K, false);
    for (size_t k = 0; k < K; ++k) {
        run += bcount[k];
        nan_cut[k] = std::isnan(cuts[k]);  // no value is <= or > NaN
        out.nleft[k] = nan_cut[k] ? 0 : run;
        out.nright[k] = nan_cut[k] ? 0 : total - run;
    }
    // Block counts are summed once; each cut's left side is a running sum and its right side the
    // total minus it. The score is the larger side skew, never below 0.
    if (sc.kind == Kind::SKEW) {
        std::vector<core::SkewCounts> bc(static_cast<size_t>(nblocks));
        for (std::int64_t i = 0; i < nv.m; ++i) {
            const auto b = blk[static_cast<size_t>(i)];
            if (b < 0) continue;
            core::add_skew_row(bc[static_cast<size_t>(b)], sc.group[static_cast<size_t>(i)], sc.pos[static_cast<size_t>(i)]);
        }
        core::SkewCounts all;
        for (auto& c : bc) all.add(c);
        out.skew_left.assign(K, 0.0);
        out.skew_right.assign(K, 0.0);
        core::SkewCounts left;
        for (size_t k = 0; k < K; ++k) {
            left.add(bc[k]);
            core::SkewCounts right{all.priv - left.priv, all.priv_pos - left.priv_pos, all.unpriv - left.unpriv,
                                   all.unpriv_pos - left.unpriv_pos};
            const double l = nan_cut[k] ? 0.0 : core::skew_of(left), r = nan_cut[k] ? 0.0 : core::skew_of(right);
            out.skew_left[k] = l;
            out.skew_right[k] = r;
            out.score[k] = std::max(r, std::max(l, 0.0));
        }
        return out;
    }
    // All columns are scored, the split column included. Cuts with fewer than 2 rows on a side
    // score 0, and when every cut is like that no columns are needed, so no empty max() error
    // arises.
    std::vector<int> cols = sc.columns(-1);
    const int ncols = static_cast<int>(cols.size());
    const int ngroups = sc.kind == Kind::PROXY ? 1 : 2;
    bool any_scored = false;
    for (size_t k = 0; k < K; ++k)
        if (out.nleft[k] >= 2 && out.nright[k] >= 2) any_scored = true;
    if (!any_scored) return out;
    if (ncols == 0) raise_empty_max();
    std::vector<Moments> bm;
    {
        std::vector<const double*> ptrs = sc.pointers(cols);
        const std::uint8_t* g = sc.kind == Kind::PROXY ? nullptr : sc.group.data();
        const double* y = nv.td->ydata();
        const std::int64_t* rows = nv.rows;
        const std::int64_t m = nv.m;
        // One pass gives moments per block; cut_sides turns them into left and right moments per
        // cut, stored as ngroups × ncols cells per cut.
        auto run_kernel = [&] { bm = core::block_moments(nblocks, blk.data(), g, ngroups, ptrs, y, rows, m); };
        if (m * ncols >= core::GIL_RELEASE_THRESHOLD) {
            py::gil_scoped_release release;
            run_kernel();
        } else {
            run_kernel();
        }
    }
    std::vector<Moments> left, right;
    core::cut_sides(bm, nblocks, ngroups, ncols, left, right);
    const size_t stride = static_cast<size_t>(ngroups) * ncols;
    for (size_t k = 0; k < K; ++k) {
        if (out.nleft[k] < 2 || out.nright[k] < 2) continue;
        double score = 0.0;
        score = std::max(side_score(sc.kind, &left[k * stride], ncols), score);
        score = std::max(side_score(sc.kind, &right[k * stride], ncols), score);
        out.score[k] = score;
    }
    return out;
}

struct LevelScores {
    double score = 0.0;
    std::vector<double> per_item;  // side score of each level, in item order
};

// Each level is scored as a side of its own rows; the missing level scores 0. Example: items [a,
// NaN, b] scoring [0.3, 0, 0.5] give 0.5. At least one block is passed to the kernel even when
// there is no level code.
LevelScores sweep_levels(Scoring& sc, int j, const Levels& lv) {
    NodeView& nv = sc.nv;
    LevelScores out;
    const std::int32_t nb = std::max<std::int32_t>(lv.ncodes, 1);
    std::vector<double> code_score(static_cast<size_t>(nb), 0.0);
    if (sc.kind == Kind::SKEW) {
        std::vector<core::SkewCounts> bc(static_cast<size_t>(nb));
        for (std::int64_t i = 0; i < nv.m; ++i) {
            const auto c = lv.codes[static_cast<size_t>(i)];
            if (c < 0) continue;
            core::add_skew_row(bc[static_cast<size_t>(c)], sc.group[static_cast<size_t>(i)], sc.pos[static_cast<size_t>(i)]);
        }
        for (std::int32_t c = 0; c < lv.ncodes; ++c) code_score[static_cast<size_t>(c)] = core::skew_of(bc[static_cast<size_t>(c)]);
    } else {
        std::vector<int> cols = sc.columns(j);
        const int ncols = static_cast<int>(cols.size());
        if (ncols == 0) raise_empty_max();
        const int ngroups = sc.kind == Kind::PROXY ? 1 : 2;
        std::vector<const double*> ptrs = sc.pointers(cols);
        const std::uint8_t* g = sc.kind == Kind::PROXY ? nullptr : sc.group.data();
        const double* y = nv.td->ydata();
        std::vector<Moments> bm;
        auto run_kernel = [&] { bm = core::block_moments(nb, lv.codes.data(), g, ngroups, ptrs, y, nv.rows, nv.m); };
        if (nv.m * ncols >= core::GIL_RELEASE_THRESHOLD) {
            py::gil_scoped_release release;
            run_kernel();
        } else {
            run_kernel();
        }
        const size_t stride = static_cast<size_t>(ngroups) * ncols;
        for (std::int32_t c = 0; c < lv.ncodes; ++c)
            code_score[static_cast<size_t>(c)] = side_score(sc.kind, &bm[static_cast<size_t>(c) * stride], ncols);
    }
    double best = 0.0;
    for (auto c : lv.item_code) {
        const double v = c < 0 ? 0.0 : code_score[static_cast<size_t>(c)];
        out.per_item.push_back(v);
        best = std::max(v, best);
    }
    out.score = best;
    return out;
}

// ---------------------------------------------------------------------------------------
// find_best_split

py::object quelvo_find_best_split(Bound& a) {
    py::object self = a["self"];
    DebugLog log;
    NodeView nv(self);
    TreeData& td = *nv.td;
    const Kind kind = kind_of(self);
    const bool batch_cat = batch_allowed(self, kind, true);
    const bool batch_cont = batch_allowed(self, kind, false);
    std::unique_ptr<Scoring> scoring;
    auto get_scoring = [&]() -> Scoring& {
        if (!scoring) scoring = std::make_unique<Scoring>(kind, nv);
        return *scoring;
    };

    py::object best_score = py::float_(NEG_INF);
    py::object best_col = py::none();
    py::object best_items = py::list();
    py::object categorical = self.attr("categorical"), continuous = self.attr("continuous");
    py::object protected_ = self.attr("protected"), score_feature = self.attr("score_feature");
    const int nfeatures = py::cast<int>(self.attr("number_of_features"));
    py::object cat_hook, cont_hook;

    for (int j = 0; j < nfeatures; ++j) {
        py::object label = td.labels[static_cast<size_t>(j)];
        const bool excluded = equal(label, protected_) || equal(label, score_feature);
        if (contains(categorical, label)) {
            if (excluded) continue;
            log("Testing split on categorical colummn " + s(label));
            Levels lv = levels_of(nv, j);
            // A column with one level in the node, the missing level included, gives no split.
            if (lv.nitems > 1) {
                py::object score;
                Scoring* sc = nullptr;
                if (batch_cat) {
                    sc = &get_scoring();
                    if (!sc->native_columns(kind == Kind::PROXY ? j : -1)) sc = nullptr;
                }
                if (sc) {
                    if (kind == Kind::CORRELATION && sc->sf >= 0 && log.on)
                        log("Scoring for feature " + s(sc->sf_label) + " with index " + std::to_string(sc->sf));
                    LevelScores ls = sweep_levels(*sc, j, lv);
                    if (kind == Kind::SKEW && log.on) {
                        for (size_t k = 0; k < lv.nitems; ++k)
                            log("Scoring for split at feature " + s(label) + " at value " + s(lv.items(nv)[k]) + " is " +
                                s(py::float_(ls.per_item[k])));
                    }
                    score = py::float_(ls.score);
                } else {
                    // Hooks are looked up once per search and reused for every candidate.
                    if (!cat_hook) cat_hook = self.attr("score_split_categorical");
                    score = cat_hook(j);
                }
                log("Split Score = " + s(score));
                if (gt(score, best_score)) {
                    best_score = score;
                    best_col = py::int_(j);
                    best_items = lv.items(nv);
                }
            } else {
                log("No split");
            }
        } else if (contains(continuous, label)) {
            if (excluded) continue;
            log("Testing split on continuous colummn " + s(label));
            if (!varies(nv, j)) {
                log("No split");
                continue;
            }
            // max(min_samples / number_of_samples, 0.01)
            py::object ratio = py::reinterpret_steal<py::object>(
                PyNumber_TrueDivide(self.attr("min_samples").ptr(), self.attr("number_of_samples").ptr()));
            if (!ratio) throw py::error_already_set();
            py::object step = builtins().attr("max")(ratio, py::float_(0.01));
            log("Quantile Step = " + s(step));
            const double stepd = py::cast<double>(py::float_(step));
            std::vector<double> levels = core::quantile_levels(stepd);
            std::vector<double> cuts;
            const double* col = td.col(j);
            const SortedCol* order = nullptr;
            // Numeric columns take their cuts from the node's sorted non-NaN values, whose order
            // the sweep then reuses.
            if (col) {
                order = &sorted_column(nv, j);
                cuts = core::issue_tree_cuts(order->vals.data(), static_cast<std::int64_t>(order->vals.size()), levels);
            } else {
                // Not numeric: NumPy decides (and raises for values it cannot order).
                py::object values = nv.column(j).attr("dropna")().attr("to_numpy")();
                py::object c;
                if (levels.empty()) {
                    c = np().attr("atleast_1d")(np().attr("median")(values));
                } else {
                    c = np().attr("unique")(np().attr("quantile")(values, py::cast(levels)));
                }
                for (auto v : c) cuts.push_back(py::cast<double>(v));
            }
            py::object cut_array = py::cast(cuts);
            if (log.on) log(s(label) + " split values =  " + s(np().attr("array")(cut_array)));
            Scoring* sc = nullptr;
            // The sweep needs the column's sort order, so a non-numeric column always scores
            // through the hook.
            if (batch_cont && col) {
                sc = &get_scoring();
                if (!sc->native_columns(-1)) sc = nullptr;
            }
            if (sc) {
                CutScores cs = sweep_cuts(*sc, j, cuts, *order);
                for (size_t k = 0; k < cuts.size(); ++k) {
                    // Per-cut log lines match the ones the hook scorers would write for the same
                    // cut.
                    if (log.on) {
                        if (kind == Kind::PROXY) {
                            log("LHS Split count = " + std::to_string(cs.nleft[k]) +
                                ", RHS Split count = " + std::to_string(cs.nright[k]));
                        } else if (kind == Kind::CORRELATION) {
                            if (cs.nleft[k] >= 2 && cs.nright[k] >= 2 && sc->sf >= 0)
                                log("Scoring for feature " + s(sc->sf_label) + " with index " + std::to_string(sc->sf));
                        } else if (kind == Kind::SKEW) {
                            std::string cv = s(float64_scalar(cuts[k]));
                            log("Scoring for split at feature " + s(label) + " at value " + cv + " is " +
                                s(py::float_(cs.skew_left[k])));
                            log("Scoring for split at feature " + s(label) + " at value " + cv + " is " +
                                s(py::float_(cs.skew_right[k])));
                        }
                    }
                    py::object score = py::float_(cs.score[k]);
                    log("Split Score = " + s(score));
                    if (gt(score, best_score)) {
                        best_score = score;
                        best_col = py::int_(j);
                        py::list items;
                        items.append(float64_scalar(cuts[k]));
                        best_items = items;
                    }
                }
            } else {
                if (!cont_hook) cont_hook = self.attr("score_split_continuous");
                for (double c : cuts) {
                    py::object cv = float64_scalar(c);
                    py::object score = cont_hook(cv, j);
                    log("Split Score = " + s(score));
                    if (gt(score, best_score)) {
                        best_score = score;
                        best_col = py::int_(j);
                        py::list items;
                        items.append(cv);
                        best_items = items;
                    }
                }
            }
        }
    }
    return py::make_tuple(best_score, best_col, best_items);
}

// For each segment from get_segments and each column position, score_segment(j, mask) is asked,
// and a score above the threshold lists the segment name under that column's label. Segments are
// the outer loop, columns the inner.
py::object quelvo_get_issue_segments_by_feature(Bound& a) {
    py::object self = a["self"];
    py::object result = attr_cached("collections", "defaultdict")(builtins().attr("list"));
    py::dict segments(self.attr("get_segments")());
    const int nfeatures = py::cast<int>(self.attr("number_of_features"));
    py::object threshold = self.attr("threshold");
    py::object hook = self.attr("score_segment");
    py::list labels(self.attr("x").attr("columns"));
    for (auto item : segments) {
        for (int j = 0; j < nfeatures; ++j) {
            py::object sc = hook(j, item.second);
            if (gt(sc, threshold)) result[labels[static_cast<size_t>(j)]].attr("append")(item.first);
        }
    }
    return result;
}

// ---------------------------------------------------------------------------------------
// Scorers, one call at a time

// Rows (over all rows) of the node rows that a mask over the node's rows selects.
std::vector<std::int64_t> node_subset(const NodeView& nv, py::handle mask) {
    py::array_t<std::uint8_t> m(TreeData::bool_array(np().attr("asarray")(mask, "bool"), nv.m));
    if (m.size() != nv.m) raise(PyExc_IndexError, "boolean index did not match the node's rows");
    std::vector<std::int64_t> out;
    const std::uint8_t* d = m.data();
    for (std::int64_t i = 0; i < nv.m; ++i)
        if (d[i]) out.push_back(nv.rows[i]);
    return out;
}

// Rows (over all rows) that a mask over all rows selects.
std::vector<std::int64_t> table_subset(TreeData& td, py::handle mask) {
    py::array_t<std::uint8_t> m(TreeData::bool_array(np().attr("asarray")(mask, "bool"), td.n));
    if (m.size() != td.n)
        raise(PyExc_IndexError, "Boolean index has wrong length: " + std::to_string(m.size()) + " instead of " +
                                    std::to_string(td.n));
    std::vector<std::int64_t> out;
    const std::uint8_t* d = m.data();
    for (std::int64_t i = 0; i < td.n; ++i)
        if (d[i]) out.push_back(i);
    return out;
}

// A mask over the node's rows for a subset of them (both in ascending row order).
py::array_t<bool> node_mask_of(const NodeView& nv, const std::vector<std::int64_t>& subset) {
    py::array_t<bool> m(static_cast<py::ssize_t>(nv.m));
    bool* d = m.mutable_data();
    size_t k = 0;
    for (std::int64_t i = 0; i < nv.m; ++i) {
        const bool in = k < subset.size() && subset[k] == nv.rows[i];
        d[i] = in;
        if (in) ++k;
    }
    return m;
}

// --- Proxy

// Moments of several columns against y over one set of rows in a single pass, split by the
// group bits of `group` (over all rows; null: one group). False when a column or y is not numeric.
bool side_moments(TreeData& td, const std::vector<int>& cols, const std::vector<std::int64_t>& side,
                  const std::uint8_t* group, int ngroups, std::vector<Moments>& out) {
    const double* y = td.ydata();
    if (!y) return false;
    std::vector<const double*> ptrs;
    for (int j : cols) {
        const double* c = td.col(j);
        if (!c) return false;
        ptrs.push_back(c);
    }
    const std::int64_t m = static_cast<std::int64_t>(side.size());
    std::vector<std::int32_t> block(static_cast<size_t>(m), 0);
    std::vector<std::uint8_t> g;
    if (group) {
        g.resize(static_cast<size_t>(m));
        for (std::int64_t i = 0; i < m; ++i) g[static_cast<size_t>(i)] = group[side[static_cast<size_t>(i)]];
    }
    out = core::block_moments(1, block.data(), group ? g.data() : nullptr, ngroups, ptrs, y, side.data(), m);
    return true;
}

// With a score column, that column's |corr| alone. Otherwise, with more than one column and all
// data numeric, one moments pass; else column by column through abscorr_of, the library included.
// No column left raises the empty max() error.
double proxy_side(TreeData& td, const std::vector<std::int64_t>& side, int sf, int exclude) {
    if (sf >= 0) return abscorr_of(td, sf, side.data(), static_cast<std::int64_t>(side.size()));
    {
        std::vector<int> cols;
        for (int j = 0; j < td.nfeatures(); ++j)
            if (j != exclude) cols.push_back(j);
        std::vector<Moments> mo;
        if (cols.size() > 1 && side_moments(td, cols, side, nullptr, 1, mo))
            return side_score(Kind::PROXY, mo.data(), static_cast<int>(cols.size()));
    }
    bool any = false;
    double best = 0.0;
    for (int j = 0; j < td.nfeatures(); ++j) {
        if (j == exclude) continue;
        const double v = abscorr_of(td, j, side.data(), static_cast<std::int64_t>(side.size()));
        if (!any || v > best) best = v;
        any = true;
    }
    if (!any) raise_empty_max();
    return best;
}

// Over all node rows, no column excluded.
py::object proxy_calculate_score(Bound& a) {
    py::object self = a["self"];
    NodeView nv(self);
    const int sf = label_position(nv.td->x, self.attr("score_feature"));
    std::vector<std::int64_t> all(nv.rows, nv.rows + nv.m);
    return py::float_(proxy_side(*nv.td, all, sf, -1));
}

// The segment mask covers the whole table, not the node.
py::object proxy_score_segment(Bound& a) {
    py::object self = a["self"];
    auto td = tree_data(self);
    const int acol = py::cast<int>(a["acol"]);
    std::vector<std::int64_t> rows = table_subset(*td, a["segment"]);
    return py::float_(abscorr_of(*td, acol, rows.data(), static_cast<std::int64_t>(rows.size())));
}

// Each level's rows score a side with the split column excluded; the missing level is scored over
// no rows. The result is the largest, starting from 0.
py::object proxy_score_split_categorical(Bound& a) {
    py::object self = a["self"];
    NodeView nv(self);
    const int j = py::cast<int>(a["split_col_idx"]);
    Levels lv = levels_of(nv, j);
    const int sf = label_position(nv.td->x, self.attr("score_feature"));
    double split = 0.0;
    std::vector<std::vector<std::int64_t>> sides(static_cast<size_t>(lv.ncodes));
    for (std::int64_t i = 0; i < nv.m; ++i)
        if (lv.codes[static_cast<size_t>(i)] >= 0) sides[static_cast<size_t>(lv.codes[static_cast<size_t>(i)])].push_back(nv.rows[i]);
    const std::vector<std::int64_t> empty;
    for (auto c : lv.item_code) {
        const double v = proxy_side(*nv.td, c < 0 ? empty : sides[static_cast<size_t>(c)], sf, j);
        split = std::max(v, split);
    }
    return py::float_(split);
}

// A cut leaving fewer than 2 rows on a side scores 0.
py::object proxy_score_split_continuous(Bound& a) {
    py::object self = a["self"];
    NodeView nv(self);
    const int j = py::cast<int>(a["split_col_idx"]);
    py::object v = a["split_value"];
    const int sf = label_position(nv.td->x, self.attr("score_feature"));
    std::vector<std::int64_t> lhs = select_rows(nv, j, Py_LE, v), rhs = select_rows(nv, j, Py_GT, v);
    DebugLog log;
    log("LHS Split count = " + std::to_string(lhs.size()) + ", RHS Split count = " + std::to_string(rhs.size()));
    if (rhs.size() < 2 || lhs.size() < 2) return py::float_(0.0);
    double split = 0.0;
    split = std::max(proxy_side(*nv.td, lhs, sf, -1), split);
    split = std::max(proxy_side(*nv.td, rhs, sf, -1), split);
    return py::float_(split);
}

// --- Correlation

struct CorrSetup {
    int prot = -1, sf = -1;
    const std::uint8_t* group = nullptr;  // over all rows
};

// The feature line is logged only when asked for and a score column exists.
CorrSetup corr_setup(py::handle self, TreeData& td, bool log_feature) {
    CorrSetup cs;
    cs.prot = protected_position(self);
    py::object sf_label = self.attr("score_feature");
    cs.sf = label_position(td.x, sf_label);
    if (log_feature && cs.sf >= 0) {
        DebugLog log;
        log("Scoring for feature " + s(sf_label) + " with index " + std::to_string(cs.sf));
    }
    cs.group = td.groups(self.attr("protected"), self.attr("privileged"), self.attr("unprivileged"));
    return cs;
}

// The score of a side: correlation difference between its privileged and unprivileged rows.
double corr_side(py::handle self, const NodeView& nv, const CorrSetup& cs, const std::vector<std::int64_t>& side,
                 bool native_diff) {
    TreeData& td = *nv.td;
    std::vector<std::int64_t> priv, unpriv;
    for (auto r : side) {
        if (cs.group[r] & 1) priv.push_back(r);
        if (cs.group[r] & 2) unpriv.push_back(r);
    }
    std::vector<int> cols;
    if (cs.sf >= 0) cols.push_back(cs.sf);
    else
        for (int j = 0; j < td.nfeatures(); ++j)
            if (j != cs.prot) cols.push_back(j);
    if (cols.empty()) raise_empty_max();
    py::object m1, m2, hook;
    if (!native_diff) {
        m1 = node_mask_of(nv, priv);
        m2 = node_mask_of(nv, unpriv);
        hook = self.attr("corr_diff_abs");
    }
    if (native_diff && cols.size() > 1) {
        std::vector<Moments> mo;
        if (side_moments(td, cols, side, cs.group, 2, mo))
            return side_score(Kind::CORRELATION, mo.data(), static_cast<int>(cols.size()));
    }
    bool any = false;
    py::object best_obj;
    double best = 0.0;
    for (int j : cols) {
        if (native_diff) {
            const double c1 = corr_of(td, j, priv.data(), static_cast<std::int64_t>(priv.size()));
            const double c2 = corr_of(td, j, unpriv.data(), static_cast<std::int64_t>(unpriv.size()));
            const double v = std::fabs(c1 - c2);
            if (!any || v > best) best = v;
        } else {
            py::object v = hook(m1, m2, j);
            if (!any || gt(v, best_obj)) best_obj = v;
        }
        any = true;
    }
    if (!native_diff) return py::cast<double>(py::float_(best_obj));
    return best;
}

// Both masks cover the node's rows; the result is |corr(rows1) - corr(rows2)| for column acol.
py::object corr_corr_diff_abs(Bound& a) {
    py::object self = a["self"];
    NodeView nv(self);
    const int acol = py::cast<int>(a["acol"]);
    std::vector<std::int64_t> r1 = node_subset(nv, a["amask1"]), r2 = node_subset(nv, a["amask2"]);
    const double c1 = corr_of(*nv.td, acol, r1.data(), static_cast<std::int64_t>(r1.size()));
    const double c2 = corr_of(*nv.td, acol, r2.data(), static_cast<std::int64_t>(r2.size()));
    return py::float_(std::fabs(c1 - c2));
}

// Over all node rows, using the overridden corr_diff_abs when there is one.
py::object corr_calculate_score(Bound& a) {
    py::object self = a["self"];
    NodeView nv(self);
    CorrSetup cs = corr_setup(self, *nv.td, false);
    std::vector<std::int64_t> all(nv.rows, nv.rows + nv.m);
    return py::float_(corr_side(self, nv, cs, all, is_native(self, "corr_diff_abs", natives().corr_diff_abs)));
}

// Each level scores as a side, the missing level over no rows; the result is the largest, starting
// from 0.
py::object corr_score_split_categorical(Bound& a) {
    py::object self = a["self"];
    NodeView nv(self);
    const int j = py::cast<int>(a["split_col_idx"]);
    Levels lv = levels_of(nv, j);
    CorrSetup cs = corr_setup(self, *nv.td, true);
    const bool native_diff = is_native(self, "corr_diff_abs", natives().corr_diff_abs);
    std::vector<std::vector<std::int64_t>> sides(static_cast<size_t>(lv.ncodes));
    for (std::int64_t i = 0; i < nv.m; ++i)
        if (lv.codes[static_cast<size_t>(i)] >= 0) sides[static_cast<size_t>(lv.codes[static_cast<size_t>(i)])].push_back(nv.rows[i]);
    const std::vector<std::int64_t> empty;
    double split = 0.0;
    for (auto c : lv.item_code) split = std::max(corr_side(self, nv, cs, c < 0 ? empty : sides[static_cast<size_t>(c)], native_diff), split);
    return py::float_(split);
}

// The size test comes before setup, so a cut with a small side writes no log line.
py::object corr_score_split_continuous(Bound& a) {
    py::object self = a["self"];
    NodeView nv(self);
    const int j = py::cast<int>(a["split_col_idx"]);
    py::object v = a["row_value"];
    std::vector<std::int64_t> lhs = select_rows(nv, j, Py_LE, v), rhs = select_rows(nv, j, Py_GT, v);
    if (rhs.size() < 2 || lhs.size() < 2) return py::float_(0.0);
    CorrSetup cs = corr_setup(self, *nv.td, true);
    const bool native_diff = is_native(self, "corr_diff_abs", natives().corr_diff_abs);
    double split = 0.0;
    split = std::max(corr_side(self, nv, cs, lhs, native_diff), split);
    split = std::max(corr_side(self, nv, cs, rhs, native_diff), split);
    return py::float_(split);
}

// The segment mask covers the whole table; the score is the difference of the column's
// correlations over its privileged and unprivileged rows.
py::object corr_score_segment(Bound& a) {
    py::object self = a["self"];
    auto td = tree_data(self);
    const int acol = py::cast<int>(a["acol"]);
    std::vector<std::int64_t> rows = table_subset(*td, a["segment"]);
    const std::uint8_t* g = td->groups(self.attr("protected"), self.attr("privileged"), self.attr("unprivileged"));
    std::vector<std::int64_t> priv, unpriv;
    for (auto r : rows) {
        if (g[r] & 1) priv.push_back(r);
        if (g[r] & 2) unpriv.push_back(r);
    }
    const double c1 = corr_of(*td, acol, priv.data(), static_cast<std::int64_t>(priv.size()));
    const double c2 = corr_of(*td, acol, unpriv.data(), static_cast<std::int64_t>(unpriv.size()));
    return py::float_(std::fabs(c1 - c2));
}

// --- Skew

double skew_rows(TreeData& td, py::handle self, const std::int64_t* rows, std::int64_t m) {
    const std::uint8_t* g = td.groups(self.attr("protected"), self.attr("privileged"), self.attr("unprivileged"));
    const std::uint8_t* p = td.positives(self.attr("positive_class"));
    core::SkewCounts c;
    for (std::int64_t i = 0; i < m; ++i) core::add_skew_row(c, g[rows[i]], p[rows[i]]);
    return core::skew_of(c);
}

// The mask covers the node's rows.
py::object skew_score_masked_segment(Bound& a) {
    py::object self = a["self"];
    NodeView nv(self);
    std::vector<std::int64_t> rows = node_subset(nv, a["masked_segment"]);
    return py::float_(skew_rows(*nv.td, self, rows.data(), static_cast<std::int64_t>(rows.size())));
}

// With an override, the side is passed to _score_masked_segment as a mask over the node's rows.
py::object skew_side(py::handle self, const NodeView& nv, const std::vector<std::int64_t>& side, bool native) {
    if (native) return py::float_(skew_rows(*nv.td, self, side.data(), static_cast<std::int64_t>(side.size())));
    return self.attr("_score_masked_segment")(node_mask_of(nv, side));
}

// Every level is scored, the missing one over no rows, and the largest taken with Python max(),
// starting from 0.0.
py::object skew_score_split_categorical(Bound& a) {
    py::object self = a["self"];
    NodeView nv(self);
    const int j = py::cast<int>(a["split_col_idx"]);
    Levels lv = levels_of(nv, j);
    const bool native = is_native(self, "_score_masked_segment", natives().skew_masked);
    std::vector<std::vector<std::int64_t>> sides(static_cast<size_t>(lv.ncodes));
    for (std::int64_t i = 0; i < nv.m; ++i)
        if (lv.codes[static_cast<size_t>(i)] >= 0) sides[static_cast<size_t>(lv.codes[static_cast<size_t>(i)])].push_back(nv.rows[i]);
    const std::vector<std::int64_t> empty;
    py::object label = nv.td->labels[static_cast<size_t>(j)];
    DebugLog log;
    py::object split = py::float_(0.0);
    for (size_t k = 0; k < lv.item_code.size(); ++k) {
        const auto c = lv.item_code[k];
        py::object ascore = skew_side(self, nv, c < 0 ? empty : sides[static_cast<size_t>(c)], native);
        log("Scoring for split at feature " + s(label) + " at value " + s(lv.items(nv)[k]) + " is " + s(ascore));
        split = builtins().attr("max")(ascore, split);
    }
    return split;
}

// Both sides are scored whatever their size; there is no minimum side size here.
py::object skew_score_split_continuous(Bound& a) {
    py::object self = a["self"];
    NodeView nv(self);
    const int j = py::cast<int>(a["split_col_idx"]);
    py::object v = a["split_value"];
    const bool native = is_native(self, "_score_masked_segment", natives().skew_masked);
    std::vector<std::int64_t> lhs = select_rows(nv, j, Py_LE, v), rhs = select_rows(nv, j, Py_GT, v);
    py::object label = nv.td->labels[static_cast<size_t>(j)];
    DebugLog log;
    py::object split = py::float_(0.0);
    for (auto* side : {&lhs, &rhs}) {
        py::object ascore = skew_side(self, nv, *side, native);
        log("Scoring for split at feature " + s(label) + " at value " + s(v) + " is " + s(ascore));
        split = builtins().attr("max")(ascore, split);
    }
    return split;
}

// With the built-in score_segment the node's rows are counted directly; otherwise score_segment(0,
// mask) is asked with a mask over the table.
py::object skew_calculate_score(Bound& a) {
    py::object self = a["self"];
    if (is_native(self, "score_segment", natives().skew_seg)) {
        NodeView nv(self);
        return py::float_(skew_rows(*nv.td, self, nv.rows, nv.m));
    }
    return self.attr("score_segment")(0, self.attr("mask"));
}

py::object skew_score_segment(Bound& a) {
    py::object self = a["self"];
    auto td = tree_data(self);
    std::vector<std::int64_t> rows = table_subset(*td, a["segment"]);
    return py::float_(skew_rows(*td, self, rows.data(), static_cast<std::int64_t>(rows.size())));
}

// --- Abstract bodies

py::object returns_zero(Bound&) { return py::float_(0.0); }
py::object returns_none(Bound&) { return py::none(); }

const char* const FIND_BEST_SPLIT_BASE_DOC =
    "\n        This should return tuple representing the split score, split column index and a list of the splits for\n"
    "        the best split (i.e. the split with the highest score).\n"
    "        Note that a single item in the split list indicates a binary split based on values > and <=\n"
    "        the sole value in the list.\n"
    "        :rtype: (float, int, List[Any])\n        ";

const char* const FIND_BEST_SPLIT_DOC =
    "The best split maximizes entropy. All possible values across columns are tried.\n"
    "        This returns a tuple consisting of the split score, split column index and a list of the splits for\n"
    "        the best split (i.e. the split with the highest score).\n"
    "        :rtype: (float, int, List[Any])\n        ";

// The three utility names are forwarded from the utilities module when asked for; any other name
// raises AttributeError.
py::object module_getattr(Bound& a) {
    std::string name = py::cast<std::string>(a["name"]);
    if (name == "guess_cont_cat_col" || name == "abscorrcoef" || name == "safecorrcoef")
        return require_module("quelvo_core.utils").attr(name.c_str());
    raise_attribute_error("module 'quelvo_core.decisiontree' has no attribute '" + name + "'");
}

}  // namespace

// The scope pushes the batch's context for the batch's whole life, so batches must end in the
// reverse order they began. As a batch context it keeps table data and planned trees but no
// per-node masks or sort orders.
struct IssueTreeBatch::Impl {
    ContextScope scope;
};

IssueTreeBatch::IssueTreeBatch() : impl_(std::make_unique<Impl>()) { impl_->scope.ctx.batch = true; }
IssueTreeBatch::~IssueTreeBatch() = default;

// Builds the root normally with planning on, so a qualifying root only records its setup. Errors
// derived from Exception are left for the later build to raise; others, such as KeyboardInterrupt,
// propagate. The guard clears planning on every exit. Returns whether a plan was added.
bool IssueTreeBatch::plan(py::handle cls, py::handle x, py::handle y, py::handle config) {
    GrowthContext& ctx = impl_->scope.ctx;
    if (g_ctx != &ctx) return false;  // only the innermost batch plans
    // only the built-in classes as they stand: their construction calls no code of the caller
    Natives& nt = natives();
    if (!(cls.is(nt.proxy_cls) || cls.is(nt.corr_cls) || cls.is(nt.skew_cls))) return false;
    // Reads a class's own dict, so an inherited __init__ does not pass for a class's own.
    auto own_init = [](const py::object& c) { return py::object(c.attr("__dict__")["__init__"]); };
    if (!py::getattr(cls, "__init__").is(nt.quelvo_init) || !own_init(nt.quelvo_cls).is(nt.quelvo_init) ||
        !own_init(nt.base_cls).is(nt.base_init))
        return false;
    PyTypeObject* ct = reinterpret_cast<PyTypeObject*>(cls.ptr());
    if (Py_TYPE(cls.ptr())->tp_call != PyType_Type.tp_call || ct->tp_new != PyBaseObject_Type.tp_new) return false;
    if (DebugLog().on) return false;
    const std::size_t before = ctx.planned.size();
    struct Planning {
        GrowthContext& c;
        explicit Planning(GrowthContext& c_) : c(c_) { c.planning = true; }
        ~Planning() { c.planning = false; }
    } planning(ctx);
    try {
        grow_issue_tree(cls, x, y, config);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;  // an interrupt, not a fault of this tree
    } catch (const std::exception&) {
        // the root raises when built
    }
    return ctx.planned.size() > before;
}

std::size_t IssueTreeBatch::grow_planned() { return qv::grow_planned(impl_->scope.ctx); }

// Collects, per column label (by identity), the values grown trees split on: cut values and the
// value of each level, truncated toward zero and kept once each in first-seen order. Example: cuts
// 2.5 and 2.9 on one column give [2]. NaN, infinite and very large values are skipped, as are
// level rows below 0.
py::dict IssueTreeBatch::split_codes() const {
    std::vector<std::pair<py::object, std::vector<long long>>> per_label;
    std::vector<std::unordered_set<long long>> seen;
    auto add = [&](py::handle label, double v) {
        if (!(std::fabs(v) < 9007199254740992.0)) return;  // NaN, infinite or beyond exact integers
        const long long code = static_cast<long long>(std::trunc(v));
        size_t k = 0;
        while (k < per_label.size() && !per_label[k].first.is(label)) ++k;
        if (k == per_label.size()) {
            per_label.emplace_back(py::reinterpret_borrow<py::object>(label), std::vector<long long>{});
            seen.emplace_back();
        }
        if (seen[k].insert(code).second) per_label[k].second.push_back(code);
    };
    for (const auto& p : impl_->scope.ctx.planned) {
        if (!p || !p->grown) continue;
        const core::tree::Tree& t = p->tree;
        TreeData& td = *p->data;
        for (std::int32_t id = 0; id < t.size(); ++id) {
            const core::tree::Split& sp = t.split[static_cast<size_t>(id)];
            if (t.nchildren[static_cast<size_t>(id)] == 0) continue;
            py::object label = td.labels[static_cast<size_t>(sp.column)];
            if (sp.kind == core::tree::SplitKind::Cut) {
                add(label, sp.value);
            } else if (sp.kind == core::tree::SplitKind::Levels) {
                const double* values = td.col(sp.column);
                for (std::int32_t k = 0; k < sp.level_count; ++k) {
                    const std::int64_t row = t.level_rows[static_cast<size_t>(sp.level_begin + k)];
                    if (row >= 0) add(label, values[row]);
                }
            }
        }
    }
    py::dict out;
    for (auto& [label, codes] : per_label) {
        py::list l;
        for (long long c : codes) l.append(py::int_(c));
        out[label] = l;
    }
    return out;
}

// A None config means no extra keywords.
py::object grow_issue_tree(py::handle cls, py::handle x, py::handle y, py::handle config) {
    py::dict kw = config.is_none() ? py::dict() : py::dict(py::reinterpret_borrow<py::object>(config));
    return py::reinterpret_borrow<py::object>(cls)(x, y, **kw);
}

namespace {

// The built class's functions are stored so later override checks can compare against them.
void define_base_tree(py::module_& m, Natives& nt) {
    static const Signature init_sig("BaseDecisionTree.__init__",
                                    {{"self"}, {"x"}, {"y"}, {"mask", empty_mask()}, {"depth", 0}, {"min_samples", 2},
                                     {"max_depth", -1}, {"build", true}, {"segment_name", ""}},
                                    false, true);
    static const Signature trav_sig("BaseDecisionTree.tree_traversal", {{"self"}, {"indent", 0}});

    ClassDef base(m, "BaseDecisionTree");
    base.abstract()
        .doc("\n    Abstract decision tree    \n    ")
        .method("__init__", init_sig, base_init)
        .abstract_method("calculate_score", Signature("BaseDecisionTree.calculate_score", {{"self"}}), returns_zero,
                         "\n        Returns a score for this node.\n        ")
        .abstract_method("find_best_split", Signature("BaseDecisionTree.find_best_split", {{"self"}}), returns_none,
                         FIND_BEST_SPLIT_BASE_DOC)
        .method("is_valid_segment", Signature("BaseDecisionTree.is_valid_segment", {{"self"}}),
                [](Bound& a) { return a["self"].attr("isleaf")(); })
        .method("isleaf", Signature("BaseDecisionTree.isleaf", {{"self"}}), base_isleaf,
                " If the data set passed on has only less than the minimum number of samples, the node is a leaf. \n"
                "        ")
        .method("stop_split", Signature("BaseDecisionTree.stop_split", {{"self"}}), base_stop_split)
        .method("build_decision_tree", Signature("BaseDecisionTree.build_decision_tree", {{"self"}}),
                build_decision_tree)
        .method("get_segments", Signature("BaseDecisionTree.get_segments", {{"self"}}), base_get_segments)
        .method("tree_traversal", trav_sig, base_tree_traversal, " Traverse a tree and print out all the leaves\n        ")
        .method_raw("__getstate__",
                    [](py::args args, py::kwargs) -> py::object {
                        // Makes any unmade native children first so the state holds the whole
                        // tree; the capsule is removed from the state because capsules cannot be
                        // pickled.
                        py::object self = args[0];
                        if (unmade_native(self)) children_get(self);  // a pickle holds the whole tree
                        py::dict state = py::dict(node_dict(self));
                        if (state.contains(NATIVE_KEY)) PyDict_DelItemString(state.ptr(), NATIVE_KEY);
                        return state;
                    })
        .property("children", children_get, children_set)
        .property("mask", get_mask, set_mask)
        .property("x_mask", get_x_mask, set_x_mask)
        .property("y_mask", get_y_mask, set_y_mask);
    nt.base_cls = base.build();
    py::dict bd = nt.base_cls.attr("__dict__");
    nt.build_decision_tree = bd["build_decision_tree"];
    nt.get_segments = bd["get_segments"];
    nt.tree_traversal = bd["tree_traversal"];
    nt.stop_split = bd["stop_split"];
}

const char* const QUELVO_INIT_DOC =
    "\n"
    "        Build an issue tree: the root node, grown at once into segments whose score exceeds the\n"
    "        threshold; read them with get_segments() (segment name to row mask) or\n"
    "        get_issue_segments_by_feature().\n\n" QV_TREE_NODE_ARGS
    "        :param kwargs: the tree's settings: categorical and continuous (column names; guessed when\n"
    "            absent), threshold (0.5), score_feature (the feature that proxy and correlation trees\n"
    "            score), protected (the protected column; the first column when absent), privileged and\n"
    "            unprivileged (its two values), positive_class and negative_class (the two target values;\n"
    "            the values are taken from the data when absent) and encoders (column name to label encoder,\n"
    "            for segment names in the original values)\n"
    "        ";

// Built after the base class, whose __init__ it stores next to its own for the batch checks.
void define_quelvo_base_tree(py::module_& m, Natives& nt) {
    static const Signature qinit_sig("QuelvoBaseDecisionTree.__init__",
                                     {{"self"}, {"x"}, {"y"}, {"mask", empty_mask()}, {"depth", 0}, {"min_samples", 2},
                                      {"max_depth", -1}, {"build", true}, {"segment_name", ""}},
                                     false, true);
    ClassDef quelvo(m, "QuelvoBaseDecisionTree");
    quelvo.abstract()
        .base(nt.base_cls)
        .doc("\n    Abstract decision tree for quelvo segmentation    \n    ")
        .method("__init__", qinit_sig, quelvo_init, QUELVO_INIT_DOC)
        .method("isleaf", Signature("QuelvoBaseDecisionTree.isleaf", {{"self"}}), quelvo_isleaf)
        .method("is_valid_segment", Signature("QuelvoBaseDecisionTree.is_valid_segment", {{"self"}}),
                quelvo_is_valid_segment)
        .method("find_best_split", Signature("QuelvoBaseDecisionTree.find_best_split", {{"self"}}),
                quelvo_find_best_split, FIND_BEST_SPLIT_DOC)
        .abstract_method("score_split_categorical",
                         Signature("QuelvoBaseDecisionTree.score_split_categorical", {{"self"}, {"split_col_idx"}}),
                         returns_zero)
        .abstract_method("score_split_continuous",
                         Signature("QuelvoBaseDecisionTree.score_split_continuous",
                                   {{"self"}, {"split_value"}, {"split_col_idx"}}),
                         returns_zero)
        .abstract_method("score_segment",
                         Signature("QuelvoBaseDecisionTree.score_segment", {{"self"}, {"acol"}, {"segment"}}),
                         returns_zero)
        .method("get_issue_segments_by_feature",
                Signature("QuelvoBaseDecisionTree.get_issue_segments_by_feature", {{"self"}}),
                quelvo_get_issue_segments_by_feature);
    nt.quelvo_cls = quelvo.build();
    nt.find_best_split = nt.quelvo_cls.attr("__dict__")["find_best_split"];
    nt.isleaf = nt.quelvo_cls.attr("__dict__")["isleaf"];
    nt.is_valid = nt.quelvo_cls.attr("__dict__")["is_valid_segment"];
    nt.quelvo_init = nt.quelvo_cls.attr("__dict__")["__init__"];
    nt.base_init = nt.base_cls.attr("__dict__")["__init__"];
}

// The built class and its scorers are stored for kind_of and the override checks.
void define_proxy_tree(py::module_& m, Natives& nt) {
    const char* proxy_split_doc =
        "We score by the split by the feature with the maximum correlation coefficient over all the features "
        "(excluding the split feature)\n        against the target\n        ";
    ClassDef proxy(m, "ProxyIssueDecisionTree");
    proxy.base(nt.quelvo_cls)
        .doc("Proxy issue decision tree class.")
        .method("calculate_score", Signature("ProxyIssueDecisionTree.calculate_score", {{"self"}}),
                proxy_calculate_score)
        .method("score_segment", Signature("ProxyIssueDecisionTree.score_segment", {{"self"}, {"acol"}, {"segment"}}),
                proxy_score_segment)
        .method("score_split_categorical",
                Signature("ProxyIssueDecisionTree.score_split_categorical", {{"self"}, {"split_col_idx"}}),
                proxy_score_split_categorical, proxy_split_doc)
        .method("score_split_continuous",
                Signature("ProxyIssueDecisionTree.score_split_continuous",
                          {{"self"}, {"split_value"}, {"split_col_idx"}}),
                proxy_score_split_continuous, proxy_split_doc);
    nt.proxy_cls = proxy.build();
    py::object proxy_cls = nt.proxy_cls;
    py::dict pd_ = proxy_cls.attr("__dict__");
    nt.proxy_cat = pd_["score_split_categorical"];
    nt.proxy_cont = pd_["score_split_continuous"];
    nt.proxy_seg = pd_["score_segment"];
    nt.proxy_calc = pd_["calculate_score"];
}

// corr_diff_abs is stored too, since the native paths replace its calls.
void define_correlation_tree(py::module_& m, Natives& nt) {
    ClassDef corr(m, "CorrelationIssueDecisionTree");
    corr.base(nt.quelvo_cls)
        .doc("\n    Correlation Difference Decision Tree\n    ")
        .method("corr_diff_abs",
                Signature("CorrelationIssueDecisionTree.corr_diff_abs", {{"self"}, {"amask1"}, {"amask2"}, {"acol"}}),
                corr_corr_diff_abs)
        .method("score_split_categorical",
                Signature("CorrelationIssueDecisionTree.score_split_categorical", {{"self"}, {"split_col_idx"}}),
                corr_score_split_categorical,
                "\n        We score by the split by the feature with the maximum correlation coefficient\n"
                "        over all the features (excluding the split feature)\n        against the target\n        ")
        .method("score_split_continuous",
                Signature("CorrelationIssueDecisionTree.score_split_continuous",
                          {{"self"}, {"row_value"}, {"split_col_idx"}}),
                corr_score_split_continuous,
                "\n        We score by the split by the feature with the maximum correlation coefficient over all the "
                "features (excluding the split feature)\n        against the target\n        ")
        .method("score_segment",
                Signature("CorrelationIssueDecisionTree.score_segment", {{"self"}, {"acol"}, {"segment"}}),
                corr_score_segment)
        .method("calculate_score", Signature("CorrelationIssueDecisionTree.calculate_score", {{"self"}}),
                corr_calculate_score);
    nt.corr_cls = corr.build();
    py::object corr_cls = nt.corr_cls;
    py::dict cd = corr_cls.attr("__dict__");
    nt.corr_cat = cd["score_split_categorical"];
    nt.corr_cont = cd["score_split_continuous"];
    nt.corr_seg = cd["score_segment"];
    nt.corr_diff_abs = cd["corr_diff_abs"];
    nt.corr_calc = cd["calculate_score"];
}

// _score_masked_segment and score_segment are stored too, since the native paths replace their
// calls.
void define_skew_tree(py::module_& m, Natives& nt) {
    ClassDef skew(m, "SkewIssueDecisionTree");
    skew.base(nt.quelvo_cls)
        .doc("Skew issue decision tree class.")
        .method("_score_masked_segment",
                Signature("SkewIssueDecisionTree._score_masked_segment", {{"self"}, {"masked_segment"}}),
                skew_score_masked_segment)
        .method("score_split_categorical",
                Signature("SkewIssueDecisionTree.score_split_categorical", {{"self"}, {"split_col_idx"}}),
                skew_score_split_categorical,
                "\n        Returns a score for the split. This is the maximum skew over the split on the selected\n"
                "        categorical feature.\n        ")
        .method("score_split_continuous",
                Signature("SkewIssueDecisionTree.score_split_continuous",
                          {{"self"}, {"split_value"}, {"split_col_idx"}}),
                skew_score_split_continuous,
                "\n        Returns a score for the split. This is the maximum skew over the split over the split on "
                "the\n        selected continuous feature for the specified value\n        ")
        .method("calculate_score", Signature("SkewIssueDecisionTree.calculate_score", {{"self"}}),
                skew_calculate_score)
        .method("score_segment", Signature("SkewIssueDecisionTree.score_segment", {{"self"}, {"_"}, {"segment"}}),
                skew_score_segment);
    nt.skew_cls = skew.build();
    py::object skew_cls = nt.skew_cls;
    py::dict sd = skew_cls.attr("__dict__");
    nt.skew_cat = sd["score_split_categorical"];
    nt.skew_cont = sd["score_split_continuous"];
    nt.skew_seg = sd["score_segment"];
    nt.skew_masked = sd["_score_masked_segment"];
    nt.skew_calc = sd["calculate_score"];
}

}  // namespace

// Classes are defined base first, since each later class uses the one before it as its base and
// the stored functions of earlier ones.
void init_decisiontree(py::module_& m) {
    Natives& nt = natives();
    m.attr("np") = np();
    m.attr("logging") = import_cached("logging");
    m.attr("Counter") = attr_cached("collections", "Counter");
    m.attr("defaultdict") = attr_cached("collections", "defaultdict");
    m.attr("ABCMeta") = attr_cached("abc", "ABCMeta");
    m.attr("abstractmethod") = attr_cached("abc", "abstractmethod");
    def(m, "__getattr__", Signature("__getattr__", {{"name"}}), module_getattr);
    define_base_tree(m, nt);
    define_quelvo_base_tree(m, nt);
    define_proxy_tree(m, nt);
    define_correlation_tree(m, nt);
    define_skew_tree(m, nt);
}

}  // namespace qv
