"""Whole-dataset profile: emberkit against the per-feature form and the one-pass floor.

One process, one cached frame of 50 features (33 continuous doubles, 15 categorical
texts of up to 50 values, an integer id, a date; 5% nulls) and a categorical target:

- emberkit's `generate_data_profile`;
- the per-feature form: one profile per feature, each with its own sample count,
  distinct count, extremes and two missing counts (as the profile was first written);
- the floor: one aggregation of min, max and count over every column of the same
  frame (no distinct counts at all), the least any profile can cost.

Usage: PYTHONPATH=build/dev python benchmarks/profile.py [--rows 1000000] [--repeat 3] [--skip-slow]
Prints seconds, ratios and Spark job counts; asserts nothing.
"""

from __future__ import annotations

import pathlib
import sys

# This file's name would shadow the standard library's profile module (which PySpark
# imports through cProfile) while its directory leads sys.path.
HERE = pathlib.Path(__file__).resolve().parent
sys.path[:] = [p for p in sys.path if pathlib.Path(p or ".").resolve() != HERE]

import argparse  # noqa: E402
import datetime as dt  # noqa: E402
import math  # noqa: E402
import os  # noqa: E402
import time  # noqa: E402

from pyspark.sql import SparkSession  # noqa: E402
from pyspark.sql import functions as F  # noqa: E402

os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
os.environ.setdefault("SPARK_LOCAL_IP", "127.0.0.1")
sys.path.insert(0, str(HERE.parent / "tests"))

from sparkjobs import count_jobs  # noqa: E402

from emberkit.datasets.simple_spark_dataset import SimpleSparkDataset  # noqa: E402
from zentrik.dataprofile import DataProfile, FeatureDataProfile, FeatureType  # noqa: E402

CONTINUOUS = [f"cont_{i}" for i in range(33)]
CATEGORICAL = [f"cat_{i}" for i in range(15)]
FEATURES = ["id", "day"] + CONTINUOUS + CATEGORICAL


def with_nulls(column, salt):
    """`column`, null in about 5% of the rows."""
    return F.when(F.rand(1000 + salt) >= 0.05, column)


def make_frame(spark, rows):
    columns = [
        F.col("id"),
        with_nulls(F.date_add(F.lit(dt.date(2000, 1, 1)), (F.col("id") % 9000).cast("int")), 1).alias("day"),
    ]
    for i, name in enumerate(CONTINUOUS):
        columns.append(with_nulls(F.randn(i) * (i + 1), 10 + i).alias(name))
    for i, name in enumerate(CATEGORICAL):
        values = 2 + (i * 7) % 49  # 2 to 50 values
        columns.append(
            with_nulls(F.concat(F.lit("v"), (F.rand(100 + i) * values).cast("int").cast("string")), 50 + i).alias(name)
        )
    columns.append((F.rand(999) * 3).cast("int").alias("y"))
    return spark.range(rows).select(*columns)


def column(name):
    return F.col("`" + name.replace("`", "``") + "`")


def per_feature_profile(dataset, feature, feature_vals, atype):
    num_samples = dataset.number_of_samples
    min_val, max_val = math.nan, math.nan
    num_cats = num_samples
    if atype != FeatureType.Continuous:
        num_cats = feature_vals.dropna().drop_duplicates().count()
    if atype in (FeatureType.Continuous, FeatureType.Date):
        row = feature_vals.select(F.min(column(feature)), F.max(column(feature))).first()
        min_val, max_val = row[0], row[1]
        if atype == FeatureType.Date:
            # Midnight in UTC (the session zone here), where the first form crashed on dates.
            def seconds(d):
                return dt.datetime.combine(d, dt.time(), dt.timezone.utc).timestamp()

            min_val, max_val = seconds(min_val), seconds(max_val)
    num_missings = feature_vals.count() - feature_vals.dropna().count()
    return FeatureDataProfile(
        feature=feature,
        type=atype,
        minimum=min_val,
        maximum=max_val,
        distinct_values=num_cats,
        missing_values=num_missings,
        missing_values_percentage=num_missings / num_samples,
    )


def per_feature_data_profile(dataset):
    profile = DataProfile(name=dataset.name, hash=dataset.overall_checksum)
    for name in dataset.all_feature_names:
        if dataset.is_categorical_feature(name):
            atype = FeatureType.Categorical
        elif dataset.is_continuous_feature(name):
            atype = FeatureType.Continuous
        elif dataset.is_id_feature(name):
            atype = FeatureType.ID
        else:
            atype = FeatureType.Date
        profile.add_feature_profile(per_feature_profile(dataset, name, dataset.feature(name), atype))
    profile.add_feature_profile(per_feature_profile(dataset, "y", dataset.target, FeatureType.Categorical))
    return profile


def floor(df):
    aggregates = []
    for name in df.columns:
        aggregates += [F.min(column(name)), F.max(column(name)), F.count(column(name))]
    return df.agg(*aggregates).collect()


def timed(spark, function, repeat):
    best, result, jobs = math.inf, None, None
    for _ in range(repeat):
        with count_jobs(spark) as counted:
            start = time.perf_counter()
            result = function()
            best = min(best, time.perf_counter() - start)
        jobs = counted.count
    return best, result, jobs


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--skip-slow", action="store_true", help="leave out the per-feature form")
    args = parser.parse_args()

    spark = (
        SparkSession.builder.master("local[4]")
        .config("spark.driver.memory", "4g")
        .config("spark.ui.enabled", "false")
        .config("spark.ui.showConsoleProgress", "false")
        .config("spark.sql.session.timeZone", "UTC")
        .getOrCreate()
    )
    spark.sparkContext.setLogLevel("ERROR")
    df = make_frame(spark, args.rows).cache()
    df.count()
    dataset = SimpleSparkDataset(
        training_data=df,
        feature_names=FEATURES,
        categorical_features=CATEGORICAL,
        continuous_features=CONTINUOUS,
        id_features=["id"],
        date_features=["day"],
        target_name="y",
    )

    print(f"{args.rows:,} cached rows, {len(FEATURES)} features and a target; best of {args.repeat}")
    ours, profile, our_jobs = timed(spark, dataset.generate_data_profile, args.repeat)
    least, _, floor_jobs = timed(spark, lambda: floor(df), args.repeat)
    print(f"  emberkit profile     {ours:8.2f} s  {our_jobs:4d} jobs")
    print(f"  one-pass floor       {least:8.2f} s  {floor_jobs:4d} jobs   emberkit / floor = {ours / least:.2f}")
    if not args.skip_slow:
        slow, expected, slow_jobs = timed(spark, lambda: per_feature_data_profile(dataset), 1)
        print(f"  per-feature form     {slow:8.2f} s  {slow_jobs:4d} jobs   per-feature / emberkit = {slow / ours:.1f}")
        same = all(
            str(expected.feature_profiles[name]) == str(profile.feature_profiles[name])
            for name in expected.feature_profiles
        )
        print(f"  same profiles: {same}")
    spark.stop()


if __name__ == "__main__":
    main()
