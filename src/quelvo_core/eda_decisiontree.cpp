// quelvo_core.eda_decisiontree: the exploratory segment tree.
//
// Nodes are ordinary Python objects (instance state in __dict__). Each node holds its rows
// as a range of a row-index buffer shared with its subtree (`_rows`); `mask`, `x_mask` and
// `y_mask` are made when read. Growth runs as one loop over an explicit stack, in the same
// pre-order as recursive growth. With the default Kolmogorov-Smirnov metric and a numeric
// target, split candidates are scored natively from per-class histograms; any hook that a
// subclass overrides is called through normal attribute look-up instead.
#include "quelvo_core/eda_decisiontree.h"
#include "quelvo_core/tree_input.h"
#include "support/checks.h"
#include "quelvo_core/utils.h"
#include "support/numeric.h"

#include "core/array_view.h"
#include "core/parallel.h"
#include "core/eda_tree.h"
#include "core/stats/ks2samp.h"
#include "core/tree/exploratory.h"
#include "support/classdef.h"
#include "support/modules.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

namespace qv {

namespace {

namespace ce = qv::core::eda;

// An attribute name as an interned string made once per use site: look-ups by it skip
// decoding a C string each time.
#define QV_KEY(s) ([]() -> py::handle { static PyObject* k = PyUnicode_InternFromString(s); return k; }())

// The starting best score of a split search. A search that scores no candidate returns it
// unchanged, and step_frame compares the first item of the search result with it to decide that a
// node gets no children.
constexpr double NEG_INF = -std::numeric_limits<double>::infinity();

// ---------------------------------------------------------------------------------------
// Small Python helpers

py::object np_float64(double d) {
    // The numpy.float64 constructor, looked up once per process. Scores and p-values made natively
    // are wrapped in it, so callers get the same scalar type whether a value came from the native
    // kernel or from a Python metric.
    static py::handle f64 = attr_cached("numpy", "float64");
    return f64(d);
}

// The SciPy function object itself. metric_is_ks and the other checks compare a node's
// distance_metric with it by identity, so a wrapper around ks_2samp, even one that behaves the
// same, always takes the Python route.
py::object ks_2samp() { return py::reinterpret_borrow<py::object>(attr_cached("scipy.stats", "ks_2samp")); }


// Compares through the interpreter, so numpy scalars, ints and floats compare as they would in
// Python. A result of -1 means the comparison raised, and that error is rethrown. For Py_EQ,
// identical objects count as equal without calling __eq__.
bool rich(py::handle a, py::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}


// repr of a Python float is its shortest round-tripping text, e.g. 0.1 gives "0.1". Native debug
// lines use it for distances held as plain doubles.
std::string fmt_double(double d) { return py::repr(py::float_(d)).cast<std::string>(); }

// Unpack like `a, b = value`, with the interpreter's messages.

py::object getitem0(py::handle seq) { return seq[py::int_(0)]; }
// Indexing goes through Python's [] operator, so any result with __getitem__ works. A result with
// fewer items raises the interpreter's IndexError.
py::object getitem1(py::handle seq) { return seq[py::int_(1)]; }

// Root-logger DEBUG lines through the module-level `logging.debug`.
bool debug_on() {
    // 10 is the logging module's DEBUG level. Callers test this before building a message, because
    // the str() calls on labels and values that a message needs are themselves Python calls.
    static py::handle root = attr_cached("logging", "root");
    return root.attr(QV_KEY("isEnabledFor"))(10).cast<bool>();
}
void debug(const std::string& msg) {
    // The module-level logging.debug writes through the root logger, the same logger debug_on asks
    // about.
    static py::handle dbg = attr_cached("logging", "debug");
    dbg(msg);
}

// ---------------------------------------------------------------------------------------
// Per-tree native context: the target as class codes, column conversions, p-value memo.

// One feature column of the tree's table, converted on first use: class codes, doubles, sorted rows.
struct ColumnCache {
    // Set once pandas.factorize has filled codes and slot. Each conversion of a column happens at
    // most once per Ctx.
    int codes_state = 0;  // 0 not made, 1 made
    std::vector<int32_t> codes;
    // Scratch for categorical_candidates: one entry per distinct value plus one, all -1 when made.
    // grow_native reads its size minus one as the column's number of distinct codes.
    std::vector<int32_t> slot;
    int doubles_state = 0;
    // Owns the buffer that `doubles` points into. Keeping it referenced keeps the pointer valid
    // for as long as the Ctx lives.
    py::object doubles_holder;
    const double* doubles = nullptr;
    // Filled on the first value_at. Split values are then reported as stored (a string category
    // stays a string) rather than as their double conversion.
    py::object values;  // x.iloc[:, i].to_numpy(): the values as stored
    // Only rows whose double is not NaN, so missing values never appear in a presorted order.
    std::vector<int64_t> order;  // rows with a value, by (value, row)
    bool order_made = false;
};

// State shared by every node of one tree through RowSet::ctx. Its caches are valid only for the x
// and y objects held here, which is why callers compare a node's x and y with these by identity
// before using them.
struct Ctx {
    py::object x, y;
    int64_t n = 0;
    int target_state = 0;  // 0 unknown, 1 native, 2 not native
    // The number of distinct target values. Target codes run 0..K-1.
    int K = 0;
    std::vector<int32_t> ycode;
    // pop_counts holds per-class counts over all n rows, and pop_cum their running sums: counts
    // [3, 1, 2] give [3, 4, 6]. The KS kernels compare the whole table's distribution, read from
    // pop_cum, with a segment's histogram.
    std::vector<int64_t> pop_counts, pop_cum;
    py::object uniques;  // sorted distinct target values
    std::vector<ColumnCache> cols;
    // Keyed by ks_key. Two splits whose sizes and statistic give the same key share one p-value
    // object, and the SciPy-route computation runs once per key and tree.
    std::map<std::tuple<int64_t, int64_t, uint64_t>, py::object> pmemo;
    py::object labels;  // list(x.columns), made once
    py::object label_list() {
        // Built on first call only. Later calls return the same list, so label look-ups during the
        // split search cost no attribute access.
        if (!labels) labels = py::list(x.attr(QV_KEY("columns")));
        return labels;
    }
    // Filled by quelvo_init_args after the root's rows exist. ordered_categories uses an entry
    // only while the set stored there is the very object in config["cat_sets"].
    py::dict cat_order;  // column label -> (the cat_sets set, its values in order of first appearance)
    std::vector<std::pair<double, int64_t>> cont_scratch;
    // Per-row marks with a stamp, handed to the candidate search through Presorted. Both are reset
    // whenever a new column order is first made.
    std::vector<uint32_t> mark;
    uint32_t stamp = 0;
    // Sort orders carried down the tree: for the buffer `order_buf`, corder[i][lo:hi] holds the
    // rows of the node with range [lo, hi) ordered by column i (missing values last); every
    // partition of a node's range partitions these ranges the same way.
    std::shared_ptr<std::vector<int64_t>> order_buf;
    // Set once any node of order_buf has been partitioned. From then on a column whose order was
    // never made can no longer be sorted from the whole buffer, because node ranges no longer line
    // up with a freshly sorted copy.
    bool order_buf_partitioned = false;
    std::vector<std::vector<int64_t>> corder;
    // Per-row side labels (0, 1, 2) written by prepare_children and read by partition_by_side to
    // split every carried order the same way.
    std::vector<uint8_t> side;
    std::vector<int64_t> side_scratch;
    // Returns a view of column i's non-missing rows in global value order, built once per column
    // and then shared by every node that searches that column without a carried order.
    ce::Presorted presorted(int64_t i) {
        ColumnCache& c = doubles(i);
        if (!c.order_made) {
            c.order_made = true;
            for (int64_t r = 0; r < n; ++r)
                if (!std::isnan(c.doubles[r])) c.order.push_back(r);
            const double* d = c.doubles;
            // A stable sort over rows taken in ascending order keeps equal values in row order:
            // values [2, 1, 2] at rows 0..2 give order [1, 0, 2].
            std::stable_sort(c.order.begin(), c.order.end(), [d](int64_t a, int64_t b) { return d[a] < d[b]; });
            // The marks are reset to n zeros with stamp 0 whenever a new order is made, so no
            // stale mark from an earlier search survives.
            mark.assign(static_cast<size_t>(n), 0u);
            stamp = 0;
        }
        ce::Presorted p;
        p.order = c.order.data();
        p.size = static_cast<int64_t>(c.order.size());
        p.mark = &mark;
        p.stamp = &stamp;
        return p;
    }
    std::vector<int64_t> part_scratch;
    ce::CategoricalCandidates cat;
    ce::ContinuousCandidates cont;

    // Decides once whether the target can be coded natively. The state is set to 2 before any
    // test, so every early return leaves it at 'not native' and later calls skip the checks.
    bool target_native() {
        if (target_state == 0) {
            target_state = 2;
            py::object arr = np().attr(QV_KEY("asarray"))(y);
            // The target must be one-dimensional with one value per row of x, or the per-row codes
            // could not be indexed by row.
            if (arr.attr(QV_KEY("ndim")).cast<int>() != 1 || py::len(arr) != static_cast<size_t>(n)) return false;
            std::string kind = arr.attr(QV_KEY("dtype")).attr(QV_KEY("kind")).cast<std::string>();
            // Only booleans, signed and unsigned integers and floats are coded. Object, string or
            // datetime targets keep every score on the Python metric.
            if (kind != "b" && kind != "i" && kind != "u" && kind != "f") return false;
            // A float target with any NaN also stays on the Python route, and so does an empty
            // table (next check).
            if (kind == "f" && truthy(np().attr(QV_KEY("isnan"))(arr).attr(QV_KEY("any"))())) return false;
            if (n == 0) return false;
            // Sorted distinct values plus each row's index into them. For y = [5, 2, 5]: uniques
            // [2, 5], inverse [1, 0, 1], pop_counts [1, 2], pop_cum [1, 3].
            py::tuple u = np().attr(QV_KEY("unique"))(arr, py::arg("return_inverse") = true);
            uniques = u[0];
            // forcecast turns whatever integer dtype numpy returns for the inverse into int64.
            py::array_t<int64_t, py::array::c_style | py::array::forcecast> inv(u[1]);
            K = static_cast<int>(py::len(uniques));
            ycode.resize(static_cast<size_t>(n));
            pop_counts.assign(static_cast<size_t>(K), 0);
            auto r = inv.unchecked<1>();
            for (int64_t i = 0; i < n; ++i) {
                ycode[i] = static_cast<int32_t>(r(i));
                pop_counts[ycode[i]] += 1;
            }
            pop_cum.resize(static_cast<size_t>(K));
            int64_t c = 0;
            for (int k = 0; k < K; ++k) pop_cum[k] = (c += pop_counts[k]);
            target_state = 1;
        }
        return target_state == 1;
    }

    ColumnCache& col(int64_t i) {
        // new_ctx sizes cols to the column count once, so this resize runs only for an index past
        // that count. A resize moves the elements and invalidates references handed out earlier.
        if (cols.size() <= static_cast<size_t>(i)) cols.resize(static_cast<size_t>(i) + 1);
        return cols[static_cast<size_t>(i)];
    }
    // Positional selection with iloc[:, i], so duplicate column labels still give the i-th column.
    py::object series(int64_t i) { return x.attr(QV_KEY("iloc"))[py::make_tuple(py::slice(py::none(), py::none(), py::none()), i)]; }
    ColumnCache& codes(int64_t i) {
        ColumnCache& c = col(i);
        if (!c.codes_state) {
            // pandas.factorize codes each row by first appearance and gives -1 to missing values.
            // The uniques (f[1]) only size the slot scratch.
            py::tuple f = pd().attr(QV_KEY("factorize"))(series(i));
            py::array_t<int64_t, py::array::c_style | py::array::forcecast> codes(f[0]);
            auto r = codes.unchecked<1>();
            c.codes.resize(static_cast<size_t>(n));
            for (int64_t k = 0; k < n; ++k) c.codes[k] = static_cast<int32_t>(r(k));
            c.slot.assign(py::len(f[1]) + 1, -1);
            c.codes_state = 1;
        }
        return c;
    }
    ColumnCache& doubles(int64_t i) {
        ColumnCache& c = col(i);
        if (!c.doubles_state) {
            // When conversion yields nothing, the column is reported as not having one value per
            // row.
            auto v = float64_values(series(i), false);
            if (!v) raise_value_error("column " + std::to_string(i) + " does not have one value per row");
            c.doubles_holder = v->holder;
            c.doubles = v->data;
            c.doubles_state = 1;
        }
        return c;
    }
    // Returns the value stored at one row. Split values from the native search are read this way,
    // keeping the column's own type.
    py::object value_at(int64_t i, int64_t row) {
        ColumnCache& c = col(i);
        if (!c.values) c.values = series(i).attr(QV_KEY("to_numpy"))();
        return c.values[py::int_(row)];
    }
};

// A condition of a segment, kept structured: label, operator, value text (without quotes).
struct Cond {
    py::object label;
    std::string op;
    // The value as displayed (encoder-decoded when encoders apply). Quotes are added only when the
    // chain is spelled with == or !=.
    std::string text;
    std::shared_ptr<const Cond> parent;
};

// The rows of one node: a range of a row buffer, shared with its subtree.
struct NativeTree;

// A node's rows as buf[lo, hi). It is exposed to Python as the internal _Rows type stored in a
// node's _rows. Children of a partitioned node point at sub-ranges of the same buffer.
struct RowSet {
    std::shared_ptr<Ctx> ctx;
    // a node of a natively grown tree: its id there (its children are made when first read)
    std::shared_ptr<NativeTree> native;
    // The node's id in a native tree, or -1 for a node grown node by node.
    int32_t id = -1;
    std::shared_ptr<std::vector<int64_t>> buf;
    int64_t lo = 0, hi = 0;
    // Set once prepare_children has reordered this range into its children's ranges. A later
    // regrowth must then copy the range before partitioning again.
    bool partitioned = false;
    bool orders_ok = false;  // the carried sort orders cover this range
    py::object given_mask;  // the array a caller passed, returned as is by `mask`
    std::shared_ptr<const Cond> conds;
    // True exactly when conds spells this node's whole name. It is set together with conds.
    bool has_conds = false;
    // the last split found natively
    int split_kind = 0;  // 1 categorical, 2 continuous
    // split_kind, split_col, split_code, split_cut and split_value record the winner of the last
    // find_best_split_impl on this node. prepare_children uses them only when the frame's split
    // matches by kind, column and value object.
    int64_t split_col = -1;
    int32_t split_code = 0;
    double split_cut = 0.0;
    py::object split_value;

    int64_t size() const { return hi - lo; }
    int64_t* begin() { return buf->data() + lo; }
    // Node rows in table order. Masks over a node's rows, such as y[node_mask] or the masks passed
    // to _score_masked_segment, list rows ascending, so position k corresponds to the k-th entry
    // of this vector.
    std::vector<int64_t> sorted_rows() const {
        std::vector<int64_t> r(buf->begin() + lo, buf->begin() + hi);
        std::sort(r.begin(), r.end());
        return r;
    }
    // A full-length boolean mask: with n = 5 and rows {3, 1} it is [F, T, F, T, F]. It is built
    // afresh on every call.
    py::array_t<bool> make_mask() const {
        py::array_t<bool> m(static_cast<py::ssize_t>(ctx->n));
        bool* p = m.mutable_data();
        // The array's memory is not zeroed on allocation, so it is cleared before the node's rows
        // are set.
        std::memset(p, 0, static_cast<size_t>(ctx->n));
        for (int64_t i = lo; i < hi; ++i) p[(*buf)[i]] = true;
        return m;
    }
};

// process-lifetime references (never released: they outlive interpreter finalisation)
py::object& g_rowset_type = *new py::object();
// Lets make_child and native_growth_allowed recognise classes whose __init__ is the built-in one,
// so those classes can be constructed without keyword parsing.
py::object& g_quelvo_init = *new py::object();  // QuelvoBaseEDADecisionTree.__init__
// Passed as the segment name of a child whose name its conditions spell: the name is then made
// when read (a deep tree's names would otherwise take most of its memory).
py::object& g_lazy_name = *new py::object();

// Collects the chain from the node up to the root, then spells it root first. Values of == and !=
// are quoted: a chain a <= 30 then b != x spells `a <= 30 and b != "x"`.
std::string cond_chain_name(const RowSet& rs) {
    std::vector<const Cond*> chain;
    for (auto c = rs.conds; c; c = c->parent) chain.push_back(c.get());
    std::string out;
    for (size_t i = chain.size(); i-- > 0;) {
        const Cond* c = chain[i];
        bool quoted = c->op == "==" || c->op == "!=";
        if (!out.empty()) out += " and ";
        out += str(c->label) + " " + c->op + " " + (quoted ? "\"" + c->text + "\"" : c->text);
    }
    return out;
}

// Whether a node's name is the one its conditions spell.
bool name_from_conds(py::handle node, const RowSet& rs) {
    // A node without conditions never qualifies. A node with no segment_name in its __dict__ was
    // given the lazy name, so its conditions spell it. Otherwise the stored string must equal the
    // spelled chain; a name a caller set to something else makes the children spell theirs from
    // that text.
    if (!rs.has_conds) return false;
    py::dict d = node.attr(QV_KEY("__dict__"));
    if (!d.contains("segment_name")) return true;
    py::object seg = d["segment_name"];
    return py::isinstance<py::str>(seg) && seg.cast<std::string>() == cond_chain_name(rs);
}

// ---------------------------------------------------------------------------------------
// Hooks: which operations a node's class overrides.

struct NativeFns {
    // The function objects that the built-in classes define, recorded when those classes are made.
    // hooks_of compares a class's attributes against them.
    py::object is_categorical, is_continuous, calculate_score, find_best_split, is_valid_segment, isleaf,
        stop_split, build_decision_tree, get_segments, simplify_segment_name, tree_traversal, score_segment,
        score_masked_segment, score_split_categorical, score_split_continuous;
};
NativeFns& g_fn = *new NativeFns();

// One flag per overridable method: true when the node's class still has the built-in function, so
// the native implementation may run in its place.
struct Hooks {
    bool is_categorical, is_continuous, calculate_score, find_best_split, is_valid_segment, isleaf, stop_split,
        build_decision_tree, get_segments, simplify_segment_name, tree_traversal, score_segment, score_masked_segment,
        score_split_categorical, score_split_continuous;
};

// True only when the class attribute is the very object recorded. A failed look-up is cleared and
// counts as overridden, and so does an unset fn.
bool same(py::handle cls, const char* name, const py::object& fn) {
    if (!fn) return false;
    PyObject* v = PyObject_GetAttrString(cls.ptr(), name);
    if (!v) {
        PyErr_Clear();
        return false;
    }
    bool r = v == fn.ptr();
    Py_DECREF(v);
    return r;
}

// true = native (not overridden)
Hooks hooks_of(py::handle obj) {
    // The cache is keyed by type and checked against tp_version_tag, which CPython changes when
    // the type or its bases are modified. An entry with a matching tag is therefore still current;
    // types without a valid tag are examined on every call.
    static std::unordered_map<PyTypeObject*, std::pair<unsigned, Hooks>> cache;
    PyTypeObject* t = Py_TYPE(obj.ptr());
    bool valid = PyType_HasFeature(t, Py_TPFLAGS_VALID_VERSION_TAG);
    if (valid) {
        auto it = cache.find(t);
        if (it != cache.end() && it->second.first == t->tp_version_tag) return it->second.second;
    }
    py::handle cls(reinterpret_cast<PyObject*>(t));
    Hooks h{};
    h.is_categorical = same(cls, "is_categorical", g_fn.is_categorical);
    h.is_continuous = same(cls, "is_continuous", g_fn.is_continuous);
    h.calculate_score = same(cls, "calculate_score", g_fn.calculate_score);
    h.find_best_split = same(cls, "find_best_split", g_fn.find_best_split);
    h.is_valid_segment = same(cls, "is_valid_segment", g_fn.is_valid_segment);
    h.isleaf = same(cls, "isleaf", g_fn.isleaf);
    h.stop_split = same(cls, "stop_split", g_fn.stop_split);
    h.build_decision_tree = same(cls, "build_decision_tree", g_fn.build_decision_tree);
    h.get_segments = same(cls, "get_segments", g_fn.get_segments);
    h.simplify_segment_name = same(cls, "simplify_segment_name", g_fn.simplify_segment_name);
    h.tree_traversal = same(cls, "tree_traversal", g_fn.tree_traversal);
    h.score_segment = same(cls, "score_segment", g_fn.score_segment);
    h.score_masked_segment = same(cls, "_score_masked_segment", g_fn.score_masked_segment);
    h.score_split_categorical = same(cls, "score_split_categorical", g_fn.score_split_categorical);
    h.score_split_continuous = same(cls, "score_split_continuous", g_fn.score_split_continuous);
    // The flag is read again after the look-ups, and an entry is stored only when the type then
    // carries a valid tag.
    if (PyType_HasFeature(t, Py_TPFLAGS_VALID_VERSION_TAG)) cache[t] = {t->tp_version_tag, h};
    return h;
}

// ---------------------------------------------------------------------------------------
// Node access

RowSet& rows_of(py::handle self);

// A fresh context: it holds references to x and y, sets n = len(x), and fixes the column-cache
// size once to the number of columns.
std::shared_ptr<Ctx> new_ctx(py::handle x, py::handle y) {
    auto ctx = std::make_shared<Ctx>();
    ctx->x = py::reinterpret_borrow<py::object>(x);
    ctx->y = py::reinterpret_borrow<py::object>(y);
    ctx->n = static_cast<int64_t>(py::len(x));
    // sized once: references to columns stay valid while Python hooks run
    ctx->cols.resize(py::len(x.attr(QV_KEY("columns"))));
    return ctx;
}

// py::cast moves the RowSet into a new Python-owned _Rows instance. References obtained later
// through cast<RowSet&> live as long as that instance.
py::object make_rowset(RowSet rs) { return py::cast(std::move(rs)); }

// RowSet from a mask argument (array-like of one element per row).
RowSet rowset_from_mask(const std::shared_ptr<Ctx>& ctx, py::handle mask_arr) {
    RowSet rs;
    rs.ctx = ctx;
    py::array_t<int64_t, py::array::c_style | py::array::forcecast> nz(np().attr(QV_KEY("flatnonzero"))(mask_arr));
    rs.buf = std::make_shared<std::vector<int64_t>>(nz.data(), nz.data() + nz.size());
    rs.lo = 0;
    rs.hi = static_cast<int64_t>(nz.size());
    return rs;
}

// Returns the node's rows and builds them when _rows holds no _Rows: from that value taken as a
// mask, or all rows when it is missing or None. The result is stored back in __dict__, so the
// reference returned stays valid while the node keeps it.
RowSet& rows_of(py::handle self) {
    py::dict d = self.attr(QV_KEY("__dict__"));
    py::object r = d.contains("_rows") ? py::object(d["_rows"]) : py::object(py::none());
    if (!r.is_none() && py::isinstance(r, g_rowset_type)) return r.cast<RowSet&>();
    // no native rows (e.g. a node restored from a pickle): make them from the mask
    py::object x = self.attr(QV_KEY("x")), y = self.attr(QV_KEY("y"));
    auto ctx = new_ctx(x, y);
    // A missing _rows means every row of x.
    py::object m = r.is_none() ? py::object(np().attr(QV_KEY("ones"))(ctx->n, py::arg("dtype") = "bool"))
                               : py::object(np().attr(QV_KEY("asarray"))(r));
    RowSet rs = rowset_from_mask(ctx, m);
    rs.given_mask = m;
    py::object o = make_rowset(std::move(rs));
    d["_rows"] = o;
    return o.cast<RowSet&>();
}

// A caller's own mask is returned as the same object. Otherwise a new mask is built on each read.
py::object node_mask(py::handle self) {
    RowSet& rs = rows_of(self);
    if (rs.given_mask) return rs.given_mask;
    return rs.make_mask();
}

// ---------------------------------------------------------------------------------------
// Kolmogorov-Smirnov through the native kernel; p-values from SciPy, remembered per tree.

bool metric_is_ks(py::handle self) {
    // Identity, not equality, with scipy.stats.ks_2samp decides whether the native KS route may
    // replace calls of the metric.
    py::object m = self.attr(QV_KEY("distance_metric"));
    return m.ptr() == ks_2samp().ptr();
}

using KsKey = std::tuple<int64_t, int64_t, uint64_t>;

// What the p-value depends on: the sizes and the statistic on the exact route, the rounded
// effective size and the statistic on the asymptotic one.
KsKey ks_key(int64_t n1, int64_t n2, const ce::KsResult& r) {
    // m is the larger size and nn the smaller, and en = m*nn/(m+nn) is the effective size. For
    // sizes 100 and 25, en = 2500/125 = 20.
    double m = static_cast<double>(std::max(n1, n2)), nn = static_cast<double>(std::min(n1, n2));
    double en = m * nn / (m + nn);
    double en_round = std::nearbyint(en);
    uint64_t bits, en_bits;
    // The exact route keys on d_raw, the asymptotic one on d, each by its bit pattern, so two keys
    // match only for identical doubles.
    std::memcpy(&bits, r.exact ? &r.d_raw : &r.d, sizeof bits);
    std::memcpy(&en_bits, &en_round, sizeof en_bits);
    // Exact keys hold the two sizes and asymptotic keys start with -1. Sizes are never negative,
    // so keys of the two routes cannot coincide.
    return r.exact ? std::make_tuple(n1, n2, bits) : std::make_tuple(int64_t(-1), static_cast<int64_t>(en_bits), bits);
}

struct KsKeyHash {
    // std::tuple has no std::hash, so the three fields are mixed into one value for the unordered
    // maps used during consolidation.
    size_t operator()(const KsKey& k) const {
        const auto [a, b, c] = k;
        return std::hash<uint64_t>()(c ^ (static_cast<uint64_t>(a) * 0x9E3779B97F4A7C15ull) ^ (static_cast<uint64_t>(b) << 21));
    }
};

// The p-value of ks_2samp for samples of sizes n1, n2 with statistic r.d_raw, computed natively
// along SciPy's own route; remembered per tree.
py::object ks_pvalue(Ctx& ctx, int64_t n1, int64_t n2, const ce::KsResult& r) {
    // Looked up before computing. A repeat returns the same float64 object, so equal splits report
    // identical p-value objects.
    const KsKey key = ks_key(n1, n2, r);
    auto it = ctx.pmemo.find(key);
    if (it != ctx.pmemo.end()) return it->second;
    py::object p = np_float64(qv::core::stats::ks_2samp_pvalue(r.d_raw, n1, n2).pvalue);
    ctx.pmemo.emplace(key, p);
    return p;
}

// (distance, significance) of the node's-population vs. the rows of a histogram.
py::tuple ks_pair_vs_population(Ctx& ctx, const int64_t* counts, int64_t m) {
    // The whole table (its n rows, through pop_cum) against the m rows counted in `counts`. The
    // p-value is therefore taken for sizes n and m.
    ce::KsResult r = ce::ks_from_cum_counts(ctx.pop_cum.data(), ctx.n, counts, m, ctx.K);
    py::object p = ks_pvalue(ctx, ctx.n, m, r);
    return py::make_tuple(np_float64(r.d), p);
}

// Per-class counts of the listed rows. With ycode [0, 1, 1, 0] and rows [1, 2, 3], the result is
// [1, 2].
std::vector<int64_t> histogram(Ctx& ctx, const int64_t* rows, int64_t nrows) {
    std::vector<int64_t> h(static_cast<size_t>(ctx.K), 0);
    for (int64_t i = 0; i < nrows; ++i) h[ctx.ycode[rows[i]]] += 1;
    return h;
}

// ---------------------------------------------------------------------------------------
// Scoring (QuelvoEDADecisionTree)

py::tuple pair_of(py::handle result) { return py::make_tuple(getitem0(result), getitem1(result)); }

// Counts the segment natively when the metric is ks_2samp, y is the tree's own target object, the
// target is coded, and the segment is a one-dimensional boolean mask over all n rows. Integer
// indices, wrong lengths and other dtypes take y[segment] through the metric.
py::object score_segment_impl(py::handle self, py::handle segment) {
    RowSet& rs = rows_of(self);
    Ctx& ctx = *rs.ctx;
    py::object y = self.attr(QV_KEY("y"));
    if (metric_is_ks(self) && y.ptr() == ctx.y.ptr() && ctx.target_native()) {
        py::object seg = np().attr(QV_KEY("asarray"))(segment);
        if (seg.attr(QV_KEY("dtype")).attr(QV_KEY("kind")).cast<std::string>() == "b" && seg.attr(QV_KEY("ndim")).cast<int>() == 1 &&
            py::len(seg) == static_cast<size_t>(ctx.n)) {
            py::array_t<bool, py::array::c_style | py::array::forcecast> b(seg);
            std::vector<int64_t> h(static_cast<size_t>(ctx.K), 0);
            int64_t m = 0;
            const bool* p = b.data();
            for (int64_t i = 0; i < ctx.n; ++i)
                if (p[i]) {
                    h[ctx.ycode[i]] += 1;
                    ++m;
                }
            // An empty segment (m == 0) falls through to the Python metric, so the metric's own
            // handling of an empty sample applies.
            if (m > 0) return ks_pair_vs_population(ctx, h.data(), m);
        }
    }
    py::object metric = self.attr(QV_KEY("distance_metric"));
    // Whatever the metric returns is cut to its first two items. A shorter result raises
    // IndexError.
    return pair_of(metric(y, y[segment]));
}

// With score_segment built in, a non-empty node is scored from its rows' histogram without making
// a mask. An empty node, another metric or another target goes through score_segment_impl, and an
// overridden score_segment is called with the node's mask.
py::object calculate_score_impl(py::handle self) {
    Hooks h = hooks_of(self);
    if (h.score_segment) {
        RowSet& rs = rows_of(self);
        Ctx& ctx = *rs.ctx;
        if (rs.size() > 0 && metric_is_ks(self) && self.attr(QV_KEY("y")).ptr() == ctx.y.ptr() && ctx.target_native()) {
            auto hist = histogram(ctx, rs.begin(), rs.size());
            return ks_pair_vs_population(ctx, hist.data(), rs.size());
        }
        return score_segment_impl(self, node_mask(self));
    }
    return self.attr(QV_KEY("score_segment"))(node_mask(self));
}

// masked_segment indexes the node's rows, not the table, so its length must be the node's size.
// Entry i refers to the i-th row in table order, the same order y[node_mask] has on the fallback
// route.
py::object score_masked_impl(py::handle self, py::handle masked_segment) {
    py::object metric = self.attr(QV_KEY("distance_metric"));
    py::object y = self.attr(QV_KEY("y"));
    RowSet& rs = rows_of(self);
    Ctx& ctx = *rs.ctx;
    if (metric.ptr() == ks_2samp().ptr() && y.ptr() == ctx.y.ptr() && ctx.target_native()) {
        py::object seg = np().attr(QV_KEY("asarray"))(masked_segment);
        if (seg.attr(QV_KEY("dtype")).attr(QV_KEY("kind")).cast<std::string>() == "b" && seg.attr(QV_KEY("ndim")).cast<int>() == 1 &&
            py::len(seg) == static_cast<size_t>(rs.size())) {
            std::vector<int64_t> sorted = rs.sorted_rows();
            py::array_t<bool, py::array::c_style | py::array::forcecast> b(seg);
            std::vector<int64_t> hist(static_cast<size_t>(ctx.K), 0);
            int64_t m = 0;
            for (int64_t i = 0; i < rs.size(); ++i)
                if (b.data()[i]) {
                    hist[ctx.ycode[sorted[i]]] += 1;
                    ++m;
                }
            if (m > 0) return ks_pair_vs_population(ctx, hist.data(), m);
        }
    }
    // The fallback applies the mask to the node's target values, matching the positions the native
    // route reads.
    py::object y_mask = y[node_mask(self)];
    return pair_of(metric(y, y_mask[masked_segment]));
}

// The two-side score with the side scorer called through Python (`_score_masked_segment`,
// overridden or with a metric other than the native one).
py::object score_sides_py(py::handle self, bool masked_native, py::handle y_mask, py::handle left, py::handle right,
                          py::handle label, py::handle value) {
    // Returns the larger side distance, starting from 0.0: d replaces the running value unless the
    // running value is strictly greater, so a tie keeps the later object and a d that compares
    // false, such as NaN, also replaces it.
    py::object running = py::float_(0.0);
    bool dbg = debug_on();
    for (py::handle side : {left, right}) {
        py::object r;
        // masked_native means _score_masked_segment is the built-in one but the fast route does
        // not apply, so the metric is called directly on the node's target values as that method
        // would call it.
        if (masked_native) {
            py::object metric = self.attr(QV_KEY("distance_metric"));
            py::object y = self.attr(QV_KEY("y"));
            r = pair_of(metric(y, y_mask[side]));
        } else {
            r = self.attr(QV_KEY("_score_masked_segment"))(side);
        }
        py::object d = getitem0(r);
        if (dbg)
            debug("Scoring for split at feature " + str(label) + " at value " + str(value) + " is " + str(d));
        if (!rich(running, d, Py_GT)) running = d;
    }
    return running;
}

// Native two-side score with its DEBUG lines.
py::object score_sides_native(Ctx& ctx, const int64_t* left, int64_t nl, const int64_t* right, int64_t nr,
                              py::handle label, py::handle value, bool dbg, double* out = nullptr) {
    double dl, dr;
    // ks_split_score gives the split score and the two side distances dl and dr. The score reaches
    // `out` before the size check, so a caller sees it even when the returned object is 0.0.
    double s = ce::ks_split_score(ctx.pop_cum.data(), ctx.n, left, nl, right, nr, ctx.K, &dl, &dr);
    if (out) *out = s;
    // Either side under 2 rows scores a plain 0.0, the same as score_split_generic's Python route
    // gives.
    if (nl < 2 || nr < 2) return py::float_(0.0);
    if (dbg) {
        std::string pre = "Scoring for split at feature " + str(label) + " at value " + str(value) + " is ";
        debug(pre + fmt_double(dl));
        debug(pre + fmt_double(dr));
    }
    return np_float64(s);
}

// Native two-side score without making Python objects; `computed` tells whether the sides
// were scored (else the score is the 0.0 of a side under 2 rows).
double native_sides(Ctx& ctx, const int64_t* left, int64_t nl, const int64_t* right, int64_t nr, py::handle label,
                    py::handle value, bool dbg, bool* computed) {
    double dl, dr;
    double s = ce::ks_split_score(ctx.pop_cum.data(), ctx.n, left, nl, right, nr, ctx.K, &dl, &dr);
    *computed = nl >= 2 && nr >= 2;
    if (dbg && *computed) {
        std::string pre = "Scoring for split at feature " + str(label) + " at value " + str(value) + " is ";
        debug(pre + fmt_double(dl));
        debug(pre + fmt_double(dr));
    }
    return s;
}


// Builds both sides as boolean masks over the node's rows in table order: <= and > for a cut, ==
// and != for a category. A NaN compares false under <=, > and ==, so a missing value falls on
// neither side of a cut and on the != side of a category.
py::object score_split_generic(py::handle self, py::handle split_value, py::handle split_col_idx, bool continuous) {
    py::object x_mask = self.attr(QV_KEY("x_mask"));
    py::object column = x_mask.attr(QV_KEY("iloc"))[py::make_tuple(py::slice(py::none(), py::none(), py::none()), split_col_idx)];
    py::object left, right;
    if (continuous) {
        left = np().attr(QV_KEY("asarray"))(column.attr(QV_KEY("__le__"))(split_value), py::arg("dtype") = "bool");
        right = np().attr(QV_KEY("asarray"))(column.attr(QV_KEY("__gt__"))(split_value), py::arg("dtype") = "bool");
    } else {
        left = np().attr(QV_KEY("asarray"))(column.attr(QV_KEY("__eq__"))(split_value), py::arg("dtype") = "bool");
        right = np().attr(QV_KEY("asarray"))(column.attr(QV_KEY("__ne__"))(split_value), py::arg("dtype") = "bool");
    }
    int64_t nl = np().attr(QV_KEY("count_nonzero"))(left).cast<int64_t>();
    int64_t nr = np().attr(QV_KEY("count_nonzero"))(right).cast<int64_t>();
    if (continuous && debug_on())
        debug(" <= " + str(split_value) + " = " + std::to_string(nl) + " , > " + str(split_value) + " = " +
              std::to_string(nr));
    // Below 2 rows on a side the split scores 0.0 without calling any scorer.
    if (nr < 2 || nl < 2) return py::float_(0.0);
    Hooks h = hooks_of(self);
    py::object label = self.attr(QV_KEY("x")).attr(QV_KEY("columns"))[split_col_idx];
    RowSet& rs = rows_of(self);
    Ctx& ctx = *rs.ctx;
    // With the built-in masked scorer and the native KS route, mask position i is the node row
    // sorted[i], so per-side class counts replace two metric calls.
    if (h.score_masked_segment && metric_is_ks(self) && self.attr(QV_KEY("y")).ptr() == ctx.y.ptr() && ctx.target_native()) {
        std::vector<int64_t> sorted = rs.sorted_rows();
        std::vector<int64_t> hl(static_cast<size_t>(ctx.K), 0), hr(static_cast<size_t>(ctx.K), 0);
        py::array_t<bool, py::array::c_style | py::array::forcecast> bl(left), br(right);
        for (size_t i = 0; i < sorted.size(); ++i) {
            if (bl.data()[i]) hl[ctx.ycode[sorted[i]]] += 1;
            if (br.data()[i]) hr[ctx.ycode[sorted[i]]] += 1;
        }
        return score_sides_native(ctx, hl.data(), nl, hr.data(), nr, label, split_value, debug_on());
    }
    // y[node_mask] is needed only when the built-in masked scorer is applied through the metric
    // directly. An overridden one gets only the side masks.
    py::object y_mask = h.score_masked_segment ? py::object(self.attr(QV_KEY("y"))[node_mask(self)]) : py::object(py::none());
    return score_sides_py(self, h.score_masked_segment, y_mask, left, right, label, split_value);
}

// ---------------------------------------------------------------------------------------
// Split search (QuelvoBaseEDADecisionTree.find_best_split)

bool is_cat(py::handle self, const Hooks& h, py::handle label, py::handle lst = py::handle()) {
    // With is_categorical built in, the test is membership in the categorical list; a list read
    // once by the caller spares an attribute look-up per column. An override is called per label.
    if (h.is_categorical) return contains(lst ? lst : py::handle(self.attr(QV_KEY("categorical"))), label);
    return truthy(self.attr(QV_KEY("is_categorical"))(label));
}
bool is_cont(py::handle self, const Hooks& h, py::handle label, py::handle lst = py::handle()) {
    if (h.is_continuous) return contains(lst ? lst : py::handle(self.attr(QV_KEY("continuous"))), label);
    return truthy(self.attr(QV_KEY("is_continuous"))(label));
}

// The text numpy prints for an object array, used only in the debug line that lists a column's
// split values.
py::object list_text_np(const std::vector<py::object>& values) {
    py::list l;
    for (auto& v : values) l.append(v);
    return py::str(np().attr(QV_KEY("array"))(l, py::arg("dtype") = "object"));
}

// Tries every categorical value and continuous cut of columns 0..number_of_features-1 and keeps
// the highest score. Returns (score, column index, value), with -inf and None when nothing scored,
// and records the winner on the node's RowSet so prepare_children can partition natively.
py::object find_best_split_impl(py::handle self) {
    Hooks h = hooks_of(self);
    RowSet& rs = rows_of(self);
    Ctx& ctx = *rs.ctx;
    py::object x = self.attr(QV_KEY("x"));
    py::object columns = x.attr(QV_KEY("columns"));
    py::list label_list = x.ptr() == ctx.x.ptr() ? py::list(ctx.label_list()) : py::list(columns);
    py::object cat_list = h.is_categorical ? py::object(self.attr(QV_KEY("categorical"))) : py::object();
    py::object cont_list = h.is_continuous ? py::object(self.attr(QV_KEY("continuous"))) : py::object();
    // number_of_features is read from the node rather than the label list. Labels past the cached
    // list are read from x.columns one by one.
    int64_t nfeat = self.attr(QV_KEY("number_of_features")).cast<int64_t>();
    double min_samples = self.attr(QV_KEY("min_samples")).cast<double>();
    int64_t number_of_samples = self.attr(QV_KEY("number_of_samples")).cast<int64_t>();
    bool same_x = x.ptr() == ctx.x.ptr();
    // Native KS scoring needs the tree's own x and y objects, the KS metric and a coded target.
    // Otherwise K is 0 and ycodes is null in the candidate calls.
    bool ks_native = same_x && metric_is_ks(self) && self.attr(QV_KEY("y")).ptr() == ctx.y.ptr() && ctx.target_native();
    bool dbg = debug_on();
    int K = ks_native ? ctx.K : 0;
    const int32_t* ycodes = ks_native ? ctx.ycode.data() : nullptr;

    // The best starts as a float -inf. best_is_double stays true while only native doubles have
    // won, so those compare without Python.
    py::object best_obj = py::float_(NEG_INF);
    double best_d = NEG_INF;
    bool best_is_double = true;
    py::object best_col = py::none(), best_val = py::none();
    int best_kind = 0;
    int32_t best_code = 0;
    double best_cut = 0.0;

    // node rows in table order and the node's target values, for scorers called through Python
    std::vector<int64_t> sorted_rows;
    py::object y_mask;
    // Made once per search, and only for scorers called through Python. An empty node never sorts.
    auto need_sorted = [&]() {
        if (sorted_rows.empty() && rs.size() > 0) sorted_rows = rs.sorted_rows();
    };

    int64_t best_row = -1;
    bool best_quantile = false;
    bool computed = false;  // for native scores: whether both sides were scored
    // When both the best so far and the candidate are plain doubles they compare natively.
    // Otherwise the candidate becomes an object (float64 of sd when both sides were scored, else
    // 0.0) and is compared with Python >. The comparison is strict, so on a tie the earlier column
    // or value stays best.
    auto consider = [&](py::object score, bool is_double, double sd, int64_t col, py::handle value, int kind,
                        int32_t code, double cut, int64_t row, bool quantile) {
        bool better;
        if (is_double && best_is_double)
            better = sd > best_d;
        else {
            if (!score) score = computed ? np_float64(sd) : py::object(py::float_(0.0));
            better = rich(score, best_obj, Py_GT);
        }
        if (better) {
            if (!score) score = computed ? np_float64(sd) : py::object(py::float_(0.0));
            best_obj = score;
            best_is_double = is_double;
            best_d = sd;
            best_col = py::int_(col);
            // The value may still be unset when no Python values were made (all native, no DEBUG).
            // It is read for the winner alone at the end.
            best_val = value ? py::reinterpret_borrow<py::object>(value) : py::object();
            best_row = row;
            best_quantile = quantile;
            best_kind = kind;
            best_code = code;
            best_cut = cut;
        }
    };

    for (int64_t i = 0; i < nfeat; ++i) {
        py::object label = i < static_cast<int64_t>(label_list.size()) ? py::object(label_list[i])
                                                                         : py::object(columns[py::int_(i)]);
        if (is_cat(self, h, label, cat_list)) {
            if (dbg) debug("Testing split on categorical colummn " + str(label));
            // Column caches belong to the Ctx's x. A node whose x is another object cannot use
            // them, so categorical and continuous columns refuse it.
            if (!same_x) throw std::logic_error("node table differs from its tree's table");
            ColumnCache& c = ctx.codes(i);
            {
                std::optional<py::gil_scoped_release> nogil;
                // The GIL is released only for nodes large enough, at least GIL_RELEASE_THRESHOLD
                // rows, since a small node's search costs less than the switch.
                if (rs.size() >= qv::core::GIL_RELEASE_THRESHOLD) nogil.emplace();
                ce::categorical_candidates(rs.begin(), rs.size(), c.codes.data(), ycodes, K, c.slot, ctx.cat);
            }
            // Copied because a scorer called through Python may start another search on this tree,
            // which would overwrite ctx.cat.
            auto cand = ctx.cat;  // copy: scorers called through Python may re-enter the search
            size_t nc = cand.codes.size();
            // Values as Python objects are needed only when some scorer runs through Python or
            // DEBUG lines name them.
            bool all_native = h.score_split_categorical && ks_native && h.score_masked_segment;
            std::vector<py::object> values(nc);
            if (dbg || !all_native)
                for (size_t j = 0; j < nc; ++j) values[j] = ctx.value_at(i, cand.first_row[j]);
            if (dbg) debug(str(label) + " split values =  " + str(list_text_np(values)));
            if (nc > 1) {
                for (size_t j = 0; j < nc; ++j) {
                    // a candidate with an empty side (the missing value) is not a split
                    if (cand.codes[j] < 0 || cand.size[j] == cand.node_size) continue;
                    py::object score;
                    bool is_double = false;
                    double sd = 0.0;
                    if (!h.score_split_categorical) {
                        score = self.attr(QV_KEY("score_split_categorical"))(values[j], i);
                    } else if (ks_native && h.score_masked_segment) {
                        std::vector<int64_t> right(static_cast<size_t>(K));
                        const int64_t* left = cand.counts.data() + j * K;
                        // Right-side counts are node counts minus left counts: node [4, 6] with
                        // left [1, 3] gives right [3, 3].
                        for (int k = 0; k < K; ++k) right[k] = cand.node_counts[k] - left[k];
                        int64_t nl = cand.size[j], nr = cand.node_size - cand.size[j];
                        sd = native_sides(ctx, left, nl, right.data(), nr, label, values[j], dbg, &computed);
                        is_double = true;
                    } else {
                        int64_t nl = cand.size[j], nr = cand.node_size - cand.size[j];
                        if (nr < 2 || nl < 2) {
                            score = py::float_(0.0);
                        } else {
                            need_sorted();
                            // Masks over the node's rows in table order, the order
                            // _score_masked_segment and y[node_mask] expect.
                            py::array_t<bool> l(static_cast<py::ssize_t>(sorted_rows.size())),
                                r(static_cast<py::ssize_t>(sorted_rows.size()));
                            for (size_t k = 0; k < sorted_rows.size(); ++k) {
                                bool eq = c.codes[sorted_rows[k]] == cand.codes[j];
                                l.mutable_data()[k] = eq;
                                r.mutable_data()[k] = !eq;
                            }
                            if (h.score_masked_segment && !y_mask) y_mask = self.attr(QV_KEY("y"))[node_mask(self)];
                            score = score_sides_py(self, h.score_masked_segment, y_mask, l, r, label, values[j]);
                        }
                    }
                    if (dbg) debug("Split Score = " + (score ? str(score) : fmt_double(sd)));
                    consider(score, is_double, sd, i, values[j], 1, cand.codes[j], 0.0, cand.first_row[j], false);
                }
            } else {
                if (dbg) debug("No split");
            }
        } else if (is_cont(self, h, label, cont_list)) {
            if (dbg) debug("Testing split on continuous colummn " + str(label));
            if (!same_x) throw std::logic_error("node table differs from its tree's table");
            ColumnCache& c = ctx.doubles(i);
            const int64_t* node_sorted = nullptr;
            // The first continuous search on an untouched, whole, unpartitioned buffer is the
            // root's. Its buffer becomes the one whose column orders are carried down to the
            // children.
            if (!ctx.order_buf && !rs.partitioned && rs.lo == 0 && rs.hi == static_cast<int64_t>(rs.buf->size())) {
                ctx.order_buf = rs.buf;  // the first node searched on a fresh buffer: the root
                rs.orders_ok = true;
            }
            // a node's range in the orders stays sorted only until the node itself is partitioned
            if (rs.orders_ok && !rs.partitioned && rs.buf == ctx.order_buf) {
                if (ctx.corder.size() <= static_cast<size_t>(i)) ctx.corder.resize(static_cast<size_t>(i) + 1);
                std::vector<int64_t>& o = ctx.corder[static_cast<size_t>(i)];
                // A column order can be built from the whole buffer only before any partition.
                // Once the buffer has been partitioned, a column never sorted stays empty and
                // nodes use the global presorted order instead.
                if (o.empty() && !ctx.order_buf_partitioned && !ctx.order_buf->empty()) {
                    o = *ctx.order_buf;
                    ce::sort_rows_by_value(o.data(), static_cast<int64_t>(o.size()), c.doubles);
                }
                // The node's slice of the carried order: rows lo..hi of column i, sorted by value
                // with missing values last.
                if (!o.empty()) node_sorted = o.data() + rs.lo;
            }
            ce::Presorted pre;
            if (!node_sorted) pre = ctx.presorted(i);
            {
                std::optional<py::gil_scoped_release> nogil;
                if (rs.size() >= qv::core::GIL_RELEASE_THRESHOLD) nogil.emplace();
                ce::continuous_candidates(rs.begin(), rs.size(), c.doubles, ycodes, K, min_samples,
                                          number_of_samples, ctx.cont_scratch, ctx.cont, &pre, node_sorted);
            }
            // Copied for the same reason as the categorical candidates: a Python scorer may start
            // another search that overwrites ctx.cont.
            auto cand = ctx.cont;
            if (cand.splittable) {
                if (dbg) debug("Quantile Step = " + fmt_double(cand.step));
                size_t nc = cand.cuts.size();
                bool all_native = h.score_split_continuous && ks_native && h.score_masked_segment;
                std::vector<py::object> values(nc);
                if (dbg || !all_native)
                    for (size_t j = 0; j < nc; ++j)
                        values[j] = cand.from_quantiles ? np_float64(cand.cuts[j]) : ctx.value_at(i, cand.cut_row[j]);
                if (dbg) debug(str(label) + " split values =  " + str(list_text_np(values)));
                std::vector<int64_t> right(static_cast<size_t>(K));
                for (size_t j = 0; j < nc; ++j) {
                    // Only non-missing rows are split, so the right side is the non-missing count
                    // minus the left one; missing rows belong to neither side.
                    int64_t nl = cand.left_n[j], nr = cand.nonmissing - cand.left_n[j];
                    if (nl == 0 || nr == 0) continue;  // a cut with an empty side is not a split
                    py::object score;
                    bool is_double = false;
                    double sd = 0.0;
                    if (!h.score_split_continuous) {
                        score = self.attr(QV_KEY("score_split_continuous"))(values[j], i);
                    } else {
                        if (dbg)
                            debug(" <= " + str(values[j]) + " = " + std::to_string(nl) + " , > " + str(values[j]) +
                                  " = " + std::to_string(nr));
                        if (ks_native && h.score_masked_segment) {
                            const int64_t* left = cand.left_counts.data() + j * K;
                            for (int k = 0; k < K; ++k) right[k] = cand.nonmissing_counts[k] - left[k];
                            sd = native_sides(ctx, left, nl, right.data(), nr, label, values[j], dbg, &computed);
                            is_double = true;
                        } else if (nr < 2 || nl < 2) {
                            score = py::float_(0.0);
                        } else {
                            need_sorted();
                            py::array_t<bool> l(static_cast<py::ssize_t>(sorted_rows.size())),
                                r(static_cast<py::ssize_t>(sorted_rows.size()));
                            for (size_t k = 0; k < sorted_rows.size(); ++k) {
                                double v = c.doubles[sorted_rows[k]];
                                l.mutable_data()[k] = v <= cand.cuts[j];
                                r.mutable_data()[k] = v > cand.cuts[j];
                            }
                            if (h.score_masked_segment && !y_mask) y_mask = self.attr(QV_KEY("y"))[node_mask(self)];
                            score = score_sides_py(self, h.score_masked_segment, y_mask, l, r, label, values[j]);
                        }
                    }
                    if (dbg) debug("Split Score at " + str(values[j]) + " = " + (score ? str(score) : fmt_double(sd)));
                    // Kind 2 marks a cut. The row is -1 for a quantile cut, whose value is then
                    // made from best_cut.
                    consider(score, is_double, sd, i, values[j], 2, 0, cand.cuts[j],
                             cand.from_quantiles ? -1 : cand.cut_row[j], cand.from_quantiles);
                }
            } else {
                if (dbg) debug("No split");
            }
        }
    }
    // Only the winner's value is made when values were skipped.
    if (best_kind != 0 && !best_val) {
        int64_t col = best_col.cast<int64_t>();
        best_val = best_quantile ? np_float64(best_cut) : ctx.value_at(col, best_row);
    }
    // remember the split for the partition of the children
    rs.split_kind = best_kind;
    rs.split_col = best_col.is_none() ? -1 : best_col.cast<int64_t>();
    rs.split_code = best_code;
    rs.split_cut = best_cut;
    rs.split_value = best_val;
    return py::make_tuple(best_obj, best_col, best_val);
}

// ---------------------------------------------------------------------------------------
// Growth

struct Frame {
    // One node's growth in progress on the explicit stack. It holds what must survive while a
    // child's own growth runs above it.
    py::object node;
    // Phase 1 waits to append the first child, phase 2 the second. step_frame resumes a frame at
    // its phase after the child's frames have finished.
    int phase = 0;  // 0 start, 1 first child made, 2 second child made
    py::object cls, label;
    py::object child;
    bool categorical = false;
    // Set by prepare_children and consumed by make_child. The names stay empty for chained
    // children until needed.
    RowSet child_rows[2];
    std::string child_names[2];
    std::shared_ptr<const Cond> child_conds[2];
    // The split value object. prepare_children compares it by identity with the value
    // find_best_split_impl recorded.
    py::object split_item;
};

struct GrowthLoop {
    // constructing marks that make_child is running a child's constructor, expect_x is the x that
    // child must carry to be taken over, and deferred is set once build_decision_tree_impl has
    // pushed that child's frame.
    std::vector<Frame> stack;
    bool constructing = false;
    PyObject* expect_x = nullptr;
    bool deferred = false;
};
// The innermost running loop of this thread. LoopGuard restores the previous one, so a tree grown
// while another grows uses its own loop.
thread_local GrowthLoop* g_loop = nullptr;

// With an entry for the label in a non-empty encoders mapping, the value is decoded through
// inverse_transform([value])[0]; otherwise it is str(value).
std::string display_text(py::handle encoders, py::handle label, py::handle value) {
    if (encoders && !encoders.is_none() && truthy(encoders) && contains(encoders, label)) {
        py::list one;
        one.append(value);
        return str(getitem0(encoders[label].attr(QV_KEY("inverse_transform"))(one)));
    }
    return str(value);
}

std::string display_value(py::handle self, py::handle label, py::handle value) {
    py::dict config = self.attr(QV_KEY("config"));
    return display_text(config.contains("encoders") ? py::handle(config["encoders"]) : py::handle(), label, value);
}

// Stops on any of three rules: min_samples > 0 with fewer samples; max_depth > 0 with depth
// reached (max_depth 3 stops at depth 3, the default -1 never stops); or a score of +inf. The
// comparisons run in Python, so ints and floats may mix.
bool stop_split_impl(py::handle self) {
    py::object ms = self.attr(QV_KEY("min_samples")), ns = self.attr(QV_KEY("number_of_samples"));
    py::object zero = py::int_(0);
    if (rich(ms, zero, Py_GT) && rich(ns, ms, Py_LT)) return true;
    py::object md = self.attr(QV_KEY("max_depth")), depth = self.attr(QV_KEY("depth"));
    if (rich(md, zero, Py_GT) && rich(depth, md, Py_GE)) return true;
    if (rich(self.attr(QV_KEY("score")), py::float_(std::numeric_limits<double>::infinity()), Py_EQ)) return true;
    return false;
}

py::object quelvo_init_args(py::object self, py::object x, py::object y, py::object mask, py::object depth,
                            py::object min_samples, py::object max_depth, py::object build, py::object seg,
                            py::dict config);

// Makes the child for side `k` of the frame's split; returns true when its growth was
// deferred onto the stack.
bool make_child(GrowthLoop& loop, size_t idx, int k) {
    // The constructor can push frames and reallocate loop.stack. References into f taken here are
    // used only before the constructor runs, and the child is stored through a fresh index
    // afterwards.
    Frame& f = loop.stack[idx];
    py::object self = f.node;
    py::object cls = f.cls;
    const RowSet& rows = f.child_rows[k];
    // a chained child's name is spelled only when needed: it grows with the depth
    auto child_name = [&]() -> const std::string& {
        if (f.child_names[k].empty()) f.child_names[k] = cond_chain_name(rows);
        return f.child_names[k];
    };
    if (debug_on()) debug("Creating split " + child_name());
    py::object x = self.attr(QV_KEY("x")), y = self.attr(QV_KEY("y")), min_samples = self.attr(QV_KEY("min_samples"));
    py::object max_depth = self.attr(QV_KEY("max_depth"));
    // depth + 1 is taken with PyNumber_Add, so depth keeps its Python numeric type.
    py::object depth = py::reinterpret_steal<py::object>(PyNumber_Add(self.attr(QV_KEY("depth")).ptr(), py::int_(1).ptr()));
    if (!depth) throw py::error_already_set();
    // A child grows further only with at least min_samples rows.
    py::object build = py::bool_(rich(py::int_(rows.size()), min_samples, Py_GE));
    // The child's rows are passed as a _Rows, which base_init_args adopts without building a mask.
    py::object mask = make_rowset(rows);
    py::dict config = self.attr(QV_KEY("config"));
    // A config key among the node's own arguments gets the TypeError that cls(x=..., **config)
    // would raise, e.g. a config holding "depth".
    static const char* const own[] = {"x", "y", "mask", "depth", "min_samples", "max_depth", "segment_name", "build"};
    for (auto item : config) {
        if (!PyUnicode_Check(item.first.ptr())) continue;
        for (const char* o : own)
            if (PyUnicode_CompareWithASCIIString(item.first.ptr(), o) == 0)
                raise_type_error(cls.attr(QV_KEY("__qualname__")).cast<std::string>() +
                                 "() got multiple values for keyword argument '" + str(item.first) + "'");
    }
    // Set just before the constructor, so build_decision_tree_impl called inside it recognises the
    // child by its x and defers its growth.
    loop.constructing = true;
    loop.deferred = false;
    loop.expect_x = x.ptr();
    py::object child;
    PyTypeObject* ct = reinterpret_cast<PyTypeObject*>(cls.ptr());
    // The fast path holds only when calling the class is type's own call, tp_new is object's and
    // __init__ is the built-in one. Then tp_new plus quelvo_init_args does what the call would,
    // with a copied config as **kwargs would give.
    if (Py_TYPE(cls.ptr())->tp_call == PyType_Type.tp_call && ct->tp_new == PyBaseObject_Type.tp_new &&
        same(cls, "__init__", g_quelvo_init)) {
        // what calling the class does, without the round trip through keyword parsing
        PyObject* o = ct->tp_new(ct, py::tuple().ptr(), nullptr);
        if (!o) throw py::error_already_set();
        child = py::reinterpret_steal<py::object>(o);
        py::dict cfg = py::reinterpret_steal<py::dict>(PyDict_Copy(config.ptr()));
        if (!cfg) throw py::error_already_set();
        // A chained child gets the lazy-name sentinel: its name is spelled from its conditions
        // when first read.
        py::object seg = rows.has_conds ? g_lazy_name : py::object(py::str(child_name()));
        quelvo_init_args(child, x, y, mask, depth, min_samples, max_depth, build, seg, cfg);
    } else {
        py::dict kw;
        kw["x"] = x;
        kw["y"] = y;
        kw["mask"] = mask;
        kw["depth"] = depth;
        kw["min_samples"] = min_samples;
        kw["max_depth"] = max_depth;
        kw["segment_name"] = py::str(child_name());
        kw["build"] = build;
        for (auto item : config) kw[item.first] = item.second;
        child = cls(**kw);
    }
    loop.constructing = false;
    // Stored through the index: the constructor may have grown the stack and moved f.
    loop.stack[idx].child = child;
    return loop.deferred;
}

// Makes both children's rows and names. Rows are partitioned natively when the node's remembered
// split matches this frame by kind, column, value object and x; otherwise they come from Python
// comparison masks combined with the node mask.
void prepare_children(Frame& f, py::handle split_column, const Hooks& h) {
    py::handle self = f.node;
    RowSet& rs = rows_of(self);
    Ctx& ctx = *rs.ctx;
    int64_t col = split_column.cast<int64_t>();
    py::object label = f.label;
    int kind = f.categorical ? 1 : 2;
    bool native = rs.split_kind == kind && rs.split_col == col && rs.split_value &&
                  rs.split_value.ptr() == f.split_item.ptr() && self.attr(QV_KEY("x")).ptr() == ctx.x.ptr();
    RowSet c1, c2;
    c1.ctx = c2.ctx = rs.ctx;
    if (native) {
        // A node partitioned before is being split again. Its range is copied into a fresh buffer
        // so the earlier children's ranges stay as they were.
        if (rs.partitioned) {
            // regrowing: earlier children keep their rows in the old buffer
            rs.buf = std::make_shared<std::vector<int64_t>>(rs.buf->begin() + rs.lo, rs.buf->begin() + rs.hi);
            rs.hi -= rs.lo;
            rs.lo = 0;
        }
        // The range is reordered in three parts: p.first rows for the first child, p.second rows
        // for the second, and the remaining rows for neither.
        ce::Partition3 p = f.categorical
                               ? ce::partition_equal(rs.begin(), rs.size(), ctx.codes(col).codes.data(), rs.split_code,
                                                     ctx.part_scratch)
                               : ce::partition_cut(rs.begin(), rs.size(), ctx.doubles(col).doubles, rs.split_cut,
                                                   ctx.part_scratch);
        // Orders can be carried only if they covered this node before this partition.
        bool carry = rs.orders_ok && !rs.partitioned && rs.buf == ctx.order_buf;
        rs.partitioned = true;
        if (carry) {
            // carry the column orders: the same three-way split of the range in every order
            ctx.side.resize(static_cast<size_t>(ctx.n));
            int64_t* b = rs.begin();
            // Each row of the range gets its side. With 5 rows, first = 2 and second = 2, the
            // sides are 0, 0, 1, 1, 2.
            for (int64_t k = 0; k < rs.size(); ++k)
                ctx.side[b[k]] = k < p.first ? 0 : (k < p.first + p.second ? 1 : 2);
            for (auto& o : ctx.corder)
                if (!o.empty()) ce::partition_by_side(o.data() + rs.lo, rs.size(), ctx.side.data(), ctx.side_scratch);
            ctx.order_buf_partitioned = true;
            c1.orders_ok = c2.orders_ok = true;
        }
        // The children share the buffer: c1 covers [lo, lo+first) and c2 the next `second` rows.
        c1.buf = c2.buf = rs.buf;
        c1.lo = rs.lo;
        c1.hi = rs.lo + p.first;
        c2.lo = c1.hi;
        c2.hi = c2.lo + p.second;
    } else {
        py::object x = self.attr(QV_KEY("x"));
        py::object column = x.attr(QV_KEY("iloc"))[py::make_tuple(py::slice(py::none(), py::none(), py::none()), split_column)];
        py::object cmp1, cmp2;
        if (f.categorical) {
            cmp1 = column.attr(QV_KEY("__eq__"))(f.split_item);
            cmp2 = column.attr(QV_KEY("__ne__"))(f.split_item);
        } else {
            cmp1 = column.attr(QV_KEY("__le__"))(f.split_item);
            cmp2 = column.attr(QV_KEY("__gt__"))(f.split_item);
        }
        py::object node_m = node_mask(self);
        // The node's context is reused when x and y are its own objects; otherwise the children
        // get a fresh context over this node's x and y.
        auto ctx2 = (x.ptr() == ctx.x.ptr() && self.attr(QV_KEY("y")).ptr() == ctx.y.ptr()) ? rs.ctx : new_ctx(x, self.attr(QV_KEY("y")));
        py::object m1 = np().attr(QV_KEY("logical_and"))(node_m, np().attr(QV_KEY("asarray"))(cmp1));
        py::object m2 = np().attr(QV_KEY("logical_and"))(node_m, np().attr(QV_KEY("asarray"))(cmp2));
        c1 = rowset_from_mask(ctx2, m1);
        c2 = rowset_from_mask(ctx2, m2);
    }
    // names and structured conditions
    std::string text = display_value(self, label, f.split_item);
    std::string shown = f.categorical ? "\"" + text + "\"" : text;
    const char* s1 = f.categorical ? "==" : "<=";
    const char* s2 = f.categorical ? "!=" : ">";
    // A node whose name its conditions spell passes the chain on: its children's names are
    // then spelled only when needed (make_child).
    bool chain = name_from_conds(self, rs);
    std::shared_ptr<const Cond> pconds;
    std::string parent;
    bool has_parent = true;
    if (chain) {
        pconds = rs.conds;
    } else {
        py::object seg = self.attr(QV_KEY("segment_name"));
        parent = str(seg);
        // An empty name, the root's, has no parent part, so the children's names are their single
        // conditions.
        has_parent = truthy(seg);
    }
    const char* syms[2] = {s1, s2};
    RowSet* cs[2] = {&c1, &c2};
    for (int k = 0; k < 2; ++k) {
        f.child_names[k].clear();
        // Names are spelled at once only for children outside a chain.
        if (!chain) {
            std::string cond = str(label) + " " + syms[k] + " " + shown;
            f.child_names[k] = has_parent ? parent + " and " + cond : cond;
        }
        // Conditions are kept for chained children and for children of an unnamed node, so a
        // root's children start a chain.
        if (chain || !has_parent) {
            auto c = std::make_shared<Cond>();
            c->label = label;
            c->op = syms[k];
            c->text = text;
            c->parent = pconds;
            cs[k]->conds = c;
            cs[k]->has_conds = true;
        }
        f.child_rows[k] = *cs[k];
    }
    (void)h;
}

// Runs one frame until it finishes (returns true) or defers to a child's growth (false).
bool step_frame(GrowthLoop& loop, size_t idx) {
    // Phase 0 resets children, finds and checks the split, prepares both children and makes the
    // first. f is re-read after each make_child because the stack may have moved.
    Frame* f = &loop.stack[idx];
    py::object self = f->node;
    if (f->phase == 0) {
        Hooks h = hooks_of(self);
        self.attr(QV_KEY("children")) = py::list();
        // Too few rows leaves the node a leaf with an empty children list.
        if (rich(self.attr(QV_KEY("number_of_samples")), self.attr(QV_KEY("min_samples")), Py_LT)) return true;
        py::object res = h.find_best_split ? find_best_split_impl(self) : self.attr(QV_KEY("find_best_split"))();
        auto parts = unpack(res, 3);
        self.attr(QV_KEY("split_column")) = parts[1];
        self.attr(QV_KEY("split_item")) = parts[2];
        bool stop = h.stop_split ? stop_split_impl(self) : truthy(self.attr(QV_KEY("stop_split"))());
        if (stop) return true;
        // A score of -inf means no candidate was scored, so there are no children.
        if (rich(parts[0], py::float_(NEG_INF), Py_EQ)) return true;
        py::object label;
        {
            RowSet& rs0 = rows_of(self);
            py::object sx = self.attr(QV_KEY("x"));
            // The label comes from the cached list when x is the tree's own and the column is an
            // exact int in range; otherwise x.columns is indexed through Python.
            if (sx.ptr() == rs0.ctx->x.ptr() && PyLong_CheckExact(parts[1].ptr())) {
                py::list ll = rs0.ctx->label_list();
                int64_t ci = parts[1].cast<int64_t>();
                if (ci >= 0 && ci < static_cast<int64_t>(ll.size())) label = ll[ci];
            }
            if (!label) label = sx.attr(QV_KEY("columns"))[parts[1]];
        }
        if (debug_on())
            debug("Best split is for feature " + str(label) + " for value " + str(parts[2]) + " with score " +
                  str(parts[0]));
        // Children are made with the node's own class.
        f->cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())));
        f->label = label;
        f->split_item = parts[2];
        // A column neither categorical nor continuous makes no children.
        if (is_cat(self, h, label))
            f->categorical = true;
        else if (is_cont(self, h, label))
            f->categorical = false;
        else
            return true;
        prepare_children(*f, parts[1], h);
        // a split that leaves a side empty makes no children, whoever proposed it: the other
        // child would find the same split again
        if (f->child_rows[0].size() == 0 || f->child_rows[1].size() == 0) return true;
        f->phase = 1;
        bool deferred = make_child(loop, idx, 0);
        // The child's frame now tops the stack. The loop grows it fully, then returns to this
        // frame in phase 1.
        if (deferred) return false;
        f = &loop.stack[idx];
    }
    if (f->phase == 1) {
        // The first child is appended only after its whole subtree has grown, the same order
        // recursive growth gives.
        self.attr(QV_KEY("children")).attr(QV_KEY("append"))(f->child);
        f->child = py::object();
        f->phase = 2;
        bool deferred = make_child(loop, idx, 1);
        if (deferred) return false;
        f = &loop.stack[idx];
    }
    if (f->phase == 2) {
        self.attr(QV_KEY("children")).attr(QV_KEY("append"))(f->child);
        f->child = py::object();
        return true;
    }
    return true;
}

// Installs a fresh loop for this thread and restores the previous one on exit, even when growth
// raises.
struct LoopGuard {
    GrowthLoop* prev;
    GrowthLoop loop;
    LoopGuard() : prev(g_loop) { g_loop = &loop; }
    ~LoopGuard() { g_loop = prev; }
};

py::object build_decision_tree_impl(py::handle self) {
    // A child constructed by the running loop calls this from its constructor. Its frame joins
    // that loop's stack instead of starting a nested loop, so native stack depth does not grow
    // with tree depth.
    if (g_loop && g_loop->constructing && !g_loop->deferred) {
        py::object sx = self.attr(QV_KEY("x"));
        if (sx.ptr() == g_loop->expect_x) {
            // a child made by the running loop: its growth joins the loop's stack
            g_loop->deferred = true;
            g_loop->constructing = false;
            Frame fr;
            fr.node = py::reinterpret_borrow<py::object>(self);
            g_loop->stack.push_back(std::move(fr));
            return py::none();
        }
    }
    LoopGuard guard;
    GrowthLoop& loop = guard.loop;
    Frame root;
    root.node = py::reinterpret_borrow<py::object>(self);
    loop.stack.push_back(std::move(root));
    // Always steps the top frame and pops it when finished, giving the pre-order of recursive
    // growth.
    while (!loop.stack.empty()) {
        size_t idx = loop.stack.size() - 1;
        if (step_frame(loop, idx)) {
            loop.stack.pop_back();
        }
    }
    return py::none();
}

// ---------------------------------------------------------------------------------------
// Construction

// ---------------------------------------------------------------------------------------
// Native growth: a tree of the built-in class with the default metric grows in the core
// engine; its nodes are node ids there, and a node object is made when Python first reaches it
// (through `children`) and then kept.

struct NativeTree {
    // One natively grown tree, shared by its nodes' RowSets. Node objects hold only an id into it.
    core::tree::Tree tree;
    std::shared_ptr<std::vector<int64_t>> rows;  // the tree's row permutation (moved out of `tree`)
    std::shared_ptr<Ctx> ctx;
    py::object cls, labels;
    // One flag per column, read when spelling conditions: ==/!= when set, else <=/>.
    std::vector<uint8_t> categorical;                // per column: a split on it is ==/!= (else <=/>)
    std::vector<std::shared_ptr<const Cond>> conds;  // per node, made when needed
    std::vector<py::object> items;                   // per node: its split item, made when needed
    py::object encoders;                             // the configuration's encoder mapping (or None)
};

// Memoised per node. None when the node was not searched or did not split, a float64 for a
// quantile cut (row < 0), and otherwise the value stored at the split row.
py::object native_item(NativeTree& nt, int32_t id) {
    py::object& item = nt.items[static_cast<size_t>(id)];
    if (item) return item;
    const core::tree::Split& sp = nt.tree.split[static_cast<size_t>(id)];
    if (!sp.searched || sp.kind == core::tree::SplitKind::None)
        item = py::none();
    else if (sp.kind == core::tree::SplitKind::Cut && sp.row < 0)
        item = np_float64(sp.value);
    else
        item = nt.ctx->value_at(sp.column, sp.row);
    return item;
}

std::string display_text(py::handle encoders, py::handle label, py::handle value);

// The root (parent < 0) has no conditions. The first child of a split takes == or <=, the other !=
// or >. Results are memoised per node, so siblings share their parent's chain.
std::shared_ptr<const Cond> native_conds(NativeTree& nt, int32_t id) {
    const int32_t parent = nt.tree.parent[static_cast<size_t>(id)];
    if (parent < 0) return nullptr;
    std::shared_ptr<const Cond>& slot = nt.conds[static_cast<size_t>(id)];
    if (slot) return slot;
    const core::tree::Split& sp = nt.tree.split[static_cast<size_t>(parent)];
    const bool cat = nt.categorical[static_cast<size_t>(sp.column)];
    const bool first = id == nt.tree.first_child[static_cast<size_t>(parent)];
    auto c = std::make_shared<Cond>();
    c->label = py::list(nt.labels)[static_cast<size_t>(sp.column)];
    c->op = cat ? (first ? "==" : "!=") : (first ? "<=" : ">");
    c->text = display_text(nt.encoders, c->label, native_item(nt, parent));
    c->parent = native_conds(nt, parent);
    slot = c;
    return slot;
}

// Builds the RowSet of a native node over the tree's shared row permutation.
RowSet native_rowset(const std::shared_ptr<NativeTree>& nt, int32_t id) {
    RowSet rs;
    rs.ctx = nt->ctx;
    rs.native = nt;
    rs.id = id;
    rs.buf = nt->rows;
    rs.lo = nt->tree.lo[static_cast<size_t>(id)];
    rs.hi = nt->tree.hi[static_cast<size_t>(id)];
    rs.partitioned = nt->tree.nchildren[static_cast<size_t>(id)] > 0;  // a regrowth copies the rows first
    rs.conds = native_conds(*nt, id);
    rs.has_conds = rs.conds != nullptr;
    return rs;
}

// The node fields of a native node, on its object.
void set_native_fields(py::handle self, NativeTree& nt, int32_t id) {
    // The node's score and split fields from the native tree. split_column is None for a node that
    // did not split.
    const core::tree::Split& sp = nt.tree.split[static_cast<size_t>(id)];
    self.attr(QV_KEY("score")) = np_float64(nt.tree.score[static_cast<size_t>(id)]);
    self.attr(QV_KEY("split_column")) =
        sp.searched && sp.kind != core::tree::SplitKind::None ? py::object(py::int_(sp.column)) : py::object(py::none());
    self.attr(QV_KEY("split_item")) = native_item(nt, id);
}

// The object of native node `id`, a child of `parent` (a node object of the same tree).
py::object make_native_node(const std::shared_ptr<NativeTree>& nt, int32_t id, py::handle parent) {
    // Made without calling __init__: tp_new, then the fields __init__ would set, with the parent's
    // config copied for this node.
    PyTypeObject* ct = reinterpret_cast<PyTypeObject*>(nt->cls.ptr());
    PyObject* o = ct->tp_new(ct, py::tuple().ptr(), nullptr);
    if (!o) throw py::error_already_set();
    py::object self = py::reinterpret_steal<py::object>(o);
    py::dict config = py::reinterpret_steal<py::dict>(PyDict_Copy(parent.attr(QV_KEY("config")).ptr()));
    if (!config) throw py::error_already_set();
    self.attr(QV_KEY("config")) = config;
    // These four keys are always written to config by quelvo_init_args, so reading them here finds
    // them.
    for (const char* k : {"continuous", "categorical", "distance_metric", "threshold"}) self.attr(k) = config[k];
    self.attr(QV_KEY("x")) = parent.attr(QV_KEY("x"));
    self.attr(QV_KEY("y")) = parent.attr(QV_KEY("y"));
    self.attr(QV_KEY("_rows")) = py::cast(native_rowset(nt, id));
    set_native_fields(self, *nt, id);
    py::object depth = py::reinterpret_steal<py::object>(PyNumber_Add(parent.attr(QV_KEY("depth")).ptr(), py::int_(1).ptr()));
    if (!depth) throw py::error_already_set();
    self.attr(QV_KEY("depth")) = depth;
    self.attr(QV_KEY("min_samples")) = parent.attr(QV_KEY("min_samples"));
    self.attr(QV_KEY("max_depth")) = parent.attr(QV_KEY("max_depth"));
    self.attr(QV_KEY("number_of_samples")) = py::int_(nt->tree.count(id));
    self.attr(QV_KEY("number_of_features")) = parent.attr(QV_KEY("number_of_features"));
    self.attr(QV_KEY("significance")) = np_float64(nt->tree.significance[static_cast<size_t>(id)]);
    return self;
}

// The native tree and node id behind a node object whose children are not made yet.
RowSet* unmade_native(py::handle self) {
    // A node with a native _Rows and no children entry. grow_native deletes children to mark
    // exactly this state.
    py::dict d = self.attr(QV_KEY("__dict__"));
    if (d.contains("children") || !d.contains("_rows")) return nullptr;
    py::object r = d["_rows"];
    if (!py::isinstance(r, g_rowset_type)) return nullptr;
    RowSet& rs = r.cast<RowSet&>();
    return rs.native ? &rs : nullptr;
}

// Makes the node objects of the children on first read and stores the list, so later reads return
// the same list. A native node's children have consecutive ids from first_child.
py::object children_get(py::object self) {
    py::dict d = self.attr(QV_KEY("__dict__"));
    if (d.contains("children")) return d["children"];
    RowSet* rs = unmade_native(self);
    // A node with neither a children entry nor a native tree gets the AttributeError Python would
    // raise.
    if (!rs) raise_attribute_error("'" + str(py::type::of(self).attr(QV_KEY("__name__"))) + "' object has no attribute 'children'");
    std::shared_ptr<NativeTree> nt = rs->native;
    const int32_t id = rs->id;
    py::list children;
    const int32_t first = nt->tree.first_child[static_cast<size_t>(id)];
    for (int32_t k = 0; k < nt->tree.nchildren[static_cast<size_t>(id)]; ++k) children.append(make_native_node(nt, first + k, self));
    d["children"] = children;
    return children;
}

void children_set(py::object self, py::object value) { self.attr(QV_KEY("__dict__"))["children"] = value; }

// Whether the node may grow in the core engine: the built-in class without overrides, the
// default metric on a numeric target, integer growth limits, no encoders, no DEBUG logging.
bool native_growth_allowed(py::handle self, RowSet& rs, py::handle depth, py::handle min_samples, py::handle max_depth,
                           py::handle build, py::handle seg) {
    // Every hook must be built in, or a Python override could see results it did not produce.
    const Hooks h = hooks_of(self);
    if (!(h.is_categorical && h.is_continuous && h.calculate_score && h.find_best_split && h.stop_split &&
          h.build_decision_tree && h.score_segment && h.score_masked_segment && h.score_split_categorical &&
          h.score_split_continuous))
        return false;
    py::handle cls(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())));
    PyTypeObject* ct = Py_TYPE(self.ptr());
    if (Py_TYPE(cls.ptr())->tp_call != PyType_Type.tp_call || ct->tp_new != PyBaseObject_Type.tp_new ||
        !same(cls, "__init__", g_quelvo_init))
        return false;
    // Native growth logs nothing, so DEBUG logging forces node-by-node growth. An empty node, a
    // node not to be built, and a node already native are also excluded.
    if (!truthy(build) || debug_on() || rs.size() == 0 || rs.native) return false;
    // Only a root, with an empty string as its name, grows natively.
    if (!PyUnicode_Check(seg.ptr()) || PyUnicode_GetLength(seg.ptr()) != 0) return false;
    // Depth and growth limits must be exact ints that fit in a long long, as the native options
    // take.
    for (py::handle v : {depth, min_samples, max_depth}) {
        if (!PyLong_CheckExact(v.ptr())) return false;
        int overflow = 0;
        PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
        if (overflow) return false;
    }
    Ctx& ctx = *rs.ctx;
    if (self.attr(QV_KEY("x")).ptr() != ctx.x.ptr() || self.attr(QV_KEY("y")).ptr() != ctx.y.ptr()) return false;
    if (!metric_is_ks(self) || !ctx.target_native()) return false;
    py::dict config = self.attr(QV_KEY("config"));
    // A non-empty encoders mapping changes how conditions display, which the native route does not
    // apply.
    if (config.contains("encoders") && truthy(config["encoders"])) return false;
    return true;
}

// Grows the node's whole subtree natively and sets its fields; its children come later.
void grow_native(py::handle self, py::object& rows_obj, py::handle min_samples, py::handle max_depth) {
    RowSet& rs = rows_obj.cast<RowSet&>();
    Ctx& ctx = *rs.ctx;
    py::list labels(ctx.label_list());
    py::object cat = self.attr(QV_KEY("categorical")), cont = self.attr(QV_KEY("continuous"));
    const size_t nfeat = labels.size();
    auto nt = std::make_shared<NativeTree>();
    nt->ctx = rs.ctx;
    nt->cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())));
    nt->labels = labels;
    nt->encoders = py::none();
    std::vector<core::tree::Feature> columns(nfeat);
    std::vector<core::tree::ColumnRole> roles(nfeat, core::tree::ColumnRole::Skip);
    nt->categorical.assign(nfeat, 0);
    for (size_t i = 0; i < nfeat; ++i) {
        py::handle label = labels[i];
        columns[i].size = ctx.n;
        if (contains(cat, label)) {
            ColumnCache& c = ctx.codes(static_cast<int64_t>(i));
            columns[i].codes = c.codes.data();
            // The number of distinct codes is the slot size minus the extra entry.
            columns[i].ncodes = static_cast<int32_t>(c.slot.size()) - 1;
            roles[i] = core::tree::ColumnRole::Categorical;
            nt->categorical[i] = 1;
        } else if (contains(cont, label)) {
            columns[i].values = ctx.doubles(static_cast<int64_t>(i)).doubles;
            roles[i] = core::tree::ColumnRole::Continuous;
        }
    }
    core::tree::ExploratoryOptions opt;
    opt.min_samples = static_cast<double>(PyLong_AsLongLong(min_samples.ptr()));
    opt.max_depth = PyLong_AsLongLong(max_depth.ptr());
    opt.build = true;
    // The root's rows copied out of the node's buffer; the native grower reorders them into its
    // own permutation.
    std::vector<int64_t> root(rs.buf->begin() + rs.lo, rs.buf->begin() + rs.hi);
    {
        std::optional<py::gil_scoped_release> nogil;
        if (ctx.n >= qv::core::GIL_RELEASE_THRESHOLD) nogil.emplace();
        nt->tree = core::tree::grow_exploratory(columns, roles, {ctx.ycode.data(), ctx.K, ctx.n}, opt, root.data(),
                                                static_cast<int64_t>(root.size()));
    }
    nt->rows = std::make_shared<std::vector<int64_t>>(std::move(nt->tree.rows));
    nt->conds.resize(static_cast<size_t>(nt->tree.size()));
    nt->items.resize(static_cast<size_t>(nt->tree.size()));
    // Node 0 is the root. The caller's mask is kept so `mask` returns the same array after growth.
    RowSet root_rs = native_rowset(nt, 0);
    root_rs.given_mask = rs.given_mask;
    // rows_obj is the caller's reference, so base_init_args sees the new _Rows too.
    rows_obj = py::cast(std::move(root_rs));
    self.attr(QV_KEY("_rows")) = rows_obj;
    set_native_fields(self, *nt, 0);
    self.attr(QV_KEY("significance")) = np_float64(nt->tree.significance[0]);
    py::dict d = self.attr(QV_KEY("__dict__"));
    // Children are removed so children_get makes them from the native tree on first read.
    if (d.contains("children")) PyDict_DelItemString(d.ptr(), "children");
}

// Sets the node's base fields, then either grows natively or scores the node and grows it through
// build_decision_tree. A _Rows over the same x and y objects is adopted as is; any other mask is
// converted.
py::object base_init_args(py::object self, py::object x, py::object y, py::object mask, py::object depth,
                          py::object min_samples, py::object max_depth, py::object build, py::object seg) {
    self.attr(QV_KEY("x")) = x;
    self.attr(QV_KEY("y")) = y;
    py::object rows;
    if (py::isinstance(mask, g_rowset_type) && mask.cast<RowSet&>().ctx->x.ptr() == x.ptr() &&
        mask.cast<RowSet&>().ctx->y.ptr() == y.ptr()) {
        rows = mask;
    } else {
        // len() raises TypeError for an argument without a length.
        size_t len = py::len(mask);  // TypeError for an argument without a length
        auto ctx = new_ctx(x, y);
        // An empty mask, the default, means every row: with n = 3 the buffer is [0, 1, 2].
        if (len == 0) {
            RowSet rs;
            rs.ctx = ctx;
            rs.buf = std::make_shared<std::vector<int64_t>>(static_cast<size_t>(ctx->n));
            for (int64_t i = 0; i < ctx->n; ++i) (*rs.buf)[i] = i;
            rs.hi = ctx->n;
            rows = make_rowset(std::move(rs));
        } else {
            py::object arr = np().attr(QV_KEY("asarray"))(mask);
            // A _Rows over another table is used through its full mask.
            if (py::isinstance(mask, g_rowset_type)) arr = np().attr(QV_KEY("asarray"))(mask.cast<RowSet&>().make_mask());
            if (arr.attr(QV_KEY("ndim")).cast<int>() != 1 || py::len(arr) != static_cast<size_t>(ctx->n)) {
                // as the positional selection of the rows would fail
                x.attr(QV_KEY("iloc"))[arr];
                y[arr];
            }
            RowSet rs = rowset_from_mask(ctx, arr);
            rs.given_mask = arr;
            rows = make_rowset(std::move(rs));
        }
    }
    self.attr(QV_KEY("_rows")) = rows;
    RowSet& rs = rows.cast<RowSet&>();
    self.attr(QV_KEY("children")) = py::list();
    // NaN until calculate_score runs.
    self.attr(QV_KEY("score")) = py::float_(std::nan(""));
    self.attr(QV_KEY("split_column")) = py::none();
    self.attr(QV_KEY("split_item")) = py::none();
    self.attr(QV_KEY("depth")) = depth;
    self.attr(QV_KEY("min_samples")) = min_samples;
    self.attr(QV_KEY("max_depth")) = max_depth;
    self.attr(QV_KEY("number_of_samples")) = py::int_(rs.size());
    self.attr(QV_KEY("number_of_features")) = py::int_(py::len(x.attr(QV_KEY("columns"))));
    bool lazy = seg.ptr() == g_lazy_name.ptr();
    if (lazy) {
        RowSet& r0 = rows.cast<RowSet&>();
        // The lazy-name sentinel is valid only with conditions to spell the name from.
        if (!r0.has_conds) raise_value_error("segment name missing");
    } else {
        self.attr(QV_KEY("segment_name")) = seg;
    }
    // Native growth sets score and significance itself, so calculate_score is skipped.
    if (!lazy && native_growth_allowed(self, rs, depth, min_samples, max_depth, build, seg)) {
        grow_native(self, rows, min_samples, max_depth);
        return py::none();
    }
    Hooks h = hooks_of(self);
    py::object res = h.calculate_score ? calculate_score_impl(self) : self.attr(QV_KEY("calculate_score"))();
    auto parts = unpack(res, 2);
    self.attr(QV_KEY("score")) = parts[0];
    self.attr(QV_KEY("significance")) = parts[1];
    if (truthy(build)) {
        if (debug_on()) {
            // The lazy name is spelled only for the debug line.
            if (lazy) seg = py::str(cond_chain_name(rs));
            if (truthy(seg))
                debug("Expanding node for " + str(seg) + " with " + std::to_string(rs.size()) +
                      " samples and score = " + str(parts[0]));
            else
                debug("Expanding root with " + std::to_string(rs.size()) + " samples and score = " + str(parts[0]));
        }
        if (h.build_decision_tree)
            build_decision_tree_impl(self);
        else
            self.attr(QV_KEY("build_decision_tree"))();
    }
    return py::none();
}

// A _Rows mask gets only the table check; any other mask gets the full argument check.
py::object base_init(Bound& a) {
    if (py::isinstance(a["mask"], g_rowset_type))
        check_tree_input(a["x"], a["y"]);
    else
        check_node_args(a);
    return base_init_args(a["self"], a["x"], a["y"], a["mask"], a["depth"], a["min_samples"], a["max_depth"],
                          a["build"], a["segment_name"]);
}

py::object& g_base_init = *new py::object();

// A column list counts as supplied when one of its entries is true (a list of only 0 or "" does
// not, and the lists are then derived or guessed).
bool names_any(py::handle names) {
    for (py::handle n : names)
        if (truthy(n)) return true;
    return false;
}

// Settles the column roles and settings, writes them back into config so every child (given a copy
// of config) inherits the resolved lists and category sets, then runs the node constructor.
py::object quelvo_init_args(py::object self, py::object x, py::object y, py::object mask, py::object depth,
                            py::object min_samples, py::object max_depth, py::object build, py::object seg,
                            py::dict config) {
    self.attr(QV_KEY("config")) = config;
    py::object continuous = config.contains("continuous") ? py::object(config["continuous"]) : py::object(py::list());
    py::object categorical =
        config.contains("categorical") ? py::object(config["categorical"]) : py::object(py::list());
    self.attr(QV_KEY("continuous")) = continuous;
    self.attr(QV_KEY("categorical")) = categorical;
    py::object metric = config.contains("distance_metric") ? py::object(config["distance_metric"]) : ks_2samp();
    self.attr(QV_KEY("distance_metric")) = metric;
    config["distance_metric"] = metric;
    bool cont_sup = names_any(continuous), cat_sup = names_any(categorical);
    // Both lists given are used as they are. With one given, the other takes all remaining columns
    // of x; with none given, both are guessed from x.
    if (cont_sup && cat_sup) {
    } else if (cont_sup) {
        py::list rest;
        for (py::handle c : x.attr(QV_KEY("columns")))
            if (!contains(continuous, c)) rest.append(c);
        categorical = rest;
    } else if (cat_sup) {
        py::list rest;
        for (py::handle c : x.attr(QV_KEY("columns")))
            if (!contains(categorical, c)) rest.append(c);
        continuous = rest;
    } else {
        std::tie(categorical, continuous) = guess_column_labels(x);
    }
    self.attr(QV_KEY("continuous")) = continuous;
    self.attr(QV_KEY("categorical")) = categorical;
    config["continuous"] = continuous;
    config["categorical"] = categorical;
    py::object order;
    // Only a config without cat_sets computes them, so a child, whose config already has them,
    // never recomputes.
    if (!config.contains("cat_sets")) {
        py::dict cat_sets;
        config["cat_sets"] = cat_sets;
        py::dict ord;
        py::object enc = config.contains("encoders") ? py::object(config["encoders"]) : py::object(py::none());
        bool use_enc = !enc.is_none() && truthy(enc);
        for (py::handle name : categorical) {
            py::object column = x[name];
            py::object values;
            if (use_enc && contains(enc, name))
                values = enc[name].attr(QV_KEY("inverse_transform"))(column);
            else
                values = column;
            // Distinct values in order of first appearance, decoded when an encoder exists for the
            // column. The set and the ordered list are stored together.
            py::object firsts = distinct(values);
            py::object s = py::reinterpret_steal<py::object>(PySet_New(firsts.ptr()));
            if (!s) throw py::error_already_set();
            cat_sets[name] = s;
            ord[name] = py::make_tuple(s, firsts);
        }
        order = ord;
    }
    // The significance threshold defaults to 0.05.
    py::object threshold = config.contains("threshold") ? py::object(config["threshold"]) : py::object(py::float_(0.05));
    self.attr(QV_KEY("threshold")) = threshold;
    config["threshold"] = threshold;
    // the node constructor (it ignores the configuration entries it is also given)
    base_init_args(self, x, y, mask, depth, min_samples, max_depth, build, seg);
    if (order) {
        py::dict d = self.attr(QV_KEY("__dict__"));
        if (d.contains("_rows") && py::isinstance(d["_rows"], g_rowset_type)) {
            // The orders are attached to the context that the new rows created, for
            // ordered_categories.
            Ctx& ctx = *py::object(d["_rows"]).cast<RowSet&>().ctx;
            for (auto item : py::dict(order)) ctx.cat_order[item.first] = item.second;
        }
    }
    return py::none();
}

// The root computes the category sets from the columns that a supplied `categorical` names
// (unless the caller gives `cat_sets`, used as it is): a name that x lacks would fail there.
// Any other name that x lacks is simply never split on.
void check_category_columns(const py::dict& config, py::handle x) {
    // Checks only a supplied categorical list with no given cat_sets, since only then are category
    // sets read from x.
    if (config.contains("cat_sets") || !config.contains("categorical") || !names_any(config["categorical"])) return;
    std::string unknown = unknown_labels(config["categorical"], x.attr(QV_KEY("columns")));
    if (!unknown.empty())
        raise_key_error(py::str("'categorical' names columns that 'x' lacks: " + unknown +
                                " (their category sets cannot be read; 'cat_sets', when given, is used as it is)"));
}

py::object quelvo_init(Bound& a) {
    // A _Rows mask marks a child made during growth, whose arguments passed these checks at the
    // root.
    if (!py::isinstance(a["mask"], g_rowset_type)) {
        check_node_args(a);
        check_tree_columns(a.var_kwargs);
        check_category_columns(a.var_kwargs, a["x"]);
        // a significance level, compared with p-values: at 0 or below no node is a segment, above 1
        // every node with enough rows is
        if (a.var_kwargs.contains("threshold")) check_threshold(a.var_kwargs["threshold"], "threshold");
        if (a.var_kwargs.contains("distance_metric"))
            check_callable(a.var_kwargs["distance_metric"], "distance_metric",
                           "a function of two samples that returns (distance, p-value)");
    }
    return quelvo_init_args(a["self"], a["x"], a["y"], a["mask"], a["depth"], a["min_samples"], a["max_depth"],
                            a["build"], a["segment_name"], py::dict(a.var_kwargs));
}

// ---------------------------------------------------------------------------------------
// Segment names

struct SCond {
    // nwords is the piece's word count, capped at 3. op_of and value_of raise IndexError when it
    // is too short, as indexing a short word list would.
    py::object label;
    int nwords = 3;
    std::string op, value;
};

[[noreturn]] void index_error() { raise(PyExc_IndexError, "list index out of range"); }

const std::string& op_of(const SCond& c) {
    if (c.nwords < 2) index_error();
    return c.op;
}
const std::string& value_of(const SCond& c) {
    if (c.nwords < 3) index_error();
    return c.value;
}

// numpy scalars become Python ones, so a list prints 3 rather than a numpy repr.
py::object plain(py::handle v) {
    static py::handle generic = attr_cached("numpy", "generic");
    if (py::isinstance(v, generic)) return v.attr(QV_KEY("item"))();
    return py::reinterpret_borrow<py::object>(v);
}

// The repr of a list with every single quote turned into a double quote: ['a', 'b'] gives ["a",
// "b"].
std::string list_text(const std::vector<py::object>& values) {
    py::list l;
    for (auto& v : values) l.append(plain(v));
    std::string s = qv::repr(l);
    for (char& ch : s)
        if (ch == '\'') ch = '"';
    return s;
}

// Category values of a column in a fixed order: first appearance when the tree computed the
// set, else sorted.
std::vector<py::object> ordered_categories(Ctx* ctx, py::handle label, py::handle cats) {
    std::vector<py::object> out;
    if (ctx && ctx->cat_order.contains(label)) {
        py::tuple t = ctx->cat_order[label];
        if (t[0].ptr() == cats.ptr()) {
            for (py::handle v : py::list(t[1])) out.push_back(py::reinterpret_borrow<py::object>(v));
            return out;
        }
    }
    py::object seq;
    if (PyAnySet_Check(cats.ptr())) {
        try {
            seq = builtins().attr(QV_KEY("sorted"))(cats);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_TypeError)) throw;
            seq = builtins().attr(QV_KEY("sorted"))(cats, py::arg("key") = builtins().attr(QV_KEY("repr")));
        }
    } else {
        seq = py::reinterpret_borrow<py::object>(cats);
    }
    for (py::handle v : seq) out.push_back(py::reinterpret_borrow<py::object>(v));
    return out;
}

// The conditions one column group of a name simplifies to, by the group's label and conditions:
// the many names of one tree repeat their ancestors' groups. Valid while the tree's settings and
// conditions stay as they are (one listing of its segments).
using SimplifyCache = std::unordered_map<std::string, std::vector<std::string>>;

// Groups the conditions by column in order of first appearance and reduces each group. For a
// categorical column, any == wins, several != become `not ... in`, and the complement through
// cat_sets is used when shorter. For a continuous column, the tightest bounds remain. With a
// cache, results are reused per group.
std::string simplify(py::handle self, const std::vector<SCond>& conds, Ctx* ctx, SimplifyCache* cache = nullptr) {
    // columns in order of first appearance
    std::vector<py::object> columns;
    std::vector<std::vector<const SCond*>> groups;
    for (auto& c : conds) {
        size_t g = columns.size();
        for (size_t k = 0; k < columns.size(); ++k)
            if (columns[k].ptr() == c.label.ptr() || rich(columns[k], c.label, Py_EQ)) {
                g = k;
                break;
            }
        if (g == columns.size()) {
            columns.push_back(c.label);
            groups.emplace_back();
        }
        groups[g].push_back(&c);
    }
    py::object categorical, continuous;
    py::dict config;
    bool settings = false;
    auto read_settings = [&] {
        categorical = self.attr(QV_KEY("categorical"));
        continuous = self.attr(QV_KEY("continuous"));
        config = self.attr(QV_KEY("config"));
        settings = true;
    };
    // With a cache the settings are read only when some group misses.
    if (!cache) read_settings();
    std::string result;
    auto join = [&](const std::vector<std::string>& conds) {
        for (const std::string& cond : conds) result = result.empty() ? cond : result + " and " + cond;
    };
    std::vector<std::string> parts;
    auto append = [&](const std::string& cond) { parts.push_back(cond); };
    for (size_t gi = 0; gi < columns.size(); ++gi) {
        py::object& col = columns[gi];
        const std::vector<const SCond*>& mine = groups[gi];
        parts.clear();
        std::string key;
        if (cache) {
            // The key is the label object's address plus each condition's word count, operator and
            // value, with separator bytes between fields. It is valid only while the label objects
            // live, hence one cache per listing.
            const auto id = reinterpret_cast<std::uintptr_t>(col.ptr());
            key.assign(reinterpret_cast<const char*>(&id), sizeof id);
            for (auto* c : mine) {
                key += static_cast<char>('0' + c->nwords);
                key += c->op;
                key += '\x1f';
                key += c->value;
                key += '\x1e';
            }
            auto hit = cache->find(key);
            if (hit != cache->end()) {
                join(hit->second);
                continue;
            }
        }
        if (!settings) read_settings();
        std::string name = str(col);
        // A column in both lists contributes a categorical part and a continuous part.
        if (contains(categorical, col)) {
            std::string cond;
            std::vector<std::string> eq;
            for (auto* c : mine)
                if (op_of(*c) == "==") eq.push_back(value_of(*c));
            if (!eq.empty()) {
                // The first == value is used: `a == "x"` with `a != "y"` gives a == "x".
                cond = name + " == \"" + eq[0] + "\"";
            } else {
                std::vector<std::string> ne;
                std::unordered_set<std::string> ne_set;
                for (auto* c : mine)
                    if (op_of(*c) == "!=") {
                        const std::string& v = value_of(*c);
                        if (ne_set.insert(v).second) ne.push_back(v);
                    }
                // Two or more distinct excluded values give `not a in [...]`.
                if (ne.size() > 1) {
                    std::vector<py::object> vs;
                    for (auto& v : ne) vs.push_back(py::str(v));
                    cond = "not " + name + " in " + list_text(vs);
                } else if (ne.size() == 1) {
                    cond = name + " != \"" + ne[0] + "\"";
                } else {
                    // A categorical group with neither == nor != raises IndexError.
                    index_error();
                }
                py::object cat_sets = config["cat_sets"];
                if (contains(cat_sets, col)) {
                    py::object cats = cat_sets[col];
                    std::vector<py::object> remaining;
                    for (auto& v : ordered_categories(ctx, col, cats)) {
                        bool gone = false;
                        // String categories are matched by text. Other values are compared with
                        // each excluded text through Python ==.
                        if (PyUnicode_Check(v.ptr())) {
                            gone = ne_set.count(v.cast<std::string>()) > 0;
                        } else {
                            for (auto& w : ne)
                                if (rich(v, py::str(w), Py_EQ)) {
                                    gone = true;
                                    break;
                                }
                        }
                        if (!gone) remaining.push_back(v);
                    }
                    // With cats {p, q, r, s, t} and p, q, r excluded, two remain, fewer than the
                    // three excluded, giving a in ["s", "t"]; a single remaining value gives
                    // equality instead.
                    if (remaining.size() == 1)
                        cond = name + " == \"" + str(remaining[0]) + "\"";
                    else if (remaining.size() < ne.size())
                        cond = name + " in " + list_text(remaining);
                }
            }
            append(cond);
        }
        if (contains(continuous, col)) {
            py::list uppers, lowers;
            for (auto* c : mine) {
                const std::string& op = op_of(*c);
                // Bounds are parsed with float(): a <= 5, a <= 3 and a > 1 give 1.0 < a <= 3.0.
                if (op == "<=")
                    uppers.append(builtins().attr(QV_KEY("float"))(py::str(value_of(*c))));
                else if (op == ">")
                    lowers.append(builtins().attr(QV_KEY("float"))(py::str(value_of(*c))));
            }
            bool hu = py::len(uppers) > 0, hl = py::len(lowers) > 0;
            if (hu && hl)
                append(qv::repr(builtins().attr(QV_KEY("max"))(lowers)) + " < " + name + " <= " + qv::repr(builtins().attr(QV_KEY("min"))(uppers)));
            else if (hu)
                append(name + " <= " + qv::repr(builtins().attr(QV_KEY("min"))(uppers)));
            else if (hl)
                append(name + " > " + qv::repr(builtins().attr(QV_KEY("max"))(lowers)));
        }
        join(parts);
        if (cache) cache->emplace(std::move(key), parts);
    }
    return result;
}

// The node's context, or null when _rows is not a _Rows.
Ctx* ctx_of(py::handle self) {
    py::dict d = self.attr(QV_KEY("__dict__"));
    if (d.contains("_rows") && py::isinstance(d["_rows"], g_rowset_type))
        return py::object(d["_rows"]).cast<RowSet&>().ctx.get();
    return nullptr;
}

// Parses a name: every " and " cuts a condition, and each piece is split like a shell command
// line, so quoted values lose their quotes. The parse then goes through simplify.
std::string simplify_text(py::handle self, const std::string& name) {
    // cut at every " and ", then split every piece into words
    std::vector<SCond> conds;
    size_t pos = 0;
    const std::string sep = " and ";
    while (true) {
        size_t at = name.find(sep, pos);
        std::string piece = name.substr(pos, at == std::string::npos ? std::string::npos : at - pos);
        std::vector<std::string> words;
        try {
            words = ce::shell_split(piece);
        } catch (const ce::ShlexError& e) {
            // A parse failure, such as an unclosed quote, becomes ValueError.
            raise_value_error(e.message);
        }
        // An empty piece, e.g. from a name ending in " and ", raises IndexError.
        if (words.empty()) index_error();
        SCond c;
        c.label = py::str(words[0]);
        c.nwords = static_cast<int>(std::min<size_t>(words.size(), 3));
        if (words.size() > 1) c.op = words[1];
        if (words.size() > 2) c.value = words[2];
        conds.push_back(std::move(c));
        if (at == std::string::npos) break;
        pos = at + sep.size();
    }
    return simplify(self, conds, ctx_of(self));
}

// The conditions of a row set, root first.
std::vector<SCond> scond_chain(std::shared_ptr<const Cond> conds) {
    // Walks from the node up, then reverses, so the root's condition comes first as in the spelled
    // name.
    std::vector<SCond> out;
    for (auto c = conds; c; c = c->parent) {
        SCond sc;
        sc.label = c->label;
        sc.op = c->op;
        sc.value = c->text;
        out.push_back(std::move(sc));
    }
    std::reverse(out.begin(), out.end());
    return out;
}

// The simplified name of a node: from its structured conditions when it has them.
py::object node_simplified_name(py::handle node, const Hooks& h) {
    py::object seg = node.attr(QV_KEY("segment_name"));
    // With the built-in method, a node named by its conditions is simplified from them without
    // parsing text. Any other name is parsed.
    if (h.simplify_segment_name) {
        py::dict d = node.attr(QV_KEY("__dict__"));
        if (d.contains("_rows") && py::isinstance(d["_rows"], g_rowset_type)) {
            RowSet& rs = py::object(d["_rows"]).cast<RowSet&>();
            if (name_from_conds(node, rs)) return py::str(simplify(node, scond_chain(rs.conds), rs.ctx.get()));
        }
        return py::str(simplify_text(node, seg.cast<std::string>()));
    }
    return node.attr(QV_KEY("simplify_segment_name"))(seg);
}

// Valid when significance < threshold and number_of_samples >= min_samples. The comparison results
// are returned as the objects Python gives, the first one when it is false.
py::object is_valid_impl(py::handle self) {
    py::object sig = self.attr(QV_KEY("significance")), thr = self.attr(QV_KEY("threshold"));
    py::object r = py::reinterpret_steal<py::object>(PyObject_RichCompare(sig.ptr(), thr.ptr(), Py_LT));
    if (!r) throw py::error_already_set();
    if (!truthy(r)) return r;
    py::object ns = self.attr(QV_KEY("number_of_samples")), ms = self.attr(QV_KEY("min_samples"));
    py::object r2 = py::reinterpret_steal<py::object>(PyObject_RichCompare(ns.ptr(), ms.ptr(), Py_GE));
    if (!r2) throw py::error_already_set();
    return r2;
}

// What segment collection hands over for each valid segment, under its key: a node object; a
// node of a native tree that has no object (the tree and the node's id); or, from a node whose
// class collects its own segments, that collection's (mask, score, significance). A key given
// again takes its new segment in its first place, as a dict does.
struct SegmentSink {
    virtual ~SegmentSink() = default;
    virtual void node(py::object key, py::handle node) = 0;
    virtual void native(py::object key, const std::shared_ptr<NativeTree>& nt, int32_t id) = 0;
    virtual void triple(py::object key, py::handle triple) = 0;
};

// Segments of the unmade subtree below `holder` (a node object whose children are not made),
// read off the native tree without making node objects.
void native_segments(py::handle holder, RowSet& rs, bool simp, SegmentSink& sink) {
    NativeTree& nt = *rs.native;
    py::object thr = holder.attr(QV_KEY("threshold")), ms = holder.attr(QV_KEY("min_samples"));
    // A plain float or int threshold compares as a double. Any other threshold object is compared
    // through Python.
    const bool plain_thr = PyFloat_CheckExact(thr.ptr()) || PyLong_CheckExact(thr.ptr());
    const double thr_d = plain_thr ? PyFloat_AsDouble(thr.ptr()) : 0.0;
    // min_samples is an exact int for every native tree, as native_growth_allowed required.
    const long long ms_i = PyLong_AsLongLong(ms.ptr());
    std::vector<int32_t> stack;
    auto push_children = [&](int32_t id) {
        const int32_t first = nt.tree.first_child[static_cast<size_t>(id)];
        for (int32_t k = nt.tree.nchildren[static_cast<size_t>(id)]; k-- > 0;) stack.push_back(first + k);
    };
    push_children(rs.id);
    SimplifyCache cache;  // bounded: nodes near each other in this walk share their groups
    constexpr size_t CACHE_GROUPS = 4096;
    while (!stack.empty()) {
        const int32_t id = stack.back();
        stack.pop_back();
        push_children(id);
        const double sig = nt.tree.significance[static_cast<size_t>(id)];
        const bool below = plain_thr ? sig < thr_d : rich(np_float64(sig), thr, Py_LT);
        // The same rule as is_valid_impl: below the threshold and with at least min_samples rows.
        if (!below || nt.tree.count(id) < ms_i) continue;
        auto conds = native_conds(nt, id);
        py::object key;
        if (simp) {
            // Cleared when it grows past the bound, which caps memory on deep trees.
            if (cache.size() > CACHE_GROUPS) cache.clear();
            key = py::str(simplify(holder, scond_chain(conds), nt.ctx.get(), &cache));
        } else {
            RowSet named;
            named.conds = conds;
            key = py::str(cond_chain_name(named));
        }
        sink.native(key, rs.native, id);
    }
}

void collect_segments(py::handle self, py::handle simplify_flag, SegmentSink& sink) {
    // Pre-order over the tree with an explicit stack. A node below the root whose class overrides
    // get_segments hands over its own collection and is not descended into.
    bool simp = truthy(simplify_flag);
    std::vector<py::object> stack{py::reinterpret_borrow<py::object>(self)};
    while (!stack.empty()) {
        py::object node = stack.back();
        stack.pop_back();
        Hooks h = hooks_of(node);
        if (!h.get_segments && node.ptr() != self.ptr()) {
            py::dict sub = node.attr(QV_KEY("get_segments"))(simplify_flag);
            for (auto item : sub) sink.triple(py::reinterpret_borrow<py::object>(item.first), item.second);
            continue;
        }
        py::object valid = h.is_valid_segment ? is_valid_impl(node) : node.attr(QV_KEY("is_valid_segment"))();
        if (truthy(valid)) {
            py::object seg = node.attr(QV_KEY("segment_name"));
            py::object key;
            // An empty segment name, the root's, is keyed "all".
            if (rich(seg, py::str(""), Py_EQ))
                key = py::str("all");
            else if (simp)
                key = node_simplified_name(node, h);
            else
                key = seg;
            sink.node(key, node);
        }
        RowSet* rs = unmade_native(node);
        // An unmade native subtree is read off the tree directly when all three methods involved
        // are built in, so no node objects are made.
        if (rs && h.get_segments && h.is_valid_segment && h.simplify_segment_name) {
            native_segments(node, *rs, simp, sink);
            continue;
        }
        py::list children = node.attr(QV_KEY("children"));
        // Children are pushed in reverse, so they are visited first to last.
        for (size_t i = py::len(children); i-- > 0;) stack.push_back(children[i]);
    }
}

// get_segments: every segment as (mask, score, significance).
struct DictSink : SegmentSink {
    py::dict result;
    // Assigning an existing key keeps its place in the dict and takes the new value.
    void node(py::object key, py::handle node) override {
        result[key] = py::make_tuple(node.attr(QV_KEY("mask")), node.attr(QV_KEY("score")), node.attr(QV_KEY("significance")));
    }
    void native(py::object key, const std::shared_ptr<NativeTree>& nt, int32_t id) override {
        // Native nodes have no object, so their mask is made from the tree's rows.
        RowSet r = native_rowset(nt, id);
        result[key] = py::make_tuple(r.make_mask(), np_float64(nt->tree.score[static_cast<size_t>(id)]),
                                     np_float64(nt->tree.significance[static_cast<size_t>(id)]));
    }
    void triple(py::object key, py::handle triple) override { result[key] = triple; }
};

py::object get_segments_impl(py::handle self, py::handle simplify_flag) {
    DictSink sink;
    collect_segments(self, simplify_flag, sink);
    return sink.result;
}

// An unmade native node answers from the tree without making its children.
bool isleaf_impl(py::handle self) {
    if (RowSet* rs = unmade_native(self)) return rs->native->tree.nchildren[static_cast<size_t>(rs->id)] == 0;
    return py::len(self.attr(QV_KEY("children"))) == 0;
}

// Prints each node indented by its depth, with a negative indent treated as 0. A node below the
// start whose class overrides tree_traversal prints its own subtree.
py::object tree_traversal_impl(py::handle self, py::handle indent) {
    py::handle print = builtins().attr(QV_KEY("print"));
    std::vector<std::pair<py::object, int64_t>> stack{{py::reinterpret_borrow<py::object>(self), indent.cast<int64_t>()}};
    while (!stack.empty()) {
        auto [node, ind] = stack.back();
        stack.pop_back();
        Hooks h = hooks_of(node);
        if (!h.tree_traversal && node.ptr() != self.ptr()) {
            node.attr(QV_KEY("tree_traversal"))(ind);
            continue;
        }
        std::string tabs(static_cast<size_t>(std::max<int64_t>(ind, 0)), '\t');
        bool leaf = h.isleaf ? isleaf_impl(node) : truthy(node.attr(QV_KEY("isleaf"))());
        if (leaf) {
            print(tabs + " Leaf " + str(node.attr(QV_KEY("segment_name"))) + " with score = " + str(node.attr(QV_KEY("score"))) +
                  ", significance = " + str(node.attr(QV_KEY("significance"))) + " and " +
                  str(node.attr(QV_KEY("number_of_samples"))) + " samples");
        } else {
            py::object label = node.attr(QV_KEY("x")).attr(QV_KEY("columns"))[node.attr(QV_KEY("split_column"))];
            print(tabs + " Node with split at feature " + str(label) + " (" + str(node.attr(QV_KEY("split_item"))) +
                  ") and " + str(node.attr(QV_KEY("number_of_samples"))) + " samples, with score = " +
                  str(node.attr(QV_KEY("score"))) + " , significance = " + str(node.attr(QV_KEY("significance"))));
            py::list children = node.attr(QV_KEY("children"));
            for (size_t i = py::len(children); i-- > 0;) stack.emplace_back(children[i], ind + 1);
        }
    }
    return py::none();
}

// ---------------------------------------------------------------------------------------
// Demographic summary

py::object& g_mask_property = *new py::object();  // BaseEDADecisionTree.mask

// A segment of the summary with its rows held compactly: a node of a native tree, a node's
// range of its row buffer, or (from a collection written elsewhere) the mask it came with.
// Full-length masks are made only for the rows the summary returns.
struct SummarySegment {
    py::object key, score, sig;
    std::shared_ptr<NativeTree> nt;  // a native node: nt->rows[lo, hi) are its rows
    int32_t id = -1;
    std::shared_ptr<Ctx> ctx;  // a node's rows: buf[lo, hi)
    std::shared_ptr<std::vector<int64_t>> buf;
    int64_t lo = 0, hi = 0;
    py::object mask;  // else: the mask as given
    int64_t size = 0;
    // Compact segments keep row ranges; only segments taken from a mask hold one.
    bool compact() const { return !mask; }
    const int64_t* begin() const { return buf->data() + lo; }
};

// Gathers the valid segments as get_segments() would list them, without their masks.
struct SummarySink : SegmentSink {
    std::vector<SummarySegment> segs;
    py::dict index;  // key -> position

    // A repeated key replaces the segment at its first position, as assignment in a dict would.
    void put(SummarySegment seg) {
        PyObject* at = PyDict_GetItemWithError(index.ptr(), seg.key.ptr());
        if (!at && PyErr_Occurred()) throw py::error_already_set();
        if (at) {
            segs[PyLong_AsSize_t(at)] = std::move(seg);
        } else {
            index[seg.key] = py::int_(segs.size());
            segs.push_back(std::move(seg));
        }
    }
    static void set_native(SummarySegment& seg, const std::shared_ptr<NativeTree>& nt, int32_t id) {
        seg.nt = nt;
        seg.id = id;
        seg.ctx = nt->ctx;
        seg.buf = nt->rows;
        seg.lo = nt->tree.lo[static_cast<size_t>(id)];
        seg.hi = nt->tree.hi[static_cast<size_t>(id)];
        seg.size = seg.hi - seg.lo;
    }
    void node(py::object key, py::handle node) override {
        SummarySegment seg;
        seg.key = key;
        seg.score = node.attr(QV_KEY("score"));
        seg.sig = node.attr(QV_KEY("significance"));
        py::dict d = node.attr(QV_KEY("__dict__"));
        RowSet* rs = nullptr;
        if (d.contains("_rows") && py::isinstance(d["_rows"], g_rowset_type)) rs = &py::object(d["_rows"]).cast<RowSet&>();
        // Rows are kept compactly only when the node carries no caller mask and its class uses the
        // built-in mask property. Otherwise `mask` is read as the node reports it.
        if (rs && !rs->given_mask && same(py::type::of(node), "mask", g_mask_property)) {
            NativeTree* nt = rs->native.get();
            // A node whose range is its native node's whole range is recorded as that native node,
            // which allows nesting by tree structure.
            if (nt && rs->id >= 0 && rs->buf.get() == nt->rows.get() && rs->lo == nt->tree.lo[static_cast<size_t>(rs->id)] &&
                rs->hi == nt->tree.hi[static_cast<size_t>(rs->id)]) {
                set_native(seg, rs->native, rs->id);
            } else {
                seg.ctx = rs->ctx;
                seg.buf = rs->buf;
                seg.lo = rs->lo;
                seg.hi = rs->hi;
                seg.size = rs->size();
            }
        } else {
            seg.mask = node.attr(QV_KEY("mask"));
        }
        put(std::move(seg));
    }
    void native(py::object key, const std::shared_ptr<NativeTree>& nt, int32_t id) override {
        SummarySegment seg;
        seg.key = key;
        seg.score = np_float64(nt->tree.score[static_cast<size_t>(id)]);
        seg.sig = np_float64(nt->tree.significance[static_cast<size_t>(id)]);
        set_native(seg, nt, id);
        put(std::move(seg));
    }
    void triple(py::object key, py::handle triple) override {
        SummarySegment seg;
        seg.key = key;
        seg.mask = getitem0(triple);
        seg.score = getitem1(triple);
        seg.sig = triple[py::int_(2)];
        put(std::move(seg));
    }
};

// Row sets of the summary's segments, ascending, for containment tests and samples.
struct RowSets {
    // Row indices for the segments that came as masks. Each mask must be a one-dimensional boolean
    // array of the table's length, and the first such mask sets n when no compact segment did.
    int64_t n = -1;  // rows of the table
    bool usable = true;  // every segment's rows are known (boolean masks of one length, or compact)
    std::vector<std::vector<int64_t>> rows;  // per segment given by its mask
    std::vector<std::vector<int64_t>> sorted_cache;

    RowSets(std::vector<SummarySegment>& segs, int64_t table_rows) : n(table_rows), rows(segs.size()) {
        for (size_t i = 0; i < segs.size(); ++i) {
            SummarySegment& s = segs[i];
            if (s.compact()) continue;
            py::object a = np().attr(QV_KEY("asarray"))(s.mask);
            if (a.attr(QV_KEY("dtype")).attr(QV_KEY("kind")).cast<std::string>() != "b" ||
                a.attr(QV_KEY("ndim")).cast<int>() != 1 || (n >= 0 && static_cast<int64_t>(py::len(a)) != n)) {
                usable = false;
                continue;
            }
            n = static_cast<int64_t>(py::len(a));
            py::array_t<bool, py::array::c_style | py::array::forcecast> b(a);
            for (int64_t r = 0; r < n; ++r)
                if (b.data()[r]) rows[i].push_back(r);
            // The size of a mask segment is its count of true entries.
            s.size = static_cast<int64_t>(rows[i].size());
        }
    }
    // The segment's rows in any order.
    std::pair<const int64_t*, int64_t> any_order(const SummarySegment& s, size_t i) const {
        if (s.compact()) return {s.begin(), s.size};
        return {rows[i].data(), static_cast<int64_t>(rows[i].size())};
    }
    // Buffer ranges are not in row order, so compact rows are sorted. Mask rows already come out
    // ascending.
    std::vector<int64_t> ascending(const SummarySegment& s, size_t i) const {
        auto [p, k] = any_order(s, i);
        std::vector<int64_t> out(p, p + k);
        if (s.compact()) std::sort(out.begin(), out.end());
        return out;
    }
};

// For every segment (as outer), the segments whose rows all lie within its rows. Segments of
// one native tree nest exactly as its nodes do (sibling subtrees share no row); otherwise row
// sets are compared, a set never inside a smaller one.
// Segments that all are non-empty nodes of one native tree: they nest as the nodes do.
struct TreeNesting {
    const core::tree::Tree* tree = nullptr;
    std::vector<int32_t> seg_of;  // per node: its segment, or -1

    // Applies only when every segment is a non-empty node of one native tree.
    explicit TreeNesting(const std::vector<SummarySegment>& segs) {
        bool one = !segs.empty();
        for (const auto& s : segs) one = one && s.nt && s.nt == segs[0].nt && s.size > 0;
        if (!one) return;
        tree = &segs[0].nt->tree;
        seg_of.assign(static_cast<size_t>(tree->size()), -1);
        for (size_t i = 0; i < segs.size(); ++i) seg_of[static_cast<size_t>(segs[i].id)] = static_cast<int32_t>(i);
    }
    // Calls f(outer, same_rows) for every segment enclosing segment `in` (its ancestors).
    template <typename F>
    void enclosing(const std::vector<SummarySegment>& segs, size_t in, F&& f) const {
        for (int32_t a = tree->parent[static_cast<size_t>(segs[in].id)]; a >= 0; a = tree->parent[static_cast<size_t>(a)]) {
            const int32_t outer = seg_of[static_cast<size_t>(a)];
            // An ancestor with the same row count has the same rows, because a node's rows are a
            // subset of its ancestor's.
            if (outer >= 0) f(static_cast<size_t>(outer), tree->count(a) == segs[in].size);
        }
    }
};

// Returns, for each segment, the segments lying inside it, by tree structure when possible, else
// by row bitsets, else by numpy element-wise tests.
std::vector<std::vector<size_t>> nested_segments(const std::vector<SummarySegment>& segs, const RowSets& rs,
                                                 const std::vector<py::object>& masks_for_numpy) {
    const size_t m = segs.size();
    std::vector<std::vector<size_t>> inners(m);
    TreeNesting nesting(segs);
    if (nesting.tree) {
        for (size_t i = 0; i < m; ++i)
            nesting.enclosing(segs, i, [&](size_t outer, bool same_rows) {
                inners[outer].push_back(i);
                // Nodes with equal rows nest both ways.
                if (same_rows) inners[i].push_back(outer);
            });
        return inners;
    }
    if (rs.usable) {
        std::vector<uint64_t> bits(static_cast<size_t>((rs.n + 63) / 64));
        for (size_t out = 0; out < m; ++out) {
            std::fill(bits.begin(), bits.end(), 0);
            auto [po, ko] = rs.any_order(segs[out], out);
            // One bit per row: rows 3 and 70 set bit 3 of word 0 and bit 6 of word 1.
            for (int64_t t = 0; t < ko; ++t) bits[static_cast<size_t>(po[t] >> 6)] |= uint64_t(1) << (po[t] & 63);
            for (size_t in = 0; in < m; ++in) {
                // A larger segment cannot lie inside a smaller one. Equal sizes are tested both
                // ways.
                if (in == out || segs[in].size > segs[out].size) continue;
                auto [pi, ki] = rs.any_order(segs[in], in);
                bool inside = true;
                for (int64_t t = 0; t < ki && inside; ++t) inside = (bits[static_cast<size_t>(pi[t] >> 6)] >> (pi[t] & 63)) & 1;
                if (inside) inners[out].push_back(in);
            }
        }
        return inners;
    }
    // masks of other kinds: the element-wise test itself
    for (size_t out = 0; out < m; ++out)
        for (size_t in = 0; in < m; ++in) {
            if (out == in) continue;
            py::object sup = masks_for_numpy[out], sub = masks_for_numpy[in];
            py::object both = np().attr(QV_KEY("logical_and"))(sup, sub);
            // sub lies inside sup when (sup & sub) equals sub at every position.
            py::object eq = np().attr(QV_KEY("sum"))(np().attr(QV_KEY("equal"))(both, sub));
            if (rich(eq, py::int_(py::len(sup)), Py_EQ)) inners[out].push_back(in);
        }
    return inners;
}

// A boolean mask over the table's n rows, true at the k rows listed.
py::array_t<bool> mask_of(const int64_t* rows, int64_t k, int64_t n) {
    py::array_t<bool> m(static_cast<py::ssize_t>(n));
    bool* p = m.mutable_data();
    std::memset(p, 0, static_cast<size_t>(n));
    for (int64_t t = 0; t < k; ++t) p[rows[t]] = true;
    return m;
}

// Only an exact one-dimensional ndarray target is indexed by integer positions. Any other target
// is indexed with a boolean mask.
bool exact_ndarray_1d(py::handle a) {
    return Py_TYPE(a.ptr()) == reinterpret_cast<PyTypeObject*>(attr_cached("numpy", "ndarray").ptr()) &&
           py::reinterpret_borrow<py::array>(a).ndim() == 1;
}

// The summary rows (positions into `order`) that consolidation drops.
std::vector<bool> consolidation_drops(py::handle self, py::handle y, std::vector<SummarySegment>& segs,
                                      const std::vector<size_t>& order, const std::vector<py::object>& sizes) {
    const size_t m = order.size();
    // Any compact segment gives the table's row count.
    int64_t table_rows = -1;
    for (const auto& s : segs)
        if (s.compact()) table_rows = s.ctx->n;
    RowSets rs(segs, table_rows);
    std::vector<py::object> masks(segs.size());
    if (!rs.usable)
        for (size_t i = 0; i < segs.size(); ++i) {
            if (segs[i].compact()) masks[i] = mask_of(segs[i].begin(), segs[i].size, segs[i].ctx->n);
            else masks[i] = segs[i].mask;
        }

    // visit order: sample_size, largest first (stable over the summary's order)
    std::vector<size_t> visit(m), rank(m), row_of(segs.size());
    for (size_t i = 0; i < m; ++i) {
        visit[i] = i;
        row_of[order[i]] = i;
    }
    // Larger segments are visited first. The sort is stable, so equal sizes keep the summary's
    // order, and sizes compare through Python because they may be numpy scalars.
    std::stable_sort(visit.begin(), visit.end(), [&](size_t a, size_t b) { return rich(sizes[a], sizes[b], Py_GT); });
    for (size_t i = 0; i < m; ++i) rank[visit[i]] = i;

    py::object metric = self.attr(QV_KEY("distance_metric"));
    py::object threshold = self.attr(QV_KEY("threshold"));
    Ctx* ctx = nullptr;
    {
        py::dict d = self.attr(QV_KEY("__dict__"));
        if (d.contains("_rows") && py::isinstance(d["_rows"], g_rowset_type)) ctx = py::object(d["_rows"]).cast<RowSet&>().ctx.get();
    }
    // The native route also requires the row sets to be usable and the same table size as the
    // tree.
    const bool ks_native = rs.usable && ctx && metric.ptr() == ks_2samp().ptr() && y.ptr() == ctx->y.ptr() &&
                           ctx->n == rs.n && ctx->target_native();
    const bool take_rows = rs.usable && exact_ndarray_1d(y);
    std::vector<std::vector<int64_t>> hist(segs.size());
    // One histogram per segment, made on first use.
    auto histo = [&](size_t i) -> const std::vector<int64_t>& {
        if (hist[i].empty()) {
            hist[i].assign(static_cast<size_t>(ctx->K), 0);
            auto [p, k] = rs.any_order(segs[i], i);
            for (int64_t t = 0; t < k; ++t) hist[i][static_cast<size_t>(ctx->ycode[static_cast<size_t>(p[t])])] += 1;
        }
        return hist[i];
    };
    // A segment's target values as the metric would receive them, in table order.
    auto sample = [&](size_t i) -> py::object {
        if (!rs.usable) return y[masks[i]];
        std::vector<int64_t> asc = rs.ascending(segs[i], i);
        if (!take_rows) return y[mask_of(asc.data(), static_cast<int64_t>(asc.size()), rs.n)];
        return y[py::array_t<int64_t>(static_cast<py::ssize_t>(asc.size()), asc.data())];
    };

    std::vector<bool> drop(m, false);
    const bool dbg = debug_on();
    // (statistic, p-value) of ks_2samp for a nested pair, from the two target histograms; the
    // p-values are remembered for this consolidation only (as plain numbers: many pairs repeat).
    std::map<KsKey, double> pvalues;
    // The outer segment is always the first sample, as the metric is called with (outer, inner).
    auto ks_pair = [&](size_t out, size_t in) {
        const int64_t n1 = segs[out].size, n2 = segs[in].size;
        const ce::KsResult r = ce::ks_from_counts(histo(out).data(), n1, histo(in).data(), n2, ctx->K);
        auto [at, fresh] = pvalues.try_emplace(ks_key(n1, n2, r), 0.0);
        if (fresh) at->second = qv::core::stats::ks_2samp_pvalue(r.d_raw, n1, n2).pvalue;
        return std::make_pair(r.d, at->second);
    };
    const bool plain_threshold = PyFloat_CheckExact(threshold.ptr()) || PyLong_CheckExact(threshold.ptr());
    const double threshold_d = plain_threshold ? PyFloat_AsDouble(threshold.ptr()) : 0.0;
    auto above = [&](double p) { return plain_threshold ? p > threshold_d : rich(np_float64(p), threshold, Py_GT); };
    bool all_sized = true;
    for (const auto& s : segs) all_sized = all_sized && s.size > 0;
    // The fast path applies when the test is native, every segment has rows and nothing is logged.
    if (ks_native && all_sized && !dbg) {
        // The test draws nothing and no line is logged, so only the outcome counts: a segment
        // goes as soon as one enclosing segment's test exceeds the threshold. Its enclosing
        // segments are tried likeliest first: by the scaled statistic D sqrt(n1 n2 / (n1 + n2)),
        // smallest first (the p-value falls as it grows), which costs no p-value to know.
        TreeNesting nesting(segs);
        std::vector<std::vector<size_t>> outers_of;
        // With equal rows the descendant also encloses the ancestor, so the ancestor is tried
        // against it as well.
        std::unordered_map<size_t, std::vector<size_t>> same_rows_below;  // a node and a descendant with its rows
        if (nesting.tree) {
            for (size_t in = 0; in < segs.size(); ++in)
                nesting.enclosing(segs, in, [&](size_t out, bool same_rows) {
                    if (same_rows) same_rows_below[out].push_back(in);
                });
        } else {
            outers_of.resize(segs.size());
            std::vector<std::vector<size_t>> inners = nested_segments(segs, rs, masks);
            for (size_t out = 0; out < segs.size(); ++out)
                for (size_t in : inners[out]) outers_of[in].push_back(out);
        }
        // All histograms are made before any worker starts, so workers only read them.
        for (size_t i = 0; i < segs.size(); ++i) histo(i);
        // With a plain number for a threshold the outcome of a pair needs no p-value and no
        // Python: the segments are decided on worker threads, the outcomes shared by key.
        std::unordered_map<KsKey, bool, KsKeyHash> exceeds;
        std::mutex exceeds_lock;
        // Outcomes are shared by key. The lock is not held while computing, so two workers may
        // compute one key; the first result stored is kept.
        auto pair_above = [&](size_t out, size_t in, const ce::KsResult& r, qv::core::stats::KsWorkspace* work) {
            if (!plain_threshold) return above(ks_pair(out, in).second);
            const int64_t n1 = segs[out].size, n2 = segs[in].size;
            const KsKey key = ks_key(n1, n2, r);
            {
                std::lock_guard<std::mutex> lock(exceeds_lock);
                auto it = exceeds.find(key);
                if (it != exceeds.end()) return it->second;
            }
            const bool yes = qv::core::stats::ks_2samp_pvalue_exceeds(r.d_raw, n1, n2, threshold_d, work);
            std::lock_guard<std::mutex> lock(exceeds_lock);
            exceeds.emplace(key, yes);
            return yes;
        };
        struct Try {
            double scaled;
            size_t out;
            ce::KsResult r;
        };
        struct Work {
            std::vector<Try> tries;
            qv::core::stats::KsWorkspace ks;
        };
        auto goes = [&](size_t in, Work& work) {
            std::vector<Try>& tries = work.tries;
            tries.clear();
            auto add = [&](size_t out) {
                const double a = static_cast<double>(segs[out].size), b = static_cast<double>(segs[in].size);
                const ce::KsResult r = ce::ks_from_counts(hist[out].data(), segs[out].size, hist[in].data(), segs[in].size, ctx->K);
                // The scaled statistic, e.g. d = 0.2 with sizes 100 and 25: 0.2 * sqrt(20), about
                // 0.894.
                tries.push_back({r.d * std::sqrt(a * b / (a + b)), out, r});
            };
            if (nesting.tree) {
                nesting.enclosing(segs, in, [&](size_t out, bool) { add(out); });
                auto below = same_rows_below.find(in);
                if (below != same_rows_below.end())
                    for (size_t out : below->second) add(out);
            } else
                for (size_t out : outers_of[in]) add(out);
            std::stable_sort(tries.begin(), tries.end(), [](const Try& x, const Try& y) { return x.scaled < y.scaled; });
            for (const Try& t : tries)
                if (pair_above(t.out, in, t.r, &work.ks)) return true;
            return false;
        };
        std::vector<char> goes_by_seg(segs.size(), 0);
        // Threads are used only with a plain threshold (no Python in the test), a table of at
        // least PARALLEL_TABLE_ROWS rows and at least 256 segments.
        const int threads =
            plain_threshold && rs.n >= qv::core::PARALLEL_TABLE_ROWS && segs.size() >= 256 ? qv::core::worker_threads() : 1;
        if (threads > 1) {
            py::gil_scoped_release nogil;
            qv::core::WorkerPool pool(threads);
            std::vector<Work> work(static_cast<size_t>(pool.size()));
            exceeds.reserve(4 * segs.size());
            pool.run(static_cast<int64_t>(segs.size()), [&](int64_t in, int worker) {
                goes_by_seg[static_cast<size_t>(in)] = goes(static_cast<size_t>(in), work[static_cast<size_t>(worker)]);
            });
        } else {
            Work work;
            for (size_t in = 0; in < segs.size(); ++in) goes_by_seg[in] = goes(in, work);
        }
        for (size_t in = 0; in < segs.size(); ++in)
            if (goes_by_seg[in]) drop[row_of[in]] = true;
        return drop;
    }
    // The general path visits outer segments largest first and tests their inner segments in that
    // same rank. A segment already dropped still serves as an outer one.
    const std::vector<std::vector<size_t>> inners_by_seg = nested_segments(segs, rs, masks);
    for (size_t vi = 0; vi < m; ++vi) {
        const size_t out = order[visit[vi]];
        const std::string out_name = str(segs[out].key);
        if (dbg) debug("Checking for subsets of |" + out_name + "|");
        std::vector<size_t> inners = inners_by_seg[out];
        std::sort(inners.begin(), inners.end(), [&](size_t a, size_t b) { return rank[row_of[a]] < rank[row_of[b]]; });
        py::object outer_sample;
        for (size_t in : inners) {
            py::object d, p;
            // Empty segments go through the metric, which decides on empty samples itself.
            if (ks_native && segs[out].size > 0 && segs[in].size > 0) {
                const auto [dd, pp] = ks_pair(out, in);
                d = np_float64(dd);
                p = np_float64(pp);
            } else {
                // The outer sample is made once per outer segment.
                if (!outer_sample) outer_sample = sample(out);
                auto parts = unpack(metric(outer_sample, sample(in)), 2);
                d = parts[0];
                p = parts[1];
            }
            if (dbg)
                debug("|" + str(segs[in].key) + "| is " + str(d) + " away from |" + out_name + "| with significance " +
                      str(p) + ".");
            // Compared through Python, so any threshold object works.
            if (rich(p, threshold, Py_GT)) drop[row_of[in]] = true;
        }
    }
    return drop;
}

// Collects the valid segments, orders them by distance, largest first, builds the summary table,
// optionally consolidates nested segments, and makes masks only for the rows kept.
py::object demographic_summary(Bound& a) {
    py::object self = a["self"];
    SummarySink sink;
    if (hooks_of(self).get_segments) {
        collect_segments(self, py::bool_(true), sink);
    } else {
        py::dict segs = self.attr(QV_KEY("get_segments"))();
        for (auto item : segs) sink.triple(py::reinterpret_borrow<py::object>(item.first), item.second);
    }
    std::vector<SummarySegment>& segs = sink.segs;
    py::list dists;
    for (const auto& s : segs) dists.append(s.score);
    // Python's sorted over positions, keyed by score. It is stable with reverse=True, so equal
    // scores keep collection order.
    py::list sorted = builtins().attr(QV_KEY("sorted"))(builtins().attr(QV_KEY("range"))(segs.size()),
                                                        py::arg("key") = dists.attr(QV_KEY("__getitem__")),
                                                        py::arg("reverse") = true);
    std::vector<size_t> order;
    for (py::handle o : sorted) order.push_back(o.cast<size_t>());

    py::list seg, size, dist, pval;
    std::vector<py::object> sizes;
    for (size_t i : order) {
        const SummarySegment& s = segs[i];
        seg.append(s.key);
        sizes.push_back(s.compact() ? py::object(py::int_(s.size)) : py::object(np().attr(QV_KEY("sum"))(s.mask)));
        size.append(sizes.back());
        dist.append(s.score);
        pval.append(s.sig);
    }
    py::dict data;
    data["segment"] = seg;
    data["sample_size"] = size;
    data["distance"] = dist;
    data["pvalue"] = pval;
    // A placeholder column, replaced after filtering by the masks of the kept rows.
    data["segment_mask"] = np().attr(QV_KEY("empty"))(order.size(), py::arg("dtype") = "object");
    py::object summary = pd().attr(QV_KEY("DataFrame"))(data, py::arg("index") = builtins().attr(QV_KEY("range"))(order.size()));

    std::vector<size_t> kept;
    if (truthy(a["merge_subsegments"])) {
        std::vector<bool> drop = consolidation_drops(self, self.attr(QV_KEY("y")), segs, order, sizes);
        py::list keep;
        for (size_t i = 0; i < order.size(); ++i)
            if (!drop[i]) {
                keep.append(py::int_(i));
                kept.push_back(order[i]);
            }
        // Drops the removed rows and renumbers the index from 0.
        summary = summary.attr(QV_KEY("iloc"))[keep].attr(QV_KEY("reset_index"))(py::arg("drop") = true);
    } else {
        kept = order;
    }
    // masks for the rows returned, and for them only: made here, filled on worker threads
    py::object masks = np().attr(QV_KEY("empty"))(kept.size(), py::arg("dtype") = "object");
    std::vector<std::pair<bool*, size_t>> fills;  // (mask, segment)
    for (size_t i = 0; i < kept.size(); ++i) {
        const SummarySegment& s = segs[kept[i]];
        py::object mk = s.mask;
        if (s.compact()) {
            // Masks are allocated while the GIL is held. The fill below writes only raw memory, so
            // it can run on workers.
            py::array_t<bool> m(static_cast<py::ssize_t>(s.ctx->n));
            fills.emplace_back(m.mutable_data(), kept[i]);
            mk = std::move(m);
        }
        // __setitem__ per element stores each array as one object rather than letting numpy
        // broadcast it.
        masks.attr(QV_KEY("__setitem__"))(py::int_(i), mk);
    }
    auto fill = [&](int64_t f, int) {
        const auto& [p, k] = fills[static_cast<size_t>(f)];
        const SummarySegment& s = segs[k];
        std::memset(p, 0, static_cast<size_t>(s.ctx->n));
        const int64_t* rows = s.begin();
        for (int64_t t = 0; t < s.size; ++t) p[rows[t]] = true;
    };
    // Every compact segment belongs to the tree's table, so the first one gives the row count.
    const int64_t rows = fills.empty() ? 0 : segs[fills[0].second].ctx->n;
    if (rows >= qv::core::PARALLEL_TABLE_ROWS && fills.size() > 1) {
        py::gil_scoped_release nogil;
        qv::core::WorkerPool pool(std::min<int>(qv::core::worker_threads(), static_cast<int>(fills.size())));
        pool.run(static_cast<int64_t>(fills.size()), fill);
    } else {
        for (size_t f = 0; f < fills.size(); ++f) fill(static_cast<int64_t>(f), 0);
    }
    summary[py::str("segment_mask")] = masks;
    return summary;
}

// len() of a _Rows is the table's row count, as for a full mask. numpy reads it through __array__,
// and pickling stores a plain array that rows_of turns back into rows.
void define_rowset_type(py::module_& m) {
    // the row set type is internal: made on the module, then taken off it
    g_rowset_type = py::class_<RowSet>(m, "_Rows")
                        .def("__len__", [](RowSet& r) { return r.ctx->n; })
                        .def("__array__",
                             [](RowSet& r, py::object dtype, py::object copy) {
                                 (void)copy;
                                 // The caller's mask when there is one, else a fresh full mask,
                                 // then cast when a dtype is asked for.
                                 py::object a = r.given_mask ? r.given_mask : py::object(r.make_mask());
                                 if (!dtype.is_none()) a = a.attr(QV_KEY("astype"))(dtype);
                                 return a;
                             },
                             py::arg("dtype") = py::none(), py::arg("copy") = py::none())
                        .def("__reduce__", [](RowSet& r) {
                            py::object a = r.given_mask ? r.given_mask : py::object(r.make_mask());
                            return py::make_tuple(np().attr(QV_KEY("asarray")), py::make_tuple(a));
                        });
    // Taken off the module after definition; the type stays reachable through g_rowset_type.
    py::delattr(m, "_Rows");
}

// Defines the abstract node class and records its method objects for hooks_of.
py::object define_base_tree(py::module_& m) {
    static const Signature init_sig("BaseEDADecisionTree.__init__",
                                    {{"self"}, {"x"}, {"y"}, {"mask", empty_mask()}, {"depth", 0},
                                     {"min_samples", 2}, {"max_depth", -1}, {"build", true}, {"segment_name", ""}},
                                    false, true);
    static const Signature self_sig("BaseEDADecisionTree.method", {{"self"}});
    static const Signature col_sig("BaseEDADecisionTree.is_categorical", {{"self"}, {"acolumn"}});
    static const Signature cont_sig("BaseEDADecisionTree.is_continuous", {{"self"}, {"acolumn"}});
    static const Signature calc_sig("BaseEDADecisionTree.calculate_score", {{"self"}});
    static const Signature fbs_sig("BaseEDADecisionTree.find_best_split", {{"self"}});
    static const Signature valid_sig("BaseEDADecisionTree.is_valid_segment", {{"self"}});
    static const Signature leaf_sig("BaseEDADecisionTree.isleaf", {{"self"}});
    static const Signature stop_sig("BaseEDADecisionTree.stop_split", {{"self"}});
    static const Signature build_sig("BaseEDADecisionTree.build_decision_tree", {{"self"}});
    static const Signature segs_sig("BaseEDADecisionTree.get_segments", {{"self"}, {"simplify", true}});
    static const Signature simp_sig("BaseEDADecisionTree.simplify_segment_name", {{"self"}, {"asegment_name"}});
    static const Signature trav_sig("BaseEDADecisionTree.tree_traversal", {{"self"}, {"indent", 0}});

    auto mask_get = [](py::object self) { return node_mask(self); };
    // Setting mask gives the node a fresh context, so no cache built for its former rows is used
    // again.
    auto mask_set = [](py::object self, py::object v) {
        py::object x = self.attr(QV_KEY("x")), y = self.attr(QV_KEY("y"));
        auto ctx = new_ctx(x, y);
        py::object arr = np().attr(QV_KEY("asarray"))(v);
        RowSet rs = rowset_from_mask(ctx, arr);
        rs.given_mask = arr;
        self.attr(QV_KEY("__dict__"))["_rows"] = make_rowset(std::move(rs));
    };

    py::object base =
        ClassDef(m, "BaseEDADecisionTree")
            .doc("\n    Abstract decision tree\n    ")
            .abstract()
            .method("__init__", init_sig, base_init)
            .abstract_method("is_categorical", col_sig, [](Bound&) -> py::object { return py::bool_(false); })
            .abstract_method("is_continuous", cont_sig, [](Bound&) -> py::object { return py::bool_(true); })
            .abstract_method("calculate_score", calc_sig,
                             [](Bound&) -> py::object { return py::make_tuple(0.0, 1.0); },
                             "\n        Returns a score for this node.\n        ")
            .abstract_method("find_best_split", fbs_sig, [](Bound&) -> py::object { return py::none(); },
                             "\n        This returns tuple representing the split score, split column index and "
                             "split value for\n        the best split (i.e. the split with the highest score).\n"
                             "        :rtype: (float, int, Any])\n        ")
            .method("is_valid_segment", valid_sig, [](Bound&) -> py::object { return py::none(); })
            .method("isleaf", leaf_sig, [](Bound& a) -> py::object { return py::bool_(isleaf_impl(a[size_t(0)])); },
                    "\n        If the data set passed on has less than the minimum number of samples, the node is a "
                    "leaf.\n        ")
            .method("stop_split", stop_sig, [](Bound& a) -> py::object { return py::bool_(stop_split_impl(a[size_t(0)])); })
            .method("build_decision_tree", build_sig, [](Bound& a) { return build_decision_tree_impl(a[size_t(0)]); })
            .method("get_segments", segs_sig, [](Bound& a) { return get_segments_impl(a[size_t(0)], a[1]); })
            .method("simplify_segment_name", simp_sig,
                    [](Bound& a) -> py::object {
                        py::object s = a[1];
                        // Non-string names are converted with str() before parsing.
                        if (!py::isinstance<py::str>(s)) s = py::str(s);
                        return py::str(simplify_text(a[size_t(0)], s.cast<std::string>()));
                    })
            .method("tree_traversal", trav_sig, [](Bound& a) { return tree_traversal_impl(a[size_t(0)], a[1]); },
                    "\n        Traverse a tree and print out all the leaves\n        ")
            .method_raw("__getattr__",
                        [](py::args args, py::kwargs) -> py::object {
                            // Called only after normal look-up fails. It supplies segment_name for
                            // lazily named nodes by spelling their conditions.
                            py::object self = args[0];
                            py::object name = args[1];
                            py::dict d = self.attr(QV_KEY("__dict__"));
                            if (py::isinstance<py::str>(name) && name.cast<std::string>() == "segment_name" &&
                                d.contains("_rows") && py::isinstance(d["_rows"], g_rowset_type)) {
                                RowSet& rs = py::object(d["_rows"]).cast<RowSet&>();
                                if (rs.has_conds) return py::str(cond_chain_name(rs));
                            }
                            raise_args(PyExc_AttributeError,
                                       py::make_tuple(py::str("'{}' object has no attribute '{}'")
                                                          .attr(QV_KEY("format"))(py::type::of(self).attr(QV_KEY("__name__")), name)));
                        })
            .method_raw("__getstate__",
                        [](py::args args, py::kwargs) -> py::object {
                            py::object self = args[0];
                            // Makes native children first so the pickle holds the whole tree, and
                            // writes out a lazy name so it survives.
                            if (unmade_native(self)) children_get(self);  // a pickle holds the whole tree
                            py::dict state(self.attr(QV_KEY("__dict__")));
                            if (!state.contains("segment_name")) state["segment_name"] = self.attr(QV_KEY("segment_name"));
                            return state;
                        })
            .property("mask", mask_get, mask_set)
            .property("children", children_get, children_set)
            .property("x_mask", [](py::object self) -> py::object { return self.attr(QV_KEY("x")).attr(QV_KEY("iloc"))[node_mask(self)]; })
            .property("y_mask", [](py::object self) -> py::object { return self.attr(QV_KEY("y"))[node_mask(self)]; })
            .build();
    // The recorded objects are those hooks_of compares against; a subclass redefining a method no
    // longer matches.
    g_base_init = base.attr(QV_KEY("__init__"));
    g_mask_property = base.attr(QV_KEY("__dict__"))["mask"];
    g_fn.isleaf = base.attr(QV_KEY("isleaf"));
    g_fn.stop_split = base.attr(QV_KEY("stop_split"));
    g_fn.build_decision_tree = base.attr(QV_KEY("build_decision_tree"));
    g_fn.get_segments = base.attr(QV_KEY("get_segments"));
    g_fn.simplify_segment_name = base.attr(QV_KEY("simplify_segment_name"));
    g_fn.tree_traversal = base.attr(QV_KEY("tree_traversal"));
    return base;
}

const char* const QUELVO_INIT_DOC =
    "\n"
    "        Build an exploratory tree: the root node, grown at once into segments whose target\n"
    "        distribution differs significantly from that of all rows.\n\n" QV_TREE_NODE_ARGS
    "        :param kwargs: the tree's settings: categorical and continuous (column names),\n"
    "            distance_metric (f(all rows' targets, segment's targets) -> (distance, p-value); default\n"
    "            scipy.stats.ks_2samp), threshold (the p-value below which a segment counts; 0.05) and\n"
    "            encoders (column name to label encoder, for segment names in the original values)\n"
    "        ";
const char* const EDA_TREE_DOC =
    "The exploratory tree: segments of a table whose target distribution differs significantly from\n"
    "    that of all rows, each named by its conditions on the columns.\n\n"
    "    Built by its constructor (see __init__); get_segments() returns a dict from segment name to\n"
    "    (mask, distance, p-value), get_demographic_summary() the table of the segments.\n"
    "    ";

// Defines the configured base class and records its methods, including __init__ for the fast
// constructor path.
py::object define_quelvo_base_tree(py::module_& m, py::handle base) {
    static const Signature qinit_sig("QuelvoBaseEDADecisionTree.__init__",
                                     {{"self"}, {"x"}, {"y"}, {"mask", empty_mask()}, {"depth", 0},
                                      {"min_samples", 2}, {"max_depth", -1}, {"build", true}, {"segment_name", ""}},
                                     false, true);
    static const Signature qcat_sig("QuelvoBaseEDADecisionTree.is_categorical", {{"self"}, {"acolumn"}});
    static const Signature qcont_sig("QuelvoBaseEDADecisionTree.is_continuous", {{"self"}, {"acolumn"}});
    static const Signature qvalid_sig("QuelvoBaseEDADecisionTree.is_valid_segment", {{"self"}});
    static const Signature qfbs_sig("QuelvoBaseEDADecisionTree.find_best_split", {{"self"}});
    static const Signature sc_sig("QuelvoBaseEDADecisionTree.score_split_categorical",
                                  {{"self"}, {"split_value"}, {"split_col_idx"}});
    static const Signature sn_sig("QuelvoBaseEDADecisionTree.score_split_continuous",
                                  {{"self"}, {"split_value"}, {"split_col_idx"}});
    static const Signature ss_sig("QuelvoBaseEDADecisionTree.score_segment", {{"self"}, {"segment"}});

    py::object qbase =
        ClassDef(m, "QuelvoBaseEDADecisionTree")
            .doc("\n    Abstract decision tree for quelvo segmentation\n    ")
            .base(base)
            .method("__init__", qinit_sig, quelvo_init, QUELVO_INIT_DOC)
            .method("is_categorical", qcat_sig,
                    [](Bound& a) -> py::object { return py::bool_(contains(a[size_t(0)].attr(QV_KEY("categorical")), a[1])); })
            .method("is_continuous", qcont_sig,
                    [](Bound& a) -> py::object { return py::bool_(contains(a[size_t(0)].attr(QV_KEY("continuous")), a[1])); })
            .method("is_valid_segment", qvalid_sig, [](Bound& a) { return is_valid_impl(a[size_t(0)]); })
            .method("find_best_split", qfbs_sig, [](Bound& a) { return find_best_split_impl(a[size_t(0)]); },
                    "\n        The best split maximizes the score. All possible values across columns are tried.\n"
                    "        This returns tuple representing the split score, split column index and split value "
                    "for\n        the best split (i.e. the split with the highest score).\n"
                    "        :rtype: (float, int, Any])\n        ")
            .abstract_method("score_split_categorical", sc_sig, [](Bound&) -> py::object { return py::float_(0.0); })
            .abstract_method("score_split_continuous", sn_sig, [](Bound&) -> py::object { return py::float_(0.0); })
            .abstract_method("score_segment", ss_sig, [](Bound&) -> py::object { return py::make_tuple(0.0, 1.0); })
            .build();
    g_quelvo_init = qbase.attr(QV_KEY("__init__"));
    g_fn.is_categorical = qbase.attr(QV_KEY("is_categorical"));
    g_fn.is_continuous = qbase.attr(QV_KEY("is_continuous"));
    g_fn.is_valid_segment = qbase.attr(QV_KEY("is_valid_segment"));
    g_fn.find_best_split = qbase.attr(QV_KEY("find_best_split"));
    return qbase;
}

// Defines the concrete tree and records its scoring methods for hooks_of.
void define_eda_tree(py::module_& m, py::handle qbase) {
    static const Signature sum_sig("QuelvoEDADecisionTree.get_demographic_summary",
                                   {{"self"}, {"merge_subsegments", true}});
    static const Signature msk_sig("QuelvoEDADecisionTree._score_masked_segment", {{"self"}, {"masked_segment"}});
    static const Signature esc_sig("QuelvoEDADecisionTree.score_split_categorical",
                                   {{"self"}, {"split_value"}, {"split_col_idx"}});
    static const Signature esn_sig("QuelvoEDADecisionTree.score_split_continuous",
                                   {{"self"}, {"split_value"}, {"split_col_idx"}});
    static const Signature ess_sig("QuelvoEDADecisionTree.score_segment", {{"self"}, {"segment"}});
    static const Signature ecalc_sig("QuelvoEDADecisionTree.calculate_score", {{"self"}});

    py::object tree =
        ClassDef(m, "QuelvoEDADecisionTree")
            .doc(EDA_TREE_DOC)
            .base(qbase)
            .method("get_demographic_summary", sum_sig, demographic_summary)
            .method("_score_masked_segment", msk_sig, [](Bound& a) { return score_masked_impl(a[size_t(0)], a[1]); })
            .method("score_split_categorical", esc_sig,
                    [](Bound& a) { return score_split_generic(a[size_t(0)], a[1], a[2], false); },
                    "\n        Returns a score for the split. This is the maximum skew over the split on the "
                    "selected\n        categorical feature.\n        ")
            .method("score_split_continuous", esn_sig,
                    [](Bound& a) { return score_split_generic(a[size_t(0)], a[1], a[2], true); },
                    "\n        Returns a score for the split. This is the maximum skew over the split over the split "
                    "on the\n        selected continuous feature for the specified value\n        ")
            .method("score_segment", ess_sig, [](Bound& a) { return score_segment_impl(a[size_t(0)], a[1]); })
            .method("calculate_score", ecalc_sig, [](Bound& a) { return calculate_score_impl(a[size_t(0)]); })
            .build();
    g_fn.score_masked_segment = tree.attr(QV_KEY("_score_masked_segment"));
    g_fn.score_split_categorical = tree.attr(QV_KEY("score_split_categorical"));
    g_fn.score_split_continuous = tree.attr(QV_KEY("score_split_continuous"));
    g_fn.score_segment = tree.attr(QV_KEY("score_segment"));
    g_fn.calculate_score = tree.attr(QV_KEY("calculate_score"));
}

}  // namespace

// The row type comes first because the classes rely on it. The lazy-name sentinel is a fresh
// object, so no user name can be identical to it. Each class needs its base.
void init_eda_decisiontree(py::module_& m) {
    define_rowset_type(m);
    g_lazy_name = builtins().attr(QV_KEY("object"))();
    py::object base = define_base_tree(m);
    py::object qbase = define_quelvo_base_tree(m, base);
    define_eda_tree(m, qbase);
}

}  // namespace qv
