"""Speed of the group metrics against plain NumPy and Fairlearn's MetricFrame.

Fits a logistic regression on the bundled Adult data, replicates its predictions, the labels and
the protected column (sex; Male privileged) to --rows rows, then times `metric_diff` and
`metric_protected` for each metric against
  (a) a plain NumPy implementation of the same formulas (boolean masks, np.count_nonzero), and
  (b) Fairlearn's MetricFrame with the matching metrics,
checks that all three agree and prints the ratios. Exits non-zero when they disagree.

Run from the repository root after building (see README):
    PYTHONPATH=build/dev python3 bench/bench_metrics.py [--rows 1000000] [--repeat 5] [--quick]

Fairlearn is not a dependency of the package: when it cannot be imported, this script installs it
(with narwhals, its one dependency not already required by the package) into a private directory
(default ~/.cache/quelvo_core_bench/site-packages, or $QUELVO_BENCH_SITE) and leaves the
interpreter's own site-packages alone; --quick installs nothing and skips comparison (b) when
Fairlearn is not there yet.
"""

import argparse
import sys
import timeit

import numpy as np

from adult_rows import adult_numbers
from common import parse_args
from private_site import import_private


def import_fairlearn(install):
    return import_private("fairlearn.metrics", ["fairlearn", "narwhals"], install=install)


def adult_predictions():
    from sklearn.preprocessing import StandardScaler

    from quelvo_core.model import DefaultLogisticRegression

    x, label, _, _ = adult_numbers()
    protected = x["sex"].to_numpy()  # the codes in sorted order: Female 0, Male 1
    features = StandardScaler().fit_transform(x.to_numpy(dtype=float))
    model = DefaultLogisticRegression()
    model.fit(features, label)
    pred = np.asarray(model.predict(features), dtype=np.int64)
    return pred, label, protected


def replicate(a, rows):
    return np.resize(a, rows)  # repeats the whole column until it has `rows` entries


# (a) the same formulas in plain NumPy

def np_counts(pred, label, pos, neg, kind):
    if kind == "pos":
        return np.count_nonzero((pred == label) & (label == pos)), np.count_nonzero(label == pos)
    if kind == "neg":
        return np.count_nonzero((pred == label) & (label == neg)), np.count_nonzero(label == neg)
    return np.count_nonzero(pred == pos), len(pred)


def np_group_values(kind, pred, label, protected, privileged, unprivileged, positive_outcome_label,
                    negative_outcome_label):
    pos, neg = positive_outcome_label, negative_outcome_label
    out = []
    for group in (privileged, unprivileged):
        mask = protected == group
        num, den = np_counts(pred[mask], label[mask], pos, neg, kind)
        out.append(np.float64(num / den) if den != 0 else np.nan)
    return out


def best(fn, number, repeat):
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=5)
    args = parse_args(parser, rows=20_000, repeat=1)

    import quelvo_core.metrics as qm

    fm = import_fairlearn(install=not args.quick)
    if fm is None:
        print("Fairlearn is unavailable (" + ("not installed; --quick installs nothing" if args.quick
                                              else "pip could not install it") + "): comparison (b) is skipped.")

    pred0, label0, protected0 = adult_predictions()
    rows = args.rows
    pred, label, protected = (replicate(a, rows) for a in (pred0, label0, protected0))
    kw = dict(pred=pred, label=label, protected=protected, privileged=1, unprivileged=0,
              positive_outcome_label=1, negative_outcome_label=0)
    print(f"Adult: {len(pred0)} rows replicated to {rows}; {np.count_nonzero(protected)} privileged rows; "
          f"model accuracy {np.mean(pred0 == label0):.3f}")

    metrics = [
        # name, quelvo function, NumPy kind, fairlearn metric
        ("true_pos_rate", qm.true_pos_rate, "pos", "true_positive_rate"),
        ("true_neg_rate", qm.true_neg_rate, "neg", "true_negative_rate"),
        ("demographic_parity", qm.demographic_parity, "sel", "selection_rate"),
        ("equal_odds_tpr", qm.equal_odds_tpr, "pos", "true_positive_rate"),
        ("equal_odds_tnr", qm.equal_odds_tnr, "neg", "true_negative_rate"),
        ("equal_opportunity", qm.equal_opportunity, "pos", "true_positive_rate"),
    ]

    header = f"{'metric':<20}{'form':<18}{'quelvo ms':>10}{'numpy ms':>10}{'fairlearn ms':>13}{'x numpy':>9}{'x fairlearn':>12}"
    print(header)
    print("-" * len(header))
    failures = []
    ratios_a, ratios_b = [], []
    for name, fn, kind, fl_name in metrics:
        np_vals = np_group_values(kind, **kw)

        def fl_values():
            base = getattr(fm, fl_name)

            def metric(y_true, y_pred):
                return base(y_true, y_pred, pos_label=1)

            frame = fm.MetricFrame(metrics=metric, y_true=label, y_pred=pred, sensitive_features=protected)
            by_group = frame.by_group
            return by_group.loc[1], by_group.loc[0]

        for form in ("metric_diff", "metric_protected"):
            q_fn = getattr(qm, form)
            got = q_fn(fn, **kw)[name]
            if form == "metric_diff":
                want = np_vals[0] - np_vals[1]
                ok = got == want or (np.isnan(got) and np.isnan(want))
            else:
                ok = got == ("privileged", np_vals[0], "unprivileged", np_vals[1])
            if not ok:
                failures.append(f"{name} {form}: quelvo {got!r} != numpy {np_vals!r}")

            t_q = best(lambda: q_fn(fn, **kw), number=3, repeat=args.repeat)
            if form == "metric_diff":
                t_np = best(lambda: (lambda v: v[0] - v[1])(np_group_values(kind, **kw)), 3, args.repeat)
            else:
                t_np = best(lambda: np_group_values(kind, **kw), 3, args.repeat)
            ratio_a = t_np / t_q
            ratios_a.append(ratio_a)

            fl_cell, ratio_b_cell = "n/a", "n/a"
            if fm is not None:
                priv, unpriv = fl_values()
                fl_ok = np.isclose(priv, np_vals[0], rtol=0, atol=1e-12) and np.isclose(unpriv, np_vals[1], rtol=0,
                                                                                       atol=1e-12)
                if not fl_ok:
                    failures.append(f"{name}: fairlearn ({priv}, {unpriv}) != numpy {np_vals!r}")
                if form == "metric_diff":
                    t_fl = best(lambda: (lambda v: v[0] - v[1])(fl_values()), 1, max(2, args.repeat // 2))
                else:
                    t_fl = best(fl_values, 1, max(2, args.repeat // 2))
                ratio_b = t_fl / t_q
                ratios_b.append(ratio_b)
                fl_cell, ratio_b_cell = f"{t_fl * 1e3:.2f}", f"{ratio_b:.1f}"
            print(f"{name:<20}{form:<18}{t_q * 1e3:>10.3f}{t_np * 1e3:>10.3f}{fl_cell:>13}{ratio_a:>9.1f}"
                  f"{ratio_b_cell:>12}", flush=True)

    # For scale: the formulas written literally (built-in sum over boolean arrays), as the metric
    # functions are specified; timed once.
    def literal_tpr_diff():
        values = []
        for group in (1, 0):
            mask = protected == group
            p, lab = pred[mask], label[mask]
            correct, total = sum((p == lab) & (lab == 1)), sum(lab == 1)
            values.append(correct / total if total != 0 else np.nan)
        return values[0] - values[1]

    t_lit = best(literal_tpr_diff, 1, 1)
    t_q = best(lambda: qm.metric_diff(qm.true_pos_rate, **kw), 3, args.repeat)
    if literal_tpr_diff() != qm.metric_diff(qm.true_pos_rate, **kw)["true_pos_rate"]:
        failures.append("true_pos_rate metric_diff: literal formula disagrees")
    print(f"(literal formula with the built-in sum, true_pos_rate metric_diff: {t_lit * 1e3:.1f} ms, "
          f"{t_lit / t_q:.0f}x the native path)")

    print()
    print(f"ratio vs NumPy:     min {min(ratios_a):.1f}x  (target >= 5x)")
    if ratios_b:
        print(f"ratio vs Fairlearn: min {min(ratios_b):.1f}x  (target >= 30x)")
    if failures:
        print("DISAGREEMENT:")
        for f in failures:
            print("  " + f)
        return 1
    print("all results agree")
    return 0


if __name__ == "__main__":
    sys.exit(main())
