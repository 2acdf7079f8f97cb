"""End-to-end debias run on the bundled Adult sample.

Builds a DatasetLoader with `sex` as the protected column and runs a DataPipeline (random
forest, seven metrics). Then a DebiasPipeline runs an IdentifyBiasSources pipeline (segments,
segment bias scores, feature profile, issue statistics) and a RepairResamplePipeline (which
balances the segments flagged biased by resampling) as its children, refits a copy of the
model on the repaired data and measures it again. The demo prints the issues found, the
segments repaired, the metrics before and after repair side by side, the prediction changes,
the debias KPIs and the threshold report; an EvaluateDebiasPipeline identifies again on the
repaired data; last, what the local SQLite database recorded: every pipeline row and the
project's KPIs.

The demo keeps a database of its own, made afresh at every run: build/demo-data/quelvo.db in
this checkout unless --database names another file; the one in your data directory is never
touched. The report goes to standard output and is the same at every run; the progress log
(whose lines name the inner pipelines of the evaluation by their random default names) and
the run time go to standard error.

    python examples/demo.py [--rows N] [--database FILE]
"""
import argparse
import logging
import sys
import time
from pathlib import Path

import pandas as pd

import quelvo_core as qc
from quelvo_core.db import models

parser = argparse.ArgumentParser(description="End-to-end debias run on the bundled Adult sample.")
parser.add_argument("--rows", type=int, default=None, help="use only the first ROWS rows of the sample")
parser.add_argument("--database", type=Path, default=Path(__file__).resolve().parent.parent / "build" / "demo-data"
                    / "quelvo.db", help="the SQLite file to record into, replaced if it exists")
args = parser.parse_args()

# Before the first pipeline or project is made: a new database of the demo's own.
args.database.parent.mkdir(parents=True, exist_ok=True)
args.database.unlink(missing_ok=True)
models.set_dsn("sqlite:///" + str(args.database.resolve()))

logging.basicConfig(stream=sys.stderr, level=logging.INFO, force=True)
pd.set_option("display.width", 160)

started = time.perf_counter()
data = qc.load_sample("adult")
if args.rows is not None:
    data = data.head(args.rows)
label = "income-per-year"

bias_params = qc.BiasParams(
    protected="sex",
    privileged="Male",
    unprivileged="Female",
    positive_outcome_label=">50K",
    negative_outcome_label="<=50K",
)

loader = qc.dataset_loader_from_pandas(
    data,
    label=label,
    bias_params=bias_params,
    transforms=[qc.ConvertUnknownToNaN, qc.Dropna, qc.EncodeLabels],
    random_seed=2,
    name="adult",
)

dataset = loader.get_initial_dataset()
x_test, y_test, protected_test = loader.get_test_data()

print(f"Adult sample: {data.shape[0]} rows, {data.shape[1]} columns")
print(f"Split shares (train, valid, test): {loader.splits}")
print(f"Train rows:      {dataset.x_train.shape[0]}")
print(f"Validation rows: {dataset.x_valid.shape[0]}")
print(f"Test rows:       {x_test.shape[0]}")
print(f"Features ({len(dataset.col['features_col'])}): {', '.join(dataset.col['features_col'])}")
print("Bias parameters as given:", loader.natural_bias_params)
print("Encoded bias parameters: ", qc.BiasParams(*(v.item() if hasattr(v, "item") else v
                                                   for v in loader.bias_params)))


def section(title):
    print()
    print(f"--- {title} " + "-" * max(0, 86 - len(title)))


def rounded(value):
    if isinstance(value, float):
        return int(value) if value.is_integer() else round(value, 3)
    return value


# --- The data pipeline: fit the model, compute metrics and KPIs, bin continuous features ---
metrics = [qc.accuracy, qc.true_pos_rate, qc.true_neg_rate, qc.demographic_parity,
           qc.equal_opportunity, qc.equal_odds_tpr, qc.equal_odds_tnr]
pipeline = qc.DataPipeline(loader, model=qc.DefaultRandomForestClassifier(), metrics=metrics,
                           name="Adult data pipeline")
pipeline.run()
store = pipeline.store
section("Data pipeline")
print(f"Pipeline {pipeline.name!r} (database id {pipeline.id}) finished: {pipeline.state.name}")
print("KPIs:", {k: rounded(v) for k, v in store.kpis.items() if not isinstance(v, (list, dict))})
binned = store.binned_dataset
print(f"Binned dataset: {binned.x_train.shape[0]} training rows, thresholds for "
      f"{len(store.feature_thresholds)} continuous features")

# --- The debias run: identify bias sources, repair by resampling, refit and measure again ---
identify = qc.IdentifyBiasSources(pipeline, name="Adult bias sources")
# The repair pipeline's default step resamples the segments that were not flagged biased; here
# the flagged segments themselves are balanced.
repair = qc.RepairResamplePipeline(identify, steps=[qc.ResampleBiasedSegmentsStep()], name="Adult repair")
debias = qc.DebiasPipeline(pipeline, identify_pipeline=identify, repair_pipeline=repair, metrics=metrics,
                           name="Adult debias pipeline")
debias.run()
section("Debias run")
print(f"Pipeline {debias.name!r} (database id {debias.id}) finished: {debias.state.name}; children: "
      f"{identify.name!r} {identify.state.name}, {repair.name!r} {repair.state.name}")

def describe(segment):
    """A segment label in words: a cluster number, or a level of a categorical feature (whose
    label code the loader's encoder turns back into the original value)."""
    if isinstance(segment, str) and "__" in segment:
        level, column = segment.split("__", 1)
        encoder = (loader.encoder or {}).get(column)
        value = encoder.inverse_transform([int(level)])[0] if encoder is not None else level
        return f"{column} = {value}"
    return f"cluster {segment}"


section("Issues found")
labels = debias.get_identify_segment_all_labels()
scores = debias.store.segment_bias_metrics
biased = debias.store.biased_segment_labels
print(f"{len(set(labels))} segments scored (clusters and feature levels); {len(biased)} flagged biased. "
      "Most biased (true positive rate, privileged minus unprivileged):")
for segment in sorted(biased, key=lambda s: -abs(scores[s]))[:6]:
    print(f"  {describe(segment):40s} {scores[segment]:+.3f}")
summary = debias.get_issues_summary()
print("Issue summary (issue, feature, number of segments showing it):")
for row in summary.itertuples():
    print(f"  {row.issue:32s} {str(row.features):20s} {len(row.segments)}")

section("Segments repaired")
repaired = debias.get_repaired_dataset()
resampled = list(debias.store.resampling_indx)
print(f"{len(resampled)} segments flagged biased were resampled, for example: "
      + ", ".join(describe(s) for s in resampled[:4]))
print(f"Repaired dataset {repaired.name!r}: {repaired.x_train.shape[0]} training rows "
      f"(original {dataset.x_train.shape[0]}), validation rows unchanged ({repaired.x_valid.shape[0]}); "
      f"lineage: {' -> '.join(str(entry[1]) for entry in repaired.history)}")

section("Metrics before and after repair (validation rows)")


def metric_table(kind):
    before = pipeline.store.get(kind, {})[pipeline.name]
    after = debias.store.get(kind, {})[debias.name]
    rows = [(name, b[name], a[name]) for b, a in zip(before, after) for name in b]
    return pd.DataFrame(rows, columns=["metric", "before repair", "after repair"]).set_index("metric")


print(metric_table("computed_metrics").round(3).to_string())
print("Privileged minus unprivileged:")
print(metric_table("diff_metrics").round(3).to_string())

section("Prediction changes (data pipeline's model against the model refitted on the repaired data)")
for key, value in debias.store.compared_pred_metrics.items():
    print(f"  {key:24s} {int(value):+d}")
print(f"The data pipeline's model was not refitted: {pipeline.get_model() is not debias.get_model()}")

section("Debias KPIs (false negatives on the validation rows, against the data pipeline's KPIs)")
kpis = debias.get_kpis()
print(f"  issues found {kpis['nr_issues_found']} in {kpis['nr_issues_tested']} tests")
for key in ["percentage_fn_privileged", "percentage_fn_unprivileged", "diff_priv_unpriv_due_mislabel",
            "nr_customers_mislabeled_due_bias", "additional_good_customers_potential_gain"]:
    print(f"  {key:44s} {rounded(store.kpis[key])!s:>8} -> {rounded(kpis[key])!s:>8}")
for key in ["decrease_in_diff_priv_unpriv_due_mislabel", "decrease_in_nr_customers_mislabeled_due_bias",
            "percentage_capture_additional_good_customers"]:
    print(f"  {key:44s} {rounded(kpis[key])!s:>20}")

section("Threshold report")
print(debias.get_thresholds().to_string(index=False, max_colwidth=70))

# --- Evaluation: identify again on the repaired data ---
evaluation = qc.EvaluateDebiasPipeline(debias_pipeline=debias, name="Adult evaluation")
evaluation.run()
section("Evaluation: issues before and after repair")
print(f"Pipeline {evaluation.name!r} finished: {evaluation.state.name}")


def issue_counts(table):
    return {issue: sum(len(s) for s in group["segments"]) for issue, group in table.groupby("issue")}


before, after = (issue_counts(evaluation.get_issues_summary_before_repair()),
                 issue_counts(evaluation.get_issues_summary_after_repair()))
for issue in sorted(set(before) | set(after)):
    print(f"  {issue:32s} {before.get(issue, 0):5d} -> {after.get(issue, 0):5d} segment findings")

# --- What the local database recorded ---
def size(n_bytes):
    return f"{n_bytes / 1e6:.1f} MB" if n_bytes >= 1e5 else f"{n_bytes / 1e3:.0f} kB"


section("Local database")
ours = [pipeline, identify, repair, debias, evaluation]
with models.get_session() as session:
    print(f"Database {args.database}:")
    for p in ours:
        row = session.get(models.PipelineRecord, p.id)
        n_metrics = session.query(models.MetricsRecord).filter_by(pipeline_id=p.id).count()
        print(f"  row {row.id:4d} {row.type:16s} {row.name:24s} {row.state.name:9s} parent {row.parent_id!s:5s} "
              f"{n_metrics:3d} metric rows, pickle of {size(len(row.raw_pipeline))}")

project = pipeline.project
final = project.get_final_pipeline()
print(f"Project {project.name!r}: final pipeline {final.name if final else None!r}; KPIs:")
table = project.get_kpis_dataframe().set_index("pipeline_name")
print(f"  {'':44s} " + "  ".join(f"{name:>22s}" for name in table.index))
for column in table.columns:
    print(f"  {column:44s} " + "  ".join(f"{rounded(float(v))!s:>22}" for v in table[column]))
print(f"Database file: {size(args.database.stat().st_size)}")
print(f"End to end in {time.perf_counter() - started:.1f} s", file=sys.stderr)
