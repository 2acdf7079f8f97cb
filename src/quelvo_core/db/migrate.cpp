// quelvo_core.db.migrate: brings a database file to the current schema on first use.
//
// Every piece of work runs in a write transaction taken before anything is read (SQLite's
// BEGIN IMMEDIATE; a transaction-scoped advisory lock on PostgreSQL), so processes that
// open one database at the same moment take turns: the first sets a new file up, the others
// find it done. Setting up a new file (tables, version row, default user and project,
// database id) is one transaction and inserts only what is missing. An older file is
// brought forward one step per transaction, the version row rewritten with the step, so
// an interrupted migration leaves a file that the next run finishes; each step skips what
// is already there.
#include "quelvo_core/db/migrate.h"

#include "support/classdef.h"
#include "support/modules.h"

#include <string>
#include <vector>

namespace qv {

namespace {

constexpr int LATEST_SCHEMA_VERSION = 5;
// The advisory lock that serialises the migrations of one PostgreSQL database ("quelvo").
constexpr long long MIGRATION_LOCK = 0x7175656c766fLL;

py::handle text() { return attr_cached("sqlalchemy", "text"); }
py::module_ models() { return require_module("quelvo_core.db.models"); }

std::string dialect_of(py::handle bind) { return bind.attr("dialect").attr("name").cast<std::string>(); }

struct AddColumn {
    const char* table;
    const char* column;
    const char* statement;
};

// Runs `body(conn)` in one write transaction on a connection of its own; the write lock
// is taken before the body reads anything.
template <typename F>
void locked_transaction(py::handle engine, F&& body) {
    py::object conn = engine.attr("connect")();
    py::object trans;
    try {
        trans = conn.attr("begin")();
        std::string dialect = dialect_of(engine);
        if (dialect == "sqlite") {
            // SQLite's Python driver opens no transaction for schema statements by itself:
            // opening it here makes a step all-or-nothing and takes the write lock at once.
            conn.attr("exec_driver_sql")("BEGIN IMMEDIATE");
        } else if (dialect == "postgresql") {
            py::dict key;
            key["key"] = MIGRATION_LOCK;
            conn.attr("execute")(text()("SELECT pg_advisory_xact_lock(:key)"), key);
        }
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

void add_columns(py::handle conn, const std::vector<AddColumn>& columns) {
    bool postgres = dialect_of(conn) == "postgresql";
    for (const auto& c : columns) {
        if (column_names(conn, c.table).contains(py::str(c.column))) continue;
        std::string statement = c.statement;
        // PostgreSQL names binary columns BYTEA
        auto blob = statement.rfind(" BLOB");
        if (postgres && blob != std::string::npos) statement.replace(blob, 5, " BYTEA");
        conn.attr("execute")(text()(statement));
    }
}

void step_2(py::handle conn) {
    add_columns(conn, {
                          {"project", "initial_pipeline_id", "ALTER TABLE project ADD COLUMN initial_pipeline_id INT"},
                          {"project", "final_pipeline_id", "ALTER TABLE project ADD COLUMN final_pipeline_id INT"},
                          {"pipeline", "raw_pipeline", "ALTER TABLE pipeline ADD COLUMN raw_pipeline BLOB"},
                      });
}

void step_3(py::handle conn) { add_columns(conn, {{"project", "kpis", "ALTER TABLE project ADD COLUMN kpis JSON"}}); }

void step_4(py::handle conn) {
    py::object found = conn.attr("execute")(text()("SELECT count(*) FROM config WHERE key = 'uuid'")).attr("scalar")();
    if (found.cast<long long>() > 0) return;
    py::object id = py::str(attr_cached("uuid", "uuid1")());
    py::dict params;
    params["uuid"] = attr_cached("json", "dumps")(id);
    conn.attr("execute")(text()("INSERT INTO config (key, value) VALUES ('uuid', :uuid)"), params);
}

void step_5(py::handle conn) {
    add_columns(conn, {
                          {"pipeline", "issues_summary", "ALTER TABLE pipeline ADD COLUMN issues_summary JSON"},
                          {"pipeline", "profiler_top5", "ALTER TABLE pipeline ADD COLUMN profiler_top5 JSON"},
                      });
}

void run_step(int version, py::handle conn) {
    switch (version) {
        case 2: step_2(conn); break;
        case 3: step_3(conn); break;
        case 4: step_4(conn); break;
        case 5: step_5(conn); break;
        default: break;
    }
}

// The lowest id of the rows of `table` matching `where`, or None.
py::object lowest_id(py::handle conn, py::handle table, py::handle where) {
    py::object query = attr_cached("sqlalchemy", "select")(attr_cached("sqlalchemy", "func").attr("min")(
        table.attr("c").attr("id")));
    return conn.attr("execute")(query.attr("where")(where)).attr("scalar")();
}

// The acting user "demo" and its "Default Project", each inserted only when missing.
void ensure_default_project(py::handle conn) {
    py::object user = models().attr("User").attr("__table__");
    py::object project = models().attr("ProjectRecord").attr("__table__");
    py::object uid = lowest_id(conn, user, user.attr("c").attr("username").attr("__eq__")("demo"));
    if (uid.is_none()) {
        py::object inserted = conn.attr("execute")(user.attr("insert")().attr("values")(py::arg("username") = "demo"));
        uid = inserted.attr("inserted_primary_key")[py::int_(0)];
    }
    py::object c = project.attr("c");
    py::object mine = attr_cached("sqlalchemy", "and_")(
        c.attr("name").attr("__eq__")(models().attr("ProjectRecord").attr("DEFAULT_NAME")),
        c.attr("owner_id").attr("__eq__")(uid));
    if (lowest_id(conn, project, mine).is_none())
        conn.attr("execute")(project.attr("insert")().attr("values")(
            py::arg("name") = models().attr("ProjectRecord").attr("DEFAULT_NAME"), py::arg("owner_id") = uid));
}

// One locked transaction; returns true when the file is current afterwards.
bool migrate_once(py::handle conn) {
    models().attr("Base").attr("metadata").attr("create_all")(py::arg("bind") = conn);
    py::object version =
        conn.attr("execute")(text()("SELECT version FROM schema_version")).attr("scalars")().attr("one_or_none")();
    if (version.is_none()) {
        // A new file (or tables without a version row): the columns the steps add, the
        // default project, the database id, then the version row, all at once.
        for (int v = 2; v <= LATEST_SCHEMA_VERSION; ++v)
            if (v != 4) run_step(v, conn);
        ensure_default_project(conn);
        step_4(conn);
        py::dict params;
        params["v"] = LATEST_SCHEMA_VERSION;
        conn.attr("execute")(text()("INSERT INTO schema_version (version) VALUES (:v)"), params);
        return true;
    }
    long long current = version.cast<long long>();
    if (current >= LATEST_SCHEMA_VERSION) return true;
    int next = current < 2 ? 2 : static_cast<int>(current) + 1;
    run_step(next, conn);
    py::dict params;
    params["v"] = next;
    conn.attr("execute")(text()("UPDATE schema_version SET version = :v"), params);
    return next >= LATEST_SCHEMA_VERSION;
}

void migrate(py::handle engine) {
    bool current = false;
    while (!current) locked_transaction(engine, [&](py::handle conn) { current = migrate_once(conn); });
}

}  // namespace

void init_db_migrate(py::module_& m) {
    m.doc() = "Schema migrations of the local database.";
    m.attr("LATEST_SCHEMA_VERSION") = LATEST_SCHEMA_VERSION;

    static const Signature migrate_sig("migrate", {{"engine"}, {"Session"}});
    def(m, "migrate", migrate_sig,
        [](Bound& a) -> py::object {
            // Each piece of work has a connection and transaction of its own; the session
            // factory is part of the interface but not needed.
            migrate(a["engine"]);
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
                locked_transaction(a["engine"], [&](py::handle conn) { run_step(version, conn); });
                return py::none();
            },
            s.doc);
    }
}

}  // namespace qv
