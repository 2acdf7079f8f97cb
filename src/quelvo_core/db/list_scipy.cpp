// SciPy's part of the list: the sparse matrices and arrays of the compressed, coordinate,
// block and diagonal kinds, and the result of the two-sample Kolmogorov-Smirnov test. The
// list and dictionary kinds (lil, dok) are left out: they hand their Python lists to compiled
// code that trusts them.
#include "quelvo_core/db/loaded_state.h"
#include "quelvo_core/db/stored_list.h"

#include <utility>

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
    const std::vector<std::int64_t> data = shape_of_array(obj.attr("data"), 3, who, "data");
    const std::int64_t rows = data[1], columns = data[2];
    expect(shape.size() == 2 && rows > 0 && columns > 0 && shape[0] % rows == 0 && shape[1] % columns == 0, who,
           "blocksize",
           "the shape " + shape_text(shape) + " is not made of blocks of " + std::to_string(rows) + " by " +
               std::to_string(columns));
}

// The compressed kinds (CSR, CSC, and BSR counted in blocks): one offset per row (column, block
// row) and one more, into indices that lie within the columns (rows, block columns), and one
// stored value (block) per index. SciPy's own full check skips the offsets and indices of a
// matrix whose last offset is 0, and its kernels then follow the offsets before it.
void compressed(py::handle obj, const std::string& who, const std::vector<std::int64_t>& shape) {
    const bool by_blocks = py::hasattr(obj, "blocksize");
    const std::vector<std::int64_t> data = shape_of_array(obj.attr("data"), by_blocks ? 3 : 1, who, "data");
    Ints indptr = ints_of(obj.attr("indptr"), who, "indptr"), indices = ints_of(obj.attr("indices"), who, "indices");
    expect(data[0] == indices.size(), who, "data", [&] {
        return "it holds " + std::to_string(data[0]) + " values for " + std::to_string(indices.size()) + " indices";
    });
    expect(shape.size() == 1 || shape.size() == 2, who, "shape", "it is not the shape of a row or a matrix");
    // a one-dimensional CSR array is one row
    std::int64_t major = shape.size() == 1 ? 1 : shape[0], minor = shape.back();
    if (by_blocks) major /= data[1], minor /= data[2];
    if (is_instance(obj, attr_cached("scipy.sparse", "csc_matrix")) ||
        is_instance(obj, attr_cached("scipy.sparse", "csc_array")))
        std::swap(major, minor);
    expect_empty(core::check_offsets(indptr.view(), major, indices.size()), who, "indptr");
    core::View<std::int64_t> covered = indices.view();
    covered.size = indptr.view()[major];
    expect_empty(core::check_values_in(covered, 0, minor), who, "indices");
}

// The coordinate kind: one array of positions per dimension, each holding one position within
// that dimension per stored value.
void coordinates(py::handle obj, const std::string& who, const std::vector<std::int64_t>& shape) {
    const std::int64_t stored = shape_of_array(obj.attr("data"), 1, who, "data")[0];
    py::object coords = obj.attr("coords");
    expect(PyTuple_Check(coords.ptr()) && py::len(coords) == shape.size(), who, "coords",
           "they are not one array per dimension");
    for (std::size_t i = 0; i < shape.size(); ++i) {
        Ints positions = ints_of(py::reinterpret_borrow<py::tuple>(coords)[i], who, "coords");
        expect(positions.size() == stored, who, "coords", [&] {
            return "they hold " + std::to_string(positions.size()) + " positions for " + std::to_string(stored) +
                   " stored values";
        });
        expect_empty(core::check_values_in(positions.view(), 0, shape[i]), who, "coords");
    }
}

// SciPy's own full check of a sparse matrix's index arrays, after the project's own: integer
// indices, the offsets and indices of the compressed kinds and the positions of the coordinate
// kind (whatever the count of stored values), the diagonals of diagonal storage and the blocks
// of block storage. SciPy's check adds what its kernels expect of the arrays it keeps: their
// index type and the machine's byte order. The flags SciPy keeps of sorted and summed indices
// are left as stored: its kernels find the layout they rely on themselves, and a wrong flag
// only skips a sort or a sum. The dimensions count against what a stored row may declare:
// converting a matrix or summing along an axis allocates one value per row or column.
void sparse_matrix_after(Ctx& c, py::handle obj) {
    const std::string& who = name_of(obj);
    std::vector<std::int64_t> shape;
    try {
        shape = shape_of(obj);
        for (std::int64_t d : shape) c.take(d, who, "shape");
        integer_indices(obj, who);
        if (py::hasattr(obj, "blocksize")) blocks(obj, who, shape);
        if (py::hasattr(obj, "indptr")) compressed(obj, who, shape);
        if (py::hasattr(obj, "coords")) coordinates(obj, who, shape);
        if (py::hasattr(obj, "check_format"))
            obj.attr("check_format")(py::arg("full_check") = true);
        else if (py::hasattr(obj, "_check"))
            obj.attr("_check")();
        if (py::hasattr(obj, "offsets")) diagonals(obj, who, shape);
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
