// SciPy's part of the list: the sparse matrices and arrays of the compressed, coordinate,
// block and diagonal kinds, and the result of the two-sample Kolmogorov-Smirnov test. The
// list and dictionary kinds (lil, dok) are left out: they hand their Python lists to compiled
// code that trusts them.
#include "quelvo_core/db/loaded_state.h"
#include "quelvo_core/db/stored_list.h"

namespace qv::stored {

namespace {

// SciPy's own full check of a sparse matrix's index arrays, and the rows of a diagonal one.
void sparse_matrix_after(Ctx&, py::handle obj) {
    const std::string who = name_of(obj);
    try {
        if (py::hasattr(obj, "check_format"))
            obj.attr("check_format")(py::arg("full_check") = true);
        else if (py::hasattr(obj, "_check"))
            obj.attr("_check")();
        if (py::hasattr(obj, "offsets") && py::hasattr(obj, "data")) {  // diagonal storage
            std::vector<std::int64_t> data = shape_of(obj.attr("data"));
            expect(data.size() == 2 && data[0] == static_cast<std::int64_t>(py::len(obj.attr("offsets"))), who, "data",
                   "it does not hold one row per diagonal");
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception) || e.matches(attr_cached("pickle", "UnpicklingError"))) throw;
        inconsistent(who, "indices", py::str(e.value()).cast<std::string>());
    }
}

const Listed scipy[] = {
    {.names = "scipy.sparse._csr:csr_matrix", .roles = MADE, .after = sparse_matrix_after},
    {.names = "scipy.sparse._csr:csr_array", .roles = MADE, .after = sparse_matrix_after},
    {.names = "scipy.sparse._csc:csc_matrix", .roles = MADE, .after = sparse_matrix_after},
    {.names = "scipy.sparse._csc:csc_array", .roles = MADE, .after = sparse_matrix_after},
    {.names = "scipy.sparse._coo:coo_matrix", .roles = MADE, .after = sparse_matrix_after},
    {.names = "scipy.sparse._coo:coo_array", .roles = MADE, .after = sparse_matrix_after},
    {.names = "scipy.sparse._bsr:bsr_matrix", .roles = MADE, .after = sparse_matrix_after},
    {.names = "scipy.sparse._bsr:bsr_array", .roles = MADE, .after = sparse_matrix_after},
    {.names = "scipy.sparse._dia:dia_matrix", .roles = MADE, .after = sparse_matrix_after},
    {.names = "scipy.sparse._dia:dia_array", .roles = MADE, .after = sparse_matrix_after},
    {.names = "scipy.stats._stats_py:KstestResult", .roles = MADE,
     .reason = "a tuple of the test's numbers with their names; nothing compiled reads it"},
};

}  // namespace

std::span<const Listed> scipy_list() { return scipy; }

}  // namespace qv::stored
