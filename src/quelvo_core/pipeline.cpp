// quelvo_core.pipeline: the frame every pipeline runs in.
//
// `Pipeline` names itself, links a store, attaches to a project, announces itself on the event
// bus (whose recording handler gives it its database id) and enters a process-wide weak registry
// keyed by that id. `run()` checks the run permission, runs its steps and child pipelines over
// the shared store and announces the outcome. `Step` is the abstract unit of work.
#include "quelvo_core/pipeline.h"

#include "support/checks.h"
#include "support/classdef.h"
#include "support/modules.h"

#include <unordered_map>
#include <unordered_set>

namespace qv {

namespace {

// ---------------------------------------------------------------------------------------------
// Texts

const char* const PIPELINE_DOC =
    "\n    A data transform pipeline: an ordered list of steps, and of child pipelines, that share a\n"
    "    key-value store.\n\n"
    "    >>> class MyStep(Step):\n"
    "    ...     def execute(self, log, pipeline):\n"
    "    ...         log.info(\"Working\")\n"
    "    ...         pipeline.store.result = 42\n"
    "    >>> pipeline = Pipeline(name=\"my-pipeline\", steps=[MyStep()])\n"
    "    >>> pipeline.run()\n"
    "    ";
const char* const INIT_DOC =
    "\n"
    "        :param name: Name of the pipeline, will appear in logging.\n"
    "        :param steps: Steps in the pipeline - Step or Pipeline instances.\n"
    "        :param store: A specific store to use for this pipeline. This pipeline will be able to read/write to this "
    "store.\n"
    "        :param inherit_store: A store to inherit from. This pipeline will be able to read from this store. New "
    "data will be stored separately.\n"
    "        :param project: Specific project to assign this project to.\n"
    "        :param parent_pipeline: Parent pipeline\n"
    "        :param record_to_db: Boolean: Should we save this pipeline to the database? (default True)\n"
    "\n"
    "        <steps> Should be supplied or <init_steps> defined for a pipeline.\n"
    "        ";
const char* const DEFAULT_NAME_DOC = "Generate the default pipeline name, e.g. DebiasPipeline1234";
const char* const PARENT_DOC = "Get 'parent' of this pipeline";
const char* const INIT_STEPS_DOC =
    "An opportunity for a pipeline to configure its steps before it executes so that any required\n"
    "        data is available";
const char* const RUN_DOC = "Run this pipeline, executing each step in turn\n        ";
const char* const DELETE_DOC =
    "Flags dataset as deleted and should this will flag child DebiasPipelines as deleted and output a\n"
    "        message with flagged entities";
const char* const UNDELETE_DOC =
    "Undelete the given pipeline id\n\n"
    "        :param data_pipeline_id: id of the pipeline to undelete\n"
    "        :returns: Undeleted Pipeline if found or None.\n        ";
const char* const METRICS_DOC = "Return metrics calculated on dataset in pipeline";
const char* const DIFF_METRICS_DOC = "Return metrics calculated as the difference between privileged and unprivileged";
const char* const PROTECTED_METRICS_DOC = "Get Protected Metrics";
const char* const ALGORITHM_DOC = "Get the algorithm class used by this pipeline";
const char* const ASSIGN_FINAL_DOC = "Assigns this pipeline as the final pipeline for a given project";
const char* const ADD_TAG_DOC = "Add a tag to the store 'tags' property";
const char* const GETSTATE_DOC = "Get picklable state of the pipeline";
const char* const SETSTATE_DOC = "Restore state from a pickle";
const char* const STEP_DOC = "\n    A step in a pipeline. Subclasses must implement `execute`.\n    ";
const char* const EXECUTE_DOC =
    "Compuation done in a step is defined here\n\n"
    "        :param log: Log instance for logging work to.\n"
    "        :param pipeline: Pipeline we're working on.\n        ";

// ---------------------------------------------------------------------------------------------
// Process-wide objects, made once when the module loads and kept for the life of the process.

PyObject* g_module = nullptr;      // quelvo_core.pipeline
PyObject* g_logger = nullptr;      // logging.getLogger("quelvo_core.pipeline")
PyObject* g_registry = nullptr;    // _pipelines_by_id (WeakValueDictionary)
PyObject* g_state = nullptr;       // PipelineState
PyObject* g_pipeline_cls = nullptr;
PyObject* g_live = nullptr;        // weakref.WeakSet of every pipeline made, for the names in use

py::object state_member(const char* name) { return py::reinterpret_borrow<py::object>(g_state).attr(name); }

// The object's own attribute dictionary, without going through any attribute rule.
py::dict own_dict(py::handle self) {
    PyObject* d = PyObject_GenericGetDict(self.ptr(), nullptr);
    if (!d) throw py::error_already_set();
    return py::reinterpret_steal<py::dict>(d);
}


// The interpreter's has-attribute test: only AttributeError counts as absence.
bool has_attr(py::handle o, const char* name) {
    PyObject* r = PyObject_GetAttrString(o.ptr(), name);
    if (r) {
        Py_DECREF(r);
        return true;
    }
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        return false;
    }
    throw py::error_already_set();
}

// `getattr(o, name, default)`.
py::object attr_or(py::handle o, const char* name, py::object dflt) {
    PyObject* r = PyObject_GetAttrString(o.ptr(), name);
    if (r) return py::reinterpret_steal<py::object>(r);
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        return dflt;
    }
    throw py::error_already_set();
}



// Raises `Events.<member>` through the module's own `handle_event`, read at the moment of the call.
void raise_event(const char* member, py::handle arg) {
    py::handle m(g_module);
    m.attr("handle_event")(m.attr("Events").attr(member), arg);
}

// ---------------------------------------------------------------------------------------------
// Parent links of pipelines that point at an unrecorded parent (id -1).
//
// Unrecorded pipelines all carry id -1, so the registry cannot tell them apart: they never enter
// it, and a child remembers its parent object through a weak reference instead. The table is
// keyed by the child's address; the child's own weak reference removes the entry when the child
// goes.

struct ParentLink {
    py::object child_ref;
    py::object parent_ref;
};

std::unordered_map<PyObject*, ParentLink>& parent_links() {
    static auto* links = new std::unordered_map<PyObject*, ParentLink>();
    return *links;
}

void set_parent_link(py::handle child, py::handle parent) {
    PyObject* key = child.ptr();
    py::handle weakref_ref = attr_cached("weakref", "ref");
    py::object on_child_gone = py::cpp_function([key](py::handle ref) {
        auto& links = parent_links();
        auto it = links.find(key);
        if (it != links.end() && it->second.child_ref.ptr() == ref.ptr()) {
            ParentLink dead = std::move(it->second);
            links.erase(it);
        }
    });
    py::object parent_ref;
    try {
        parent_ref = weakref_ref(parent);
    } catch (py::error_already_set& e) {
        // A parent object that takes no weak reference is found through the registry only.
        if (!e.matches(PyExc_TypeError)) throw;
        parent_links().erase(key);
        return;
    }
    ParentLink link{weakref_ref(child, on_child_gone), parent_ref};
    parent_links()[key] = std::move(link);
}

// The parent object linked to `child`, or a null object.
py::object linked_parent(py::handle child) {
    auto& links = parent_links();
    auto it = links.find(child.ptr());
    if (it == links.end()) return py::object();
    if (it->second.child_ref().ptr() != child.ptr()) return py::object();
    py::object p = it->second.parent_ref();
    if (p.is_none()) return py::object();
    return p;
}

// `pipeline.parent`: the live pipeline behind `parent_id`, or None.
py::object resolve_parent(py::handle self) {
    py::object pid = attr_or(self, "parent_id", py::none());
    if (pid.is_none()) return py::none();
    py::object linked = linked_parent(self);
    if (linked && equal(attr_or(linked, "id", py::none()), pid)) return linked;
    if (is_int_value(pid, -1)) return py::none();
    return py::reinterpret_borrow<py::object>(g_registry).attr("get")(pid, py::none());
}

// ---------------------------------------------------------------------------------------------
// Walk guards: a walk over pipelines (up the parents, down the children) that comes back to a
// pipeline it is already visiting stops there instead of recursing for ever.

class WalkGuard {
public:
    WalkGuard(std::unordered_set<PyObject*>& active, py::handle p) : active_(active), key_(p.ptr()) {
        entered_ = active_.insert(key_).second;
    }
    ~WalkGuard() {
        if (entered_) active_.erase(key_);
    }
    bool cycle() const { return !entered_; }

private:
    std::unordered_set<PyObject*>& active_;
    PyObject* key_;
    bool entered_;
};

thread_local std::unordered_set<PyObject*> t_algorithm_walk;
thread_local std::unordered_set<PyObject*> t_delete_walk;
thread_local std::unordered_set<PyObject*> t_undelete_walk;

void warn_cycle(py::handle self, const char* what) {
    py::object log = attr_or(self, "log", py::object());
    if (!log) log = py::reinterpret_borrow<py::object>(g_logger);
    log_warning(log, std::string("Pipeline ") + str(attr_or(self, "name", py::none())) + " is reached again while " +
                         what + "; stopping the walk there");
}

// ---------------------------------------------------------------------------------------------
// Pipeline operations

// The truth test by which the constructor tells a given argument from a missing one; an object
// without a truth value (a data frame, an array) is no argument of the kind `what` names.
bool given_as(py::handle v, const char* name, const char* what) {
    const int t = PyObject_IsTrue(v.ptr());
    if (t >= 0) return t == 1;
    PyErr_Clear();
    raise_type_error(std::string("'") + name + "' must be " + what + ", not " + type_name(v));
}

// The arguments of the constructor that name the pipeline or link it to a store, a project and a
// parent: what each must be, and how it is told.
struct LinkArgument {
    const char* name;
    const char* what;
    enum Kind { TEXT, STORE, WITH_ID } kind;  // WITH_ID: the constructor reads its `id`
};
const LinkArgument LINK_ARGUMENTS[] = {{"name", "a text", LinkArgument::TEXT},
                                       {"store", "a Store", LinkArgument::STORE},
                                       {"inherit_store", "a Store", LinkArgument::STORE},
                                       {"project", "a Project", LinkArgument::WITH_ID},
                                       {"parent_pipeline", "a Pipeline", LinkArgument::WITH_ID}};

void check_link(const LinkArgument& arg, py::handle value) {
    if (!given_as(value, arg.name, arg.what)) return;
    switch (arg.kind) {
        case LinkArgument::TEXT:
            check_instance(value, builtins().attr("str"), arg.name, arg.what);
            break;
        case LinkArgument::STORE:
            check_store_argument(value, arg.name);
            break;
        case LinkArgument::WITH_ID:
            check_kind(value, arg.name, arg.what, {"id"});
            break;
    }
}

}  // namespace

void check_store_argument(py::handle store, const char* name) {
    check_kind(store, name, "a Store", {"set_pipeline", "set_default", "get"});
}

void check_pipeline_keywords(const py::dict& kwargs) {
    for (const LinkArgument& arg : LINK_ARGUMENTS)
        if (kwargs.contains(arg.name)) check_link(arg, kwargs[arg.name]);
}

namespace {

py::object pipeline_init(Bound& a) {
    py::object self = a["self"];
    for (const LinkArgument& arg : LINK_ARGUMENTS) check_link(arg, a[arg.name]);

    // Name.
    py::object name = a["name"];
    if (!given_as(name, "name", "a text")) name = self.attr("default_pipeline_name")();
    py::setattr(self, "name", name);
    try {
        py::handle(g_live).attr("add")(self);
    } catch (py::error_already_set& e) {
        // A pipeline object that takes no weak reference simply does not count for the names.
        if (!e.matches(PyExc_TypeError)) throw;
    }
    // Steps, the caller's own list.
    py::setattr(self, "steps", a["steps"]);
    // Store.
    py::object store = a["store"];
    py::object inherit = a["inherit_store"];
    py::object chosen;
    if (given_as(store, "store", "a Store")) {
        chosen = store;
    } else if (given_as(inherit, "inherit_store", "a Store")) {
        chosen = require_module("quelvo_core.store").attr("Store")(py::arg("parent_store") = inherit);
    } else if (!has_attr(self, "store")) {
        chosen = require_module("quelvo_core.store").attr("Store")();
    } else {
        chosen = self.attr("store");
    }
    py::setattr(self, "store", chosen);
    // Link the store to this pipeline's name.
    chosen.attr("set_pipeline")(self);
    // State: idle, not deleted, no children, not recorded yet.
    py::setattr(self, "state", state_member("IDLE"));
    py::setattr(self, "deleted", py::bool_(false));
    py::setattr(self, "child_pipelines", py::list());
    py::setattr(self, "id", py::int_(-1));
    // Logger named after the pipeline.
    py::setattr(self, "log", py::reinterpret_borrow<py::object>(g_logger).attr("getChild")(self.attr("name")));
    // Parent.
    py::object parent = a["parent_pipeline"];
    if (given_as(parent, "parent_pipeline", "a Pipeline")) {
        py::setattr(self, "parent_id", parent.attr("id"));
        set_parent_link(self, parent);
    } else {
        py::setattr(self, "parent_id", py::none());
    }
    // Not run yet.
    py::setattr(self, "start_date", py::none());
    // Project: the given one, else the current project, looked up now.
    py::object project = a["project"];
    if (!given_as(project, "project", "a Project"))
        project = require_module("quelvo_core.project").attr("get_current_project")();
    py::setattr(self, "project", project);
    py::setattr(self, "project_id", project.attr("id"));
    // Whether the recording handler stores it.
    py::setattr(self, "record_to_db", a["record_to_db"]);
    // A model set by a subclass stays.
    if (!has_attr(self, "model")) py::setattr(self, "model", py::none());
    // Announce: the recording handler writes the row id into `id`.
    raise_event("PIPELINE_CREATED", self);
    // Register under the id; unrecorded pipelines (id -1) are reached through their
    // children's weak parent links instead.
    py::object id = self.attr("id");
    if (!is_int_value(id, -1)) {
        if (PyObject_SetItem(g_registry, id.ptr(), self.ptr()) < 0) throw py::error_already_set();
    }
    return py::none();
}

// The names held by the live pipelines other than `self`.
py::set names_in_use(py::handle self) {
    py::set names;
    for (py::handle p : py::reinterpret_borrow<py::object>(g_live)) {
        if (p.ptr() == self.ptr()) continue;
        py::object name = attr_or(p, "name", py::none());
        if (PyObject_Hash(name.ptr()) == -1) {
            PyErr_Clear();
            continue;
        }
        names.add(name);
    }
    return names;
}

// TYPE title-cased without hyphens, "Pipeline" and a random number of four digits; a name that
// another live pipeline holds is drawn again (pipelines under one data pipeline share metric
// dicts keyed by name), and when every number keeps colliding the first free one is taken.
py::object default_pipeline_name(Bound& a) {
    py::object self = a["self"];
    py::object type = self.attr("TYPE");
    py::object prefix = type.attr("title")().attr("replace")("-", "");
    auto named = [&](py::handle number) {
        return prefix + py::str("Pipeline") + builtins().attr("format")(number, "04");
    };
    py::set taken = names_in_use(self);
    py::object candidate;
    for (int draw = 0; draw < 100; ++draw) {
        candidate = named(py::reinterpret_borrow<py::object>(g_module).attr("randint")(1, 1000));
        if (!contains(taken, candidate)) return candidate;
    }
    for (int number = 1; number <= 1000; ++number) {
        py::object free = named(py::int_(number));
        if (!contains(taken, free)) return free;
    }
    return candidate;
}

py::object init_steps(Bound& a) {
    if (!truthy(a["self"].attr("steps"))) raise_not_implemented("Pipeline must define steps");
    return py::none();
}

void log_failure(py::handle log, py::error_already_set& e) {
    log.attr("error")("Execution failed.");
    py::object value = e.value();
    py::object tb = e.trace() ? py::object(e.trace()) : py::object(py::none());
    log.attr("error")(value, py::arg("exc_info") = py::make_tuple(e.type(), value, tb));
}

// ---------------------------------------------------------------------------------------------
// What a failed run leaves for the caller: the error that ended the latest run of each pipeline
// ("KeyError: 'x'"), held weakly, so that asking the pipeline for a result that run did not make
// can say why.

py::object& run_failures() {
    static py::object& map = *new py::object(attr_cached("weakref", "WeakKeyDictionary")());
    return map;
}

void remember_failure(py::handle self, const std::string& failure) {
    try {
        run_failures()[self] = py::str(failure);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;  // a pipeline that takes no weak reference
    }
}

void forget_failure(py::handle self) {
    try {
        run_failures().attr("pop")(self, py::none());
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;
    }
}

// The failure remembered for the latest run of `p`, or None.
py::object recorded_failure(py::handle p) {
    try {
        return run_failures().attr("get")(p, py::none());
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        return py::none();
    }
}

std::string failure_text(py::handle error) { return type_name(error) + ": " + qv::str(error); }

// ---------------------------------------------------------------------------------------------
// A step that reads what is not there fails with the bare AttributeError of that read: the name
// alone, for an entry that no store of the chain holds, or the interpreter's "'Pipeline' object
// has no attribute 'random_seed'". The run completes the message (the error keeps its type, and
// its text still begins with what the read named) with what was missing and where.

// Where the pipeline attributes that steps read are found.
const char* pipelines_having(const std::string& attribute) {
    if (attribute == "random_seed")
        return "IdentifyBiasSources, IdentifyFeatureLeakPipeline and RepairResamplePipeline have one";
    if (attribute == "get_model" || attribute == "metrics") return "DataPipeline and DebiasPipeline have one";
    if (attribute == "data_pipeline") return "a DebiasPipeline has one";
    return "run the step in a pipeline that has one";
}

void explain_missing(py::handle self, py::handle element, py::handle error) {
    if (Py_TYPE(error.ptr()) != reinterpret_cast<PyTypeObject*>(PyExc_AttributeError)) return;
    py::tuple args = py::reinterpret_borrow<py::tuple>(error.attr("args"));
    if (args.size() != 1 || !PyUnicode_Check(args[0].ptr())) return;
    const std::string text = qv::str(args[0]), step = type_name(element), name = qv::str(self.attr("name"));
    std::string explained;
    const std::string missing_attribute = "'" + type_name(self) + "' object has no attribute '";
    if (text.rfind(missing_attribute, 0) == 0 && text.size() > missing_attribute.size() + 1 && text.back() == '\'') {
        const std::string attribute = text.substr(missing_attribute.size(), text.size() - missing_attribute.size() - 1);
        if (has_attr(self, attribute.c_str())) return;
        explained = text + ": " + step + " reads the pipeline's " + attribute + ", which a " + type_name(self) +
                    " has not (" + pipelines_having(attribute) + ")";
    } else if (!text.empty() && text.find(' ') == std::string::npos && !has_attr(self.attr("store"), text.c_str())) {
        explained = text + ": " + step + " reads it from the store of " + name +
                    ", where no store of the chain holds it; make " + name +
                    " on a pipeline whose store holds it (a DataPipeline's holds the dataset and bias_params), "
                    "or run it as a child of one";
    } else {
        return;
    }
    error.attr("args") = py::make_tuple(py::str(explained));
}

py::object run_checked(py::handle self_h, const std::function<void()>& on_permitted) {
    py::object self = py::reinterpret_borrow<py::object>(self_h);

    // Permission check.
    py::object project = self.attr("project");
    py::setattr(project, "run_validated", py::bool_(false));
    raise_event("VALIDATE_PERMISSIONS_TO_RUN_PIPELINE", project);
    if (!truthy(project.attr("run_validated"))) {
        py::object pname = attr_or(project, "name", py::none());
        std::string msg = "Run refused: no permission to run pipelines of project";
        if (!pname.is_none()) msg += " " + str(pname);
        log_warning(self.attr("log"), msg);
        return py::none();
    }
    if (on_permitted) on_permitted();

    self.attr("init_steps")();
    py::object log = self.attr("log");
    log_info(log, "Starting pipeline");
    py::object now = attr_cached("datetime", "datetime").attr("now")(attr_cached("datetime", "timezone.utc"));
    py::setattr(self, "start_date", now.attr("replace")(py::arg("tzinfo") = py::none()));
    py::setattr(self, "state", state_member("RUNNING"));

    bool ok = true;
    py::object failed_child;  // a child pipeline whose own run ended FAILED
    py::handle element_running;
    try {
        py::object steps = self.attr("steps");
        py::object pipeline_cls = py::reinterpret_borrow<py::object>(g_pipeline_cls);
        for (py::handle element : py::iter(steps)) {
            element_running = element;
            int is_pipeline = PyObject_IsInstance(element.ptr(), pipeline_cls.ptr());
            if (is_pipeline < 0) throw py::error_already_set();
            if (is_pipeline) {
                py::object child = py::reinterpret_borrow<py::object>(element);
                py::object child_name = child.attr("name");
                log_info(log, "Start Phase " + str(child_name));
                if (!truthy(child.attr("parent_id"))) {
                    py::object my_id = self.attr("id");
                    if (truthy(my_id)) {
                        py::setattr(child, "parent_id", my_id);
                        set_parent_link(child, self);
                    } else {
                        py::setattr(child, "parent_id", self.attr("parent_id"));
                        py::object grand = resolve_parent(self);
                        if (!grand.is_none()) set_parent_link(child, grand);
                    }
                } else if (resolve_parent(child).is_none() && equal(child.attr("parent_id"), self.attr("id"))) {
                    // A child that was given this pipeline's id beforehand (as pipelines that hold
                    // children do) but never linked: an unrecorded id (-1) names no registered
                    // pipeline, so the child finds its parent through the link made here.
                    set_parent_link(child, self);
                }
                py::setattr(child, "store", self.attr("store"));
                py::object started_before = attr_or(child, "start_date", py::none());
                child.attr("run")();
                // A child whose run started and ended FAILED fails this run too.
                py::object child_started = attr_or(child, "start_date", py::none());
                if (child_started.ptr() != started_before.ptr() &&
                    equal(attr_or(child, "state", py::none()), state_member("FAILED"))) {
                    failed_child = child;
                    break;
                }
                log_info(log, "Completed Phase " + str(child.attr("name")));
            } else {
                element.attr("execute")(log, self);
            }
        }
        if (!failed_child) py::setattr(self, "state", state_member("COMPLETE"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        ok = false;
        if (element_running && !is_instance(element_running, py::handle(g_pipeline_cls)))
            explain_missing(self, element_running, e.value());
        log_failure(log, e);
        py::setattr(self, "state", state_member("FAILED"));
        remember_failure(self, failure_text(e.value()));
    }
    if (ok && failed_child) {
        ok = false;
        log.attr("error")("Execution failed.");
        log.attr("error")("Child pipeline failed: " + str(failed_child.attr("name")));
        py::setattr(self, "state", state_member("FAILED"));
        std::string failure = "its child pipeline " + str(failed_child.attr("name")) + " failed";
        py::object child_failure = recorded_failure(failed_child);
        if (!child_failure.is_none()) failure += " with " + str(child_failure);
        remember_failure(self, failure);
    }
    if (ok) {
        log_info(log, "Completed pipeline");
        forget_failure(self);
    }

    raise_event("PIPELINE_FINISHED", self);
    return py::none();
}

py::object run(Bound& a) { return run_checked(a["self"], nullptr); }

py::object pipeline_delete(Bound& a) {
    py::object self = a["self"];
    WalkGuard guard(t_delete_walk, self);
    if (guard.cycle()) {
        warn_cycle(self, "deleting child pipelines");
        return py::none();
    }
    py::setattr(self, "deleted", py::bool_(true));
    py::object children = self.attr("child_pipelines");
    for (py::handle c : py::iter(children)) c.attr("delete")();
    if (truthy(children)) {
        std::string msg = "Also deleted child pipelines: ";
        bool first = true;
        for (py::handle c : py::iter(children)) {
            if (!first) msg += ", ";
            msg += str(c.attr("name"));
            first = false;
        }
        log_warning(self.attr("log"), msg);
    }
    return py::none();
}

py::object pipeline_undelete(Bound& a) {
    py::object self = a["self"];
    py::object wanted = a["data_pipeline_id"];
    WalkGuard guard(t_undelete_walk, self);
    if (guard.cycle()) {
        warn_cycle(self, "searching child pipelines");
        return py::none();
    }
    if (equal(wanted, self.attr("id"))) {
        py::setattr(self, "deleted", py::bool_(false));
        return self;
    }
    for (py::handle c : py::iter(self.attr("child_pipelines"))) {
        py::object found = c.attr("undelete")(wanted);
        if (!found.is_none()) return found;
    }
    return py::none();
}

py::object store_get_dict(py::handle self, const char* key) {
    return self.attr("store").attr("get")(key, py::dict());
}

py::object walk_algorithms(py::handle self, const std::function<py::object()>& lookup) {
    WalkGuard guard(t_algorithm_walk, self);
    if (guard.cycle()) {
        warn_cycle(self, "looking up the algorithm of its parents");
        return py::none();
    }
    return lookup();
}

py::object algorithm_class_name(Bound& a) {
    py::object self = a["self"];
    return walk_algorithms(self, [&]() -> py::object {
        py::object model = self.attr("model");
        if (!model.is_none()) return attr_or(model, "NAME", py::str("Unknown"));
        py::object parent = self.attr("parent");
        if (!parent.is_none()) return parent.attr("get_algorithm_class_name")();
        return py::none();
    });
}

py::object pipeline_repr(Bound& a) {
    py::object self = a["self"];
    return py::str("<" + str(self.attr("name")) + " (" + str(self.attr("id")) + ")>");
}

py::object assign_final(Bound& a) {
    raise_event("ASSIGN_FINAL", a["self"]);
    return py::none();
}

py::object add_tag(Bound& a) {
    py::object store = a["self"].attr("store");
    store.attr("set_default")("tags", py::list());
    store.attr("tags").attr("append")(a["tag"]);
    return py::none();
}

py::object pipeline_getstate(Bound& a) {
    py::dict state = py::reinterpret_steal<py::dict>(PyDict_Copy(own_dict(a["self"]).ptr()));
    if (!state) throw py::error_already_set();
    if (state.contains("log")) PyDict_DelItemString(state.ptr(), "log");
    return state;
}

py::object pipeline_setstate(Bound& a) {
    py::object state = a["state"];
    if (PySequence_Contains(state.ptr(), py::str("name").ptr()) == 1) {
        state["log"] = py::reinterpret_borrow<py::object>(g_logger).attr("getChild")(state["name"]);
    }
    own_dict(a["self"]).attr("update")(state);
    return py::none();
}

}  // namespace

py::object pipeline_parent(py::handle pipeline) { return resolve_parent(pipeline); }

py::object run_result(py::handle pipeline, const char* key) {
    py::object store = pipeline.attr("store");
    if (has_attr(store, key)) return store.attr(key);
    const std::string name = str(pipeline.attr("name"));
    py::object state = attr_or(pipeline, "state", py::none());
    std::string why;
    if (equal(state, state_member("FAILED"))) {
        py::object failure = recorded_failure(pipeline);
        why = "none was made, the last run of " + name + " failed" +
              (failure.is_none() ? std::string() : " with " + str(failure));
    } else if (equal(state, state_member("IDLE"))) {
        why = name + " has not run yet; its run() makes it";
    } else if (equal(state, state_member("RUNNING"))) {
        why = name + " is running and has not made it yet";
    } else {
        why = name + " ran, but none of its steps made it";
    }
    raise_attribute_error(std::string(key) + ": " + why);
}

py::object store_input(py::handle pipeline, const char* key, const std::string& hint) {
    py::object store = pipeline.attr("store");
    if (has_attr(store, key)) return store.attr(key);
    raise_attribute_error(std::string(key) + ": no store of " + str(pipeline.attr("name")) + "'s chain holds one; " +
                          hint);
}

py::object run_pipeline(py::handle pipeline, const std::function<void()>& on_permitted) {
    return run_checked(pipeline, on_permitted);
}

py::object algorithm_walk(py::handle pipeline, const std::function<py::object()>& lookup) {
    return walk_algorithms(pipeline, lookup);
}

py::object pipeline_class() { return require_module("quelvo_core.pipeline").attr("Pipeline"); }
py::object step_class() { return require_module("quelvo_core.pipeline").attr("Step"); }

py::object declare_class(py::module_& m, const char* name, py::handle base, const char* doc, const char* type) {
    ClassDef def(m, name);
    def.base(base).metaclass(builtins().attr("type")(base)).doc(doc);
    if (type) def.attr("TYPE", py::str(type));
    return def.build();
}

namespace {

// The module's imports, bound as the module's own names.
void bind_imports(py::module_& m) {
    m.attr("ABCMeta") = attr_cached("abc", "ABCMeta");
    m.attr("abstractmethod") = attr_cached("abc", "abstractmethod");
    m.attr("datetime") = import_cached("datetime");
    m.attr("logging") = import_cached("logging");
    m.attr("sys") = import_cached("sys");
    m.attr("Enum") = attr_cached("enum", "Enum");
    m.attr("randint") = attr_cached("random", "randint");
    m.attr("WeakValueDictionary") = attr_cached("weakref", "WeakValueDictionary");
    m.attr("quelvo_core") = package_module();
    py::module_ events = require_module("quelvo_core.db.events");
    m.attr("Events") = events.attr("Events");
    m.attr("handle_event") = events.attr("handle_event");
    py::module_ store_module = require_module("quelvo_core.store");
    m.attr("Store") = store_module.attr("Store");
}

// Process logging: standard output at INFO, the facility's default line format. Does nothing
// when the root logger already has a handler.
void configure_logging(py::module_& m) {
    py::handle logging = import_cached("logging");
    logging.attr("basicConfig")(py::arg("stream") = import_cached("sys").attr("stdout"),
                                py::arg("level") = logging.attr("INFO"));
    py::object logger = get_logger("quelvo_core.pipeline");
    m.attr("logger") = logger;
    g_logger = logger.inc_ref().ptr();
}

void define_pipeline_state(py::module_& m) {
    py::list members;
    const char* names[] = {"IDLE", "RUNNING", "FAILED", "COMPLETE"};
    for (int i = 0; i < 4; ++i) members.append(py::make_tuple(names[i], i));
    py::object state = attr_cached("enum", "Enum")("PipelineState", members, py::arg("module") = m.attr("__name__"),
                                                    py::arg("qualname") = "PipelineState");
    state.attr("__doc__") = py::str(
        "The run state of a pipeline: IDLE (0) until it runs, RUNNING (1) while it runs, then COMPLETE\n"
        "    (3) or FAILED (2).\n"
        "    ");
    m.attr("PipelineState") = state;
    g_state = state.inc_ref().ptr();
}

py::object define_pipeline(py::module_& m) {
    static const Signature init_sig("Pipeline.__init__",
                                    {{"self"}, {"name", none()}, {"steps", none()}, {"store", none()},
                                     {"inherit_store", none()}, {"project", none()}, {"parent_pipeline", none()},
                                     {"record_to_db", true}});
    static const Signature undelete_sig("Pipeline.undelete", {{"self"}, {"data_pipeline_id"}});
    static const Signature add_tag_sig("Pipeline.add_tag", {{"self"}, {"tag"}});
    static const Signature setstate_sig("Pipeline.__setstate__", {{"self"}, {"state"}});
    auto sig = [](const char* qual) { return Signature(qual, {{"self"}}); };

    py::object pipeline =
        ClassDef(m, "Pipeline")
            .doc(PIPELINE_DOC)
            .attr("TYPE", py::str("base"))
            .method("__init__", init_sig, pipeline_init, INIT_DOC)
            .method("default_pipeline_name", sig("Pipeline.default_pipeline_name"), default_pipeline_name,
                    DEFAULT_NAME_DOC)
            .property("parent", [](py::object self) { return resolve_parent(self); }, nullptr, PARENT_DOC)
            .method("init_steps", sig("Pipeline.init_steps"), init_steps, INIT_STEPS_DOC)
            .method("run", sig("Pipeline.run"), run, RUN_DOC)
            .method("delete", sig("Pipeline.delete"), pipeline_delete, DELETE_DOC)
            .method("undelete", undelete_sig, pipeline_undelete, UNDELETE_DOC)
            .method("get_metrics_for_pipeline", sig("Pipeline.get_metrics_for_pipeline"),
                    [](Bound& a) { return store_get_dict(a["self"], "computed_metrics"); }, METRICS_DOC)
            .method("get_diff_metrics", sig("Pipeline.get_diff_metrics"),
                    [](Bound& a) { return store_get_dict(a["self"], "diff_metrics"); }, DIFF_METRICS_DOC)
            .method("get_protected_metrics", sig("Pipeline.get_protected_metrics"),
                    [](Bound& a) { return store_get_dict(a["self"], "protected_metrics"); }, PROTECTED_METRICS_DOC)
            .method("get_algorithm_class_name", sig("Pipeline.get_algorithm_class_name"), algorithm_class_name,
                    ALGORITHM_DOC)
            .method("__repr__", sig("Pipeline.__repr__"), pipeline_repr)
            .method("assign_final", sig("Pipeline.assign_final"), assign_final, ASSIGN_FINAL_DOC)
            .method("add_tag", add_tag_sig, add_tag, ADD_TAG_DOC)
            .method("__getstate__", sig("Pipeline.__getstate__"), pipeline_getstate, GETSTATE_DOC)
            .method("__setstate__", setstate_sig, pipeline_setstate, SETSTATE_DOC)
            .build();
    g_pipeline_cls = pipeline.inc_ref().ptr();
    return pipeline;
}

py::object define_step(py::module_& m) {
    static const Signature execute_sig("Step.execute", {{"self"}, {"log"}, {"pipeline"}}, false, true);
    static const Signature repr_sig("Step.__repr__", {{"self"}});
    return ClassDef(m, "Step")
        .doc(STEP_DOC)
        .abstract()
        .abstract_method("execute", execute_sig, [](Bound&) { return py::none(); }, EXECUTE_DOC)
        .method("__repr__", repr_sig,
                [](Bound& a) {
                    py::object cls = builtins().attr("type")(a["self"]);
                    return py::str("<Step: " + str(cls.attr("__name__")) + ">");
                })
        .build();
}

// Declared types, as help() and inspect show them.
void annotate_pipeline_and_step(py::handle pipeline, py::handle step) {
    py::dict init_ann;
    init_ann["name"] = builtins().attr("str");
    init_ann["steps"] = py::str("List[Union[Pipeline, Step]]");
    init_ann["store"] = py::str("Store");
    init_ann["inherit_store"] = py::str("Store");
    init_ann["project"] = py::str("Project");
    init_ann["parent_pipeline"] = py::str("Pipeline");
    init_ann["record_to_db"] = builtins().attr("bool");
    py::setattr(pipeline.attr("__dict__")["__init__"], "__annotations__", init_ann);
    py::dict exec_ann;
    exec_ann["log"] = import_cached("logging").attr("Logger");
    exec_ann["pipeline"] = py::str("Pipeline");
    exec_ann["return"] = py::none();
    py::setattr(step.attr("__dict__")["execute"], "__annotations__", exec_ann);
}

}  // namespace

void init_pipeline(py::module_& m) {
    g_module = m.ptr();
    bind_imports(m);
    configure_logging(m);
    define_pipeline_state(m);
    g_live = attr_cached("weakref", "WeakSet")().release().ptr();

    py::object registry = attr_cached("weakref", "WeakValueDictionary")();
    m.attr("_pipelines_by_id") = registry;
    g_registry = registry.inc_ref().ptr();

    py::object pipeline = define_pipeline(m);
    py::object step = define_step(m);
    annotate_pipeline_and_step(pipeline, step);
}

}  // namespace qv
