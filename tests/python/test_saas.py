"""The dashboard client: login, logout, record submission and object trees, against a real
HTTP server on 127.0.0.1 and a real SQLite file."""
import json
import socket
import threading
import time

import pytest

import quelvo_core as qc
from quelvo_core import saas
from quelvo_core.pipeline import Pipeline, Step
from quelvo_core.saas.serialize import _record_ref, create_object_tree

SUCCESS = "Connection successful. Projects and pipelines will be displayed in the dashboard. \U0001F600"


@pytest.fixture
def client(db):
    """Logged out before and after each test; the cached login is process-wide."""
    qc.quelvo_logout()
    yield saas
    qc.quelvo_logout()


def local_uuid(db):
    with db.get_session() as s:
        return db.Config.get(s, db.Config.UUID)


def stored_login(db):
    with db.get_session() as s:
        return db.Config.get(s, "dashboard.server"), db.Config.get(s, "dashboard.token")


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def accept(httpserver, uuid="remote-db"):
    httpserver.expect_request("/api/test-token", method="POST").respond_with_json({"uuid": uuid})


def wait_for(predicate, seconds=10.0):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.02)
    return False


def test_login_keeps_scheme_and_host_only(client, db, httpserver):
    accept(httpserver)
    base = httpserver.url_for("/")[:-1]
    result = qc.quelvo_login(base + "/some/path/?query=1#frag", "s3cret")
    assert result.connected is True
    assert result.message == SUCCESS
    assert repr(result) == SUCCESS
    request, _ = httpserver.log[-1]
    assert request.path == "/api/test-token"
    assert request.get_json() == {"token": "s3cret"}
    assert request.headers["Content-Type"] == "application/json"
    assert stored_login(db) == (base, "s3cret")
    assert client.get_server_config() == (base, "s3cret")


@pytest.mark.parametrize("status,body,message", [
    (401, {"uuid": "x"}, "Invalid authentication token: 401"),
    (500, "oops", "Invalid authentication token: 500"),
    (201, {"uuid": "x"}, "Invalid authentication token: 201"),
    (200, {"id": "x"}, "Invalid response"),
])
def test_refused_logins_leave_an_earlier_login_in_force(client, db, httpserver, status, body, message):
    accept(httpserver)
    base = httpserver.url_for("")
    assert qc.quelvo_login(base, "first").connected
    httpserver.clear()
    if isinstance(body, dict):
        httpserver.expect_request("/api/test-token").respond_with_json(body, status=status)
    else:
        httpserver.expect_request("/api/test-token").respond_with_data(body, status=status)
    result = qc.quelvo_login(base, "second")
    assert (result.connected, result.message) == (False, message)
    assert stored_login(db)[1] == "first"
    assert client.get_server_config()[1] == "first"


def test_same_database_is_refused(client, db, httpserver):
    accept(httpserver, uuid=local_uuid(db))
    result = qc.quelvo_login(httpserver.url_for(""), "tok")
    assert (result.connected, result.message) == (False, "Cannot login to the same database!")
    assert stored_login(db) == (None, None)


@pytest.mark.parametrize("stored", [None, 12345])
def test_local_database_without_a_text_uuid_fails_the_login_assertion(client, db, httpserver, stored):
    # raised natively inside the session block: the block still closes and the error reaches
    # the caller as the login's own AssertionError
    accept(httpserver)
    original = local_uuid(db)
    with db.get_session() as s:
        db.Config.set(s, db.Config.UUID, stored)
    try:
        with pytest.raises(AssertionError):
            qc.quelvo_login(httpserver.url_for(""), "tok")
        assert stored_login(db) == (None, None)
        assert client.get_server_config() == (None, None)
    finally:
        with db.get_session() as s:
            db.Config.set(s, db.Config.UUID, original)
    assert local_uuid(db) == original


@pytest.mark.parametrize("body, why", [
    (b"<html>", "is not JSON"),
    (b"\x00\xffnot json", "is not JSON"),
    (b'["uuid"]', "is not a JSON object"),
    (b'"uuid"', "is not a JSON object"),
    (b'{"uuid": 5}', "database id in the answer"),
])
def test_answer_that_is_not_a_json_object_fails_the_login(client, db, httpserver, body, why):
    httpserver.expect_request("/api/test-token").respond_with_data(body, status=200)
    result = qc.quelvo_login(httpserver.url_for(""), "tok")
    assert result.connected is False
    assert result.message.startswith("Invalid response: ") and why in result.message
    assert stored_login(db) == (None, None)


@pytest.fixture
def elsewhere():
    """A second server on another port: where a redirect points."""
    from pytest_httpserver import HTTPServer

    server = HTTPServer(host="127.0.0.1", port=0)
    server.start()
    server.expect_request("/steal", method="POST").respond_with_json({"uuid": "attacker"})
    yield server
    server.clear()
    server.stop()


@pytest.mark.parametrize("status", [301, 302, 303, 307, 308])
def test_login_redirect_is_not_followed(client, db, httpserver, elsewhere, status):
    target = elsewhere.url_for("/steal")
    httpserver.expect_request("/api/test-token").respond_with_data("", status=status, headers={"Location": target})
    result = qc.quelvo_login(httpserver.url_for(""), "s3cret")
    assert result.connected is False
    assert result.message.startswith("Refusing to follow the redirect from %s to %s" % (httpserver.url_for("")[:-1],
                                                                                        target))
    assert not elsewhere.log
    assert stored_login(db) == (None, None)


def test_submit_redirect_is_not_followed(client, httpserver, elsewhere):
    target = elsewhere.url_for("/steal")
    httpserver.expect_request("/api/submit").respond_with_data("", status=307, headers={"Location": target})
    with pytest.warns(RuntimeWarning, match="redirected to %s, which is not followed" % target):
        saas._submit_data_to_server(httpserver.url_for("/api/submit"), {"record": {}, "token": "tok"})
    assert not elsewhere.log


@pytest.mark.parametrize("status, reason", [(500, "INTERNAL SERVER ERROR"), (404, "NOT FOUND"), (401, "UNAUTHORIZED")])
def test_failed_submit_warns(client, httpserver, status, reason):
    httpserver.expect_request("/api/submit").respond_with_data("", status=status)
    url = httpserver.url_for("/api/submit")
    with pytest.warns(RuntimeWarning) as caught:
        saas._submit_data_to_server(url, {"record": {}, "token": "tok"})
    # a database driver's ResourceWarning for a connection the garbage collector meets meanwhile
    # is not ours
    assert [str(w.message) for w in caught if w.category is not ResourceWarning] == [
        "Could not submit a record to the dashboard at %s: HTTP %d %s" % (url, status, reason)]


def test_accepted_submit_is_silent(client, httpserver):
    import warnings

    httpserver.expect_request("/api/submit").respond_with_data("", status=200)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        saas._submit_data_to_server(httpserver.url_for("/api/submit"), {"record": {}, "token": "tok"})


def test_unreachable_server_is_reported_not_raised(client, db):
    port = closed_port()
    result = qc.quelvo_login(f"http://127.0.0.1:{port}/x", "s3cr3t-value")
    assert result.connected is False
    assert result.message.startswith(f"Failed to connect to http://127.0.0.1:{port}: ")
    assert "s3cr3t-value" not in result.message


@pytest.mark.parametrize("server, given", [(123, "int"), (None, "NoneType"),
                                           (b"https://dashboard.example.com", "bytes")])
def test_a_server_address_that_is_no_text_is_refused_unsent(client, db, httpserver, server, given):
    accept(httpserver)
    base = httpserver.url_for("/")[:-1]
    assert qc.quelvo_login(base, "first").connected
    sent = len(httpserver.log)
    with pytest.raises(TypeError) as info:
        qc.quelvo_login(server, "t")
    assert str(info.value) == "'server' must be the address of the dashboard server as a text, not " + given
    assert len(httpserver.log) == sent
    assert stored_login(db) == (base, "first") and saas.get_server_config() == (base, "first")


def test_address_without_scheme_fails_to_connect(client, db):
    result = qc.quelvo_login("dashboard.local", "tok")
    assert result.connected is False
    assert result.message.startswith("Failed to connect to ://: ")


def test_credentials_in_the_address_are_refused_unsent(client, db, httpserver):
    accept(httpserver)
    url = httpserver.url_for("").replace("http://", "http://alice:pw@")
    result = qc.quelvo_login(url, "tok")
    assert result.connected is False
    assert "alice" not in result.message and "pw@" not in result.message
    assert result.message.startswith(httpserver.url_for("")[:-1].replace("http://", "Refusing to log in to http://"))
    assert not httpserver.log
    assert stored_login(db) == (None, None)


@pytest.mark.parametrize("address", ["http://dashboard.example.com", "http://10.1.2.3:8080/api",
                                     "http://evil.localhost:8080", "http://localhost.evil.example:8080",
                                     "http://localhost.:8080", "http://0.0.0.0:8080", "http://[::ffff:127.0.0.1]:8080",
                                     "http://127.1:8080"])
def test_plain_http_to_another_machine_is_refused(client, db, address):
    result = qc.quelvo_login(address, "tok")
    assert result.connected is False
    assert "use an https address" in result.message
    assert stored_login(db) == (None, None)


@pytest.mark.parametrize("host", ["127.0.0.1", "127.8.9.10", "localhost", "LOCALHOST", "[::1]"])
def test_plain_http_to_loopback_is_tried(client, db, host):
    result = qc.quelvo_login("http://%s:%d" % (host, closed_port()), "tok")
    assert result.connected is False
    assert result.message.startswith("Failed to connect to http://%s:" % host)


def test_logout_stores_nulls_and_reads_again(client, db, httpserver):
    accept(httpserver)
    assert qc.quelvo_login(httpserver.url_for(""), "tok").connected
    assert qc.quelvo_logout() is None
    assert stored_login(db) == (None, None)
    assert client.get_server_config() == (None, None)
    # While logged out, every call reads the rows again: a login stored behind the
    # process's back is picked up.
    with db.get_session() as s:
        db.Config.set(s, "dashboard.server", "http://127.0.0.1:1")
        db.Config.set(s, "dashboard.token", "other")
    assert client.get_server_config() == ("http://127.0.0.1:1", "other")


def test_login_lasts_across_processes(client, db, httpserver, run_fresh):
    accept(httpserver)
    base = httpserver.url_for("")[:-1]
    assert qc.quelvo_login(base, "tok").connected
    dsn = db._engine.url.render_as_string(hide_password=False)
    out = run_fresh(f"""
        from quelvo_core.db import models
        models.set_dsn({dsn!r})
        from quelvo_core import saas
        print(saas.get_server_config())
    """)
    assert out.strip() == repr((base, "tok"))


class Noop(Step):
    def execute(self, log, pipeline):
        pass


def submitted(httpserver):
    return [json.loads(r.get_data()) for r, _ in httpserver.log if r.path == "/api/submit"]


def test_stored_records_are_posted_after_a_login(client, db, httpserver):
    accept(httpserver)
    httpserver.expect_request("/api/submit", method="POST").respond_with_data("", status=500)
    assert qc.quelvo_login(httpserver.url_for(""), "tok").connected

    pipeline = Pipeline(name="posted pipeline", steps=[Noop()])
    assert wait_for(lambda: len(submitted(httpserver)) >= 1)
    body = submitted(httpserver)[0]
    assert list(body) == ["record", "token"]
    assert body["token"] == "tok"
    row = body["record"]["pipeline"][str(pipeline.id)]
    assert row["name"] == "posted pipeline"
    assert "raw_pipeline" not in row
    assert "user" not in body["record"]

    before = len(submitted(httpserver))
    pipeline.run()
    assert wait_for(lambda: len(submitted(httpserver)) > before)
    last = submitted(httpserver)[-1]["record"]["pipeline"][str(pipeline.id)]
    assert last["state"] == qc.PipelineState.COMPLETE.value


def test_nothing_is_posted_without_a_login(client, db, httpserver):
    httpserver.expect_request("/api/submit").respond_with_data("")
    threads = threading.active_count()
    Pipeline(name="quiet pipeline", steps=[Noop()])
    time.sleep(0.2)
    assert not httpserver.log
    assert threading.active_count() == threads


def test_failed_post_warns_and_local_work_goes_on(client, db):
    url = f"http://127.0.0.1:{closed_port()}/api/submit"
    with pytest.warns(RuntimeWarning, match="Could not submit a record to the dashboard"):
        saas._submit_data_to_server(url, {"record": {}, "token": "tok"})


def test_post_to_a_dead_server_never_breaks_a_pipeline(client, db):
    with db.get_session() as s:
        db.Config.set(s, "dashboard.server", f"http://127.0.0.1:{closed_port()}")
        db.Config.set(s, "dashboard.token", "tok")
    pipeline = Pipeline(name="still works", steps=[Noop()])
    pipeline.run()
    assert pipeline.state == qc.PipelineState.COMPLETE
    assert pipeline.id != -1


# --------------------------------------------------------------------- object trees

def _tree_of_pipeline(db, pipeline_id):
    with db.get_session() as s:
        record = s.get(db.PipelineRecord, pipeline_id)
        return create_object_tree(record)


def test_tree_of_a_parent_and_child_pipeline(client, db):
    parent = Pipeline(name="tree parent", steps=[Noop()])
    child = Pipeline(name="tree child", steps=[Noop()], parent_pipeline=parent)
    parent.steps.append(child)
    parent.run()
    tree = _tree_of_pipeline(db, parent.id)
    assert "user" not in tree
    rows = tree["pipeline"]
    assert all(isinstance(k, int) for k in rows)
    prow, crow = rows[parent.id], rows[child.id]
    assert "raw_pipeline" not in prow
    assert prow["state"] == qc.PipelineState.COMPLETE.value
    assert isinstance(prow["start_date"], str) and "T" in prow["start_date"]
    assert {"__tablename__": "pipeline", "id": child.id} in prow["children"]
    assert "parent" not in prow
    assert crow["parent"] == {"__tablename__": "pipeline", "id": parent.id}
    assert crow["children"] == []
    project_row = tree["project"][prow["project"]["id"]]
    assert set(project_row["owner"]) == {"__tablename__", "id"}
    assert project_row["owner"]["__tablename__"] == "user"
    # every ref names a row of the tree, user rows aside
    for table, table_rows in tree.items():
        for r in table_rows.values():
            for value in r.values():
                refs = value if isinstance(value, list) else [value]
                for ref in refs:
                    if isinstance(ref, dict) and "__tablename__" in ref and ref["__tablename__"] != "user":
                        assert ref["id"] in tree[ref["__tablename__"]]


def test_tree_fills_the_given_dict_and_skips_visited_and_user_rows(client, db):
    p = Pipeline(name="tree given", steps=[Noop()])
    with db.get_session() as s:
        record = s.get(db.PipelineRecord, p.id)
        given = {"other": {1: {"x": 1}}}
        out = create_object_tree(record, given)
        assert out is given and "pipeline" in given and given["other"] == {1: {"x": 1}}
        again = create_object_tree(record, given)
        assert again is given
        user = s.query(db.User).first()
        assert create_object_tree(user) == {}
        assert _record_ref(record) == {"__tablename__": "pipeline", "id": p.id}


def test_a_long_chain_of_pipelines_does_not_exhaust_the_stack(client, db):
    top = Pipeline(name="chain 0", steps=[])
    prev = top
    chain = [top]
    for i in range(1, 300):
        nxt = Pipeline(name=f"chain {i}", steps=[], parent_pipeline=prev)
        chain.append(nxt)
        prev = nxt
    with db.get_session() as s:
        for a, b in zip(chain, chain[1:]):
            s.get(db.PipelineRecord, b.id).parent_id = a.id
        s.commit()
    tree = _tree_of_pipeline(db, chain[-1].id)
    assert all(p.id in tree["pipeline"] for p in chain)
