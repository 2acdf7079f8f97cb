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
// (XGBoost 1.7), and hands the parameters it keeps beyond its own (kwargs: nthread among them)
// to its booster when it fits; its other parameters are Python values that XGBoost checks.
void classifier_after(Ctx&, py::handle obj) {
    const std::string& who = name_of(obj);
    workers_bounded(obj, "n_jobs", who);
    py::object extra = own_attr(obj, "kwargs");
    if (!extra || !PyDict_Check(extra.ptr())) return;
    for (const char* name : {"n_jobs", "nthread"}) {
        expect(within_worker_cap(item_of(extra, name)), who, "kwargs", [&] {
            return std::string("its '") + name + "' is not a count of at most " + std::to_string(core::worker_cap()) +
                   " threads (the cap: the processors this process may use, at least 8)";
        });
    }
}

const Listed xgboost[] = {
    {.names = "xgboost.sklearn:XGBClassifier", .roles = MADE, .after = classifier_after},
    {.names = "xgboost.core:Booster", .roles = MADE, .state = booster_state},
};

}  // namespace

std::span<const Listed> xgboost_list() { return xgboost; }

}  // namespace qv::stored
