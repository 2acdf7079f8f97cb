// quelvo_core.db.migrate: brings a database file to the current schema on first use.
//
// Each numbered step adds what its version introduced and is safe to run again: a column
// that is already there is skipped, and so is the database id when it exists. A file's
// version row is written only after the work of the step that it names is done, so a
// migration stopped half-way leaves a file that the next run finishes.
#include "quelvo_core/db/migrate.h"

#include "support/classdef.h"
#include "support/modules.h"

#include <string>
#include <vector>

namespace qv {

namespace {

constexpr int LATEST_SCHEMA_VERSION = 5;

py::handle text() { return attr_cached("sqlalchemy", "text"); }

struct AddColumn {
    const char* table;
    const char* column;
    const char* statement;
};

// Runs `body(conn)` in one transaction on a connection of its own.
template <typename F>
void in_transaction(py::handle engine, F&& body) {
    py::object conn = engine.attr("connect")();
    py::object trans;
    try {
        trans = conn.attr("begin")();
        body(conn);
        trans.attr("commit")();
    } catch (...) {
        try {
            if (trans) trans.attr("rollback")();
            conn.attr("close")();
        } catch (py::error_already_set&) {
            // the original error is the one that matters
        }
        throw;
    }
    conn.attr("close")();
}

py::set column_names(py::handle conn, const char* table) {
    py::set names;
    py::object inspector = attr_cached("sqlalchemy", "inspect")(conn);
    for (py::handle c : inspector.attr("get_columns")(table)) names.add(c["name"]);
    return names;
}

void add_columns(py::handle engine, const std::vector<AddColumn>& columns) {
    in_transaction(engine, [&](py::handle conn) {
        for (const auto& c : columns) {
            if (column_names(conn, c.table).contains(py::str(c.column))) continue;
            conn.attr("execute")(text()(c.statement));
        }
    });
}

void migrate_version_2(py::handle engine) {
    add_columns(engine, {
                            {"project", "initial_pipeline_id", "ALTER TABLE project ADD COLUMN initial_pipeline_id INT"},
                            {"project", "final_pipeline_id", "ALTER TABLE project ADD COLUMN final_pipeline_id INT"},
                            {"pipeline", "raw_pipeline", "ALTER TABLE pipeline ADD COLUMN raw_pipeline BLOB"},
                        });
}

void migrate_version_3(py::handle engine) {
    add_columns(engine, {{"project", "kpis", "ALTER TABLE project ADD COLUMN kpis JSON"}});
}

void migrate_version_4(py::handle engine) {
    in_transaction(engine, [&](py::handle conn) {
        py::object found = conn.attr("execute")(text()("SELECT count(*) FROM config WHERE key = 'uuid'"))
                               .attr("scalar")();
        if (found.cast<long long>() > 0) return;
        py::object id = py::str(attr_cached("uuid", "uuid1")());
        py::object value = attr_cached("json", "dumps")(id);
        py::dict params;
        params["uuid"] = value;
        conn.attr("execute")(text()("INSERT INTO config (key, value) VALUES ('uuid', :uuid)"), params);
    });
}

void migrate_version_5(py::handle engine) {
    add_columns(engine, {
                            {"pipeline", "issues_summary", "ALTER TABLE pipeline ADD COLUMN issues_summary JSON"},
                            {"pipeline", "profiler_top5", "ALTER TABLE pipeline ADD COLUMN profiler_top5 JSON"},
                        });
}

void run_step(int version, py::handle engine) {
    switch (version) {
        case 2: migrate_version_2(engine); break;
        case 3: migrate_version_3(engine); break;
        case 4: migrate_version_4(engine); break;
        case 5: migrate_version_5(engine); break;
        default: break;
    }
}

void migrate(py::handle engine, py::handle factory) {
    py::module_ models = require_module("quelvo_core.db.models");
    models.attr("Base").attr("metadata").attr("create_all")(py::arg("bind") = engine);

    py::object session = factory();
    try {
        py::object schema_version = models.attr("SchemaVersion");
        py::object row;
        bool is_new = false;
        try {
            row = session.attr("query")(schema_version).attr("one")();
        } catch (py::error_already_set& e) {
            if (!e.matches(attr_cached("sqlalchemy.exc", "NoResultFound"))) throw;
            is_new = true;
        }
        if (is_new) {
            // A new file. Tables that existed without a version row are brought to the current
            // columns too (the steps skip what the tables just created already have).
            for (int v = 2; v <= LATEST_SCHEMA_VERSION; ++v)
                if (v != 4) run_step(v, engine);
            py::object project = models.attr("ProjectRecord").attr("get_default_project")(session);
            session.attr("add")(project);
            session.attr("commit")();
            migrate_version_4(engine);
            session.attr("add")(schema_version(py::arg("version") = LATEST_SCHEMA_VERSION));
            session.attr("commit")();
        } else {
            for (int v = 2; v <= LATEST_SCHEMA_VERSION; ++v) {
                if (row.attr("version").cast<long long>() >= v) continue;
                run_step(v, engine);
                row.attr("version") = v;
                session.attr("commit")();
            }
        }
    } catch (...) {
        try {
            session.attr("close")();
        } catch (py::error_already_set&) {
        }
        throw;
    }
    session.attr("close")();
}

}  // namespace

void init_db_migrate(py::module_& m) {
    m.doc() = "Schema migrations of the local database.";
    m.attr("LATEST_SCHEMA_VERSION") = LATEST_SCHEMA_VERSION;

    static const Signature migrate_sig("migrate", {{"engine"}, {"Session"}});
    def(m, "migrate", migrate_sig,
        [](Bound& a) -> py::object {
            migrate(a["engine"], a["Session"]);
            return py::none();
        },
        "Connect to the db and ensure the tables are current");

    struct Step {
        const char* name;
        int version;
        const char* doc;
    };
    static const Step steps[] = {
        {"migrate_version_2", 2, "Migrate to schema version 2"},
        {"migrate_version_3", 3, "Add KPI info to project"},
        {"migrate_version_4", 4, "Add uuid to each database"},
        {"migrate_version_5", 5, "Add 2 more JSON fields to pipeline record"},
    };
    for (const auto& s : steps) {
        int version = s.version;
        def(m, s.name, Signature(s.name, {{"engine"}}),
            [version](Bound& a) -> py::object {
                run_step(version, a["engine"]);
                return py::none();
            },
            s.doc);
    }
}

}  // namespace qv
