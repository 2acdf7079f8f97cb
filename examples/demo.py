"""End-to-end demo on the bundled Adult sample."""
import quelvo_core as qc

bias_params = qc.BiasParams(
    protected="sex",
    privileged="Male",
    unprivileged="Female",
    positive_outcome_label=">50K",
    negative_outcome_label="<=50K",
)
print("Bias parameters:", bias_params)
