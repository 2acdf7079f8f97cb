// quelvo_core.db.models: where the local database lives, its engine and per-thread
// sessions, and the record classes mapped on one SQLAlchemy declarative base.
//
// Every record class is an ordinary Python class made by calling the declarative base's
// metaclass with Column objects, relationships and native methods in its namespace, so
// the ORM instruments it exactly as it would a class written in Python.
#include "quelvo_core/db/models.h"

#include "quelvo_core/db/restricted_pickle.h"
#include "quelvo_core/db/serializer.h"
#include "support/classdef.h"
#include "support/modules.h"

#include <string>
#include <vector>

namespace qv {

namespace {

// Given as the module of the KPI named tuple and the DatasetKind enumeration, so both report this
// module in their __module__ and pickle can find them here by name.
constexpr const char* MODULE = "quelvo_core.db.models";
// With APP_AUTHOR, passed to platformdirs.user_data_dir in define_location to pick the per-user
// data directory.
constexpr const char* APP_NAME = "quelvo_core";
constexpr const char* APP_AUTHOR = "Quelvo";
// Joined to the data directory to form SQLITE_DB_PATH, the default database file named in the
// default connection string.
constexpr const char* DB_FILE = "quelvo.db";

// Set once by init_db_models with a reference of its own that is never released, so models() can
// borrow it on every call without an import lookup.
PyObject* g_models = nullptr;  // the module, kept for the life of the process

// A borrowed handle to the module object: the module-level state (_engine, _session, _lock, _dsn)
// is read and written through it.
py::module_ models() { return py::reinterpret_borrow<py::module_>(g_models); }

py::handle sa(const char* name) { return attr_cached("sqlalchemy", name); }
py::handle orm(const char* name) { return attr_cached("sqlalchemy.orm", name); }
py::handle no_result_found() { return attr_cached("sqlalchemy.exc", "NoResultFound"); }

// format(value, ""): the plain text form used by the records' text forms.
std::string fmt(py::handle value) {
    // A null format spec makes this format(value, ""), which for most values equals str(value);
    // None gives "None", so a record's text form shows missing columns as None.
    PyObject* s = PyObject_Format(value.ptr(), nullptr);
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s).cast<std::string>();
}

// The utcnow function itself, not a call of it: as a Column default SQLAlchemy calls it for each
// inserted row, so each row gets its own insert time.
py::object utcnow() { return py::reinterpret_borrow<py::object>(attr_cached("datetime", "datetime.utcnow")); }

// The ondelete keyword is passed only when given; fk("pipeline.id", "CASCADE") in the dataset
// loader record is the one use with it.
py::object fk(const char* target, const char* ondelete = nullptr) {
    if (ondelete) return sa("ForeignKey")(target, py::arg("ondelete") = ondelete);
    return sa("ForeignKey")(target);
}

// An integer primary key; indexed adds a separate index. SchemaVersion, BiasParamsRecord and
// DatasetRecord use it without one.
py::object id_column(bool indexed) {
    if (indexed) return sa("Column")(sa("Integer"), py::arg("primary_key") = true, py::arg("index") = true);
    return sa("Column")(sa("Integer"), py::arg("primary_key") = true);
}

// A Column with only a type, so it is nullable and has no default.
py::object column(py::handle type) { return sa("Column")(type); }

// A mapped class on Base: the declarative metaclass builds the table from the namespace.
ClassDef mapped(py::module_& m, const char* name, const char* table) {
    // The metaclass is taken from Base's own type, so the declarative machinery maps the class
    // when the ClassDef is built; __tablename__ names its table.
    py::object base = m.attr("Base");
    ClassDef c(m, name);
    c.metaclass(py::type::handle_of(base)).base(base).attr("__tablename__", py::str(table));
    // Returned unbuilt so that callers can chain attributes and methods; the class exists only
    // after build().
    return c;
}

// The same, documented by `summary` and how a record is made.
ClassDef mapped(py::module_& m, const char* name, const char* table, const std::string& summary) {
    ClassDef c = mapped(m, name, table);
    // Appends the note on keyword construction to the summary, indented to match the rest of the
    // class docstring.
    c.doc((summary + "\n    Made with keyword arguments, one per column or relationship.\n    ").c_str());
    return c;
}

// Runs `body` with the module's creation lock held (first engine / first session).
template <typename F>
auto with_lock(F&& body) -> decltype(body()) {
    // _lock is a threading.RLock, so it is reentrant: get_session holds it while get_engine may
    // take it again on the same thread without blocking.
    py::object lock = models().attr("_lock");
    lock.attr("acquire")();
    try {
        // The lock is released on the normal path here and on the exception path below, and the
        // exception is rethrown unchanged.
        auto r = body();
        lock.attr("release")();
        return r;
    } catch (...) {
        lock.attr("release")();
        throw;
    }
}

// rfind starting at position 0 can only match there, so this is a prefix test that never scans the
// rest of the text.
bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Splits on every separator and keeps empty fields: "a$$b" gives ["a", "", "b"] and "" gives [""],
// so the count is always one more than the separators.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        size_t pos = s.find(sep, start);
        out.push_back(s.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
        if (pos == std::string::npos) break;
        start = pos + 1;
    }
    return out;
}

// ---------------------------------------------------------------------------------------
// Engine and sessions.

// Makes the data directory (owner-only) when the default file is used, and a new
// database file with owner-only permissions, before SQLite creates it.
void prepare_sqlite_file(const std::string& dsn) {
    py::object url = sa("engine").attr("make_url")(dsn);
    // Only SQLite files are prepared; any other backend returns at once.
    if (url.attr("get_backend_name")().cast<std::string>() != "sqlite") return;
    py::object database = url.attr("database");
    // No file to prepare for a database that is in memory, given as a "file:" URI, or marked with
    // uri=true in the query.
    if (database.is_none()) return;
    std::string db = database.cast<std::string>();
    if (db.empty() || db == ":memory:" || starts_with(db, "file:")) return;
    py::object query = url.attr("query");
    if (py::bool_(query.attr("get")("uri", py::none()))) return;

    py::handle os_path = attr_cached("os", "path");
    // Both paths are made absolute, so a relative connection string that names the default file
    // still matches it.
    py::object path = os_path.attr("abspath")(db);
    py::object default_path = os_path.attr("abspath")(models().attr("SQLITE_DB_PATH"));
    if (path.equal(default_path)) {
        // First use of the default database: the per-user data directory, readable by its owner only.
        attr_cached("os", "makedirs")(models().attr("USER_DATA_DIR"), py::arg("mode") = 0700,
                                      py::arg("exist_ok") = true);
    }
    // A missing parent directory is left for SQLite to report when it opens the file.
    py::object parent = os_path.attr("dirname")(path);
    if (!os_path.attr("isdir")(parent).cast<bool>()) return;  // SQLite reports the missing directory
    // An existing file is left as it is: its permissions are not changed.
    if (os_path.attr("exists")(path).cast<bool>()) return;
    py::handle os = import_cached("os");
    // O_EXCL makes the create fail when the file appears between the check above and this call,
    // instead of opening someone else's file.
    int flags = os.attr("O_WRONLY").cast<int>() | os.attr("O_CREAT").cast<int>() | os.attr("O_EXCL").cast<int>();
    try {
        // Creates an empty file with mode 0600 (reduced by the umask) and closes it at once;
        // SQLite then treats the zero-length file as a new database and keeps its permissions.
        py::object fd = os.attr("open")(path, flags, 0600);
        os.attr("close")(fd);
    } catch (py::error_already_set& e) {
        // Someone made it meanwhile, or the file system refuses: SQLite reports what matters.
        if (!e.matches(PyExc_OSError)) throw;
    }
}

// Double-checked creation: the engine is read without the lock first, then read again under the
// lock so two threads never both create it.
py::object get_engine() {
    py::module_ m = models();
    py::object engine = m.attr("_engine");
    if (!engine.is_none()) return engine;
    return with_lock([&]() -> py::object {
        py::object existing = m.attr("_engine");
        if (!existing.is_none()) return existing;
        // str() of the stored value, so set_dsn may have been given any object whose text form is
        // a connection string.
        std::string dsn = py::str(m.attr("_dsn")).cast<std::string>();
        // JSON columns are written with this module's serializer instead of SQLAlchemy's default
        // json.dumps.
        py::object serializer = require_module("quelvo_core.db.serializer").attr("json_serializer");
        py::object made;
        if (starts_with(dsn, "sqlite:")) {
            prepare_sqlite_file(dsn);
            py::dict connect_args;
            // The sqlite3 driver refuses by default to use a connection from a thread other than
            // its creator; the pool's connections serve the sessions of every thread.
            connect_args["check_same_thread"] = false;
            made = sa("create_engine")(dsn, py::arg("json_serializer") = serializer,
                                       py::arg("connect_args") = connect_args);
        } else {
            py::object url = sa("engine").attr("make_url")(dsn);
            // "postgresql://" names the psycopg2 driver: with only psycopg 3 installed (the
            // postgres extra), that one is used.
            py::handle find_spec = attr_cached("importlib.util", "find_spec");
            // The rewrite happens only for the bare "postgresql" driver name when psycopg2 is
            // absent and psycopg is present; an explicit driver in the connection string is kept.
            if (url.attr("drivername").cast<std::string>() == "postgresql" && find_spec("psycopg2").is_none() &&
                !find_spec("psycopg").is_none())
                url = url.attr("set")(py::arg("drivername") = "postgresql+psycopg");
            made = sa("create_engine")(url, py::arg("json_serializer") = serializer);
        }
        // Stored before returning, so every later call takes the lock-free path above.
        m.attr("_engine") = made;
        return made;
    });
}

// Same double-checked pattern as get_engine, for the scoped session factory; calling the factory
// returns the calling thread's own session.
py::object get_session() {
    py::module_ m = models();
    py::object factory = m.attr("_session");
    if (!factory.is_none()) return factory();
    return with_lock([&]() -> py::object {
        py::object existing = m.attr("_session");
        if (!existing.is_none()) return existing();
        py::object engine = get_engine();
        // scoped_session keeps one Session per thread, all bound to the single process engine.
        py::object made = orm("scoped_session")(orm("sessionmaker")(py::arg("bind") = engine));
        // The factory is stored before migrate runs; later calls return from the lock-free path
        // and do not migrate again.
        m.attr("_session") = made;
        // migrate opens its own connections and transactions on the engine; the session factory is
        // passed but not used by it.
        require_module("quelvo_core.db.migrate").attr("migrate")(engine, made);
        return made();
    });
}

// ---------------------------------------------------------------------------------------
// Passwords: salted PBKDF2-SHA256, kept as "pbkdf2_sha256$<iterations>$<salt hex>$<hash hex>".

constexpr int PBKDF2_ITERATIONS = 120000;

// Sixteen random bytes of salt, the password encoded as UTF-8 and 120000 rounds of PBKDF2-SHA256,
// kept as "pbkdf2_sha256$120000$" followed by 32 hex digits of salt, "$" and 64 hex digits of
// digest.
py::object hash_password(py::handle password) {
    py::object salt = attr_cached("os", "urandom")(16);
    py::object pw = py::str(password).attr("encode")("utf-8");
    py::object digest = attr_cached("hashlib", "pbkdf2_hmac")("sha256", pw, salt, PBKDF2_ITERATIONS);
    return py::str("pbkdf2_sha256${}${}${}").format(PBKDF2_ITERATIONS, salt.attr("hex")(), digest.attr("hex")());
}

bool check_password(py::handle password, py::handle hashed) {
    // A user without a stored hash never matches any password.
    if (hashed.is_none()) return false;
    std::vector<std::string> parts = split(py::str(hashed).cast<std::string>(), '$');
    // Exactly four "$"-separated fields are required; a hash of another scheme or shape is a
    // non-match rather than an error.
    if (parts.size() != 4 || parts[0] != "pbkdf2_sha256") return false;
    int iterations = 0;
    try {
        // The iteration count is read from the stored hash, so hashes made with another count
        // still verify.
        iterations = std::stoi(parts[1]);
    } catch (...) {
        return false;
    }
    py::object salt, expected;
    try {
        // Malformed hex in the salt or digest field makes fromhex raise ValueError, which is
        // turned into a non-match.
        salt = py::module_::import("builtins").attr("bytes").attr("fromhex")(parts[2]);
        expected = py::module_::import("builtins").attr("bytes").attr("fromhex")(parts[3]);
    } catch (py::error_already_set&) {
        return false;
    }
    py::object pw = py::str(password).attr("encode")("utf-8");
    py::object digest = attr_cached("hashlib", "pbkdf2_hmac")("sha256", pw, salt, iterations);
    // compare_digest takes a time that does not depend on where the two digests first differ.
    return attr_cached("hmac", "compare_digest")(digest, expected).cast<bool>();
}

// ---------------------------------------------------------------------------------------

py::object query_one(py::handle session, py::handle cls, py::kwargs filters) {
    // one() raises NoResultFound when no row matches and MultipleResultsFound when several do;
    // Config.get_current_project_id catches only the first.
    return session.attr("query")(cls).attr("filter_by")(**filters).attr("one")();
}

// The first row of `cls` matching `filters`, in id order, or None. The acting user and the
// default project are looked up this way: a file that holds two of either (written by
// processes that set it up at the same moment before setup was serialised) still works,
// with the oldest row.
py::object lowest(py::handle session, py::handle cls, py::kwargs filters) {
    // Ordered by id so the oldest matching row is returned; first() gives None on no match.
    return session.attr("query")(cls).attr("filter_by")(**filters).attr("order_by")(cls.attr("id")).attr("first")();
}

// Inserts and commits a "demo" user when none exists, so the call also commits anything else
// already pending in the session.
py::object current_user(py::handle cls, py::handle session) {
    py::kwargs f;
    f["username"] = py::str("demo");
    py::object found = lowest(session, cls, f);
    if (!found.is_none()) return found;
    py::object user = cls(py::arg("username") = "demo");
    session.attr("add")(user);
    session.attr("commit")();
    return user;
}

// Writes one configuration row, creating or replacing it in one statement, so that two
// processes writing a new key at once both succeed; then commits the session.
void write_config(py::handle cls, py::handle session, py::handle key, py::handle value) {
    // The dialect decides between one upsert statement and a read-then-write through the ORM.
    std::string dialect = session.attr("get_bind")().attr("dialect").attr("name").cast<std::string>();
    if (dialect == "sqlite" || dialect == "postgresql") {
        py::handle insert =
            attr_cached(dialect == "sqlite" ? "sqlalchemy.dialects.sqlite" : "sqlalchemy.dialects.postgresql", "insert");
        // INSERT ... ON CONFLICT (key) DO UPDATE: "excluded" is the row that failed to insert, so
        // its value replaces the stored one.
        py::object statement = insert(cls.attr("__table__")).attr("values")(py::arg("key") = key, py::arg("value") = value);
        py::dict replace;
        replace["value"] = statement.attr("excluded").attr("value");
        statement = statement.attr("on_conflict_do_update")(py::arg("index_elements") = py::make_tuple("key"),
                                                             py::arg("set_") = replace);
        session.attr("execute")(statement);
    } else {
        // Other databases look the row up by primary key and change it, or add a new one when
        // absent.
        py::object row = session.attr("get")(cls, key);
        if (!row.is_none())
            row.attr("value") = value;
        else
            session.attr("add")(cls(py::arg("key") = key, py::arg("value") = value));
    }
    // Commits on both paths, which also commits any other change pending in the session.
    session.attr("commit")();
}

// Returns the KPI run of this pipeline from the project's kpis JSON, searching data_pipeline_kpis
// before debias_pipeline_kpis.
py::object find_kpi_dict(py::handle record, py::handle kpis) {
    py::object rid = record.attr("id");
    py::object rname = record.attr("name");
    for (const char* list_name : {"data_pipeline_kpis", "debias_pipeline_kpis"}) {
        py::object runs = kpis.attr("get")(list_name);
        // A missing list, or one that is not a list, is skipped.
        if (runs.is_none() || !py::isinstance<py::list>(runs)) continue;
        py::object by_id = py::none(), by_name = py::none();
        for (py::handle run : runs) {
            // Entries that are not dicts are skipped; each later match overwrites an earlier one,
            // so the last matching run wins.
            if (!py::isinstance<py::dict>(run)) continue;
            py::object pid = run.attr("get")("pipeline_id");
            // Compared with ==, so a run holding pipeline_id 3 matches a record whose id is 3.
            if (!rid.is_none() && !pid.is_none() && pid.equal(rid)) by_id = py::reinterpret_borrow<py::object>(run);
            py::object pname = run.attr("get")("pipeline_name");
            if (!rname.is_none() && !pname.is_none() && pname.equal(rname))
                by_name = py::reinterpret_borrow<py::object>(run);
        }
        // The latest run of the pipeline counts; its id identifies it, its name when the
        // id was not known when the figures were taken.
        if (!by_id.is_none()) return by_id;
        // A match by id in a list is preferred over one by name; the first list with any match
        // decides, e.g. a name match in the data list beats an id match in the debias list.
        if (!by_name.is_none()) return by_name;
    }
    // An empty dict when neither list has a match, so every KPI reads as None.
    return py::dict();
}

// Imported when PipelineRecord is defined, to give the state column its enumeration.
py::object pipeline_state_class() {
    // The pipeline framework owns the states; the column stores their names.
    return require_module("quelvo_core.pipeline").attr("PipelineState");
}

}  // namespace

// Exported through models.h for other parts of the program.
py::object models_get_session() { return get_session(); }
py::object models_restricted_loads(py::handle data) { return restricted_loads(data); }

// Builds a PipelineRecord from a pipeline and its already pickled bytes and adds it to the
// session; nothing is committed here.
static py::object pipeline_record(py::handle cls, py::handle session, py::handle pipeline, py::handle raw) {
    py::object name = pipeline.attr("name");
    py::object type = pipeline.attr("TYPE");
    py::object state = pipeline.attr("state");
    py::object project_id = pipeline.attr("project_id");
    py::object algorithm = pipeline.attr("get_algorithm_class_name")();
    py::object record = cls(py::arg("name") = name, py::arg("type") = type, py::arg("state") = state,
                            py::arg("project_id") = project_id, py::arg("raw_pipeline") = raw,
                            py::arg("algorithm_class") = algorithm);
    session.attr("add")(record);
    // dataset_loader is optional; getattr with a default also covers pipelines without the
    // attribute.
    py::object loader = py::getattr(pipeline, "dataset_loader", py::none());
    if (!loader.is_none()) {
        // to_db adds the loader record, and its bias parameters record, to the same session.
        py::object loader_record = models().attr("DatasetLoaderRecord").attr("to_db")(session, loader);
        // Linked through the relationship, so the foreign key is filled in when the session
        // flushes, after the pipeline row has its id.
        loader_record.attr("data_pipeline") = record;
    }
    return record;
}

// Unlike PipelineRecord.to_db, which pickles the pipeline itself, this takes bytes already pickled
// by the caller.
py::object new_pipeline_record(py::handle session, py::handle pipeline, py::handle raw) {
    return pipeline_record(models().attr("PipelineRecord"), session, pipeline, raw);
}

namespace {

// The signature of the record methods that take the instance alone.
const Signature& self_sig() {
    // Named for __repr__ but shared by every method that takes only self, such as __str__ and
    // __json__.
    static const Signature sig("__repr__", {{"self"}});
    return sig;
}

// Where the database lives. The engine, the session factory and the directory itself are
// made on first use of the database.
void define_location(py::module_& m) {
    // Only computes the directory; prepare_sqlite_file creates it on the first use of the default
    // file.
    py::object data_dir = attr_cached("platformdirs", "user_data_dir")(py::arg("appname") = APP_NAME,
                                                                      py::arg("appauthor") = APP_AUTHOR);
    m.attr("USER_DATA_DIR") = data_dir;
    m.attr("SQLITE_DB_PATH") = attr_cached("os", "path").attr("join")(data_dir, DB_FILE);
    m.attr("_dsn") = py::str("sqlite:///") + py::str(m.attr("SQLITE_DB_PATH"));
    // None marks the engine and session factory as not yet made; get_engine and get_session test
    // for it.
    m.attr("_engine") = py::none();
    m.attr("_session") = py::none();
    // Reentrant, see with_lock.
    m.attr("_lock") = attr_cached("threading", "RLock")();
}

// The engine and per-thread sessions.
void define_session_functions(py::module_& m) {
    static const Signature set_dsn_sig("set_dsn", {{"dsn"}});
    def(m, "set_dsn", set_dsn_sig,
        [](Bound& a) -> py::object {
            py::module_ mm = models();
            // The engine keeps the connection string it was made with, so changing _dsn afterwards
            // would have no effect; it is refused instead.
            if (!mm.attr("_engine").is_none())
                raise_runtime_error(
                    "set_dsn() must be called before the database is first used: the engine already exists");
            // Stored as given; get_engine converts it to text when it first builds the engine.
            mm.attr("_dsn") = a["dsn"];
            return py::none();
        },
        "Set the database connection parameters");

    static const Signature no_args_engine("get_engine", {});
    def(m, "get_engine", no_args_engine, [](Bound&) { return get_engine(); },
        "The process's database engine, made on the first call from the connection string (set_dsn,\n"
        "else the quelvo.db file in the user's data directory).\n\n"
        ":return: the SQLAlchemy Engine\n");
    static const Signature no_args_session("get_session", {});
    def(m, "get_session", no_args_session, [](Bound&) { return get_session(); },
        "The calling thread's database session; the first call of the process also creates or brings\n"
        "forward the database's tables. Use it as a block: with get_session() as session: ...\n\n"
        ":return: the SQLAlchemy Session of this thread\n");
    static const Signature no_args_close("close_session", {});
    // close() on a scoped_session closes the calling thread's session only; the factory is kept,
    // so get_session later gives the thread a new one.
    def(m, "close_session", no_args_close, [](Bound&) -> py::object {
        py::object factory = models().attr("_session");
        // Does nothing before the first get_session of the process.
        if (!factory.is_none()) factory.attr("close")();
        return py::none();
    },
        "Close the calling thread's database session, if one was made.\n\n"
        ":return: None\n");
}

void define_password_functions(py::module_& m) {
    static const Signature hash_sig("hash_password", {{"password"}});
    def(m, "hash_password", hash_sig, [](Bound& a) { return hash_password(a["password"]); },
        "Salted one-way hash of a password, as kept in the user table");
    static const Signature check_sig("check_password", {{"password"}, {"hashed"}});
    // The bool result is wrapped as a Python bool for the return value.
    def(m, "check_password", check_sig, [](Bound& a) -> py::object { return py::bool_(check_password(a["password"], a["hashed"])); },
        "Whether a password matches a hash made by hash_password");
}

void define_schema_version(py::module_& m) {
    // version is itself the primary key; migrate reads and writes this single row through SQL
    // rather than through the class.
    mapped(m, "SchemaVersion", "schema_version",
           "The schema version of the database file: one row, its version.")
        .attr("version", id_column(false))
        .method("__repr__", self_sig(),
                [](Bound& a) -> py::object {
                    // Example: a file at version 5 shows as "<QUELVO:Schema version 5>".
                    return py::str("<QUELVO:Schema version " + fmt(a["self"].attr("version")) + ">");
                })
        .build();
}

void define_config(py::module_& m) {
    py::handle String = sa("String"), JSON = sa("JSON");
    static const Signature cfg_get_cur("Config.get_current_project_id", {{"cls"}, {"session"}});
    static const Signature cfg_set_cur("Config.set_current_project_id", {{"cls"}, {"session"}, {"project_id"}});
    static const Signature cfg_get("Config.get", {{"cls"}, {"session"}, {"key"}});
    static const Signature cfg_set("Config.set", {{"cls"}, {"session"}, {"key"}, {"value"}});
    // key is the primary key, so session.get finds a row by key; value is JSON, written with this
    // module's serializer.
    mapped(m, "Config", "config")
        .doc("Persistent user configuration lives in this database")
        .attr("key", sa("Column")(String, py::arg("primary_key") = true))
        .attr("value", sa("Column")(JSON, py::arg("nullable") = true))
        .attr("CURRENT_PROJECT", py::str("current-project"))
        .attr("UUID", py::str("uuid"))
        .method("__str__", self_sig(),
                [](Bound& a) -> py::object {
                    py::object key = a["self"].attr("key"), value = a["self"].attr("value");
                    // The value is formatted first and replaced only for the token key with a
                    // value set; a None token still shows as None.
                    std::string shown = fmt(value);
                    // The dashboard token is a secret: its text form never shows it.
                    if (py::isinstance<py::str>(key) && key.cast<std::string>() == "dashboard.token" &&
                        !value.is_none())
                        shown = "********";
                    return py::str("<QUELVO:Config " + fmt(key) + "=" + shown + ">");
                })
        .class_method("get_current_project_id", cfg_get_cur,
                      [](Bound& a) -> py::object {
                          py::kwargs f;
                          f["key"] = a["cls"].attr("CURRENT_PROJECT");
                          try {
                              // The "current-project" row's value, or None below when no such row
                              // exists.
                              return query_one(a["session"], a["cls"], f).attr("value");
                          } catch (py::error_already_set& e) {
                              if (!e.matches(no_result_found())) throw;
                          }
                          return py::none();
                      },
                      "Get the current project id")
        .class_method("set_current_project_id", cfg_set_cur,
                      [](Bound& a) -> py::object {
                          // An upsert followed by a commit, see write_config.
                          write_config(a["cls"], a["session"], a["cls"].attr("CURRENT_PROJECT"), a["project_id"]);
                          return py::none();
                      },
                      "Set the current project id")
        .class_method("get", cfg_get,
                      [](Bound& a) -> py::object {
                          // A missing key and a key whose stored JSON is null both give None.
                          py::object row = a["session"].attr("get")(a["cls"], a["key"]);
                          return row.is_none() ? py::object(py::none()) : py::object(row.attr("value"));
                      },
                      "Get configuration value")
        .class_method("set", cfg_set,
                      [](Bound& a) -> py::object {
                          // Same upsert-and-commit path as set_current_project_id, for any key.
                          write_config(a["cls"], a["session"], a["key"], a["value"]);
                          return py::none();
                      },
                      "Set a configuration value")
        .build();
}

void define_user(py::module_& m) {
    py::handle String = sa("String"), Boolean = sa("Boolean");
    static const Signature user_cur("User.get_current_user", {{"cls"}, {"session"}});
    static const Signature user_lookup("User.lookup", {{"cls"}, {"username"}});
    static const Signature user_identify("User.identify", {{"cls"}, {"id"}});
    // Only username and password-related columns are shown here; is_active defaults to true both
    // when inserted through the ORM and in the table's own default.
    mapped(m, "User", "user",
           "A user of the database: username, password hash, full_name, is_active and roles (a\n"
           "    comma-separated text). The system acts as the user \"demo\".")
        .attr("id", id_column(true))
        .attr("username", column(String))
        .attr("password", sa("Column")(String, py::arg("nullable") = true))
        .attr("full_name", column(String))
        .attr("is_active", sa("Column")(Boolean, py::arg("default") = true, py::arg("server_default") = "true"))
        .attr("roles", column(String))
        .class_method("get_current_user", user_cur, [](Bound& a) { return current_user(a["cls"], a["session"]); },
                      "Default user is 'demo'")
        .property("rolenames",
                  [](py::object self) -> py::object {
                      // roles None makes split raise AttributeError, giving an empty list; an
                      // empty text gives [""].
                      try {
                          return self.attr("roles").attr("split")(",");
                      } catch (py::error_already_set&) {
                          return py::list();
                      }
                  })
        .class_method("lookup", user_lookup,
                      [](Bound& a) -> py::object {
                          py::kwargs f;
                          f["username"] = a["username"];
                          // Uses the calling thread's session from get_session, not one passed in;
                          // one_or_none gives None for an unknown name.
                          return get_session().attr("query")(a["cls"]).attr("filter_by")(**f).attr("one_or_none")();
                      })
        .class_method("identify", user_identify,
                      [](Bound& a) -> py::object { return get_session().attr("get")(a["cls"], a["id"]); })
        .property("identity", [](py::object self) -> py::object { return self.attr("id"); })
        .method("__repr__", self_sig(),
                [](Bound& a) -> py::object {
                    py::object s = a["self"];
                    // Example: id 1, username demo and no full name show as <User [1] demo
                    // "None">.
                    return py::str("<User [" + fmt(s.attr("id")) + "] " + fmt(s.attr("username")) + " \"" +
                                   fmt(s.attr("full_name")) + "\">");
                })
        .method("__json__", self_sig(),
                [](Bound&) -> py::object {
                    // Returns the names of the attributes to serialize, not their values.
                    return py::make_tuple("id", "username", "full_name", "is_active", "roles");
                })
        .build();
}

void define_kpi_record(py::module_& m) {
    // A named tuple type named KPI, kept as KPIRecord; the kpis property returns lists of them.
    m.attr("KPIRecord") = attr_cached("collections", "namedtuple")("KPI", py::make_tuple("name", "value"),
                                                                    py::arg("module") = MODULE);
}

void define_project_record(py::module_& m) {
    py::handle Integer = sa("Integer"), String = sa("String"), DateTime = sa("DateTime"), JSON = sa("JSON");
    py::handle relationship = orm("relationship");
    // Columns are made in declaration order: the table takes their order from it.
    py::object id = id_column(true);
    py::object name = column(String);
    py::object owner_id = sa("Column")(Integer, fk("user.id"));
    // The callable is the default, so the time is taken when each project row is inserted.
    py::object created_date = sa("Column")(DateTime, py::arg("index") = true, py::arg("default") = utcnow());
    py::object end_date = sa("Column")(DateTime, py::arg("index") = true);
    // The dict type is the default, so each new row gets a fresh empty dict rather than one shared
    // object.
    py::object kpis = sa("Column")(JSON, py::arg("default") = py::module_::import("builtins").attr("dict"));
    // The project table has two foreign keys to pipeline, so each pipeline relationship below
    // names its own column through foreign_keys.
    py::object initial_id = sa("Column")(Integer, fk("pipeline.id"));
    py::object final_id = sa("Column")(Integer, fk("pipeline.id"));
    static const Signature default_sig("ProjectRecord.get_default_project", {{"cls"}, {"session"}});
    static const Signature to_db_sig("ProjectRecord.to_db", {{"cls"}, {"session"}, {"project"}});
    // The owner relationship gives User a "projects" backref; PipelineRecord.project points back
    // at this table, a cycle that its post_update flag lets SQLAlchemy insert in two steps.
    mapped(m, "ProjectRecord", "project")
        .doc("An Quelvo Project Record")
        .attr("id", id)
        .attr("name", name)
        .attr("owner_id", owner_id)
        .attr("created_date", created_date)
        .attr("end_date", end_date)
        .attr("kpis", kpis)
        .attr("initial_pipeline_id", initial_id)
        .attr("final_pipeline_id", final_id)
        .attr("owner", relationship("User", py::arg("backref") = "projects",
                                    py::arg("foreign_keys") = py::make_tuple(owner_id)))
        .attr("initial_pipeline",
              relationship("PipelineRecord", py::arg("foreign_keys") = py::make_tuple(initial_id)))
        .attr("final_pipeline", relationship("PipelineRecord", py::arg("foreign_keys") = py::make_tuple(final_id)))
        .attr("DEFAULT_NAME", py::str("Default Project"))
        .class_method("get_default_project", default_sig,
                      [](Bound& a) -> py::object {
                          py::object cls = a["cls"], session = a["session"];
                          // May insert and commit the demo user first.
                          py::object user = current_user(models().attr("User"), session);
                          py::kwargs f;
                          f["name"] = cls.attr("DEFAULT_NAME");
                          // filter_by on the relationship compares the owner's foreign key with
                          // the user's id.
                          f["owner"] = user;
                          py::object found = lowest(session, cls, f);
                          if (!found.is_none()) return found;
                          // A missing default project is created and committed; the oldest one is
                          // returned when there are several.
                          py::object project = cls(py::arg("name") = cls.attr("DEFAULT_NAME"),
                                                   py::arg("owner") = user);
                          session.attr("add")(project);
                          session.attr("commit")();
                          return project;
                      })
        .class_method("to_db", to_db_sig,
                      [](Bound& a) -> py::object {
                          py::object name = a["project"].attr("name");
                          py::object user = current_user(models().attr("User"), a["session"]);
                          // The record is returned without being added to the session; the caller
                          // adds it.
                          return a["cls"](py::arg("name") = name, py::arg("owner") = user);
                      },
                      "Create a db record from a user project")
        .method("__json__", self_sig(),
                [](Bound&) -> py::object {
                    // Attribute names to serialize, as for User.
                    return py::make_tuple("id", "name", "owner_id", "created_date", "end_date", "owner");
                })
        .build();
}

void define_contributor(py::module_& m) {
    py::handle Integer = sa("Integer"), Boolean = sa("Boolean");
    py::handle relationship = orm("relationship");
    py::object id = id_column(true);
    py::object user_id = sa("Column")(Integer, fk("user.id"));
    py::object project_id = sa("Column")(Integer, fk("project.id"));
    // Links a user to a project through two foreign keys; read_only defaults to false and User
    // gains a "users" backref.
    mapped(m, "Contributor", "contributor",
           "A user's access to a project other than their own: user, project and read_only.")
        .attr("id", id)
        .attr("user_id", user_id)
        .attr("project_id", project_id)
        .attr("read_only", sa("Column")(Boolean, py::arg("default") = false))
        .attr("user", relationship("User", py::arg("backref") = "users",
                                   py::arg("foreign_keys") = py::make_tuple(user_id)))
        .attr("project", relationship("ProjectRecord", py::arg("foreign_keys") = py::make_tuple(project_id)))
        .method("__json__", self_sig(),
                [](Bound&) -> py::object { return py::make_tuple("id", "user_id", "project_id", "read_only"); })
        .build();
}

void define_pipeline_record(py::module_& m) {
    py::handle Integer = sa("Integer"), String = sa("String"), DateTime = sa("DateTime"), JSON = sa("JSON"), LargeBinary = sa("LargeBinary");
    py::handle relationship = orm("relationship");
    py::object state_enum = pipeline_state_class();
    py::object id = id_column(true);
    py::object name = column(String);
    py::object type = column(String);
    // A non-native enum is kept in a plain string column, so no database enum type has to exist.
    py::object state = column(sa("Enum")(state_enum, py::arg("native_enum") = false));
    py::object created_date = sa("Column")(DateTime, py::arg("default") = utcnow());
    py::object start_date = column(DateTime);
    py::object last_modified_date = column(DateTime);
    py::object project_id = sa("Column")(Integer, fk("project.id"));
    py::object algorithm_class = column(String);
    py::object raw_pipeline = column(LargeBinary);
    py::object issues_summary = column(JSON);
    py::object profiler_top5 = column(JSON);
    // Points at another pipeline row; the children relationship with remote_side on id turns its
    // backref "parent" into the many-to-one side.
    py::object parent_id = sa("Column")(Integer, fk("pipeline.id"));
    static const Signature to_db_sig("PipelineRecord.to_db", {{"cls"}, {"session"}, {"pipeline"}});
    ClassDef c = mapped(m, "PipelineRecord", "pipeline",
                        "A recorded pipeline: its name, type, state, dates, project, parent and children, the\n"
                        "    pickled pipeline (raw_pipeline), the issue summary and profile top five of its run, and\n"
                        "    its metrics rows.");
    // "MetricsRecord.id" is given as text because that class is defined later; SQLAlchemy resolves
    // it when the mappers are configured.
    c.attr("id", id)
        .attr("name", name)
        .attr("type", type)
        .attr("state", state)
        .attr("created_date", created_date)
        .attr("start_date", start_date)
        .attr("last_modified_date", last_modified_date)
        .attr("project_id", project_id)
        .attr("algorithm_class", algorithm_class)
        .attr("raw_pipeline", raw_pipeline)
        .attr("issues_summary", issues_summary)
        .attr("profiler_top5", profiler_top5)
        // Lists come in id order, which is the order in which SQLite returns rows; other
        // databases (PostgreSQL) return rows in no fixed order.
        .attr("project", relationship("ProjectRecord", py::arg("foreign_keys") = py::make_tuple(project_id),
                                      py::arg("backref") = orm("backref")("data_pipelines", py::arg("order_by") = id),
                                      py::arg("post_update") = true))
        .attr("metrics", relationship("MetricsRecord", py::arg("back_populates") = "pipeline",
                                      py::arg("order_by") = "MetricsRecord.id"))
        .attr("parent_id", parent_id)
        .attr("children", relationship("PipelineRecord", py::arg("order_by") = id,
                                       py::arg("backref") = orm("backref")(
                                           "parent", py::arg("remote_side") = py::make_tuple(id))))
        .attr("KPI_COLUMNS", py::make_tuple("pipeline name", "percentage_fn_privileged",
                                            "percentage_fn_unprivileged", "diff_mislabeled_due_bias",
                                            "mislabeled_due_bias", "additional_prospects"))
        .method("__repr__", self_sig(),
                [](Bound& a) -> py::object {
                    // Example: record 7 of type "data" shows as "<PipelineRecord 7 data>".
                    return py::str("<PipelineRecord " + fmt(a["self"].attr("id")) + " " + fmt(a["self"].attr("type")) +
                                   ">");
                })
        .property("is_complete",
                  [](py::object self) -> py::object {
                      py::object state = self.attr("state");
                      // The enumeration is read back from the state column's type, so this needs
                      // no import of the pipeline module.
                      py::object complete = models().attr("PipelineRecord").attr("state").attr("type")
                                                .attr("enum_class").attr("COMPLETE");
                      // A row without a state is not complete.
                      return py::bool_(!state.is_none() && state.equal(complete));
                  })
        .property("pipeline_object",
                  [](py::object self) -> py::object {
                      py::object raw = self.attr("raw_pipeline");
                      // A record without pickled bytes gives None.
                      if (raw.is_none()) return py::none();
                      // Unpickled on every access, so each access returns a new pipeline object.
                      py::object pipeline = restricted_loads(raw);
                      // The loaded pipeline carries the id of the record it came from.
                      py::setattr(pipeline, "id", self.attr("id"));
                      return pipeline;
                  })
        .class_method("to_db", to_db_sig,
                      [](Bound& a) -> py::object {
                          py::object pipeline = a["pipeline"];
                          // Pickled with pickle.dumps and its default protocol; the record is
                          // added to the session but not committed.
                          return pipeline_record(a["cls"], a["session"], pipeline,
                                                 attr_cached("pickle", "dumps")(pipeline));
                      },
                      "Create a db record from a DataPipeline instance")
        .property("kpis",
                  [](py::object self) -> py::object {
                      py::object kpis = self.attr("project").attr("kpis");
                      py::object found = py::dict();
                      // A project whose kpis is not a dict gives an empty dict, so every KPI below
                      // is None.
                      if (py::isinstance<py::dict>(kpis)) found = find_kpi_dict(self, kpis);
                      py::object kpi = models().attr("KPIRecord");
                      py::list out;
                      for (py::handle name : self.attr("KPI_COLUMNS")) {
                          // A column absent from the run gives None.
                          py::object value = found.attr("get")(name);
                          // Figures stored as "nan", "inf" or "-inf" read back as floats.
                          if (py::isinstance<py::str>(value)) {
                              std::string v = value.cast<std::string>();
                              // Only these three exact texts are converted: "nan" becomes
                              // float("nan"), while "NaN" stays text.
                              if (v == "nan" || v == "inf" || v == "-inf") value = py::float_(value);
                          }
                          // One KPI(name, value) per entry of KPI_COLUMNS, in that order, six in
                          // all.
                          out.append(kpi(name, value));
                      }
                      return out;
                  },
                  nullptr, "Pipeline level KPI columns")
        .build();
}

void define_dataset_loader_record(py::module_& m) {
    py::handle Integer = sa("Integer"), String = sa("String"), JSON = sa("JSON");
    py::handle relationship = orm("relationship");
    py::object id = id_column(true);
    py::object label = column(String);
    py::object test_splits = column(JSON);
    // With CASCADE the database deletes a pipeline's loader rows when the pipeline row is deleted.
    py::object pipeline_id = sa("Column")(Integer, fk("pipeline.id", "CASCADE"));
    static const Signature to_db_sig("DatasetLoaderRecord.to_db", {{"cls"}, {"session"}, {"dataset_loader"}});
    mapped(m, "DatasetLoaderRecord", "datasetloader",
           "The recorded settings of a DatasetLoader: its label, its train/validation/test shares\n"
           "    (test_splits), its data pipeline, and its bias parameters.")
        .attr("id", id)
        .attr("label", label)
        .attr("test_splits", test_splits)
        .attr("data_pipeline_id", pipeline_id)
        .attr("data_pipeline", relationship("PipelineRecord", py::arg("foreign_keys") = py::make_tuple(pipeline_id),
                                            py::arg("backref") = "datasets"))
        .class_method("to_db", to_db_sig,
                      [](Bound& a) -> py::object {
                          py::object session = a["session"], loader = a["dataset_loader"];
                          py::object label = loader.attr("label");
                          // The loader's splits are stored as JSON in the test_splits column.
                          py::object splits = loader.attr("splits");
                          py::object record = a["cls"](py::arg("label") = label, py::arg("test_splits") = splits);
                          session.attr("add")(record);
                          // Adds the loader's natural bias parameters as a record of their own in
                          // the same session.
                          py::object params = models().attr("BiasParamsRecord").attr("to_db")(
                              session, loader.attr("natural_bias_params"));
                          // Linked through the backref "bias_params", so dataloader_id is set at
                          // flush.
                          params.attr("dataloader") = record;
                          return record;
                      })
        .method("__repr__", self_sig(),
                [](Bound& a) -> py::object {
                    // Example: loader 2 labelled "adult" shows as "<DatasetLoaderRecord 2 adult>".
                    return py::str("<DatasetLoaderRecord " + fmt(a["self"].attr("id")) + " " +
                                   fmt(a["self"].attr("label")) + ">");
                })
        .build();
}

void define_metrics_record(py::module_& m) {
    py::handle Integer = sa("Integer"), String = sa("String"), JSON = sa("JSON");
    py::handle relationship = orm("relationship");
    // Paired with PipelineRecord.metrics through back_populates, so both sides stay in step within
    // a session.
    mapped(m, "MetricsRecord", "metrics",
           "One metric result of a pipeline's run: its kind (\"computed\", \"diff\" or \"protected\")\n"
           "    and the result dict.")
        .attr("id", id_column(true))
        .attr("pipeline_id", sa("Column")(Integer, fk("pipeline.id")))
        .attr("pipeline", relationship("PipelineRecord", py::arg("back_populates") = "metrics"))
        .attr("kind", column(String))
        .attr("result", column(JSON))
        .method("__repr__", self_sig(),
                [](Bound& a) -> py::object {
                    // The result dict is shown through format, i.e. its plain text form.
                    return py::str("<Metric: " + fmt(a["self"].attr("kind")) + " " + fmt(a["self"].attr("result")) + ">");
                })
        .build();
}

void define_bias_params_record(py::module_& m) {
    py::handle Integer = sa("Integer"), String = sa("String"), JSON = sa("JSON");
    py::handle relationship = orm("relationship");
    // A primary key without a separate index.
    py::object id = id_column(false);
    py::object loader_id = sa("Column")(Integer, fk("datasetloader.id"));
    static const Signature to_db_sig("BiasParamsRecord.to_db", {{"cls"}, {"session"}, {"bias_params"}});
    mapped(m, "BiasParamsRecord", "biasparams",
           "The recorded BiasParams of a dataset loader: protected, privileged, unprivileged and the\n"
           "    two outcome labels.")
        .attr("id", id)
        .attr("dataloader_id", loader_id)
        .attr("dataloader", relationship("DatasetLoaderRecord", py::arg("foreign_keys") = py::make_tuple(loader_id),
                                         py::arg("backref") = "bias_params"))
        .attr("protected", column(JSON))
        .attr("privileged", column(JSON))
        .attr("unprivileged", column(JSON))
        .attr("positive_outcome_label", column(String))
        .attr("negative_outcome_label", column(String))
        .class_method("to_db", to_db_sig,
                      [](Bound& a) -> py::object {
                          py::object bp = a["bias_params"];
                          py::object protected_ = bp.attr("protected");
                          py::object privileged = bp.attr("privileged");
                          py::object unprivileged = bp.attr("unprivileged");
                          // Both labels are stored as text: a label of 1 is kept as "1".
                          py::object positive = py::str(bp.attr("positive_outcome_label"));
                          py::object negative = py::str(bp.attr("negative_outcome_label"));
                          py::object record = a["cls"](
                              py::arg("protected") = protected_, py::arg("privileged") = privileged,
                              py::arg("unprivileged") = unprivileged, py::arg("positive_outcome_label") = positive,
                              py::arg("negative_outcome_label") = negative);
                          // Added to the session, not committed; DatasetLoaderRecord.to_db links
                          // it to its loader.
                          a["session"].attr("add")(record);
                          return record;
                      })
        .build();
}

void define_dataset_record(py::module_& m) {
    py::handle Integer = sa("Integer"), String = sa("String");
    py::handle relationship = orm("relationship");
    py::list members;
    members.append(py::make_tuple("INITIAL", "initial"));
    members.append(py::make_tuple("REPAIRED", "repaired"));
    // Built with Enum's functional form from (name, value) pairs, so DatasetKind.INITIAL has the
    // value "initial".
    py::object kind = attr_cached("enum", "Enum")("DatasetKind", members, py::arg("module") = MODULE);
    kind.attr("__doc__") = py::str("The two kinds of dataset");
    m.attr("DatasetKind") = kind;

    py::object id = id_column(false);
    py::object name = column(String);
    // Kept by name in a plain string column, as for the pipeline state.
    py::object kind_column = column(sa("Enum")(kind, py::arg("native_enum") = false));
    py::object loader_id = sa("Column")(Integer, fk("datasetloader.id"));
    static const Signature to_db_sig("DatasetRecord.to_db", {{"cls"}, {"session"}, {"dataset"}});
    mapped(m, "DatasetRecord", "datasetrecord",
           "A recorded dataset of a dataset loader: its name and kind (DatasetKind).")
        .attr("id", id)
        .attr("name", name)
        .attr("kind", kind_column)
        .attr("loader_id", loader_id)
        .attr("loader", relationship("DatasetLoaderRecord"))
        .class_method("to_db", to_db_sig,
                      [](Bound& a) -> py::object {
                          py::object name = a["dataset"].attr("name");
                          // Every dataset recorded this way is of kind INITIAL, with no loader
                          // set.
                          py::object record = a["cls"](py::arg("name") = name,
                                                       py::arg("kind") = models().attr("DatasetKind").attr("INITIAL"));
                          a["session"].attr("add")(record);
                          return record;
                      })
        .build();
}

}  // namespace

void init_db_models(py::module_& m) {
    // The module is kept alive for the process so that models() can borrow it later.
    g_models = m.inc_ref().ptr();
    m.doc() = "Database records, engine and sessions of the local QUELVO database.";
    // Must come first: the engine and session functions read USER_DATA_DIR, SQLITE_DB_PATH, _dsn
    // and _lock.
    define_location(m);
    // Every record class defined below reads Base and registers its table in Base.metadata, whose
    // create_all migrate runs.
    m.attr("Base") = orm("declarative_base")();
    define_session_functions(m);
    define_password_functions(m);
    // The unpickler for stored pipelines.
    init_restricted_pickle(m);
    // Record classes may come in any order: relationships name other classes as text, resolved on
    // first use.
    define_schema_version(m);
    define_config(m);
    define_user(m);
    define_kpi_record(m);
    define_project_record(m);
    define_contributor(m);
    define_pipeline_record(m);
    define_dataset_loader_record(m);
    define_metrics_record(m);
    define_bias_params_record(m);
    define_dataset_record(m);
}

}  // namespace qv
