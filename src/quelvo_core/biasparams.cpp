#include "quelvo_core/biasparams.h"

#include "support/modules.h"

namespace qv {

void init_biasparams(py::module_& m) {
    // A named tuple: a real tuple subclass that pickles by reference to this module.
    py::list fields;
    for (const char* f : {"protected", "privileged", "unprivileged", "positive_outcome_label", "negative_outcome_label"})
        fields.append(f);
    m.attr("BiasParams") =
        attr_cached("collections", "namedtuple")("BiasParams", fields, py::arg("module") = m.attr("__name__"));
}

}  // namespace qv
