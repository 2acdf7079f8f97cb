// quelvo_core.db.factories: sample users, projects and contributors (factory_boy + Faker).
//
// Loaded only when a user imports it; importing it opens the database.
#include "quelvo_core/db/factories.h"

#include "support/classdef.h"
#include "support/modules.h"

namespace qv {

namespace {

// Holds a module reference set by init_db_factories, so that the capture-free native function
// below can reach the module's attributes when it is called.
PyObject* g_factories = nullptr;

// Builds a `Meta` class holding the model and the shared session, then a subclass of
// SQLAlchemyModelFactory from `declarations` plus `Meta`, and binds it on the module under `name`.
py::object make_factory(py::module_& m, const char* name, py::handle model, py::dict declarations) {
    py::handle base = attr_cached("factory.alchemy", "SQLAlchemyModelFactory");
    py::dict meta_ns;
    meta_ns["model"] = model;
    meta_ns["sqlalchemy_session"] = m.attr("session");
    meta_ns["__module__"] = m.attr("__name__");
    meta_ns["__qualname__"] = py::str(std::string(name) + ".Meta");
    py::object meta = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(
        "Meta", py::tuple(), meta_ns);

    // This handle refers to the caller's dict, not a copy, so `Meta` and the names are added to
    // `declarations` itself.
    py::dict ns = declarations;
    ns["Meta"] = meta;
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = py::str(name);
    // Calls the base's own metaclass rather than `type`, so factory_boy processes the declarations
    // as it would for a class statement.
    py::object cls = py::type::handle_of(base)(name, py::make_tuple(base), ns);
    m.attr(name) = cls;
    return cls;
}

}  // namespace

void init_db_factories(py::module_& m) {
    // The extra reference is never released, which keeps `g_factories` valid for as long as the
    // process runs.
    g_factories = m.inc_ref().ptr();
    m.doc() = "Sample records for filling a database: users, projects and contributors.";

    py::module_ models = require_module("quelvo_core.db.models");
    m.attr("factory") = import_cached("factory");
    m.attr("get_session") = models.attr("get_session");
    m.attr("User") = models.attr("User");
    m.attr("ProjectRecord") = models.attr("ProjectRecord");
    m.attr("Contributor") = models.attr("Contributor");
    // One session is opened here at import time, and every factory built below stores through it.
    m.attr("session") = models.attr("get_session")();
    // The password every sample user gets (stored as its hash only).
    m.attr("SAMPLE_PASSWORD") = py::str("krob");

    py::handle factory = import_cached("factory");

    static const Signature password_sig("sample_password_hash", {});
    py::object password_hash = native_function(
        "sample_password_hash", password_sig,
        [](Bound&) -> py::object {
            // `SAMPLE_PASSWORD` is read at each call, so reassigning the module attribute changes
            // the hash given to users built afterwards.
            py::module_ self = py::reinterpret_borrow<py::module_>(g_factories);
            return require_module("quelvo_core.db.models").attr("hash_password")(self.attr("SAMPLE_PASSWORD"));
        },
        "Hash of the module's SAMPLE_PASSWORD", m);
    m.attr("sample_password_hash") = password_hash;

    py::dict user_decl;
    user_decl["full_name"] = factory.attr("Faker")("name");
    user_decl["username"] = factory.attr("Faker")("user_name");
    user_decl["password"] = factory.attr("LazyFunction")(password_hash);
    py::object user_factory = make_factory(m, "UserFactory", models.attr("User"), user_decl);

    static const Signature name_sig("project_name", {{"o"}});
    py::object project_name = native_function(
        "project_name", name_sig,
        [](Bound& a) -> py::object {
            // A null format spec makes this `format(o)` of whatever LazyAttribute passes, and a
            // failure raises the pending Python error.
            PyObject* s = PyObject_Format(a["o"].ptr(), nullptr);
            if (!s) throw py::error_already_set();
            return py::str("project #") + py::reinterpret_steal<py::str>(s);
        },
        "Name of a sample project", m);
    m.attr("project_name") = project_name;
    py::dict project_decl;
    project_decl["name"] = factory.attr("LazyAttribute")(project_name);
    py::object project_factory = make_factory(m, "ProjectRecordFactory", models.attr("ProjectRecord"), project_decl);

    py::dict contributor_decl;
    // Each SubFactory builds a new project and a new user for every contributor built.
    contributor_decl["project"] = factory.attr("SubFactory")(project_factory);
    contributor_decl["user"] = factory.attr("SubFactory")(user_factory);
    make_factory(m, "ContributorFactory", models.attr("Contributor"), contributor_decl);
}

}  // namespace qv
