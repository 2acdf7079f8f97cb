// quelvo_core.saas: the client side of the remote dashboard service.
#include "quelvo_core/saas/package.h"

#include "support/checks.h"
#include "support/classdef.h"
#include "support/modules.h"

namespace qv {

namespace {

// The keys under which Config stores the login in the local database; they are also exported on
// the module at initialisation.
constexpr const char* SERVER_URL = "dashboard.server";
constexpr const char* SERVER_TOKEN = "dashboard.token";
// Connect and read time limits of every request to the dashboard, in seconds.
constexpr double REQUEST_TIMEOUT = 10.0;

constexpr const char* MSG_SUCCESS =
    "Connection successful. Projects and pipelines will be displayed in the dashboard. \xF0\x9F\x98\x80";

const char* const LOGIN_RESULT_DOC =
    "The outcome of a dashboard login.\n\n"
    "    :param connected: True when the login succeeded\n"
    "    :param message: what happened, for the user; the result shows as this text\n"
    "    ";
const char* const GET_SERVER_CONFIG_DOC =
    "The dashboard connection that a login stored.\n\n"
    ":return: the pair (server address, token); None for each when no login is in force\n";
const char* const LOGIN_DOC =
    "Log in to a dashboard service: once logged in, every project and pipeline recorded in the local\n"
    "database is also posted to the service.\n\n"
    "The service is asked to check the token; only then are the server address and the token stored\n"
    "in the local database, for this and later sessions. Failures are reported in the result, not\n"
    "raised.\n\n"
    ":param server: the address of the dashboard server (https, or http on this machine); only its\n"
    "    scheme, host and port are used\n"
    ":param token: the authentication token that the dashboard gave the user\n"
    ":return: a LoginResult: connected is True on success, and message says what happened\n";
const char* const LOGOUT_DOC =
    "Log out of the dashboard service: the stored server address and token are removed, and records\n"
    "are no longer posted.\n\n"
    ":return: None\n";

// Both modules are looked up by name at each call, so every function sees their current
// attributes, such as LoginResult or get_server_config.
py::module_ saas() { return require_module("quelvo_core.saas"); }
py::object models() { return require_module("quelvo_core.db.models"); }

// The process-wide cache of the stored login: {"server": ..., "token": ...}.
py::dict current_config() { return saas().attr("__dict__")["__current_config"]; }

// requests reads a two-element tuple as the connect limit followed by the read limit.
py::object timeout() { return py::make_tuple(REQUEST_TIMEOUT, REQUEST_TIMEOUT); }

// Built through the module attribute, so it runs LoginResult's registered __init__.
py::object login_result(bool connected, const std::string& message) {
    return saas().attr("LoginResult")(connected, message);
}

// Loopback addresses that plain http may reach: the name "localhost" itself, 127.0.0.0/8
// and ::1. Any other name (evil.localhost included) goes to name lookup.
bool is_loopback_host(py::handle hostname) {
    // urlparse gives None as the hostname of an address without a host, which therefore never
    // counts as loopback.
    if (hostname.is_none()) return false;
    std::string host = hostname.cast<std::string>();
    if (host == "localhost") return true;
    try {
        py::object address = attr_cached("ipaddress", "ip_address")(host);
        if (py::isinstance(address, attr_cached("ipaddress", "IPv4Address")))
            return address.attr("is_loopback").cast<bool>();
        return address.equal(attr_cached("ipaddress", "ip_address")("::1"));
    } catch (py::error_already_set& e) {
        // ValueError means the text is not an address at all; any other error propagates.
        if (!e.matches(PyExc_ValueError)) throw;
        return false;
    }
}

// A POST that never follows a redirect: the token would go with it to wherever it points.
py::object post(py::handle url, py::handle body) {
    // The body is sent as JSON under the shared timeout; with redirects off, a redirect answer
    // comes back as the response itself.
    return attr_cached("requests", "post")(url, py::arg("json") = body, py::arg("timeout") = timeout(),
                                           py::arg("allow_redirects") = false);
}

// Where a redirect answer points, or None for any other answer.
py::object redirect_target(py::handle response) {
    // requests sets is_redirect for a redirect status that carries a Location header; "" is
    // returned if that header is absent.
    if (!response.attr("is_redirect").cast<bool>()) return py::none();
    return response.attr("headers").attr("get")("Location", "");
}

// Reads from the cache, falling back to the database when the cached server is not truthy. While
// logged in, later calls skip the database; while logged out, each call reads both keys again.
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
    // Either value may be None when no login is stored.
    return py::make_tuple(cache["server"], cache["token"]);
}

py::object login(Bound& a) {
    py::object server = a["server"], token = a["token"];
    // Only the server is type-checked; the token is stored and sent as given.
    check_instance(server, builtins().attr("str"), "server", "the address of the dashboard server as a text");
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
        // Only the scheme "http" is checked here; the message uses server_url, which holds no
        // credentials after the check above.
        return login_result(false, "Refusing to send the token to " + server_url +
                                       " over plain http: use an https address");
    }

    // server_url has no path, so joining the absolute path simply appends it.
    py::object test_url = attr_cached("urllib.parse", "urljoin")(server_url, "/api/test-token");
    py::dict body;
    body["token"] = token;
    py::object response;
    // RequestException covers connection failures and timeouts, which become a failed result;
    // other errors propagate.
    try {
        response = post(test_url, body);
    } catch (py::error_already_set& e) {
        if (!e.matches(attr_cached("requests", "RequestException"))) throw;
        return login_result(false, "Failed to connect to " + server_url + ": " + qv::str(e.value()));
    }
    // Since post never follows redirects, a redirect is reported back with its target and the
    // token goes no further.
    py::object target = redirect_target(response);
    if (!target.is_none()) {
        return login_result(false, "Refusing to follow the redirect from " + server_url + " to " + qv::str(target) +
                                       ": the token is sent only to the address given; log in to that address "
                                       "if it is the dashboard");
    }
    py::object status = response.attr("status_code");
    // Only status 200 is accepted; every other status, other 2xx ones included, reads as an
    // invalid token.
    if (!status.equal(py::int_(200))) {
        return login_result(false, "Invalid authentication token: " + qv::str(status));
    }
    // The answer must be a JSON object holding the service's database id as text.
    py::object data;
    try {
        // requests raises a ValueError subclass when the body is not valid JSON.
        data = response.attr("json")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return login_result(false, "Invalid response: the answer of " + server_url + " is not JSON");
    }
    if (!py::isinstance<py::dict>(data))
        return login_result(false, "Invalid response: the answer of " + server_url + " is not a JSON object");
    if (!data.contains("uuid")) return login_result(false, "Invalid response");
    py::object remote_uuid = data[py::str("uuid")];
    if (!py::isinstance<py::str>(remote_uuid))
        return login_result(false, "Invalid response: the database id in the answer of " + server_url +
                                       " is not text");

    // with_block hands back the lambda's result: None once the login is stored, or the refusal
    // LoginResult. The server and token are written only after the remote database id differs from
    // the local one.
    py::object refused = with_block(models().attr("get_session")(), [&](py::object session) -> py::object {
        py::object config = models().attr("Config");
        py::object local_uuid = config.attr("get")(session, config.attr("UUID"));
        // The local database must hold its UUID as text.
        if (!py::isinstance<py::str>(local_uuid)) raise_assertion();
        if (remote_uuid.equal(local_uuid)) return login_result(false, "Cannot login to the same database!");
        config.attr("set")(session, SERVER_URL, server_url);
        config.attr("set")(session, SERVER_TOKEN, token);
        return py::none();
    });
    if (!refused.is_none()) return refused;

    // The cache changes only after the database write, so the two agree.
    py::dict cache = current_config();
    cache["server"] = py::str(server_url);
    cache["token"] = token;
    return login_result(true, MSG_SUCCESS);
}

// Both the cache and the stored keys are cleared; get_server_config then finds a falsy cached
// server, reads the database and gets None again.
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
    // Read through the module's get_server_config, so the cache is filled from the database when
    // needed.
    py::object pair = saas().attr("get_server_config")();
    py::object server = pair[py::int_(0)], token = pair[py::int_(1)];
    // Without a login nothing happens: the record is neither added to a session nor posted.
    if (server.is_none()) return py::none();
    // The record is added to the session so create_object_tree can follow its relationships; the
    // tree is built on the calling thread.
    py::object tree = with_block(models().attr("get_session")(), [&](py::object session) -> py::object {
        session.attr("add")(record);
        return require_module("quelvo_core.saas.serialize").attr("create_object_tree")(record);
    });
    py::dict body;
    body["record"] = tree;
    body["token"] = token;
    py::object address = attr_cached("urllib.parse", "urljoin")(server, "/api/submit");
    // The post runs on a new thread that is started and not joined, so this returns at once;
    // failures there only raise warnings.
    py::object thread = attr_cached("threading", "Thread")(
        py::arg("target") = saas().attr("_submit_data_to_server"), py::arg("args") = py::make_tuple(address, body));
    thread.attr("start")();
    return py::none();
}

// Runs on the thread that submit_record starts, and every outcome it finds is reported as a
// RuntimeWarning rather than raised.
py::object submit_data(Bound& a) {
    py::object url = a["url"];
    // A lost post never breaks local work: the record stays stored and the user is told.
    auto lost = [&](const std::string& why) {
        warn("Could not submit a record to the dashboard at " + qv::str(url) + ": " + why, PyExc_RuntimeWarning);
    };
    py::object response;
    try {
        response = post(url, a["json_data"]);
    } catch (py::error_already_set& e) {
        // Every Exception subclass becomes a warning; only exceptions outside Exception, such as
        // KeyboardInterrupt, propagate.
        if (!e.matches(PyExc_Exception)) throw;
        lost(qv::str(e.value()));
        return py::none();
    }
    py::object target = redirect_target(response);
    if (!target.is_none()) {
        lost("it redirected to " + qv::str(target) + ", which is not followed");
        return py::none();
    }
    // Any 2xx status passes here, unlike the single 200 that login accepts. Example: 503 with
    // reason "Service Unavailable" warns "HTTP 503 Service Unavailable"; an empty reason leaves
    // only the number.
    int status = response.attr("status_code").cast<int>();
    if (status < 200 || status >= 300) {
        py::object reason = response.attr("reason");
        lost("HTTP " + std::to_string(status) + (truthy(reason) ? " " + qv::str(reason) : std::string()));
    }
    return py::none();
}

}  // namespace

void init_saas(py::module_& m) {
    m.doc() = "Define methods for communicating with a remote dashboard.";
    // Both modules are required while this module initialises, before any function uses them.
    require_module("quelvo_core.db.models");
    require_module("quelvo_core.saas.serialize");

    m.attr("SERVER_URL") = SERVER_URL;
    m.attr("SERVER_TOKEN") = SERVER_TOKEN;
    // Each process starts with an empty cache; the first get_server_config call fills it from the
    // database.
    py::dict cache;
    cache["server"] = py::none();
    cache["token"] = py::none();
    m.attr("__current_config") = cache;

    // __repr__ returns the message, so echoing a LoginResult shows its text.
    ClassDef(m, "LoginResult")
        .doc(LOGIN_RESULT_DOC)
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
        [](Bound&) { return get_server_config_impl(); }, GET_SERVER_CONFIG_DOC);
    // Both the server and the token are required; they are bound by name into the Bound arguments
    // read by login.
    def(m, "quelvo_login", Signature("quelvo_login", {{"server"}, {"token"}}), login, LOGIN_DOC);
    def(m, "quelvo_logout", Signature("quelvo_logout", {}), logout, LOGOUT_DOC);
    // Registered on the module so submit_record can start it as a thread target by attribute.
    def(m, "_submit_data_to_server", Signature("_submit_data_to_server", {{"url"}, {"json_data"}}), submit_data,
        "Submit data to the server");
    def(m, "submit_record_to_dashboard", Signature("submit_record_to_dashboard", {{"record"}}), submit_record,
        "Submit a record to the dashboard");
}

}  // namespace qv
