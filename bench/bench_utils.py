"""Timings of the column-type guess and the correlation helpers against the plain
NumPy/pandas formulation of the same rules.

    PYTHONPATH=build/dev python3 bench/bench_utils.py [--rows 1000000] [--repeats 3] [--quick]
"""
import argparse
import time

import numpy as np
import pandas as pd

from common import parse_args
from quelvo_core import utils


def plain_guess(data, names_col):
    numeric = ["int16", "int32", "int64", "float16", "float32", "float64"]
    cat = []
    if isinstance(data, pd.DataFrame):
        for c in data.columns.values:
            if len(data[c].unique()) / data.shape[0] < 0.001:
                cat.append(c)
            if data[c].dtype not in numeric:
                cat.append(c)
    elif isinstance(data, np.ndarray):
        for i in range(data.shape[1]):
            if len(np.unique(data[:, i])) / data.shape[0] < 0.001:
                cat.append(names_col[i])
        if data.dtype not in numeric:
            cat = names_col.copy()
    cat = set(cat)
    return np.asarray(list(cat), dtype=str), np.asarray(list(set(names_col) - cat), dtype=str)


def plain_corr(x, y):
    if len(np.unique(x)) < 2 or len(np.unique(y)) < 2:
        return 0.0
    r = np.corrcoef(x, y)[0, 1]
    return 0.0 if np.isnan(r) else abs(r)


def best(fn, repeat):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--repeats", type=int, default=3)
    args = parse_args(parser, rows=20_000, repeats=1)
    rng = np.random.default_rng(0)
    n = args.rows
    cols = {}
    for i in range(10):
        cols[f"cont{i}"] = rng.normal(size=n)
        cols[f"few{i}"] = rng.integers(0, 5, n).astype(float)
        cols[f"int{i}"] = rng.integers(0, 1_000_000, n)
    cols["text"] = rng.choice(["a", "b", "c"], n)
    df = pd.DataFrame(cols)
    arr = df.drop(columns="text").to_numpy()
    names = list(df.columns.drop("text"))

    for label, fn, ref in [
        (f"guess_cont_cat_col frame {n:,} x 31", lambda: utils.guess_cont_cat_col(df, df.columns),
         lambda: plain_guess(df, df.columns)),
        (f"guess_cont_cat_col array {n:,} x 30", lambda: utils.guess_cont_cat_col(arr, names),
         lambda: plain_guess(arr, names)),
    ]:
        a, b = best(fn, args.repeats), best(ref, args.repeats)
        print(f"{label:40s} native {a * 1e3:9.1f} ms   plain {b * 1e3:9.1f} ms   x{b / a:6.1f}")

    x = rng.normal(size=1000)
    y = x + rng.normal(size=1000)
    a = best(lambda: [utils.abscorrcoef(x, y) for _ in range(2000)], args.repeats) / 2000
    b = best(lambda: [plain_corr(x, y) for _ in range(2000)], args.repeats) / 2000
    print(f"{'abscorrcoef 1000 rows':40s} native {a * 1e6:9.1f} us   plain {b * 1e6:9.1f} us   x{b / a:6.1f}")

    a = best(lambda: utils.split_dataset(range(n), [0.6, 0.2, 0.2], 2), args.repeats)
    print(f"{f'split_dataset {n:,} rows':40s} {a * 1e3:9.1f} ms")


if __name__ == "__main__":
    main()
