from collections import OrderedDict as OrderedDict
from typing import List, Optional, Tuple, TypeVar

from pyspark.sql import DataFrame as SparkDataFrame
from pyspark.sql import SparkSession as SparkSession
from pyspark.sql.functions import to_timestamp as spark_to_timestamp

from zentrik.config import use_config_for_missing_args as use_config_for_missing_args
from zentrik.config import use_config_section_for_missing_args as use_config_section_for_missing_args
from zentrik.datasets import SimpleDataset
from zentrik.utils import ensure_mutual_exclusion as ensure_mutual_exclusion

from ...utils import guess_cont_cat_col as spark_guess_cont_cat_col
from .. import SimpleSparkDataset as SimpleSparkDataset

SimpleSparkDatasetBuilderType = TypeVar("SimpleSparkDatasetBuilderType", bound="SimpleSparkDatasetBuilder")

class DatasetError(Exception): ...

class SimpleSparkDatasetBuilder:
    feature_data: Optional[SparkDataFrame]
    name: str
    training_data: Optional[SparkDataFrame]
    validation_data: Optional[SparkDataFrame]
    test_data: Optional[SparkDataFrame]
    feature_names: List[str]
    categorical_features: List[str]
    continuous_features: List[str]
    date_features: List[str]
    id_features: List[str]
    target_name: str
    target_categorical: bool
    splits: Tuple[float, ...]
    random_seed: int
    def __init__(self) -> None: ...
    def reset(self) -> "SimpleSparkDatasetBuilder": ...
    def add_name(self, dataset_name: str) -> "SimpleSparkDatasetBuilder": ...
    def add_target_name(self, target_name: str) -> "SimpleSparkDatasetBuilder": ...
    def add_feature_names(self, feature_names: List[str]) -> "SimpleSparkDatasetBuilder": ...
    def add_feature_training_data(self, training_data: SparkDataFrame) -> "SimpleSparkDatasetBuilder": ...
    def add_feature_validation_data(self, validation_data: SparkDataFrame) -> "SimpleSparkDatasetBuilder": ...
    def add_feature_test_data(self, test_data: SparkDataFrame): ...
    def add_feature_data(self, feature_data: SparkDataFrame) -> "SimpleSparkDatasetBuilder": ...
    def add_train_test_valid_splits(
        self, train_valid_test_splits: Tuple[float, float, float] = (0.6, 0.2, 0.2), random_seed=2
    ) -> "SimpleSparkDatasetBuilder": ...
    def add_continuous_features(self, continuous_features: List[str]) -> "SimpleSparkDatasetBuilder": ...
    def add_categorical_features(self, categorical_features: List[str]) -> "SimpleSparkDatasetBuilder": ...
    def add_id_features(self, id_features: List[str]) -> "SimpleSparkDatasetBuilder": ...
    def add_date_features(self, date_features: List[str]) -> "SimpleSparkDatasetBuilder": ...
    def set_categorical_target(self) -> "SimpleSparkDatasetBuilder": ...
    def set_continuous_target(self) -> "SimpleSparkDatasetBuilder": ...
    def build(self) -> SimpleDataset: ...
    @classmethod
    def from_spark_dataframe(
        cls,
        spark_df: SparkDataFrame,
        splits: Tuple[float, float, float] = (0.6, 0.2, 0.2),
        target_feature: Optional[str] = None,
        cat_features: Optional[List[str]] = None,
        cont_features: Optional[List[str]] = None,
        id_features: Optional[List[str]] = None,
        date_features: Optional[List[str]] = None,
        dataset_name: Optional[str] = None,
        convert_date_cols=False,
        datetime_format: str = "",
        random_seed: int = 2,
    ) -> "SimpleSparkDatasetBuilder": ...
    @classmethod
    def from_split_spark_dataframes(
        cls,
        training: Optional[SparkDataFrame] = None,
        validation: Optional[SparkDataFrame] = None,
        testing: Optional[SparkDataFrame] = None,
        target_feature: Optional[str] = None,
        cat_features: Optional[List[str]] = None,
        cont_features: Optional[List[str]] = None,
        id_features: Optional[List[str]] = None,
        date_features: Optional[List[str]] = None,
        convert_date_cols=False,
        datetime_format: str = "",
        dataset_name: Optional[str] = None,
    ) -> "SimpleSparkDatasetBuilder": ...
    @staticmethod
    def convert_date_columns(
        df, date_features: List[str], convert_date_cols: bool = False, datetime_format: str = ""
    ): ...
    @classmethod
    def dataset(
        cls,
        features: SparkDataFrame,
        target: Optional[SparkDataFrame] = None,
        label: Optional[str] = None,
        cat_col: Optional[List[str]] = None,
        cont_col: Optional[List[str]] = None,
        id_col: Optional[List[str]] = None,
        date_col: Optional[List[str]] = None,
        train_valid_test_splits: Tuple[float, float, float] = (0.8, 0.2, 0.0),
        random_seed: int = 2,
        convert_date_cols: bool = False,
        datetime_format: str = "",
        name: Optional[str] = None,
    ) -> SimpleDataset: ...
    @classmethod
    def datasets(
        cls,
        training_features: Optional[SparkDataFrame] = None,
        training_target: Optional[SparkDataFrame] = None,
        validation_features: Optional[SparkDataFrame] = None,
        validation_target: Optional[SparkDataFrame] = None,
        testing_features: Optional[SparkDataFrame] = None,
        testing_target: Optional[SparkDataFrame] = None,
        label: Optional[str] = None,
        cat_col: Optional[List[str]] = None,
        cont_col: Optional[List[str]] = None,
        id_col: Optional[List[str]] = None,
        date_col: Optional[List[str]] = None,
        convert_date_cols=False,
        datetime_format="",
        name: Optional[str] = None,
    ) -> SimpleDataset: ...
