"""Prints each step of the run with its time and counts the Spark jobs it starts."""

from __future__ import annotations

import contextlib
import time
import uuid
from dataclasses import dataclass
from typing import Any, Iterator, List, Optional


@dataclass
class StepRecord:
    title: str
    seconds: float
    spark_jobs: Optional[int]


class Progress:
    """Prints each step with the elapsed time and counts the Spark jobs it starts.

    Jobs are counted through a job group per step and the status tracker; a Spark
    Connect session has no SparkContext, so there the counts are unknown.
    """

    def __init__(self) -> None:
        self.started = time.monotonic()
        self.steps: List[StepRecord] = []
        self.spark: Any = None
        self.current: Optional[str] = None

    def say(self, text: str) -> None:
        print(f"[{time.monotonic() - self.started:6.1f}s] {text}", flush=True)

    @contextlib.contextmanager
    def step(self, title: str) -> Iterator[None]:
        self.say(f"{title} ...")
        self.current = title
        group = f"emberkit-report-{uuid.uuid4().hex}"
        context = self._context()
        if context is not None:
            context.setJobGroup(group, title)
        began = time.monotonic()
        yield
        seconds = time.monotonic() - began
        jobs = self._jobs_of(context, group)
        self.steps.append(StepRecord(title, seconds, jobs))
        self.current = None
        counted = "" if jobs is None else f", {jobs} Spark jobs"
        self.say(f"  done in {seconds:.1f} s{counted}")

    def _context(self) -> Any:
        if self.spark is None or is_connect(self.spark):
            return None
        return self.spark.sparkContext

    @staticmethod
    def _jobs_of(context: Any, group: str) -> Optional[int]:
        if context is None:
            return None
        context.setLocalProperty("spark.jobGroup.id", None)  # type: ignore[arg-type]
        # The status store is fed asynchronously: drain the listener bus first.
        context._jsc.sc().listenerBus().waitUntilEmpty()
        return len(context.statusTracker().getJobIdsForGroup(group))


def is_connect(spark: Any) -> bool:
    return type(spark).__module__.startswith("pyspark.sql.connect")
