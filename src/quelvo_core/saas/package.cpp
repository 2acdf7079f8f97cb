// quelvo_core.saas: the client side of the remote dashboard service.
#include "quelvo_core/saas/package.h"

#include "support/classdef.h"
#include "support/modules.h"

namespace qv {

namespace {

constexpr const char* SERVER_URL = "dashboard.server";
constexpr const char* SERVER_TOKEN = "dashboard.token";
// Connect and read time limits of every request to the dashboard, in seconds.
constexpr double REQUEST_TIMEOUT = 10.0;

constexpr const char* MSG_SUCCESS =
    "Connection successful. Projects and pipelines will be displayed in the dashboard. \xF0\x9F\x98\x80";

py::module_ saas() { return require_module("quelvo_core.saas"); }
py::object models() { return require_module("quelvo_core.db.models"); }

// The process-wide cache of the stored login: {"server": ..., "token": ...}.
py::dict current_config() { return saas().attr("__dict__")["__current_config"]; }

py::object timeout() { return py::make_tuple(REQUEST_TIMEOUT, REQUEST_TIMEOUT); }

py::object login_result(bool connected, const std::string& message) {
    return saas().attr("LoginResult")(connected, message);
}

bool is_loopback_host(py::handle hostname) {
    if (hostname.is_none()) return false;
    std::string host = hostname.cast<std::string>();
    if (host == "localhost" || (host.size() > 10 && host.compare(host.size() - 10, 10, ".localhost") == 0)) return true;
    try {
        return attr_cached("ipaddress", "ip_address")(host).attr("is_loopback").cast<bool>();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return false;
    }
}

py::object get_server_config_impl() {
    py::dict cache = current_config();
    if (PyObject_IsTrue(py::object(cache["server"]).ptr()) != 1) {
        with_block(models().attr("get_session")(), [&](py::object session) -> py::object {
            py::object config = models().attr("Config");
            cache["server"] = config.attr("get")(session, SERVER_URL);
            cache["token"] = config.attr("get")(session, SERVER_TOKEN);
            return py::none();
        });
    }
    return py::make_tuple(cache["server"], cache["token"]);
}

py::object login(Bound& a) {
    py::object server = a["server"], token = a["token"];
    py::object parsed = attr_cached("urllib.parse", "urlparse")(server);
    std::string scheme = py::str(parsed.attr("scheme")).cast<std::string>();
    std::string netloc = py::str(parsed.attr("netloc")).cast<std::string>();
    std::string server_url = scheme + "://" + netloc;

    // A user name or password in the address would be stored and shown in the clear.
    auto at = netloc.rfind('@');
    if (at != std::string::npos) {
        std::string shown = scheme + "://" + netloc.substr(at + 1);
        return login_result(false, "Refusing to log in to " + shown +
                                       ": the server address must not contain a user name or password");
    }
    // The token travels in the request body: never over plain http to another machine.
    if (scheme == "http" && !is_loopback_host(parsed.attr("hostname"))) {
        return login_result(false, "Refusing to send the token to " + server_url +
                                       " over plain http: use an https address");
    }

    py::object test_url = attr_cached("urllib.parse", "urljoin")(server_url, "/api/test-token");
    py::dict body;
    body["token"] = token;
    py::object response;
    try {
        response = attr_cached("requests", "post")(test_url, py::arg("json") = body, py::arg("timeout") = timeout());
    } catch (py::error_already_set& e) {
        if (!e.matches(attr_cached("requests", "RequestException"))) throw;
        return login_result(false, "Failed to connect to " + server_url + ": " + qv::str(e.value()));
    }
    py::object status = response.attr("status_code");
    if (!status.equal(py::int_(200))) {
        return login_result(false, "Invalid authentication token: " + qv::str(status));
    }
    py::object data = response.attr("json")();
    int has_uuid = PySequence_Contains(data.ptr(), py::str("uuid").ptr());
    if (has_uuid < 0) throw py::error_already_set();
    if (!has_uuid) return login_result(false, "Invalid response");
    py::object remote_uuid = data[py::str("uuid")];

    py::object refused = with_block(models().attr("get_session")(), [&](py::object session) -> py::object {
        py::object config = models().attr("Config");
        py::object local_uuid = config.attr("get")(session, config.attr("UUID"));
        if (!py::isinstance<py::str>(local_uuid)) raise_assertion();
        if (remote_uuid.equal(local_uuid)) return login_result(false, "Cannot login to the same database!");
        config.attr("set")(session, SERVER_URL, server_url);
        config.attr("set")(session, SERVER_TOKEN, token);
        return py::none();
    });
    if (!refused.is_none()) return refused;

    py::dict cache = current_config();
    cache["server"] = py::str(server_url);
    cache["token"] = token;
    return login_result(true, MSG_SUCCESS);
}

py::object logout(Bound&) {
    py::dict cache = current_config();
    cache["server"] = py::none();
    cache["token"] = py::none();
    with_block(models().attr("get_session")(), [&](py::object session) -> py::object {
        py::object config = models().attr("Config");
        config.attr("set")(session, SERVER_URL, py::none());
        config.attr("set")(session, SERVER_TOKEN, py::none());
        return py::none();
    });
    return py::none();
}

py::object submit_record(Bound& a) {
    py::object record = a["record"];
    py::object pair = saas().attr("get_server_config")();
    py::object server = pair[py::int_(0)], token = pair[py::int_(1)];
    if (server.is_none()) return py::none();
    py::object tree = with_block(models().attr("get_session")(), [&](py::object session) -> py::object {
        session.attr("add")(record);
        return require_module("quelvo_core.saas.serialize").attr("create_object_tree")(record);
    });
    py::dict body;
    body["record"] = tree;
    body["token"] = token;
    py::object address = attr_cached("urllib.parse", "urljoin")(server, "/api/submit");
    py::object thread = attr_cached("threading", "Thread")(
        py::arg("target") = saas().attr("_submit_data_to_server"), py::arg("args") = py::make_tuple(address, body));
    thread.attr("start")();
    return py::none();
}

py::object submit_data(Bound& a) {
    py::object url = a["url"];
    try {
        attr_cached("requests", "post")(url, py::arg("json") = a["json_data"], py::arg("timeout") = timeout());
    } catch (py::error_already_set& e) {
        // A lost post never breaks local work: the record stays stored and the user is told.
        if (!e.matches(PyExc_Exception)) throw;
        warn("Could not submit a record to the dashboard at " + qv::str(url) + ": " + qv::str(e.value()),
             PyExc_RuntimeWarning);
    }
    return py::none();
}

}  // namespace

void init_saas(py::module_& m) {
    m.doc() = "Define methods for communicating with a remote dashboard.";
    require_module("quelvo_core.db.models");
    require_module("quelvo_core.saas.serialize");

    m.attr("SERVER_URL") = SERVER_URL;
    m.attr("SERVER_TOKEN") = SERVER_TOKEN;
    py::dict cache;
    cache["server"] = py::none();
    cache["token"] = py::none();
    m.attr("__current_config") = cache;

    ClassDef(m, "LoginResult")
        .method("__init__", Signature("LoginResult.__init__", {{"self"}, {"connected"}, {"message"}}),
                [](Bound& a) -> py::object {
                    py::setattr(a["self"], "connected", a["connected"]);
                    py::setattr(a["self"], "message", a["message"]);
                    return py::none();
                })
        .method("__repr__", Signature("LoginResult.__repr__", {{"self"}}),
                [](Bound& a) -> py::object { return a["self"].attr("message"); })
        .build();

    def(m, "get_server_config", Signature("get_server_config", {}),
        [](Bound&) { return get_server_config_impl(); });
    def(m, "quelvo_login", Signature("quelvo_login", {{"server"}, {"token"}}), login);
    def(m, "quelvo_logout", Signature("quelvo_logout", {}), logout);
    def(m, "_submit_data_to_server", Signature("_submit_data_to_server", {{"url"}, {"json_data"}}), submit_data,
        "Submit data to the server");
    def(m, "submit_record_to_dashboard", Signature("submit_record_to_dashboard", {{"record"}}), submit_record,
        "Submit a record to the dashboard");
}

}  // namespace qv
