/*
 * Decides which NumPy arrays and which Python or NumPy scalars the native kernels read directly,
 * giving std::nullopt for everything else. kernel_dtype maps a dtype kind and item size to a
 * DType. native_dtype adds a byte-order check, native_elements adds a stride check, and
 * numeric_column combines these with an exact-ndarray, one-dimension test to view the buffer in
 * place. float64_values either reuses a contiguous float64 array or converts and holds the result.
 * numeric_scalar and scalar_for turn scalars into core::Scalar values, and num_kind gives a wider
 * element mapping.
 */
#include "support/numeric.h"

namespace qv {

using core::Column;
using core::DType;
using core::Scalar;

bool is_exact_ndarray(py::handle o) {
    // Compares the type pointer, so subclasses such as numpy.ma.MaskedArray fail.
    return Py_TYPE(o.ptr()) == reinterpret_cast<PyTypeObject*>(attr_cached("numpy", "ndarray").ptr());
}

std::optional<DType> kernel_dtype(char kind, py::ssize_t itemsize) {
    switch (kind) {
        // Booleans are accepted only with one-byte items. Unsigned 64-bit values and half floats
        // have no case here, so ('u', 8) and ('f', 2) give nullopt.
        case 'b': return itemsize == 1 ? std::optional<DType>(DType::Bool) : std::nullopt;
        case 'i':
            switch (itemsize) {
                case 1: return DType::I8;
                case 2: return DType::I16;
                case 4: return DType::I32;
                case 8: return DType::I64;
            }
            return std::nullopt;
        case 'u':
            switch (itemsize) {
                case 1: return DType::U8;
                case 2: return DType::U16;
                case 4: return DType::U32;
            }
            return std::nullopt;
        case 'f':
            if (itemsize == 4) return DType::F32;
            if (itemsize == 8) return DType::F64;
            return std::nullopt;
    }
    return std::nullopt;
}

bool native_byte_order(const py::dtype& dt) {
    const char order = dt.byteorder();
    // '=' means native order, and '|' marks a dtype where order does not apply, such as one-byte
    // items. Otherwise isnative decides, which accepts an explicit '<' on a little-endian machine.
    return order == '=' || order == '|' || dt.attr("isnative").cast<bool>();
}

std::optional<DType> native_dtype(py::handle dtype_obj) {
    if (!py::isinstance<py::dtype>(dtype_obj)) return std::nullopt;
    py::dtype dt = py::reinterpret_borrow<py::dtype>(dtype_obj);
    if (!native_byte_order(dt)) return std::nullopt;
    return kernel_dtype(dt.kind(), dt.itemsize());
}

std::optional<DType> native_elements(const py::array& a) {
    auto t = native_dtype(a.dtype());
    if (!t) return std::nullopt;
    for (py::ssize_t d = 0; d < a.ndim(); ++d)
        if (a.strides(d) % static_cast<py::ssize_t>(core::item_size(*t)) != 0) return std::nullopt;
    return t;
}

std::optional<Column> numeric_column(py::handle o) {
    if (!is_exact_ndarray(o)) return std::nullopt;
    auto a = py::reinterpret_borrow<py::array>(o);
    if (a.ndim() != 1) return std::nullopt;
    auto t = native_elements(a);
    if (!t) return std::nullopt;
    return core::make_column(a.data(), a.shape(0), a.strides(0), *t);
}

std::optional<Float64Values> float64_values(py::handle values, bool numeric_only) {
    py::object arr;
    // Reused in place only when the stride is exactly 8 bytes. A reversed float64 array (stride
    // -8) or a step-2 slice (stride 16) goes through conversion.
    if (auto c = numeric_column(values); c && c->dtype == DType::F64 && c->stride == 8) {
        arr = py::reinterpret_borrow<py::object>(values);
    } else {
        py::object dtype = py::getattr(values, "dtype", py::none());
        if (numeric_only) {
            // With numeric_only, an object without a dtype, or with an object or string dtype, is
            // refused before any conversion.
            if (!py::isinstance<py::dtype>(dtype)) return std::nullopt;
            const char kind = py::reinterpret_borrow<py::dtype>(dtype).kind();
            if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f') return std::nullopt;
        }
        if (is_instance(values, attr_cached("pandas", "Series")))
            arr = values.attr("to_numpy")(py::arg("dtype") = "float64", py::arg("na_value") = np().attr("nan"));
        else
            arr = np().attr("asarray")(values, py::arg("dtype") = "float64");
        // Makes the buffer consecutive doubles, so the raw pointer below can walk it with step 1.
        arr = np().attr("ascontiguousarray")(arr);
    }
    auto a = py::reinterpret_borrow<py::array>(arr);
    // A two-dimensional result gives nullopt, such as the (n, 1) array that asarray makes from a
    // one-column DataFrame.
    if (a.ndim() != 1) return std::nullopt;
    Float64Values out;
    out.holder = arr;
    out.data = static_cast<const double*>(a.data());
    out.size = a.shape(0);
    return out;
}

std::optional<Scalar> numeric_scalar(py::handle o) {
    PyObject* p = o.ptr();
    // None becomes Scalar::never. The second argument is true for the interpreter's own scalars
    // and false for NumPy's.
    if (p == Py_None) return Scalar::never();
    // Checked before the int case because bool is an int subclass.
    if (PyBool_Check(p)) return Scalar::integer(p == Py_True ? 1 : 0, true);
    if (PyLong_CheckExact(p)) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(p, &overflow);
        // An int outside long long, such as 2**63, gives nullopt rather than wrapping.
        if (overflow != 0) return std::nullopt;
        if (v == -1 && PyErr_Occurred()) {
            // The error is cleared, so the caller falls back without a pending exception.
            PyErr_Clear();
            return std::nullopt;
        }
        return Scalar::integer(v, true);
    }
    if (PyFloat_CheckExact(p)) return Scalar::floating(PyFloat_AS_DOUBLE(p), true);
    if (!is_instance(o, attr_cached("numpy", "generic"))) return std::nullopt;
    py::dtype dt = o.attr("dtype");
    auto t = kernel_dtype(dt.kind(), dt.itemsize());
    if (!t) return std::nullopt;
    // float16 and uint64 scalars have already failed kernel_dtype above.
    if (core::is_float(*t)) return Scalar::floating(o.cast<double>(), false);
    if (*t == DType::Bool) return Scalar::integer(PyObject_IsTrue(p) ? 1 : 0, false);
    return Scalar::integer(py::int_(py::reinterpret_borrow<py::object>(o)).cast<long long>(), false);
}

std::optional<Scalar> scalar_for(py::handle o, std::initializer_list<const Column*> columns) {
    auto s = numeric_scalar(o);
    if (!s) return s;
    for (const Column* c : columns)
        if (!core::resolvable(c->dtype, *s)) return std::nullopt;
    return s;
}

std::optional<core::NumKind> num_kind(const py::array& a) {
    py::dtype dt = a.dtype();
    if (!native_byte_order(dt)) return std::nullopt;
    const char kind = dt.kind();
    const auto size = dt.itemsize();
    // Booleans share the unsigned cases, so 'b' with size 1 gives U8.
    if (kind == 'i' || kind == 'b' || kind == 'u') {
        const bool sign = kind == 'i';
        switch (size) {
            case 1: return sign ? core::NumKind::I8 : core::NumKind::U8;
            case 2: return sign ? core::NumKind::I16 : core::NumKind::U16;
            case 4: return sign ? core::NumKind::I32 : core::NumKind::U32;
            case 8: return sign ? core::NumKind::I64 : core::NumKind::U64;
            default: return std::nullopt;
        }
    }
    if (kind == 'f') {
        switch (size) {
            // Unlike kernel_dtype, this mapping also accepts float16 here and uint64 above.
            case 2: return core::NumKind::F16;
            case 4: return core::NumKind::F32;
            case 8: return core::NumKind::F64;
            default: return std::nullopt;
        }
    }
    return std::nullopt;
}

}  // namespace qv
