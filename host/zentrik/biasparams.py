"""Parameters of a fairness test."""

from dataclasses import dataclass
from typing import Any

__all__ = ["BiasParams"]


@dataclass(frozen=True, kw_only=True)
class BiasParams:
    """Which column is protected, its privileged and unprivileged values, and
    the label values that count as positive and negative outcomes."""

    protected: str
    privileged: Any
    unprivileged: Any
    positive_outcome_label: Any
    negative_outcome_label: Any
