"""Construction, accessors and category setters of the Spark dataset core."""

from __future__ import annotations

import datetime as dt
import uuid

import pytest
from pyspark.sql import DataFrame
from sparkjobs import count_jobs

from emberkit.datasets import base_spark_dataset
from emberkit.datasets.base_spark_dataset import BaseSparkDatasetMixin
from zentrik.datasets import DataBackend

SCHEMA = "id long, day date, colour string, `size.cm` double, y int"
FEATURES = ["id", "day", "colour", "size.cm"]
ROWS = [
    (1, dt.date(2024, 1, 1), "red", 1.5, 0),
    (2, dt.date(2024, 1, 2), "blue", 2.5, 1),
    (3, dt.date(2024, 1, 3), "red", None, 1),
]


@pytest.fixture(scope="module")
def frames(spark):
    train = spark.createDataFrame(ROWS, SCHEMA)
    valid = spark.createDataFrame(ROWS[:2], SCHEMA)
    test = spark.createDataFrame(ROWS[2:], SCHEMA)
    return train, valid, test


def make_kwargs(frames, **changes):
    train, valid, test = frames
    kwargs = dict(
        training_data=train,
        validation_data=valid,
        testing_data=test,
        feature_names=list(FEATURES),
        categorical_features=["colour"],
        continuous_features=["size.cm"],
        date_features=["day"],
        id_features=["id"],
        target_name="y",
    )
    kwargs.update(changes)
    return kwargs


@pytest.fixture(scope="module")
def dataset(frames):
    return BaseSparkDatasetMixin(**make_kwargs(frames))


# ---- construction ----------------------------------------------------------------


def _renamed_target(frames, index):
    return frames[index].withColumnRenamed("y", "t")


BAD_CASES = {
    # name: (changes built from the frames, expected message)
    "no feature names": (lambda f: dict(feature_names=None), "No feature names specified."),
    "no feature names beats no data": (
        lambda f: dict(feature_names=None, training_data=None, validation_data=None, testing_data=None),
        "No feature names specified.",
    ),
    "no data": (
        lambda f: dict(training_data=None, validation_data=None, testing_data=None),
        "Expected training, validation or test data.",
    ),
    "target not in training": (lambda f: dict(target_name="zz"), "zz not in training data"),
    "target not in validation": (
        lambda f: dict(validation_data=_renamed_target(f, 1)),
        "y not in validation data",
    ),
    "target not in testing": (lambda f: dict(testing_data=_renamed_target(f, 2)), "y not in test data"),
    "target checked before roles": (
        lambda f: dict(target_name="zz", categorical_features=["nope"]),
        "zz not in training data",
    ),
    "unknown categorical": (
        lambda f: dict(categorical_features=["colour", "nope"]),
        'Categorical feature "nope" not present in features.',
    ),
    "unknown continuous": (
        lambda f: dict(continuous_features=["nope"]),
        'Continuous feature" nope" not present in features.',
    ),
    "unknown date": (lambda f: dict(date_features=["nope"]), 'Date feature" nope" not present in features.'),
    "unknown id": (lambda f: dict(id_features=["nope"]), 'ID feature" nope" not present in features.'),
    "categorical checked before id": (
        lambda f: dict(categorical_features=["nope"], id_features=["nada"]),
        'Categorical feature "nope" not present in features.',
    ),
    "categorical and continuous": (
        lambda f: dict(continuous_features=["size.cm", "colour"]),
        "Features ['colour'] are bothcategorical and continuous.",
    ),
    "categorical and continuous although id": (
        lambda f: dict(continuous_features=["size.cm", "id"], categorical_features=["colour", "id"]),
        "Features ['id'] are bothcategorical and continuous.",
    ),
    "feature without category": (
        lambda f: dict(continuous_features=[]),
        "Category of features {'size.cm'} not specified.",
    ),
    "target among feature names without category": (
        lambda f: dict(feature_names=FEATURES + ["y"]),
        "Category of features {'y'} not specified.",
    ),
    "target among feature names with a category": (
        lambda f: dict(feature_names=FEATURES + ["y"], categorical_features=["colour", "y"]),
        "Expecting 5 feature names but you provided 5.",
    ),
    "training column not among the feature names": (
        lambda f: dict(training_data=f[0].withColumn("extra", f[0]["id"])),
        "Expecting 6 feature names but you provided 4.",
    ),
    "validation columns in another order": (
        lambda f: dict(validation_data=f[1].select("y", "id", "day", "colour", "`size.cm`")),
        "Expecting 5 features in validationdata but you provided 5.",
    ),
    "testing with an extra column": (
        lambda f: dict(testing_data=f[2].withColumn("extra", f[2]["id"])),
        "Expecting 5 features in testdata but you provided 6.",
    ),
}


@pytest.mark.parametrize("case", list(BAD_CASES), ids=list(BAD_CASES))
def test_construction_rejects_bad_input_with_exact_message(spark, frames, case):
    changes, message = BAD_CASES[case]
    kwargs = make_kwargs(frames, **changes(frames))
    with count_jobs(spark) as jobs:
        with pytest.raises(ValueError) as error:
            BaseSparkDatasetMixin(**kwargs)
    assert type(error.value) is ValueError
    assert str(error.value) == message
    assert jobs.count == 0


def test_missing_active_session_raises_plain_exception(frames, monkeypatch):
    class NoSession:
        @staticmethod
        def getActiveSession():
            return None

    # The module global is looked up when the constructor runs.
    monkeypatch.setattr(base_spark_dataset, "SparkSession", NoSession)
    with pytest.raises(Exception) as error:
        BaseSparkDatasetMixin(**make_kwargs(frames))
    assert type(error.value) is Exception
    assert str(error.value) == "Unable to get active spark session."


def test_construction_runs_no_spark_job_and_keeps_the_fields(spark, frames):
    train, valid, test = frames
    history = [("built", "by", {})]
    with count_jobs(spark) as jobs:
        d = BaseSparkDatasetMixin(**make_kwargs(frames, history=history, name="ds", target_categorical=False))
    assert jobs.count == 0
    assert d._training_data is train and d._validation_data is valid and d._testing_data is test
    assert d._history is history
    assert d._feature_names == FEATURES
    assert d._categorical_features == ["colour"] and d._continuous_features == ["size.cm"]
    assert d._date_features == ["day"] and d._id_features == ["id"]
    assert d._target_name == "y" and d._target_categorical is False
    assert d.name == "ds" and d._id != "ds"
    assert d._overall_checksum == "" and d._checksum == {}
    assert d._all_data.columns == train.columns
    assert d._all_features.columns == FEATURES
    assert d._non_id_date_features == ["colour", "size.cm"]


def test_name_defaults_to_a_fresh_uuid_and_history_is_never_shared(frames):
    a = BaseSparkDatasetMixin(**make_kwargs(frames))
    b = BaseSparkDatasetMixin(**make_kwargs(frames))
    assert a.name == a._id and len(a._id) == 36
    assert uuid.UUID(a._id).version == 4
    assert a._id != b._id
    assert a._history == [] and a._history is not b._history


@pytest.mark.parametrize(
    "changes, categorical, continuous, ids, dates",
    [
        # a name both categorical and id ends up an id only
        (dict(categorical_features=["colour", "id"]), {"colour"}, {"size.cm"}, ["id"], ["day"]),
        # a name both categorical and date ends up a date only
        (dict(categorical_features=["colour", "day"]), {"colour"}, {"size.cm"}, ["id"], ["day"]),
        # a continuous name that is also an id
        (dict(continuous_features=["size.cm", "id"]), {"colour"}, {"size.cm"}, ["id"], ["day"]),
        # roles given in another order keep the given order where it is defined
        (
            dict(id_features=["day", "id"], date_features=[], categorical_features=["colour"]),
            {"colour"},
            {"size.cm"},
            ["day", "id"],
            [],
        ),
    ],
)
def test_accepted_overlapping_roles(frames, changes, categorical, continuous, ids, dates):
    d = BaseSparkDatasetMixin(**make_kwargs(frames, **changes))
    assert set(d._categorical_features) == categorical and len(d._categorical_features) == len(categorical)
    assert set(d._continuous_features) == continuous
    assert d._id_features == ids and d._date_features == dates


def test_only_validation_data_fills_the_other_splits_with_empty_frames(spark, frames):
    valid = frames[1]
    kwargs = make_kwargs(frames, training_data=None, testing_data=None, target_name=None)
    with count_jobs(spark) as jobs:
        d = BaseSparkDatasetMixin(**kwargs)
    assert jobs.count == 0
    assert d.target_name == "y"  # the last column of the (empty) training frame
    for split in (d._training_data, d._testing_data):
        assert isinstance(split, DataFrame)
        assert split.schema == valid.schema
    assert d.number_of_training_samples == 0
    assert d.number_of_testing_samples == 0
    assert d.number_of_samples == 2


def test_empty_role_sequences_are_accepted(frames):
    d = BaseSparkDatasetMixin(
        **make_kwargs(frames, categorical_features=(), date_features=(), id_features=(), continuous_features=FEATURES)
    )
    assert set(d.continuous_features) == set(FEATURES)
    assert d.id_feature_names == () and d.date_feature_names == ()


# ---- accessors -------------------------------------------------------------------


def test_name_and_count_accessors(dataset):
    d = dataset
    assert d.data_backend is DataBackend.SPARK
    assert d.checksum is d._checksum and d.history is d._history
    assert d.id == d._id and d.target_name == "y"
    assert d.all_feature_names == ("id", "day", "colour", "size.cm")
    assert d.feature_names == ("colour", "size.cm")
    assert d.id_feature_names == ("id",) and d.date_feature_names == ("day",)
    assert d.categorical_features == ("colour",) and d.continuous_features == ("size.cm",)
    assert (d.number_of_features, d.number_of_id_features, d.number_of_date_features) == (2, 1, 1)
    assert (
        d.number_of_samples,
        d.number_of_training_samples,
        d.number_of_validation_samples,
        d.number_of_testing_samples,
    ) == (6, 3, 2, 1)
    assert d.get_restricted_features() == ("y",)
    assert d.target_categorical is True and d.is_target_categorical() is True
    assert d.is_target_continuous() is False
    assert d.is_categorical_feature("colour") and not d.is_categorical_feature("size.cm")
    assert d.is_continuous_feature("size.cm") and not d.is_continuous_feature("colour")
    assert d.is_id_feature("id") and not d.is_id_feature("day")
    assert d.is_date_feature("day") and not d.is_date_feature("id")


def test_frame_accessors_are_lazy_projections_of_the_right_rows(spark, dataset):
    d = dataset
    cases = {
        "all_features": (FEATURES, 6),
        "features": (["colour", "size.cm"], 6),
        "id_features": (["id"], 6),
        "date_features": (["day"], 6),
        "target": (["y"], 6),
    }
    for split, n in (("training", 3), ("validation", 2), ("testing", 1)):
        cases[f"features_{split}"] = (["colour", "size.cm"], n)
        cases[f"id_features_{split}"] = (["id"], n)
        cases[f"date_features_{split}"] = (["day"], n)
        cases[f"target_{split}"] = (["y"], n)
    with count_jobs(spark) as jobs:
        frames = {name: getattr(d, name) for name in cases}
    assert jobs.count == 0
    for name, (columns, n) in cases.items():
        assert frames[name].columns == columns, name
        assert frames[name].count() == n, name
    assert sorted(r[0] for r in d.feature("size.cm").collect() if r[0] is not None) == [1.5, 1.5, 2.5, 2.5]
    assert [r[0] for r in d.feature_validation("colour").collect()] == ["red", "blue"]
    assert [r[0] for r in d.feature_testing("id").collect()] == [3]
    assert sorted(r[0] for r in d.feature_training("id").collect()) == [1, 2, 3]
    assert sorted(r.y for r in d.target.collect()) == [0, 0, 1, 1, 1, 1]


def test_target_is_not_a_feature(dataset):
    with pytest.raises(Exception) as error:
        dataset.feature("y").columns
    assert "UNRESOLVED_COLUMN" in str(error.value)


def test_to_dataframe_collects_every_split_with_the_target(dataset):
    pdf = dataset.to_dataframe()
    assert list(pdf.columns) == FEATURES + ["y"]
    assert sorted(pdf["id"]) == [1, 1, 2, 2, 3, 3]


def test_odd_column_names_select_the_named_column(spark):
    # A struct "a" with field "b" next to a column literally named "a.b": a bare name
    # would be parsed as struct access and silently return the struct field.
    df = spark.createDataFrame(
        [((10,), 1, 2, 3, 4, 0)], "a struct<b:int>, `a.b` int, `x``y` int, `p% q` int, `größe` int, `t.v` int"
    )
    names = ["a", "a.b", "x`y", "p% q", "größe"]
    d = BaseSparkDatasetMixin(
        training_data=df,
        feature_names=names,
        categorical_features=["a", "x`y"],
        continuous_features=["a.b", "p% q"],
        id_features=["größe"],
        target_name="t.v",
    )
    assert d.feature("a.b").collect()[0][0] == 1
    assert d.feature_training("x`y").collect()[0][0] == 2
    assert d.features.columns == ["a", "a.b", "x`y", "p% q"]
    assert d.features.collect()[0][1] == 1
    assert d.id_features.collect()[0][0] == 4
    assert d.target.columns == ["t.v"] and d.target_training.collect()[0][0] == 0
    assert d.all_features.columns == names
    assert d.number_of_samples == 1


# ---- setters ---------------------------------------------------------------------

WIDE_SCHEMA = "id long, day date, a string, b string, c double, d double, y int"


@pytest.fixture
def wide(spark):
    df = spark.createDataFrame([(1, dt.date(2024, 1, 1), "p", "q", 1.0, 2.0, 1)], WIDE_SCHEMA)
    return BaseSparkDatasetMixin(
        training_data=df,
        feature_names=["id", "day", "a", "b", "c", "d"],
        categorical_features=["a", "b"],
        continuous_features=["c", "d"],
        id_features=["id"],
        date_features=["day"],
        target_name="y",
    )


@pytest.mark.parametrize(
    "attribute, value, categorical, continuous",
    [
        ("categorical_features", ["a", "c"], {"a", "c"}, {"b", "d"}),
        ("categorical_features", [], set(), {"a", "b", "c", "d"}),
        ("categorical_features", ["y"], set(), {"a", "b", "c", "d"}),
        ("categorical_features", ("d", "y", "d"), {"d"}, {"a", "b", "c"}),
        ("continuous_features", ["a"], {"b", "c", "d"}, {"a"}),
        ("continuous_features", [], {"a", "b", "c", "d"}, set()),
        ("continuous_features", ["y", "c"], {"a", "b", "d"}, {"c"}),
    ],
)
def test_setters_reassign_the_plain_features(spark, wide, attribute, value, categorical, continuous):
    columns_before = wide.features.columns
    with count_jobs(spark) as jobs:
        setattr(wide, attribute, value)
    assert jobs.count == 0
    assert set(wide.categorical_features) == categorical and len(wide.categorical_features) == len(categorical)
    assert set(wide.continuous_features) == continuous and len(wide.continuous_features) == len(continuous)
    # Fixed at construction: the projections do not follow the setter.
    assert wide.features.columns == columns_before


@pytest.mark.parametrize("attribute", ["categorical_features", "continuous_features"])
def test_setter_with_unknown_name_changes_nothing(wide, attribute):
    before = (list(wide._categorical_features), list(wide._continuous_features))
    with pytest.raises(ValueError) as error:
        setattr(wide, attribute, ["a", "zz"])
    assert str(error.value) == "Feature(s) {'zz'} not in dataset features."
    assert (wide._categorical_features, wide._continuous_features) == before


@pytest.mark.parametrize(
    "attribute, value, other_attribute, expected_other",
    [
        ("categorical_features", ["a", "id"], "_continuous_features", {"b", "c", "d"}),
        ("continuous_features", ["c", "day"], "_categorical_features", {"a", "b", "d"}),
    ],
)
def test_setter_keeps_its_partial_change_when_the_exclusion_check_raises(
    wide, attribute, value, other_attribute, expected_other
):
    with pytest.raises(ValueError, match="mutually exclusive"):
        setattr(wide, attribute, value)
    assert set(getattr(wide, "_" + attribute)) == set(value)
    assert set(getattr(wide, other_attribute)) == expected_other


def test_restricted_features_of_a_subclass_are_honoured(spark):
    class Restricted(BaseSparkDatasetMixin):
        def get_restricted_features(self):
            return (self._target_name, "p")

    df = spark.createDataFrame([(1, "x", 2.0, 0)], "id long, p string, c double, y int")
    d = Restricted(
        training_data=df,
        feature_names=["id", "p", "c"],
        categorical_features=["p"],
        continuous_features=["c"],
        id_features=["id"],
    )
    assert d.all_feature_names == ("id", "c")
    assert d.feature_names == ("c",)
    assert d.number_of_features == 1
    d.categorical_features = ["p", "c"]  # a restricted name is dropped from the new list
    assert d.categorical_features == ("c",)
    assert d.continuous_features == ("p",)  # restricted but a feature name: stays in the complement
