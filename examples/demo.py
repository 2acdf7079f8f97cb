"""End-to-end demo on the bundled Adult sample.

Builds a DatasetLoader with `sex` as the protected column and prints the sizes of the
train, validation and test parts and the bias parameters before and after label encoding.
Then runs a DataPipeline with the default random forest and the metric functions, and
prints its metric lists, its KPIs, the binned dataset and what the local database recorded.
"""
import logging

import quelvo_core as qc
from quelvo_core.db.models import PipelineRecord, get_session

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

# The data pipeline: fits the model on the training rows, computes the metrics on the
# validation rows, the KPIs of the run and a binned copy of the dataset.
logging.getLogger().setLevel(logging.WARNING)  # keep the pipeline's progress lines out of the demo
metrics = [qc.accuracy, qc.true_pos_rate, qc.true_neg_rate, qc.demographic_parity, qc.equal_opportunity,
           qc.equal_odds_tpr, qc.equal_odds_tnr]
pipeline = qc.DataPipeline(loader, model=qc.DefaultRandomForestClassifier(), metrics=metrics)
pipeline.run()
store = pipeline.store

print()
print(f"Pipeline {pipeline.name}: {pipeline.state.name}")
print("Metrics over all validation rows:")
for entry in store.computed_metrics[pipeline.name]:
    for name, value in entry.items():
        print(f"  {name:<22} {value:.4f}")
print("Privileged minus unprivileged:")
for entry in store.diff_metrics[pipeline.name]:
    for name, value in entry.items():
        print(f"  {name:<22} {value:+.4f}")
print("KPIs:")
for name, value in store.kpis.items():
    print(f"  {name:<45} {value}")
binned = store.binned_dataset
print(f"Binned dataset: {binned.x_train.shape[0]} training rows, "
      f"{len(store.feature_thresholds)} continuous columns binned ({', '.join(store.feature_thresholds)})")

with get_session() as session:
    record = session.get(PipelineRecord, pipeline.id)
    print(f"Database row {record.id}: state {record.state.name}, started {record.start_date:%Y-%m-%d %H:%M:%S} UTC, "
          f"pickle of {len(record.raw_pipeline)} bytes, {len(record.metrics)} metric rows")
print(f"Project KPIs of '{pipeline.project.name}': "
      f"diff_priv_unpriv_due_mislabel = {pipeline.project.kpis['diff_priv_unpriv_due_mislabel']}")
