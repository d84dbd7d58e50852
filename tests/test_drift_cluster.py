"""Whole-dataset drift on two executor JVMs: the results of one JVM, even when an
executor dies in the middle of the calculation.

The session is test_cluster's local-cluster (its Spark home of links and its
worker Python without emberkit: drift must need nothing on the executors), in
test_cluster's child process, which runs these calculations first. An executor is
killed from a thread of that child once the calculation has finished a job and
has tasks running, so that shuffle output and running tasks are lost and Spark
must recompute them.
"""

import json
import os
import signal
import threading
import time

import pytest
from sparkjobs import count_jobs
from test_cluster import executor_processes, process_exists
from test_drift_scale import load_benchmark
from test_drift_threads import all_results, as_records

from emberkit.drift import dataset_drift

# test_cluster's child process runs these calculations: the tests share its worker.
pytestmark = pytest.mark.xdist_group("cluster")
# Enough rows that the calculation runs for a while on two one-core executors.
LOSS_ROWS = 400_000
LOSS_PARTITIONS = 8


def loss_periods(spark):
    """Two generated periods, never cached: lost partitions are computed again."""
    scale = load_benchmark()
    half = LOSS_ROWS // 2
    expected = scale.generate(spark, half, seed=1, partitions=LOSS_PARTITIONS)
    new = scale.generate(spark, half, seed=2, shift=0.1, first_id=half, partitions=LOSS_PARTITIONS)
    return expected.drop(scale.ID), new.drop(scale.ID)


def kill_an_executor_mid_run(spark, group, finished, report):
    """Kills one executor once a job of `group` has succeeded and tasks are running."""
    tracker = spark.sparkContext.statusTracker()
    while not finished.is_set():
        jobs = [tracker.getJobInfo(j) for j in tracker.getJobIdsForGroup(group)]
        stages = [tracker.getStageInfo(s) for s in tracker.getActiveStageIds()]
        if any(j is not None and j.status == "SUCCEEDED" for j in jobs) and any(
            s is not None and s.numActiveTasks > 0 for s in stages
        ):
            pid = min(pid for _, pid in executor_processes(spark))
            os.kill(pid, signal.SIGKILL)
            report.update(pid=pid, during_run=not finished.is_set(), jobs_done=len(jobs))
            return
        time.sleep(0.01)


def continuous_edges(records):
    """The edges of every continuous feature of a drift table, as breakpoints."""
    return {row["feature"]: row["bins"] for row in records if row["kind"] == "continuous"}


def drift_losing_an_executor(spark, expected, new, breakpoints):
    finished, report = threading.Event(), {}
    with count_jobs(spark) as jobs:
        killer = threading.Thread(target=kill_an_executor_mid_run, args=(spark, jobs.group, finished, report))
        killer.start()
        try:
            table = dataset_drift(expected, new, breakpoints=breakpoints)
        finally:
            finished.set()
            killer.join()
    report["jobs"] = jobs.count
    report["executor_gone"] = "pid" in report and not process_exists(report["pid"])
    return as_records(table), report


def on_cluster(spark):
    """Everything the tests check, run in the child process."""
    result = {"executors": spark.sparkContext._jsc.sc().getExecutorIds().size(), "cases": all_results(spark)}
    expected, new = loss_periods(spark)
    with count_jobs(spark) as jobs:
        result["healthy"] = as_records(dataset_drift(expected, new))
    result["healthy_jobs"] = jobs.count
    # Approximate deciles of large periods depend on the order in which partial
    # sketches are merged, which a lost executor changes; the healthy run's own
    # edges, given as breakpoints, make every figure of the table exact.
    result["after_loss"], result["loss"] = drift_losing_an_executor(
        spark, expected, new, continuous_edges(result["healthy"])
    )
    return result


@pytest.fixture(scope="module")
def cluster(local_cluster):
    return local_cluster["drift"]


def test_two_executors_give_the_single_jvm_drift(cluster, spark):
    assert cluster["executors"] == 2
    local = json.loads(json.dumps(all_results(spark)))
    for case in local:
        assert cluster["cases"][case] == local[case], case


def test_drift_is_exact_after_losing_an_executor_mid_run(cluster, spark):
    loss = cluster["loss"]
    assert loss.get("during_run"), f"no executor was killed while the calculation ran: {loss}"
    assert loss["executor_gone"]
    assert_same_tables(cluster["after_loss"], cluster["healthy"])
    # and both are what one JVM computes on the same generated rows with those edges
    expected, new = loss_periods(spark)
    local = dataset_drift(expected, new, breakpoints=continuous_edges(cluster["healthy"]))
    assert_same_tables(json.loads(json.dumps(as_records(local))), cluster["healthy"])


def assert_same_tables(got, wanted):
    assert [row["feature"] for row in got] == [row["feature"] for row in wanted]
    for ours, theirs in zip(got, wanted):
        differing = sorted(key for key in theirs if ours.get(key) != theirs[key])
        assert not differing, (ours["feature"], {key: (ours.get(key), theirs[key]) for key in differing})
