"""The report on the user's own tables: two periods, their roles, optional checks and groups."""

from __future__ import annotations

import argparse
from typing import Any, Dict, List, Tuple

from .data import (
    FairnessInput,
    Period,
    Roles,
    build_dataset,
    check_groups,
    check_not_empty,
    check_rows,
    fairness_input,
    load_periods,
    resolve_roles,
)
from .errors import quote_name as quote
from .progress import Progress
from .steps import (
    Groups,
    Report,
    duplicates_finding,
    group_metrics,
    measure_drift,
    missing_ids_finding,
    ordering_finding,
    predictions_by_package,
    profile_dataset,
    unused_name,
)


def build_report(spark: Any, args: argparse.Namespace, progress: Progress) -> Report:
    report = Report()
    with progress.step("reading the tables"):
        expected, new = load_periods(spark, args)
        check_not_empty(expected, new)
        roles = resolve_roles(args, expected, new)
        fairness = fairness_input(args, roles, new)
        # Kept in Spark's memory: every later step reads them many times.
        expected.frame = expected.frame.cache()
        new.frame = new.frame.cache()
        expected_rows, new_rows = check_rows(expected, new, roles.target, roles.named[roles.target])
        rows_per_group = check_groups(fairness, new) if fairness else {}
    with progress.step(f"building the dataset (expected: {expected.label}, new: {new.label})"):
        dataset = build_dataset(expected, new, roles, args.date_format)
        report.periods = describe_periods(dataset, args, expected, new, roles)
    with progress.step("profiling the data"):
        report.profile = profile_dataset(dataset)
    if args.order or args.unique or args.id:
        with progress.step("checking data integrity"):
            report.integrity = check_integrity(dataset, args, roles)
    with progress.step("measuring drift of every feature"):
        report.drift, report.drift_histograms = measure_drift(dataset)
    if fairness:
        groups = Groups(fairness.protected, fairness.privileged, fairness.unprivileged)
        with progress.step(
            f"fairness ({fairness.protected}: {groups.privileged_label} vs {groups.unprivileged_label})"
        ):
            report.fairness, report.fairness_setup = measure_fairness(new, fairness, groups)
            report.fairness_setup["rows_per_group"] = rows_per_group
    return report


def describe_periods(
    dataset: Any, args: argparse.Namespace, expected: Period, new: Period, roles: Roles
) -> Dict[str, Any]:
    source = {"expected": args.expected, "new": args.new} if args.data is None else {"data": args.data}
    return {
        "description": f"The {expected.where.removeprefix('the ')} against {new.where}",
        "source": source,
        "split_by": args.split_by,
        "expected_label": expected.label,
        "new_label": new.label,
        "expected_rows": dataset.number_of_training_samples,
        "new_rows": dataset.number_of_testing_samples,
        "sample_fraction": args.sample,
        "target": dataset.target_name,
        "target_kind": "categorical" if dataset.is_target_categorical() else "continuous",
        "categorical": sorted(dataset.categorical_features) if hasattr(dataset, "categorical_features") else None,
        "ids": list(roles.ids),
        "dates": list(roles.dates),
        "widened_types": dict(roles.widened),
        "features": list(dataset.feature_names),
        "checksum": dict(dataset.checksum),
    }


def check_integrity(dataset: Any, args: argparse.Namespace, roles: Roles) -> Dict[str, Any]:
    # Offending rows are named by the id columns when there are any.
    ids = [c for c in roles.ids if c != args.id]
    findings = {}
    if args.order:
        first, second = args.order
        findings["ordering"] = ordering_finding(dataset, first, second, ids=ids)
    if args.unique:
        findings["duplicates"] = duplicates_finding(dataset, args.unique, ids=ids)
    if args.id:
        findings["missing_ids"] = missing_ids_finding(dataset, args.id, primary_ids=ids)
    return findings


def measure_fairness(
    new: Period, fairness: FairnessInput, groups: Groups
) -> Tuple[List[Dict[str, Any]], Dict[str, Any]]:
    """Metrics per group on the new period, from the stored predictions or the model's.

    Labels and predictions are compared with the positive outcome first, so that
    every metric counts positive (1) against any other outcome (0). The metrics
    see plain column names only: whatever the user's columns are called.
    """
    from pyspark.sql import functions as F

    from emberkit import SparkPrecalculatedModel
    from zentrik.calculation_handlers import calculate

    frame = new.frame
    if fairness.prediction is not None:
        # The stored predictions served as a scoring system would: looked up by a row key.
        key = unused_name(frame.columns, "row_key")
        keyed = frame.withColumn(key, F.monotonically_increasing_id()).cache()
        stored = keyed.select(F.col(key), F.col(quote(fairness.prediction)).alias("prediction"))
        rows = keyed.select(
            F.col(key), F.col(quote(groups.protected)).alias("protected"), F.col(quote(fairness.label)).alias("label")
        )
        lookup = SparkPrecalculatedModel(stored, "prediction")
        scored, prediction = calculate("predictions", lookup, rows, data_type=type(rows))
        model = f"stored predictions ({fairness.prediction})"
        description = f"Stored predictions in column {fairness.prediction} on {new.where}"
    else:
        needed = list(dict.fromkeys(fairness.model_features + [groups.protected, fairness.label]))
        rows = frame.select([F.col(quote(c)) for c in needed])
        prediction = unused_name(needed, "prediction")
        scored = predictions_by_package(fairness.model, rows, fairness.model_features, prediction, fairness.label)
        scored = scored.select(
            F.col(quote(groups.protected)).alias("protected"),
            F.col(quote(fairness.label)).alias("label"),
            F.col(quote(prediction)).alias("prediction"),
        )
        prediction = "prediction"
        model = f"model {fairness.model_file}"
        description = f"Predictions of {type(fairness.model).__name__} from {fairness.model_file} on {new.where}"
    scored = scored.select(
        F.col("protected"),
        (F.col("label") == F.lit(fairness.positive_label)).cast("int").alias("positive_label"),
        (F.col(prediction) == F.lit(fairness.positive_prediction)).cast("int").alias("positive_prediction"),
    ).cache()
    plain = Groups("protected", groups.privileged, groups.unprivileged)
    results = group_metrics(scored, "positive_prediction", "positive_label", plain, model)
    setup = {
        "description": description,
        "rows": "the new period",
        "protected": groups.protected,
        "privileged": groups.privileged_label,
        "unprivileged": groups.unprivileged_label,
        "privileged_values": list(groups.privileged),
        "unprivileged_values": list(groups.unprivileged),
        "label": fairness.label,
        "positive_outcome_label": fairness.positive_label,
        "prediction": fairness.prediction,
        "model_file": fairness.model_file,
        "features": list(fairness.model_features),
        "models": [model],
    }
    return results, setup
