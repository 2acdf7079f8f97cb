"""Writes the pickles of ordinary library objects that the stored-pipeline tests load on
every supported version: run it once in each environment of the test matrix, e.g.

    python tests/python/data/make_pickles.py

It writes pickles/<pandas version>-<NumPy version>-p<protocol>.pkl beside itself.
"""
import os
import pickle

import numpy as np
import pandas as pd
from sklearn.ensemble import RandomForestClassifier
from sklearn.linear_model import LogisticRegression


def objects():
    rng = np.random.default_rng(0)
    x = rng.normal(size=(40, 3))
    y = (x[:, 0] > 0).astype(int)
    value = {
        "x": x,
        "frame": pd.DataFrame({
            "text": ["a", "b", None],
            "category": pd.Categorical(["u", "v", "u"]),
            "time": pd.to_datetime(["2024-01-02", None, "2024-03-04"]),
            "utc": pd.to_datetime(["2024-01-02", None, "2024-03-04"], utc=True),
            "delta": pd.to_timedelta(["1D", None, "2h"]),
            "count": pd.array([1, None, 3], dtype="Int64"),
            "value": [1.5, float("nan"), 3.0],
        }),
        "series": pd.Series(["x", "y"], index=pd.Index(["i", "j"], name="k"), name="s"),
        "timestamp": pd.Timestamp("2024-01-02 03:04:05"),
        "timedelta": pd.Timedelta("1D"),
        "nat": pd.NaT,
        "strings": np.array(["a", "bb"]),
        "objects": np.array(["a", 1, None], dtype=object),
        "rf": RandomForestClassifier(n_estimators=3, random_state=0).fit(x, y),
        "lr": LogisticRegression().fit(x, y),
        "rng": np.random.default_rng(3),
    }
    return value


if __name__ == "__main__":
    folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), "pickles")
    os.makedirs(folder, exist_ok=True)
    for protocol in (2, 5):
        name = "pandas-%s-numpy-%s-p%d.pkl" % (pd.__version__, np.__version__, protocol)
        with open(os.path.join(folder, name), "wb") as f:
            pickle.dump(objects(), f, protocol=protocol)
        print(name)
