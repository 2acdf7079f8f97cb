// XGBoost's part of the list: its scikit-learn style classifier and the booster it holds. A
// booster is made empty and given its own serialised model, never a path. The model is a
// UBJSON document: its structure is checked before XGBoost parses it (XGBoost's parser reads
// where its lengths point); what the model says is XGBoost's own to check.
#include "quelvo_core/db/loaded_state.h"
#include "quelvo_core/db/stored_list.h"

#include "core/ubjson.h"

namespace qv::stored {

namespace {

// A booster's state holds its model's own bytes, never a path to read.
void booster_state(Ctx&, py::handle obj, py::handle state) {
    const std::string who = name_of(obj);
    expect(PyDict_Check(state.ptr()), who, "state", "it is not a dict");
    py::dict d = py::reinterpret_borrow<py::dict>(state);
    expect(d.contains("handle"), who, "handle", "it is missing");
    py::handle handle = d["handle"];
    expect(handle.is_none() || PyByteArray_Check(handle.ptr()), who, "handle", "it is not the model's own bytes");
    if (handle.is_none()) return;
    std::string_view model(PyByteArray_AS_STRING(handle.ptr()), static_cast<std::size_t>(PyByteArray_GET_SIZE(handle.ptr())));
    expect_empty(core::check_ubjson(model), who, "handle");
}

const Listed xgboost[] = {
    {.names = "xgboost.sklearn:XGBClassifier", .roles = MADE,
     .reason = "its parameters are Python values and its model lives in its booster, which is checked"},
    {.names = "xgboost.core:Booster", .roles = MADE, .state = booster_state},
};

}  // namespace

std::span<const Listed> xgboost_list() { return xgboost; }

}  // namespace qv::stored
