"""The package on two executor JVMs, each with Python workers of its own.

A `local-cluster` master starts a standalone master, two workers and one executor
JVM per worker, all on this machine. It needs a Spark home it can write executor
work directories into, and a process without another SparkSession, so the
cluster session lives in a child process. Its Python workers run in an
environment that holds every dependency but not emberkit: everything except
predictions must work with the package on the driver only, and predictions
need it shipped (here with addPyFile of the extension module).

The child also runs test_drift_cluster's calculations on the same session
(`run_on_local_cluster`): the cluster starts three JVMs, so it starts once.
"""

import json
import os
import signal
import site
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest
from scipy.stats import ks_2samp
from sklearn.datasets import load_wine
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

import emberkit
from emberkit import SimpleSparkDatasetBuilder
from emberkit.calculation_handlers import spark_histogram_handler, spark_ks_2samp
from emberkit.utils import computeNumericHistogram, hash_df, predictions_from_sklearn

MASTER = "local-cluster[2,1,1024]"
MISSING_PACKAGE_REMEDIES = ["PYSPARK_PYTHON", "spark.archives", "addPyFile"]
# The cluster is a session fixture (`local_cluster` in conftest) shared with
# test_drift_cluster: their tests share one worker, so it starts once.
pytestmark = pytest.mark.xdist_group("cluster")


def wine(spark):
    """scikit-learn's wine table with an id, in four partitions fixed by the id."""
    frame = load_wine(as_frame=True).frame
    frame.insert(0, "id", range(len(frame)))
    return frame, spark.createDataFrame(frame).repartition(4, "id")


def calculations(spark):
    """Driver-side calculations, as JSON-comparable values."""
    _, df = wine(spark)
    low, high = df.filter("target = 0"), df.filter("target != 0")
    dataset = SimpleSparkDatasetBuilder.from_spark_dataframe(df, target_feature="target", id_features=["id"]).build()
    return {
        "hash": hash_df(df),
        "histogram": computeNumericHistogram(df, "od280/od315_of_diluted_wines", 7),
        "drift": spark_histogram_handler(low.select("alcohol"), high.select("alcohol"), number_of_bins=6),
        "ks": spark_ks_2samp(low.select("flavanoids"), high.select("flavanoids")),
        "checksums": [dataset.checksum, dataset.overall_checksum],
    }


def fitted_model(frame):
    features = [c for c in frame.columns if c not in ("id", "target")]
    return features, make_pipeline(StandardScaler(), LogisticRegression(max_iter=500)).fit(
        frame[features], frame["target"]
    )


def predictions_by_id(spark):
    frame, df = wine(spark)
    _, model = fitted_model(frame)
    out, name = predictions_from_sklearn(model, df, target_label="target", exclude_labels=["id"])
    return [r[1] for r in sorted(out.select("id", name).collect())]


class ExecutorOfTheRow:
    """Predicts the id of the executor that runs it (its work directory's name)."""

    def predict(self, X):
        return [float(os.path.basename(os.getcwd()))] * len(X)


class FailsOnOneBatch:
    def predict(self, X):
        if (X["x"] == 13).any():
            raise ValueError("cannot predict a batch holding x = 13")
        return X["x"] * 2.0


def executor_jvm_pid():
    """The executor JVM above this Python worker (its parents: the worker daemon, the JVM)."""
    pid = os.getpid()
    while pid > 1:
        with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
            if b"CoarseGrainedExecutorBackend" in cmdline.read():
                return pid
        with open(f"/proc/{pid}/stat") as stat:
            pid = int(stat.read().rsplit(")", 1)[1].split()[1])
    raise RuntimeError("not running under an executor JVM")


def process_exists(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


class StopsItsExecutorOnce:
    """Kills the executor that runs its first batch, then predicts as `model` does."""

    def __init__(self, model, marker):
        self.model, self.marker = model, marker

    def predict(self, X):
        try:
            marker = open(self.marker, "x")
        except FileExistsError:
            return self.model.predict(X)
        with marker:
            marker.write(str(executor_jvm_pid()))
        os.kill(int(open(self.marker).read()), signal.SIGKILL)
        time.sleep(30)  # no answer from this attempt: the worker goes with its executor


def error_text(call):
    try:
        call()
    except Exception as error:  # the Python worker's error arrives wrapped in PySpark's own
        return str(error)
    return None


def on_cluster(spark):
    """Everything the cluster tests check, run in the child process."""
    sc = spark.sparkContext
    result = {
        "executors": sc._jsc.sc().getExecutorIds().size(),
        # Not 0 and 1 when an executor was replaced before (test_drift_cluster kills one).
        "executor_ids": sorted(float(i) for i in registered_executor_ids(spark)),
        "calculations": calculations(spark),
    }
    result["without_package"] = error_text(lambda: predictions_by_id(spark))
    sc.addPyFile(emberkit.__file__)
    sc.addPyFile(__file__)  # the models below unpickle from this module
    result["predictions"] = predictions_by_id(spark)
    spread = spark.range(64).selectExpr("cast(id as double) as x").repartition(8)
    out, name = predictions_from_sklearn(ExecutorOfTheRow(), spread)
    result["executors_that_predicted"] = sorted({r[0] for r in out.select(name).collect()})
    failing, _ = predictions_from_sklearn(FailsOnOneBatch(), spread)
    result["failing"] = error_text(failing.collect)
    # An executor lost mid-job: its tasks run again elsewhere and no row goes missing.
    frame, df = wine(spark)
    _, model = fitted_model(frame)
    marker = os.path.abspath("executor-stopped")
    out, name = predictions_from_sklearn(
        StopsItsExecutorOnce(model, marker), df, target_label="target", exclude_labels=["id"]
    )
    result["after_executor_loss"] = [r[1] for r in sorted(out.select("id", name).collect())]
    result["executor_was_stopped"] = not process_exists(int(open(marker).read()))
    return result


def wait_for_executors(spark, wanted):
    """Executors register a little after the session starts, and a killed one is
    replaced a little after it died; tests need `wanted` of them, all alive."""
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        registered = registered_executor_ids(spark)
        if len(registered) == wanted and registered == live_executor_ids(spark):
            return
        time.sleep(0.2)


def registered_executor_ids(spark):
    ids = spark.sparkContext._jsc.sc().getExecutorIds().mkString("\n")
    return sorted(i for i in ids.split("\n") if i)


def executor_processes(spark):
    """This application's running executor JVMs as (executor id, pid), from their
    command lines, which name this driver."""
    port = spark.sparkContext.getConf().get("spark.driver.port")
    driver = f"CoarseGrainedScheduler@127.0.0.1:{port}".encode()
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            arguments = (entry / "cmdline").read_bytes().split(b"\0")
        except OSError:
            continue
        if b"org.apache.spark.executor.CoarseGrainedExecutorBackend" in arguments and driver in b" ".join(arguments):
            found.append((arguments[arguments.index(b"--executor-id") + 1].decode(), int(entry.name)))
    return sorted(found)


def live_executor_ids(spark):
    """Ids of this application's executor JVMs that are running."""
    return [executor_id for executor_id, _ in executor_processes(spark)]


def cluster_session(master):
    """The multi-executor session. Its driver gets the test JVM options from the
    environment (SPARK_SUBMIT_OPTS, set in conftest); executors take their own."""
    from pyspark.sql import SparkSession
    from sparkjobs import TEST_JVM_OPTIONS

    return (
        SparkSession.builder.master(master)
        .config("spark.driver.host", "127.0.0.1")
        .config("spark.driver.bindAddress", "127.0.0.1")
        .config("spark.ui.enabled", "false")
        .config("spark.ui.showConsoleProgress", "false")
        .config("spark.sql.shuffle.partitions", "4")
        .config("spark.sql.session.timeZone", "UTC")
        .config("spark.executor.memory", "512m")
        .config("spark.executor.extraJavaOptions", TEST_JVM_OPTIONS)
        .config("spark.task.maxFailures", "2")
        .getOrCreate()
    )


CHILD = """
import json, sys
sys.path[:0] = [{package_dir!r}, {tests_dir!r}]
import test_cluster, test_drift_cluster
spark = test_cluster.cluster_session({master!r})
test_cluster.wait_for_executors(spark, 2)
# Drift first: it must see executors that cannot import emberkit, and
# test_cluster's part hands them the package (addPyFile).
drift = test_drift_cluster.on_cluster(spark)
test_cluster.wait_for_executors(spark, 2)  # the one drift killed has been replaced
package = test_cluster.on_cluster(spark)
print("RESULT" + json.dumps({{"package": package, "drift": drift}}, default=float))
spark.stop()
"""


def spark_home(root: Path) -> Path:
    """A Spark home of links to the pip package, so executor work directories land here."""
    import pyspark

    home = root / "spark-home"
    home.mkdir()
    for part in ("bin", "jars", "python"):
        (home / part).symlink_to(Path(pyspark.__file__).parent / part)
    return home


def python_without_emberkit(root: Path) -> Path:
    """An interpreter that sees every installed package except emberkit.

    Site-packages is replaced by a directory of links to its entries, emberkit's
    left out; -S keeps the real one off sys.path.
    """
    packages = root / "site-packages"
    packages.mkdir()
    for installed in site.getsitepackages():
        for entry in Path(installed).iterdir():
            if not entry.name.startswith("emberkit") and not (packages / entry.name).exists():
                (packages / entry.name).symlink_to(entry)
    python = root / "python"
    python.write_text(
        f'#!/bin/sh\nPYTHONPATH="{packages}${{PYTHONPATH:+:$PYTHONPATH}}" exec "{sys.executable}" -S "$@"\n'
    )
    python.chmod(0o755)
    return python


def run_on_local_cluster(root: Path) -> dict:
    """The results of this module's and test_drift_cluster's calculations, from one
    child process on a local-cluster session (conftest's `local_cluster`)."""
    tests_dir = Path(__file__).resolve().parent
    package_dir = Path(emberkit.__file__).resolve().parent
    env = dict(os.environ)
    env.pop("SPARK_REMOTE", None)
    # The executors inherit the driver's environment: nothing may hand them emberkit.
    env.pop("PYTHONPATH", None)
    env.update(
        SPARK_HOME=str(spark_home(root)),
        SPARK_LOCAL_IP="127.0.0.1",
        PYSPARK_PYTHON=str(python_without_emberkit(root)),
        PYSPARK_DRIVER_PYTHON=sys.executable,
    )
    child = CHILD.format(package_dir=str(package_dir), tests_dir=str(tests_dir), master=MASTER)
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(child)], capture_output=True, text=True, env=env, cwd=root, timeout=1200
    )
    lines = [line for line in done.stdout.splitlines() if line.startswith("RESULT")]
    assert done.returncode == 0 and lines, done.stdout[-3000:] + done.stderr[-5000:]
    return json.loads(lines[0][len("RESULT") :])


@pytest.fixture(scope="module")
def cluster(local_cluster):
    return local_cluster["package"]


def test_the_session_has_two_executors(cluster):
    assert cluster["executors"] == 2
    # rows were predicted by both executors' Python workers, not funnelled through one
    assert len(cluster["executor_ids"]) == 2
    assert cluster["executors_that_predicted"] == cluster["executor_ids"]


def test_driver_side_calculations_match_a_single_jvm(cluster, spark):
    local = json.loads(json.dumps(calculations(spark), default=float))
    assert cluster["calculations"] == local
    # and the KS statistic is the textbook one
    frame, _ = wine(spark)
    reference = ks_2samp(frame.loc[frame.target == 0, "flavanoids"], frame.loc[frame.target != 0, "flavanoids"])
    assert cluster["calculations"]["ks"][0] == pytest.approx(reference.statistic, abs=1e-12)


def test_predictions_match_scikit_learn_row_by_row(cluster, spark):
    frame, _ = wine(spark)
    features, model = fitted_model(frame)
    expected = model.predict(frame[features]).tolist()
    assert cluster["predictions"] == expected
    assert predictions_by_id(spark) == expected


def test_predictions_survive_the_loss_of_an_executor(cluster, spark):
    frame, _ = wine(spark)
    features, model = fitted_model(frame)
    assert cluster["executor_was_stopped"]
    assert cluster["after_executor_loss"] == model.predict(frame[features]).tolist()


def test_executors_without_the_package_are_told_how_to_ship_it(cluster):
    message = cluster["without_package"]
    assert message is not None, "predictions ran on executors that cannot import emberkit"
    assert "No module named 'emberkit'" in message
    for remedy in MISSING_PACKAGE_REMEDIES:
        assert remedy in message


def test_a_batch_the_model_cannot_predict_fails_the_whole_job(cluster):
    message = cluster["failing"]
    assert message is not None, "a job whose model raised returned rows"
    assert "cannot predict a batch holding x = 13" in message
