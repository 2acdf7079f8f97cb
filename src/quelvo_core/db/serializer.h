// quelvo_core.db.serializer
#pragma once

#include "support/py.h"

namespace qv {
void init_db_serializer(py::module_& m);

// The walk over nested lists, tuples and dicts that replaces NaN and the infinities by
// their names (a new container at every level; other values are returned unchanged).
py::object walk_object_for_floats(py::handle obj);
// A deep copy of `obj` with the walk applied.
py::object substitute_named_floats(py::handle obj);
// The JSON text of `obj` as the database engine writes it.
py::object json_serialize(py::handle obj);
}  // namespace qv
