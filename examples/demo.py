"""End-to-end demo on the bundled Adult sample.

Builds a DatasetLoader with `sex` as the protected column, then prints the sizes of the
train, validation and test parts and the bias parameters before and after label encoding.
"""
import warnings

import quelvo_core as qc

# Small segments make some rates undefined (NaN) and some logistic fits stop at their
# iteration limit; the library reports both, the demo keeps its output short.
warnings.simplefilter("ignore", RuntimeWarning)
warnings.filterwarnings("ignore", module="sklearn")

data = qc.load_sample("adult")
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

# --- A data pipeline: fit a model, compute metrics and KPIs, bin continuous features ---
metrics = [qc.accuracy, qc.true_pos_rate, qc.true_neg_rate, qc.demographic_parity,
           qc.equal_opportunity, qc.equal_odds_tpr, qc.equal_odds_tnr]
pipeline = qc.DataPipeline(loader, model=qc.DefaultRandomForestClassifier(), metrics=metrics,
                           name="Adult data pipeline")
pipeline.run()
store = pipeline.store
print()
print(f"Pipeline {pipeline.name!r} (database id {pipeline.id}) finished: {pipeline.state.name}")
print("Validation metrics:")
for entry in store.computed_metrics[pipeline.name]:
    for metric, value in entry.items():
        print(f"  {metric:20s} {value:.3f}")
print("Privileged minus unprivileged:")
for entry in store.diff_metrics[pipeline.name]:
    for metric, value in entry.items():
        print(f"  {metric:20s} {value:+.3f}")
print("KPIs:", {k: (round(v, 3) if isinstance(v, float) else v) for k, v in store.kpis.items()
                if not isinstance(v, (list, dict))})
binned = store.binned_dataset
print(f"Binned dataset: {binned.x_train.shape[0]} training rows, thresholds for "
      f"{len(store.feature_thresholds)} continuous features")

# --- What the local database recorded ---
from quelvo_core.db import models  # noqa: E402

with models.get_session() as session:
    row = session.get(models.PipelineRecord, pipeline.id)
    n_metrics = session.query(models.MetricsRecord).filter_by(pipeline_id=pipeline.id).count()
    print(f"Database {models.SQLITE_DB_PATH}: pipeline row {row.id} ({row.state.name}, "
          f"started {row.start_date:%Y-%m-%d %H:%M:%S}), {n_metrics} metric rows, "
          f"pickle of {len(row.raw_pipeline)} bytes")

project = pipeline.project
print(f"Project {project.name!r} KPIs:")
print(project.get_kpis_dataframe().to_string())

# --- Segments: cut the training rows by feature levels, score and rank them for bias ---
segments = qc.Pipeline(
    name="Adult segments",
    steps=[
        qc.GetGroupLabelStep(group_def=["feature_level"]),
        qc.FitSegmentStep(qc.DefaultLogisticRegression(), fit_metrics=[qc.accuracy]),
        qc.RankBiasedSegmentsStep(cutoff=0.4),
    ],
    inherit_store=store,
)
segments.run()
scores = segments.store.segment_bias_metrics
print()
print(f"{len(scores)} level segments scored; most biased (true positive rate, "
      f"privileged minus unprivileged):")
for label in segments.store.biased_segment_labels[:8]:
    print(f"  {label:40s} {scores[label]:+.3f}")
