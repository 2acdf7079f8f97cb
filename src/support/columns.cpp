/*
 * Maps NumPy dtypes and arrays onto the core's element types so one-dimensional arrays can be read
 * in place, and turns any column into contiguous doubles. native_dtype picks the type from kind
 * and item size, native_elements adds the stride check, native_column wraps an exact ndarray's
 * buffer without copying, and float64_values uses that path for packed float64 data, else converts
 * through pandas or NumPy.
 */
#include "support/columns.h"

namespace qv {

std::optional<core::DType> native_dtype(py::handle dtype_obj) {
    if (!py::isinstance<py::dtype>(dtype_obj)) return std::nullopt;
    py::dtype dt = py::reinterpret_borrow<py::dtype>(dtype_obj);
    // '=' is native order and '|' means byte order does not apply, so only '<' or '>' need the
    // isnative check.
    if (dt.byteorder() != '=' && dt.byteorder() != '|') {
        // an explicit byte order counts only when it is the machine's
        if (!dt.attr("isnative").cast<bool>()) return std::nullopt;
    }
    const auto size = dt.itemsize();
    switch (dt.kind()) {
        case 'b':
            return size == 1 ? std::optional<core::DType>(core::DType::Bool) : std::nullopt;
        case 'i':
            switch (size) {
                case 1: return core::DType::I8;
                case 2: return core::DType::I16;
                case 4: return core::DType::I32;
                case 8: return core::DType::I64;
            }
            return std::nullopt;
        // There is no 8-byte case, so uint64 arrays fall through to nullopt.
        case 'u':
            switch (size) {
                case 1: return core::DType::U8;
                case 2: return core::DType::U16;
                case 4: return core::DType::U32;
            }
            return std::nullopt;
        case 'f':
            if (size == 4) return core::DType::F32;
            if (size == 8) return core::DType::F64;
            return std::nullopt;
    }
    return std::nullopt;
}

std::optional<core::DType> native_elements(const py::array& a) {
    auto t = native_dtype(a.dtype());
    if (!t) return std::nullopt;
    for (py::ssize_t d = 0; d < a.ndim(); ++d)
        if (a.strides(d) % static_cast<py::ssize_t>(core::item_size(*t)) != 0) return std::nullopt;
    return t;
}

std::optional<core::Column> native_column(py::handle obj) {
    // Exact type match, so ndarray subclasses are refused.
    if (Py_TYPE(obj.ptr()) != reinterpret_cast<PyTypeObject*>(attr_cached("numpy", "ndarray").ptr())) return std::nullopt;
    auto a = py::reinterpret_borrow<py::array>(obj);
    if (a.ndim() != 1) return std::nullopt;
    auto t = native_elements(a);
    if (!t) return std::nullopt;
    return core::make_column(a.data(), a.shape(0), a.strides(0), *t);
}

std::optional<Float64Values> float64_values(py::handle values, bool numeric_only) {
    py::object arr;
    // Stride 8 means contiguous; a strided float64 view, such as every second element, is copied
    // below instead.
    if (auto c = native_column(values); c && c->dtype == core::DType::F64 && c->stride == 8) {
        arr = py::reinterpret_borrow<py::object>(values);
    } else {
        py::object dtype = py::getattr(values, "dtype", py::none());
        if (numeric_only) {
            if (!py::isinstance<py::dtype>(dtype)) return std::nullopt;
            const char kind = py::reinterpret_borrow<py::dtype>(dtype).kind();
            if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f') return std::nullopt;
        }
        if (is_instance(values, attr_cached("pandas", "Series")))
            arr = values.attr("to_numpy")(py::arg("dtype") = "float64", py::arg("na_value") = np().attr("nan"));
        else
            arr = np().attr("asarray")(values, py::arg("dtype") = "float64");
        // Conversion may still yield a strided view; this makes data[i] indexing valid.
        arr = np().attr("ascontiguousarray")(arr);
    }
    auto a = py::reinterpret_borrow<py::array>(arr);
    if (a.ndim() != 1) return std::nullopt;
    Float64Values out;
    out.holder = arr;
    out.data = static_cast<const double*>(a.data());
    out.size = a.shape(0);
    return out;
}

}  // namespace qv
