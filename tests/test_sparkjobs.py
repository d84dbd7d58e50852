"""The job counter must be exact: performance tests rely on it."""

import threading

import pytest
from pyspark.sql import functions as F
from sparkjobs import count_jobs, sql_conf


def _all_job_ids(spark):
    """Every job in the status store, whatever its group: an independent tally."""
    sc = spark.sparkContext
    sc._jsc.sc().listenerBus().waitUntilEmpty()
    jobs = sc._jsc.sc().statusStore().jobsList(None)
    return {jobs.apply(i).jobId() for i in range(jobs.size())}


def test_lazy_transformation_starts_no_job(spark):
    with count_jobs(spark) as jobs:
        spark.range(100).withColumn("x", F.col("id") * 2).where("x > 10")
    assert jobs.count == 0


def test_collect_without_shuffle_is_one_job(spark):
    df = spark.range(100)
    with count_jobs(spark) as jobs:
        df.collect()
    assert jobs.count == 1


def test_two_collects_are_two_jobs(spark):
    df = spark.range(100)
    with count_jobs(spark) as jobs:
        df.collect()
        df.collect()
    assert jobs.count == 2
    assert len(set(jobs.job_ids)) == 2


@pytest.mark.parametrize("adaptive, expected", [(False, 1), (True, 2)])
def test_count_jobs_per_shuffle_stage_under_adaptive_execution(spark, adaptive, expected):
    # Adaptive execution submits each shuffle map stage as a job of its own.
    df = spark.range(100)
    with sql_conf(spark, {"spark.sql.adaptive.enabled": adaptive}):
        with count_jobs(spark) as jobs:
            assert df.count() == 100
    assert jobs.count == expected


def test_jobs_of_broadcast_threads_are_counted(spark):
    # The broadcast side is collected by a job on another JVM thread; it inherits
    # the group from the query.
    big = spark.range(1000)
    small = spark.range(3).withColumnRenamed("id", "k")
    with sql_conf(spark, {"spark.sql.adaptive.enabled": False}):
        with count_jobs(spark) as jobs:
            assert big.crossJoin(F.broadcast(small)).collect()
    assert jobs.count == 2


def test_count_matches_the_global_job_tally(spark):
    df = spark.range(1000)
    actions = [
        lambda: df.collect(),
        lambda: df.count(),
        lambda: df.groupBy(F.col("id") % 3).count().collect(),
        lambda: df.orderBy(F.rand(seed=1)).collect(),
        lambda: df.toPandas(),
        lambda: df.first(),
    ]
    for action in actions:
        before = _all_job_ids(spark)
        with count_jobs(spark) as jobs:
            action()
        new = _all_job_ids(spark) - before
        assert jobs.count == len(new) >= 1
        assert set(jobs.job_ids) == new


def test_nested_counters(spark):
    df = spark.range(10)
    with count_jobs(spark) as outer:
        df.collect()
        with count_jobs(spark) as inner:
            df.collect()
            df.collect()
        df.collect()
    assert inner.count == 2
    assert outer.count == 4
    assert set(inner.job_ids) < set(outer.job_ids)


def test_callers_job_group_is_restored(spark):
    sc = spark.sparkContext
    sc.setJobGroup("callers-group", "theirs")
    try:
        with count_jobs(spark) as jobs:
            spark.range(5).collect()
        spark.range(5).collect()
        assert sc.getLocalProperty("spark.jobGroup.id") == "callers-group"
        assert jobs.count == 1
        assert len(sc.statusTracker().getJobIdsForGroup("callers-group")) == 1
    finally:
        sc.setLocalProperty("spark.jobGroup.id", None)
        sc.setLocalProperty("spark.job.description", None)
        sc.setLocalProperty("spark.job.interruptOnCancel", None)
    assert sc.getLocalProperty("spark.jobGroup.id") is None


def test_jobs_of_other_python_threads_are_not_counted(spark):
    df = spark.range(10)
    with count_jobs(spark) as jobs:
        worker = threading.Thread(target=df.collect)
        worker.start()
        worker.join()
        df.collect()
    assert jobs.count == 1
