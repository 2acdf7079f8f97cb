// quelvo_core.db.handlers: turns the events that pipelines and projects raise into rows.
//
// Pipelines, steps and projects never touch the database; they raise events on the bus and the
// handlers here, registered by `register_db_handlers()`, write the records. Every storing handler
// uses the calling thread's session as a scoped block, commits, and raises DB_RECORD_CREATED with
// the stored row as the last step inside the block.
#include "quelvo_core/db/handlers.h"

#include "quelvo_core/db/models.h"

#include "support/classdef.h"
#include "support/modules.h"

#include <unordered_set>

namespace qv {

namespace {

const char* const MODULE_DOC =
    "Handle events within the library, storing things to DB as needed.\n\n"
    "This isolates our database code from the data science objects.\n";

py::module_ models() { return require_module("quelvo_core.db.models"); }
py::module_ events() { return require_module("quelvo_core.db.events"); }

void raise_event(const char* member, py::handle arg) {
    py::module_ ev = events();
    ev.attr("handle_event")(ev.attr("Events").attr(member), arg);
}



py::object utcnow_naive() {
    py::object now = attr_cached("datetime", "datetime").attr("now")(attr_cached("datetime", "timezone.utc"));
    return now.attr("replace")(py::arg("tzinfo") = py::none());
}

// `with get_session() as session: body(session)`: leaving the block closes the thread's session,
// whether the body returned or raised.
template <class Body>
void session_block(Body&& body) {
    with_block(models().attr("get_session")(), [&](py::object session) -> py::object {
        body(session);
        return py::none();
    });
}

// `session.get(cls, key)`: the row by primary key, or None.
py::object get_by_pk(py::handle session, const char* cls, py::handle key) {
    return session.attr("get")(models().attr(cls), key);
}

// A public class of the package, looked up at each call; null when this build lacks it.
py::object package_class(const char* name) {
    py::module_ pkg = package_module();
    if (!py::hasattr(pkg, name)) return py::object();
    return pkg.attr(name);
}

bool is_instance_of(py::handle obj, const py::object& cls) { return cls && is_instance(obj, cls); }

// ---------------------------------------------------------------------------------------------
// Look-ups

py::object get_pipeline_parent(py::handle pipeline, py::handle pipeline_type) {
    // Walks `parent` upwards; a chain that comes back to a pipeline already seen ends the walk.
    std::unordered_set<PyObject*> seen{pipeline.ptr()};
    py::object current = py::reinterpret_borrow<py::object>(pipeline);
    std::vector<py::object> keep;  // keeps the visited pipelines alive while their addresses are in `seen`
    while (true) {
        py::object parent = current.attr("parent");
        if (parent.is_none()) return py::none();
        if (!seen.insert(parent.ptr()).second) return py::none();
        int r = PyObject_IsInstance(parent.ptr(), pipeline_type.ptr());
        if (r < 0) throw py::error_already_set();
        if (r) return parent;
        keep.push_back(parent);
        current = parent;
    }
}

py::object get_metric_from_pipeline(py::handle pipeline, py::handle metric_type) {
    if (pipeline.is_none()) return py::list();
    py::object key = py::str(metric_type) + py::str("_metrics");
    py::object metrics = pipeline.attr("store").attr("get")(key, py::dict());
    py::object name = pipeline.attr("name");
    int has = PySequence_Contains(metrics.ptr(), name.ptr());
    if (has < 0) throw py::error_already_set();
    if (has) return metrics[name];

    for (const char* identify :
         {"IdentifyBiasSources", "IdentifyBiasSourcesAuto", "IdentifyFeatureLeakPipeline", "IdentifyFeatureLeakPipelineAuto"}) {
        if (is_instance_of(pipeline, package_class(identify))) {
            py::object data_cls = package_class("DataPipeline");
            if (!data_cls) return py::list();
            return get_metric_from_pipeline(get_pipeline_parent(pipeline, data_cls), metric_type);
        }
    }
    if (is_instance_of(pipeline, package_class("RepairResamplePipeline"))) {
        py::object debias_cls = package_class("DebiasPipeline");
        if (!debias_cls) return py::list();
        return get_metric_from_pipeline(get_pipeline_parent(pipeline, debias_cls), metric_type);
    }
    return py::list();
}

// ---------------------------------------------------------------------------------------------
// Pipeline handlers

// The pipeline pickled, or None when it cannot be pickled (a lambda among its settings, ...): the
// pipeline is then recorded without its object, and its own log says why. Every recording of a
// pipeline by these handlers (its creation, the renewal at the start of a run) takes its pickle
// from here.
py::object pickled_or_none(py::handle pipeline) {
    try {
        return attr_cached("pickle", "dumps")(pipeline);
    } catch (py::error_already_set& e) {
        if (!matches(e, attr_cached("pickle", "PicklingError")) && !e.matches(PyExc_TypeError) &&
            !e.matches(PyExc_AttributeError))
            throw;
        py::object error = e.value();
        log_warning(pipeline.attr("log"), "The pipeline cannot be pickled (" +
                                              str(py::type::of(error).attr("__name__")) + ": " + str(error) +
                                              "); its record is stored without the pipeline object");
        return py::none();
    }
}

py::object store_pipeline(py::handle pipeline) {
    if (!truthy(pipeline.attr("record_to_db"))) return py::none();
    if (!truthy(pipeline.attr("project_id"))) {
        py::object current = require_module("quelvo_core.project").attr("get_current_project")();
        py::setattr(pipeline, "project_id", current.attr("id"));
    }
    py::object raw = pickled_or_none(pipeline);
    session_block([&](py::object session) {
        py::object project = get_by_pk(session, "ProjectRecord", pipeline.attr("project_id"));
        py::object record = new_pipeline_record(session, pipeline, raw);
        session.attr("add")(record);
        // A project id with no row fails here, before any row is written (a database that
        // enforces foreign keys would otherwise refuse the pipeline row in its own words).
        py::object initial = project.attr("initial_pipeline_id");
        // Write the pending rows so the new pipeline row has its id.
        session.attr("flush")();
        if (!truthy(initial)) project.attr("initial_pipeline_id") = record.attr("id");
        session.attr("commit")();
        py::setattr(pipeline, "id", record.attr("id"));
        raise_event("DB_RECORD_CREATED", record);
    });
    return py::none();
}

py::object record_pipeline_change(py::handle pipeline) {
    if (!truthy(pipeline.attr("record_to_db"))) return py::none();
    py::object raw = pickled_or_none(pipeline);
    session_block([&](py::object session) {
        py::object record = get_by_pk(session, "PipelineRecord", pipeline.attr("id"));
        record.attr("raw_pipeline") = raw;
        session.attr("add")(record);
        session.attr("commit")();
        raise_event("DB_RECORD_CREATED", record);
    });
    return py::none();
}

// The issue summary as stored: each entry's segment list replaced by its JSON text.
py::object issues_summary_column(py::handle store) {
    py::object loads = py::reinterpret_borrow<py::object>(attr_cached("json", "loads"));
    py::object dumps = py::reinterpret_borrow<py::object>(attr_cached("json", "dumps"));
    py::object summary = loads(store.attr("get")("issues__summary_json", "[]"));
    py::str segments("segments");
    for (py::handle entry : py::iter(summary)) {
        int has = PySequence_Contains(entry.ptr(), segments.ptr());
        if (has < 0) throw py::error_already_set();
        if (has) entry[segments] = dumps(entry[segments]);
    }
    return summary;
}

py::object record_pipeline_run(py::handle pipeline) {
    if (!truthy(pipeline.attr("record_to_db"))) return py::none();
    session_block([&](py::object session) {
        py::object record = get_by_pk(session, "PipelineRecord", pipeline.attr("id"));
        record.attr("start_date") = pipeline.attr("start_date");
        record.attr("last_modified_date") = utcnow_naive();
        record.attr("state") = pipeline.attr("state");
        // A parent that was never recorded (id -1) names no row: the column stays as it was.
        py::object parent_id = pipeline.attr("parent_id");
        if (truthy(parent_id) && !is_int_value(parent_id, -1)) record.attr("parent_id") = parent_id;
        session.attr("add")(record);

        py::object metrics_cls = models().attr("MetricsRecord");
        py::object rows = record.attr("metrics");
        for (const char* kind : {"computed", "diff", "protected"}) {
            py::str k(kind);
            for (py::handle result : py::iter(get_metric_from_pipeline(pipeline, k)))
                rows.attr("append")(metrics_cls(py::arg("kind") = k, py::arg("result") = result));
        }

        py::object store = pipeline.attr("store");
        record.attr("issues_summary") = issues_summary_column(store);
        record.attr("profiler_top5") =
            py::reinterpret_borrow<py::object>(attr_cached("json", "loads"))(store.attr("get")("profiler_json_top5", "[]"));
        session.attr("commit")();
        raise_event("DB_RECORD_CREATED", record);
    });
    return py::none();
}

// ---------------------------------------------------------------------------------------------
// Project handlers

py::object store_created_project(py::handle project) {
    session_block([&](py::object session) {
        py::object record = models().attr("ProjectRecord").attr("to_db")(session, project);
        session.attr("add")(record);
        session.attr("commit")();
        py::setattr(project, "id", record.attr("id"));
        raise_event("DB_RECORD_CREATED", record);
    });
    return py::none();
}

py::object store_updated_project(py::handle project) {
    session_block([&](py::object session) {
        py::object record = get_by_pk(session, "ProjectRecord", project.attr("id"));
        record.attr("name") = project.attr("name");
        session.attr("commit")();
        raise_event("DB_RECORD_CREATED", record);
    });
    return py::none();
}

py::object assign_final_pipeline(py::handle pipeline) {
    // A pipeline that was never recorded has no row to point at: the project keeps its final
    // pipeline.
    py::object id = pipeline.attr("id");
    if (id.is_none() || is_int_value(id, -1)) return py::none();
    session_block([&](py::object session) {
        py::object record = get_by_pk(session, "ProjectRecord", pipeline.attr("project_id"));
        record.attr("final_pipeline_id") = id;
        session.attr("commit")();
        raise_event("DB_RECORD_CREATED", record);
    });
    return py::none();
}

py::object store_updated_kpis(py::handle project, py::handle kpis) {
    session_block([&](py::object session) {
        py::object record = get_by_pk(session, "ProjectRecord", project.attr("id"));
        record.attr("kpis") = kpis;
        session.attr("commit")();
        raise_event("DB_RECORD_CREATED", record);
    });
    return py::none();
}

py::object push_content_to_dashboard(py::handle record) {
    // The dashboard client posts nothing without a login; a build without the client has none.
    py::module_ saas = require_module("quelvo_core.saas");
    if (!py::hasattr(saas, "submit_record_to_dashboard")) return py::none();
    saas.attr("submit_record_to_dashboard")(record);
    return py::none();
}

py::object validate_permissions_to_run_pipeline(py::handle project) {
    py::module_ m = models();
    py::object session = m.attr("get_session")();
    py::object user = m.attr("User").attr("get_current_user")(session);
    if (!truthy(project.attr("id"))) return py::none();
    py::setattr(project, "run_validated", py::bool_(false));

    py::object project_cls = m.attr("ProjectRecord");
    py::object record =
        session.attr("query")(project_cls).attr("filter")(project_cls.attr("id").attr("__eq__")(project.attr("id"))).attr("first")();
    bool is_owner = record.attr("owner_id").equal(user.attr("id"));

    py::object contributor = m.attr("Contributor");
    py::object count = session.attr("query")(contributor)
                           .attr("filter")(contributor.attr("project_id").attr("__eq__")(record.attr("id")),
                                           contributor.attr("user_id").attr("__eq__")(user.attr("id")),
                                           contributor.attr("read_only").attr("__eq__")(py::bool_(false)))
                           .attr("count")();
    py::setattr(project, "run_validated", py::bool_(is_owner || truthy(count)));
    return py::none();
}

py::object register_db_handlers(py::module_& m) {
    py::module_ ev = events();
    py::object reg = ev.attr("register_handler");
    py::object E = ev.attr("Events");
    const char* const TABLE[][2] = {
        {"PIPELINE_CREATED", "store_pipeline"},
        {"PIPELINE_FINISHED", "record_pipeline_run"},
        {"PIPELINE_MODIFIED", "record_pipeline_change"},
        {"PROJECT_CREATED", "store_created_project"},
        {"PROJECT_UPDATED", "store_updated_project"},
        {"ASSIGN_FINAL", "assign_final_pipeline"},
        {"PROJECT_KPIS_UPDATED", "store_updated_kpis"},
        {"DB_RECORD_CREATED", "push_content_to_dashboard"},
        {"VALIDATE_PERMISSIONS_TO_RUN_PIPELINE", "validate_permissions_to_run_pipeline"},
    };
    for (const auto& row : TABLE) reg(E.attr(row[0]), m.attr(row[1]));
    return py::none();
}

}  // namespace

void init_db_handlers(py::module_& m) {
    m.doc() = MODULE_DOC;
    // What loading this module loads: the records and sessions, the project module and the
    // dashboard client.
    require_module("quelvo_core.db.models");
    require_module("quelvo_core.project");
    require_module("quelvo_core.saas");

    def(m, "store_pipeline", Signature("store_pipeline", {{"pipeline"}}),
        [](Bound& a) { return store_pipeline(a[size_t(0)]); }, "Save pipeline information to db");
    def(m, "record_pipeline_change", Signature("record_pipeline_change", {{"pipeline"}}),
        [](Bound& a) { return record_pipeline_change(a[size_t(0)]); });
    def(m, "record_pipeline_run", Signature("record_pipeline_run", {{"pipeline"}}),
        [](Bound& a) { return record_pipeline_run(a[size_t(0)]); });
    def(m, "get_metric_from_pipeline", Signature("get_metric_from_pipeline", {{"pipeline"}, {"metric_type"}}),
        [](Bound& a) { return get_metric_from_pipeline(a[size_t(0)], a[size_t(1)]); }, "Get Metrics from a pipeline");
    def(m, "get_pipeline_parent", Signature("get_pipeline_parent", {{"pipeline"}, {"pipeline_type"}}),
        [](Bound& a) { return get_pipeline_parent(a[size_t(0)], a[size_t(1)]); }, "Look for a parent pipeline of a given type");
    def(m, "store_created_project", Signature("store_created_project", {{"project"}}),
        [](Bound& a) { return store_created_project(a[size_t(0)]); }, "Save newly created project to database");
    def(m, "store_updated_project", Signature("store_updated_project", {{"project"}}),
        [](Bound& a) { return store_updated_project(a[size_t(0)]); }, "Update a project record");
    def(m, "assign_final_pipeline", Signature("assign_final_pipeline", {{"pipeline"}}),
        [](Bound& a) { return assign_final_pipeline(a[size_t(0)]); }, "Assign the given pipeline to the current pipeline");
    def(m, "store_updated_kpis", Signature("store_updated_kpis", {{"project"}, {"kpis"}}),
        [](Bound& a) { return store_updated_kpis(a[size_t(0)], a[size_t(1)]); }, "Update the KPIs on the project record");
    def(m, "push_content_to_dashboard", Signature("push_content_to_dashboard", {{"record"}}),
        [](Bound& a) { return push_content_to_dashboard(a[size_t(0)]); });
    def(m, "validate_permissions_to_run_pipeline", Signature("validate_permissions_to_run_pipeline", {{"project"}}),
        [](Bound& a) { return validate_permissions_to_run_pipeline(a[size_t(0)]); });
    py::module_ mod = m;
    def(m, "register_db_handlers", Signature("register_db_handlers", {}),
        [mod](Bound&) mutable { return register_db_handlers(mod); },
        "Register the database handlers on the event bus: one handler for each of the nine events, which\n"
        "records projects, pipelines, their runs and KPIs in the local database (and posts them to the\n"
        "dashboard after a login). The package calls it once when it is imported; a second call makes\n"
        "every event run its handler twice.\n\n"
        ":return: None\n");

    m.attr("__all__") = py::list(py::make_tuple("register_db_handlers"));
}

}  // namespace qv
