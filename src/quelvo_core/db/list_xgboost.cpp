// XGBoost's part of the list: its scikit-learn style classifier and the booster it holds. A
// booster is made empty and given its own serialised model, never a path. XGBoost's parser
// reads where the model's lengths point and its loading and prediction follow the model's
// counts and node indices unchecked: both are checked first (core/ubjson.h,
// core/xgboost_model.h).
#include "quelvo_core/db/list_sklearn.h"
#include "quelvo_core/db/loaded_state.h"
#include "quelvo_core/db/stored_list.h"

#include "core/parallel.h"
#include "core/xgboost_model.h"

namespace qv::stored {

namespace {

constexpr int MODEL = 1;  // the kind of check of Ctx::seen: a model's bytes, checked once per load

// The attributes that XGBoost 1.x pickles beside a booster's model: the best round of early
// stopping (every fit sets it, to the last round without early stopping) and the trees up to
// it. Its classifier predicts the rounds up to the best one, a range that XGBoost's dart
// follows over its trees unchecked, and gives the trees up to it as best_ntree_limit, the count
// that its predict takes (ntree_limit) into that range. gblinear takes no range.
void pickled_rounds(const py::dict& d, const core::XgboostModel& model, const std::string& who) {
    if (py::object best = item_of(d, "best_iteration"))
        expect_empty(core::check_best_round(model, int_of(best, who, "best_iteration")), who, "best_iteration");
    if (py::object limit = item_of(d, "best_ntree_limit"))
        expect_empty(core::check_best_tree_limit(model, int_of(limit, who, "best_ntree_limit")), who,
                     "best_ntree_limit");
}

// A booster's state holds its model's own bytes, never a path to read. A booster without a
// model (its handle None, as XGBoost leaves one it has freed) is never stored by XGBoost, and
// its methods hand that null handle to native code that reads through it: refused.
void booster_state(Ctx& c, py::handle obj, py::handle state) {
    const std::string& who = name_of(obj);
    expect(PyDict_Check(state.ptr()), who, "state", "it is not a dict");
    py::dict d = py::reinterpret_borrow<py::dict>(state);
    expect(d.contains("handle"), who, "handle", "it is missing");
    py::handle handle = d["handle"];
    expect(!handle.is_none(), who, "handle", "it is None: the booster would hold no model");
    expect(PyByteArray_Check(handle.ptr()), who, "handle", "it is not the model's own bytes");
    const bool pickled = item_of(d, "best_iteration") || item_of(d, "best_ntree_limit");
    const bool again = c.seen(handle, MODEL);
    if (again && !pickled) return;
    std::string_view bytes(PyByteArray_AS_STRING(handle.ptr()),
                           static_cast<std::size_t>(PyByteArray_GET_SIZE(handle.ptr())));
    // a model met again was charged to the load's budget the first time
    core::SizeBudget unbounded(std::size_t{1} << 40);
    core::XgboostModel model;
    expect_empty(core::check_xgboost_model(bytes, again ? unbounded : c.budget, &model), who, "handle");
    pickled_rounds(d, model, who);
}

// A loaded booster's configuration, as XGBoost gives it (JSON parsed): its learner's parameters.
py::object learner_config(py::handle booster) {
    return attr_cached("json", "loads")(booster.attr("save_config")())["learner"];
}

// XGBoost predicts on as many threads as its model's configuration asks (nthread), however
// many processors there are: XGBoost 1.7 starts them when the booster first predicts. A model
// saved on a machine of more processors than the cap is set to predict on the cap, which
// changes none of its predictions.
void booster_after(Ctx&, py::handle obj) {
    const std::string& who = name_of(obj);
    try {
        py::object generic = learner_config(obj)["generic_param"];
        for (const char* name : {"nthread", "n_jobs"}) {
            py::object threads = item_of(generic, name);
            if (!threads || py::int_(threads).cast<std::int64_t>() <= core::worker_cap()) continue;
            obj.attr("set_param")("nthread", core::worker_cap());
            return;
        }
    } catch (py::error_already_set& e) {
        refuse_error(e, who, "handle");
    }
}

// The classes a fitted classifier reports are its booster's outputs: one per class, or one for
// one or two classes. Its classes_ (from XGBoost 2.0: np.arange(n_classes_)) and the shape of its
// probabilities follow n_classes_.
void classes_of_booster(py::handle obj, const std::string& who) {
    py::object booster = own_attr(obj, "_Booster"), classes = own_attr(obj, "n_classes_");
    if (!booster || !classes || !is_instance(booster, attr_cached("xgboost.core", "Booster"))) return;
    std::int64_t outputs = 1;
    try {
        py::object classes_param = learner_config(booster)["learner_model_param"]["num_class"];
        outputs = std::max<std::int64_t>(1, py::int_(classes_param).cast<std::int64_t>());
    } catch (py::error_already_set& e) {
        refuse_error(e, who, "_Booster");
    }
    const std::optional<std::int64_t> n = as_int(classes);
    const bool ok = n && (outputs > 1 ? *n == outputs : *n == 1 || *n == 2);
    expect(ok, who, "n_classes_", [&] {
        return "it is " + qv::repr(classes) + " while its booster predicts " + std::to_string(outputs) +
               (outputs > 1 ? " classes" : " output (one or two classes)");
    });
}

// The classifier predicts through a DMatrix made on as many threads as its n_jobs asks where
// it cannot predict in place (XGBoost 1.7), and hands the parameters it keeps beyond its own
// (kwargs: nthread among them) to its booster when it fits or its parameters are set: counts
// above the cap are lowered to it. Its other parameters are Python values that XGBoost checks.
void classifier_after(Ctx&, py::handle obj) {
    const std::string& who = name_of(obj);
    classes_of_booster(obj, who);
    workers_bounded(obj, "n_jobs", who);
    py::object extra = own_attr(obj, "kwargs");
    if (!extra || !PyDict_Check(extra.ptr())) return;
    for (const char* name : {"n_jobs", "nthread"}) {
        expect(workers_capped(extra, name), who, "kwargs", [&] {
            return std::string("its '") + name + "' is not a count of threads to start (an integer or None)";
        });
    }
}

const Listed xgboost[] = {
    {.names = "xgboost.sklearn:XGBClassifier", .roles = MADE, .after = classifier_after},
    // made empty, a booster has no handle until its state gives it one
    {.names = "xgboost.core:Booster", .roles = MADE | NEEDS_STATE, .state = booster_state, .after = booster_after},
};

}  // namespace

std::span<const Listed> xgboost_list() { return xgboost; }

}  // namespace qv::stored
