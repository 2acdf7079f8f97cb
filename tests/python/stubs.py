"""Stand-ins shared by the pipeline tests."""
import logging


class StubProject:
    """A project that allows (or refuses) every run, records nothing in a database and keeps
    the KPI updates it is sent."""

    id = None
    name = "stub"

    def __init__(self, allowed=True):
        self.allowed = allowed
        self.kpi_calls = []

    @property
    def run_validated(self):
        return self.allowed

    @run_validated.setter
    def run_validated(self, value):
        pass

    def update_kpis(self, **kwargs):
        self.kpi_calls.append(kwargs)


class FakePipeline:
    """Just what the steps use of a pipeline: a store, tags, a seed and a logger."""

    def __init__(self, store=None, random_seed=4):
        from quelvo_core.store import Store

        self.store = store if store is not None else Store()
        self.random_seed = random_seed
        self.log = logging.getLogger("quelvo_core.pipeline.test")

    def add_tag(self, tag):
        self.store.set_default("tags", [])
        self.store.tags.append(tag)


class RecordingProject:
    """A project that keeps the KPI updates it is sent."""

    id = None

    def __init__(self):
        self.kpi_calls = []

    def update_kpis(self, **kwargs):
        self.kpi_calls.append(kwargs)
