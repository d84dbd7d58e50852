"""What the simple and the bias dataset builder share, checked on both: reset, the
check for data at build time, and the default split of the configuration-driven
entry point. What only one of them does is in its own test file."""

from __future__ import annotations

from collections import Counter

import pytest
from pyspark.sql import functions as F

import zentrik.config
from emberkit.datasets import BiasSparkDataset, SimpleSparkDataset
from emberkit.datasets.builders import BiasSparkDatasetBuilder, SimpleSparkDatasetBuilder
from emberkit.datasets.builders.simple_dataset_builder import DatasetError
from zentrik.biasparams import BiasParams

# builder class: (the dataset it builds, what its `dataset` entry point needs beyond a label)
BUILDERS = {
    SimpleSparkDatasetBuilder: (SimpleSparkDataset, {}),
    BiasSparkDatasetBuilder: (
        BiasSparkDataset,
        {
            "bias_params": BiasParams(
                protected="s", privileged="f", unprivileged="m", positive_outcome_label=1, negative_outcome_label=0
            )
        },
    ),
}


@pytest.fixture(params=list(BUILDERS), ids=lambda builder: builder.__name__)
def builder(request):
    return request.param


@pytest.fixture(autouse=True)
def fresh_config():
    zentrik.config.set_config({})
    yield
    zentrik.config.reset_config()


@pytest.fixture(scope="module")
def people(spark):
    """60 rows: `a` ints, `b` doubles, `s` a two-valued group, `y` a 0/1 target."""
    return spark.createDataFrame(
        [(i, i / 4, "f" if i % 3 else "m", (i // 2) % 2) for i in range(60)], "a int, b double, s string, y int"
    )


def row_hashes(df):
    return Counter(r[0] for r in df.select(F.xxhash64(*[df[c] for c in df.columns])).collect())


def test_reset_empties_the_state_but_keeps_the_seed(builder):
    b = builder()
    assert b.add_train_test_valid_splits((1, 1, 2), 9).add_name("n").set_continuous_target() is b
    assert b.reset() is b
    assert (b.random_seed, b.splits, b.name, b.target_categorical) == (9, (), "", True)


def test_build_without_data_raises(builder, people):
    no_data = r"^No training, test or validation data provided\.$"
    with pytest.raises(DatasetError, match=no_data):
        builder().build()
    b = builder().add_feature_names(["a", "b", "s"]).add_target_name("y").add_continuous_features(["a", "b"])
    with pytest.raises(DatasetError, match=no_data):
        b.build()
    with pytest.raises(DatasetError, match=no_data):
        b.add_feature_data(people).build()  # no splits: the frame is ignored


def test_dataset_splits_as_random_split_does_by_default(builder, people):
    dataset_class, needs = BUILDERS[builder]
    ds = builder.dataset(people, label="y", **needs)
    assert type(ds) is dataset_class
    tr, va, te = ds._training_data, ds._validation_data, ds._testing_data
    assert te.count() == 0 and tr.count() + va.count() == 60
    expected = people.randomSplit([0.8, 0.2, 0.0], 2)
    assert row_hashes(tr) == row_hashes(expected[0])
