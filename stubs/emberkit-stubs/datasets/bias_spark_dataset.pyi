from typing import Any, List, Optional, Sequence, Tuple

from pyspark.sql.dataframe import DataFrame

from zentrik.datasets import AbstractDataset, BiasDataset

from ..utils import hash_df as hash_df
from .base_spark_dataset import BaseSparkDatasetMixin

class BiasSparkDataset(BaseSparkDatasetMixin, BiasDataset[DataFrame, DataFrame]):
    _protected_name: str
    _retain_protected_feature: Any
    def __init__(
        self,
        training_data: Optional[DataFrame] = None,
        validation_data: Optional[DataFrame] = None,
        testing_data: Optional[DataFrame] = None,
        feature_names: Optional[Sequence[str]] = None,
        categorical_features: Optional[Sequence[str]] = None,
        continuous_features: Optional[Sequence[str]] = None,
        date_features: Optional[Sequence[str]] = None,
        id_features: Optional[Sequence[str]] = None,
        history: Optional[List[Tuple[str, str, dict]]] = None,
        target_name: Optional[str] = None,
        protected_name: Optional[str] = None,
        name: Optional[str] = None,
        target_categorical: bool = True,
        retain_protected_feature: bool = False,
    ) -> None: ...
    @property
    def protected_name(self) -> str: ...
    @property
    def protected_training(self) -> Any: ...
    @property
    def protected_validation(self) -> Any: ...
    @property
    def protected_testing(self) -> Any: ...
    @property
    def protected(self) -> Any: ...
    def get_restricted_features(self) -> Tuple[str, ...]: ...
    def compare_feature(self, other_dataset: AbstractDataset[DataFrame, DataFrame], afeature: str) -> bool: ...
    def get_metric_calculation_params(self) -> Tuple[Any, ...]: ...
    def get_protected_metric_calculation_params(self) -> Any: ...
