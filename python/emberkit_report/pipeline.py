"""The report's steps, in one order for the demo and for the user's tables.

A source (the demo, or the user's tables) reads its data and builds the dataset;
from there every run takes the same steps: profile, integrity, drift, fairness,
then the verdict and the gate's conditions.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional, Protocol, Sequence, Tuple

from .drift import measure_drift
from .errors import JobError
from .fairness import FairnessPlan, measure_fairness
from .gate import Condition, evaluate
from .options import Options
from .progress import Progress
from .records import FAIRNESS_GAP, Drift, Periods, Report, Verdict
from .steps import IntegrityCheck, profile_dataset, run_check, temporal_features

# Fewer rows than this in a period make shares, PSI and p-values too rough to trust.
FEW_ROWS = 100


@dataclass
class Prepared:
    """What a source hands to the steps."""

    dataset: Any
    periods: Periods
    integrity: List[IntegrityCheck]
    fairness: Optional[FairnessPlan]
    warnings: List[str] = field(default_factory=list)


class Source(Protocol):
    def prepare(self, spark: Any, progress: Progress) -> Prepared: ...


def build_report(spark: Any, source: Source, options: Options, progress: Progress) -> Report:
    prepared = source.prepare(spark, progress)
    dataset = prepared.dataset
    check_named_features(options.fail_on, prepared.periods)
    with progress.step("profiling the data"):
        profile = profile_dataset(dataset, prepared.periods.temporal)
    integrity = []
    if prepared.integrity:
        with progress.step("checking data integrity"):
            integrity = [run_check(dataset, check) for check in prepared.integrity]
    with progress.step("measuring drift of every feature"):
        drift = measure_drift(dataset)
    fairness = None
    if prepared.fairness is not None:
        with progress.step(prepared.fairness.title):
            fairness = measure_fairness(prepared.fairness)
    warnings = prepared.warnings + row_warnings(prepared.periods, options.sample) + drift_warnings(drift)
    report = Report(prepared.periods, profile, integrity, drift, fairness, warnings)
    report.outcomes = evaluate(options.fail_on, lambda condition: measured(report, condition))
    return report


def describe_dataset(
    dataset: Any,
    *,
    description: str,
    source: Dict[str, Any],
    labels: Tuple[str, str],
    sample_fraction: float,
    ids: Sequence[str],
    dates: Sequence[str],
    widened_types: Optional[Dict[str, str]] = None,
) -> Periods:
    features = list(dataset.feature_names)
    return Periods(
        description=description,
        source=source,
        expected_label=labels[0],
        new_label=labels[1],
        expected_rows=dataset.number_of_training_samples,
        new_rows=dataset.number_of_testing_samples,
        sample_fraction=sample_fraction,
        target=dataset.target_name,
        target_kind="categorical" if dataset.is_target_categorical() else "continuous",
        features=features,
        categorical=[f for f in features if dataset.is_categorical_feature(f)],
        ids=list(ids),
        dates=list(dates),
        temporal=temporal_features(dataset),
        widened_types=dict(widened_types or {}),
        checksum=dict(dataset.checksum),
    )


def check_named_features(conditions: Sequence[Condition], periods: Periods) -> None:
    """A condition on a feature that is not compared is bad input, caught before the long steps."""
    known = set(periods.features) | {periods.target}
    for condition in conditions:
        feature = condition.feature
        if feature is not None and feature not in known:
            raise JobError(f"--fail-on {condition.text!r}: no feature or target is named {feature!r}")


def measured(report: Report, condition: Condition) -> Optional[float]:
    """The figure a condition compares, or None when the run did not measure it."""
    verdict = verdict_of(report)
    if condition.name == "drifted_features":
        return float(len(verdict.drifted_features))
    if condition.name == "drifted_share":
        return verdict.drifted_share
    if condition.feature is not None:
        entry = report.drift.of(condition.feature)
        if entry is None:
            return None
        return entry.psi if condition.name.startswith("psi.") else entry.js_distance
    if condition.integrity_check is not None:
        count = verdict.integrity.get(condition.integrity_check)
        return None if count is None else float(count)
    if condition.fairness_metric is not None and report.fairness is not None:
        difference = report.fairness.largest_difference(condition.fairness_metric)
        return None if difference is None else abs(difference)
    return None


def verdict_of(report: Report) -> Verdict:
    target = next((d for d in report.drift.features if d.role == "target"), None)
    gaps: Dict[str, float] = {}
    if report.fairness is not None:
        for metric in report.fairness.metrics:
            difference = report.fairness.largest_difference(metric)
            if difference is not None and abs(difference) > FAIRNESS_GAP:
                gaps[metric] = difference
    failed = sum(o.failed for o in report.outcomes)
    return Verdict(
        features=len(report.drift.compared),
        drifted_features=[d.feature for d in report.drift.drifted],
        target_drifted=None if target is None else target.drifted,
        integrity={f.check: f.count for f in report.integrity},
        fairness_gaps=gaps,
        conditions_failed=failed,
        passed=failed == 0,
    )


def row_warnings(periods: Periods, sample: float) -> List[str]:
    sampled = f" (after --sample {sample:g})" if sample < 1.0 else ""
    return [
        f"the {name} period has only {rows} rows{sampled}: too few for shares, PSI and p-values to be trusted"
        for name, rows in (("expected", periods.expected_rows), ("new", periods.new_rows))
        if rows < FEW_ROWS
    ]


def drift_warnings(drift: Drift) -> List[str]:
    return [f"{d.feature}: {d.note}" for d in drift.features if d.note and "no values" in d.note]
