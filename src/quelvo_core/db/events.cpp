// quelvo_core.db.events: the in-process publish/subscribe bus through which pipelines and
// projects reach the database layer without calling it.
#include "quelvo_core/db/events.h"

#include "support/classdef.h"
#include "support/modules.h"

namespace qv {

void init_db_events(py::module_& m) {
    m.attr("__doc__") = py::str("\nDecoupling database and rest of apps.\n");

    py::list members;
    const char* const EVENTS[][2] = {
        {"PIPELINE_CREATED", "pipeline-created"},
        {"PIPELINE_FINISHED", "pipeline-finished"},
        {"PIPELINE_MODIFIED", "pipeline-modified"},
        {"PROJECT_CREATED", "project-created"},
        {"PROJECT_UPDATED", "project-updated"},
        {"PROJECT_KPIS_UPDATED", "project-kpis-updated"},
        {"ASSIGN_FINAL", "assign-final-pipeline"},
        {"DB_RECORD_CREATED", "db-record-created"},
        {"VALIDATE_PERMISSIONS_TO_RUN_PIPELINE", "validate-permissions-to-run-pipeline"},
    };
    for (const auto& e : EVENTS) members.append(py::make_tuple(py::str(e[0]), py::str(e[1])));
    py::object module_name = m.attr("__name__");
    py::object events = attr_cached("enum", "Enum")(py::str("Events"), members, py::arg("module") = module_name,
                                                    py::arg("qualname") = py::str("Events"));
    events.attr("__doc__") = py::str(
        "The events of the bus: what pipelines and projects announce, and what the database layer\n"
        "    records. Each member's value is the event's name, e.g. Events.PIPELINE_CREATED.value is\n"
        "    \"pipeline-created\"; the handlers receive the object concerned (a pipeline, a project, a\n"
        "    record).\n"
        "    ");
    m.attr("Events") = events;

    py::object list_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyList_Type));
    m.attr("EVENT_HANDLERS") = attr_cached("collections", "defaultdict")(list_type);

    // The registry is read from the module at every call, as a module global would be.
    py::object mod = m;

    static const Signature register_sig("register_handler", {{"event_type"}, {"handler"}});
    def(m, "register_handler", register_sig, [mod](Bound& a) -> py::object {
        py::object registry = mod.attr("EVENT_HANDLERS");
        // registry[event_type] creates the list on first use (defaultdict).
        py::object handlers = registry[a["event_type"]];
        handlers.attr("append")(a["handler"]);
        return py::none();
    },
        "Register a handler for an event: from now on, every handle_event of the event calls it.\n\n"
        ":param event_type: the event, an Events member\n"
        ":param handler: a callable, called with the arguments given to handle_event after the event;\n"
        "    a handler registered twice is called twice\n"
        ":return: None\n");

    static const Signature handle_sig("handle_event", {{"event_name"}}, /*var_args=*/true);
    def(m, "handle_event", handle_sig, [mod](Bound& a) -> py::object {
        py::object registry = mod.attr("EVENT_HANDLERS");
        // .get() looks the key up without adding it to the defaultdict.
        py::object handlers = registry.attr("get")(a["event_name"], py::list());
        py::tuple args = a.var_args ? a.var_args : py::tuple();
        // Walk by position, re-reading the length each step, so a handler appended during
        // this dispatch is called in it too.
        for (Py_ssize_t i = 0;; ++i) {
            Py_ssize_t n = PyObject_Length(handlers.ptr());
            if (n < 0) throw py::error_already_set();
            if (i >= n) break;
            py::object handler = handlers[py::int_(i)];
            py::object result = py::reinterpret_steal<py::object>(PyObject_Call(handler.ptr(), args.ptr(), nullptr));
            if (!result) throw py::error_already_set();
        }
        return py::none();
    }, "Handle the named event");

    m.attr("__all__") = py::list(py::make_tuple("handle_event", "register_handler", "Events"));
}

}  // namespace qv
