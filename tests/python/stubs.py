"""Stand-ins shared by the pipeline tests."""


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
