#include "quelvo_core/db/package.h"

#include "support/modules.h"

namespace qv {

void init_db(py::module_& m) {
    m.doc() = "The local database of projects, pipelines and their results.";
}

}  // namespace qv
