"""End-to-end demo on the bundled Adult sample.

Builds a DatasetLoader with `sex` as the protected column, then prints the sizes of the
train, validation and test parts and the bias parameters before and after label encoding.
"""
import quelvo_core as qc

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
