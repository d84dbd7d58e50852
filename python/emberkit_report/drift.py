"""The drift of every feature: all of it from `emberkit.drift.dataset_drift`, in one call."""

from __future__ import annotations

import math
from typing import Any, Dict, Optional

from .errors import JobError
from .records import Drift, FeatureDrift

DRIFT_BINS = 10
# Categories kept per categorical feature; the rest are one "(other)" bin.
MAX_CATEGORIES = 20
OTHER = "(other)"
NEW = "(new)"
# The verdict's thresholds, as dataset_drift applies them by default; said on the page.
THRESHOLDS = {"psi": 0.2, "js_distance": 0.1, "p_value": 0.05}


def measure_drift(dataset: Any) -> Drift:
    """Every feature and the target, drifted ones first, then by PSI."""
    from emberkit.drift import dataset_drift

    try:
        table = dataset_drift(dataset, bins=DRIFT_BINS, max_categories=MAX_CATEGORIES, thresholds=dict(THRESHOLDS))
    except (ValueError, TypeError) as error:
        raise JobError(f"the drift cannot be measured: {error}") from None
    features = [feature_drift(row) for row in table.to_dict("records")]
    features.sort(key=rank)
    return Drift(features, dict(THRESHOLDS))


def rank(entry: FeatureDrift) -> tuple:
    return (not entry.drifted, -(entry.psi if entry.psi is not None else -1.0), entry.feature)


def feature_drift(row: Dict[str, Any]) -> FeatureDrift:
    return FeatureDrift(
        feature=str(row["feature"]),
        role=str(row["role"]),
        kind=str(row["kind"]),
        test=text(row.get("test")),
        ks_statistic=number(row.get("ks_statistic")),
        chi2_statistic=number(row.get("chi2_statistic")),
        p_value=number(row.get("p_value")),
        psi=number(row.get("psi")),
        js_distance=number(row.get("js_distance")),
        drifted=None if row.get("drifted") is None else bool(row["drifted"]),
        reason=text(row.get("reason")),
        note=text(row.get("note")),
        expected_rows=int(row["expected_rows"]),
        new_rows=int(row["new_rows"]),
        expected_missing=int(row["expected_missing"]),
        new_missing=int(row["new_missing"]),
        bins=[float(b) if row["kind"] == "continuous" else plain(b) for b in row["bins"]],
        expected_shares=[float(x) for x in row["expected_shares"]],
        new_shares=[float(x) for x in row["new_shares"]],
    )


def number(value: Any) -> Optional[float]:
    """A float, or None for a missing or NaN value (pandas shows None as NaN)."""
    if value is None:
        return None
    value = float(value)
    return None if math.isnan(value) else value


def text(value: Any) -> Optional[str]:
    return value if isinstance(value, str) and value else None


def plain(value: Any) -> Any:
    """A category label as a plain Python value (NumPy scalars as their item)."""
    if hasattr(value, "item") and not hasattr(value, "__len__"):
        return value.item()
    return value
