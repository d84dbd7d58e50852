"""Fairness of every group: all of it from `emberkit.fairness.group_metrics`, one call per model."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Callable, List, Optional, Sequence

from .drift import number
from .errors import JobError
from .gate import FAIRNESS_METRICS
from .records import Fairness, FairnessSetup, GroupResult, MetricValue, ModelFairness

METRICS = list(FAIRNESS_METRICS)
CONFIDENCE = 0.95
MIN_ROWS = 30
NOTE = (
    "Individual fairness (similar rows treated alike) needs pairs of rows compared with each other "
    "and is not measured on Spark."
)


@dataclass
class ModelRun:
    """One model's predictions to measure: stored in a column, or made by a fitted model."""

    model: str  # as the page names it
    data: Any  # a Spark DataFrame or a bias dataset
    prediction: Optional[str] = None
    fitted: Any = None


@dataclass
class FairnessPlan:
    title: str  # of the step
    setup: FairnessSetup
    protected: Optional[str]  # the column that holds the groups (None: the bias dataset's own)
    label: Optional[str]  # None: the dataset's target
    positive: Any
    privileged: Any
    # Called inside the fairness step: a model may have to be fitted first.
    runs: Callable[[], List[ModelRun]]


def measure_fairness(plan: FairnessPlan) -> Fairness:
    models = [model_fairness(run.model, group_table(plan, run)) for run in plan.runs()]
    unprivileged = plan.setup.unprivileged
    for model in models:
        if unprivileged is not None and unprivileged not in {g.group for g in model.groups}:
            raise JobError(
                f"--unprivileged {unprivileged} never occurs in column {plan.setup.protected!r} of {plan.setup.rows}"
            )
    return Fairness(plan.setup, list(METRICS), models, NOTE)


def group_table(plan: FairnessPlan, run: ModelRun) -> Any:
    from emberkit.fairness import group_metrics

    keywords = {"protected": plan.protected, "label": plan.label}
    try:
        return group_metrics(
            run.data,
            **{k: v for k, v in keywords.items() if v is not None},
            prediction=run.prediction,
            model=run.fitted,
            positive=plan.positive,
            privileged=plan.privileged,
            metrics=list(METRICS),
            confidence=CONFIDENCE,
            min_rows=MIN_ROWS,
        )
    except (ValueError, TypeError) as error:
        raise JobError(f"fairness of {run.model} cannot be measured: {error}") from None


def model_fairness(model: str, table: Any) -> ModelFairness:
    """The groups of one model, in the table's order (protected columns first, then `rows`)."""
    columns = list(table.columns)
    protected = columns[: columns.index("rows")]
    groups = []
    for row in table.to_dict("records"):
        metrics = {
            m: MetricValue(
                value=number(row.get(m)),
                low=number(row.get(f"{m}_low")),
                high=number(row.get(f"{m}_high")),
                difference=number(row.get(f"{m}_diff")),
                ratio=number(row.get(f"{m}_ratio")),
            )
            for m in METRICS
        }
        groups.append(
            GroupResult(
                group=group_label([row[c] for c in protected]),
                rows=int(row["rows"]),
                privileged=bool(row.get("privileged", False)),
                metrics=metrics,
                note=row.get("note") if isinstance(row.get("note"), str) else None,
            )
        )
    return ModelFairness(model, groups)


def group_label(values: Sequence[Any]) -> str:
    return " & ".join("(missing)" if v is None else str(v) for v in values)
