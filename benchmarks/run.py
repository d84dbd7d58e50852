"""Drift histogram and KS test: emberkit against the ways they would otherwise be computed.

Each size runs every contender in this one process on the same cached samples:

- continuous histogram (10 equal-width bins): emberkit's handler against the
  row-by-row RDD path (Python histogram in the workers, separate count and
  extreme jobs);
- KS test: emberkit against the window algorithm (unpartitioned cume_dist windows,
  outer join, forward fill) and against collecting both samples to pandas and
  calling SciPy.

Usage: PYTHONPATH=build/dev python benchmarks/run.py [--sizes 1,5,20] [--repeat 2] [--skip-slow]
Sizes are millions of rows per sample. Prints seconds and ratios; asserts nothing.
"""

from __future__ import annotations

import argparse
import os
import sys
import time

import numpy as np
import scipy.stats
from pyspark.sql import SparkSession
from pyspark.sql import functions as F
from pyspark.sql.window import Window

os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
os.environ.setdefault("SPARK_LOCAL_IP", "127.0.0.1")

import emberkit.calculation_handlers as ch  # noqa: E402


def rdd_histogram_handler(expected, new, number_of_bins):
    """The continuous path with the RDD histogram, as the handler was first written."""
    combined = expected.union(new)
    name = expected.schema[0].name
    n_expected, n_new = expected.count(), new.count()
    lo = combined.select(F.min(name)).first()[0]
    hi = combined.select(F.max(name)).first()[0]
    edges = ch.scale_range(np.arange(0, number_of_bins + 1) / number_of_bins * 100, lo, hi)
    e = np.array(expected.rdd.flatMap(ch.id_func).histogram(list(edges))[1])
    n = np.array(new.rdd.flatMap(ch.id_func).histogram(list(edges))[1])
    return list(e / n_expected), list(n / n_new)


def window_ks(df1, df2):
    """KS with unpartitioned windows, as the test was first written."""
    var1 = df1.schema[0].name
    fill = Window.rowsBetween(Window.unboundedPreceding, Window.currentRow)
    stat = (
        ch.get_cdf(df1, "cdf_1")
        .join(ch.get_cdf(df2, "cdf_2"), on=df1[var1] == df2[var1], how="outer")
        .withColumn("filled_cdf_1", F.last(F.col("cdf_1"), ignorenulls=True).over(fill))
        .withColumn("filled_cdf_2", F.last(F.col("cdf_2"), ignorenulls=True).over(fill))
        .select(F.max(F.abs(F.col("filled_cdf_1") - F.col("filled_cdf_2"))))
        .collect()[0][0]
    )
    n1 = df1.select(var1).na.drop().count()
    n2 = df2.select(var1).na.drop().count()
    en = np.sqrt(n1 * n2 / float(n1 + n2))
    try:
        prob = scipy.stats.kstwobign.sf((en + 0.12 + 0.11 / en) * stat)
    except Exception:
        prob = 1.0
    return stat, prob


def pandas_ks(df1, df2):
    name = df1.schema[0].name
    a = df1.select(name).toPandas()[name].dropna().to_numpy()
    b = df2.select(name).toPandas()[name].dropna().to_numpy()
    return scipy.stats.ks_2samp(a, b).statistic


def timed(fn, repeat):
    best, result = float("inf"), None
    for _ in range(repeat):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return best, result


def samples(spark, rows, partitions):
    expected = spark.range(rows, numPartitions=partitions).select((F.randn(11) * 3 + 10).alias("value"))
    new = spark.range(rows, numPartitions=partitions).select((F.randn(12) * 3.2 + 10.3).alias("value"))
    for df in (expected, new):
        df.cache()
        df.count()
    return expected, new


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", default="1,5,20", help="millions of rows per sample")
    parser.add_argument("--repeat", type=int, default=2, help="runs of the fast contenders (best kept)")
    parser.add_argument("--skip-slow", action="store_true", help="skip the window KS above 5 million rows")
    args = parser.parse_args()

    spark = (
        SparkSession.builder.master("local[8]")
        .appName("emberkit-benchmarks")
        .config("spark.driver.memory", "14g")
        .config("spark.driver.maxResultSize", "8g")
        .config("spark.ui.enabled", "false")
        .config("spark.ui.showConsoleProgress", "false")
        .config("spark.sql.execution.arrow.pyspark.enabled", "true")
        .config("spark.python.worker.reuse", "true")
        .getOrCreate()
    )
    spark.sparkContext.setLogLevel("ERROR")
    cores = spark.sparkContext.defaultParallelism
    print(
        f"local[{cores}], shuffle partitions {spark.conf.get('spark.sql.shuffle.partitions')}, "
        f"ANSI {spark.conf.get('spark.sql.ansi.enabled')}"
    )

    # Warm up the JVM and the Python workers on small data.
    e, n = samples(spark, 100_000, cores)
    ch.spark_histogram_handler(e, n, number_of_bins=10)
    rdd_histogram_handler(e, n, 10)
    ch.spark_ks_2samp(e, n)
    window_ks(e, n)
    e.unpersist(), n.unpersist()

    for millions in (float(s) for s in args.sizes.split(",")):
        rows = int(millions * 1_000_000)
        expected, new = samples(spark, rows, cores)
        print(f"\n== {millions:g} million rows per sample ==")

        t_ours, ours = timed(lambda: ch.spark_histogram_handler(expected, new, number_of_bins=10), args.repeat)
        t_rdd, literal = timed(lambda: rdd_histogram_handler(expected, new, 10), 1)
        same = ours == literal
        print(
            f"histogram  emberkit {t_ours:8.2f} s | RDD path {t_rdd:8.2f} s | "
            f"ratio {t_rdd / t_ours:6.1f}x | identical {same}"
        )

        t_ks, (stat, _) = timed(lambda: ch.spark_ks_2samp(expected, new), args.repeat)
        t_pd, stat_pd = timed(lambda: pandas_ks(expected, new), 1)
        line = (
            f"KS         emberkit {t_ks:8.2f} s | pandas+SciPy {t_pd:8.2f} s "
            f"(ratio {t_pd / t_ks:5.1f}x, same statistic {stat == stat_pd})"
        )
        if args.skip_slow and millions > 5:
            print(line + " | window algorithm skipped")
        else:
            t_win, (stat_win, _) = timed(lambda: window_ks(expected, new), 1)
            print(line + f" | window algorithm {t_win:8.2f} s (ratio {t_win / t_ks:5.1f}x)")
        expected.unpersist(), new.unpersist()

    spark.stop()


if __name__ == "__main__":
    main()
