"""Exploratory search for segments whose target differs from the whole population.

A `BiasEDAPipeline` grows the exploratory segment tree on the features it is given and leaves
the demographic summary: one row per segment (a condition on those features) whose target
distribution differs significantly from that of all rows, with its size, its distance to the
population and the p-value of that distance. Nested segments that do not differ from the
segment around them are left out.

- German credit, whose target (1 good, 2 bad) is categorical: segments are compared with the
  Hellinger test, a permutation test that draws from the pipeline's own seeded generator.
- Adult, with "income above 50K" as a 0/1 target declared not categorical: segments are
  compared with the two-sample Kolmogorov-Smirnov test.

    python examples/eda.py
"""
import logging

import pandas as pd

import quelvo_core as qc
from quelvo_core.simple_dataset import SimpleDatasetBuilder

logging.getLogger().setLevel(logging.WARNING)
pd.set_option("display.width", 200)
pd.set_option("display.max_colwidth", 100)

COLUMNS = ["segment", "sample_size", "distance", "pvalue"]

# German credit: the credit risk is a category; the search looks at age, the personal status
# (codes A91-A95 combine sex and marital status) and whether the applicant is a foreign worker.
german = qc.load_sample("german")
dataset = SimpleDatasetBuilder.from_dataframe(german, target_feature="credit").set_categorical_target().build()
pipeline = qc.BiasEDAPipeline(dataset, sensitive_features=["age", "personal_status", "foreign_worker"],
                              min_samples=30, name="German credit EDA")
pipeline.run()
print(f"{pipeline.name}: {pipeline.state.name}, distance {pipeline.distance_metric.__name__}")
print(pipeline.get_EDA_summary()[COLUMNS].to_string(), end="\n\n")

# Adult: segments of at least 500 people described by sex, race, age, education and working hours.
adult = qc.load_sample("adult")
adult["income-per-year"] = (adult["income-per-year"] == ">50K").astype(int)
dataset = SimpleDatasetBuilder.from_dataframe(adult, target_feature="income-per-year").set_continuous_target().build()
pipeline = qc.BiasEDAPipeline(dataset, sensitive_features=["sex", "race", "age", "education", "hours-per-week"],
                              min_samples=500, name="Adult EDA")
pipeline.run()
summary = pipeline.get_EDA_summary()
print(f"{pipeline.name}: {pipeline.state.name}, distance {pipeline.distance_metric.__name__}, "
      f"{len(summary)} segments; the ten farthest from the population:")
print(summary.sort_values("distance", ascending=False).head(10)[COLUMNS].to_string(index=False))
