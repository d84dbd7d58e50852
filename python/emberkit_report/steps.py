"""The profile and the integrity checks of a built dataset, as the report's records.

Every figure comes from emberkit; the driver receives aggregates, the offending
rows of the integrity checks and nothing else.
"""

from __future__ import annotations

import datetime
import math
from dataclasses import dataclass
from typing import Any, Dict, List, Optional, Sequence, Tuple

from .records import FeatureProfile, Finding, Profile

EXAMPLES = 5
EXAMPLE_LENGTH = 100
EPOCH = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)


# --------------------------------------------------------------------- profile


def temporal_features(dataset: Any) -> Dict[str, str]:
    """Features and target held as dates or timestamps: their figures are days or seconds since 1970."""
    from pyspark.sql import types as T

    found = {}
    for frame in (dataset.features_training, dataset.target_training):
        schema = frame.schema
        for field in list(schema.fields):
            if isinstance(field.dataType, T.DateType):
                found[field.name] = "date"
            elif isinstance(field.dataType, (T.TimestampType, T.TimestampNTZType)):
                found[field.name] = "timestamp"
    return found


def profile_dataset(dataset: Any, temporal: Dict[str, str]) -> Profile:
    profile = dataset.generate_data_profile()
    features = []
    for name, feature in profile.feature_profiles.items():
        kind = feature.type.value
        features.append(
            FeatureProfile(
                feature=name,
                type=kind,
                minimum=as_date(feature.minimum, temporal.get(name)),
                maximum=as_date(feature.maximum, temporal.get(name)),
                # For a continuous feature the profile counts its samples here, not its values.
                distinct_values=None if kind == "continuous" else feature.distinct_values,
                missing_values=int(feature.missing_values),
                missing_share=float(feature.missing_values_percentage),
            )
        )
    return Profile(str(profile.name), profile.hash, features)


def as_date(value: Any, kind: Optional[str]) -> Any:
    """Epoch seconds of a date or timestamp feature as ISO text (UTC, the report's session zone)."""
    if kind is None or not isinstance(value, (int, float)) or isinstance(value, bool) or math.isnan(value):
        return value
    moment = EPOCH + datetime.timedelta(seconds=float(value))
    return moment.date().isoformat() if kind == "date" else moment.strftime("%Y-%m-%d %H:%M:%S")


# -------------------------------------------------------------------- integrity


@dataclass(frozen=True)
class IntegrityCheck:
    """One check to run: `ordering` (columns A, B: A must not be greater than B), `duplicates`
    (no two rows share the columns) or `missing_ids` (the one column is never empty)."""

    check: str
    columns: Tuple[str, ...]
    ids: Tuple[str, ...]  # the columns that name an offending row
    rule: str = ""
    meaning: str = ""


def run_check(dataset: Any, check: IntegrityCheck) -> Finding:
    if check.check == "ordering":
        first, second = check.columns
        rows = dataset.check_column_ordering_violations(second, first, ids=check.ids)
        rule = f"{first} must not be greater than {second}"
        meaning = "rows where it is"
    elif check.check == "duplicates":
        rows = dataset.check_duplicate_row_violations(tuple(check.columns), ids=check.ids)
        rule = f"no two rows share the values of {', '.join(check.columns)}"
        meaning = "every row of a repeated group"
    else:
        (column,) = check.columns
        rows = dataset.check_missing_ids(column, primary_ids=list(check.ids))
        rule = f"every row has a {column}"
        meaning = f"rows without a {column}"
    examples, count = summarize([row for _, row in rows], list(check.ids) + list(check.columns), bool(check.ids))
    return Finding(check.check, check.rule or rule, check.meaning or meaning, count, examples)


# The record keys the checks add: every other column in one text, which the examples replace.
RECORD_KEYS = {"order_violation_id", "duplicate_record_id", "missing_record_id"}
# Columns shown beside the compared ones when no id column names a row.
CONTEXT_COLUMNS = 3


def summarize(rows: Sequence[Any], lead: Sequence[str], has_ids: bool) -> Tuple[List[str], int]:
    """A few offending rows, each as its id and the values the check compared, and how many there are."""
    texts = sorted({example(row, lead, has_ids) for row in rows}, key=natural_order)
    return texts[:EXAMPLES], len(rows)


def example(row: Any, lead: Sequence[str], has_ids: bool) -> str:
    names = [c for c in dict.fromkeys(lead) if c in row.index]
    if not has_ids:
        names += [c for c in row.index if c not in RECORD_KEYS and c not in names][:CONTEXT_COLUMNS]
    text = ", ".join(f"{name}={shown(row[name])}" for name in names)
    return text if len(text) <= EXAMPLE_LENGTH else text[: EXAMPLE_LENGTH - 1] + "…"


def shown(value: Any) -> str:
    if value is None or (isinstance(value, float) and math.isnan(value)):
        return "–"
    if isinstance(value, float):
        return f"{value:g}"
    return str(value)


def natural_order(text: str) -> Tuple[int, str]:
    """Examples by the number of their first value when it is one, so that the smallest ids come first."""
    first = text.split(", ", 1)[0].partition("=")[2]
    return (int(first), text) if first.isdigit() else (2**63, text)
