"""Dataset base classes.

Datasets are generic in their feature-frame type `F` and target-frame type `T`
so that each data backend can supply its own classes. The abstract members
are what the host reads from every dataset; a backend class becomes
instantiable once it supplies all of them (through its own body or a mixin).
"""

import enum
from abc import ABC, abstractmethod
from typing import Any, Generic, Tuple, TypeVar

__all__ = ["AbstractDataset", "BiasDataset", "DataBackend", "SimpleDataset"]

F = TypeVar("F")
T = TypeVar("T")


class DataBackend(enum.Enum):
    """Where a dataset keeps its data."""

    PANDAS = "pandas"
    SPARK = "spark"


class AbstractDataset(Generic[F, T], ABC):
    """Data to profile and test: features, a target, and their roles."""

    @property
    @abstractmethod
    def data_backend(self) -> DataBackend:
        """The backend holding the data."""

    @property
    @abstractmethod
    def feature_names(self) -> Tuple[str, ...]:
        """Names of the plain features (no ids, dates or restricted features)."""

    @property
    @abstractmethod
    def categorical_features(self) -> Tuple[str, ...]:
        """Names of the categorical features."""

    @property
    @abstractmethod
    def continuous_features(self) -> Tuple[str, ...]:
        """Names of the continuous features."""

    @property
    @abstractmethod
    def target_name(self) -> str:
        """Name of the target column."""

    @property
    @abstractmethod
    def number_of_samples(self) -> int:
        """Number of rows over all splits."""

    @abstractmethod
    def feature(self, name: str) -> F:
        """All values of one feature."""

    @abstractmethod
    def is_categorical_feature(self, afeature: str) -> bool:
        """Whether `afeature` is categorical."""

    @abstractmethod
    def get_restricted_features(self) -> Tuple[str, ...]:
        """Names kept out of the feature lists (at least the target)."""

    # Optional members: a backend offers them when it supports the host's
    # profiling, drift and metric tests; otherwise those tests fail clearly.

    def _unsupported(self, member: str) -> NotImplementedError:
        return NotImplementedError(f"{type(self).__qualname__} does not implement {member}")

    def generate_data_profile(self) -> Any:
        raise self._unsupported("generate_data_profile()")

    def histogram(self, feature_name: str, bins: int = 15) -> Any:
        raise self._unsupported("histogram()")

    def get_metric_calculation_params(self) -> Tuple[Any, ...]:
        raise self._unsupported("get_metric_calculation_params()")

    def to_dataframe(self) -> Any:
        raise self._unsupported("to_dataframe()")


class SimpleDataset(AbstractDataset[F, T]):
    """A dataset for data-quality and drift tests."""

    @abstractmethod
    def compare_feature(self, other_dataset: AbstractDataset[F, T], afeature: str) -> bool:
        """Whether `afeature` holds the same values here and in `other_dataset`."""


class BiasDataset(SimpleDataset[F, T]):
    """A dataset for fairness tests, with a protected feature."""

    @property
    @abstractmethod
    def protected_name(self) -> str:
        """Name of the column that divides rows into privileged and unprivileged groups."""

    def get_protected_metric_calculation_params(self) -> Any:
        raise self._unsupported("get_protected_metric_calculation_params()")
