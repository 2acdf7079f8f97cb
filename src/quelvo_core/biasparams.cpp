/*
 * Registers BiasParams on the module it is given, as a class that collections.namedtuple builds
 * from five fields in a fixed order, and sets its docstring. The class's module is set to that
 * module's name, so pickles refer to it by name.
 */
#include "quelvo_core/biasparams.h"

#include "support/modules.h"

namespace qv {

void init_biasparams(py::module_& m) {
    // A named tuple: a real tuple subclass that pickles by reference to this module.
    py::list fields;
    // The order of these names is the positional order, which callers that build a record without
    // keywords rely on.
    for (const char* f : {"protected", "privileged", "unprivileged", "positive_outcome_label", "negative_outcome_label"})
        fields.append(f);
    py::object cls =
        attr_cached("collections", "namedtuple")("BiasParams", fields, py::arg("module") = m.attr("__name__"));
    cls.attr("__doc__") = py::str(
        "The parameters of a bias analysis, an immutable record.\n\n"
        "    :param protected: the name of the protected column\n"
        "    :param privileged: the value of that column that marks the privileged group\n"
        "    :param unprivileged: the value that marks the unprivileged group\n"
        "    :param positive_outcome_label: the label value of the favourable outcome\n"
        "    :param negative_outcome_label: the label value of the unfavourable outcome\n"
        "    ");
    m.attr("BiasParams") = cls;
}

}  // namespace qv
