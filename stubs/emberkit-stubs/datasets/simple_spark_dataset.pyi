from typing import List, Optional, Sequence, Tuple

from pyspark.sql.dataframe import DataFrame

from zentrik.datasets import AbstractDataset, SimpleDataset

from ..utils import hash_df
from .base_spark_dataset import BaseSparkDatasetMixin

class SimpleSparkDataset(BaseSparkDatasetMixin, SimpleDataset[DataFrame, DataFrame]):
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
        name: Optional[str] = None,
        target_categorical: bool = True,
    ) -> None: ...
    def compare_feature(self, other_dataset: AbstractDataset[DataFrame, DataFrame], afeature: str) -> bool: ...
