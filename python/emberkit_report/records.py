"""The report's sections as typed records: what the page, summary.json and the gate read."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional

from .gate import Outcome

# A group difference larger than this (in absolute value) is named in the verdict.
FAIRNESS_GAP = 0.1


@dataclass
class Periods:
    description: str
    source: Dict[str, Any]  # where the rows come from: files, a table and its split, or the demo's table
    expected_label: str
    new_label: str
    expected_rows: int
    new_rows: int
    sample_fraction: float
    target: str
    target_kind: str
    features: List[str]
    categorical: List[str]
    ids: List[str]
    dates: List[str]
    # feature -> "date" or "timestamp": drift bins of these are days or seconds since 1970
    temporal: Dict[str, str] = field(default_factory=dict)
    widened_types: Dict[str, str] = field(default_factory=dict)
    checksum: Dict[str, Any] = field(default_factory=dict)


@dataclass
class FeatureProfile:
    feature: str
    type: str
    minimum: Any
    maximum: Any
    distinct_values: Optional[int]  # None for continuous features: the profile does not count them
    missing_values: int
    missing_share: float


@dataclass
class Profile:
    name: str
    hash: Any
    features: List[FeatureProfile]


@dataclass
class Finding:
    check: str  # ordering, duplicates or missing_ids
    rule: str
    meaning: str
    count: int  # offending rows
    examples: List[str]  # a few offending rows, each led by its id


@dataclass
class FeatureDrift:
    """One row of `emberkit.drift.dataset_drift`, typed."""

    feature: str
    role: str  # "feature" or "target"
    kind: str  # "continuous" or "categorical"
    test: Optional[str]  # "ks" or "chi2"
    ks_statistic: Optional[float]
    chi2_statistic: Optional[float]
    p_value: Optional[float]
    psi: Optional[float]
    js_distance: Optional[float]
    drifted: Optional[bool]
    reason: Optional[str]
    note: Optional[str]
    expected_rows: int
    new_rows: int
    expected_missing: int
    new_missing: int
    bins: List[Any]  # edges (continuous) or category labels (categorical)
    expected_shares: List[float]  # per bin, then the share of missing values
    new_shares: List[float]


@dataclass
class Drift:
    features: List[FeatureDrift]  # drifted first, then by PSI
    thresholds: Dict[str, float]

    @property
    def compared(self) -> List[FeatureDrift]:
        return [d for d in self.features if d.role == "feature"]

    @property
    def drifted(self) -> List[FeatureDrift]:
        return [d for d in self.compared if d.drifted]

    def of(self, name: str) -> Optional[FeatureDrift]:
        return next((d for d in self.features if d.feature == name), None)


@dataclass
class MetricValue:
    value: Optional[float]
    low: Optional[float]
    high: Optional[float]
    difference: Optional[float] = None  # privileged minus this group
    ratio: Optional[float] = None  # this group over privileged


@dataclass
class GroupResult:
    group: str
    rows: int
    privileged: bool
    metrics: Dict[str, MetricValue]
    note: Optional[str] = None


@dataclass
class ModelFairness:
    model: str
    groups: List[GroupResult]

    def largest_difference(self, metric: str) -> Optional[float]:
        """The difference of largest magnitude between the privileged group and another group."""
        found = [g.metrics[metric].difference for g in self.groups if not g.privileged and metric in g.metrics]
        found = [d for d in found if d is not None]
        return max(found, key=abs) if found else None


@dataclass
class FairnessSetup:
    description: str  # the setup in words
    rows: str  # which rows were measured
    protected: str
    privileged: str
    unprivileged: Optional[str]
    label: str
    positive: Any
    predictions: str
    confidence: float
    min_rows: int
    features: List[str] = field(default_factory=list)
    categorical: List[str] = field(default_factory=list)


@dataclass
class Fairness:
    setup: FairnessSetup
    metrics: List[str]
    models: List[ModelFairness]
    note: str

    def largest_difference(self, metric: str) -> Optional[float]:
        found = [m.largest_difference(metric) for m in self.models]
        found = [d for d in found if d is not None]
        return max(found, key=abs) if found else None


@dataclass
class Verdict:
    features: int
    drifted_features: List[str]
    target_drifted: Optional[bool]
    integrity: Dict[str, int]  # check -> offending rows
    fairness_gaps: Dict[str, float]  # metric -> largest difference beyond FAIRNESS_GAP
    conditions_failed: int
    passed: bool  # no condition failed

    @property
    def drifted_share(self) -> Optional[float]:
        return len(self.drifted_features) / self.features if self.features else None


@dataclass
class Report:
    periods: Periods
    profile: Profile
    integrity: List[Finding]
    drift: Drift
    fairness: Optional[Fairness]
    warnings: List[str]
    outcomes: List[Outcome] = field(default_factory=list)
