"""The steps of the report on a built dataset: profile, integrity, drift and fairness.

Every figure comes from emberkit and zentrik's dispatch; the driver receives
aggregates, the offending rows of the integrity checks and nothing else.
"""

from __future__ import annotations

import math
import sys
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, Iterator, List, Optional, Sequence, Tuple

from .errors import quoted

DRIFT_BINS = 10
# Categories drawn per categorical feature; the rest are lumped into one last bin.
MAX_CATEGORIES = 20
OTHER = "(other)"
EXAMPLE_KEYS = 5
EXAMPLE_KEY_LENGTH = 120
PSI_FLOOR = 1e-4

# Every metric the package registers, in its order; metric_diff is reported per metric.
GROUP_METRICS = [
    "accuracy",
    "true_pos_rate",
    "true_neg_rate",
    "demographic_parity",
    "equal_odds_tpr",
    "equal_odds_tnr",
    "equal_opportunity",
]
UNAVAILABLE_METRICS = ["individual_fairness"]


@dataclass
class Report:
    periods: Dict[str, Any] = field(default_factory=dict)
    profile: Dict[str, Any] = field(default_factory=dict)
    integrity: Dict[str, Any] = field(default_factory=dict)
    drift: List[Dict[str, Any]] = field(default_factory=list)
    drift_histograms: Dict[str, Dict[str, Any]] = field(default_factory=dict)
    fairness: List[Dict[str, Any]] = field(default_factory=list)
    fairness_setup: Dict[str, Any] = field(default_factory=dict)


# --------------------------------------------------------------------- profile


def profile_dataset(dataset: Any) -> Dict[str, Any]:
    profile = dataset.generate_data_profile()
    features = []
    for name, feature in profile.feature_profiles.items():
        features.append(
            {
                "feature": name,
                "type": feature.type.value,
                "minimum": feature.minimum,
                "maximum": feature.maximum,
                "distinct_values": feature.distinct_values,
                "missing_values": feature.missing_values,
                "missing_values_percentage": feature.missing_values_percentage,
            }
        )
    return {"name": profile.name, "hash": profile.hash, "features": features}


# -------------------------------------------------------------------- integrity


def summarize_findings(rows: Iterator[Tuple[int, Any]], key_column: str, rule: str, meaning: str) -> Dict[str, Any]:
    keys = [str(row[key_column]) for _, row in rows]
    # Keys come in no defined order; the smallest numeric ids make stable examples.
    examples = sorted(set(keys), key=key_order)[:EXAMPLE_KEYS]
    examples = [k if len(k) <= EXAMPLE_KEY_LENGTH else k[: EXAMPLE_KEY_LENGTH - 1] + "…" for k in examples]
    return {"rule": rule, "meaning": meaning, "count": len(keys), "examples": examples}


def key_order(key: str) -> Tuple[int, str]:
    first = key.split("|", 1)[0].partition("=")[2]
    return (int(first), key) if first.isdigit() else (sys.maxsize, key)


def ordering_finding(dataset: Any, first: str, second: str, meaning: str = "", ids: Any = None) -> Dict[str, Any]:
    """Rows where `first` is greater than `second` (values must ascend in the order named)."""
    rows = dataset.check_column_ordering_violations(second, first, ids=ids)
    rule = f"{first} must not be greater than {second}"
    return summarize_findings(rows, "order_violation_id", rule=rule, meaning=meaning or "rows where it is")


def duplicates_finding(dataset: Any, columns: Sequence[str], meaning: str = "", ids: Any = None) -> Dict[str, Any]:
    rows = dataset.check_duplicate_row_violations(tuple(columns), ids=ids)
    rule = f"no two rows share the values of {', '.join(columns)}"
    return summarize_findings(
        rows, "duplicate_record_id", rule=rule, meaning=meaning or "every row of a repeated group"
    )


def missing_ids_finding(
    dataset: Any, column: str, meaning: str = "", primary_ids: Optional[List[str]] = None
) -> Dict[str, Any]:
    rows = dataset.check_missing_ids(column, primary_ids=primary_ids)
    rule = f"every row has a {column}"
    return summarize_findings(rows, "missing_record_id", rule=rule, meaning=meaning or f"rows without a {column}")


# ------------------------------------------------------------------------- drift


def measure_drift(dataset: Any) -> Tuple[List[Dict[str, Any]], Dict[str, Dict[str, Any]]]:
    """PSI of every feature and the target, KS statistic and p-value of the continuous
    ones, most drifted first; and the shares per bin of each, for the plots."""
    drift = []
    histograms = {}
    for row in drift_table(dataset):
        entry = {
            "feature": str(row["feature"]),
            "role": row["role"],
            "kind": row["kind"],
            "psi": number(row.get("psi")),
            "ks_statistic": number(row.get("ks_statistic")),
            "p_value": number(row.get("p_value")),
            "expected_rows": int(row["expected_rows"]),
            "new_rows": int(row["new_rows"]),
            "expected_missing": int(row["expected_missing"]),
            "new_missing": int(row["new_missing"]),
        }
        note = row.get("note")
        if isinstance(note, str) and note:
            entry["note"] = note
        drift.append(entry)
        expected, new = [float(x) for x in row["expected_shares"]], [float(x) for x in row["new_shares"]]
        if expected and new:
            # The last share of each list is that of the missing values.
            histograms[entry["feature"]] = {
                "kind": entry["kind"],
                "bins": [float(b) if entry["kind"] == "continuous" else b for b in row["bins"]],
                "expected": expected[:-1],
                "new": new[:-1],
                "expected_missing": expected[-1],
                "new_missing": new[-1],
            }
    drift.sort(key=lambda e: (-(e["psi"] if e["psi"] is not None else -1.0), e["feature"]))
    return drift, histograms


def number(value: Any) -> Optional[float]:
    """A float, or None for a missing or NaN value (pandas shows None as NaN)."""
    if value is None:
        return None
    value = float(value)
    return None if math.isnan(value) else value


def drift_table(dataset: Any) -> List[Dict[str, Any]]:
    """One row per feature, then the target, with the columns of `emberkit.drift.dataset_drift`.

    The whole-dataset calculation runs in a constant number of passes.
    """
    from emberkit.drift import dataset_drift

    try:
        table = dataset_drift(dataset, bins=DRIFT_BINS, max_categories=MAX_CATEGORIES)
    except ValueError:
        # It refuses a feature without any value in one period; for a report that
        # is the largest drift there is, and the per-feature path measures it.
        return per_feature_drift(dataset)
    return table.to_dict("records")


def per_feature_drift(dataset: Any) -> List[Dict[str, Any]]:
    """The drift table computed feature by feature through zentrik's dispatch.

    Continuous columns are binned at the deciles of the expected period, the
    outer edges stretched to the extremes of both periods: the usual bins of the
    stability index, and every non-null value falls into one of them.
    """
    import zentrik
    from zentrik.calculation_handlers import calculate

    features = list(dataset.feature_names)
    target = dataset.target_name
    continuous = [f for f in features if dataset.is_continuous_feature(f)]
    if not dataset.is_target_categorical():
        continuous.append(target)
    edges_of = bin_edges(dataset, continuous)
    expected_rows, new_rows = dataset.number_of_training_samples, dataset.number_of_testing_samples

    table = []
    for name in features + [target]:
        if name == target:
            expected, new = dataset.target_training, dataset.target_testing
        else:
            expected, new = dataset.feature_training(name), dataset.feature_testing(name)
        row: Dict[str, Any] = {
            "feature": name,
            "role": "target" if name == target else "feature",
            "kind": "continuous" if name in continuous else "categorical",
            "expected_rows": expected_rows,
            "new_rows": new_rows,
            "bins": [],
            "expected_shares": [],
            "new_shares": [],
            "psi": None,
            "ks_statistic": None,
            "p_value": None,
            "note": None,
        }
        if name in continuous:
            edges = edges_of[name]
            if len(edges) < 2:
                row.update(expected_missing=expected_rows, new_missing=new_rows, note="no spread of values to bin")
                table.append(row)
                continue
            expected_shares, new_shares = zentrik.histogram(expected, new, breakpoints=edges)
            expected_counts = counts_of(expected_shares, expected_rows)
            new_counts = counts_of(new_shares, new_rows)
            row["ks_statistic"], row["p_value"] = calculate("ks_2samp", expected, new)
            row["bins"] = edges
        else:
            labels, expected_counts, new_counts = category_counts(expected, new, expected_rows, new_rows)
            row["bins"] = labels
        # Values in no bin are the missing ones (null, and NaN for continuous features).
        row["expected_missing"] = expected_rows - sum(expected_counts)
        row["new_missing"] = new_rows - sum(new_counts)
        row["expected_shares"] = shares_of(expected_counts + [row["expected_missing"]], expected_rows)
        row["new_shares"] = shares_of(new_counts + [row["new_missing"]], new_rows)
        row["psi"] = population_stability_index(row["expected_shares"], row["new_shares"])
        table.append(row)
    return table


def counts_of(shares: Sequence[float], rows: int) -> List[int]:
    return [round(float(share) * rows) for share in shares]


def shares_of(counts: Sequence[int], rows: int) -> List[float]:
    return [count / rows for count in counts] if rows > 0 else []


def category_counts(
    expected: Any, new: Any, expected_rows: int, new_rows: int
) -> Tuple[List[Any], List[int], List[int]]:
    """The most frequent categories with their counts per period, the rest summed into
    a last bin labelled OTHER; one aggregation for both periods."""
    from pyspark.sql import functions as F

    value = expected.columns[0]
    both = expected.select(quoted(value).alias("value"), F.lit(1).alias("in_expected")).unionByName(
        new.select(quoted(value).alias("value"), F.lit(0).alias("in_expected"))
    )
    grouped = both.groupBy("value").agg(
        F.sum("in_expected").alias("expected"), F.sum(1 - F.col("in_expected")).alias("new")
    )
    # The null group first (it is the missing bin, not a category), then by rows in the
    # expected period, then in the new one; the value breaks ties so that the choice is stable.
    rows = (
        grouped.orderBy(F.col("value").isNull().desc(), F.col("expected").desc(), F.col("new").desc(), F.col("value"))
        .limit(MAX_CATEGORIES + 2)
        .collect()
    )
    present = [r for r in rows if r["value"] is not None]
    labels = [r["value"] for r in present[:MAX_CATEGORIES]]
    expected_counts = [int(r["expected"]) for r in present[:MAX_CATEGORIES]]
    new_counts = [int(r["new"]) for r in present[:MAX_CATEGORIES]]
    if len(present) > MAX_CATEGORIES:
        missing = [r for r in rows if r["value"] is None]
        expected_missing = int(missing[0]["expected"]) if missing else 0
        new_missing = int(missing[0]["new"]) if missing else 0
        labels.append(OTHER)
        expected_counts.append(expected_rows - expected_missing - sum(expected_counts))
        new_counts.append(new_rows - new_missing - sum(new_counts))
    return labels, expected_counts, new_counts


def bin_edges(dataset: Any, names: Sequence[str]) -> Dict[str, List[float]]:
    """Ascending, distinct edges per column: the extremes over both periods around
    the expected period's deciles. Each frame is aggregated once for all columns.

    NaN is left out: it would become the maximum and make the edges NaN.
    """
    from pyspark.sql import functions as F

    deciles = [i / DRIFT_BINS for i in range(1, DRIFT_BINS)]

    def finite(name: str) -> Any:
        column = quoted(name)
        return F.when(~F.isnan(column), column)

    def aggregate(frame: Any, columns: Sequence[str], make: Callable[[Any], List[Any]]) -> Dict[str, Any]:
        if not columns:
            return {}
        row = frame.agg(*[F.struct(*make(finite(n))).alias(f"c{i}") for i, n in enumerate(columns)]).first()
        return {name: list(row[f"c{i}"]) for i, name in enumerate(columns)}

    target = dataset.target_name
    plain = [n for n in names if n != target]
    with_target = [n for n in names if n == target]
    extremes = aggregate(dataset.features, plain, lambda c: [F.min(c), F.max(c)])
    extremes.update(aggregate(dataset.target, with_target, lambda c: [F.min(c), F.max(c)]))
    inner = aggregate(dataset.features_training, plain, lambda c: [F.percentile_approx(c, deciles)])
    inner.update(aggregate(dataset.target_training, with_target, lambda c: [F.percentile_approx(c, deciles)]))

    edges = {}
    for name in names:
        low, high = extremes[name]
        if low is None or high is None:
            edges[name] = []
            continue
        middle = [x for x in (inner[name][0] or []) if x is not None and low < x < high]
        edges[name] = sorted({float(low), float(high), *(float(x) for x in middle)})
    return edges


def population_stability_index(expected: Sequence[float], new: Sequence[float]) -> Optional[float]:
    """PSI over aligned shares (the missing values' share included as the last bin).

    Shares of zero are raised to a small floor so that a bin empty in one period
    counts as a large, finite shift.
    """
    if not len(expected) or not len(new):
        return None
    total = 0.0
    for e, n in zip(expected, new):
        e, n = max(float(e), PSI_FLOOR), max(float(n), PSI_FLOOR)
        total += (n - e) * math.log(n / e)
    return total


# ---------------------------------------------------------------------- fairness


@dataclass
class Groups:
    """The protected column and the values of its two groups, with the labels the report shows."""

    protected: str
    privileged: List[Any]
    unprivileged: List[Any]

    @property
    def privileged_label(self) -> str:
        return ", ".join(str(v) for v in self.privileged)

    @property
    def unprivileged_label(self) -> str:
        return ", ".join(str(v) for v in self.unprivileged)


def predictions_by_package(model: Any, data: Any, features: List[str], prediction: str, label: Optional[str]) -> Any:
    from zentrik.calculation_handlers import calculate

    scored, _ = calculate(
        "predictions",
        model,
        data,
        data_type=type(data),
        feature_cols=features,
        prediction_label=prediction,
        target_label=label,
    )
    return scored


def group_metrics(
    scored: Any, prediction: str, label: str, groups: Groups, model: str, positive: Any = 1, negative: Any = 0
) -> List[Dict[str, Any]]:
    from pyspark.sql import functions as F

    from zentrik.calculation_handlers import calculate

    outcomes = {"positive_outcome_label": positive, "negative_outcome_label": negative}
    results = []
    for group, values in (
        (groups.privileged_label, groups.privileged),
        (groups.unprivileged_label, groups.unprivileged),
    ):
        rows = scored.where(quoted(groups.protected).isin([F.lit(v) for v in values]))
        for name in GROUP_METRICS:
            value = calculate(name, data=rows, pred=prediction, label=label, **outcomes)
            results.append({"metric": name, "group": group, "value": value, "model": model})
        for name in UNAVAILABLE_METRICS:
            try:
                value = calculate(name, data=rows, pred=prediction, label=label, **outcomes)
                results.append({"metric": name, "group": group, "value": value, "model": model})
            except NotImplementedError as error:
                results.append({"metric": name, "group": group, "value": None, "model": model, "note": str(error)})
    for name in GROUP_METRICS:
        value = calculate(
            "metric_diff",
            metric=host_metric(name),
            pred=prediction,
            label=label,
            protected=groups.protected,
            data=scored,
            privileged=list(groups.privileged),
            unprivileged=list(groups.unprivileged),
            **outcomes,
        )
        results.append({"metric": name, "group": "difference", "value": value, "model": model})
    return results


def host_metric(name: str) -> Callable[..., Dict[str, Any]]:
    """The metric callable the group difference expects: the named calculation, by data type."""
    from zentrik.calculation_handlers import calculate

    def metric(**kwargs: Any) -> Dict[str, Any]:
        return {name: calculate(name, **kwargs)}

    metric.__name__ = name
    return metric


def unused_name(columns: Sequence[str], wanted: str) -> str:
    """`wanted`, lengthened until no column has that name."""
    name = wanted
    while name in columns:
        name = "_" + name
    return name
