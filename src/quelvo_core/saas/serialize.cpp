// quelvo_core.saas.serialize: object trees of database records.
//
// A tree maps table name -> row id -> row, and holds a record and every record
// reachable from it through the mapped relationships exactly once (user rows aside,
// which are only referred to).
#include "quelvo_core/saas/serialize.h"

#include "support/classdef.h"
#include "support/modules.h"

#include <vector>

namespace qv {

namespace {

py::dict record_ref(py::handle row) {
    py::dict ref;
    ref["__tablename__"] = row.attr("__tablename__");
    ref["id"] = row.attr("id");
    return ref;
}

// One record being filled: its row and where the walk over its relationships stands.
struct Frame {
    py::object record, table, id;
    py::dict row;
    py::list relationships;
    size_t rel_index = 0;
    py::list items;        // the collection being walked (one-to-many), if any
    size_t item_index = 0;
    py::list refs;         // refs gathered for that collection
    py::object rel_key;
    bool in_collection = false;
};

py::object column_value(py::handle value) {
    if (py::isinstance(value, attr_cached("datetime", "datetime"))) return value.attr("isoformat")();
    if (py::isinstance(value, attr_cached("enum", "Enum"))) return value.attr("value");
    return py::reinterpret_borrow<py::object>(value);
}

// Starts a record: returns false when it is a user row or already in the tree.
bool open_record(py::handle record, py::dict& tree, std::vector<Frame>& stack) {
    py::object table = record.attr("__tablename__");
    py::object id = record.attr("id");
    if (table.equal(py::str("user"))) return false;
    if (tree.contains(table) && py::dict(tree[table]).contains(id)) return false;
    if (!tree.contains(table)) tree[table] = py::dict();
    py::dict rows = tree[table];
    rows[id] = py::dict();  // placeholder: marks the record as visited before following links

    py::object mapper = attr_cached("sqlalchemy", "inspect")(record.attr("__class__"));
    Frame f;
    f.record = py::reinterpret_borrow<py::object>(record);
    f.table = table;
    f.id = id;
    for (py::handle column : mapper.attr("columns")) {
        py::object name = column.attr("name");
        py::object value = py::getattr(record, name);
        if (PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr()) || PyMemoryView_Check(value.ptr())) continue;
        f.row[name] = column_value(value);
    }
    for (py::handle rel : mapper.attr("relationships")) f.relationships.append(rel);
    stack.push_back(std::move(f));
    return true;
}

py::object create_object_tree(Bound& a) {
    py::object record = a["record"];
    py::object given = a["_tree"];
    py::dict tree = given.is_none() ? py::dict() : py::reinterpret_borrow<py::dict>(given);
    // Depth first with an explicit stack, so long chains of linked records never
    // exhaust the native stack; rows and tables keep the order of first visit.
    std::vector<Frame> stack;
    open_record(record, tree, stack);
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.in_collection) {
            if (f.item_index < f.items.size()) {
                py::object item = f.items[f.item_index++];
                f.refs.append(record_ref(item));
                open_record(item, tree, stack);  // may invalidate `f`
                continue;
            }
            f.row[f.rel_key] = f.refs;
            f.in_collection = false;
            continue;
        }
        if (f.rel_index < f.relationships.size()) {
            py::object rel = f.relationships[f.rel_index++];
            py::object key = rel.attr("key");
            py::object value = py::getattr(f.record, key);
            if (value.is_none()) continue;
            if (rel.attr("direction").attr("name").cast<std::string>() == "ONETOMANY") {
                f.items = py::list(value);
                f.item_index = 0;
                f.refs = py::list();
                f.rel_key = key;
                f.in_collection = true;
                continue;
            }
            f.row[key] = record_ref(value);
            open_record(value, tree, stack);  // may invalidate `f`
            continue;
        }
        py::dict rows = tree[f.table];
        rows[f.id] = f.row;
        stack.pop_back();
    }
    return tree;
}

}  // namespace

void init_saas_serialize(py::module_& m) {
    py::object typing = py::reinterpret_borrow<py::object>(import_cached("typing"));
    m.attr("ObjectTree") = typing.attr("Dict")[py::make_tuple(
        py::type::of(py::str()), typing.attr("Dict")[py::make_tuple(py::type::of(py::int_()), py::type::of(py::dict()))])];
    def(m, "_record_ref", Signature("_record_ref", {{"row"}}), [](Bound& a) -> py::object { return record_ref(a["row"]); });
    def(m, "create_object_tree", Signature("create_object_tree", {{"record"}, {"_tree", none()}}), create_object_tree,
        "The object tree of a database record, as it is posted to the dashboard: the record and every\n"
        "record reachable from it through its relationships (user rows but referred to), each once.\n\n"
        ":param record: a record of quelvo_core.db.models, attached to the calling thread's session\n"
        ":param _tree: the tree being filled; None starts a new one\n"
        ":return: a dict from table name to a dict from row id to the row: a dict of the column values\n"
        "    and, for each relationship, a reference {\"__tablename__\": ..., \"id\": ...} or a list of them\n");
}

}  // namespace qv
