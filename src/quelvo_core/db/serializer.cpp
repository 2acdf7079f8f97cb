// quelvo_core.db.serializer: the JSON text of every value written into a JSON column.
//
// NaN and the infinities are written as the strings "nan", "inf" and "-inf" so the stored
// text is strict JSON on every database engine; NumPy scalars are written as plain numbers.
#include "quelvo_core/db/serializer.h"

#include "support/classdef.h"
#include "support/modules.h"

#include <cmath>

namespace qv {

namespace {

const char* MODULE_DOC =
    "JSON serialisation of database column values.\n"
    "\n"
    "Conversions:\n"
    "    numpy.float -> float\n"
    "    numpy.int -> int\n"
    "    nan -> 'nan'\n"
    "    -inf -> '-inf'\n"
    "    inf -> 'inf'\n";

// Called only with NaN or an infinity, so the sign alone picks the name: -inf gives v > 0 false
// and so "-inf".
py::object named_float(double v) {
    if (std::isnan(v)) return py::str("nan");
    return py::str(v > 0 ? "inf" : "-inf");
}

bool is_numpy_floating(py::handle o) {
    return is_instance(o, attr_cached("numpy", "floating"));
}

}  // namespace

// Tuples come back as lists, since JSON has no tuple and the encoder writes both as arrays.
py::object walk_object_for_floats(py::handle obj) {
    PyObject* p = obj.ptr();
    if (PyList_Check(p) || PyTuple_Check(p)) {
        Py_ssize_t n = PySequence_Fast_GET_SIZE(p);
        py::list out(n);
        for (Py_ssize_t i = 0; i < n; ++i) out[i] = walk_object_for_floats(PySequence_Fast_GET_ITEM(p, i));
        return out;
    }
    if (PyDict_Check(p)) {
        py::dict out;
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(p, &pos, &key, &value)) out[key] = walk_object_for_floats(value);
        return out;
    }
    if (PyFloat_Check(p)) {
        double v = PyFloat_AS_DOUBLE(p);
        // A finite float is returned as the same object. numpy.float64 subclasses Python's float,
        // so it is handled here and not by the NumPy branch below.
        if (std::isnan(v) || std::isinf(v)) return named_float(v);
        return py::reinterpret_borrow<py::object>(obj);
    }
    // NumPy values the standard encoder cannot see through: narrower or wider floating
    // scalars holding NaN or an infinity, and arrays (written as nested lists).
    if (is_instance(p, attr_cached("numpy", "ndarray"))) {
        // tolist gives nested lists of Python scalars, and walking them names the non-finite ones:
        // np.array([1.0, np.nan]) becomes [1.0, "nan"].
        return walk_object_for_floats(obj.attr("tolist")());
    }
    if (is_numpy_floating(obj)) {
        // Reached by floating scalars that are not Python floats, such as float32. A non-finite
        // one is NaN or an infinity, and signbit tells -inf from inf.
        py::object is_finite = attr_cached("numpy", "isfinite")(obj);
        if (!is_finite.cast<bool>()) {
            bool nan = attr_cached("numpy", "isnan")(obj).cast<bool>();
            if (nan) return py::str("nan");
            return py::str(attr_cached("numpy", "signbit")(obj).cast<bool>() ? "-inf" : "inf");
        }
        return py::reinterpret_borrow<py::object>(obj);
    }
    return py::reinterpret_borrow<py::object>(obj);
}

py::object substitute_named_floats(py::handle obj) {
    // The walk rebuilds lists, tuples and dicts but returns every other value as it is. The deep
    // copy means those values are not the caller's own objects.
    py::object copy = attr_cached("copy", "deepcopy")(obj);
    return walk_object_for_floats(copy);
}

py::object json_serialize(py::handle obj) {
    py::object encoder = require_module("quelvo_core.db.serializer").attr("NumpyJsonEncoder");
    // With allow_nan=False, json.dumps raises ValueError for any non-finite float still left
    // rather than writing NaN or Infinity, which are not strict JSON.
    return attr_cached("json", "dumps")(substitute_named_floats(obj), py::arg("cls") = encoder,
                                        py::arg("allow_nan") = false);
}

void init_db_serializer(py::module_& m) {
    m.doc() = MODULE_DOC;

    static const Signature walk_sig("_walk_object_for_floats", {{"obj"}});
    def(m, "_walk_object_for_floats", walk_sig, [](Bound& a) { return walk_object_for_floats(a["obj"]); });

    static const Signature subst_sig("substitute_named_floats", {{"obj"}});
    def(m, "substitute_named_floats", subst_sig, [](Bound& a) { return substitute_named_floats(a["obj"]); },
        "Strip nan, inf and -inf from the given nested object.\n"
        "\n"
        "Returns:\n"
        "    A copy of the object. Special float values are replaced with their string counterparts.\n");

    static const Signature ser_sig("json_serializer", {{"obj"}});
    def(m, "json_serializer", ser_sig, [](Bound& a) { return json_serialize(a["obj"]); }, "Custom serialiser");

    static const Signature default_sig("NumpyJsonEncoder.default", {{"self"}, {"o"}});
    ClassDef(m, "NumpyJsonEncoder")
        .doc("Extend default JSON behaviour to support numpy values")
        .base(attr_cached("json", "JSONEncoder"))
        .method("default", default_sig, [](Bound& a) -> py::object {
            // The encoder calls default only for objects it cannot write itself, so each NumPy
            // scalar becomes the matching Python number or bool.
            py::object o = a["o"];
            if (is_instance(o, attr_cached("numpy", "integer")))
                return py::int_(o);
            if (is_instance(o, attr_cached("numpy", "floating")))
                return py::float_(o);
            if (is_instance(o, attr_cached("numpy", "bool_")))
                return py::bool_(PyObject_IsTrue(o.ptr()) == 1);
            if (is_instance(o, attr_cached("numpy", "ndarray")))
                return walk_object_for_floats(o);
            // Anything else goes to JSONEncoder.default, which raises TypeError for the
            // unserialisable object.
            return attr_cached("json", "JSONEncoder").attr("default")(a["self"], o);
        })
        .build();
}

}  // namespace qv
