"""Shared by the benchmarks: the bundled Adult sample replicated, as numbers, in a loader or
encoded as training arrays, a stand-in for the pipeline that runs a step, and a project that lets
pipelines run without recording anything."""
import logging
from pathlib import Path

import common  # noqa: F401  first: the package then records into the benchmark's own directory
import numpy as np
import pandas as pd

import quelvo_core as qc

LABEL = "income-per-year"
SAMPLE = Path(__file__).resolve().parent.parent / "sample_data" / "adult.csv"


def adult(copies=None, rows=None):
    """The Adult sample as a frame: `copies` copies of it one after the other (by default one or,
    when `rows` is given, as many as make `rows` rows), cut to the first `rows` rows when given."""
    frame = qc.load_sample("adult")
    if copies is None:
        copies = -(-rows // len(frame)) if rows else 1
    if copies > 1:
        frame = pd.concat([frame] * copies, ignore_index=True)
    return frame.iloc[:rows].reset_index(drop=True) if rows else frame


def adult_numbers(copies=1):
    """(x, y, cat, cont): `copies` copies of Adult with its text features replaced by their
    values' codes in sorted order (as the loader's label encoder makes them); x the feature
    frame, y 1 for ">50K" and 0 otherwise, cat the names of the text features and cont the
    others'. Made with pandas from the CSV file: the peak memory that bench_eda_tree measures
    after it depends on what was allocated and freed before."""
    df = pd.read_csv(SAMPLE, skipinitialspace=True)
    y = (df[LABEL] == ">50K").to_numpy().astype(np.int64)
    x = df.drop(columns=[LABEL])
    # pandas 3 reads text as the `str` dtype, older releases as `object`: test for numbers.
    cat = [c for c in x.columns if not pd.api.types.is_numeric_dtype(x[c])]
    cont = [c for c in x.columns if c not in cat]
    for c in cat:
        x[c] = pd.factorize(x[c], sort=True)[0]
    if copies > 1:
        x = pd.concat([x] * copies, ignore_index=True)
        y = np.concatenate([y] * copies)
    return x, y, cat, cont


def adult_loader(frame, transforms=(qc.EncodeLabels,), **options):
    """A loader of `frame`, rows of Adult: its label, sex the protected feature (Male privileged)
    and ">50K" the positive outcome; `transforms` and `options` go to `dataset_loader_from_pandas`."""
    bias_params = qc.BiasParams("sex", "Male", "Female", ">50K", "<=50K")
    return qc.dataset_loader_from_pandas(frame, label=LABEL, bias_params=bias_params, transforms=list(transforms),
                                         **options)


def encoded_adult(copies, rows=None):
    """(x, y, protected, col): every row of `copies` copies of Adult (its first `rows` rows when
    given), encoded with the encoders a loader fits on one copy; y is 1 for ">50K" and protected
    is 1 for "Male"."""
    one = qc.load_sample("adult")
    data = pd.concat([one] * copies, ignore_index=True)
    if rows:
        data = data.iloc[:rows]
    loader = adult_loader(one)
    col = loader.initial_dataset.col
    table = data.copy()
    for name, encoder in loader.encoder.items():
        if name in table:
            table[name] = encoder.transform(table[name].astype(str))
    x = table[list(col["features_col"])].to_numpy(dtype=float)
    y = (data[LABEL] == ">50K").to_numpy().astype(int)
    protected = (data["sex"] == "Male").to_numpy().astype(int)
    return x, y, protected, col


class StepHost:
    """What a step reads of the pipeline that runs it: a store (under `parent_store` when given),
    the random seed, the pipeline's steps, a log and its tags."""

    def __init__(self, parent_store=None, random_seed=4):
        self.store = qc.Store(parent_store)
        self.random_seed = random_seed
        self.steps = None
        self.log = logging.getLogger("bench")

    def add_tag(self, tag):
        self.store.set_default("tags", [])
        self.store.tags.append(tag)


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
