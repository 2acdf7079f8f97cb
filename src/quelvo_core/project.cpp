// quelvo_core.project: the user's projects, the current project and project KPIs.
//
// A project never writes its own record: creating and renaming it raise events whose
// handlers store it. Look-ups and KPI updates read the record through the database layer.
#include "quelvo_core/project.h"

#include "support/checks.h"
#include "support/classdef.h"
#include "support/modules.h"

#include <optional>
#include <string>

namespace qv {

namespace {

// Module attribute holding the cached current project: None until get_current_project or
// set_current_project fills it, then returned unchanged by get_current_project until
// set_current_project replaces it.
constexpr const char* CACHE = "__current_project";

// Set once by init_project, which takes an extra reference to the module, so project_module can
// borrow it for the rest of the process.
PyObject* g_project_module = nullptr;

py::module_ project_module() { return py::reinterpret_borrow<py::module_>(g_project_module); }
// Looked up on every call through require_module rather than held, like the events module in
// raise_event.
py::module_ models() { return require_module("quelvo_core.db.models"); }

// Created on the first call and released on purpose so the static pointer stays valid for the
// whole process.
py::handle logger() {
    static PyObject* l = get_logger("quelvo_core.project").release().ptr();
    return l;
}

// The thirteen KPI keys with their defaults, in the order a project adds them.
struct KpiDefault {
    const char* key;
    // True gives the key a fresh empty list as its default, false the integer 0.
    bool is_list;
};
// project_init applies these with setdefault, so a KPI dict handed in keeps its own values and
// only gains the keys it lacks.
const KpiDefault KPI_DEFAULTS[] = {
    {"nr_issues_found", false},
    {"nr_issues_tested", false},
    {"nr_pipelines_run", false},
    {"types_pipeline_run", true},
    {"data_pipeline_kpis", true},
    {"debias_pipeline_kpis", true},
    {"percentage_fn_privileged", false},
    {"percentage_fn_unprivileged", false},
    {"diff_priv_unpriv_due_mislabel", false},
    {"additional_good_customers_potential_gain", false},
    {"decrease_in_diff_priv_unpriv_due_mislabel", false},
    {"decrease_in_nr_customers_mislabeled_due_bias", false},
    {"percentage_capture_additional_good_customers", false},
};

// The figures update_kpis copies from a data run's dict into the project's top-level keys when
// that run becomes the recorded best; the run's other figures stay only in its entry of
// data_pipeline_kpis.
const char* DATA_FIGURES[] = {"percentage_fn_privileged", "percentage_fn_unprivileged",
                              "diff_priv_unpriv_due_mislabel", "additional_good_customers_potential_gain"};
// The figures update_kpis copies from a debias run's dict into the top-level keys when that run's
// pipeline is made the final one.
const char* DEBIAS_FIGURES[] = {"decrease_in_diff_priv_unpriv_due_mislabel",
                                "decrease_in_nr_customers_mislabeled_due_bias",
                                "percentage_capture_additional_good_customers"};

// Calls `handle_event(Events.<event>, *args)` with the enum member placed in front of the given
// arguments; for example ("PROJECT_KPIS_UPDATED", (self, kpis)) becomes
// handle_event(Events.PROJECT_KPIS_UPDATED, self, kpis).
void raise_event(const char* event, py::tuple args) {
    py::module_ events = require_module("quelvo_core.db.events");
    py::object member = events.attr("Events").attr(event);
    py::tuple call_args(args.size() + 1);
    call_args[0] = member;
    for (size_t i = 0; i < args.size(); ++i) call_args[i + 1] = args[i];
    events.attr("handle_event")(*call_args);
}

// Python's format(value) with an empty spec, which for most values matches str(value); a failure
// is raised as the Python error.
std::string fmt(py::handle value) {
    PyObject* s = PyObject_Format(value.ptr(), nullptr);
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s).cast<std::string>();
}


// Python's `a <= b`, with comparison errors raised as the Python error; for example 0 <= NaN gives
// false.
bool less_equal(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LE);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Runs `body(session)` in the calling thread's session and closes the session afterwards,
// as a `with get_session() as session:` block does.
template <typename F>
py::object with_session(F&& body) {
    return with_block(models().attr("get_session")(), std::forward<F>(body));
}

// Values the database keeps as "nan", "inf" and "-inf" come back as floats.
py::object named_float_back(py::handle value) {
    // Non-text values pass through untouched; a text such as "inf" becomes float("inf"), while any
    // other text, "abc" say, stays text.
    if (!py::isinstance<py::str>(value)) return py::reinterpret_borrow<py::object>(value);
    std::string s = value.cast<std::string>();
    if (s == "nan" || s == "inf" || s == "-inf") return py::float_(py::reinterpret_borrow<py::object>(value));
    return py::reinterpret_borrow<py::object>(value);
}

// Changes the dict in place: its top-level text values, and the text values of each run dict in
// the two KPI lists. Anything that is not a dict is left as it is.
void restore_named_floats(py::handle kpis) {
    if (!py::isinstance<py::dict>(kpis)) return;
    py::dict d = py::reinterpret_borrow<py::dict>(kpis);
    for (auto item : d) {
        if (py::isinstance<py::str>(item.second)) d[item.first] = named_float_back(item.second);
    }
    for (const char* list_key : {"data_pipeline_kpis", "debias_pipeline_kpis"}) {
        py::object runs = d.attr("get")(list_key);
        if (!py::isinstance<py::list>(runs)) continue;
        for (py::handle run : runs) {
            if (!py::isinstance<py::dict>(run)) continue;
            py::dict rd = py::reinterpret_borrow<py::dict>(run);
            for (auto item : rd) {
                // A pipeline's name is always kept as text, so a pipeline called "nan" is not
                // turned into a float.
                if (py::str(item.first).cast<std::string>() == "pipeline_name") continue;
                if (py::isinstance<py::str>(item.second)) rd[item.first] = named_float_back(item.second);
            }
        }
    }
}

// The pipeline kept in a record, or None with a warning when it can no longer be loaded
// (a class that was renamed or removed, a refused pickle): one bad row never stops a run.
py::object load_or_skip(py::handle record) {
    try {
        // Reading the attribute is what loads the stored object, so this is the step that can
        // fail.
        return record.attr("pipeline_object");
    } catch (py::error_already_set& e) {
        // Only Exception subclasses are skipped; KeyboardInterrupt, SystemExit and the like still
        // propagate.
        if (!e.matches(PyExc_Exception)) throw;
        std::string what;
        try {
            // Formatting the error can fail in its turn; the warning then says "unknown error".
            what = fmt(e.value());
        } catch (py::error_already_set&) {
            what = "unknown error";
        }
        std::string id, name;
        // If the id or the name cannot be read, it stays empty in the warning rather than stopping
        // the skip.
        try {
            id = fmt(record.attr("id"));
            name = fmt(record.attr("name"));
        } catch (py::error_already_set&) {
        }
        log_warning(logger(), "Skipping stored pipeline " + id + " (" + name +
                                  "): it can no longer be loaded: " + py::str(e.type().attr("__name__")).cast<std::string>() +
                                  ": " + what);
        return py::none();
    }
}

// session.get returns None when no row has this id, which recorded_project turns into an
// AttributeError.
py::object project_record(py::handle self, py::handle session) {
    return session.attr("get")(models().attr("ProjectRecord"), self.attr("id"));
}

// The project's record, for reading its `relation`; a project without one fails as reading the
// relation of None does, with AttributeError, saying which project has no record.
py::object recorded_project(py::handle self, py::handle session, const char* relation) {
    py::object record = project_record(self, session);
    if (record.is_none())
        raise_attribute_error("'NoneType' object has no attribute '" + std::string(relation) + "': project " +
                              qv::repr(self.attr("name")) + " (id " + fmt(self.attr("id")) +
                              ") has no record in the database");
    return record;
}

py::object related_pipeline(py::handle self, const char* relation) {
    // The related record is loaded and unpickled while the session is still open; afterwards the
    // session is closed.
    return with_session([&](py::object session) -> py::object {
        py::object record = recorded_project(self, session, relation);
        py::object pipeline_record = record.attr(relation);
        // An unset relation, such as a project with no final pipeline yet, gives None without
        // warning.
        if (pipeline_record.is_none()) return py::none();
        return load_or_skip(pipeline_record);
    });
}

[[noreturn]] void raise_with_context(py::handle type, const std::string& msg, py::error_already_set& cause) {
    // The new exception is built from the given type and message; the ORM's exception is attached
    // as its context, so a traceback shows both.
    py::object exc = py::reinterpret_borrow<py::object>(type)(msg);
    py::object original = cause.value();
    exc.attr("__context__") = original;
    // Restored as it is: raising it would chain it to whatever exception the caller is
    // handling, in place of the ORM's.
    PyErr_Restore(py::reinterpret_borrow<py::object>(type).release().ptr(), exc.release().ptr(), nullptr);
    throw py::error_already_set();
}

py::object get_all_data_pipelines(py::handle self) {
    return with_session([&](py::object session) -> py::object {
        py::object record = recorded_project(self, session, "data_pipelines");
        py::list out;
        for (py::handle pr : record.attr("data_pipelines")) {
            // Records with no raw pipeline are passed over before any load is tried, and those
            // whose load fails are dropped with a warning, so the list holds only loaded
            // pipelines, in the relation's order.
            if (pr.attr("raw_pipeline").is_none()) continue;
            py::object pipeline = load_or_skip(pr);
            if (!pipeline.is_none()) out.append(pipeline);
        }
        return py::object(out);
    });
}

py::object get_current_project() {
    py::module_ m = project_module();
    py::object cached = m.attr(CACHE);
    // A cached project is returned without touching the database.
    if (!cached.is_none()) return cached;
    py::object project = with_session([&](py::object session) -> py::object {
        py::module_ mm = models();
        py::object config = mm.attr("Config");
        py::object record_id = config.attr("get_current_project_id")(session);
        py::object record = py::none();
        // The stored id can point at a deleted row; that case logs a warning and falls through to
        // the default project, like having no id at all.
        if (!record_id.is_none()) {
            record = session.attr("get")(mm.attr("ProjectRecord"), record_id);
            if (record.is_none())
                log_warning(logger(), "The current project " + fmt(record_id) +
                                          " does not exist any more; using the default project");
        }
        if (record.is_none()) {
            record = mm.attr("ProjectRecord").attr("get_default_project")(session);
            // The reads end before the row is written, so that a process doing the same at
            // this moment never waits on this one's read lock while holding its write lock.
            py::object id = record.attr("id");
            session.attr("commit")();
            config.attr("set_current_project_id")(session, id);
        }
        // Built while the session is still open, so the record's attributes can still be read.
        return m.attr("Project").attr("from_record")(record);
    });
    // Cached only once the session has closed without error, so a failed read leaves the cache as
    // it was.
    m.attr(CACHE) = project;
    return project;
}

// A project handed in where the system reads its id: any object with an `id` passes. One
// without fails as reading its id has always failed, with AttributeError.
void check_project(py::handle project) {
    check_kind(project, "project", "a Project", {"id"}, PyExc_AttributeError);
}

void set_current_project(py::handle project) {
    // The check runs before the database is touched.
    check_project(project);
    py::object id = project.attr("id");
    with_session([&](py::object session) -> py::object {
        models().attr("Config").attr("set_current_project_id")(session, id);
        return py::none();
    });
    // The cache is updated only after the id has been persisted; if the write raises, the previous
    // current project stays cached.
    project_module().attr(CACHE) = project;
}

py::object project_init(Bound& a) {
    py::object self = a["self"];
    py::object given = a["kpis"];
    // Truthiness decides: an empty dict passed in counts as not given and is replaced by a new
    // dict, so the caller's empty dict is never filled.
    const bool kpis_given = truthy(given);
    // KPIs that cannot be completed fail, as completing them has always failed, with
    // AttributeError; before the project is made.
    if (kpis_given) check_kind(given, "kpis", "a dict of KPI figures", {"setdefault"}, PyExc_AttributeError);
    py::setattr(self, "_name", a["name"]);
    py::setattr(self, "id", a["_id"]);
    py::setattr(self, "run_validated", py::bool_(false));
    py::object kpis = kpis_given ? given : py::object(py::dict());
    // A given dict is kept as it is and filled in place, so the caller sees the added keys.
    py::setattr(self, "kpis", kpis);
    for (const auto& k : KPI_DEFAULTS)
        kpis.attr("setdefault")(k.key, k.is_list ? py::object(py::list()) : py::object(py::int_(0)));
    // Only a project without a record id is new: it raises PROJECT_CREATED and becomes the current
    // project. Projects built from a record do neither.
    if (a["_id"].is_none()) {
        raise_event("PROJECT_CREATED", py::make_tuple(self));
        set_current_project(self);
    }
    return py::none();
}

py::object project_from_record(Bound& a) {
    py::object record = a["record"];
    py::object name = record.attr("name");
    py::object id = record.attr("id");
    py::object kpis = record.attr("kpis");
    // The record's KPI object is changed in place before the project adopts it.
    restore_named_floats(kpis);
    // Passing the record's id as _id keeps the new object from raising PROJECT_CREATED or becoming
    // the current project.
    return a["cls"](py::arg("name") = name, py::arg("_id") = id, py::arg("kpis") = kpis);
}

py::object project_eq(Bound& a) {
    py::object o = a["o"];
    // Anything that is not a Project compares unequal, without Python trying the other operand's
    // __eq__.
    if (!py::isinstance(o, project_module().attr("Project"))) return py::bool_(false);
    // Whatever the ids' == returns is passed back as it is.
    PyObject* r = PyObject_RichCompare(a["self"].attr("id").ptr(), o.attr("id").ptr(), Py_EQ);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// The stored pipeline with the given id (an integer) or name (a text); None when its object
// is not stored.
py::object get_data_pipeline(Bound& a) {
    py::object id = a["id"];
    return with_session([&](py::object session) -> py::object {
        py::object record_cls = models().attr("PipelineRecord");
        py::object record;
        // A text is looked up by name and must match exactly one record; each of the two failures
        // is raised again with a message naming the pipeline, and any other error propagates
        // unchanged.
        if (py::isinstance<py::str>(id)) {
            py::kwargs f;
            f["name"] = id;
            try {
                record = session.attr("query")(record_cls).attr("filter_by")(**f).attr("one")();
            } catch (py::error_already_set& e) {
                if (e.matches(attr_cached("sqlalchemy.exc", "NoResultFound")))
                    raise_with_context(attr_cached("sqlalchemy.exc", "NoResultFound"),
                                       "There are no pipelines matching " + fmt(id), e);
                if (e.matches(attr_cached("sqlalchemy.exc", "MultipleResultsFound")))
                    raise_with_context(attr_cached("sqlalchemy.exc", "MultipleResultsFound"),
                                       "Found more than one pipeline with the name " + fmt(id), e);
                throw;
            }
        } else if (py::isinstance<py::int_>(id)) {
            // An integer is read as the record's primary key; a missing row gives None below.
            record = session.attr("get")(record_cls, id);
        } else {
            raise_type_error("id should either be an integer id or string name");
        }
        if (record.is_none() || record.attr("raw_pipeline").is_none()) return py::none();
        return load_or_skip(record);
    });
}

// The tags of an update, taken as a list (an iterable is read once): texts, or other values that
// can be kept once each (hashable).
py::list tags_of(py::handle types) {
    const char* what = "a list of tag texts";
    // Text and bytes are refused even though they can be iterated, since each character would
    // become a tag; for example "ab" would yield the tags "a" and "b".
    if (PyUnicode_Check(types.ptr()) || PyBytes_Check(types.ptr()) || !py::hasattr(types, "__iter__"))
        raise_type_error(std::string("'types_pipeline_run' must be ") + what + ", not " + type_name(types));
    py::list tags = builtins().attr("list")(types);
    for (size_t i = 0; i < tags.size(); ++i) {
        // PyObject_Hash returns -1 and sets an error for an unhashable item; the error is cleared
        // and replaced by one naming the index, for example "item 1 is list" for ["a", ["b"]].
        if (PyObject_Hash(tags[i].ptr()) != -1) continue;
        PyErr_Clear();
        raise_type_error(std::string("'types_pipeline_run' must be ") + what + "; item " + std::to_string(i) +
                         " is " + type_name(tags[i]) + ", which cannot be a tag (it has no hash)");
    }
    return tags;
}

// The arguments of an update that it takes into account (the truthy ones), checked before the
// update changes anything: the tags, the three counts (numbers) and the two KPI dicts.
std::optional<py::list> check_update(Bound& a) {
    std::optional<py::list> tags;
    // Falsy arguments are skipped here just as update_kpis skips them, so only the arguments the
    // update will use are checked.
    if (truthy(a["types_pipeline_run"])) tags = tags_of(a["types_pipeline_run"]);
    for (const char* count : {"nr_pipelines_run", "nr_issues_found", "nr_issues_tested"})
        if (truthy(a[count])) check_real(a[count], count);
    for (const char* figures : {"data_pipeline_kpis", "debias_pipeline_kpis"})
        if (truthy(a[figures]))
            check_instance(a[figures], attr_cached("collections.abc", "Mapping"), figures, "a dict of KPI figures");
    return tags;
}

py::object update_kpis(Bound& a) {
    py::object self = a["self"];
    // All checks run before the first change, so a bad argument leaves the project's KPIs exactly
    // as they were.
    std::optional<py::list> tags = check_update(a);
    py::object kpis = self.attr("kpis");
    if (tags) {
        py::object stored = kpis["types_pipeline_run"];
        for (py::handle t : *tags) stored.attr("append")(t);
    }
    // Deduplicated on every update, including updates that bring no tags.
    kpis["types_pipeline_run"] = distinct(kpis["types_pipeline_run"]);
    for (const char* count : {"nr_pipelines_run", "nr_issues_found", "nr_issues_tested"}) {
        py::object n = a[count];
        // Counts are added with Python's +, so stored 2 and passed 3 give 5; a count of 0 is falsy
        // and skipped, which leaves the sum unchanged anyway.
        if (truthy(n)) {
            PyObject* sum = PyNumber_Add(py::object(kpis[py::str(count)]).ptr(), n.ptr());
            if (!sum) throw py::error_already_set();
            kpis[py::str(count)] = py::reinterpret_steal<py::object>(sum);
        }
    }
    py::object data = a["data_pipeline_kpis"];
    py::object debias = a["debias_pipeline_kpis"];
    // Every truthy run dict is appended to its list, whatever the comparisons below decide.
    if (truthy(data)) kpis["data_pipeline_kpis"].attr("append")(data);
    if (truthy(debias)) kpis["debias_pipeline_kpis"].attr("append")(debias);

    // The debias run wins when there is no final pipeline yet or its decrease is at least the
    // stored one; ties go to the newer run, so stored 0.1 against new 0.1 is replaced. In that
    // case pipeline_object must be the run's pipeline, since its assign_final is called.
    if (truthy(debias)) {
        py::object final_pipeline = self.attr("get_final_pipeline")();
        const char* key = "decrease_in_diff_priv_unpriv_due_mislabel";
        if (final_pipeline.is_none() || less_equal(py::object(kpis[key]), py::object(debias[key]))) {
            a["pipeline_object"].attr("assign_final")();
            for (const char* f : DEBIAS_FIGURES) kpis[py::str(f)] = debias[f];
        }
    }
    if (truthy(data)) {
        py::object initial = self.attr("get_initial_pipeline")();
        const char* key = "diff_priv_unpriv_due_mislabel";
        // The data run's figures are adopted when there is no initial pipeline or its difference
        // is at least the stored one; nothing is assigned to any pipeline here.
        if (initial.is_none() || less_equal(py::object(kpis[key]), py::object(data[key]))) {
            for (const char* f : DATA_FIGURES) kpis[py::str(f)] = data[f];
        }
    }
    // The in-memory dict has already changed when the event is raised; the event passes it on to
    // be stored.
    raise_event("PROJECT_KPIS_UPDATED", py::make_tuple(self, kpis));
    return py::none();
}

py::object kpis_dataframe(Bound& a) {
    py::object kpis = a["self"].attr("kpis");
    py::object frame_cls = pd().attr("DataFrame");
    auto table = [&](const char* key) -> py::object {
        py::object runs = kpis.attr("get")(key, py::none());
        // A missing, None or empty run list gives an empty table.
        if (!truthy(runs)) return frame_cls();
        // A list of dicts makes the same table through the constructor as through
        // `from_dict`, which current pandas deprecates for lists.
        if (PyList_Check(runs.ptr())) return frame_cls(runs);
        return frame_cls.attr("from_dict")(runs);
    };
    py::object data = table("data_pipeline_kpis");
    py::object debias = table("debias_pipeline_kpis");
    // An empty table adds neither rows nor columns; leaving it out of the
    // concatenation keeps pandas from warning about it.
    py::list parts;
    // A table that has columns but no rows is still kept, so its columns reach the result.
    if (!data.attr("empty").cast<bool>() || data.attr("columns").attr("size").cast<long>() > 0)
        parts.append(data);
    if (!debias.attr("empty").cast<bool>() || debias.attr("columns").attr("size").cast<long>() > 0)
        parts.append(debias);
    py::object result;
    // No parts gives an empty table, one part a copy of it, two parts are concatenated with their
    // own row numbers, which the reset below renumbers 0, 1, 2 and so on.
    if (parts.size() == 0) result = frame_cls();
    else if (parts.size() == 1) result = parts[0].attr("copy")();
    else result = pd().attr("concat")(parts);
    // The result is always a new table, so numbering it afresh in a copy changes
    // nothing the caller holds (in-place resets are deprecated in current pandas).
    return result.attr("reset_index")(py::arg("drop") = true);
}

py::object pipelines_by_type(Bound& a) {
    py::object all = a["self"].attr("get_all_data_pipelines")();
    py::list out;
    for (py::handle p : all) {
        // Python's isinstance rules apply, so pipeline_type may also be a tuple of classes;
        // pipelines that could not be loaded are already absent from the list.
        int r = PyObject_IsInstance(p.ptr(), a["pipeline_type"].ptr());
        if (r < 0) throw py::error_already_set();
        if (r == 1) out.append(p);
    }
    return py::object(out);
}

py::object get_all_projects() {
    return with_session([&](py::object session) -> py::object {
        py::object project_cls = project_module().attr("Project");
        py::list out;
        // Ordered by id; each project is built through from_record, so listing raises no events
        // and leaves the current project as it is.
        for (py::handle record : session.attr("query")(models().attr("ProjectRecord")).attr("order_by")(models().attr("ProjectRecord").attr("id")).attr("all")())
            out.append(project_cls.attr("from_record")(record));
        return py::object(out);
    });
}

void define_project(py::module_& m) {
    // Built once, on the first call, and kept for the life of the process.
    static const Signature init_sig("Project.__init__", {{"self"}, {"name"}, {"_id", none()}, {"kpis", none()}});
    static const Signature self_sig("Project.__repr__", {{"self"}});
    static const Signature from_record_sig("Project.from_record", {{"cls"}, {"record"}});
    static const Signature eq_sig("Project.__eq__", {{"self"}, {"o"}});
    static const Signature record_sig("Project._get_project_record", {{"self"}, {"session"}});
    static const Signature initial_sig("Project.get_initial_pipeline", {{"self"}});
    static const Signature final_sig("Project.get_final_pipeline", {{"self"}});
    static const Signature data_sig("Project.get_data_pipeline", {{"self"}, {"id"}});
    static const Signature all_sig("Project.get_all_data_pipelines", {{"self"}});
    static const Signature update_sig("Project.update_kpis",
                                      {{"self"},
                                       {"types_pipeline_run", none()},
                                       {"nr_pipelines_run", none()},
                                       {"nr_issues_found", none()},
                                       {"nr_issues_tested", none()},
                                       {"data_pipeline_kpis", none()},
                                       {"debias_pipeline_kpis", none()},
                                       {"pipeline_object", none()}});
    static const Signature get_kpis_sig("Project.get_kpis", {{"self"}});
    static const Signature frame_sig("Project.get_kpis_dataframe", {{"self"}});
    static const Signature by_type_sig("Project.get_all_pipelines_by_type", {{"self"}, {"pipeline_type"}});

    ClassDef(m, "Project")
        .doc("QUELVO Project object")
        .method("__init__", init_sig, project_init,
                "\n"
                "        A project groups pipelines and keeps their KPIs; a new project is recorded in the\n"
                "        database and becomes the current project.\n\n"
                "        :param name: the project's name\n"
                "        :param _id: the id of the project's record, for a project read from the database\n"
                "        :param kpis: a dict of KPI figures to start from, kept by the project, which adds the\n"
                "            missing KPI keys to it; None: a new dict\n"
                "        ")
        .property("name", [](py::object self) -> py::object { return self.attr("_name"); },
                  [](py::object self, py::object value) {
                      // Each assignment to name raises PROJECT_UPDATED, whereas __init__ sets
                      // _name directly, so creating a project raises no update event.
                      py::setattr(self, "_name", value);
                      raise_event("PROJECT_UPDATED", py::make_tuple(self));
                  })
        .method("__repr__", self_sig,
                [](Bound& a) -> py::object {
                    py::object self = a["self"];
                    return py::str("<QUELVO:Project [" + fmt(self.attr("id")) + "] " + fmt(self.attr("name")) + ">");
                })
        .class_method("from_record", from_record_sig, project_from_record)
        .method("__eq__", eq_sig, project_eq, "Projects with matching ids are considered the same")
        .method("_get_project_record", record_sig,
                [](Bound& a) -> py::object { return project_record(a["self"], a["session"]); },
                "Helper to get the project DB record")
        .method("get_initial_pipeline", initial_sig,
                [](Bound& a) -> py::object { return related_pipeline(a["self"], "initial_pipeline"); })
        .method("get_final_pipeline", final_sig,
                [](Bound& a) -> py::object { return related_pipeline(a["self"], "final_pipeline"); })
        .method("get_data_pipeline", data_sig, get_data_pipeline)
        .method("get_all_data_pipelines", all_sig, [](Bound& a) { return get_all_data_pipelines(a["self"]); })
        .method("update_kpis", update_sig, update_kpis)
        .method("get_kpis", get_kpis_sig,
                [](Bound& a) -> py::object {
                    // Returns the KPI dict as JSON text indented by two spaces, not the dict
                    // itself.
                    return attr_cached("json", "dumps")(a["self"].attr("kpis"), py::arg("indent") = 2);
                },
                "Get all KPIs from the project")
        .method("get_kpis_dataframe", frame_sig, kpis_dataframe,
                "Return a DataFrame with kpis from the DataPipelines and DebiasPipelines")
        .method("get_all_pipelines_by_type", by_type_sig, pipelines_by_type)
        .build();
}

void define_project_functions(py::module_& m) {
    static const Signature get_cur_sig("get_current_project", {});
    def(m, "get_current_project", get_cur_sig, [](Bound&) { return get_current_project(); },
        "Get the current project");
    static const Signature set_cur_sig("set_current_project", {{"project"}});
    def(m, "set_current_project", set_cur_sig,
        [](Bound& a) -> py::object {
            set_current_project(a["project"]);
            return py::none();
        },
        "Record the current project\n\nThis is persisted in the db.");
    static const Signature all_projects_sig("get_all_projects", {});
    def(m, "get_all_projects", all_projects_sig,
        [](Bound&) { return get_all_projects(); },
        "Return a list of all projects");
}

}  // namespace

void init_project(py::module_& m) {
    // The extra reference is never released, which keeps the borrowed pointer in project_module
    // valid.
    g_project_module = m.inc_ref().ptr();
    m.doc() = "Define user facing project API";
    // Imported here so that a failing models module fails the import of this module, before any
    // Project exists.
    require_module("quelvo_core.db.models");
    m.attr(CACHE) = py::none();
    py::dict annotations;
    // The cache attribute is annotated with the text "Project" as its type.
    annotations[CACHE] = py::str("Project");
    m.attr("__annotations__") = annotations;
    define_project(m);
    define_project_functions(m);
}

}  // namespace qv
