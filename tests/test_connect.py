"""The package on a Spark Connect session gives what it gives on a classic one.

Connect sessions have no SparkContext or RDDs, so anything that reached for them
would fail here. The Connect side runs in a child process of its own, which
starts a local Connect server; the suite's own session stays classic.
"""
import json
import os
import socket
import subprocess
import sys
import textwrap
import uuid

import pytest
from sklearn.datasets import load_iris
from sklearn.tree import DecisionTreeClassifier

from emberkit import SimpleSparkDatasetBuilder
from emberkit.calculation_handlers import spark_histogram_handler, spark_ks_2samp
from emberkit.model import SparkPrecalculatedModel
from emberkit.utils import computeNumericHistogram, guess_cont_cat_col, hash_df, predictions_from_sklearn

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


class FailsOnOneBatch:
    """A model whose predict raises on the batch that holds x == 13, and only there."""

    def predict(self, X):
        if (X["x"] == 13).any():
            raise ValueError("cannot predict a batch holding x = 13")
        return X["x"] * 2.0


def iris(spark):
    frame = load_iris(as_frame=True).frame
    frame.insert(0, "id", range(len(frame)))
    features = [c for c in frame.columns if c not in ("id", "target")]
    model = DecisionTreeClassifier(max_depth=3, random_state=0).fit(frame[features], frame["target"])
    return spark.createDataFrame(frame).repartition(3), frame, features, model


def predictions(spark):
    """Predictions of a scikit-learn model and of precalculated ones, in id order."""
    df, _, _, model = iris(spark)
    out, name = predictions_from_sklearn(model, df, target_label="target", exclude_labels=["id"])
    precalculated = SparkPrecalculatedModel(out.select("id", name), name)
    again, again_name = predictions_from_sklearn(precalculated, df.select("id", "target"))
    return {
        "sklearn": [r[1] for r in sorted(out.select("id", name).collect())],
        "type": dict(out.dtypes)[name],
        "precalculated": [r[1] for r in sorted(again.select("id", again_name).collect())],
    }


def failing_predictions(spark):
    """What the caller gets when predict raises on one batch: the error, never rows."""
    df = spark.range(40).selectExpr("cast(id as double) as x").repartition(4)
    out, name = predictions_from_sklearn(FailsOnOneBatch(), df)
    try:
        rows = out.collect()
    except Exception as error:  # PySpark's error class differs between classic and Connect
        return {"raised": "cannot predict a batch holding x = 13" in str(error)}
    return {"rows": len(rows)}


def results(spark):
    return {
        "calculations": calculations(spark),
        "predictions": predictions(spark),
        "failing": failing_predictions(spark),
    }


def connect_session():
    """A Connect session on a local server of this process, on loopback and a free port.

    The server is a classic session with the Connect plugin; the default port may be
    held by another program, so the session is not started with remote("local[2]").
    """
    from pyspark.sql import SparkSession
    from pyspark.sql.connect.session import SparkSession as ConnectSession

    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    os.environ.setdefault("SPARK_CONNECT_AUTHENTICATE_TOKEN", str(uuid.uuid4()))
    (
        SparkSession.builder.master("local[2]")
        .config("spark.plugins", "org.apache.spark.sql.connect.SparkConnectPlugin")
        .config("spark.connect.grpc.binding.address", "127.0.0.1")
        .config("spark.connect.grpc.binding.port", str(port))
        .config("spark.driver.host", "127.0.0.1")
        .config("spark.driver.bindAddress", "127.0.0.1")
        .config("spark.ui.enabled", "false")
        .config("spark.sql.artifact.isolation.enabled", "true")
        .getOrCreate()
    )
    # Column functions follow the Connect API from here on, as remote("local[2]") would set.
    os.environ["SPARK_CONNECT_MODE_ENABLED"] = "1"
    builder = ConnectSession.builder.remote(f"sc://localhost:{port}")
    return builder.config("spark.sql.session.timeZone", "UTC").getOrCreate()


def as_json(value):
    return json.loads(json.dumps(value, default=float))


def test_connect_session_gives_the_classic_results(spark):
    child = textwrap.dedent(f"""
        import json, sys
        sys.path.insert(0, {os.path.dirname(__file__)!r})
        from test_connect import connect_session, results
        spark = connect_session()
        assert type(spark).__module__.startswith("pyspark.sql.connect")
        print("RESULT" + json.dumps(results(spark), default=float))
    """)
    env = dict(os.environ)
    env.pop("SPARK_REMOTE", None)
    done = subprocess.run([sys.executable, "-c", child], capture_output=True, text=True, env=env, timeout=600)
    lines = [line for line in done.stdout.splitlines() if line.startswith("RESULT")]
    assert done.returncode == 0 and lines, done.stdout[-3000:] + done.stderr[-3000:]
    connect = json.loads(lines[0][len("RESULT"):])
    assert connect["calculations"] == as_json(calculations(spark))
    classic_predictions = predictions(spark)
    assert connect["predictions"] == as_json(classic_predictions)
    _, frame, features, model = iris(spark)
    assert classic_predictions["sklearn"] == model.predict(frame[features]).tolist()
    assert classic_predictions["precalculated"] == classic_predictions["sklearn"]
    assert classic_predictions["type"] == "bigint"
    assert connect["failing"] == failing_predictions(spark) == {"raised": True}
