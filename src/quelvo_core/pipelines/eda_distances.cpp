// quelvo_core.pipelines.eda_pipeline: the Hellinger distance of two samples, its null
// distribution over random subsets of the first sample and the test that combines them.
//
// Samples are compared by their values' shares. Arrays and lists whose values can be told
// apart by hashing and equality are coded into categories once and everything else runs
// natively: the shares, the sums, and the subsets, drawn by replaying the shuffles of NumPy's
// process-wide legacy generator on its own state (read before, written back after, under the
// generator's lock). Any other input takes the interpreter-level route, value by value.
#include "quelvo_core/pipelines/eda_distances.h"

#include "core/array_view.h"
#include "core/legacy_random.h"
#include "core/stats/hellinger.h"
#include "support/checks.h"
#include "support/classdef.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <unordered_map>
#include <vector>

namespace qv {

namespace {

namespace cs = qv::core::stats;

PyObject* g_hellinger = nullptr;  // this module's calculate_hellinger_distance
PyObject* g_subset = nullptr;     // this module's calculate_subset_distance_dist
PyObject* g_module = nullptr;

py::object np_float64(double d) { return attr_cached("numpy", "float64")(d); }

[[noreturn]] void zero_division() { raise(PyExc_ZeroDivisionError, "division by zero"); }

// ---------------------------------------------------------------------------------------
// Category coding

// How a sample's values are told apart natively.
enum class Kind { Int, Float, Object, Other };

bool exact_ndarray(py::handle s) { return Py_TYPE(s.ptr()) == reinterpret_cast<PyTypeObject*>(attr_cached("numpy", "ndarray").ptr()); }

Kind kind_of(py::handle s) {
    if (PyList_CheckExact(s.ptr()) || PyTuple_CheckExact(s.ptr())) return Kind::Object;
    if (!exact_ndarray(s)) return Kind::Other;
    py::array a = py::reinterpret_borrow<py::array>(s);
    if (a.ndim() != 1) return Kind::Other;
    const char k = a.dtype().kind();
    const auto size = a.dtype().itemsize();
    if (k == 'b' || k == 'i' || (k == 'u' && size < 8)) return Kind::Int;
    if (k == 'f' && size <= 8) return Kind::Float;
    if (k == 'c' || k == 'M' || k == 'm' || k == 'V') return Kind::Other;
    return Kind::Object;
}

// The categories of one or two samples in one id space: ids in order of first appearance,
// the first sample's before the second's.
struct Coding {
    int k = 0;
    std::int64_t n1 = 0, n2 = 0;
    std::vector<std::int32_t> codes1;             // per value of the first sample
    std::vector<std::int64_t> counts1, counts2;  // per category id
    // per sample: its distinct values as the interpreter yields them, in order of appearance,
    // and their category ids
    py::list first1, first2;
    std::vector<std::int32_t> ids1, ids2;
};

// Codes numeric values through a small linear table or, with many categories, a hash map.
template <typename T>
struct NativeCoder {
    std::vector<T> values;
    std::unordered_map<T, std::int32_t> map;
    std::int32_t code(T v, bool& added) {
        added = false;
        if (values.size() <= 16) {
            for (size_t i = 0; i < values.size(); ++i)
                if (values[i] == v) return static_cast<std::int32_t>(i);
        } else {
            auto it = map.find(v);
            if (it != map.end()) return it->second;
        }
        const auto id = static_cast<std::int32_t>(values.size());
        values.push_back(v);
        if (values.size() == 17)
            for (size_t i = 0; i < values.size(); ++i) map.emplace(values[i], static_cast<std::int32_t>(i));
        else if (values.size() > 17)
            map.emplace(v, id);
        added = true;
        return id;
    }
};

// One sample's codes into the coding (`second` picks the sample); false when a value defeats
// native coding (NaN).
template <typename T>
bool code_native(py::handle sample, NativeCoder<T>& coder, Coding& c, bool second, bool keep_codes) {
    py::array_t<T, py::array::c_style | py::array::forcecast> a(py::reinterpret_borrow<py::object>(sample));
    const T* v = a.data();
    const auto n = static_cast<std::int64_t>(a.size());
    auto& counts = second ? c.counts2 : c.counts1;
    auto& first = second ? c.first2 : c.first1;
    auto& ids = second ? c.ids2 : c.ids1;
    std::vector<std::uint8_t> seen;
    if (keep_codes) c.codes1.resize(static_cast<size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) {
        T x = v[i];
        if constexpr (std::is_floating_point_v<T>) {
            if (std::isnan(x)) return false;
            if (x == 0) x = 0;  // -0.0 and 0.0 are one value
        }
        bool added;
        const std::int32_t id = coder.code(x, added);
        if (added) {
            c.k = static_cast<int>(coder.values.size());
            c.counts1.resize(static_cast<size_t>(c.k), 0);
            c.counts2.resize(static_cast<size_t>(c.k), 0);
        }
        if (seen.size() <= static_cast<size_t>(id)) seen.resize(static_cast<size_t>(id) + 1, 0);
        if (!seen[static_cast<size_t>(id)]) {
            seen[static_cast<size_t>(id)] = 1;
            first.append(sample[py::int_(i)]);
            ids.push_back(id);
        }
        counts[static_cast<size_t>(id)] += 1;
        if (keep_codes) c.codes1[static_cast<size_t>(i)] = id;
    }
    (second ? c.n2 : c.n1) = n;
    return true;
}

// The same through the interpreter's hashing and equality; false (no error pending) when a
// value cannot be hashed or differs from itself.
bool code_objects(py::handle sample, py::dict& table, Coding& c, bool second, bool keep_codes) {
    auto& counts = second ? c.counts2 : c.counts1;
    auto& first = second ? c.first2 : c.first1;
    auto& ids = second ? c.ids2 : c.ids1;
    std::vector<std::uint8_t> seen;
    std::int64_t n = 0;
    py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(sample.ptr()));
    if (!it) throw py::error_already_set();
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        py::object item = py::reinterpret_steal<py::object>(raw);
        PyObject* found = PyDict_GetItemWithError(table.ptr(), item.ptr());
        std::int32_t id;
        if (found) {
            id = static_cast<std::int32_t>(PyLong_AsLong(found));
        } else {
            if (PyErr_Occurred()) {
                PyErr_Clear();
                return false;
            }
            PyObject* eq = PyObject_RichCompare(item.ptr(), item.ptr(), Py_EQ);
            const int self_equal = eq ? PyObject_IsTrue(eq) : -1;
            Py_XDECREF(eq);
            if (self_equal != 1) {
                PyErr_Clear();
                return false;
            }
            id = c.k++;
            if (PyDict_SetItem(table.ptr(), item.ptr(), py::int_(id).ptr()) < 0) throw py::error_already_set();
            c.counts1.push_back(0);
            c.counts2.push_back(0);
        }
        if (seen.size() <= static_cast<size_t>(id)) seen.resize(static_cast<size_t>(id) + 1, 0);
        if (!seen[static_cast<size_t>(id)]) {
            seen[static_cast<size_t>(id)] = 1;
            first.append(item);
            ids.push_back(id);
        }
        counts[static_cast<size_t>(id)] += 1;
        if (keep_codes) c.codes1.push_back(id);
        ++n;
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    (second ? c.n2 : c.n1) = n;
    return true;
}

// Codes one sample, or two into one id space; false when the interpreter-level route must
// run instead. `keep_codes` keeps the first sample's per-value codes.
bool code_samples(py::handle s1, py::handle s2, bool keep_codes, Coding& c) {
    const Kind k1 = kind_of(s1);
    const Kind k2 = s2 ? kind_of(s2) : k1;
    if (k1 == Kind::Other || k2 == Kind::Other) return false;
    if (k1 == k2 && k1 == Kind::Int) {
        NativeCoder<std::int64_t> coder;
        return code_native(s1, coder, c, false, keep_codes) && (!s2 || code_native(s2, coder, c, true, false));
    }
    if (k1 == k2 && k1 == Kind::Float) {
        NativeCoder<double> coder;
        return code_native(s1, coder, c, false, keep_codes) && (!s2 || code_native(s2, coder, c, true, false));
    }
    py::dict table;
    return code_objects(s1, table, c, false, keep_codes) && (!s2 || code_objects(s2, table, c, true, false));
}

// ---------------------------------------------------------------------------------------
// Member order: the order in which `set(dist1) | set(dist2)` yields the values.
//
// A set built from a sample holds its distinct values laid out as if they were added in order
// of first appearance, which is how `first1` / `first2` list them. When the second set adds no
// new value, the union's layout depends on the first set and on the second set's size alone.

struct OrderMap {
    std::unordered_map<PyObject*, std::int32_t> ids;
    void add(const py::list& objs, const std::vector<std::int32_t>& cat) {
        for (size_t i = 0; i < cat.size(); ++i) ids.emplace(objs[i].ptr(), cat[i]);
    }
};

std::vector<std::int32_t> union_order(const py::list& a, const py::list& b, const OrderMap& map) {
    py::object sa = py::reinterpret_steal<py::object>(PySet_New(a.ptr()));
    if (!sa) throw py::error_already_set();
    py::object sb = py::reinterpret_steal<py::object>(PySet_New(b.ptr()));
    if (!sb) throw py::error_already_set();
    py::object u = py::reinterpret_steal<py::object>(PyNumber_Or(sa.ptr(), sb.ptr()));
    if (!u) throw py::error_already_set();
    std::vector<std::int32_t> order;
    for (py::handle o : u) order.push_back(map.ids.at(o.ptr()));
    return order;
}

// ---------------------------------------------------------------------------------------
// NumPy's process-wide legacy generator, held under its lock while its draws are replayed.

class GlobalGenerator {
public:
    ~GlobalGenerator() {
        if (locked_) {
            PyObject* r = PyObject_CallMethod(lock_.ptr(), "release", nullptr);
            if (!r) PyErr_Clear();
            Py_XDECREF(r);
        }
    }

    // Reads the state into `g`; false when np.random.shuffle does not draw from a legacy
    // Mersenne Twister (then nothing is held).
    bool open(core::Mt19937& g) {
        py::object random = np().attr("random");
        rand_ = random.attr("mtrand").attr("_rand");
        py::object shuffle = random.attr("shuffle");
        if (!py::getattr(shuffle, "__self__", py::none()).is(rand_)) return false;
        py::object bitgen = py::getattr(rand_, "_bit_generator", py::none());
        py::object lock = bitgen.is_none() ? py::object(py::none()) : py::getattr(bitgen, "lock", py::none());
        if (!lock.is_none()) {
            lock.attr("acquire")();
            lock_ = lock;
            locked_ = true;
        }
        state_ = rand_.attr("get_state")();
        if (!py::isinstance<py::tuple>(state_) || py::len(state_) != 5 ||
            !equal(state_[py::int_(0)], py::str("MT19937")))
            return false;
        py::array_t<std::uint32_t, py::array::c_style | py::array::forcecast> key(state_[py::int_(1)]);
        if (key.size() != core::Mt19937::N) return false;
        const int pos = state_[py::int_(2)].cast<int>();
        if (pos < 0 || pos > core::Mt19937::N) return false;
        g.load(key.data(), pos);
        return true;
    }

    void commit(const core::Mt19937& g) {
        py::array_t<std::uint32_t> key(core::Mt19937::N);
        std::memcpy(key.mutable_data(), g.key(), sizeof(std::uint32_t) * core::Mt19937::N);
        rand_.attr("set_state")(
            py::make_tuple(state_[py::int_(0)], key, py::int_(g.pos()), state_[py::int_(3)], state_[py::int_(4)]));
    }

private:
    py::object rand_, lock_, state_;
    bool locked_ = false;
};

// ---------------------------------------------------------------------------------------
// calculate_hellinger_distance

double distance_of(const Coding& c) {
    if (c.k > 0 && (c.n1 == 0 || c.n2 == 0)) zero_division();
    OrderMap map;
    map.add(c.first1, c.ids1);
    map.add(c.first2, c.ids2);
    std::vector<std::int32_t> order = union_order(c.first1, c.first2, map);
    return cs::hellinger_counts(c.counts1.data(), c.n1, c.counts2.data(), c.n2, order.data(),
                                static_cast<int>(order.size()));
}

// Value by value: the members of set(dist1) | set(dist2), each counted in a list of each sample.
double distance_generic(py::handle dist1, py::handle dist2) {
    auto set_of = [](py::handle s) {
        PyObject* r = PySet_New(s.ptr());
        if (!r) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(r);
    };
    py::object u = py::reinterpret_steal<py::object>(PyNumber_Or(set_of(dist1).ptr(), set_of(dist2).ptr()));
    if (!u) throw py::error_already_set();
    py::list members(u);
    auto list_of = [](py::handle s) {
        PyObject* r = PySequence_List(s.ptr());
        if (!r) throw py::error_already_set();
        return py::reinterpret_steal<py::list>(r);
    };
    py::list l1 = list_of(dist1), l2 = list_of(dist2);
    const auto k = static_cast<int>(members.size());
    std::vector<std::int64_t> c1(static_cast<size_t>(k)), c2(static_cast<size_t>(k));
    std::vector<std::int32_t> order(static_cast<size_t>(k));
    for (auto [list, counts] : {std::pair{&l1, &c1}, std::pair{&l2, &c2}}) {
        for (int i = 0; i < k; ++i) {
            (*counts)[static_cast<size_t>(i)] = list->attr("count")(members[static_cast<size_t>(i)]).cast<std::int64_t>();
            if (list->size() == 0) zero_division();
        }
    }
    for (int i = 0; i < k; ++i) order[static_cast<size_t>(i)] = i;
    return cs::hellinger_counts(c1.data(), static_cast<std::int64_t>(l1.size()), c2.data(),
                                static_cast<std::int64_t>(l2.size()), order.data(), k);
}

py::object calculate_hellinger_distance(py::handle dist1, py::handle dist2) {
    Coding c;
    if (code_samples(dist1, dist2, false, c)) return np_float64(distance_of(c));
    return np_float64(distance_generic(dist1, dist2));
}

// ---------------------------------------------------------------------------------------
// calculate_subset_distance_dist

struct Lengths {
    std::int64_t lp = 0, lc = 0;
};

Lengths lengths(py::handle parent, py::handle dist2) {
    const auto n1 = static_cast<std::int64_t>(py::len(parent)), n2 = static_cast<std::int64_t>(py::len(dist2));
    return n1 > n2 ? Lengths{n1, n2} : Lengths{n2, n1};
}

// The repetitions of a null distribution as np.empty(num_samples) made it, or -1 when the
// count is not a plain integer.
std::int64_t repetitions(py::handle num_samples, py::handle null) {
    if (PyBool_Check(num_samples.ptr()) || !PyIndex_Check(num_samples.ptr())) return -1;
    py::object idx = py::reinterpret_steal<py::object>(PyNumber_Index(num_samples.ptr()));
    if (!idx) {
        PyErr_Clear();
        return -1;
    }
    const auto n = idx.cast<std::int64_t>();
    return py::len(null) == static_cast<size_t>(n) ? n : -1;
}

// Fills `null` with Hellinger distances of `parent` to subsets drawn natively; false when the
// inputs or the process-wide generator need the interpreter-level route (nothing drawn then).
bool null_native(py::handle parent, const Lengths& len, std::int64_t reps, py::array_t<double>& null,
                 const Coding* coded) {
    if (reps < 0 || len.lc == 0 || len.lp > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max()))
        return false;
    if (!exact_ndarray(parent) || static_cast<std::int64_t>(py::len(parent)) != len.lp) return false;
    Coding own;
    if (!coded) {
        if (!code_samples(parent, py::handle(), true, own)) return false;
        coded = &own;
    }
    const Coding& c = *coded;
    core::Mt19937 gen;
    GlobalGenerator global;
    if (!global.open(gen)) return false;

    // The first sample's categories are the ids 0 .. k1 - 1 (ids follow first appearance, the
    // first sample's first); categories of the second sample alone play no part here.
    const int k1 = static_cast<int>(c.ids1.size());
    OrderMap map;
    map.add(c.first1, c.ids1);
    std::vector<std::vector<std::int32_t>> orders(static_cast<size_t>(k1) + 1);
    cs::MemberOrder order_for = [&](int present) -> const std::int32_t* {
        auto& o = orders[static_cast<size_t>(present)];
        if (o.empty()) {
            py::gil_scoped_acquire gil;
            py::list subset;
            for (int i = 0; i < present; ++i) subset.append(c.first1[static_cast<size_t>(i)]);
            o = union_order(c.first1, subset, map);
        }
        return o.data();
    };
    cs::NullSetup setup;
    setup.codes = c.codes1.data();
    setup.lp = len.lp;
    setup.lc = len.lc;
    setup.counts = c.counts1.data();
    setup.k = k1;
    double* out = null.mutable_data();
    {
        std::optional<py::gil_scoped_release> nogil;
        if (len.lp * reps >= core::GIL_RELEASE_THRESHOLD) nogil.emplace();
        cs::hellinger_null(gen, setup, order_for, reps, out);
    }
    global.commit(gen);
    return true;
}

// The loop as written: shuffle the selection list in place, select, measure.
void null_generic(py::handle parent, const Lengths& len, py::handle statistic, py::handle num_samples,
                  py::handle null) {
    py::list cond_index;
    for (std::int64_t i = 0; i < len.lp; ++i) cond_index.append(py::bool_(i < len.lc));
    py::object shuffle = np().attr("random").attr("shuffle");
    for (py::handle i : builtins().attr("range")(num_samples)) {
        shuffle(cond_index);
        null[i] = statistic(parent, parent[cond_index]);
    }
}

const char* const SAMPLE_WORDS = "a collection of values (a NumPy array, a list, ...)";

// The samples of a null distribution, before anything is drawn: the first is selected from by a
// boolean mask as long as the longer of the two, so it is an array (or a series) and not the
// shorter one.
void check_null_samples(py::handle parent, py::handle dist2, const char* parent_name, const char* other_name) {
    check_collection(parent, parent_name, SAMPLE_WORDS);
    check_collection(dist2, other_name, SAMPLE_WORDS);
    if (!is_ndarray(parent) && !is_instance(parent, attr_cached("pandas", "Series")))
        raise_type_error(std::string("'") + parent_name +
                         "' must be a NumPy array or a pandas Series (its subsets are taken with a boolean mask), not " +
                         type_name(parent));
    const size_t n = py::len(parent), n_other = py::len(dist2);
    if (n < n_other)
        raise_value_error(std::string("'") + parent_name + "' must hold at least as many values as '" + other_name +
                          "', of which it draws subsets (" + std::to_string(n) + " values, " +
                          std::to_string(n_other) + " values)");
}

py::object calculate_subset_distance_dist(py::handle parent, py::handle dist2, py::handle statistic,
                                          py::handle num_samples_given, const Coding* coded = nullptr) {
    check_null_samples(parent, dist2, "parent_dist", "dist2");
    check_callable(statistic, "distance_statistic", "a function of two samples that returns a number");
    const py::int_ count(check_whole_number(num_samples_given, "num_samples", 0));
    py::handle num_samples = count;  // 5.0 counts as 5
    py::object null = np().attr("empty")(num_samples);
    const Lengths len = lengths(parent, dist2);
    if (statistic.ptr() == g_hellinger && py::isinstance<py::array_t<double>>(null)) {
        auto arr = py::reinterpret_borrow<py::array_t<double>>(null);
        if (arr.ndim() == 1 && null_native(parent, len, repetitions(num_samples, null), arr, coded)) return null;
    }
    null_generic(parent, len, statistic, num_samples, null);
    return null;
}

// ---------------------------------------------------------------------------------------
// hellinger_distance

py::object hellinger_distance(py::handle dist1, py::handle dist2) {
    check_collection(dist1, "dist1", SAMPLE_WORDS);
    check_collection(dist2, "dist2", SAMPLE_WORDS);
    py::handle m(g_module);
    py::object distance_fn = m.attr("calculate_hellinger_distance");
    py::object subset_fn = m.attr("calculate_subset_distance_dist");
    if (distance_fn.ptr() == g_hellinger && subset_fn.ptr() == g_subset) {
        Coding c;
        if (code_samples(dist1, dist2, true, c)) {
            const double distance = distance_of(c);
            check_null_samples(dist1, dist2, "dist1", "dist2");
            py::object null = calculate_subset_distance_dist(dist1, dist2, distance_fn, py::int_(1000), &c);
            auto arr = py::array_t<double, py::array::c_style | py::array::forcecast>(null);
            std::int64_t at_least = 0;
            for (py::ssize_t i = 0; i < arr.size(); ++i) at_least += arr.data()[i] >= distance;
            return py::make_tuple(np_float64(distance),
                                  np_float64(static_cast<double>(at_least) / static_cast<double>(arr.size())));
        }
    }
    py::object distance = distance_fn(dist1, dist2);
    check_null_samples(dist1, dist2, "dist1", "dist2");
    py::object null = subset_fn(dist1, dist2, distance_fn);
    py::object at_least = np().attr("sum")(py::reinterpret_steal<py::object>(
        PyObject_RichCompare(null.ptr(), distance.ptr(), Py_GE)));
    PyObject* p = PyNumber_TrueDivide(at_least.ptr(), py::int_(py::len(null)).ptr());
    if (!p) throw py::error_already_set();
    return py::make_tuple(distance, py::reinterpret_steal<py::object>(p));
}

}  // namespace

void init_eda_distances(py::module_& m) {
    g_module = m.ptr();
    m.attr("_SQRT2") = np().attr("sqrt")(2);

    static const Signature chd_sig("calculate_hellinger_distance", {Param("dist1"), Param("dist2")});
    static const Signature csd_sig("calculate_subset_distance_dist",
                                   {Param("parent_dist"), Param("dist2"), Param("distance_statistic"),
                                    Param("num_samples", 1000)});
    static const Signature hd_sig("hellinger_distance", {Param("dist1"), Param("dist2")});
    py::object chd = def(m, "calculate_hellinger_distance", chd_sig,
                         [](Bound& a) {
                             check_collection(a[0], "dist1", SAMPLE_WORDS);
                             check_collection(a[1], "dist2", SAMPLE_WORDS);
                             return calculate_hellinger_distance(a[0], a[1]);
                         },
                         "The Hellinger distance between the value distributions of two samples of a categorical\n"
                         "variable.\n\n"
                         ":param dist1: the first sample, a collection of values\n"
                         ":param dist2: the second sample\n"
                         ":return: the distance, from 0 (every value in the same share) to 1 (no value in common)\n");
    py::object csd = def(m, "calculate_subset_distance_dist", csd_sig,
                         [](Bound& a) { return calculate_subset_distance_dist(a[0], a[1], a[2], a[3]); },
                         "The null distribution of a distance statistic: the statistic of the longer sample against\n"
                         "random subsets of it as large as the shorter sample, drawn with NumPy's global generator.\n\n"
                         ":param parent_dist: the population, a NumPy array (or Series)\n"
                         ":param dist2: the sample whose size the subsets take\n"
                         ":param distance_statistic: f(sample, subset) -> number, e.g. calculate_hellinger_distance\n"
                         ":param num_samples: the number of random subsets\n"
                         ":return: a NumPy array of num_samples statistics, in the order drawn\n");
    py::object hd = def(m, "hellinger_distance", hd_sig, [](Bound& a) { return hellinger_distance(a[0], a[1]); },
                        "Test whether a part of a population differs from the population in the distribution of a\n"
                        "categorical variable: the Hellinger distance of the two, and the share of 1000 random\n"
                        "subsets of the same size that lie at least as far (a permutation test). The distance\n"
                        "metric of the exploratory search for a categorical target, shaped like\n"
                        "scipy.stats.ks_2samp.\n\n"
                        ":param dist1: the population, a NumPy array\n"
                        ":param dist2: the part of it\n"
                        ":return: the pair (distance, p-value)\n");
    g_hellinger = chd.inc_ref().ptr();
    g_subset = csd.inc_ref().ptr();

    // Declared types, for documentation and introspection only.
    py::handle typing = import_cached("typing");
    py::object any_collection = typing.attr("Collection")[typing.attr("Any")];
    py::object flt = builtins().attr("float");
    py::dict chd_ann, csd_ann, hd_ann;
    chd_ann["dist1"] = any_collection;
    chd_ann["dist2"] = any_collection;
    chd_ann["return"] = flt;
    csd_ann["parent_dist"] = any_collection;
    csd_ann["dist2"] = any_collection;
    py::list stat_args;
    stat_args.append(typing.attr("Collection"));
    stat_args.append(typing.attr("Collection"));
    csd_ann["distance_statistic"] = typing.attr("Callable")[py::make_tuple(stat_args, flt)];
    csd_ann["num_samples"] = builtins().attr("int");
    hd_ann["dist1"] = any_collection;
    hd_ann["dist2"] = any_collection;
    hd_ann["return"] = typing.attr("Tuple")[py::make_tuple(flt, flt)];
    chd.attr("__dict__")["__annotations__"] = chd_ann;
    csd.attr("__dict__")["__annotations__"] = csd_ann;
    hd.attr("__dict__")["__annotations__"] = hd_ann;
}

}  // namespace qv
