// Resampling of segments.
//
// Every row of a segment falls into the cells unprivileged/privileged x positive/negative; both
// cells of an outcome are redrawn, with replacement, to one common size between their two
// counts. The draws are NumPy's (`default_rng(seed).choice`, made afresh for every segment);
// the cell codes, the split of a segment into cells and the copy of the drawn rows are native
// for NumPy arrays, so each drawn row is copied once, straight from the training arrays into
// the repaired ones. Object arrays are copied through NumPy's indexing, and inputs that are not
// NumPy arrays of one row count take NumPy's element-wise route all the way.
#include "quelvo_core/pipelines/resample_steps.h"

#include "core/resample.h"
#include "quelvo_core/pipelines/segment_steps.h"
#include "support/checks.h"
#include "support/modules.h"
#include "support/numeric.h"

#include <array>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace qv::resample_steps {

namespace {

using core::CELLS;
using core::SegmentCells;
using core::View;
using Positions = py::array_t<int64_t>;

struct Outcomes {
    py::object positive, negative, privileged, unprivileged;
};

Outcomes outcomes_of(py::handle bias_params) {
    Outcomes o;
    o.positive = bias_params.attr("positive_outcome_label");
    o.negative = bias_params.attr("negative_outcome_label");
    o.privileged = bias_params.attr("privileged");
    o.unprivileged = bias_params.attr("unprivileged");
    return o;
}

py::object checked(PyObject* result) {
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}
py::object eq(py::handle a, py::handle b) { return checked(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ)); }
py::object both(py::handle a, py::handle b) { return checked(PyNumber_And(a.ptr(), b.ptr())); }

template <class F>
void maybe_released(py::ssize_t n, F&& f) {
    std::optional<py::gil_scoped_release> release;
    if (n >= core::GIL_RELEASE_THRESHOLD) release.emplace();
    f();
}

// A vector handed to NumPy without a copy: the array owns it.
Positions to_array(std::vector<int64_t>&& v) {
    auto* owned = new std::vector<int64_t>(std::move(v));
    py::capsule owner(owned, [](void* p) { delete static_cast<std::vector<int64_t>*>(p); });
    return Positions(static_cast<py::ssize_t>(owned->size()), owned->data(), owner);
}

// Whether every object is a NumPy array (not a subclass) with the same number of rows, `n`.
bool same_rows(std::initializer_list<py::handle> arrays, py::ssize_t& n) {
    bool first = true;
    for (py::handle o : arrays) {
        if (!is_exact_ndarray(o)) return false;
        auto a = py::reinterpret_borrow<py::array>(o);
        if (a.ndim() < 1 || (!first && a.shape(0) != n)) return false;
        n = a.shape(0);
        first = false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Arguments, checked before anything is drawn or written

constexpr double NO_LIMIT = std::numeric_limits<double>::infinity();

// The ratio between the smaller (0) and the larger (1) cell count; above 1 draws beyond the
// larger one, below 0 below the smaller one (a target of 0 or less draws nothing). Any finite
// number: the target size of an infinite or NaN ratio is no whole number.
void check_ratio(py::handle ratio, const std::string& name) { check_number(ratio, name, -NO_LIMIT, NO_LIMIT); }

// The rows of one segment: a 2-D NumPy array of feature rows, and NumPy arrays of labels and
// protected values, one per row.
void check_segment_arrays(py::handle data, py::handle label, py::handle protected_) {
    if (!is_ndarray(data))
        raise_type_error("'data' must be a two-dimensional NumPy array of feature rows, not " + type_name(data));
    const Py_ssize_t rows = check_array(data, "data", 2)[0];
    for (const auto& [name, array] : {std::pair<const char*, py::handle>{"label", label}, {"protected", protected_}}) {
        if (!is_ndarray(array))
            raise_type_error(std::string("'") + name + "' must be a one-dimensional NumPy array, not " +
                             type_name(array));
        check_same_length(name, check_array(array, name, 1)[0], "data", rows);
    }
}

// ---------------------------------------------------------------------------------------------
// Cells

// NumPy's cell masks, in cell order: (protected == group) & (label == outcome).
std::array<py::object, CELLS> numpy_masks(py::handle label, py::handle protected_, const Outcomes& o) {
    return {both(eq(protected_, o.unprivileged), eq(label, o.positive)),
            both(eq(protected_, o.privileged), eq(label, o.positive)),
            both(eq(protected_, o.unprivileged), eq(label, o.negative)),
            both(eq(protected_, o.privileged), eq(label, o.negative))};
}

// A one-dimensional boolean NumPy array of `n` entries, viewed as bytes.
std::optional<View<uint8_t>> bool_view(py::handle o, py::ssize_t n) {
    if (!is_exact_ndarray(o)) return std::nullopt;
    auto a = py::reinterpret_borrow<py::array>(o);
    if (a.ndim() != 1 || a.dtype().kind() != 'b' || a.shape(0) != n) return std::nullopt;
    return View<uint8_t>{static_cast<const uint8_t*>(a.data()), n, a.strides(0)};
}

// The cell code of every row (core::cell_codes): natively for numeric columns compared with
// numeric values, else packed from NumPy's own masks; nullopt when those masks are not one
// boolean per row.
std::optional<std::vector<uint8_t>> cell_codes(py::handle label, py::handle protected_, const Outcomes& o,
                                               py::ssize_t n) {
    std::vector<uint8_t> codes(static_cast<size_t>(n));
    auto l = numeric_column(label);
    auto g = numeric_column(protected_);
    if (l && g) {
        auto pos = scalar_for(o.positive, {&*l});
        auto neg = scalar_for(o.negative, {&*l});
        auto priv = scalar_for(o.privileged, {&*g});
        auto unpriv = scalar_for(o.unprivileged, {&*g});
        if (pos && neg && priv && unpriv) {
            core::CellTests tests{core::resolve(l->dtype, *pos), core::resolve(l->dtype, *neg),
                                  core::resolve(g->dtype, *priv), core::resolve(g->dtype, *unpriv)};
            maybe_released(n, [&] { core::cell_codes(*l, *g, tests, codes.data()); });
            return codes;
        }
    }
    auto masks = numpy_masks(label, protected_, o);
    std::array<View<uint8_t>, CELLS> views;
    for (int c = 0; c < CELLS; ++c) {
        auto v = bool_view(masks[static_cast<size_t>(c)], n);
        if (!v) return std::nullopt;
        views[static_cast<size_t>(c)] = *v;
    }
    core::pack_cell_codes(views, codes.data());
    return codes;
}

// The positions of each cell's rows (NumPy arrays) and their counts.
struct CellIndex {
    std::array<py::object, CELLS> positions;
    std::array<int64_t, CELLS> counts{};
};

CellIndex cell_index(SegmentCells& cells) {
    CellIndex out;
    for (size_t c = 0; c < CELLS; ++c) {
        out.counts[c] = static_cast<int64_t>(cells.positions[c].size());
        out.positions[c] = to_array(std::move(cells.positions[c]));
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Draws

// The size both cells of one outcome are brought to, as the interpreter's int() of
// min * (1 - ratio) + max * ratio gives it: in double precision for a float ratio (natively),
// with the ratio's own arithmetic otherwise (exact for integers).
py::object target_size(int64_t a, int64_t b, py::handle ratio) {
    if (PyFloat_Check(ratio.ptr())) {
        core::TargetSize t = core::target_size(a, b, PyFloat_AS_DOUBLE(ratio.ptr()));
        if (t.fits) return py::int_(t.value);
        return checked(PyNumber_Long(py::float_(t.exact).ptr()));  // NaN and infinities raise here
    }
    py::int_ lo(std::min(a, b)), hi(std::max(a, b));
    py::object keep = checked(PyNumber_Subtract(py::int_(1).ptr(), ratio.ptr()));
    py::object low_part = checked(PyNumber_Multiply(lo.ptr(), keep.ptr()));
    py::object high_part = checked(PyNumber_Multiply(hi.ptr(), ratio.ptr()));
    return checked(PyNumber_Long(checked(PyNumber_Add(low_part.ptr(), high_part.ptr())).ptr()));
}

bool above_zero(py::handle size) {
    int r = PyObject_RichCompareBool(size.ptr(), py::int_(0).ptr(), Py_GT);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// The four samples of one segment: each outcome whose target is positive and whose two cells
// both hold rows is redrawn, positives first, from one generator seeded afresh; the cells of an
// outcome that is not drawn pass as they are.
py::tuple draw(const CellIndex& cells, py::handle ratio, py::handle seed) {
    py::object pos_label = target_size(cells.counts[0], cells.counts[1], ratio);
    py::object neg_label = target_size(cells.counts[2], cells.counts[3], ratio);
    py::object rng = attr_cached("numpy", "random.default_rng")(py::arg("seed") = seed);
    std::array<py::object, CELLS> samples = cells.positions;
    auto outcome = [&](size_t first, py::handle size) {
        if (!above_zero(size) || cells.counts[first] == 0 || cells.counts[first + 1] == 0) return;
        for (size_t c = first; c < first + 2; ++c)
            samples[c] = rng.attr("choice")(cells.positions[c], py::arg("size") = size, py::arg("replace") = true);
    };
    outcome(core::UNPRIVILEGED_POS, pos_label);
    outcome(core::UNPRIVILEGED_NEG, neg_label);
    return py::make_tuple(samples[0], samples[1], samples[2], samples[3]);
}

// Appends the rows the samples take, block after block, to `out`: the sample positions
// themselves, or `(*rows)[position]` when the samples count the rows of a segment.
void append_rows(const py::tuple& samples, const std::vector<int64_t>* rows, std::vector<int64_t>& out) {
    for (py::handle s : samples) {
        auto p = py::array_t<int64_t, py::array::c_style | py::array::forcecast>::ensure(s);
        if (!p) throw py::error_already_set();
        const auto n = static_cast<size_t>(p.size());
        const size_t at = out.size();
        out.resize(at + n);
        if (!rows) {
            std::copy(p.data(), p.data() + n, out.begin() + static_cast<std::ptrdiff_t>(at));
        } else if (!core::compose_rows(rows->data(), static_cast<std::ptrdiff_t>(rows->size()), p.data(),
                                       static_cast<std::ptrdiff_t>(n), out.data() + at)) {
            raise(PyExc_IndexError, "sample position out of range");
        }
    }
}

// ---------------------------------------------------------------------------------------------
// One group of rows

// The whole resampling with NumPy's element-wise operations, for inputs the native route does
// not take (and with their errors).
py::tuple resample_numpy(py::handle data, py::handle label, py::handle protected_, const Outcomes& o,
                         py::handle ratio, py::handle seed) {
    auto masks = numpy_masks(label, protected_, o);
    CellIndex cells;
    for (size_t c = 0; c < CELLS; ++c) {
        cells.counts[c] = np().attr("count_nonzero")(masks[c]).cast<int64_t>();
        cells.positions[c] = np().attr("nonzero")(masks[c])[py::int_(0)];
    }
    py::tuple samples = draw(cells, ratio, seed);
    auto join = [&](py::handle array) {
        py::list parts;
        for (py::handle s : samples) parts.append(checked(PyObject_GetItem(array.ptr(), s.ptr())));
        return np().attr("concatenate")(parts, py::arg("axis") = 0);
    };
    py::object new_data = join(data);
    py::object new_protected = join(protected_);
    py::object new_label = join(label);
    return py::make_tuple(new_data, new_label, new_protected, samples);
}

py::tuple resample(py::handle data, py::handle label, py::handle protected_, const Outcomes& o, py::handle ratio,
                   py::handle seed) {
    py::ssize_t n = 0;
    std::optional<std::vector<uint8_t>> codes;
    if (same_rows({data, label, protected_}, n)) codes = cell_codes(label, protected_, o, n);
    if (!codes) return resample_numpy(data, label, protected_, o, ratio, seed);
    SegmentCells cells;
    maybe_released(n, [&] { core::split_all_cells(codes->data(), n, cells); });
    py::tuple samples = draw(cell_index(cells), ratio, seed);
    std::vector<int64_t> taken;
    append_rows(samples, nullptr, taken);
    Positions rows = to_array(std::move(taken));
    py::object new_data = segment_steps::select_rows(data, rows);
    py::object new_protected = segment_steps::select_rows(protected_, rows);
    py::object new_label = segment_steps::select_rows(label, rows);
    return py::make_tuple(new_data, new_label, new_protected, samples);
}

// ---------------------------------------------------------------------------------------------
// Segments of a pipeline's training rows

// Resamples segment after segment of the store's dataset and joins the blocks. On the native
// route the training rows of every block are collected first and copied once at the end.
class Resampler {
public:
    Resampler(py::handle pipeline, Outcomes outcomes, py::object ratio)
        : pipeline_(py::reinterpret_borrow<py::object>(pipeline)), outcomes_(std::move(outcomes)),
          ratio_(std::move(ratio)) {}

    void add(py::handle key, py::handle mask) {
        prepare();
        const py::ssize_t rows = static_cast<py::ssize_t>(py::len(x_));
        const py::ssize_t entries = static_cast<py::ssize_t>(py::len(mask));
        if (entries != rows)
            raise_value_error("Cannot resample segment " + qv::repr(key) + ": its mask has " +
                              std::to_string(entries) + " entries, but the training dataset has " +
                              std::to_string(rows) + " rows");
        py::object seed = pipeline_.attr("random_seed");
        py::tuple drawn;
        if (codes_) {
            SegmentCells cells;
            split(mask, cells);
            drawn = draw(cell_index(cells), ratio_, seed);
            append_rows(drawn, &cells.rows, rows_);
        } else {
            auto select = [&](const py::object& array) { return checked(PyObject_GetItem(array.ptr(), mask.ptr())); };
            py::tuple r = resample(select(x_), select(y_), select(p_), outcomes_, ratio_, seed);
            xs_.append(r[0]);
            ys_.append(r[1]);
            ps_.append(r[2]);
            drawn = r[3];
        }
        samples[key] = drawn;
        ++blocks_;
    }

    bool empty() const { return blocks_ == 0; }

    // The repaired training features, labels and protected values. A single block is taken as
    // it comes when `single_as_is`.
    std::array<py::object, 3> join(bool single_as_is) {
        if (codes_) {
            Positions rows = to_array(std::move(rows_));
            return {segment_steps::select_rows(x_, rows), segment_steps::select_rows(y_, rows),
                    segment_steps::select_rows(p_, rows)};
        }
        if (single_as_is && blocks_ == 1) return {xs_[0], ys_[0], ps_[0]};
        auto concat = [](const py::list& parts) { return np().attr("concatenate")(parts, py::arg("axis") = 0); };
        return {concat(xs_), concat(ys_), concat(ps_)};
    }

    py::dict samples;  // segment key -> the four samples

private:
    void prepare() {
        if (prepared_) return;
        py::object dataset = pipeline_.attr("store").attr("dataset");
        x_ = dataset.attr("x_train");
        y_ = dataset.attr("y_train");
        p_ = dataset.attr("protected_train");
        if (same_rows({x_, y_, p_}, n_)) codes_ = cell_codes(y_, p_, outcomes_, n_);
        prepared_ = true;
    }

    // The segment's rows in training order, sorted into cells: one pass over its boolean mask
    // (the steps take masks of no other kind); an array that is no such mask would select rows
    // as NumPy's indexing does.
    void split(py::handle mask, SegmentCells& cells) {
        py::object m = is_exact_ndarray(mask) ? py::reinterpret_borrow<py::object>(mask)
                                              : py::object(np().attr("asarray")(mask));
        if (auto v = bool_view(m, n_)) {
            maybe_released(n_, [&] { core::split_cells(codes_->data(), *v, cells); });
            return;
        }
        py::object chosen = checked(PyObject_GetItem(np().attr("arange")(n_).ptr(), mask.ptr()));
        auto at = py::array_t<int64_t, py::array::c_style | py::array::forcecast>::ensure(chosen);
        if (!at) throw py::error_already_set();
        if (at.ndim() != 1 || !core::split_cells_at(codes_->data(), n_, at.data(), at.size(), cells))
            raise_value_error("Cannot resample segment: its mask does not select training rows");
    }

    py::object pipeline_;
    Outcomes outcomes_;
    py::object ratio_;
    bool prepared_ = false;
    py::object x_, y_, p_;
    py::ssize_t n_ = 0;
    std::optional<std::vector<uint8_t>> codes_;  // set on the native route
    std::vector<int64_t> rows_;                  // native route: the training rows of every block
    py::list xs_, ys_, ps_;                      // NumPy route: the blocks
    size_t blocks_ = 0;
};

// ---------------------------------------------------------------------------------------------
// The three steps

enum class Choice { Biased, Unbiased, Custom };

struct Family {
    Choice choice;
    const char* cls;
    const char* tag;
    const char* list_message;
    const char* mask_message;
};

const Family BIASED{Choice::Biased, "ResampleBiasedSegmentsStep", "Repair - Resample biased groups",
                    "failed to retrieve a list of biased segments from pipeline.store.biased_segment_labels during "
                    "step ResampleBiasedSegmentsStep",
                    "Failed to resample segment during                    ResampleBiasedSegmentsStep because there "
                    "is no mask                    to define it in pipeline.store.segment_labels[seg]"};
const Family UNBIASED{Choice::Unbiased, "ResampleUnbiasedSegmentsStep", "Repair - Resample unbiased groups",
                      "failed to retrieve a list of all segment labels from pipeline.store.all_segment_labels and a "
                      "list of biased segments from pipeline.store.biased_segment_labels during step "
                      "ResampleUnbiasedSegmentsStep",
                      "Failed to resample segment during ResampleUnbiasedSegmentsStep because there is no mask to "
                      "define it in pipeline.store.segment_labels[seg]"};
const char* const CUSTOM_MASK_LENGTH =
    "Length of mask for segment is shorter than the length of the training dataset";

const Family CUSTOM{Choice::Custom, "ResampleCustomSegmentsStep", "Repair - Resample user-defined groups", nullptr,
                    nullptr};

// The labels of `all_segment_labels` that are not flagged biased, each once, in the order of
// their first appearance.
py::list unbiased_labels(py::handle store) {
    py::object all = store.attr("all_segment_labels");
    py::object biased = builtins().attr("set")(store.attr("biased_segment_labels"));
    py::set seen;
    py::list out;
    for (py::handle label : py::iter(all)) {
        if (contains(biased, label) || contains(seen, label)) continue;
        seen.add(label);
        out.append(label);
    }
    return out;
}

// The labels to resample: the step's own list when it holds one, else the store's, taken
// afresh at every run. A store that lacks a list it needs raises AttributeError.
py::object segment_list(py::handle self, py::handle store, const Family& f) {
    py::object given = self.attr("feature_list");
    if (!given.is_none()) return given;
    if (f.choice == Choice::Unbiased) return unbiased_labels(store);
    return store.attr("biased_segment_labels");
}

const char* const MASK_WORDS = "a boolean array or a list of booleans";

// One segment of a run: its label (the mask's name for the custom step) and its mask, checked to
// be boolean; no mask when the store's segment map has none for the label, with the error of
// that look-up kept for the log.
struct Segment {
    py::object key, mask;
    std::optional<py::error_already_set> missing;
};

// What a run resamples, read before the run writes anything, so that a mask that is no boolean
// mask stops the step before anything is drawn or stored. The failures that the run logs and
// goes on from (no segment list, no mask for a label) are kept and logged where the run meets
// them.
struct Plan {
    std::optional<py::error_already_set> no_list;
    std::vector<Segment> segments;
};

Plan plan_segments(py::handle self, py::handle store, const Family& f) {
    Plan plan;
    if (f.choice == Choice::Custom) {
        for (py::handle item : py::iter(self.attr("segment_masks").attr("items")())) {
            auto pair = unpack(item, 2);
            py::object mask = check_bool_mask(pair[1], "segment_masks[" + qv::repr(pair[0]) + "]", MASK_WORDS);
            plan.segments.push_back({pair[0], mask, std::nullopt});
        }
        return plan;
    }
    py::object labels;
    try {
        labels = segment_list(self, store, f);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        plan.no_list = e;
        return plan;
    }
    for (py::handle label : py::iter(labels)) {
        py::object mask;
        try {
            py::object map = store.attr("segment_labels");
            mask = checked(PyObject_GetItem(map.ptr(), label.ptr()));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_AttributeError) && !e.matches(PyExc_KeyError)) throw;
            plan.segments.push_back({py::reinterpret_borrow<py::object>(label), py::object(), e});
            continue;
        }
        mask = check_bool_mask(mask, "pipeline.store.segment_labels[" + qv::repr(label) + "]", MASK_WORDS);
        plan.segments.push_back({py::reinterpret_borrow<py::object>(label), mask, std::nullopt});
    }
    return plan;
}

// The step's settings and the pipeline's seed, before the run records anything.
void check_settings(py::handle self, py::handle pipeline, const Family& f) {
    check_ratio(self.attr("ratio_resample"), "ratio_resample");
    check_seed_or_none(pipeline.attr("random_seed"), "random_seed");
    if (f.choice == Choice::Custom) {
        check_kind(self.attr("segment_masks"), "segment_masks", "a dict of boolean masks", {"items"},
                   PyExc_AttributeError);
        return;
    }
    py::object labels = self.attr("feature_list");
    if (PyUnicode_Check(labels.ptr()) || (!labels.is_none() && !py::hasattr(labels, "__iter__")))
        raise_type_error("'feature_list' must be None or a list of segment labels, not " + type_name(labels));
}

py::object run(Bound& a, const Family& f) {
    py::object self = a["self"], log = a["log"], pipeline = a["pipeline"];
    check_settings(self, pipeline, f);
    py::object store = pipeline.attr("store");
    Plan plan = plan_segments(self, store, f);
    store.attr("set_default")("thresholds", py::list());
    py::list record;
    record.append(py::make_tuple(f.cls, "ratio_resample", self.attr("ratio_resample")));
    store.attr("thresholds").attr("extend")(record);
    pipeline.attr("add_tag")(f.tag);
    Outcomes outcomes = outcomes_of(store.attr("bias_params"));
    if (plan.no_list) {
        log_exception(log, f.list_message, *plan.no_list);
        return py::none();
    }

    Resampler resampler(pipeline, std::move(outcomes), self.attr("ratio_resample"));
    for (Segment& segment : plan.segments) {
        if (!segment.mask) {
            log_exception(log, f.mask_message, *segment.missing);
            continue;
        }
        // A mask of the user's that does not fit the training rows is left out, with a warning.
        if (f.choice == Choice::Custom && py::len(segment.mask) != py::len(store.attr("dataset").attr("x_train"))) {
            log_warning(log, CUSTOM_MASK_LENGTH);
            continue;
        }
        resampler.add(segment.key, segment.mask);
    }
    if (resampler.empty()) {
        if (f.choice == Choice::Custom) return py::none();
        raise_value_error(std::string(f.cls) +
                          " found no segment to resample (need at least one array to concatenate)");
    }

    auto [x, y, p] = resampler.join(f.choice == Choice::Custom);
    py::object dataset = store.attr("dataset");
    py::object repaired = require_module("quelvo_core.pipelines.steps")
                              .attr("make_repaired_dataset")(dataset, x, y, p, dataset.attr("x_valid"),
                                                             dataset.attr("y_valid"), dataset.attr("protected_valid"),
                                                             dataset.attr("col"), f.cls);
    store.attr("set_default")("repaired_datasets", py::list());
    store.attr("repaired_datasets").attr("append")(repaired);
    py::setattr(store, "resampling_indx", resampler.samples);
    return py::none();
}

}  // namespace

py::object resample_group(Bound& a) {
    check_segment_arrays(a["data"], a["label"], a["protected"]);
    check_ratio(a["ratio"], "ratio");
    check_seed_or_none(a["random_seed"], "random_seed");
    Outcomes o{a["positive_outcome"], a["negative_outcome"], a["privileged"], a["unprivileged"]};
    return resample(a["data"], a["label"], a["protected"], o, a["ratio"], a["random_seed"]);
}

py::object execute_biased(Bound& a) { return run(a, BIASED); }
py::object execute_unbiased(Bound& a) { return run(a, UNBIASED); }
py::object execute_custom(Bound& a) { return run(a, CUSTOM); }

}  // namespace qv::resample_steps
