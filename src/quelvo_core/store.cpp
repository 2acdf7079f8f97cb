// quelvo_core.store: the key-value bag a pipeline shares with its steps and child pipelines.
//
// A store keeps three internal fields in its own __dict__ (`_db`, `_parent_store`,
// `_pipeline_name`); every other attribute written on it becomes an entry of `_db`.
// Reading a name the store lacks walks up the chain of parent stores.
#include "quelvo_core/store.h"

#include "support/classdef.h"
#include "support/modules.h"

namespace qv {

namespace {

const char* const STORE_DOC = "A very basic store implementation\n\n    Presently an in-memory store.\n    ";
const char* const SET_DEFAULT_DOC =
    "Set default value for a given field if not present\n\n"
    "        :param field: String, name of field.\n"
    "        :param default_value: Any, value if field not already present.\n        ";
const char* const SET_PIPELINE_DOC = "Associate a pipeline with this store by name";
const char* const SETATTR_DOC = "Store an attribute in the data store";
const char* const GETATTR_DOC =
    "Get an attribute from the data store or this store if the name matches.\n\n"
    "        :param name: Str name of the attribute to get.\n"
    "        :returns: Object stored against this name.\n"
    "        :raises: AttributeError if `name` is missing.\n        ";
const char* const GET_DOC = "Get a value from the store, if not present, then the default value is returned";
const char* const DELATTR_DOC =
    "Remove an item from the store\n\n        >>> s = Store()\n        >>> s.data = [1, 2, 3]\n        >>> del s.data\n        ";
const char* const GETSTATE_DOC = "Get the store's content for pickling to the db";
const char* const SETSTATE_DOC = "Restore the store's state from the db";

// Entry names left out of a store's pickled state.
const char* const NO_PICKLE[] = {"dataset", "repaired_datasets", "model", "dataset_loader"};
// Set once in init_store. store_getstate passes it to PySequence_Contains, so the module must be
// initialised before any store is pickled.
PyObject* g_no_pickle_items = nullptr;  // the module's NO_PICKLE_ITEMS, for the life of the process

// The object's own attribute dictionary, reached without going through the store's rules.
py::dict own_dict(py::handle self) {
    // Gives a new reference to the instance dict, hence the steal below. A null result means the
    // call raised.
    PyObject* d = PyObject_GenericGetDict(self.ptr(), nullptr);
    if (!d) throw py::error_already_set();
    return py::reinterpret_steal<py::dict>(d);
}

// Raises AttributeError with the name as its only argument. It never returns, so callers need no
// return statement after it.
[[noreturn]] void missing(py::handle name) { raise_args(PyExc_AttributeError, py::make_tuple(name)); }

// `getattr(obj, name)`; returns a null object when the read raised AttributeError (any other
// error passes out).
py::object read_or_null(py::handle obj, py::handle name) {
    // On a store this goes through normal lookup and then store_getattr, so a null result means no
    // store in the parent chain has the name.
    PyObject* r = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (r) return py::reinterpret_steal<py::object>(r);
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        return py::object();
    }
    throw py::error_already_set();
}

py::object store_init(Bound& a) {
    // Writes the three fields straight into the instance dict, because assigning them as
    // attributes would go through store_setattr and turn `_db` and `_parent_store` into entries of
    // `_db`.
    py::dict d = own_dict(a["self"]);
    d["_db"] = py::dict();
    d["_parent_store"] = a["parent_store"];
    d["_pipeline_name"] = py::none();
    return py::none();
}

py::object store_set_default(Bound& a) {
    py::object self = a["self"];
    py::object field = a["field"];
    // A field counts as present if any store up the chain has it, even with a value of None or 0.
    // In that case no default is written into this store.
    if (!read_or_null(self, field)) py::setattr(self, field, a["default_value"]);
    return py::none();
}

py::object store_set_pipeline(Bound& a) {
    // The lowered name goes through store_setattr's special case. For example, a pipeline named
    // "Train" makes `store.train` return the store itself.
    py::object name = a["pipeline"].attr("name").attr("lower")();
    py::setattr(a["self"], "_pipeline_name", name);
    return py::none();
}

py::object store_setattr(Bound& a) {
    py::object self = a["self"];
    py::object name = a["name"];
    py::dict d = own_dict(self);
    // Only the exact str "_pipeline_name" is kept as a field. Any other name, including `_db` or
    // `_parent_store` written as an attribute, becomes an entry of `_db`.
    if (PyUnicode_Check(name.ptr()) &&
        PyUnicode_CompareWithASCIIString(name.ptr(), "_pipeline_name") == 0) {
        d["_pipeline_name"] = a["value"];
        return py::none();
    }
    // Recreates `_db` when __init__ has not run, so writes never fail for lack of it.
    if (!d.contains("_db")) d["_db"] = py::dict();
    py::object db = d["_db"];
    // Uses generic item assignment, so a non-dict `_db` restored through __setstate__ still takes
    // writes.
    if (PyObject_SetItem(db.ptr(), name.ptr(), a["value"].ptr()) < 0) throw py::error_already_set();
    return py::none();
}

// The store's own link name, then its entries, then the parent store's full read.
py::object store_getattr(Bound& a) {
    py::object self = a["self"];
    py::object name = a["name"];
    py::dict d = own_dict(self);
    // Python calls __getattr__ only after normal lookup fails, so methods and the three fields in
    // the instance dict are found before this point.
    PyObject* link = PyDict_GetItemString(d.ptr(), "_pipeline_name");  // borrowed
    if (link && link != Py_None) {
        int eq = PyObject_RichCompareBool(name.ptr(), link, Py_EQ);
        if (eq < 0) throw py::error_already_set();
        if (eq) return self;
    }
    PyObject* db = PyDict_GetItemString(d.ptr(), "_db");  // borrowed
    if (db) {
        // For an exact dict, a null result with no error set means the key is absent. A null
        // result with an error set means lookup itself raised, for example on an unhashable name.
        if (PyDict_CheckExact(db)) {
            PyObject* v = PyDict_GetItemWithError(db, name.ptr());
            if (v) return py::reinterpret_borrow<py::object>(v);
            if (PyErr_Occurred()) throw py::error_already_set();
        } else {
            // Any other `_db` type is tested for containment first, so a missing key falls through
            // to the parent instead of raising KeyError.
            int has = PySequence_Contains(db, name.ptr());
            if (has < 0) throw py::error_already_set();
            if (has) return py::reinterpret_borrow<py::object>(db)[name];
        }
    }
    PyObject* parent = PyDict_GetItemString(d.ptr(), "_parent_store");  // borrowed
    if (parent && parent != Py_None) {
        // The parent's full read: its own attributes, link name, entries and parent.
        py::object p = py::reinterpret_borrow<py::object>(parent);
        // The parent's attribute read runs its own __getattr__, so the search repeats up to the
        // root store. The AttributeError raised at the root propagates from here.
        return p.attr(name);
    }
    missing(name);
}

py::object store_get(Bound& a) {
    // Any found value, None included, is returned. The default is used only when the read raised
    // AttributeError.
    py::object v = read_or_null(a["self"], a["name"]);
    return v ? v : a["default"];
}

py::object store_delattr(Bound& a) {
    py::object name = a["name"];
    py::dict d = own_dict(a["self"]);
    PyObject* db = PyDict_GetItemString(d.ptr(), "_db");  // borrowed
    // Deletion only touches this store's `_db`. A name visible only through the parent can be read
    // but raises AttributeError here.
    if (!db) missing(name);
    int has = PySequence_Contains(db, name.ptr());
    if (has < 0) throw py::error_already_set();
    if (!has) missing(name);
    if (PyObject_DelItem(db, name.ptr()) < 0) throw py::error_already_set();
    return py::none();
}

py::object store_setstate(Bound& a) {
    py::dict d = own_dict(a["self"]);
    py::object state = a["state"];
    // Keys go straight into the instance dict, bypassing store_setattr, so the three internal
    // fields come back as fields rather than as entries.
    for (py::handle k : state) d[k] = state[k];
    return py::none();
}

py::object store_getstate(Bound& a) {
    py::dict d = own_dict(a["self"]);
    py::dict kept;
    PyObject* db = PyDict_GetItemString(d.ptr(), "_db");  // borrowed
    if (db) {
        // Uses items(), so any mapping stored as `_db` can be pickled.
        py::object items = py::reinterpret_borrow<py::object>(db).attr("items")();
        for (py::handle kv : items) {
            py::handle k = kv[py::int_(0)];
            // Drops names in NO_PICKLE_ITEMS. For example, `_db` of {"dataset": df, "score": 0.9}
            // is saved as {"score": 0.9}.
            int skip = PySequence_Contains(g_no_pickle_items, k.ptr());
            if (skip < 0) throw py::error_already_set();
            if (!skip) kept[k] = kv[py::int_(1)];
        }
    }
    py::dict state;
    state["_db"] = kept;
    // Absent fields are saved as None, so the state always carries all three keys for
    // __setstate__.
    state["_pipeline_name"] = d.contains("_pipeline_name") ? py::object(d["_pipeline_name"])
                                                           : py::object(py::none());
    // The parent store is part of the state, so pickling a child also pickles the chain above it.
    state["_parent_store"] = d.contains("_parent_store") ? py::object(d["_parent_store"])
                                                         : py::object(py::none());
    return state;
}

py::object define_store(py::module_& m) {
    // Each signature is built once. Only parent_store has a default, so Store() makes a root
    // store.
    static const Signature init_sig("Store.__init__", {{"self"}, {"parent_store", none()}});
    static const Signature setattr_sig("Store.__setattr__", {{"self"}, {"name"}, {"value"}});
    static const Signature getattr_sig("Store.__getattr__", {{"self"}, {"name"}});
    static const Signature get_sig("Store.get", {{"self"}, {"name"}, {"default"}});
    static const Signature delattr_sig("Store.__delattr__", {{"self"}, {"name"}});
    static const Signature set_default_sig("Store.set_default", {{"self"}, {"field"}, {"default_value"}});
    static const Signature set_pipeline_sig("Store.set_pipeline", {{"self"}, {"pipeline"}});
    static const Signature getstate_sig("Store.__getstate__", {{"self"}});
    static const Signature setstate_sig("Store.__setstate__", {{"self"}, {"state"}});

    // Returns the built class, which init_store passes on to annotate_store.
    return ClassDef(m, "Store")
        .doc(STORE_DOC)
        .method("__init__", init_sig, store_init,
                "\n"
                "        :param parent_store: a store to read from when this one lacks a name; writes stay in\n"
                "            this store\n"
                "        ")
        .method("set_default", set_default_sig, store_set_default, SET_DEFAULT_DOC)
        .method("set_pipeline", set_pipeline_sig, store_set_pipeline, SET_PIPELINE_DOC)
        .method("__setattr__", setattr_sig, store_setattr, SETATTR_DOC)
        .method("__getattr__", getattr_sig, store_getattr, GETATTR_DOC)
        .method("get", get_sig, store_get, GET_DOC)
        .method("__delattr__", delattr_sig, store_delattr, DELATTR_DOC)
        .method("__getstate__", getstate_sig, store_getstate, GETSTATE_DOC)
        .method("__setstate__", setstate_sig, store_setstate, SETSTATE_DOC)
        .build();
}

// Declared annotations, as the module's readers (help(), inspect) show them.
void annotate_store(py::handle cls) {
    // Reads the function from the class __dict__ rather than by attribute access, so the
    // annotations land on the function object itself.
    auto annotate = [&](const char* method, std::initializer_list<std::pair<const char*, py::object>> items) {
        py::dict ann;
        for (auto& kv : items) ann[kv.first] = kv.second;
        py::setattr(cls.attr("__dict__")[method], "__annotations__", ann);
    };
    py::object any = py::reinterpret_borrow<py::object>(attr_cached("typing", "Any"));
    py::object str_t = builtins().attr("str");
    py::object dict_t = builtins().attr("dict");
    // Annotations given as strings are forward references that are not resolved here.
    annotate("__init__", {{"parent_store", py::str("Store")}});
    annotate("set_pipeline", {{"pipeline", py::str("quelvo_core.Pipeline")}});
    annotate("__setattr__", {{"name", str_t}, {"value", any}, {"return", py::none()}});
    annotate("__getattr__", {{"name", str_t}, {"return", any}});
    annotate("get", {{"name", str_t}, {"default", any}, {"return", any}});
    annotate("__delattr__", {{"name", str_t}, {"return", py::none()}});
    annotate("__getstate__", {{"return", dict_t}});
    annotate("__setstate__", {{"state", dict_t}});
}

}  // namespace

void init_store(py::module_& m) {
    // Puts Any and the package in the module namespace, which lets the string annotations be
    // evaluated against it.
    m.attr("Any") = attr_cached("typing", "Any");
    m.attr("quelvo_core") = package_module();

    py::set no_pickle;
    for (const char* n : NO_PICKLE) no_pickle.add(py::str(n));
    m.attr("NO_PICKLE_ITEMS") = no_pickle;
    // Held for the life of the process: the module constant is what __getstate__ consults.
    g_no_pickle_items = no_pickle.inc_ref().ptr();

    // The class must exist before its methods can be annotated.
    annotate_store(define_store(m));
}

}  // namespace qv
