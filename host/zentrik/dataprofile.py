"""Data profile records: one profile per feature, gathered per dataset."""

import enum
from dataclasses import dataclass, field
from typing import Any, Dict

__all__ = ["DataProfile", "FeatureDataProfile", "FeatureType"]


class FeatureType(enum.Enum):
    Categorical = "categorical"
    Continuous = "continuous"
    Date = "date"
    ID = "id"


@dataclass(frozen=True, kw_only=True)
class FeatureDataProfile:
    """Summary of one feature. `minimum`/`maximum` are NaN where not meaningful;
    `missing_values_percentage` is a fraction of all rows."""

    feature: str
    type: FeatureType
    minimum: Any
    maximum: Any
    distinct_values: int
    missing_values: int
    missing_values_percentage: float


@dataclass(kw_only=True)
class DataProfile:
    """Profile of a dataset: its name, its content hash and its feature profiles."""

    name: str
    hash: str
    _features: Dict[str, FeatureDataProfile] = field(default_factory=dict, init=False, repr=False)

    def add_feature_profile(self, profile: FeatureDataProfile) -> None:
        """Add the profile of one more feature; each feature is profiled once."""
        if not isinstance(profile, FeatureDataProfile):
            raise TypeError(f"expected a FeatureDataProfile, got {type(profile).__qualname__}")
        if profile.feature in self._features:
            raise ValueError(f"feature {profile.feature!r} is already profiled")
        self._features[profile.feature] = profile

    @property
    def feature_profiles(self) -> Dict[str, FeatureDataProfile]:
        """Feature name to profile, in the order the profiles were added (a copy)."""
        return dict(self._features)

    def get_feature_profile(self, name: str) -> FeatureDataProfile:
        try:
            return self._features[name]
        except KeyError:
            raise KeyError(f"no profile for feature {name!r}") from None
