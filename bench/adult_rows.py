"""Shared by the benchmarks: the bundled Adult sample replicated and encoded as training arrays,
and a project that lets pipelines run without recording anything."""
import pandas as pd

import quelvo_core as qc


def encoded_adult(copies):
    """(x, y, protected, col): every row of `copies` copies of Adult, encoded with the encoders a
    loader fits on one copy; y is 1 for ">50K" and protected is 1 for "Male"."""
    adult = qc.load_sample("adult")
    data = pd.concat([adult] * copies, ignore_index=True)
    bias_params = qc.BiasParams("sex", "Male", "Female", ">50K", "<=50K")
    loader = qc.dataset_loader_from_pandas(adult, label="income-per-year", bias_params=bias_params,
                                           transforms=[qc.EncodeLabels])
    col = loader.initial_dataset.col
    table = data.copy()
    for name, encoder in loader.encoder.items():
        if name in table:
            table[name] = encoder.transform(table[name].astype(str))
    x = table[list(col["features_col"])].to_numpy(dtype=float)
    y = (data["income-per-year"] == ">50K").to_numpy().astype(int)
    protected = (data["sex"] == "Male").to_numpy().astype(int)
    return x, y, protected, col


class UnrecordedProject:
    """Allows every run and drops KPI updates: the benchmarks record nothing."""

    id = None

    @property
    def run_validated(self):
        return True

    @run_validated.setter
    def run_validated(self, value):
        pass

    def update_kpis(self, **kwargs):
        pass
