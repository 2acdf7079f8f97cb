// XGBoost's part of the list: its scikit-learn style classifier and the booster it holds. A
// booster is made empty and given its own serialised model, never a path. XGBoost's parser
// reads where the model's lengths point and its loading and prediction follow the model's
// counts and node indices unchecked: both are checked first (core/ubjson.h,
// core/xgboost_model.h).
#include "quelvo_core/db/loaded_state.h"
#include "quelvo_core/db/stored_list.h"

#include "core/xgboost_model.h"

namespace qv::stored {

namespace {

constexpr int MODEL = 1;  // the kind of check of Ctx::seen: a model's bytes, checked once per load

// A booster's state holds its model's own bytes, never a path to read.
void booster_state(Ctx& c, py::handle obj, py::handle state) {
    const std::string& who = name_of(obj);
    expect(PyDict_Check(state.ptr()), who, "state", "it is not a dict");
    py::dict d = py::reinterpret_borrow<py::dict>(state);
    expect(d.contains("handle"), who, "handle", "it is missing");
    py::handle handle = d["handle"];
    expect(handle.is_none() || PyByteArray_Check(handle.ptr()), who, "handle", "it is not the model's own bytes");
    if (handle.is_none() || c.seen(handle, MODEL)) return;
    std::string_view model(PyByteArray_AS_STRING(handle.ptr()),
                           static_cast<std::size_t>(PyByteArray_GET_SIZE(handle.ptr())));
    expect_empty(core::check_xgboost_model(model, c.budget), who, "handle");
}

// The classifier starts as many threads as its n_jobs asks when it predicts through a DMatrix
// (XGBoost 1.7); its other parameters are Python values that XGBoost checks.
void classifier_after(Ctx&, py::handle obj) {
    py::object jobs = own_attr(obj, "n_jobs");
    if (!jobs || jobs.is_none()) return;
    auto n = as_int(jobs);
    expect(n && *n <= core::XGBOOST_MAX_THREADS, name_of(obj), "n_jobs",
           "it is not an integer of at most " + std::to_string(core::XGBOOST_MAX_THREADS) + " threads");
}

const Listed xgboost[] = {
    {.names = "xgboost.sklearn:XGBClassifier", .roles = MADE, .after = classifier_after},
    {.names = "xgboost.core:Booster", .roles = MADE, .state = booster_state},
};

}  // namespace

std::span<const Listed> xgboost_list() { return xgboost; }

}  // namespace qv::stored
