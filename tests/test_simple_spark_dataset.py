"""The simple Spark dataset: class shape, checksums and compare_feature."""

from __future__ import annotations

import inspect

import pytest
from pyspark.sql import DataFrame
from pyspark.sql import functions as F
from sparkjobs import count_jobs

from emberkit.datasets.base_spark_dataset import BaseSparkDatasetMixin
from emberkit.datasets.simple_spark_dataset import SimpleSparkDataset
from emberkit.utils import hash_df
from zentrik.datasets import AbstractDataset, SimpleDataset

MASK = 2**64 - 1


def reference_hash(df) -> int:
    """Exact sum of the per-row xxhash64 in Python, wrapped to signed 64 bits."""
    total = sum(r[0] for r in df.select(F.xxhash64("*")).collect())
    return (total + 2**63) % 2**64 - 2**63


def text(value: int) -> str:
    return format(value & MASK, "016x")


def simple(train=None, valid=None, test=None, **kwargs):
    df = next(d for d in (train, valid, test) if d is not None)
    features = [c for c in df.columns if c != "y"]
    kwargs.setdefault("continuous_features", features)
    return SimpleSparkDataset(
        training_data=train,
        validation_data=valid,
        testing_data=test,
        feature_names=features,
        target_name="y",
        **kwargs,
    )


@pytest.fixture(scope="module")
def splits(spark):
    # Enough random-looking rows that the 64-bit sums of the row hashes overflow.
    df = spark.range(3000).select(
        F.col("id").alias("k"),
        (F.col("id") * 7 % 13).cast("double").alias("x"),
        F.when(F.col("id") % 5 == 0, None).otherwise(F.col("id").cast("string")).alias("s"),
        (F.col("id") % 2).cast("int").alias("y"),
    )
    return df.where("k < 2000"), df.where("k >= 2000 and k < 2700"), df.where("k >= 2700")


# ---- the class -------------------------------------------------------------------


def test_class_statement_shape():
    cls = SimpleSparkDataset
    assert cls.__bases__ == (BaseSparkDatasetMixin, SimpleDataset)
    assert cls.__orig_bases__ == (BaseSparkDatasetMixin, SimpleDataset[DataFrame, DataFrame])
    assert cls.__module__ == "emberkit.datasets.simple_spark_dataset"
    assert cls.__qualname__ == "SimpleSparkDataset"
    assert cls.__doc__ == "\n    Implementation of the Simple dataset class using spark dataframes\n    "
    own = {k for k in vars(cls) if not (k.startswith("__") and k.endswith("__"))}
    assert own == {"compare_feature", "_abc_impl"}
    assert cls.__init__.__qualname__ == "SimpleSparkDataset.__init__"
    assert cls.compare_feature.__qualname__ == "SimpleSparkDataset.compare_feature"
    assert not inspect.isabstract(cls)
    assert inspect.signature(cls.__init__) == inspect.signature(BaseSparkDatasetMixin.__init__)
    hints = inspect.signature(cls.compare_feature).parameters
    assert hints["other_dataset"].annotation == AbstractDataset[DataFrame, DataFrame]
    assert hints["afeature"].annotation is str
    assert inspect.signature(cls.compare_feature).return_annotation is inspect.Signature.empty
    assert BaseSparkDatasetMixin.__bases__ == (object,)
    assert BaseSparkDatasetMixin.__doc__ == "\n    Spark Dataset Mixin\n    "


def test_host_accepts_it_as_a_simple_dataset(splits):
    d = simple(*splits)
    assert isinstance(d, SimpleDataset) and isinstance(d, AbstractDataset)
    # The mixin's members win over the host's.
    assert d.feature_names == ("k", "x", "s")
    assert d.number_of_samples == 3000


# ---- checksums -------------------------------------------------------------------


@pytest.mark.usefixtures("ansi_mode")
def test_checksums_match_the_row_hash_sums_in_both_ansi_modes(spark, splits):
    with count_jobs(spark) as jobs:
        d = simple(*splits)
    # All three splits are hashed in a single Spark job; nothing else runs.
    assert jobs.count == 1
    raw = [reference_hash(s) for s in splits]
    assert list(d.checksum) == ["training_data", "validation_data", "testing_data"]
    assert d.checksum == {
        "training_data": text(raw[0]),
        "validation_data": text(raw[1]),
        "testing_data": text(raw[2]),
    }
    assert d._checksum is d.checksum
    assert d.overall_checksum == text(sum(raw))
    # The same values that the public content hash gives for each split alone.
    assert [d.checksum[k] for k in d.checksum] == [text(hash_df(s)) for s in splits]


@pytest.mark.usefixtures("ansi_mode")
def test_checksums_ignore_row_order_and_partitioning(splits):
    base = simple(*splits)
    shuffled = simple(
        splits[0].repartition(7, "x").sortWithinPartitions(F.rand(3)),
        splits[1].orderBy(F.desc("k")),
        splits[2].coalesce(1),
    )
    assert shuffled.checksum == base.checksum
    assert shuffled.overall_checksum == base.overall_checksum


def test_checksums_depend_on_every_value(spark, splits):
    base = simple(*splits)
    changed = splits[1].withColumn("x", F.when(F.col("k") == 2100, F.lit(99.0)).otherwise(F.col("x")))
    other = simple(splits[0], changed, splits[2])
    assert other.checksum["training_data"] == base.checksum["training_data"]
    assert other.checksum["validation_data"] != base.checksum["validation_data"]
    assert other.overall_checksum != base.overall_checksum


def test_only_training_data_gives_zero_checksums_for_the_empty_splits(spark, splits):
    with count_jobs(spark) as jobs:
        d = simple(splits[0])
    assert jobs.count == 1
    assert d.checksum["validation_data"] == "0000000000000000"
    assert d.checksum["testing_data"] == "0000000000000000"
    assert d.overall_checksum == d.checksum["training_data"] == text(reference_hash(splits[0]))


def test_empty_split_given_by_the_caller_hashes_to_zero(spark, splits):
    d = simple(splits[0], splits[1].limit(0), splits[2].where("k < 0"))
    assert d.checksum["validation_data"] == d.checksum["testing_data"] == "0000000000000000"


def test_each_split_hashes_its_own_column_types(spark):
    # The union of the splits would widen int to bigint and change the row hashes.
    train = spark.createDataFrame([(1, 0), (2, 1)], "a int, y int")
    valid = spark.createDataFrame([(1, 0), (3, 1)], "a bigint, y int")
    d = simple(train, valid)
    assert d.checksum["training_data"] == text(hash_df(train))
    assert d.checksum["validation_data"] == text(hash_df(valid))
    assert hash_df(train.select(F.col("a").cast("bigint"), "y")) != hash_df(train)


def test_odd_column_names_hash_like_the_public_hash(spark):
    df = spark.createDataFrame(
        [((1,), 2, "x", 0), ((3,), 4, None, 1)], "a struct<b:int>, `a.b` int, `p``q %` string, y string"
    )
    d = simple(df, continuous_features=["a", "a.b", "p`q %"])
    assert d.checksum["training_data"] == text(hash_df(df)) == text(reference_hash(df))


def _rows_with_hashes(spark, predicate, count):
    """Single-row frames (one int column `y`) whose raw hash satisfies `predicate`."""
    rows = spark.range(400).select(F.col("id").cast("int").alias("y"))
    found = []
    for r in rows.select("y", F.xxhash64("y").alias("h")).collect():
        if predicate(r.h):
            found.append((r.y, r.h))
        if len(found) == count:
            return found
    raise AssertionError("no such rows in range")


@pytest.mark.parametrize(
    "predicate, overall",
    [
        # three large positive hashes: the plain sum exceeds 2**64 - 1
        (lambda h: h > 6.2e18, lambda total: total > MASK),
        # three negative hashes: the sum is negative
        (lambda h: h < -3e18, lambda total: total < 0),
    ],
    ids=["above-2**64", "negative"],
)
def test_overall_checksum_wraps_modulo_2_to_the_64(spark, ansi_mode, predicate, overall):
    picked = _rows_with_hashes(spark, predicate, 3)
    frames = [spark.createDataFrame([(v,)], "y int") for v, _ in picked]
    d = SimpleSparkDataset(*frames, feature_names=[])
    total = sum(h for _, h in picked)
    assert overall(total)
    assert d.checksum == dict(zip(["training_data", "validation_data", "testing_data"], [text(h) for _, h in picked]))
    assert d.overall_checksum == format(total % 2**64, "016x")
    assert len(d.overall_checksum) == 16
    if total < 0:
        assert all(d.checksum[k][0] in "89abcdef" for k in d.checksum)


def test_failed_construction_runs_no_job_and_sets_no_checksum(spark, splits, monkeypatch):
    with count_jobs(spark) as jobs:
        with pytest.raises(ValueError, match="not in validation data"):
            simple(splits[0], splits[1].drop("y"))
    assert jobs.count == 0


def test_arguments_reach_the_core_unchanged(splits):
    history = [("a", "b", {})]
    d = simple(
        *splits,
        categorical_features=["s"],
        continuous_features=["x"],
        id_features=["k"],
        history=history,
        name="n",
        target_categorical=False,
    )
    assert d.history is history and d.name == "n" and d.is_target_continuous()
    assert d.categorical_features == ("s",) and d.id_feature_names == ("k",)
    assert d.feature_names == ("x", "s")


# ---- compare_feature -------------------------------------------------------------


def _one_column(spark, values, target=None):
    target = target if target is not None else [0] * len(values)
    return simple(spark.createDataFrame(list(zip(values, target)), "v int, y int"))


@pytest.mark.parametrize(
    "left, right, expected",
    [
        ([1, 1, 2], [1, 2, 2], False),
        ([1, 2, 2], [2, 1, 2], True),
        ([1, None, None], [None, 1, None], True),
        ([1, None, 2], [None, 1, None], False),
        ([1, 2], [1, 2, 2], False),  # different row counts
        ([], [], True),
    ],
)
def test_compare_feature_compares_multisets(spark, left, right, expected):
    a, b = _one_column(spark, left), _one_column(spark, right)
    assert a.compare_feature(b, "v") is expected
    assert b.compare_feature(a, "v") is expected


def test_compare_feature_on_the_target_compares_targets(spark):
    a = _one_column(spark, [1, 2, 3], target=[0, 1, 1])
    b = _one_column(spark, [1, 2, 3], target=[1, 1, 0])
    c = _one_column(spark, [1, 2, 3], target=[0, 0, 1])
    assert a.compare_feature(b, "y") is True
    assert a.compare_feature(c, "y") is False
    assert a.compare_feature(c, "v") is True


def test_compare_feature_stops_after_the_counts_when_they_differ(spark):
    a = _one_column(spark, [1, 2, 3])
    b = _one_column(spark, [1, 2])
    with count_jobs(spark) as counts_only:
        a.number_of_samples, b.number_of_samples
    with count_jobs(spark) as jobs:
        assert a.compare_feature(b, "not a column") is False
    assert jobs.count == counts_only.count


def test_compare_feature_with_unknown_column_raises_spark_error(spark):
    a = _one_column(spark, [1, 2])
    with pytest.raises(Exception, match="UNRESOLVED_COLUMN"):
        a.compare_feature(a, "nope")


# ---- checksums of splits supplied during construction -----------------------------


class SuppliesMissingValidation(BaseSparkDatasetMixin):
    """A mixin that puts a frame of its own where the caller gave no validation split."""

    supplied = None

    def __init__(self, **kwargs):
        if kwargs["validation_data"] is None:
            kwargs["validation_data"] = self.supplied
        super().__init__(**kwargs)


def _bias_dataset_class():
    from emberkit.datasets.bias_spark_dataset import BiasSparkDataset

    return BiasSparkDataset


@pytest.mark.parametrize("dataset_class", [lambda: SimpleSparkDataset, _bias_dataset_class], ids=["simple", "bias"])
def test_checksums_read_the_splits_the_construction_left_in_place(spark, splits, dataset_class):
    base = dataset_class()

    class WithDefaultValidation(base, SuppliesMissingValidation):
        supplied = splits[1]

    extra = {"protected_name": "s", "retain_protected_feature": True} if base is not SimpleSparkDataset else {}
    with count_jobs(spark) as jobs:
        d = WithDefaultValidation(
            training_data=splits[0],
            testing_data=splits[2],
            feature_names=["k", "x", "s"],
            continuous_features=["k", "x", "s"],
            target_name="y",
            **extra,
        )
    assert jobs.count == 1  # still one pass over all three splits
    assert d._validation_data is splits[1]
    raw = [reference_hash(s) for s in splits]
    assert d.checksum == {key: text(h) for key, h in zip(["training_data", "validation_data", "testing_data"], raw)}
    assert d.overall_checksum == text(sum(raw))
