// SciPy's part of the list: the sparse matrices and arrays of the compressed, coordinate,
// block and diagonal kinds, and the result of the two-sample Kolmogorov-Smirnov test. The
// list and dictionary kinds (lil, dok) are left out: they hand their Python lists to compiled
// code that trusts them.
#include "quelvo_core/db/loaded_state.h"
#include "quelvo_core/db/stored_list.h"

namespace qv::stored {

namespace {

// The index arrays of a sparse matrix hold integers: SciPy only warns about others, and
// checks their bounds before it converts them (a NaN passes every bound).
void integer_indices(py::handle obj, const std::string& who) {
    for (const char* field : {"indices", "indptr", "offsets"}) {
        py::object a = py::getattr(obj, field, py::none());
        if (a.is_none()) continue;
        expect(is_ndarray(a) && text_attr(a.attr("dtype"), "kind") == "i", who, field, "it does not hold integers");
    }
    py::object coords = py::getattr(obj, "coords", py::none());
    if (coords.is_none()) return;
    expect(PyTuple_Check(coords.ptr()), who, "coords", "they are not a tuple of arrays");
    for (py::handle a : coords)
        expect(is_ndarray(a) && text_attr(a.attr("dtype"), "kind") == "i", who, "coords", "they do not hold integers");
}

// Diagonal storage, which SciPy checks only in its constructor: one row of data per distinct
// diagonal, each diagonal crossing the matrix (SciPy sizes its conversions by the diagonals'
// lengths within the matrix, and fills them from every stored diagonal).
void diagonals(py::handle obj, const std::string& who, const std::vector<std::int64_t>& shape) {
    Ints offsets = ints_of(obj.attr("offsets"), who, "offsets");
    const std::vector<std::int64_t> data = shape_of_array(obj.attr("data"), 2, who, "data");
    const auto n = static_cast<std::int64_t>(offsets.size());
    expect(data[0] == n, who, "data", "it does not hold one row per diagonal");
    expect(shape.size() == 2, who, "shape", "it is not the shape of a matrix");
    expect_empty(core::check_values_in(offsets.view(), 1 - shape[0], shape[1]), who, "offsets");
    expect(py::len(attr_cached("numpy", "unique")(offsets.holder)) == static_cast<std::size_t>(n), who, "offsets",
           "a diagonal is stored twice");
}

// Block storage: the matrix is a whole number of blocks (SciPy's kernels step over the rows
// and columns block by block, and its conversions size their output by the matrix).
void blocks(py::handle obj, const std::string& who, const std::vector<std::int64_t>& shape) {
    py::tuple size = obj.attr("blocksize");
    const std::int64_t rows = int_of(size[0], who, "blocksize"), columns = int_of(size[1], who, "blocksize");
    expect(shape.size() == 2 && rows > 0 && columns > 0 && shape[0] % rows == 0 && shape[1] % columns == 0, who,
           "blocksize",
           "the shape " + shape_text(shape) + " is not made of blocks of " + std::to_string(rows) + " by " +
               std::to_string(columns));
}

// SciPy's own full check of a sparse matrix's index arrays, on integer indices, the
// diagonals of diagonal storage and the blocks of block storage. Its dimensions count against
// what a stored row may declare: converting it or summing along an axis allocates one value
// per row or column.
void sparse_matrix_after(Ctx& c, py::handle obj) {
    const std::string& who = name_of(obj);
    std::vector<std::int64_t> shape;
    try {
        shape = shape_of(obj);
        for (std::int64_t d : shape) c.take(d, who, "shape");
        integer_indices(obj, who);
        if (py::hasattr(obj, "check_format"))
            obj.attr("check_format")(py::arg("full_check") = true);
        else if (py::hasattr(obj, "_check"))
            obj.attr("_check")();
        if (py::hasattr(obj, "offsets")) diagonals(obj, who, shape);
        if (py::hasattr(obj, "blocksize")) blocks(obj, who, shape);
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
    {.names = "scipy.stats._stats_py:KstestResult", .roles = CLASS,
     .reason = "a tuple of the test's numbers with their names; nothing compiled reads it"},
};

}  // namespace

std::span<const Listed> scipy_list() { return scipy; }

}  // namespace qv::stored
