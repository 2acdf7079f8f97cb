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
    if (c.seen(handle, MODEL)) return;
    std::string_view model(PyByteArray_AS_STRING(handle.ptr()),
                           static_cast<std::size_t>(PyByteArray_GET_SIZE(handle.ptr())));
    expect_empty(core::check_xgboost_model(model, c.budget), who, "handle");
}

// XGBoost predicts on as many threads as its model's configuration asks (nthread), however
// many processors there are: XGBoost 1.7 starts them when the booster first predicts. A model
// saved on a machine of more processors than the cap is set to predict on the cap, which
// changes none of its predictions.
void booster_after(Ctx&, py::handle obj) {
    const std::string& who = name_of(obj);
    try {
        py::object config = attr_cached("json", "loads")(obj.attr("save_config")());
        py::object generic = config["learner"]["generic_param"];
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

// The classifier predicts through a DMatrix made on as many threads as its n_jobs asks where
// it cannot predict in place (XGBoost 1.7), and hands the parameters it keeps beyond its own
// (kwargs: nthread among them) to its booster when it fits or its parameters are set: counts
// above the cap are lowered to it. Its other parameters are Python values that XGBoost checks.
void classifier_after(Ctx&, py::handle obj) {
    const std::string& who = name_of(obj);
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
