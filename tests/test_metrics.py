"""Fairness metrics of emberkit.metrics: rates counted by Spark, per protected group."""

from __future__ import annotations

import datetime
import decimal
import inspect
import math
import random
import typing

import numpy as np
import pandas as pd
import pytest
from pyspark.errors import AnalysisException, PySparkTypeError
from pyspark.sql import DataFrame
from pyspark.sql import functions as F
from pyspark.sql import types as T
from sklearn.datasets import load_breast_cancer
from sklearn.metrics import accuracy_score, recall_score
from sklearn.tree import DecisionTreeClassifier
from sparkjobs import count_jobs, sql_conf

import emberkit.metrics as metrics
from emberkit.metrics import (
    spark_accuracy,
    spark_demographic_parity,
    spark_equal_odds_tnr,
    spark_equal_odds_tpr,
    spark_equal_opportunity,
    spark_individual_fairness,
    spark_metric_diff,
    spark_true_neg_rate,
    spark_true_pos_rate,
)
from zentrik.calculation_handlers import calculate, get_calculation, registrations

# (host name, function) in the order the module defines and registers them.
REGISTERED = [
    ("accuracy", spark_accuracy),
    ("true_pos_rate", spark_true_pos_rate),
    ("true_neg_rate", spark_true_neg_rate),
    ("demographic_parity", spark_demographic_parity),
    ("equal_odds_tpr", spark_equal_odds_tpr),
    ("equal_odds_tnr", spark_equal_odds_tnr),
    ("equal_opportunity", spark_equal_opportunity),
    ("individual_fairness", spark_individual_fairness),
    ("metric_diff", spark_metric_diff),
]


def host_metric(name: str):
    """A metric as the host hands it to `spark_metric_diff`: computed through the host's
    dispatch by name, the value returned under the metric's own name."""

    def metric(**kwargs):
        return {name: calculate(name, **kwargs)}

    metric.__name__ = name
    return metric


def jobs_of(spark, call) -> int:
    with count_jobs(spark) as jobs:
        call()
    return jobs.count


# ---- interface ----------------------------------------------------------------------------

P = inspect.Parameter
SparkDataframe = DataFrame


def _params(*spec):
    kinds = {"*": P.VAR_POSITIONAL, "**": P.VAR_KEYWORD}
    out = []
    for item in spec:
        name, annotation = item if isinstance(item, tuple) else (item, P.empty)
        kind = kinds.get(name[:2] if name.startswith("**") else name[:1], P.POSITIONAL_OR_KEYWORD)
        out.append(P(name.lstrip("*"), kind, annotation=annotation))
    return out


SIGNATURES = {
    spark_accuracy: (_params(("pred", str), ("label", str), ("data", SparkDataframe), "**kwargs"), P.empty),
    spark_true_pos_rate: (
        _params(("pred", str), ("label", str), ("positive_outcome_label", str), ("data", SparkDataframe), "**kwargs"),
        P.empty,
    ),
    spark_true_neg_rate: (
        _params(("pred", str), ("label", str), ("negative_outcome_label", str), ("data", SparkDataframe), "**kwargs"),
        P.empty,
    ),
    spark_demographic_parity: (
        _params(("pred", str), ("positive_outcome_label", typing.Any), ("data", SparkDataframe), "**kwargs"),
        P.empty,
    ),
    spark_equal_odds_tpr: (
        _params(
            ("pred", str), ("label", str), ("positive_outcome_label", typing.Any), ("data", SparkDataframe), "**kwargs"
        ),
        P.empty,
    ),
    spark_equal_odds_tnr: (
        _params(
            ("pred", str), ("label", str), ("negative_outcome_label", typing.Any), ("data", SparkDataframe), "**kwargs"
        ),
        P.empty,
    ),
    spark_equal_opportunity: (
        _params(
            ("pred", str), ("label", str), ("positive_outcome_label", typing.Any), ("data", SparkDataframe), "**kwargs"
        ),
        dict,
    ),
    spark_individual_fairness: (_params("data", "pred", "*args", "**kwargs"), P.empty),
    spark_metric_diff: (
        _params(
            ("metric", typing.Callable),
            ("pred", str),
            ("label", str),
            ("protected", str),
            ("data", SparkDataframe),
            ("privileged", str),
            ("unprivileged", str),
            ("positive_outcome_label", str),
            ("negative_outcome_label", str),
            "*args",
            "**kwargs",
        ),
        float,
    ),
}

DOCS = {
    spark_demographic_parity: " Demographic parity = nr of predicted positive labels /\n"
    + " " * 29
    + "nr of predictions\n    ",
    spark_equal_opportunity: " Equal opportunity metric is the same as true_pos_rate\n    ",
    spark_metric_diff: " calculate a metric for the privileged and unprivileged groups.\n"
    "    The function summarizes the difference in metrics between the two groups as\n"
    "    100 * (result_privileged_group - result_unprivileged_group)/\n" + " " * 11 + "result_unprivileged_group\n"
    "    If the metric computed for the unprivileged group is 0, the function\n"
    "    returns the difference as np.nan instead of infinite\n    ",
}


@pytest.mark.parametrize("host_name, fn", REGISTERED, ids=[n for n, _ in REGISTERED])
def test_signature_names_and_docstring(host_name, fn):
    params, returns = SIGNATURES[fn]
    assert inspect.signature(fn) == inspect.Signature(params, return_annotation=returns)
    assert fn.__module__ == "emberkit.metrics"
    assert fn.__name__ == fn.__qualname__ == "spark_" + host_name
    if fn is spark_individual_fairness:
        assert "notebook" in fn.__doc__ and "paper" in fn.__doc__
    else:
        assert fn.__doc__ == DOCS.get(fn)


def test_registered_with_the_host_in_module_order():
    for host_name, fn in REGISTERED:
        # The module binds what the host's decorator returned; the host holds the function.
        assert get_calculation(host_name, DataFrame) is fn.__wrapped__
        assert getattr(metrics, fn.__name__) is fn
    names = [name for name, data_type in registrations() if data_type is DataFrame]
    ours = [name for name in names if name in dict(REGISTERED)]
    assert ours == [name for name, _ in REGISTERED]


# ---- the literal counting form, the yardstick for results and job counts -------------------


def literal_accuracy(pred, label, data, **kwargs):
    return data.filter(F.col(pred) == F.col(label)).count() / data.count()


def _literal_rate(pred, label, outcome, data):
    correct = data.filter((F.col(pred) == F.col(label)) & (F.col(label) == F.lit(outcome))).count()
    all_rows = data.filter(F.col(label) == F.lit(outcome)).count()
    return correct / all_rows if all_rows != 0 else math.nan


def literal_true_pos_rate(pred, label, positive_outcome_label, data, **kwargs):
    return _literal_rate(pred, label, positive_outcome_label, data)


def literal_true_neg_rate(pred, label, negative_outcome_label, data, **kwargs):
    return _literal_rate(pred, label, negative_outcome_label, data)


def literal_demographic_parity(pred, positive_outcome_label, data, **kwargs):
    return data.filter(F.col(pred) == F.lit(positive_outcome_label)).count() / data.count()


LITERAL = {
    spark_accuracy: literal_accuracy,
    spark_true_pos_rate: literal_true_pos_rate,
    spark_true_neg_rate: literal_true_neg_rate,
    spark_demographic_parity: literal_demographic_parity,
}


def same(a, b) -> bool:
    """Equal, NaN included."""
    return a == b or (math.isnan(a) and math.isnan(b))


@pytest.fixture(scope="module")
def nullable_frame(spark):
    """Random labels and predictions of three classes with nulls on both sides."""
    rng = random.Random(11)
    rows = []
    for _ in range(500):
        label = rng.choice([0, 1, 2, None])
        pred = rng.choice([0.0, 1.0, 2.0, None])
        rows.append((label, pred))
    return spark.createDataFrame(rows, "y long, p double")


@pytest.mark.parametrize("fn", list(LITERAL), ids=lambda f: f.__name__)
def test_equals_the_literal_counts_on_nullable_data(spark, nullable_frame, fn, ansi_mode):
    for outcome in (0, 1, 2, 3):  # 3: no row has it
        kwargs = dict(pred="p", label="y", positive_outcome_label=outcome, negative_outcome_label=outcome)
        for data in (nullable_frame, nullable_frame.filter(F.col("y") == 2)):
            assert same(fn(data=data, **kwargs), LITERAL[fn](data=data, **kwargs))


@pytest.fixture(params=[True, False], ids=["aqe", "no-aqe"])
def adaptive(request, spark):
    with sql_conf(spark, {"spark.sql.adaptive.enabled": request.param}):
        yield request.param


@pytest.mark.parametrize("fn", list(LITERAL), ids=lambda f: f.__name__)
def test_one_spark_job_per_metric(spark, nullable_frame, fn, adaptive):
    kwargs = dict(pred="p", label="y", positive_outcome_label=1, negative_outcome_label=0, data=nullable_frame)
    # two counts: one job each, two with adaptive execution
    assert jobs_of(spark, lambda: fn(**kwargs)) == 1 < jobs_of(spark, lambda: LITERAL[fn](**kwargs))


# ---- results on real data against scikit-learn ---------------------------------------------

MISSING_PRED, MISSING_LABEL = -1, -2


@pytest.fixture(scope="module")
def cancer():
    """Breast-cancer rows with a fitted tree's predictions, a size group, and nulls in a
    few predictions and labels."""
    bunch = load_breast_cancer(as_frame=True)
    X, y = bunch.data, bunch.target
    model = DecisionTreeClassifier(max_depth=2, random_state=0).fit(X.iloc[::2], y.iloc[::2])
    frame = pd.DataFrame(
        {
            "label": y.astype("Int64"),
            "pred": pd.Series(model.predict(X), index=X.index).astype("Int64"),
            "size": np.where(X["mean radius"] > X["mean radius"].median(), "large", "small"),
        }
    )
    frame.loc[frame.index % 17 == 3, "pred"] = pd.NA
    frame.loc[frame.index % 23 == 5, "label"] = pd.NA
    return frame


ENCODINGS = {
    # labels as integers and predictions as doubles, the way the predictions calculation
    # gives them without a target column
    "numeric": (int, float, "y long, p double, `size group` string", 1, 0),
    "text": (
        ["malignant", "benign"].__getitem__,
        ["malignant", "benign"].__getitem__,
        "y string, p string, `size group` string",
        "benign",
        "malignant",
    ),  # the codes 1 and 0
}


def spark_frame(spark, cancer, encoding):
    encode_label, encode_pred, schema, positive, negative = ENCODINGS[encoding]
    rows = [
        (None if pd.isna(y) else encode_label(int(y)), None if pd.isna(p) else encode_pred(int(p)), g)
        for y, p, g in cancer[["label", "pred", "size"]].itertuples(index=False)
    ]
    return spark.createDataFrame(rows, schema), positive, negative


def sklearn_metrics(group: pd.DataFrame, positive: int, negative: int) -> dict:
    """scikit-learn's values, a null never matching anything: it counts in a denominator only."""
    y = group["label"].fillna(MISSING_LABEL).astype(int).to_numpy()
    p = group["pred"].fillna(MISSING_PRED).astype(int).to_numpy()
    labelled = group["label"].notna().to_numpy()
    return {
        "accuracy": accuracy_score(y, p),
        "true_pos_rate": recall_score(y[labelled], p[labelled], labels=[positive], average=None)[0],
        "true_neg_rate": recall_score(y[labelled], p[labelled], labels=[negative], average=None)[0],
        "demographic_parity": float(np.mean(p == positive)),
    }


@pytest.mark.parametrize("encoding", list(ENCODINGS))
def test_metrics_per_group_equal_scikit_learn(spark, cancer, encoding, ansi_mode):
    data, positive, negative = spark_frame(spark, cancer, encoding)
    args = dict(pred="p", label="y", positive_outcome_label=positive, negative_outcome_label=negative)
    for group in ("large", "small"):
        expected = sklearn_metrics(cancer[cancer["size"] == group], 1, 0)
        rows = data.filter(F.col("`size group`") == group)
        got = {name: calculate(name, data=rows, **args) for name in expected}
        assert got == expected
        assert spark_equal_odds_tpr(data=rows, **args) == expected["true_pos_rate"]
        assert spark_equal_opportunity(data=rows, **args) == expected["true_pos_rate"]
        assert spark_equal_odds_tnr(data=rows, **args) == expected["true_neg_rate"]


@pytest.mark.parametrize("privileged", ["large", ["large"]], ids=["one-value", "list"])
@pytest.mark.parametrize("name", ["accuracy", "true_pos_rate", "true_neg_rate", "demographic_parity"])
def test_metric_diff_is_the_plain_difference_between_groups(spark, cancer, name, privileged):
    data, positive, negative = spark_frame(spark, cancer, "numeric")
    large = sklearn_metrics(cancer[cancer["size"] == "large"], 1, 0)[name]
    small = sklearn_metrics(cancer[cancer["size"] == "small"], 1, 0)[name]
    got = calculate(
        "metric_diff",
        metric=host_metric(name),
        pred="p",
        label="y",
        protected="size group",
        data=data,
        privileged=privileged,
        unprivileged="small",
        positive_outcome_label=positive,
        negative_outcome_label=negative,
    )
    assert got == large - small


# ---- small cases ------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def four_rows(spark):
    return spark.createDataFrame([(1, 1), (1, 0), (0, 0), (0, 1)], "y int, p int")


@pytest.mark.parametrize(
    "fn, kwargs, expected",
    [
        (spark_accuracy, {}, 0.5),
        (spark_true_pos_rate, {"positive_outcome_label": 1}, 0.5),
        (spark_true_neg_rate, {"negative_outcome_label": 0}, 0.5),
        (spark_true_pos_rate, {"positive_outcome_label": 7}, math.nan),
        (spark_true_neg_rate, {"negative_outcome_label": 7}, math.nan),
        (spark_demographic_parity, {"positive_outcome_label": 1}, 0.5),
        (spark_demographic_parity, {"positive_outcome_label": 7}, 0.0),
        # an outcome of another numeric type than the column compares by value
        (spark_true_pos_rate, {"positive_outcome_label": 1.0}, 0.5),
        (spark_true_pos_rate, {"positive_outcome_label": decimal.Decimal("1.00")}, 0.5),
    ],
    ids=lambda v: getattr(v, "__name__", None),
)
def test_rates_on_four_rows(four_rows, fn, kwargs, expected):
    extra = {"label": "y"} if fn is not spark_demographic_parity else {}
    assert same(fn(pred="p", data=four_rows, **extra, **kwargs), expected)


@pytest.mark.parametrize(
    "rows, expected",
    [
        ([(1, 1), (0, 0), (1, 1), (0, 1)], 0.75),
        ([(1, 1), (0, 0), (1, None), (None, 1)], 0.5),  # nulls count in the denominator only
        ([(None, None), (None, None)], 0.0),
    ],
)
def test_accuracy(spark, rows, expected):
    data = spark.createDataFrame(rows, "y int, p int")
    assert spark_accuracy(pred="p", label="y", data=data) == expected


def test_demographic_parity_ignores_the_label(spark):
    data = spark.createDataFrame([(1, "a"), (1, None), (0, "b"), (0, "c")], "p int, y string")
    assert spark_demographic_parity(pred="p", positive_outcome_label=1, data=data, label="no such column") == 0.5


@pytest.mark.parametrize(
    "fn, kwargs",
    [
        (spark_accuracy, {"label": "y"}),
        (spark_demographic_parity, {"positive_outcome_label": 1}),
    ],
)
def test_no_rows_is_a_division_by_zero(spark, fn, kwargs):
    empty = spark.createDataFrame([], "y int, p int")
    with pytest.raises(ZeroDivisionError):
        fn(pred="p", data=empty, **kwargs)


@pytest.mark.parametrize(
    "fn, rate_name, outcome",
    [
        (spark_equal_odds_tpr, "spark_true_pos_rate", "positive_outcome_label"),
        (spark_equal_opportunity, "spark_true_pos_rate", "positive_outcome_label"),
        (spark_equal_odds_tnr, "spark_true_neg_rate", "negative_outcome_label"),
    ],
)
def test_equal_odds_and_opportunity_call_the_rate_with_four_keywords(monkeypatch, fn, rate_name, outcome):
    calls = []

    def recorder(*args, **kwargs):
        calls.append((args, kwargs))
        return 0.25

    monkeypatch.setattr(metrics, rate_name, recorder)
    result = fn(pred="p", label="y", data="frame", protected="g", privileged="a", **{outcome: 1})
    assert result == 0.25
    assert calls == [((), {"pred": "p", "label": "y", outcome: 1, "data": "frame"})]


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((None, None), {}),
        (("frame", "p", 1), {"anything": 2}),
        ((), {"data": None, "pred": "p", "label": "y"}),
    ],
)
def test_individual_fairness_is_not_implemented(args, kwargs):
    with pytest.raises(NotImplementedError) as raised:
        spark_individual_fairness(*args, **kwargs)
    assert raised.value.args == ("Individual fairness not implemented for spark datasets.",)


# ---- metric_diff ----------------------------------------------------------------------------


@pytest.fixture(scope="module")
def groups(spark):
    """Accuracy 0.8 for group "a", 0.5 for "b", 0 for "c" and 1.0 for "d"; group "e"
    has no positive label."""
    rows = [("a", 1, 1)] * 4 + [("a", 1, 0)] + [("b", 1, 1), ("b", 0, 1)] + [("c", 0, 1)] + [("d", 1, 1)]
    rows += [("e", 0, 0)]
    return spark.createDataFrame(rows, "`g.1` string, y int, p int")


def diff(data, metric, privileged, unprivileged, **extra):
    return spark_metric_diff(
        metric=metric,
        pred="p",
        label="y",
        protected="g.1",
        data=data,
        privileged=privileged,
        unprivileged=unprivileged,
        positive_outcome_label=1,
        negative_outcome_label=0,
        **extra,
    )


@pytest.mark.parametrize(
    "metric, privileged, unprivileged, expected",
    [
        ("accuracy", "a", "b", 0.8 - 0.5),
        ("accuracy", "b", "a", 0.5 - 0.8),
        ("accuracy", ["a", "d"], "b", 5 / 6 - 0.5),  # any of several privileged values
        ("accuracy", "a", ["b", "c"], 0.8 - 1 / 3),
        ("accuracy", "a", "c", math.nan),  # unprivileged result 0
        ("true_pos_rate", "a", "e", math.nan),  # unprivileged result NaN
        ("true_pos_rate", "e", "a", math.nan),  # privileged NaN stays NaN
    ],
)
def test_metric_diff_cases(groups, metric, privileged, unprivileged, expected):
    got = diff(groups, host_metric(metric), privileged, unprivileged)
    assert same(got, expected) or got == pytest.approx(expected, abs=1e-15)


def test_metric_diff_passes_five_keywords_and_reads_the_entry_of_the_metric_name(groups):
    calls = []

    def seen(**kwargs):
        calls.append(kwargs)
        return {"seen": 0.5 if len(calls) == 1 else 0.25, "other": 100}

    assert diff(groups, seen, "a", "b", extra_argument=1) == 0.25
    assert [sorted(c) for c in calls] == [
        ["data", "label", "negative_outcome_label", "positive_outcome_label", "pred"]
    ] * 2
    assert [c["data"].count() for c in calls] == [5, 2]


def test_metric_diff_of_the_counterfactual_metric_touches_nothing(spark):
    def individual_fairness_cf(**kwargs):
        raise AssertionError("must not be called")

    with count_jobs(spark) as jobs:
        got = spark_metric_diff(
            metric=individual_fairness_cf,
            pred=None,
            label=None,
            protected=None,
            data=None,
            privileged=None,
            unprivileged=None,
            positive_outcome_label=None,
            negative_outcome_label=None,
        )
    assert math.isnan(got)
    assert jobs.count == 0


@pytest.mark.parametrize(
    "metric, unprivileged, error",
    [
        (host_metric("accuracy"), "no such group", ZeroDivisionError),
        (lambda **kwargs: {"something else": 1.0}, "b", KeyError),
    ],
)
def test_metric_diff_lets_metric_errors_through(groups, metric, unprivileged, error):
    with pytest.raises(error):
        diff(groups, metric, "a", unprivileged)


def test_metric_diff_costs_the_jobs_of_its_two_metric_calls(spark, groups, adaptive):
    assert jobs_of(spark, lambda: diff(groups, host_metric("true_pos_rate"), "a", "b")) == 2


# ---- bad input ------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def typed(spark):
    """One column of each kind a label can have."""
    schema = T.StructType(
        [
            T.StructField("i", T.IntegerType()),
            T.StructField("d", T.DoubleType()),
            T.StructField("m", T.DecimalType(5, 2)),
            T.StructField("s", T.StringType()),
            T.StructField("w", T.StringType()),
            T.StructField("b", T.BooleanType()),
            T.StructField("t", T.DateType()),
        ]
    )
    rows = [
        (1, 1.0, decimal.Decimal(1), "1", "yes", True, datetime.date(2020, 1, 1)),
        (0, 1.5, decimal.Decimal(0), "1.5", "no", False, datetime.date(2021, 1, 1)),
        (2, 0.0, decimal.Decimal(2), "01", "yes", True, datetime.date(2020, 1, 1)),
    ]
    return spark.createDataFrame(rows, schema)


# Every pair here makes Spark cast one side, and gives a count from other rows than the
# ones holding the value in one ANSI mode or the other (e.g. "1.5" == 1, "yes" == True).
MISMATCHED = [
    ("i", "1"),
    ("i", "yes"),
    ("i", True),
    ("d", "1"),
    ("m", "1"),
    ("s", 1),
    ("s", 1.5),
    ("s", True),
    ("w", True),
    ("b", "yes"),
    ("b", 1),
    ("t", "2020-01-01"),
    ("t", 1),
]


@pytest.mark.parametrize("column, value", MISMATCHED)
def test_label_value_of_another_kind_is_refused_before_any_job(spark, typed, ansi_mode, column, value):
    calls = [
        lambda: spark_true_pos_rate(pred=column, label=column, positive_outcome_label=value, data=typed),
        lambda: spark_true_neg_rate(pred=column, label=column, negative_outcome_label=value, data=typed),
        lambda: spark_demographic_parity(pred=column, positive_outcome_label=value, data=typed),
    ]
    for call in calls:
        with count_jobs(spark) as jobs:
            with pytest.raises(PySparkTypeError) as raised:
                call()
        assert raised.value.getCondition() == "NOT_SAME_TYPE"
        assert jobs.count == 0


@pytest.mark.parametrize(
    "protected, privileged, unprivileged",
    [
        ("w", True, "no"),  # "yes" and "true" would both be True with ANSI on
        ("b", "yes", False),
        ("i", "1", 0),
        ("i", [1, "yes"], 0),  # one value of a list is enough
        ("s", "1", {1}),
    ],
)
def test_group_value_of_another_kind_is_refused_before_any_job(
    spark, typed, ansi_mode, protected, privileged, unprivileged
):
    def metric(**kwargs):
        raise AssertionError("must not be called")

    with count_jobs(spark) as jobs:
        with pytest.raises(PySparkTypeError) as raised:
            spark_metric_diff(
                metric=metric,
                pred="i",
                label="i",
                protected=protected,
                data=typed,
                privileged=privileged,
                unprivileged=unprivileged,
                positive_outcome_label=1,
                negative_outcome_label=0,
            )
    assert raised.value.getCondition() == "NOT_SAME_TYPE"
    assert jobs.count == 0


@pytest.mark.parametrize("pred, label", [("s", "i"), ("w", "b"), ("i", "t")])
def test_prediction_and_label_of_other_kinds_are_refused(spark, typed, ansi_mode, pred, label):
    for fn, extra in [(spark_accuracy, {}), (spark_true_pos_rate, {"positive_outcome_label": None})]:
        with count_jobs(spark) as jobs:
            with pytest.raises(PySparkTypeError):
                fn(pred=pred, label=label, data=typed, **extra)
        assert jobs.count == 0


@pytest.mark.parametrize(
    "column, value, expected",
    [
        ("i", 1, 1 / 3),
        ("i", 1.0, 1 / 3),
        ("d", 1, 1 / 3),
        ("m", 1, 1 / 3),
        ("s", "1", 1 / 3),
        ("w", "yes", 2 / 3),
        ("b", True, 2 / 3),
        ("t", datetime.date(2020, 1, 1), 2 / 3),
        ("i", None, 0.0),  # a null outcome matches no row
    ],
)
def test_label_values_of_the_column_kind_count_by_value(typed, ansi_mode, column, value, expected):
    assert spark_demographic_parity(pred=column, positive_outcome_label=value, data=typed) == expected


@pytest.mark.parametrize(
    "fn, kwargs",
    [
        (spark_accuracy, {"pred": "p", "label": "nope"}),
        (spark_true_pos_rate, {"pred": "nope", "label": "y", "positive_outcome_label": 1}),
        (spark_demographic_parity, {"pred": "nope", "positive_outcome_label": 1}),
    ],
)
def test_missing_column_raises_before_any_job(spark, four_rows, fn, kwargs):
    with count_jobs(spark) as jobs:
        with pytest.raises(AnalysisException):
            fn(data=four_rows, **kwargs)
    assert jobs.count == 0


@pytest.mark.parametrize("pred, label", [("pred.x", "label y"), ("p`q", "100%"), ("ünï", "a.b.c")])
def test_odd_column_names(spark, pred, label):
    data = spark.createDataFrame([(1, 1), (0, 1), (1, 0), (1, 1)], [label, pred])
    assert spark_accuracy(pred=pred, label=label, data=data) == 0.5
    assert spark_true_pos_rate(pred=pred, label=label, positive_outcome_label=1, data=data) == 2 / 3
    assert spark_demographic_parity(pred=pred, positive_outcome_label=1, data=data) == 0.75


@pytest.mark.parametrize("fn", [spark_accuracy, spark_true_pos_rate, spark_metric_diff])
def test_missing_argument_is_a_type_error(fn, four_rows):
    with pytest.raises(TypeError, match="missing"):
        fn(pred="p", data=four_rows)
