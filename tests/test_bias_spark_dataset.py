"""The bias Spark dataset: class shape, construction and its messages, checksums,
protected columns, restricted features, compare_feature and the metric parameters."""

from __future__ import annotations

import inspect
from typing import Any, Optional, Tuple

import pytest
from pyspark.sql import DataFrame
from sparkjobs import count_jobs

from emberkit.datasets.base_spark_dataset import BaseSparkDatasetMixin
from emberkit.datasets.bias_spark_dataset import BiasSparkDataset
from emberkit.datasets.simple_spark_dataset import SimpleSparkDataset
from zentrik.datasets import AbstractDataset, BiasDataset, SimpleDataset

# A protected column whose name needs quoting wherever it reaches Spark.
P = "grp.a `x`"
COLUMNS = ["k", "d", "a", P, "y"]
SCHEMA = f"k int, d date, a double, `{P.replace('`', '``')}` string, y int"


@pytest.fixture(scope="module")
def frames(spark):
    import datetime

    day = datetime.date(2024, 1, 1)
    rows = [(i, day, float(i % 7) if i % 9 else None, ["f", "m", None][i % 3], i % 2) for i in range(60)]
    df = spark.createDataFrame(rows, SCHEMA)
    return df.where("k < 30"), df.where("k >= 30 and k < 50"), df.where("k >= 50")


def bias(train=None, valid=None, test=None, **kwargs):
    kwargs.setdefault("feature_names", ["k", "d", "a", P])
    kwargs.setdefault("categorical_features", [P])
    kwargs.setdefault("continuous_features", ["a"])
    kwargs.setdefault("id_features", ["k"])
    kwargs.setdefault("date_features", ["d"])
    kwargs.setdefault("target_name", "y")
    kwargs.setdefault("protected_name", P)
    return BiasSparkDataset(training_data=train, validation_data=valid, testing_data=test, **kwargs)


def rows(df):
    return sorted((tuple(r) for r in df.collect()), key=repr)


# ---- the class -------------------------------------------------------------------


def test_class_statement_shape():
    cls = BiasSparkDataset
    assert cls.__bases__ == (BaseSparkDatasetMixin, BiasDataset)
    assert cls.__orig_bases__ == (BaseSparkDatasetMixin, BiasDataset[DataFrame, DataFrame])
    assert cls.__module__ == "emberkit.datasets.bias_spark_dataset"
    assert cls.__qualname__ == "BiasSparkDataset"
    assert cls.__doc__ == "\n    Implementation of the BiasDataset class using spark dataframes\n    "
    own = [k for k in vars(cls) if not (k.startswith("__") and k.endswith("__")) and k != "_abc_impl"]
    assert own == [
        "protected_name",
        "protected_training",
        "protected_validation",
        "protected_testing",
        "protected",
        "get_restricted_features",
        "compare_feature",
        "get_metric_calculation_params",
        "get_protected_metric_calculation_params",
    ]
    assert list(vars(cls)).index("__init__") < list(vars(cls)).index("protected_name")
    for name in ["__init__"] + own:
        member = vars(cls)[name]
        member = getattr(member, "fget", member)
        assert member.__qualname__ == f"BiasSparkDataset.{name}"
        assert member.__module__ == "emberkit.datasets.bias_spark_dataset"
    assert not inspect.isabstract(cls)

    core = list(inspect.signature(BaseSparkDatasetMixin.__init__).parameters.values())
    params = list(inspect.signature(cls.__init__).parameters.values())
    assert [p.name for p in params] == [p.name for p in core[:11]] + ["protected_name"] + [
        p.name for p in core[11:]
    ] + ["retain_protected_feature"]
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD for p in params)
    by_name = {p.name: p for p in params}
    assert by_name["protected_name"].annotation == Optional[str] and by_name["protected_name"].default is None
    assert by_name["retain_protected_feature"].annotation is bool
    assert by_name["retain_protected_feature"].default is False
    assert inspect.signature(cls.__init__).return_annotation is inspect.Signature.empty

    def returns(member):
        member = getattr(member, "fget", member)
        return inspect.signature(member).return_annotation

    assert returns(vars(cls)["protected_name"]) is str
    for name in [
        "protected_training",
        "protected_validation",
        "protected_testing",
        "protected",
        "get_protected_metric_calculation_params",
    ]:
        assert returns(vars(cls)[name]) is Any
    assert returns(cls.get_restricted_features) == Tuple[str, ...]
    assert returns(cls.get_metric_calculation_params) is Tuple
    assert returns(cls.compare_feature) is inspect.Signature.empty
    compare = inspect.signature(cls.compare_feature).parameters
    assert compare["other_dataset"].annotation == AbstractDataset[DataFrame, DataFrame]
    assert compare["afeature"].annotation is str
    assert all(not isinstance(vars(cls)[n], property) or vars(cls)[n].fset is None for n in own)


# ---- construction ----------------------------------------------------------------


@pytest.mark.parametrize("retain", [False, True, 0, 1, "", "yes"], ids=repr)
def test_protected_feature_leaves_the_model_features_unless_retained(frames, retain):
    d = bias(*frames, retain_protected_feature=retain)
    assert isinstance(d, BiasDataset) and isinstance(d, SimpleDataset)
    assert d._retain_protected_feature is retain
    assert d.protected_name == P
    # Still a feature in every other respect.
    assert d._feature_names == ["k", "d", "a", P]
    assert d.categorical_features == (P,)
    if retain:
        assert d._non_id_date_features == ["a", P]
        assert d.get_restricted_features() == ("y",)
        assert d.feature_names == ("a", P)
        assert d.all_feature_names == ("k", "d", "a", P)
    else:
        assert d._non_id_date_features == ["a"]
        assert d.get_restricted_features() == ("y", P)
        assert d.feature_names == ("a",)
        assert d.all_feature_names == ("k", "d", "a")
    assert d.features_validation.columns == d._non_id_date_features


def test_setters_treat_the_protected_feature_as_restricted_unless_retained(frames):
    d = bias(*frames)
    d.categorical_features = [P, "a"]  # naming a restricted feature is accepted and dropped
    assert d.categorical_features == ("a",)
    assert set(d.continuous_features) == {P}
    kept = bias(*frames, retain_protected_feature=True)
    kept.continuous_features = [P]
    assert kept.continuous_features == (P,)
    assert set(kept.categorical_features) == {"a"}


LIST_REMOVE = "list.remove(x): x not in list"


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({}, ValueError, "Protected name not provided"),
        ({"protected_name": "nope"}, ValueError, "Protected name not present in training data."),
        # names are matched exactly, as list members
        ({"protected_name": "GRP.A `X`"}, ValueError, "Protected name not present in training data."),
        ({"protected_name": "grp"}, ValueError, "Protected name not present in training data."),
        # the core validates first
        ({"target_name": "zz"}, ValueError, "zz not in training data"),
        ({"feature_names": ["k", "d", "a"]}, ValueError, 'Categorical feature "grp.a `x`" not present in features.'),
        # the protected column must be a plain feature unless it is retained
        ({"protected_name": "y"}, ValueError, LIST_REMOVE),
        ({"protected_name": "k"}, ValueError, LIST_REMOVE),
        ({"protected_name": "d"}, ValueError, LIST_REMOVE),
    ],
)
def test_construction_errors_come_in_order_before_any_job(spark, frames, kwargs, error, message):
    kwargs = dict(kwargs)
    kwargs.setdefault("protected_name", None)
    with count_jobs(spark) as jobs:
        with pytest.raises(error) as raised:
            bias(*frames, **kwargs)
    assert jobs.count == 0
    assert str(raised.value) == message


@pytest.mark.parametrize("protected", ["y", "k", "d"])
def test_target_id_or_date_may_be_protected_when_retained(frames, protected):
    d = bias(*frames, protected_name=protected, retain_protected_feature=True)
    assert d.protected_name == protected
    assert d._non_id_date_features == ["a", P]


def test_only_validation_data_given(spark, frames):
    d = bias(valid=frames[1], protected_name=P)
    assert d.protected_training.count() == 0 and d.protected_testing.count() == 0
    assert d.checksum["training_data"] == d.checksum["testing_data"] == "0000000000000000"
    assert d.overall_checksum == d.checksum["validation_data"] != "0000000000000000"


# ---- checksums -------------------------------------------------------------------


@pytest.mark.usefixtures("ansi_mode")
def test_checksums_equal_those_of_a_simple_dataset_of_the_same_frames(spark, frames):
    with count_jobs(spark) as jobs:
        d = bias(*frames, protected_name=P)
    assert jobs.count == 1  # the three splits are hashed together, nothing else runs
    s = SimpleSparkDataset(
        *frames,
        feature_names=["k", "d", "a", P],
        categorical_features=[P],
        continuous_features=["a"],
        id_features=["k"],
        date_features=["d"],
        target_name="y",
    )
    assert list(d.checksum) == ["training_data", "validation_data", "testing_data"]
    assert d.checksum == s.checksum
    assert d.overall_checksum == s.overall_checksum
    assert len(set(d.checksum.values())) == 3


# ---- protected columns -----------------------------------------------------------


def test_protected_columns_of_each_split(spark, frames):
    d = bias(*frames, protected_name=P)
    with count_jobs(spark) as jobs:
        projections = [d.protected_training, d.protected_validation, d.protected_testing, d.protected]
    assert jobs.count == 0  # lazy projections
    expected = [f.select(f"`{P.replace('`', '``')}`") for f in frames]
    for got, want in zip(projections, expected):
        assert got.columns == [P]
        assert rows(got) == rows(want)
    assert rows(d.protected) == sorted(sum((rows(e) for e in expected), []), key=repr)
    assert d.protected_training is not d.protected_training  # a new frame on every access


# ---- metric parameters -----------------------------------------------------------


@pytest.mark.parametrize("retain", [False, True])
def test_metric_calculation_params(frames, retain):
    d = bias(*frames, protected_name=P, retain_protected_feature=retain)
    data, second, target, protected = d.get_metric_calculation_params()
    assert second is None and target == "y"
    assert protected == [P] and type(protected) is list
    # a retained protected feature is selected twice: once as a model feature
    expected_columns = ["a", "y", P] if not retain else ["a", P, "y", P]
    assert data.columns == expected_columns
    # validation rows only
    assert rows(data.select("a", "y")) == rows(frames[1].select("a", "y"))
    assert d.get_protected_metric_calculation_params() == P
    assert type(d.get_protected_metric_calculation_params()) is str


@pytest.mark.parametrize("retain", [False, True])
def test_metric_params_feed_the_host_group_metric(spark, frames, retain):
    from zentrik.calculation_handlers import calculate

    d = bias(*frames, protected_name=P, retain_protected_feature=retain)
    data, _, target, (protected,) = d.get_metric_calculation_params()
    # predictions equal to the labels; with the protected feature retained the frame
    # holds its column twice, the same column, so it is still found by name
    scored = data.withColumn("pred", data["y"])

    def accuracy(**kwargs):
        return {"accuracy": calculate("accuracy", **kwargs)}

    diff = calculate(
        "metric_diff",
        metric=accuracy,
        pred="pred",
        label=target,
        protected=protected,
        data=scored,
        privileged="f",
        unprivileged=["m"],
        positive_outcome_label=1,
        negative_outcome_label=0,
    )
    assert diff == 0.0
    # an empty unprivileged group: accuracy divides by zero rows
    with pytest.raises(ZeroDivisionError):
        calculate(
            "metric_diff",
            metric=accuracy,
            pred="pred",
            label=target,
            protected=protected,
            data=scored,
            privileged="f",
            unprivileged="nobody",
            positive_outcome_label=1,
            negative_outcome_label=0,
        )


# ---- compare_feature -------------------------------------------------------------


def _grouped(spark, groups, values=None, target=None):
    values = values if values is not None else list(range(len(groups)))
    target = target if target is not None else [0] * len(groups)
    df = spark.createDataFrame(list(zip(values, groups, target)), "v int, g string, y int")
    return df


@pytest.mark.parametrize(
    "left, right, afeature, expected",
    [
        ({"groups": ["a", "b", "b"]}, {"groups": ["b", "a", "b"]}, "g", True),
        ({"groups": ["a", "a", "b"]}, {"groups": ["a", "b", "b"]}, "g", False),
        ({"groups": ["a", None]}, {"groups": [None, "a"]}, "g", True),
        ({"groups": ["a", "b"]}, {"groups": ["a", "b", "b"]}, "g", False),  # row counts differ
        ({"groups": ["a", "b"], "values": [1, 2]}, {"groups": ["a", "b"], "values": [2, 1]}, "v", True),
        ({"groups": ["a", "b"], "values": [1, 2]}, {"groups": ["a", "b"], "values": [2, 2]}, "v", False),
        ({"groups": ["a", "b"], "target": [0, 1]}, {"groups": ["a", "b"], "target": [1, 0]}, "y", True),
        ({"groups": ["a", "b"], "target": [0, 1]}, {"groups": ["a", "b"], "target": [1, 1]}, "y", False),
    ],
)
def test_compare_feature(spark, left, right, afeature, expected):
    def make(spec):
        return BiasSparkDataset(
            _grouped(spark, **spec),
            feature_names=["v", "g"],
            categorical_features=["g"],
            continuous_features=["v"],
            target_name="y",
            protected_name="g",
        )

    a, b = make(left), make(right)
    assert a.compare_feature(b, afeature) is expected
    assert b.compare_feature(a, afeature) is expected


def test_compare_protected_feature_needs_a_bias_dataset(spark):
    df = _grouped(spark, ["a", "b"])
    a = BiasSparkDataset(
        df, feature_names=["v", "g"], continuous_features=["v", "g"], target_name="y", protected_name="g"
    )
    s = SimpleSparkDataset(df, feature_names=["v", "g"], continuous_features=["v", "g"], target_name="y")
    assert a.compare_feature(s, "g") is False  # same rows, but not a host bias dataset
    assert a.compare_feature(s, "v") is True
    with count_jobs(spark) as counts_only:
        a.number_of_samples, s.number_of_samples
    with count_jobs(spark) as jobs:
        a.compare_feature(s, "g")
    assert jobs.count == counts_only.count  # nothing but the two counts ran
