"""Spark helpers for tests: the test session's settings, exact job counting and
temporary SQL settings.

Job counts are how tests hold code to the performance rules (fewer, larger
aggregations), because timings are too noisy to assert on.
"""

from __future__ import annotations

import contextlib
import threading
import uuid
from collections.abc import Iterator, Mapping
from dataclasses import dataclass, field

from pyspark.sql import SparkSession

# Local properties that make up a job group; all are restored after counting so that
# a caller's own group survives.
_GROUP_PROPERTIES = (
    "spark.jobGroup.id",
    "spark.job.description",
    "spark.job.interruptOnCancel",
)

_active = threading.local()

# JVM options of every Spark JVM the tests start: conftest hands them to every
# driver (the suite's sessions and those of child processes) through
# SPARK_SUBMIT_OPTS, test_cluster to its executors. Test queries are short: the C2
# compiler's work never pays back in them, and C1 alone saves a compiler thread's
# CPU and about 0.3 GiB of resident memory per JVM. The serial collector suits a
# heap of 1 GiB and starts no GC threads per core in each of the many JVMs of a run.
# C1 alone gets a code cache of 48 MB, which a worker's JVM running hundreds of
# tests' generated classes can fill: the JVM then fails tasks ("Out of space in
# CodeCache for adapters"). The reservation of a tiered JVM is address space only
# until used.
TEST_JVM_OPTIONS = "-XX:+UseSerialGC -XX:TieredStopAtLevel=1 -XX:ReservedCodeCacheSize=240m"


def local_session_builder(app_name: str, warehouse: str | None = None) -> SparkSession.Builder:
    """The settings of every local session the tests start: the suite's own (one per
    test process) and those of child processes that must not share it (the fuzz test's).

    Small and quiet: two cores, a 1 GiB heap (the largest tests fit in it; a larger
    one lets each of the run's JVMs grow to it), four shuffle partitions, no UI,
    loopback only, time zone UTC. ANSI mode on (the Spark 4 default, stated so that a
    changed default cannot slip by), Arrow on, and Python workers that print a
    traceback when a native call crashes.
    """
    builder = (
        SparkSession.builder.master("local[2]")
        .appName(app_name)
        .config("spark.driver.memory", "1g")
        .config("spark.driver.host", "127.0.0.1")
        .config("spark.driver.bindAddress", "127.0.0.1")
        .config("spark.ui.enabled", "false")
        .config("spark.ui.showConsoleProgress", "false")
        .config("spark.sql.shuffle.partitions", "4")
        .config("spark.sql.session.timeZone", "UTC")
        .config("spark.sql.ansi.enabled", "true")
        .config("spark.sql.execution.arrow.pyspark.enabled", "true")
        .config("spark.python.worker.reuse", "true")
        .config("spark.python.worker.faulthandler.enabled", "true")
        .config("spark.sql.execution.pyspark.udf.faulthandler.enabled", "true")
    )
    if warehouse is not None:
        builder = builder.config("spark.sql.warehouse.dir", warehouse)
    return builder


@dataclass
class JobCount:
    """Result of `count_jobs`: `count` is final once the `with` block has exited."""

    group: str
    count: int = 0
    job_ids: list[int] = field(default_factory=list)


def _listener_bus(spark: SparkSession):
    return spark.sparkContext._jsc.sc().listenerBus()


@contextlib.contextmanager
def count_jobs(spark: SparkSession) -> Iterator[JobCount]:
    """Count the Spark jobs started by this thread inside the block.

    Jobs belong to a job group when they are submitted; SQL execution carries the
    group over to the threads it starts for broadcasts and subqueries, so those
    jobs count too. Jobs started from other Python threads do not.

    Nested use works: an outer counter includes the jobs of inner ones.

    With adaptive query execution (on by default) every shuffle stage runs as a
    job of its own, so e.g. ``df.count()`` is 2 jobs and a plain ``collect()`` is 1.
    """
    sc = spark.sparkContext
    result = JobCount(group=f"emberkit-test-jobs-{uuid.uuid4().hex}")
    saved = {key: sc.getLocalProperty(key) for key in _GROUP_PROPERTIES}
    stack = getattr(_active, "stack", None)
    if stack is None:
        stack = _active.stack = []
    stack.append(result)
    sc.setJobGroup(result.group, "counted by count_jobs")
    try:
        yield result
    finally:
        for key, value in saved.items():
            # None removes the property on the JVM side.
            sc.setLocalProperty(key, value)  # type: ignore[arg-type]
        stack.pop()
        # The status store is fed by the listener bus on another thread: drain it
        # so that every job submitted inside the block is visible.
        _listener_bus(spark).waitUntilEmpty()
        own = sorted(int(j) for j in sc.statusTracker().getJobIdsForGroup(result.group))
        result.job_ids = sorted(own + result.job_ids)
        result.count = len(result.job_ids)
        if stack:
            # Jobs of an inner group are not in the outer group: hand them up.
            stack[-1].job_ids.extend(result.job_ids)


@contextlib.contextmanager
def sql_conf(spark: SparkSession, settings: Mapping[str, object]) -> Iterator[None]:
    """Set session SQL configuration for the block and restore what was there."""
    saved: dict[str, str | None] = {}
    for key, value in settings.items():
        if not spark.conf.isModifiable(key):
            raise ValueError(f"{key} cannot be changed at run time")
        # None when the key was never set, so that it is unset again afterwards.
        saved[key] = spark.conf.get(key, None)
        spark.conf.set(key, _conf_text(value))
    try:
        yield
    finally:
        for key, value in saved.items():
            if value is None:
                spark.conf.unset(key)
            else:
                spark.conf.set(key, value)


def _conf_text(value: object) -> str:
    if isinstance(value, bool):
        return "true" if value else "false"
    return str(value)
