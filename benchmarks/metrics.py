"""Fairness metrics: emberkit's one pass per metric against two filtered counts.

Each size runs both forms in this one process on the same cached frame, with and
without adaptive query execution, and prints Spark jobs, seconds and the ratio of
seconds (two filtered counts / emberkit).

Usage: PYTHONPATH=build/dev python benchmarks/metrics.py [--sizes 0.01,1,5] [--repeat 3]
Sizes are millions of rows. Prints figures; asserts nothing.
"""

from __future__ import annotations

import argparse
import math
import os
import sys
import time

from pyspark.sql import SparkSession
from pyspark.sql import functions as F

os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
os.environ.setdefault("SPARK_LOCAL_IP", "127.0.0.1")
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

from sparkjobs import count_jobs, sql_conf  # noqa: E402

import emberkit.metrics as metrics  # noqa: E402


def two_counts_accuracy(pred, label, data, **kwargs):
    return data.filter(F.col(pred) == F.col(label)).count() / data.count()


def two_counts_true_pos_rate(pred, label, positive_outcome_label, data, **kwargs):
    correct = data.filter((F.col(pred) == F.col(label)) & (F.col(label) == F.lit(positive_outcome_label))).count()
    all_pos = data.filter(F.col(label) == F.lit(positive_outcome_label)).count()
    return correct / all_pos if all_pos != 0 else math.nan


def two_counts_demographic_parity(pred, positive_outcome_label, data, **kwargs):
    return data.filter(F.col(pred) == F.lit(positive_outcome_label)).count() / data.count()


CONTENDERS = [
    ("accuracy", metrics.spark_accuracy, two_counts_accuracy),
    ("true_pos_rate", metrics.spark_true_pos_rate, two_counts_true_pos_rate),
    ("demographic_parity", metrics.spark_demographic_parity, two_counts_demographic_parity),
]


def measure(spark, fn, kwargs, repeat):
    with count_jobs(spark) as jobs:
        result = fn(**kwargs)
    best = math.inf
    for _ in range(repeat):
        start = time.perf_counter()
        fn(**kwargs)
        best = min(best, time.perf_counter() - start)
    return result, jobs.count, best


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", default="0.01,1,5")
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    spark = (
        SparkSession.builder.master("local[4]")
        .config("spark.ui.enabled", "false")
        .config("spark.sql.shuffle.partitions", "4")
        .getOrCreate()
    )
    spark.sparkContext.setLogLevel("ERROR")
    print(f"{'rows':>10} {'aqe':>5} {'metric':>20} {'jobs':>9} {'seconds':>17} {'ratio':>6}")
    for size in (float(s) for s in args.sizes.split(",")):
        rows = int(size * 1_000_000)
        data = (
            spark.range(rows)
            .select((F.col("id") % 2).alias("y"), ((F.col("id") * 7 % 5) < 3).cast("double").alias("p"))
            .cache()
        )
        data.count()
        kwargs = dict(pred="p", label="y", positive_outcome_label=1, data=data)
        for aqe in (True, False):
            with sql_conf(spark, {"spark.sql.adaptive.enabled": aqe}):
                for name, ours, theirs in CONTENDERS:
                    r1, jobs1, t1 = measure(spark, ours, kwargs, args.repeat)
                    r2, jobs2, t2 = measure(spark, theirs, kwargs, args.repeat)
                    assert r1 == r2, (name, r1, r2)
                    print(
                        f"{rows:>10} {str(aqe):>5} {name:>20} {jobs1:>4} {jobs2:>4} {t1:>8.3f} {t2:>8.3f} "
                        f"{t2 / t1:>6.2f}"
                    )
        data.unpersist()
    spark.stop()


if __name__ == "__main__":
    main()
