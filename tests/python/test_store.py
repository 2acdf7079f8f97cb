import pickle
import weakref

import pytest


@pytest.fixture
def Store(qc):
    return qc.Store


@pytest.fixture
def chain(Store):
    parent = Store()
    parent.x = 1
    child = Store(parent_store=parent)
    return parent, child


def test_public_name_and_module_constants(qc):
    from quelvo_core import store as store_module

    assert qc.Store is store_module.Store
    assert store_module.NO_PICKLE_ITEMS == {"dataset", "repaired_datasets", "model", "dataset_loader"}
    assert qc.Store.__module__ == "quelvo_core.store"
    assert qc.Store.__doc__ == "A very basic store implementation\n\n    Presently an in-memory store.\n    "


def test_new_store_has_only_internal_fields(Store):
    s = Store()
    assert s.__dict__ == {"_db": {}, "_parent_store": None, "_pipeline_name": None}
    assert bool(s) is True


class TestReading:
    def test_missing_name_raises_attribute_error_carrying_the_name(self, Store):
        s = Store()
        with pytest.raises(AttributeError) as info:
            s.nothing_here
        assert info.value.args == ("nothing_here",)
        assert str(info.value) == "nothing_here"
        assert getattr(s, "nothing_here", "dflt") == "dflt"
        assert not hasattr(s, "nothing_here")

    def test_values_are_held_by_reference(self, Store):
        s = Store()
        value = [1, 2]
        s.items = value
        assert s.items is value
        s.items.append(3)
        assert value == [1, 2, 3]
        s.items = "other"
        assert s.items == "other"

    def test_entries_keep_first_write_order(self, Store):
        s = Store()
        s.b = 1
        s.a = 2
        s.b = 3
        assert list(s._db) == ["b", "a"]

    def test_parent_chain(self, chain):
        parent, child = chain
        assert child.x == 1
        child.x = 2
        assert (child.x, parent.x) == (2, 1)
        del child.x
        assert child.x == 1
        with pytest.raises(AttributeError) as info:
            del child.x
        assert info.value.args == ("x",)
        assert parent.x == 1

    def test_later_parent_writes_are_seen_at_once(self, chain):
        parent, child = chain
        parent.late = "yes"
        assert child.late == "yes"

    def test_three_level_chain_reads_through(self, Store, chain):
        parent, child = chain
        grandchild = Store(child)
        assert grandchild.x == 1
        with pytest.raises(AttributeError) as info:
            grandchild.missing
        assert info.value.args == ("missing",)

    def test_errors_other_than_attribute_error_pass_out(self, Store):
        class Boom(Store):
            def __getattr__(self, name):
                raise KeyError(name)

        parent = Boom()
        child = Store(parent)
        with pytest.raises(KeyError):
            child.get("anything", 1)
        with pytest.raises(KeyError):
            child.set_default("anything", 1)


class TestGetAndSetDefault:
    def test_get_returns_default_only_when_missing_everywhere(self, chain):
        parent, child = chain
        assert child.get("x", 5) == 1
        assert child.get("y", 5) == 5

    def test_get_requires_a_default(self, Store):
        with pytest.raises(TypeError):
            Store().get("x")

    def test_set_default_on_empty_store(self, Store):
        s = Store()
        assert s.set_default("tags", []) is None
        assert s.tags == []
        s.set_default("tags", {})
        assert s.tags == []

    def test_set_default_finds_the_parents_object(self, Store):
        parent = Store()
        parent.tags = []
        child = Store(parent)
        child.set_default("tags", [])
        assert "tags" not in child._db
        child.tags.append("a")
        assert parent.tags == ["a"]


class TestLinkName:
    class FakePipeline:
        name = "My Pipeline"

    def test_link_name_gives_the_store_on_itself_and_below(self, Store):
        top = Store()
        top.set_pipeline(self.FakePipeline())
        assert top._pipeline_name == "my pipeline"
        below = Store(Store(top))
        assert getattr(top, "my pipeline") is top
        assert getattr(below, "my pipeline") is top
        with pytest.raises(AttributeError):
            getattr(top, "My Pipeline")
        top.set_default("my pipeline", 42)
        assert "my pipeline" not in top._db

    def test_nearest_link_name_wins(self, Store):
        top = Store()
        top._pipeline_name = "same"
        child = Store(top)
        child._pipeline_name = "same"
        assert child.same is child

    def test_internal_field_writes(self, Store):
        s = Store()
        other = Store()
        s._pipeline_name = "x"
        assert s._db == {}
        assert s.x is s
        s._parent_store = other
        assert s._parent_store is None
        assert s._db["_parent_store"] is other
        with pytest.raises(AttributeError):
            del s._pipeline_name
        assert s._pipeline_name == "x"

    def test_entry_named_like_a_method_is_stored_but_hidden(self, Store):
        s = Store()
        s.get = 3
        assert s._db["get"] == 3
        assert callable(s.get)
        assert s.get("get", None) != 3


class TestPickledState:
    def test_state_leaves_out_bulky_entries(self, Store):
        s = Store()
        s.dataset, s.model, s.repaired_datasets, s.kpis = object(), object(), [], {"a": 1}
        state = s.__getstate__()
        assert list(state) == ["_db", "_pipeline_name", "_parent_store"]
        assert state["_db"] == {"kpis": {"a": 1}}
        assert state["_db"]["kpis"] is s.kpis
        assert set(s._db) == {"dataset", "model", "repaired_datasets", "kpis"}

    def test_round_trip_of_a_child_store(self, Store):
        parent = Store()
        parent.dataset = "big"
        parent.kpis = {"k": 1}
        parent._pipeline_name = "top"
        child = Store(parent)
        child._pipeline_name = "child"
        child.metrics = [1, 2]
        child.dataset = "child data"

        restored = pickle.loads(pickle.dumps(child))
        assert restored._pipeline_name == "child"
        assert restored.metrics == [1, 2]
        assert restored.kpis == {"k": 1}
        assert restored.top is restored._parent_store
        with pytest.raises(AttributeError):
            restored.dataset

    def test_setstate_takes_every_key(self, Store):
        s = Store.__new__(Store)
        s.__setstate__({"_db": {"a": 1}, "_pipeline_name": None, "_parent_store": None, "extra": 5})
        assert s.a == 1
        assert s.extra == 5


def _shouting_store_class():
    from quelvo_core import Store

    global ShoutingStore

    class ShoutingStore(Store):
        def shout(self):
            return self.get("word", "").upper()

    return ShoutingStore


def test_ordinary_class_features(Store):
    s = Store()
    assert weakref.ref(s)() is s

    Sub = _shouting_store_class()
    sub = Sub()
    sub.word = "hi"
    assert sub.shout() == "HI"
    assert pickle.loads(pickle.dumps(sub)).shout() == "HI"
