"""Drift histogram handler and two-sample Kolmogorov-Smirnov test on Spark DataFrames.

The continuous histogram is checked against Python's own RDD histogram (run here,
row by row in Python workers) on random and adversarial data; the KS test against
SciPy on the same non-null values.
"""

from __future__ import annotations

import inspect
import math
import random
from collections import Counter
from decimal import Decimal
from typing import List, Optional, Tuple

import numpy as np
import pytest
import scipy.stats
from pyspark.errors import AnalysisException
from pyspark.sql import DataFrame
from pyspark.sql import functions as F
from pyspark.sql.types import (
    BooleanType,
    DecimalType,
    DoubleType,
    FloatType,
    IntegerType,
    LongType,
    StringType,
    StructField,
    StructType,
)
from sparkjobs import count_jobs

import emberkit.calculation_handlers as ch
import zentrik
from zentrik import calculation_handlers as host_calc

NAN = float("nan")
INF = float("inf")


def frame(spark, values, data_type=DoubleType(), name="value", partitions=3):
    schema = StructType([StructField(name, data_type, True)])
    rows = [(v.item() if isinstance(v, np.generic) else v,) for v in values]
    return spark.createDataFrame(rows, schema).repartition(partitions)


def rdd_fractions(df: DataFrame, edges) -> list:
    """Frequencies the way the RDD path computes them: Python histogram over all rows."""
    counts = np.array(df.rdd.flatMap(ch.id_func).histogram(list(edges))[1])
    rows = df.count()
    return list(counts / rows) if rows > 0 else []


def same_floats(a, b) -> bool:
    return len(a) == len(b) and all(x == y or (math.isnan(x) and math.isnan(y)) for x, y in zip(a, b))


# --------------------------------------------------------------------------- interface


def test_signatures_annotations_and_docstrings():
    sig = inspect.signature(ch.spark_histogram_handler)
    assert str(sig) == (
        "(expected_dist: pyspark.sql.dataframe.DataFrame, new_dist: pyspark.sql.dataframe.DataFrame, "
        "number_of_bins: Optional[int] = None, bucket_type: str = 'bins', is_categorical: bool = False, "
        "breakpoints: Optional[List[float]] = None, **kwargs) -> Tuple[List[float], List[float]]"
    )
    assert sig.return_annotation == Tuple[List[float], List[float]]
    assert sig.parameters["breakpoints"].annotation == Optional[List[float]]
    assert str(inspect.signature(ch.scale_range)) == "(input, min, max)"
    assert str(inspect.signature(ch.id_func)) == "(x)"
    assert inspect.signature(ch.get_cdf) == inspect.Signature(
        [
            inspect.Parameter("df", inspect.Parameter.POSITIONAL_OR_KEYWORD, annotation=DataFrame),
            inspect.Parameter("col_name", inspect.Parameter.POSITIONAL_OR_KEYWORD, annotation=str),
        ],
        return_annotation=DataFrame,
    )
    assert inspect.signature(ch.spark_ks_2samp) == inspect.Signature(
        [
            inspect.Parameter("df1", inspect.Parameter.POSITIONAL_OR_KEYWORD, annotation=DataFrame),
            inspect.Parameter("df2", inspect.Parameter.POSITIONAL_OR_KEYWORD, annotation=DataFrame),
        ],
        return_annotation=Tuple[float, float],
    )
    for f in (ch.id_func, ch.scale_range, ch.spark_histogram_handler, ch.get_cdf, ch.spark_ks_2samp):
        assert f.__doc__ is None
        assert f.__module__ == "emberkit.calculation_handlers"
    assert ch.SparkDataframe is DataFrame


def test_ks_is_registered_through_the_host_decorator(spark):
    registered = host_calc.get_calculation("ks_2samp", DataFrame)
    # The module name is bound to the decorator's wrapper around the function it registered.
    assert ch.spark_ks_2samp is not registered
    assert ch.spark_ks_2samp.__wrapped__ is registered
    assert ("ks_2samp", DataFrame) in host_calc.registrations()
    a, b = frame(spark, [1.0, 2.0, 3.0]), frame(spark, [10.0, 11.0, 12.0])
    stat, p = host_calc.calculate("ks_2samp", a, b)
    assert stat == 1.0 and p == ch.spark_ks_2samp(a, b)[1]


def test_histogram_dispatch_through_the_host(spark):
    if DataFrame not in zentrik.histogram_handler_registrations():
        zentrik.register_histogram_handler(DataFrame, ch.spark_histogram_handler)
    e, n = frame(spark, [1.0, 5.0, 15.0]), frame(spark, [12.0, 19.0])
    assert zentrik.histogram(e, n, breakpoints=[0, 10, 20]) == ([2 / 3, 1 / 3], [0.0, 1.0])
    assert zentrik.histogram(e, n, is_categorical=True) == ([1 / 3] * 3 + [0.0, 0.0], [0.0] * 3 + [0.5, 0.5])


def test_id_func_and_scale_range():
    marker = object()
    assert ch.id_func(marker) is marker
    grid = np.arange(0, 5) / 4 * 100
    out = ch.scale_range(grid, 0, 8)
    assert out == [0.0, 2.0, 4.0, 6.0, 8.0] and isinstance(out, list)
    assert list(grid) == out  # changed in place
    assert ch.scale_range(np.array([3.0, 5.0, 4.0]), -1, 1) == [-1.0, 1.0, 0.0]


# --------------------------------------------------------------------------- continuous: exact against the RDD path

_rng = random.Random(20240611)
_random_doubles = [_rng.uniform(-5, 25) for _ in range(400)]
_tenths = [k / 10 for k in range(0, 31)] * 3  # hit float edges built as k * 0.1
_edge_hits = [0.0, 10.0, 20.0, 9.999999999999998, 10.000000000000002, 20.000000000000004, -1e-300, 25.0, -5.0]
_big = 2**53
_ints_near_2_53 = [_big - 3, _big - 1, _big, _big + 1, _big + 2, _big + 3, _big + 5, 0, -7]
_long_extremes = [2**63 - 1, -(2**63), 0, 1, -1, 2**62]

CONTINUOUS_CASES = {
    # name: (values, spark type, edges)
    "random-even": (_random_doubles + [None, NAN, INF, -INF], DoubleType(), [0, 10, 20]),
    "random-uneven": (_random_doubles + [None, NAN], DoubleType(), [-3.5, 0.0, 0.5, 7.25, 19.0]),
    "edges-hit": (_edge_hits * 2, DoubleType(), [0.0, 10.0, 20.0]),
    # even by the RDD's 1e-10 test, but k*0.1 divided by 0.1 truncates below k
    "float-steps": (_tenths, DoubleType(), list(np.linspace(0.0, 3.0, 31))),
    "float-steps-python": (_tenths, DoubleType(), [k * 0.1 for k in range(0, 31)]),
    "nearly-even": (_random_doubles, DoubleType(), [0.0, 5.0, 10.00000000001, 15.0]),
    "infinite-edges": (_random_doubles + [INF, -INF, NAN], DoubleType(), [-INF, 0.0, 10.0, INF]),
    "ties": ([1.0] * 50 + [2.0] * 30 + [3.0] * 7, DoubleType(), [1.0, 2.0, 3.0]),
    "negative-zero": ([-0.0, 0.0, -0.0, 1e-320, -1e-320], DoubleType(), [-1.0, 0.0, 1.0]),
    "ints-int-edges": ([_rng.randint(-5, 25) for _ in range(300)] + [None], LongType(), [0, 10, 20]),
    "ints-float-edges": ([_rng.randint(-5, 25) for _ in range(300)], IntegerType(), [0.5, 9.5, 10.0, 20.0]),
    "ints-near-2^53-python-floats": (_ints_near_2_53, LongType(), [float(_big - 2), float(_big), float(_big + 4)]),
    "ints-near-2^53-numpy-floats": (_ints_near_2_53, LongType(), list(np.array([_big - 2, _big, _big + 4], float))),
    "ints-near-2^53-uneven": (_ints_near_2_53, LongType(), [-10.0, float(_big), float(_big + 4)]),
    "long-extremes": (_long_extremes, LongType(), [float(-(2**63)), 0.0, float(2**63)]),
    "decimal-uneven": (
        [Decimal(x) for x in ["0.10", "0.09", "0.11", "0.50", "2.00", "1.99", "0.00", "-0.01", "2.01"]] + [None],
        DecimalType(10, 2),
        [0.0, 0.1, 0.5, 2.0],
    ),
    "decimal-decimal-edges": (
        [Decimal(x) / 100 for x in range(-20, 320, 7)],
        DecimalType(12, 2),
        [Decimal("0"), Decimal("1.00"), Decimal("2.0"), Decimal("3")],
    ),
    "decimal-thirds": (
        [Decimal(k) / 3 for k in range(0, 30)],
        DecimalType(30, 25),
        [Decimal(0), Decimal(1) / 3, Decimal(2) / 3, Decimal(1)],
    ),
    "float32": ([0.1, 0.2, 0.30000001192092896, 1.1, NAN, None, 0.3], FloatType(), [0.0, 0.1, 0.3, 1.1]),
    "float32-even": ([k / 10 for k in range(0, 12)], FloatType(), list(np.linspace(0, 1.1, 12))),
    "booleans": ([True, False, True, None], BooleanType(), [0.0, 0.5, 1.0]),
    "all-outside": ([100.0, -100.0, None], DoubleType(), [0.0, 1.0]),
}


@pytest.mark.parametrize("case", sorted(CONTINUOUS_CASES))
def test_continuous_counts_equal_the_rdd_histogram(spark, case):
    values, data_type, edges = CONTINUOUS_CASES[case]
    expected = frame(spark, values, data_type)
    new = frame(spark, list(reversed(values))[: max(1, len(values) // 2)], data_type, partitions=2)
    got = ch.spark_histogram_handler(expected, new, breakpoints=edges)
    want = (rdd_fractions(expected, edges), rdd_fractions(new, edges))
    assert same_floats(got[0], want[0]) and same_floats(got[1], want[1]), (got, want)
    assert all(type(x) is np.float64 for x in got[0] + got[1])


def test_float_edge_arithmetic_is_reproduced_not_bisected(spark):
    # 0.3 lies exactly on an edge of linspace(0, 3, 31) but (0.3 - 0) / 0.1 truncates
    # to 2: the RDD puts it one bucket lower than the edge list says.
    edges = list(np.linspace(0.0, 3.0, 31))
    df = frame(spark, [0.3, 0.6, 0.7])
    got, _ = ch.spark_histogram_handler(df, df, breakpoints=edges)
    counts = [round(f * 3) for f in got]
    assert counts[2] == 1 and counts[3] == 0  # 0.3
    assert counts == [round(f * 3) for f in rdd_fractions(df, edges)]


def test_random_data_against_the_rdd(spark, ansi_mode):
    rng = np.random.default_rng(7)
    values = [float(v) for v in rng.normal(10, 6, 3000).round(2)]
    values += [None] * 20 + [NAN] * 5 + [0.0, 10.0, 20.0] * 10
    df = frame(spark, values, partitions=4)
    for edges in ([0, 10, 20], [0.0, 2.5, 5.0, 7.5, 10.0], sorted({float(v) for v in rng.normal(10, 6, 12)})):
        got = ch.spark_histogram_handler(df, df, breakpoints=edges)
        assert same_floats(got[0], rdd_fractions(df, edges))


def literal_edges(spark, combined, number_of_bins, bucket_type):
    """The edges of the literal algorithm (fractions for quantiles)."""
    name = combined.columns[0]
    if bucket_type == "bins":
        lo = combined.select(F.min(name)).first()[0]
        hi = combined.select(F.max(name)).first()[0]
        return ch.scale_range(np.arange(0, number_of_bins + 1) / number_of_bins * 100, lo, hi)
    fractions = (np.arange(0, number_of_bins + 1) / number_of_bins).tolist()
    return combined.select(F.percentile_approx(name, fractions)).collect()[0][0]


@pytest.mark.parametrize("bucket_type", ["bins", "quantiles"])
@pytest.mark.parametrize("data_type", [DoubleType(), LongType()])
def test_derived_edges_match_the_literal_path(spark, bucket_type, data_type):
    rng = random.Random(3)
    cast = float if isinstance(data_type, DoubleType) else int
    e = frame(spark, [cast(rng.uniform(0, 1000)) for _ in range(500)] + [None], data_type)
    n = frame(spark, [cast(rng.uniform(200, 1300)) for _ in range(300)], data_type)
    edges = literal_edges(spark, e.union(n), 7, bucket_type)
    got = ch.spark_histogram_handler(e, n, number_of_bins=7, bucket_type=bucket_type)
    assert got == (rdd_fractions(e, edges), rdd_fractions(n, edges))
    assert len(got[0]) == 7


def test_bins_over_values_0_to_8(spark):
    df = frame(spark, [float(v) for v in range(9)])
    got, _ = ch.spark_histogram_handler(df, df, number_of_bins=4)
    # edges 0, 2, 4, 6, 8; 8 falls in the last, closed bucket
    assert [round(f * 9) for f in got] == [2, 2, 2, 3]


def test_unknown_bucket_type_uses_the_percent_grid(spark):
    df = frame(spark, [0.0, 9.99, 10.0, 55.0, 100.0, 100.5])
    got, _ = ch.spark_histogram_handler(df, df, number_of_bins=10, bucket_type="other")
    assert got == rdd_fractions(df, list(np.arange(0, 11) / 10 * 100))


@pytest.mark.parametrize("rows, bins", [(1000, 11), (100, 10)])
def test_default_number_of_bins(spark, rows, bins):
    e = frame(spark, [float(v) for v in range(rows // 2)])
    n = frame(spark, [float(v) for v in range(rows - rows // 2)])
    got = ch.spark_histogram_handler(e, n)
    assert len(got[0]) == len(got[1]) == bins


def test_fractions_divide_by_all_rows_and_extra_kwargs_are_ignored(spark):
    e = frame(spark, [0.0, 5.0, 10.0, 20.0, 25.0, None, NAN, -1.0])
    got = ch.spark_histogram_handler(e, e, breakpoints=[0, 10, 20], unused="x", number_of_bins=99)
    assert got == ([2 / 8, 2 / 8], [2 / 8, 2 / 8])


def test_only_the_first_column_is_the_feature(spark):
    e = spark.createDataFrame([(1.0, 15.0), (2.0, 15.0)], "a double, b double")
    n = spark.createDataFrame([(15.0, 1.0)], "b double, a double")
    assert ch.spark_histogram_handler(e, n, breakpoints=[0, 10, 20]) == ([1.0, 0.0], [0.0, 1.0])
    assert ch.spark_histogram_handler(e, n, is_categorical=True) == ([0.5, 0.5, 0.0], [0.0, 0.0, 1.0])


@pytest.mark.parametrize(
    "edges, message",
    [
        ([1.0], "buckets should have more than one value"),
        ([], "buckets should have more than one value"),
        ([0.0, None, 2.0], "can not have None or NaN in buckets"),
        ([0.0, NAN], "can not have None or NaN in buckets"),
        ([2.0, 1.0], "buckets should be sorted"),
        ([0.0, 1.0, 1.0, 2.0], "buckets should not contain duplicated values"),
    ],
)
def test_rejected_edges_raise_like_the_rdd(spark, edges, message):
    df = frame(spark, [1.0])
    with pytest.raises(ValueError) as rdd_error:
        df.rdd.flatMap(ch.id_func).histogram(edges)
    with pytest.raises(ValueError, match=f"^{message}$"):
        ch.spark_histogram_handler(df, df, breakpoints=edges)
    assert str(rdd_error.value) == message


def test_constant_column_gives_equal_edges_which_are_rejected(spark):
    df = frame(spark, [3.0, 3.0])
    with pytest.raises(ValueError, match="buckets should not contain duplicated values"):
        ch.spark_histogram_handler(df, df, number_of_bins=4)


def test_decimal_column_with_float_arithmetic_raises_like_the_rdd(spark):
    df = frame(spark, [Decimal("1.50"), Decimal("7.00")], DecimalType(10, 2))
    # even edges: the worker computes Decimal - float
    with pytest.raises(TypeError, match="unsupported operand"):
        ch.spark_histogram_handler(df, df, breakpoints=[0.0, 5.0, 10.0])
    # derived equal-width edges fail on Decimal extremes already in the driver
    with pytest.raises(TypeError, match="unsupported operand"):
        ch.spark_histogram_handler(df, df, number_of_bins=3)
    # no value in range: nothing to fail on, like the RDD
    outside = frame(spark, [Decimal("99.00")], DecimalType(10, 2))
    assert ch.spark_histogram_handler(outside, outside, breakpoints=[0.0, 5.0, 10.0]) == ([0.0, 0.0], [0.0, 0.0])


@pytest.mark.parametrize("data_type, value", [(StringType(), "a"), ("date", None)])
def test_non_numeric_column_on_the_continuous_path(spark, data_type, value):
    if data_type == "date":
        df = spark.sql("select current_date() as d")
    else:
        df = frame(spark, [value], data_type)
    with pytest.raises(TypeError, match="numeric column"):
        ch.spark_histogram_handler(df, df, breakpoints=[0.0, 1.0])


def test_empty_samples_on_the_continuous_path(spark):
    empty = frame(spark, [], partitions=1)
    full = frame(spark, [1.0, 15.0])
    assert ch.spark_histogram_handler(empty, full, breakpoints=[0, 10, 20]) == ([], [0.5, 0.5])
    assert ch.spark_histogram_handler(full, empty, number_of_bins=2) == ([0.5, 0.5], [])
    assert ch.spark_histogram_handler(empty, empty, breakpoints=[0, 1]) == ([], [])
    # Sturges' rule over zero rows: no bin count to derive
    with pytest.raises(ValueError, match="neither sample has rows; give number_of_bins or breakpoints"):
        ch.spark_histogram_handler(empty, empty)
    # no extremes to scale to, no quantiles to take
    for bucket_type in ("bins", "quantiles"):
        with pytest.raises(TypeError, match="column 'value'.* neither sample has a value"):
            ch.spark_histogram_handler(empty, empty, number_of_bins=3, bucket_type=bucket_type)


def test_odd_column_names(spark, ansi_mode):
    name = "we.ird `col` % ü"
    e = frame(spark, [1.0, 2.0, 12.0, None], name=name)
    n = frame(spark, [1.0, 25.0] + [float(v) for v in range(30, 40)], name="other name")
    assert ch.spark_histogram_handler(e, n, breakpoints=[0, 10, 20]) == ([0.5, 0.25], [1 / 12, 0.0])
    assert len(ch.spark_histogram_handler(e, n, number_of_bins=3)[0]) == 3
    assert len(ch.spark_histogram_handler(e, n, number_of_bins=3, bucket_type="quantiles")[0]) == 3
    assert sorted(ch.spark_histogram_handler(e, e, is_categorical=True)[0]) == [0.25, 0.25, 0.25]


def cached(spark, values, data_type=DoubleType()):
    df = frame(spark, values, data_type).cache()
    df.count()
    return df


def test_continuous_job_counts(spark):
    e, n = cached(spark, [float(v) for v in range(100)]), cached(spark, [float(v) for v in range(50, 120)])
    ch.spark_histogram_handler(e, n, breakpoints=[0, 10, 20])  # warm up
    with count_jobs(spark) as explicit:
        ch.spark_histogram_handler(e, n, breakpoints=[0, 10, 20])
    with count_jobs(spark) as derived:
        ch.spark_histogram_handler(e, n)
    with count_jobs(spark) as quantiles:
        ch.spark_histogram_handler(e, n, number_of_bins=5, bucket_type="quantiles")
    # one grouped aggregation for all counts and sizes; one more for extremes and size
    assert explicit.count <= 2
    assert derived.count <= 4
    assert quantiles.count <= 4


# --------------------------------------------------------------------------- categorical


def literal_categorical(expected: DataFrame, new: DataFrame):
    name = expected.schema[0].name
    ec = Counter({v: c for v, c in expected.groupBy(name).agg(F.count(name)).collect()})
    nc = Counter({v: c for v, c in new.groupBy(name).agg(F.count(name)).collect()})
    combined = ec + nc
    ne, nn = expected.count(), new.count()
    return (
        {v: ec.get(v, 0) / ne for v in combined} if ne > 0 else {},
        {v: nc.get(v, 0) / nn for v in combined} if nn > 0 else {},
        list(combined),
    )


def test_categorical_against_the_literal_counter_algorithm(spark, ansi_mode):
    rng = random.Random(11)
    e = frame(spark, [rng.choice("abcdef") for _ in range(200)] + [None] * 5 + ["only-e"], StringType())
    n = frame(spark, [rng.choice("cdefgh") for _ in range(150)] + ["only-n"], StringType())
    got_e, got_n = ch.spark_histogram_handler(e, n, is_categorical=True)
    want_e, want_n, values = literal_categorical(e, n)
    assert len(got_e) == len(got_n) == len(values)
    # the order of values is that of an unordered aggregation: compare aligned pairs
    assert Counter(zip(got_e, got_n)) == Counter((want_e[v], want_n[v]) for v in values)
    # values of the expected sample come first, then those only in the new one
    only_new = sum(1 for v in values if want_e[v] == 0)
    assert all(x > 0 for x in got_e[: len(values) - only_new])
    assert all(x == 0 for x in got_e[len(values) - only_new :])
    assert sum(got_e) == pytest.approx(201 / 206)  # nulls count as rows, not as a bin
    assert all(type(x) is float for x in got_e + got_n)


def test_categorical_edge_cases(spark):
    empty = frame(spark, [], StringType(), partitions=1)
    full = frame(spark, ["a", "b", "b", None], StringType())
    assert ch.spark_histogram_handler(empty, full, is_categorical=True) == ([], [0.25, 0.5])
    assert ch.spark_histogram_handler(full, empty, is_categorical=True, number_of_bins=3) == ([0.25, 0.5], [])
    nulls = frame(spark, [None, None], StringType())
    assert ch.spark_histogram_handler(nulls, nulls, is_categorical=True) == ([], [])


def test_categorical_nan_is_one_bin_across_samples(spark):
    # Both samples' NaN are the same value; it must not split into two bins.
    e = frame(spark, [NAN, 1.0])
    n = frame(spark, [NAN, NAN, 1.0, 2.0])
    got_e, got_n = ch.spark_histogram_handler(e, n, is_categorical=True)
    assert sorted(zip(got_e, got_n)) == [(0.0, 0.25), (0.5, 0.25), (0.5, 0.5)]


def test_categorical_job_count(spark):
    e = cached(spark, ["a", "b"], StringType())
    ch.spark_histogram_handler(e, e, is_categorical=True)
    with count_jobs(spark) as jobs:
        ch.spark_histogram_handler(e, e, is_categorical=True)
    assert jobs.count <= 2  # one grouped aggregation; no row count of its own


# --------------------------------------------------------------------------- Kolmogorov-Smirnov


def present(values):
    return [v for v in values if v is not None and not (isinstance(v, float) and math.isnan(v))]


def scipy_reference(a, b):
    a, b = present(a), present(b)
    return scipy.stats.ks_2samp(a, b).statistic


def part_p_value(stat, n1, n2):
    en = np.sqrt(n1 * n2 / float(n1 + n2))
    return scipy.stats.kstwobign.sf((en + 0.12 + 0.11 / en) * stat)


_r = np.random.default_rng(5)
KS_CASES = {
    "identical": ([1.0, 2.0, 3.0, 3.0], [3.0, 1.0, 2.0, 3.0]),
    "disjoint": ([1.0, 2.0, 3.0], [10.0, 11.0, 12.0]),
    "disjoint-reversed": ([10.0, 11.0, 12.0], [1.0, 2.0, 3.0]),
    "one-value-repeated": ([5.0] * 40, [5.0] * 3 + [6.0]),
    "same-constant": ([5.0] * 10, [5.0] * 7),
    "ties": ([1.0, 1.0, 2.0, 2.0, 2.0, 3.0], [1.0, 2.0, 2.0, 3.0, 3.0, 3.0, 3.0]),
    "unequal-sizes": (list(_r.normal(0, 1, 700)), list(_r.normal(0.2, 1.3, 45))),
    "nulls": ([None, 1.0, None, 4.0, 2.0], [3.0, None, 0.5]),
    # NaN is dropped with the nulls, as na.drop() does
    "nan": ([NAN, 1.0, 4.0, 2.0, NAN], [3.0, NAN, 0.5, INF]),
    "interleaved-ties": (list(_r.integers(0, 20, 500).astype(float)), list(_r.integers(3, 25, 333).astype(float))),
    "rounded-normals": (list(_r.normal(0, 1, 3000).round(1)), list(_r.normal(0.05, 1, 2500).round(1))),
    "large-asymptotic": (list(_r.normal(0, 1, 12000)), list(_r.normal(0.01, 1, 10500))),
    "outliers-and-dense-cluster": (
        list(_r.normal(0, 1e-9, 6000)) + [1e15, -1e15, 3.0] * 3 + list(_r.normal(0, 1, 500)),
        list(_r.normal(1e-10, 1e-9, 5000)) + [2e15] + list(_r.normal(0.5, 1, 400)),
    ),
    "large-ties": (list(_r.integers(0, 50, 15000).astype(float)), list(_r.integers(0, 51, 11000).astype(float))),
}


@pytest.mark.parametrize("case", sorted(KS_CASES))
def test_ks_statistic_equals_scipy(spark, case):
    a, b = KS_CASES[case]
    df1, df2 = frame(spark, a, partitions=4), frame(spark, b, partitions=3)
    stat, p = ch.spark_ks_2samp(df1, df2)
    assert stat == scipy_reference(a, b)
    n1, n2 = len(present(a)), len(present(b))
    assert p == part_p_value(stat, n1, n2)
    assert type(stat) is float and type(p) is float


@pytest.mark.parametrize(
    "data_type, a, b",
    [
        (LongType(), [2**62, -(2**62), 3, 3, 4], [3, 2**62, 7]),
        (IntegerType(), [1, 2, 2, 9], [2, 9, 9]),
        (DecimalType(20, 3), [Decimal("1.001"), Decimal("1.000"), Decimal("-5")], [Decimal("1.0005"), Decimal("2")]),
        (FloatType(), [0.1, 0.2, 0.3, -0.0], [0.0, 0.2, 0.25]),
        (BooleanType(), [True, False, False], [True, True]),
    ],
)
def test_ks_on_other_column_types(spark, data_type, a, b):
    stat, _ = ch.spark_ks_2samp(frame(spark, a, data_type), frame(spark, b, data_type))
    conv = (lambda v: float(v)) if not isinstance(data_type, FloatType) else (lambda v: float(np.float32(v)))
    assert stat == scipy_reference([conv(v) for v in a], [conv(v) for v in b])


def test_ks_on_strings_and_dates(spark):
    a, b = ["b", "a", "c", "c"], ["c", "d"]
    stat, _ = ch.spark_ks_2samp(frame(spark, a, StringType()), frame(spark, b, StringType()))
    code = {s: i for i, s in enumerate(sorted(set(a + b)))}
    assert stat == scipy_reference([code[s] for s in a], [code[s] for s in b])
    d1 = spark.sql("select date_add(date'2020-01-01', cast(id % 5 as int)) as d from range(20)")
    d2 = spark.sql("select date_add(date'2020-01-03', cast(id % 4 as int)) as d from range(9)")
    stat, _ = ch.spark_ks_2samp(d1, d2)
    assert stat == scipy_reference([i % 5 for i in range(20)], [2 + i % 4 for i in range(9)])


def test_ks_same_in_both_ansi_modes_and_with_odd_names(spark, ansi_mode):
    name = "a.b `c` % ü"
    a, b = KS_CASES["ties"]
    stat, _ = ch.spark_ks_2samp(frame(spark, a, name=name), frame(spark, b, name=name))
    assert stat == scipy_reference(a, b)


def test_ks_empty_samples(spark):
    full = frame(spark, [1.0, 2.0])
    nulls = frame(spark, [None, None])
    empty = frame(spark, [], partitions=1)
    assert ch.spark_ks_2samp(full, nulls) == (None, 1.0)
    assert ch.spark_ks_2samp(empty, full) == (None, 1.0)
    with pytest.raises(ZeroDivisionError):
        ch.spark_ks_2samp(nulls, empty)


@pytest.mark.parametrize(
    "sql,error,message",
    [
        (
            "select map('k', id) as `my map` from range(3)",
            TypeError,
            "ks_2samp needs values that can be ordered; column 'my map' has type MapType",
        ),
        ("select array(map('k', id)) as `a.b` from range(3)", TypeError, "column 'a.b' has type ArrayType"),
        (
            "select cast(null as double) as `v v` from range(0)",
            ZeroDivisionError,
            "neither sample of column 'v v' has a value",
        ),
        (
            "select cast('NaN' as double) as `v v` from range(2)",
            ZeroDivisionError,
            "neither sample of column 'v v' has a value",
        ),
    ],
    ids=["map", "array-of-maps", "empty", "only-nan"],
)
def test_ks_errors_name_the_users_column(spark, sql, error, message):
    df = spark.sql(sql)
    with pytest.raises(error, match=message):
        ch.spark_ks_2samp(df, df)


def test_ks_second_sample_without_the_column(spark):
    with pytest.raises(AnalysisException):
        ch.spark_ks_2samp(frame(spark, [1.0], name="x"), frame(spark, [1.0], name="y"))


def _plans_of(monkeypatch, run):
    """Physical plans of every query that `run` collects."""
    from pyspark.sql.classic.dataframe import DataFrame as ClassicDataFrame

    plans = []
    original = ClassicDataFrame.collect

    def collect(self):
        plans.append(self._jdf.queryExecution().executedPlan().toString())
        return original(self)

    monkeypatch.setattr(ClassicDataFrame, "collect", collect)
    result = run()
    monkeypatch.undo()
    return result, plans


def test_ks_plan_never_moves_the_data_into_one_partition(spark, monkeypatch):
    rng = np.random.default_rng(1)
    a, b = list(rng.normal(0, 1, 2000)), list(rng.normal(0, 1, 1500))
    df1, df2 = frame(spark, a, partitions=4), frame(spark, b, partitions=4)
    (stat, _), plans = _plans_of(monkeypatch, lambda: ch.spark_ks_2samp(df1, df2))
    assert stat == scipy_reference(a, b)
    assert plans
    for plan in plans:
        lines = plan.splitlines()
        for i, line in enumerate(lines):
            if "SinglePartition" in line:
                # only the partial buffers of a global aggregate may meet in one task
                assert "partial_" in lines[i + 1], plan
        assert "Window" not in plan or "Exchange hashpartitioning" in plan
    # The literal distribution function does funnel: the plan check can fail.
    (_, literal_plans) = _plans_of(monkeypatch, lambda: ch.get_cdf(df1, "c").collect())
    assert any("Exchange SinglePartition" in p and "partial_" not in p for p in literal_plans)


def test_ks_job_count(spark):
    df1, df2 = cached(spark, [1.0, 2.0, 2.0]), cached(spark, [2.0, 3.0])
    ch.spark_ks_2samp(df1, df2)
    with count_jobs(spark) as jobs:
        ch.spark_ks_2samp(df1, df2)
    print("ks jobs", jobs.count)
    assert jobs.count <= 8


def test_get_cdf(spark):
    df = frame(spark, [3.0, 1.0, None, 3.0, NAN, 2.0], name="v.1")
    rows = sorted(tuple(r) for r in ch.get_cdf(df, "cdf").collect())
    assert rows == [(1.0, 0.25), (2.0, 0.5), (3.0, 1.0)]
    assert ch.get_cdf(df, "cdf").columns == ["v.1", "cdf"]
