// Loading stored pipelines: only the globals that pipelines are made of, used only as
// the libraries' own pickles use them.
#pragma once

#include "support/py.h"

namespace qv {

// Defines RestrictedUnpickler, restricted_loads and their helpers on quelvo_core.db.models.
void init_restricted_pickle(py::module_& models);

// Loads a pickle, refusing (pickle.UnpicklingError naming the global, or the type and field
// of an inconsistent state) anything a stored pipeline does not need and any state that the
// libraries' compiled code could not use safely.
py::object restricted_loads(py::handle data);

}  // namespace qv
