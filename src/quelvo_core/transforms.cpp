// quelvo_core.transforms: pre-processing steps the dataset loader applies to the whole table.
//
// Every transform offers a static `encode(data=..., cat_col=..., cont_col=..., bias_params=...)`
// that ignores the keywords it does not use and returns (table, encoder mapping or None).
#include "quelvo_core/transforms.h"

#include "support/checks.h"
#include "support/classdef.h"
#include "support/modules.h"

namespace qv {

namespace {

const char* const NOT_A_FRAME = "'data' must be a Pandas DataFrame object";
const char* const NOT_A_TABLE = "'data' must be a Pandas DataFrame object or a NumPy array";
const char* const CAT_COL_EMPTY =
    "'cat_col' must not be empty. Please pass in the                              list of columns with categorical data ";
const char* const CONT_COL_EMPTY =
    "'cont_col' must not be empty. Please pass in the                             list of columns with continuous data ";


py::object all_columns() { return py::slice(py::none(), py::none(), py::none()); }

// data.loc[:, names]
py::object select_columns(py::handle frame, py::handle names) {
    return frame.attr("loc")[py::make_tuple(all_columns(), names)];
}

// The frame's label of the column listed as `name`: the name itself, or else the one label
// whose text it is (the loader lists columns by their text, so a column labelled 3 is listed
// as "3"). A name that is neither is left for the frame to refuse.
py::object column_label(py::handle frame, py::handle name) {
    py::object columns = frame.attr("columns");
    if (contains(columns, name) || !PyUnicode_Check(name.ptr())) return py::reinterpret_borrow<py::object>(name);
    py::object found;
    for (py::handle label : columns) {
        if (!equal(py::str(label), name)) continue;
        if (found) return py::reinterpret_borrow<py::object>(name);  // two columns print alike
        found = py::reinterpret_borrow<py::object>(label);
    }
    return found ? found : py::reinterpret_borrow<py::object>(name);
}

py::list column_labels(py::handle frame, py::handle names) {
    py::list labels;
    for (py::handle name : names) labels.append(column_label(frame, name));
    return labels;
}

py::object encode_unknown(Bound& a) {
    py::object data = a["data"];
    if (is_frame(data)) return py::make_tuple(data.attr("replace")(a["unknown_symbol"], np().attr("nan")), py::none());
    if (is_ndarray(data)) return py::make_tuple(data, py::none());
    // Anything else has no cells to look at; a pair could not be made from it.
    raise_type_error(NOT_A_TABLE);
}

py::object encode_dropna(Bound& a) {
    py::object data = a["data"];
    if (is_frame(data)) return py::make_tuple(data.attr("dropna")(py::arg("axis") = 0), py::none());
    if (is_ndarray(data)) {
        py::object missing = np().attr("isnan")(data).attr("any")(py::arg("axis") = 1);
        py::object keep = py::reinterpret_steal<py::object>(PyNumber_Invert(missing.ptr()));
        if (!keep) throw py::error_already_set();
        return py::make_tuple(data[keep], py::none());
    }
    raise_type_error(NOT_A_TABLE);
}

// The column's values as text, as the column's type prints them (`astype(str)`), with a
// missing value written as its own text ("nan", "None", "NaT", "<NA>"). pandas 3 keeps
// missing values missing through `astype(str)`; those cells get the text of the value
// itself, which is what pandas 2 writes there.
py::object values_as_text(py::handle column) {
    py::object text = column.attr("astype")(py::type::of(py::str()));
    py::object missing = text.attr("isna")().attr("to_numpy")();
    if (!truthy(missing.attr("any")())) return text;
    py::object cells = text.attr("to_numpy")(py::arg("dtype") = builtins().attr("object"));
    py::object originals = column.attr("to_numpy")(py::arg("dtype") = builtins().attr("object"))[missing];
    py::list filled;
    for (py::handle v : originals) filled.append(py::str(v));
    cells[missing] = np().attr("array")(filled, py::arg("dtype") = builtins().attr("object"));
    return cells;
}

py::object encode_labels(Bound& a) {
    py::object data = a["data"];
    py::object cont_col = a["cont_col"];
    py::object cat_col = a["cat_col"];
    if (!is_frame(data)) raise_type_error(NOT_A_FRAME);
    py::list columns = data.attr("columns").attr("values").attr("tolist")();
    if (cat_col.is_none()) raise_value_error(CAT_COL_EMPTY);
    if (cont_col.is_none()) raise_value_error(CONT_COL_EMPTY);
    check_name_list(cat_col, "cat_col");
    check_name_list(cont_col, "cont_col");

    py::handle label_encoder = attr_cached("sklearn.preprocessing", "LabelEncoder");
    py::dict encoders;
    py::dict codes;  // column name -> codes, first position kept for a name listed twice
    for (py::handle name : cat_col) {
        py::object encoder = label_encoder();
        encoders[name] = encoder;
        py::object label = column_label(data, name);
        py::object text = values_as_text(data[label]);
        // fit followed by transform on the same values, in one pass of the encoder.
        codes[label] = encoder.attr("fit_transform")(text);
    }
    // Built directly on the table's row labels, so the rows align by label and an empty
    // list of categorical columns leaves the continuous columns alone.
    py::object encoded = pd().attr("DataFrame")(codes, py::arg("index") = data.attr("index"));
    py::object joined = pd().attr("concat")(
        py::make_tuple(select_columns(data, column_labels(data, cont_col)), encoded), py::arg("axis") = 1);
    py::object result = select_columns(joined, columns).attr("copy")();
    return py::make_tuple(result, encoders);
}

py::object decode_labels(Bound& a) {
    py::object encoders = a["encoder"];
    py::object data = a["data"];
    py::object cont_col = a["cont_col"];
    py::object cat_col = a["cat_col"];
    if (cat_col.is_none()) raise_value_error(CAT_COL_EMPTY);
    if (cont_col.is_none()) raise_value_error(CONT_COL_EMPTY);
    check_name_list(cat_col, "cat_col");
    check_name_list(cont_col, "cont_col");

    py::dict decoded;
    for (py::handle name : cat_col) {
        py::object label = column_label(data, name);
        decoded[label] = encoders[name].attr("inverse_transform")(data[label]);
    }
    py::object frame = pd().attr("DataFrame")(decoded, py::arg("index") = data.attr("index"));
    return pd()
        .attr("concat")(py::make_tuple(select_columns(data, column_labels(data, cont_col)), frame),
                        py::arg("axis") = 1)
        .attr("copy")();
}

// The classes document their static operations: a transform is used through them.
const char* const UNKNOWN_DOC =
    "Transform that marks unknown values as missing, for the transforms list of a DatasetLoader.\n\n"
    "    encode(data=None, unknown_symbol=\"?\", **kwargs) -> (table, None)\n\n"
    "    :param data: the table, a pandas DataFrame or a NumPy array\n"
    "    :param unknown_symbol: the value that stands for unknown; whole cells equal to it become NaN\n"
    "    :param kwargs: further keywords (cat_col, cont_col, bias_params), ignored\n"
    "    :return: the pair (a new DataFrame with the cells replaced, None); an array is returned as it is\n"
    "    ";
const char* const DROPNA_DOC =
    "Transform that removes the rows with a missing value, for the transforms list of a DatasetLoader.\n\n"
    "    encode(data=None, **kwargs) -> (table, None)\n\n"
    "    :param data: the table, a pandas DataFrame or a numeric 2-D NumPy array\n"
    "    :param kwargs: further keywords (cat_col, cont_col, bias_params), ignored\n"
    "    :return: the pair (a new table without the rows that hold NaN, None); kept rows keep their\n"
    "        labels and order\n"
    "    ";
const char* const ENCODE_LABELS_DOC =
    "Transform that replaces each categorical column by integer codes, for the transforms list of a\n"
    "    DatasetLoader (which keeps the encoders as its encoder).\n\n"
    "    encode(data=None, cont_col=None, cat_col=None, **kwargs) -> (DataFrame, encoders)\n\n"
    "    :param data: the table, a pandas DataFrame (TypeError for anything else)\n"
    "    :param cont_col: the continuous columns, kept as they are\n"
    "    :param cat_col: the categorical columns; each is encoded by a LabelEncoder fitted on the text\n"
    "        form of its values, codes from 0 in ascending text order. Every column of the table must\n"
    "        be in one of the two lists.\n"
    "    :param kwargs: further keywords (bias_params), ignored\n"
    "    :return: the pair (a new DataFrame with the table's columns and rows, the categorical ones\n"
    "        encoded; a dict from categorical column name to its fitted LabelEncoder)\n\n"
    "    decode(encoder=None, data=None, cont_col=None, cat_col=None, **kwargs) -> DataFrame\n\n"
    "    :param encoder: the dict of encoders that encode returned\n"
    "    :param data: an encoded DataFrame\n"
    "    :param cont_col, cat_col: as for encode\n"
    "    :return: a new DataFrame with the continuous columns, then the categorical columns decoded to\n"
    "        the text forms of their values\n"
    "    ";

}  // namespace

void init_transforms(py::module_& m) {
    static const Signature unknown_sig("ConvertUnknownToNaN.encode", {{"data", none()}, {"unknown_symbol", "?"}},
                                       false, true);
    ClassDef(m, "ConvertUnknownToNaN").doc(UNKNOWN_DOC).static_method("encode", unknown_sig, encode_unknown).build();

    static const Signature dropna_sig("Dropna.encode", {{"data", none()}}, false, true);
    ClassDef(m, "Dropna").doc(DROPNA_DOC).static_method("encode", dropna_sig, encode_dropna).build();

    static const Signature encode_sig("EncodeLabels.encode", {{"data", none()}, {"cont_col", none()}, {"cat_col", none()}},
                                      false, true);
    static const Signature decode_sig(
        "EncodeLabels.decode", {{"encoder", none()}, {"data", none()}, {"cont_col", none()}, {"cat_col", none()}},
        false, true);
    ClassDef(m, "EncodeLabels")
        .doc(ENCODE_LABELS_DOC)
        .static_method("encode", encode_sig, encode_labels)
        .static_method("decode", decode_sig, decode_labels)
        .build();
}

}  // namespace qv
