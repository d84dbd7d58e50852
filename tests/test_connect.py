"""The package on a Spark Connect session gives what it gives on a classic one.

Connect sessions have no SparkContext or RDDs, so anything that reached for them
would fail here. A process holds either a classic or a Connect session, so the
Connect side runs in a child process of its own with a local Connect server.
"""
import json
import os
import subprocess
import sys
import textwrap

import pytest

from emberkit import SimpleSparkDatasetBuilder
from emberkit.calculation_handlers import spark_histogram_handler, spark_ks_2samp
from emberkit.utils import computeNumericHistogram, guess_cont_cat_col, hash_df

pytest.importorskip("grpc", reason="the Spark Connect client needs grpcio")

ROWS = [(i, i / 3, str(i % 3), i % 2) for i in range(200)] + [(None, float("nan"), None, 1)]
COLUMNS = ["a", "b.c", "s %", "y"]


def calculations(spark):
    """Every calculation of the package on one frame, as JSON-comparable values."""
    df = spark.createDataFrame(ROWS, COLUMNS)
    dataset = SimpleSparkDatasetBuilder.from_spark_dataframe(df, target_feature="y").build()
    return {
        "hash": hash_df(df),
        "histogram": computeNumericHistogram(df, "b.c", 4),
        "guess": guess_cont_cat_col(df),
        "checksums": [dataset.checksum, dataset.overall_checksum],
        "roles": [sorted(dataset.categorical_features), sorted(dataset.continuous_features)],
        "drift": spark_histogram_handler(df.select("a"), df.select("a").filter("a > 50"), number_of_bins=5),
        # categories come in aggregation order: compare the aligned pairs
        "drift_categorical": sorted(zip(*spark_histogram_handler(df.select("s %"), df.select("s %").filter("y = 1"),
                                                                 is_categorical=True))),
        "ks": spark_ks_2samp(df.select("a"), df.select("a").filter("a > 50")),
    }


def as_json(value):
    return json.loads(json.dumps(value, default=float))


def test_connect_session_gives_the_classic_results(spark):
    child = textwrap.dedent(f"""
        import json, sys
        sys.path.insert(0, {os.path.dirname(__file__)!r})
        from pyspark.sql import SparkSession
        from test_connect import calculations
        spark = SparkSession.builder.remote("local[2]").config("spark.sql.session.timeZone", "UTC").getOrCreate()
        assert type(spark).__module__.startswith("pyspark.sql.connect")
        print("RESULT" + json.dumps(calculations(spark), default=float))
    """)
    env = dict(os.environ)
    env.pop("SPARK_REMOTE", None)
    done = subprocess.run([sys.executable, "-c", child], capture_output=True, text=True, env=env, timeout=600)
    lines = [line for line in done.stdout.splitlines() if line.startswith("RESULT")]
    assert done.returncode == 0 and lines, done.stdout[-3000:] + done.stderr[-3000:]
    assert json.loads(lines[0][len("RESULT"):]) == as_json(calculations(spark))
