"""SparkPrecalculatedModel: predictions already held in a Spark DataFrame."""

from __future__ import annotations

import inspect
from typing import Optional

import pandas as pd
import pytest
from pyspark.errors import AnalysisException
from pyspark.sql import DataFrame
from sparkjobs import count_jobs

from emberkit.model import SparkPrecalculatedModel
from zentrik.model import BaseModel


@pytest.fixture
def predictions(spark):
    # (k, "v.w") identify a row; (3, "z") has two different predictions; (1, "x") is listed twice.
    rows = [(1, "x", 0.1), (1, "x", 0.1), (2, "y", 0.2), (3, "z", 0.3), (3, "z", 0.4), (None, "n", 0.9)]
    return spark.createDataFrame(rows, "k int, `v.w` string, `p re``d` double")


def test_class_shape():
    assert SparkPrecalculatedModel.__bases__ == (BaseModel,)
    assert SparkPrecalculatedModel.__doc__ is None
    assert SparkPrecalculatedModel.NAME == "SparkPrecalculated"
    assert [n for n in vars(SparkPrecalculatedModel) if not n.startswith("_") or n == "__init__"] == [
        "NAME",
        "__init__",
        "fit",
        "predict",
    ]
    init = inspect.signature(SparkPrecalculatedModel.__init__)
    assert str(init) == (
        "(self, features: pyspark.sql.dataframe.DataFrame, prediction_label: str,"
        " model_label: Optional[str] = None) -> None"
    )
    assert init.parameters["model_label"].annotation == Optional[str]
    assert str(inspect.signature(SparkPrecalculatedModel.fit)) == "(self, x, y)"
    assert str(inspect.signature(SparkPrecalculatedModel.predict)) == "(self, x: pyspark.sql.dataframe.DataFrame)"
    assert SparkPrecalculatedModel.predict.__qualname__ == "SparkPrecalculatedModel.predict"


def test_construction_sets_attributes_in_order(predictions):
    model = SparkPrecalculatedModel(predictions, "p re`d", model_label="mine")
    assert list(vars(model)) == ["features", "prediction_label", "model_fitted", "model_label"]
    assert model.features is predictions
    assert model.prediction_label == "p re`d"
    assert model.model_fitted is model
    assert model.model_label == "mine"
    assert isinstance(model, BaseModel)


def test_generated_labels_are_unique_and_use_the_class_name(predictions):
    first = SparkPrecalculatedModel(predictions, "p re`d")
    second = SparkPrecalculatedModel(predictions, "p re`d", None)
    for model in (first, second):
        prefix, _, rest = model.model_label.partition("_")
        assert prefix == "SparkPrecalculated" and len(rest) == 36
    assert first.model_label != second.model_label

    class Renamed(SparkPrecalculatedModel):
        NAME = "Renamed"

    assert Renamed(predictions, "p re`d").model_label.startswith("Renamed_")


def test_fit_does_nothing(predictions):
    model = SparkPrecalculatedModel(predictions, "p re`d", "m")
    before = dict(vars(model))
    assert model.fit(1, y=None) is None
    assert vars(model) == before


def test_predict_joins_on_shared_columns(spark, predictions):
    model = SparkPrecalculatedModel(predictions, "p re`d", "m")
    x = spark.createDataFrame(
        [("a", 1, "x"), ("b", 3, "z"), ("c", 4, "q"), ("d", None, "n")], "id string, k int, `v.w` string"
    )
    with count_jobs(spark) as jobs:
        result = model.predict(x)
    assert jobs.count == 0  # lazy
    assert isinstance(result, DataFrame)
    assert result.columns == ["id", "k", "v.w", "p re`d"]
    rows = sorted(result.collect(), key=lambda r: (r[0], r[3] or 0))
    assert [tuple(r) for r in rows] == [
        ("a", 1, "x", 0.1),  # exact duplicates of a prediction row do not multiply rows
        ("b", 3, "z", 0.3),  # two different predictions: the row appears twice
        ("b", 3, "z", 0.4),
        ("c", 4, "q", None),  # no match: kept, own values, null prediction
        ("d", None, "n", None),  # a null key never matches
    ]


def test_predict_when_x_already_has_the_prediction_column(spark, predictions):
    model = SparkPrecalculatedModel(predictions, "p re`d", "m")
    x = spark.createDataFrame([(2, "y", 0.2), (2, "y", 0.5)], "k int, `v.w` string, `p re``d` double")
    result = model.predict(x)
    assert result.columns == ["k", "v.w", "p re`d", "p re`d"]
    assert sorted(tuple(r) for r in result.collect()) == [(2, "y", 0.2, 0.2), (2, "y", 0.5, 0.5)]


@pytest.mark.parametrize("x", [pd.DataFrame({"k": [1]}), [1, 2], None], ids=["pandas", "list", "none"])
def test_predict_rejects_anything_but_a_spark_dataframe(predictions, x):
    with pytest.raises(ValueError) as error:
        SparkPrecalculatedModel(predictions, "p re`d", "m").predict(x)
    assert str(error.value) == "SparkPrecalculated can only predict on a spark dataframe"


def test_predict_error_names_the_subclass(predictions):
    class Other(SparkPrecalculatedModel):
        NAME = "Other"

    with pytest.raises(ValueError, match="^Other can only predict on a spark dataframe$"):
        Other(predictions, "p re`d").predict(pd.DataFrame())


def test_predict_with_unknown_prediction_column_fails_in_spark(spark, predictions):
    x = spark.createDataFrame([(1,)], "k int")
    with pytest.raises(AnalysisException):
        SparkPrecalculatedModel(predictions, "missing", "m").predict(x)
