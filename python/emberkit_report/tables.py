"""The user's own tables: two periods, their roles, optional checks and groups."""

from __future__ import annotations

from typing import Any, List

from .columns import quoted
from .data import (
    FairnessInput,
    Period,
    Roles,
    build_dataset,
    check_not_empty,
    check_rows,
    fairness_input,
    literals,
    load_model,
    load_periods,
    locate_sources,
    resolve_roles,
)
from .fairness import FairnessPlan, ModelRun
from .options import Options
from .pipeline import Prepared, describe_dataset
from .progress import Progress
from .records import FairnessSetup, Periods
from .steps import IntegrityCheck


class OwnTables:
    """The report's input from --expected/--new or --data. What can be checked before
    Spark starts (paths, formats, the model file) is checked when this is made."""

    def __init__(self, options: Options) -> None:
        self.options = options
        self.sources = locate_sources(options)
        self.model = load_model(options.model, options.features) if options.model else None

    def prepare(self, spark: Any, progress: Progress) -> Prepared:
        options = self.options
        with progress.step("reading the tables"):
            expected, new = load_periods(spark, options, self.sources)
            check_not_empty(expected, new)
            roles = resolve_roles(options, expected, new)
            fairness = fairness_input(options, roles, new, self.model)
            # Kept in Spark's memory: every later step reads them many times.
            expected.frame = expected.frame.cache()
            new.frame = new.frame.cache()
            check_rows(expected, new, roles, options.date_format)
        with progress.step(f"building the dataset (expected: {expected.label}, new: {new.label})"):
            dataset = build_dataset(expected, new, roles, options.date_format)
            periods = describe_periods(dataset, options, expected, new, roles)
        plan = fairness_plan(fairness, new) if fairness else None
        return Prepared(dataset, periods, integrity_checks(options, roles), plan)


def describe_periods(dataset: Any, options: Options, expected: Period, new: Period, roles: Roles) -> Periods:
    if options.data is None:
        source = {"expected": options.expected, "new": options.new}
    else:
        source = {"data": options.data, "split_by": options.split_by}
    return describe_dataset(
        dataset,
        description=f"The {expected.where.removeprefix('the ')} against {new.where}",
        source=source,
        labels=(expected.label, new.label),
        sample_fraction=options.sample,
        ids=roles.ids,
        dates=roles.dates,
        widened_types=roles.widened,
    )


def integrity_checks(options: Options, roles: Roles) -> List[IntegrityCheck]:
    # Offending rows are named by the id columns when there are any; a row without
    # a --id value is named by the other ids.
    ids = tuple(roles.ids)
    checks = []
    if options.order:
        checks.append(IntegrityCheck("ordering", tuple(options.order), ids))
    if options.unique:
        checks.append(IntegrityCheck("duplicates", tuple(options.unique), ids))
    if options.id:
        checks.append(IntegrityCheck("missing_ids", (options.id,), tuple(c for c in ids if c != options.id)))
    return checks


def fairness_plan(fairness: FairnessInput, new: Period) -> FairnessPlan:
    """Every value of --protected is a group; several values named together in --privileged
    (or --unprivileged) are measured as one group."""
    from pyspark.sql import functions as F

    frame = new.frame
    groups = fairness.protected
    privileged: Any = fairness.privileged[0]
    if len(fairness.privileged) > 1 or len(fairness.unprivileged) > 1:
        groups = unused_name(frame.columns, f"{fairness.protected} group")
        column = quoted(fairness.protected)
        named = F.when(column.isin(literals(fairness.privileged)), F.lit(joined(fairness.privileged)))
        if fairness.unprivileged:
            named = named.when(column.isin(literals(fairness.unprivileged)), F.lit(joined(fairness.unprivileged)))
        frame = frame.withColumn(groups, named.otherwise(column.cast("string")))
        privileged = joined(fairness.privileged)
    if fairness.prediction is not None:
        model, predictions = (
            f"stored predictions ({fairness.prediction})",
            f"the stored predictions in column {fairness.prediction}",
        )
        run = ModelRun(model, frame.select(quoted(groups), quoted(fairness.label), quoted(fairness.prediction)),
                       prediction=fairness.prediction)  # fmt: skip
    else:
        model = f"model {fairness.model_file}"
        predictions = f"the predictions of {type(fairness.model).__name__} from {fairness.model_file}"
        needed = list(dict.fromkeys(fairness.model_features + [groups, fairness.label]))
        run = ModelRun(model, frame.select([quoted(c) for c in needed]), fitted=fairness.model)
    unprivileged = joined(fairness.unprivileged) if fairness.unprivileged else None
    setup = FairnessSetup(
        description=setup_words(fairness, predictions, new.where),
        rows=new.where,
        protected=fairness.protected,
        privileged=joined(fairness.privileged),
        unprivileged=unprivileged,
        label=fairness.label,
        positive=fairness.positive,
        predictions=predictions,
        confidence=0.95,
        min_rows=30,
        features=list(fairness.model_features),
    )
    title = f"fairness ({fairness.protected}: {joined(fairness.privileged)} against every other group)"
    return FairnessPlan(title, setup, groups, fairness.label, fairness.positive, privileged, lambda: [run])


def setup_words(fairness: FairnessInput, predictions: str, where: str) -> str:
    unprivileged = f" and unprivileged {joined(fairness.unprivileged)}" if fairness.unprivileged else ""
    return (
        f"Measured on {where}: {predictions} against the label column {fairness.label}, "
        f"with {fairness.positive!r} as the favourable outcome (--positive); groups by column "
        f"{fairness.protected}, privileged {joined(fairness.privileged)}{unprivileged}."
    )


def joined(values: List[Any]) -> str:
    return ", ".join(str(v) for v in values)


def unused_name(columns: List[str], wanted: str) -> str:
    """`wanted`, lengthened until no column has that name."""
    name = wanted
    while name in columns:
        name = "_" + name
    return name
