import collections
import enum
import pickle

import pytest

from quelvo_core.db import events
from quelvo_core.db.events import Events, handle_event, register_handler

EXPECTED = [
    ("PIPELINE_CREATED", "pipeline-created"),
    ("PIPELINE_FINISHED", "pipeline-finished"),
    ("PIPELINE_MODIFIED", "pipeline-modified"),
    ("PROJECT_CREATED", "project-created"),
    ("PROJECT_UPDATED", "project-updated"),
    ("PROJECT_KPIS_UPDATED", "project-kpis-updated"),
    ("ASSIGN_FINAL", "assign-final-pipeline"),
    ("DB_RECORD_CREATED", "db-record-created"),
    ("VALIDATE_PERMISSIONS_TO_RUN_PIPELINE", "validate-permissions-to-run-pipeline"),
]


@pytest.fixture
def registry():
    """An empty registry for the test; the handlers the package registered come back afterwards."""
    saved = {k: list(v) for k, v in events.EVENT_HANDLERS.items()}
    events.EVENT_HANDLERS.clear()
    yield events.EVENT_HANDLERS
    events.EVENT_HANDLERS.clear()
    events.EVENT_HANDLERS.update(saved)


def test_module_surface():
    assert events.__doc__ == "\nDecoupling database and rest of apps.\n"
    assert events.__all__ == ["handle_event", "register_handler", "Events"]
    assert isinstance(events.EVENT_HANDLERS, collections.defaultdict)
    assert events.EVENT_HANDLERS.default_factory is list
    for fn in (handle_event, register_handler):
        assert fn.__module__ == "quelvo_core.db.events"
        assert pickle.loads(pickle.dumps(fn)) is fn


def test_events_is_a_plain_enum():
    assert issubclass(Events, enum.Enum)
    assert [(e.name, e.value) for e in Events] == EXPECTED
    assert Events("project-kpis-updated") is Events.PROJECT_KPIS_UPDATED
    assert Events.PIPELINE_CREATED != "pipeline-created"
    assert Events.__module__ == "quelvo_core.db.events"
    assert pickle.loads(pickle.dumps(Events.ASSIGN_FINAL)) is Events.ASSIGN_FINAL


def test_unregistered_event_does_nothing_and_adds_no_key(registry):
    assert handle_event(Events.PIPELINE_CREATED, object()) is None
    assert Events.PIPELINE_CREATED not in registry


def test_handlers_run_in_order_with_all_arguments(registry):
    calls = []
    project, kpis = object(), {"a": 1}
    register_handler(Events.PROJECT_KPIS_UPDATED, lambda *a: calls.append(("first", a)) or "dropped")
    register_handler(event_type=Events.PROJECT_KPIS_UPDATED, handler=lambda *a: calls.append(("second", a)))
    assert handle_event(Events.PROJECT_KPIS_UPDATED, project, kpis) is None
    assert calls == [("first", (project, kpis)), ("second", (project, kpis))]


@pytest.mark.parametrize("key", ["pipeline-created", Events.PIPELINE_FINISHED])
def test_event_is_found_only_under_its_own_key(registry, key):
    calls = []
    register_handler(Events.PIPELINE_CREATED, lambda *a: calls.append(a))
    handle_event(key, 1)
    assert calls == []


def test_same_handler_twice_is_called_twice(registry):
    calls = []

    def handler(x):
        calls.append(x)

    register_handler(Events.ASSIGN_FINAL, handler)
    register_handler(Events.ASSIGN_FINAL, handler)
    handle_event(Events.ASSIGN_FINAL, 7)
    assert calls == [7, 7]


def test_handler_error_stops_dispatch_and_reaches_raiser_unchanged(registry):
    err = KeyError("boom")
    calls = []

    def failing(*a):
        calls.append("failing")
        raise err

    register_handler(Events.PIPELINE_FINISHED, failing)
    register_handler(Events.PIPELINE_FINISHED, lambda *a: calls.append("after"))
    with pytest.raises(KeyError) as info:
        handle_event(Events.PIPELINE_FINISHED, None)
    assert info.value is err
    assert calls == ["failing"]


def test_handler_added_during_dispatch_runs_in_same_dispatch(registry):
    calls = []

    def late(*a):
        calls.append("late")

    def first(*a):
        calls.append("first")
        register_handler(Events.PIPELINE_MODIFIED, late)

    register_handler(Events.PIPELINE_MODIFIED, first)
    register_handler(Events.PIPELINE_MODIFIED, lambda *a: calls.append("second"))
    handle_event(Events.PIPELINE_MODIFIED)
    assert calls == ["first", "second", "late"]


def test_dispatch_is_reentrant(registry):
    calls = []

    def outer(record):
        calls.append("outer start")
        handle_event(Events.DB_RECORD_CREATED, record)
        calls.append("outer end")

    register_handler(Events.PROJECT_CREATED, outer)
    register_handler(Events.DB_RECORD_CREATED, lambda r: calls.append(("inner 1", r)))
    register_handler(Events.DB_RECORD_CREATED, lambda r: calls.append(("inner 2", r)))
    handle_event(Events.PROJECT_CREATED, "rec")
    assert calls == ["outer start", ("inner 1", "rec"), ("inner 2", "rec"), "outer end"]


def test_errors_of_the_interpreter(registry):
    calls = []
    register_handler(Events.PROJECT_UPDATED, 42)  # accepted, fails only when raised
    register_handler(Events.PROJECT_UPDATED, lambda *a: calls.append(a))
    with pytest.raises(TypeError):
        handle_event(Events.PROJECT_UPDATED, 1)
    assert calls == []
    with pytest.raises(TypeError):
        register_handler([], print)
    with pytest.raises(TypeError):
        handle_event([])
    with pytest.raises(TypeError, match="unexpected keyword argument 'project'"):
        handle_event(Events.PROJECT_UPDATED, project=1)
    with pytest.raises(TypeError):
        register_handler(Events.PROJECT_UPDATED)


def test_event_name_by_keyword(registry):
    calls = []
    register_handler(Events.PIPELINE_CREATED, lambda: calls.append(1))
    handle_event(event_name=Events.PIPELINE_CREATED)
    assert calls == [1]
