"""Inferring a protected attribute that the model never sees, on the bundled Adult sample.

The loader holds `sex` apart from the features, so the model is fitted without it. An
`InferProtectedDataPipeline` then infers a two-class attribute from the linked feature
`relationship` with a small likelihood table, P(relationship | class), and runs as a data
pipeline on the inferred groups: it fits the model and computes the metrics and KPIs of
class 0 (privileged, here "male") against class 1.

    python examples/infer_protected.py
"""
import logging
import warnings

import numpy as np

import quelvo_core as qc

logging.getLogger().setLevel(logging.WARNING)
warnings.filterwarnings("ignore", module="sklearn")

data = qc.load_sample("adult")
loader = qc.dataset_loader_from_pandas(
    data,
    label="income-per-year",
    bias_params=qc.BiasParams("sex", "Male", "Female", ">50K", "<=50K"),
    transforms=[qc.ConvertUnknownToNaN, qc.Dropna, qc.EncodeLabels],
    random_seed=2,
    name="adult",
)
print("Features given to the model:", ", ".join(loader.initial_dataset.col["features_col"]))

# Likelihood of each relationship under class 0 (male) and class 1 (female),
# e.g. from published census tallies (here: rounded shares of the sample itself).
likelihoods = {
    "Husband": (0.605, 0.0001),
    "Not-in-family": (0.203, 0.360),
    "Other-relative": (0.025, 0.040),
    "Own-child": (0.130, 0.208),
    "Unmarried": (0.036, 0.246),
    "Wife": (0.0001, 0.145),
}

pipeline = qc.InferProtectedDataPipeline(
    loader,
    model=qc.DefaultLogisticRegression(),
    metrics=[qc.accuracy, qc.true_pos_rate, qc.demographic_parity, qc.equal_opportunity],
    infer_feature="inferred_sex",
    linked_feature="relationship",
    feature_prob_lookup=likelihoods,
    privileged_class=0,
    name="Adult inferred sex",
)
pipeline.run()
print(f"Pipeline {pipeline.name!r}: {pipeline.state.name}")

inferred = pipeline.get_dataset()
print("Inferred dataset:", inferred.name)
print("Bias parameters of the run:", pipeline.get_debias_params_all())

# The loader's own dataset is untouched: it still holds the recorded sex (Male coded 1).
recorded_male = loader.initial_dataset.protected_valid == loader.bias_params.privileged
agreement = np.mean((inferred.protected_valid == 0) == recorded_male)
print(f"Inferred groups agree with the recorded sex on {agreement:.1%} of the validation rows")

store = pipeline.store
print("Metrics per inferred group (privileged, unprivileged):")
for entry in store.protected_metrics[pipeline.name]:
    for metric, (_, privileged, _, unprivileged) in entry.items():
        print(f"  {metric:20s} {privileged:.3f}  {unprivileged:.3f}")
print("Differences (privileged - unprivileged):")
for entry in store.diff_metrics[pipeline.name]:
    for metric, value in entry.items():
        print(f"  {metric:20s} {value:+.3f}")
print(f"False negatives: {store.kpis['percentage_fn_privileged']:.1f}% of privileged positives, "
      f"{store.kpis['percentage_fn_unprivileged']:.1f}% of unprivileged positives")
