"""Spark column utilities of emberkit.utils: content hash, numeric histogram, column guess."""

from __future__ import annotations

import datetime
import decimal
import gc
import os
import random
import typing
import weakref
from typing import Iterator, Tuple

import numpy as np
import pandas as pd
import pytest
from pyspark.sql import DataFrame, SparkSession
from pyspark.sql import functions as F
from pyspark.sql import types as T
from pyspark.util import PythonEvalType
from sklearn.linear_model import LinearRegression
from sklearn.tree import DecisionTreeClassifier
from sparkjobs import count_jobs

import emberkit.utils as utils_module
from emberkit.model import SparkPrecalculatedModel
from emberkit.utils import computeNumericHistogram, guess_cont_cat_col, hash_df, predictions_from_sklearn
from zentrik.calculation_handlers import get_calculation, registrations

ODD_NAMES = ["a.b", "c`d", "e e", "100%", "ünï"]
MASK64 = (1 << 64) - 1


def qcol(name: str):
    """The column called exactly `name` (df[name] rejects names with a backtick)."""
    return F.col("`" + name.replace("`", "``") + "`")


def _wrap_signed(value: int) -> int:
    value &= MASK64
    return value - (1 << 64) if value >= 1 << 63 else value


def reference_hash(df) -> int:
    """Sum of the per-row xxhash64 values, wrapped to signed 64 bits, computed in Python."""
    hashes = [r[0] for r in df.select(F.xxhash64(*[qcol(c) for c in df.columns])).collect()]
    return _wrap_signed(sum(hashes)) if hashes else 0


def one_aggregation_jobs(spark: SparkSession, df) -> int:
    """Jobs that one global aggregation of `df` costs, the yardstick for job counts."""
    with count_jobs(spark) as jobs:
        df.agg(F.count(F.lit(1))).first()
    return jobs.count


@pytest.fixture
def mixed_df(spark: SparkSession):
    rows = [
        (i, None if i % 7 == 0 else f"s{i}", i * 0.25 if i % 5 else None, float("nan") if i == 3 else -i * 1.0)
        for i in range(200)
    ]
    schema = T.StructType(
        [T.StructField(n, t) for n, t in zip(ODD_NAMES, [T.LongType(), T.StringType(), T.DoubleType(), T.DoubleType()])]
    )
    return spark.createDataFrame(rows, schema)


# ---- hash_df ------------------------------------------------------------------------


def test_hash_df_matches_row_hash_sum_in_both_ansi_modes(spark, mixed_df, ansi_mode):
    assert hash_df(mixed_df) == reference_hash(mixed_df)


def test_hash_df_ignores_row_order_and_partitioning(spark, mixed_df):
    expected = hash_df(mixed_df)
    shuffled = mixed_df.orderBy(F.rand(seed=7)).repartition(5)
    assert hash_df(shuffled) == expected
    assert hash_df(mixed_df.coalesce(1)) == expected
    # but it depends on the column order and on every value
    assert hash_df(mixed_df.select(*[qcol(c) for c in reversed(mixed_df.columns)])) != expected
    # (withColumn cannot be used here: it rejects frames with a backtick in a column name)
    first = qcol("a.b")
    changed = mixed_df.select(F.when(first == 5, 6).otherwise(first).alias("a.b"), *map(qcol, mixed_df.columns[1:]))
    assert hash_df(changed) != expected


@pytest.mark.parametrize("sign", [1, -1], ids=["past-2**63", "below--2**63"])
def test_hash_df_wraps_overflowing_sums(spark, ansi_mode, sign):
    # Rows whose hashes all lie beyond +-2**62: eight of them overflow a signed 64-bit sum.
    h = F.xxhash64("id")
    picked = spark.range(0, 2000).filter((h * F.lit(sign)) > F.lit(1 << 62)).limit(8).localCheckpoint()
    hashes = [r[0] for r in picked.select(F.xxhash64("id")).collect()]
    assert len(hashes) == 8
    assert abs(sum(hashes)) >= 1 << 63  # the data really overflows
    result = hash_df(picked)
    assert result == _wrap_signed(sum(hashes))
    assert -(1 << 63) <= result < 1 << 63


def test_hash_df_costs_one_pass_over_the_rows(spark, mixed_df):
    with count_jobs(spark) as jobs:
        hash_df(mixed_df)
    assert jobs.count == 1 < one_aggregation_jobs(spark, mixed_df)


@pytest.mark.parametrize(
    "make", [lambda s: s.range(0), lambda s: s.range(10).filter("id < 0")], ids=["empty", "filtered"]
)
def test_hash_df_of_empty_frame_is_zero(spark, ansi_mode, make):
    df = make(spark)
    with count_jobs(spark) as jobs:
        result = hash_df(df)
    assert result == 0 and type(result) is int
    assert jobs.count == 1


# ---- computeNumericHistogram ---------------------------------------------------------


def _frame(spark, name, dtype, values):
    return spark.createDataFrame([(v,) for v in values], T.StructType([T.StructField(name, dtype)]))


def assert_matches_numpy(result, values, bins):
    edges, counts = result
    finite = np.array([v for v in values if v is not None and v == v], dtype=float)
    np_counts, np_edges = np.histogram(finite, bins=bins)
    assert counts == np_counts.tolist()
    assert all(type(c) is int for c in counts)
    assert len(edges) == bins + 1 and edges[0] == finite.min()
    np.testing.assert_allclose(np.array(edges, dtype=float), np_edges, rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("name", ["plain", *ODD_NAMES, "`", "x``y", "a.b.c d%s"])
def test_histogram_matches_numpy_with_odd_names(spark, ansi_mode, name):
    rnd = random.Random(name)
    values = [rnd.gauss(0, 10) for _ in range(500)] + [None] * 7
    top = max(v for v in values if v is not None)
    values += [top] * 3  # rows holding exactly the maximum
    rnd.shuffle(values)
    for bins in (1, 3, 10, 37):
        result = computeNumericHistogram(_frame(spark, name, T.DoubleType(), values), name, bins)
        assert_matches_numpy(result, values, bins)


def literal_histogram(df, value_col, bins):
    """The plain form of the histogram: separate extremes, bucket table join, sort."""
    c = qcol(value_col)
    min_val = df.select(F.min(c)).first()[0]
    max_val = df.select(F.max(c)).first()[0]
    step = (max_val - min_val) / bins
    buckets = df.sparkSession.sql(f"select id+1 as bucket from range({bins + 1})")
    quoted = "`" + value_col.replace("`", "``") + "`"
    rows = (
        df.selectExpr(f"width_bucket({quoted}, {min_val}, {max_val}, {bins}) as bucket")
        .groupBy("bucket")
        .count()
        .join(buckets, "bucket", "right_outer")
        .selectExpr("bucket", f"{min_val} + (bucket - 0.5) * {step} as value", "nvl(count, 0) as count")
        .orderBy("bucket")
        .collect()
    )
    values = [count for _, _, count in rows]
    if values[-1] != 0:
        values[-2] += values[-1]
    return [min_val + i * step for i in range(bins + 1)], values[:-1]


@pytest.mark.parametrize("seed", range(3))
def test_histogram_equals_the_plain_form(spark, seed):
    rnd = random.Random(seed)
    n = rnd.randint(2, 400)
    doubles = [rnd.choice([None, rnd.uniform(-5, 5), rnd.randint(-3, 3) * 0.1]) for _ in range(n)] + [0.5, -0.5]
    ints = [rnd.choice([None, rnd.randint(-50, 50)]) for _ in range(n)] + [7, -7]
    df = spark.createDataFrame(list(zip(doubles, ints)), "`d v` double, `i.v` long")
    for name in ("d v", "i.v"):
        for bins in (1, rnd.randint(2, 60)):
            assert computeNumericHistogram(df, name, bins) == literal_histogram(df, name, bins)


HISTOGRAM_TYPES = [
    ("int-on-edges", T.IntegerType(), list(range(101)) + [100, 0, None], 10),
    ("long-large", T.LongType(), [-(1 << 62), 5, 1 << 40, (1 << 62), None], 4),
    ("byte", T.ByteType(), [-128, 0, 1, 127, 127], 5),
    ("float", T.FloatType(), [0.5, 1.5, 2.25, 3.75, float("nan")], 3),
    ("tiny-doubles", T.DoubleType(), [1e-300, 2e-300, 3.5e-300, 1e-299], 4),
    ("huge-doubles", T.DoubleType(), [-1e300, 1e299, 1e300], 2),
]


@pytest.mark.parametrize("dtype,values,bins", [c[1:] for c in HISTOGRAM_TYPES], ids=[c[0] for c in HISTOGRAM_TYPES])
def test_histogram_matches_numpy_per_type(spark, ansi_mode, dtype, values, bins):
    result = computeNumericHistogram(_frame(spark, "v", dtype, values), "v", bins)
    assert_matches_numpy(result, values, bins)


def test_histogram_of_decimal_column(spark):
    values = [decimal.Decimal(x) for x in ("0.00", "0.50", "1.00", "2.50", "4.00")]
    edges, counts = computeNumericHistogram(_frame(spark, "d", T.DecimalType(5, 2), values), "d", 4)
    assert counts == [2, 1, 1, 1]
    assert [float(e) for e in edges] == [0.0, 1.0, 2.0, 3.0, 4.0]


def test_histogram_leaves_nan_out(spark, ansi_mode):
    # Spark's own max would be NaN; NaN rows count nowhere, like nulls.
    values = [1.0, float("nan"), 2.0, 3.0, float("nan"), None, 3.0]
    edges, counts = computeNumericHistogram(_frame(spark, "v", T.DoubleType(), values), "v", 2)
    assert edges == [1.0, 2.0, 3.0]
    assert counts == [1, 3]


@pytest.mark.parametrize("bins", [1, 4])
def test_histogram_of_one_distinct_value_counts_all_rows_in_last_bucket(spark, ansi_mode, bins):
    values = [2.5, 2.5, None, float("nan"), 2.5]
    edges, counts = computeNumericHistogram(_frame(spark, "v", T.DoubleType(), values), "v", bins)
    assert edges == [2.5] * (bins + 1)
    assert counts == [0] * (bins - 1) + [3]


@pytest.mark.parametrize(
    "values,bins,error",
    [
        ([1.0, 2.0], 0, ZeroDivisionError),
        ([], 3, TypeError),
        ([None, None], 3, TypeError),
        ([float("nan")], 3, TypeError),
        ([1.0, 2.0], -2, ValueError),
    ],
    ids=["no-buckets", "empty", "only-nulls", "only-nan", "negative-buckets"],
)
def test_histogram_errors(spark, values, bins, error):
    with pytest.raises(error):
        computeNumericHistogram(_frame(spark, "v", T.DoubleType(), values), "v", bins)


@pytest.mark.parametrize(
    "values,message",
    [
        ([], "column 'v' has no values"),
        ([None, None], "column 'v' has no values"),
        ([float("nan")], "column 'v' has no values"),
    ],
    ids=["empty", "only-nulls", "only-nan"],
)
def test_histogram_without_values_names_the_column(spark, values, message):
    with pytest.raises(TypeError, match=message):
        computeNumericHistogram(_frame(spark, "v", T.DoubleType(), values), "v", 3)


@pytest.mark.parametrize(
    "bins,error,message",
    [
        (10**12, ValueError, "bins must be at most 10000000"),
        (2**31, ValueError, "bins must be at most"),
        (2**64, ValueError, "bins must be at most"),
        (0, ZeroDivisionError, "bins must be at least 1"),
        (-2, ValueError, "bins must not be negative"),
        (-(2**64), ValueError, "bins must not be negative"),
        (2.5, TypeError, "integer"),
    ],
)
def test_bins_are_checked_before_any_job(spark, bins, error, message):
    df = _frame(spark, "v", T.DoubleType(), [1.0, 1.0, 2.0])
    with count_jobs(spark) as jobs, pytest.raises(error, match=message):
        computeNumericHistogram(df, "v", bins)
    assert jobs.count == 0


def test_histogram_of_the_largest_bin_count(spark):
    # one value: the counts are built in the driver, bins of them
    edges, counts = computeNumericHistogram(_frame(spark, "v", T.LongType(), [4, 4]), "v", 10_000_000)
    assert (len(edges), len(counts), counts[-1], sum(counts)) == (10_000_001, 10_000_000, 2, 2)


@pytest.mark.parametrize(
    "sql,column,error,message",
    [
        # an infinite extreme once became the SQL word `inf`, which resolved to the column named inf
        (
            "select cast(id as double) as inf, case when id = 3 then cast('Infinity' as double) else id end as v "
            "from range(6)",
            "v",
            ValueError,
            "column 'v' holds infinite values",
        ),
        (
            "select case when id = 0 then cast('-Infinity' as double) else id end as v from range(6)",
            "v",
            ValueError,
            "column 'v' holds infinite values",
        ),
        (
            "select case when id = 0 then -1.7e308D else 1.7e308D end as v from range(4)",
            "v",
            ValueError,
            "too wide for equal-width buckets",
        ),
        (
            "select date_add(date'2020-01-01', cast(id as int)) as d from range(5)",
            "d",
            TypeError,
            "needs a numeric column; column 'd' has type DateType",
        ),
        (
            "select timestamp_seconds(id) as `t s` from range(5)",
            "t s",
            TypeError,
            "needs a numeric column; column 't s' has type TimestampType",
        ),
        ("select id % 2 = 0 as b from range(5)", "b", TypeError, "column 'b' has type BooleanType"),
        ("select map('k', id) as `my map` from range(3)", "my map", TypeError, "column 'my map' has type MapType"),
    ],
    ids=["inf-beside-a-column-named-inf", "minus-inf", "too-wide", "date", "timestamp", "boolean", "map"],
)
def test_histogram_refuses_values_it_cannot_bucket(spark, ansi_mode, sql, column, error, message):
    with pytest.raises(error, match=message):
        computeNumericHistogram(spark.sql(sql), column, 4)


@pytest.mark.parametrize(
    "dtype,values,bins,expected",
    [
        (T.DecimalType(38, 0), [decimal.Decimal(-(10**37)), decimal.Decimal(0), decimal.Decimal(10**37)], 2, [1, 2]),
        (
            T.DecimalType(38, 18),
            [decimal.Decimal("0.000000000000000001"), decimal.Decimal("0.5"), decimal.Decimal("1")],
            4,
            [1, 0, 1, 1],
        ),
        (T.LongType(), [-(2**63), 0, 2**63 - 1], 2, [1, 2]),
        (T.FloatType(), [0.1, 0.2, 0.30000001], 2, [2, 1]),
    ],
    ids=["decimal-38-digits", "decimal-18-places", "long-extremes", "float"],
)
def test_histogram_extremes_pass_as_typed_values(spark, ansi_mode, dtype, values, bins, expected):
    edges, counts = computeNumericHistogram(_frame(spark, "v", dtype, values), "v", bins)
    assert counts == expected
    assert (edges[0], edges[-1]) == (min(edges), max(edges))


def test_histogram_rejects_buckets_that_contradict_its_extremes(spark, tmp_path):
    # A frame whose values drop by 100 each time they are computed: the bucket query sees
    # values below the minimum that the first query found.
    seen = str(tmp_path)

    def drifting(i):
        marker = os.path.join(seen, str(i))
        times = len(open(marker).read()) if os.path.exists(marker) else 0
        with open(marker, "a") as f:
            f.write("x")
        return float(i - 100 * times)

    udf = F.udf(drifting, T.DoubleType()).asNondeterministic()
    df = spark.range(10).select(udf("id").alias("v"))
    with pytest.raises(RuntimeError, match=r"inconsistent result: histogram bucket - 1 is -1"):
        computeNumericHistogram(df, "v", 3)


@pytest.mark.parametrize(
    "sql,message",
    [
        ("select map('k', id) as `my map` from range(3)", r'"xxhash64\(my map\)"'),
        ("select 1 as x, map('k', id) as `a.b` from range(3)", r'"xxhash64\(x, a\.b\)"'),
        ("select 1 as x, map('k', id) as x from range(3)", r'"xxhash64\(x \(column 0\), x \(column 1\)\)"'),
    ],
    ids=["map", "map-beside-other-columns", "repeated-names"],
)
def test_hash_errors_name_the_users_columns(spark, sql, message):
    with pytest.raises(Exception, match=message):
        hash_df(spark.sql(sql))


def test_guess_on_an_empty_frame_names_the_column(spark):
    with pytest.raises(ZeroDivisionError, match="the frame has no rows, so column 'n' has no ratio"):
        guess_cont_cat_col(spark.sql("select 'a' as s, 1 as n from range(0)"))


def test_histogram_costs_two_aggregations(spark):
    df = spark.range(1000).select((F.col("id") % 97).alias("v"))
    with count_jobs(spark) as baseline:
        df.agg(F.min("v")).first()
        df.groupBy("v").count().collect()
    with count_jobs(spark) as jobs:
        computeNumericHistogram(df, "v", 10)
    assert jobs.count == baseline.count
    # a constant column needs no bucket query
    with count_jobs(spark) as constant:
        computeNumericHistogram(df.select(F.lit(1).alias("v")), "v", 10)
    assert constant.count == one_aggregation_jobs(spark, df)


# ---- guess_cont_cat_col -----------------------------------------------------------------


def _one_column(spark, dtype, values):
    return spark.createDataFrame([(v,) for v in values], T.StructType([T.StructField("x", dtype)]))


GUESS_CASES = [
    # (id, type, values, categorical?)
    ("int-1-in-1000", T.IntegerType(), [1] * 1000, False),
    ("int-1-in-1001", T.IntegerType(), [1] * 1001, True),
    ("long-2-in-2001", T.LongType(), [1, 2] * 1000 + [1], True),
    ("byte-1-in-1001", T.ByteType(), [3] * 1001, True),
    ("short-many", T.ShortType(), list(range(1001)), False),
    ("decimal-1-in-1001", T.DecimalType(10, 2), [decimal.Decimal("1.50")] * 1001, True),
    # a null is one more distinct value: 2/1001 is not below 0.001
    ("int-null-is-a-value", T.IntegerType(), [1] * 1000 + [None], False),
    ("double-constant", T.DoubleType(), [1.0] * 2000, False),
    ("float-constant", T.FloatType(), [1.0] * 2000, False),
    ("string-many", T.StringType(), [str(i) for i in range(2000)], True),
    ("bool", T.BooleanType(), [True, False] * 10, True),
    ("date", T.DateType(), [datetime.date(2020, 1, 1 + i % 28) for i in range(50)], True),
    ("timestamp", T.TimestampType(), [datetime.datetime(2020, 1, 1, i % 24) for i in range(50)], True),
]


@pytest.mark.parametrize("dtype,values,categorical", [c[1:] for c in GUESS_CASES], ids=[c[0] for c in GUESS_CASES])
def test_guess_cont_cat_col_single_column(spark, dtype, values, categorical):
    df = _one_column(spark, dtype, values)
    assert guess_cont_cat_col(df) == ((["x"], []) if categorical else ([], ["x"]))


def literal_guess(data):
    """The plain form of the guess: one distinct count job per integral or decimal column."""
    numeric = ["byte", "short", "integer", "long", "float", "double", "decimal"]
    cat_col = []
    data_len = data.count()
    for field in data.schema.fields:
        type_name = field.dataType.typeName()
        if type_name not in numeric:
            cat_col.append(field.name)
        elif type_name not in ("float", "double"):
            if data.select(qcol(field.name)).distinct().count() / data_len < 0.001:
                cat_col.append(field.name)
    return sorted(set(cat_col)), sorted(set(data.columns) - set(cat_col))


def test_guess_cont_cat_col_equals_the_plain_form(spark):
    # distinct counts on both sides of the 0.001 threshold, with and without nulls
    n = 2000
    columns = {
        "one": [1] * n,
        "one+null": [1] * (n - 1) + [None],
        "two": [1, 2] * (n // 2),
        "three": [1, 2, 3] * (n // 3) + [1] * (n % 3),
        "null-only": [None] * n,
        "many": list(range(n)),
    }
    rows = [(*r, None) for r in zip(*columns.values())]
    df = spark.createDataFrame(rows, ", ".join(f"`{c}` long" for c in columns) + ", `x.y` decimal(5,1)")
    df = df.withColumn("x.y", F.lit(decimal.Decimal("1.5")).cast("decimal(5,1)"))
    expected = literal_guess(df)
    assert expected == (["null-only", "one", "x.y"], ["many", "one+null", "three", "two"])
    assert guess_cont_cat_col(df) == expected


def test_guess_cont_cat_col_sorts_odd_names_in_one_aggregation(spark, ansi_mode):
    n = 1001
    rows = [(1, i, f"s{i}", i * 0.5, 7, decimal.Decimal(i)) for i in range(n)]
    names = ["z.int", "a`many", "m m", "b%dbl", "ünï", "dec"]
    df = spark.createDataFrame(rows, names)
    with count_jobs(spark) as jobs:
        result = guess_cont_cat_col(df)
    assert result == (sorted(["z.int", "m m", "ünï"]), sorted(["a`many", "b%dbl", "dec"]))
    # four integral/decimal columns, one job for all their distinct counts
    with count_jobs(spark) as one_distinct:
        df.agg(F.count_distinct(qcol("a`many"))).first()
    assert jobs.count == one_distinct.count


def test_guess_cont_cat_col_on_a_wide_frame_matches_per_column_distinct_counts(spark, ansi_mode):
    # 150 integral columns (nulls included) on both sides of the 0.001 threshold, plus a
    # decimal one: the distinct counts of all of them come from one query and must equal
    # each column's own count (pandas reference on the collected small frame).
    width, n = 150, 3001
    exprs = [
        F.when(F.col("id") % 7 == 0, None).otherwise(F.col("id") % (k % 5 + 1)).alias(f"c.{k} %") for k in range(width)
    ]
    exprs.append((F.col("id") % 3).cast("decimal(12,2)").alias("d"))
    df = spark.range(n).select(*exprs)
    reference = df.toPandas()
    expected_cat = sorted(c for c in df.columns if reference[c].nunique(dropna=False) / n < 0.001)
    assert 0 < len(expected_cat) < width
    assert guess_cont_cat_col(df) == (expected_cat, sorted(set(df.columns) - set(expected_cat)))


def test_guess_cont_cat_col_without_integral_columns_runs_no_job(spark):
    df = spark.createDataFrame([("a", 1.0)], ["s", "d"])
    with count_jobs(spark) as jobs:
        assert guess_cont_cat_col(df) == (["s"], ["d"])
    assert jobs.count == 0


def test_guess_cont_cat_col_empty_frame(spark):
    schema = "s string, d double"
    assert guess_cont_cat_col(spark.createDataFrame([], schema)) == (["s"], ["d"])
    with pytest.raises(ZeroDivisionError):
        guess_cont_cat_col(spark.createDataFrame([], schema + ", i int"))


# ---- predictions_from_sklearn ---------------------------------------------------------


class PidModel:
    """Predicts the id of the process that runs it."""

    def predict(self, X):
        return np.full(len(X), float(os.getpid()))


class FailingModel:
    def predict(self, X):
        raise RuntimeError("model exploded")


def _training_frame(n=300, seed=3):
    rnd = np.random.default_rng(seed)
    return pd.DataFrame(
        {
            "id": np.arange(n),
            "a.b": rnd.normal(size=n),
            "c`d": rnd.normal(size=n),
            "e e": rnd.integers(0, 5, size=n).astype(float),
            "y": rnd.integers(0, 3, size=n),
        }
    )


def _by_id(df, column):
    return {r["id"]: r[column] for r in df.select(qcol("id"), qcol(column)).collect()}


def test_predictions_of_a_fitted_model_on_every_row(spark, ansi_mode):
    pdf = _training_frame()
    features = ["a.b", "c`d", "e e"]
    model = LinearRegression().fit(pdf[features], pdf["a.b"] * 2 - pdf["e e"])
    df = spark.createDataFrame(pdf).repartition(3)
    out, name = predictions_from_sklearn(model, df, prediction_label="p.q", exclude_labels=["id", "y"])
    assert name == "p.q"
    assert out.columns == [*pdf.columns, "p.q"]
    assert dict(out.dtypes)["p.q"] == "double"
    got = _by_id(out, "p.q")
    expected = dict(zip(pdf["id"], model.predict(pdf[features])))
    assert got.keys() == expected.keys()
    np.testing.assert_allclose([got[i] for i in pdf["id"]], [expected[i] for i in pdf["id"]], rtol=1e-12)


def test_predictions_take_the_target_type(spark):
    pdf = _training_frame()
    features = ["a.b", "c`d", "e e"]  # every column but the target, after the excluded id
    model = DecisionTreeClassifier(random_state=0).fit(pdf[features], pdf["y"])
    df = spark.createDataFrame(pdf)
    out, name = predictions_from_sklearn(model, df, target_label="y", exclude_labels=["id"])
    assert name == "predictions"
    assert dict(out.dtypes)["predictions"] == "bigint"
    assert _by_id(out, "predictions") == dict(zip(pdf["id"], model.predict(pdf[features]).tolist()))


def test_predictions_with_defaults_use_every_column_and_replace_an_existing_one(spark):
    pdf = pd.DataFrame({"a": [1.0, 2.0, 3.0, 4.0], "predictions": [0.0, 1.0, 0.0, 1.0], "b": [5.0, 3.0, 2.0, 0.0]})
    model = LinearRegression().fit(pdf, pdf["a"] + 10 * pdf["predictions"] - pdf["b"])
    out, name = predictions_from_sklearn(model, spark.createDataFrame(pdf))
    assert name == "predictions"
    assert out.columns == ["a", "predictions", "b"]
    rows = sorted(out.collect())
    np.testing.assert_allclose([r["predictions"] for r in rows], model.predict(pdf.sort_values("a")), rtol=1e-9)


def test_predictions_from_a_single_feature(spark):
    # Spark passes a lone column to an iterator UDF as a bare Series, not as a 1-tuple
    pdf = pd.DataFrame({"x": [1.0, 2.0, 3.0, 4.0], "y": [3.0, 5.0, 7.0, 9.0]})
    model = LinearRegression().fit(pdf[["x"]], pdf["y"])
    out, _ = predictions_from_sklearn(model, spark.createDataFrame(pdf), target_label="y")
    assert sorted(r["predictions"] for r in out.collect()) == pytest.approx([3.0, 5.0, 7.0, 9.0])


def test_predictions_hand_the_features_in_the_given_order(spark):
    # scikit-learn refuses frames whose column names differ from those it was fitted on
    pdf = pd.DataFrame({"a": [1.0, 2.0, 3.0, 4.0], "b": [0.0, 1.0, 0.0, 3.0], "c": [9.0, 9.0, 9.0, 9.0]})
    model = LinearRegression().fit(pdf[["b", "a"]], pdf["a"] - pdf["b"])
    out, _ = predictions_from_sklearn(model, spark.createDataFrame(pdf), feature_cols=["b", "a"])
    assert sorted(r["predictions"] for r in out.collect()) == pytest.approx(sorted(pdf["a"] - pdf["b"]))


def test_precalculated_model_is_asked_directly(spark):
    features = spark.createDataFrame([(1, 0.5), (2, 0.7)], "k int, score double")
    model = SparkPrecalculatedModel(features, "score", "m")
    df = spark.createDataFrame([(1,), (2,), (3,)], "k int")
    out, name = predictions_from_sklearn(
        model, df, feature_cols=["nope"], prediction_label="other", target_label="nope", exclude_labels=["k"]
    )
    assert name == "score"
    assert sorted(tuple(r) for r in out.collect()) == sorted(tuple(r) for r in model.predict(df).collect())


def test_predict_runs_on_python_workers_as_an_iterator_udf(spark, monkeypatch):
    seen = {}
    real_pandas_udf = utils_module.pandas_udf

    def spy(return_type):
        def wrap(f):
            seen["predict"] = f
            seen["udf"] = real_pandas_udf(return_type)(f)
            return seen["udf"]

        return wrap

    monkeypatch.setattr(utils_module, "pandas_udf", spy)
    df = spark.range(200).select(F.col("id").cast("double").alias("x")).repartition(4)
    out, _ = predictions_from_sklearn(PidModel(), df)
    pids = {r[0] for r in out.select("predictions").collect()}
    # every row was predicted in a worker process, which rebuilt the function from its pickle
    assert pids and float(os.getpid()) not in pids

    predict = seen["predict"]
    assert predict.__name__ == "predict"
    assert predict.__qualname__ == "predictions_from_sklearn.<locals>.predict"
    assert typing.get_type_hints(predict) == {
        "cols": Iterator[Tuple[pd.Series, ...]],
        "return": Iterator[pd.Series],
    }
    assert seen["udf"].evalType == PythonEvalType.SQL_SCALAR_PANDAS_ITER_UDF
    # a lazy iterator of one Series per batch, with the batch's columns named as the features
    batches = predict(iter([pd.Series([1.0, 2.0]), (pd.Series([3.0]),)]))
    assert not isinstance(batches, list)
    results = list(batches)
    assert [len(r) for r in results] == [2, 1] and all(isinstance(r, pd.Series) for r in results)


def test_rebuilt_predict_closure_leaves_a_cycle_through_the_model_collectable():
    # Executors rebuild the native predict closure from (model, feature names); a model
    # that refers back to it forms a cycle, which the collector must see to free it.
    model = PidModel()
    predict = utils_module.__loader__.rebuild_closure("emberkit.utils.predictions_from_sklearn.predict", (model, ["x"]))
    model.predict_closure = predict
    assert [len(s) for s in predict(iter([pd.Series([1.0, 2.0]), pd.Series([3.0])]))] == [2, 1]
    watched = weakref.ref(model)
    del model, predict
    gc.collect()
    assert watched() is None


def test_model_failures_surface_when_the_column_is_computed(spark):
    df = spark.createDataFrame([(1.0,), (2.0,)], "x double")
    with count_jobs(spark) as jobs:
        out, _ = predictions_from_sklearn(FailingModel(), df)
    assert jobs.count == 0
    with pytest.raises(Exception, match="model exploded"):
        out.collect()


def test_unknown_target_label_fails_at_the_schema_lookup(spark):
    df = spark.createDataFrame([(1.0,)], "x double")
    with pytest.raises(KeyError):
        predictions_from_sklearn(PidModel(), df, target_label="nope")


def test_predictions_are_registered_with_the_host(spark):
    assert get_calculation("predictions", DataFrame) is predictions_from_sklearn.__wrapped__
    assert registrations().count(("predictions", DataFrame)) == 1
    assert (
        predictions_from_sklearn.__doc__.split()
        == (
            "Make predictions. Arguments: model: Sklearn model df (pyspark.sql.DataFrame): Input data frame"
            " containing feature_cols. feature_cols (list[str]): List of feature columns in df. Returns: df"
            " (pyspark.sql.DataFrame): Output data frame with probability column."
        ).split()
    )
