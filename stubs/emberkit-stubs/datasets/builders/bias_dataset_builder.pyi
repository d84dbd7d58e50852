from typing import List, Optional, Tuple

from pyspark.sql import DataFrame as SparkDataFrame

from zentrik.biasparams import BiasParams
from zentrik.config import use_config_for_missing_args as use_config_for_missing_args
from zentrik.config import use_config_section_for_missing_args as use_config_section_for_missing_args

from .. import BiasSparkDataset as BiasSparkDataset
from .simple_dataset_builder import DatasetError as DatasetError
from .simple_dataset_builder import SimpleSparkDatasetBuilder as SimpleSparkDatasetBuilder

class BiasSparkDatasetBuilder(SimpleSparkDatasetBuilder):
    protected_name: Optional[str]
    retain_protected_feature: bool
    def reset(self) -> "BiasSparkDatasetBuilder": ...
    def build(self) -> BiasSparkDataset: ...  # type: ignore[override]
    def add_protected_name(self, protected_name: str) -> "BiasSparkDatasetBuilder": ...
    def set_retain_protected_feature(self, retain_protected_feature: bool) -> "BiasSparkDatasetBuilder": ...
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
        protected_feature: Optional[str] = None,
        retain_protected_feature: bool = False,
    ) -> "BiasSparkDatasetBuilder": ...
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
        protected_feature: Optional[str] = None,
        retain_protected_feature: bool = False,
    ) -> "BiasSparkDatasetBuilder": ...
    @classmethod
    def dataset(  # type: ignore[override]
        cls,
        features: SparkDataFrame,
        label: Optional[str] = None,
        cat_col: Optional[List[str]] = None,
        cont_col: Optional[List[str]] = None,
        train_valid_test_splits=(0.8, 0.2, 0.0),
        id_col: Optional[List[str]] = None,
        date_col: Optional[List[str]] = None,
        bias_params: Optional[BiasParams] = None,
        convert_date_cols: bool = False,
        datetime_format: str = "",
        remove_protected_from_features: bool = True,
        random_seed=2,
        name=None,
    ) -> BiasSparkDataset: ...
    @classmethod
    def datasets(  # type: ignore[override]
        cls,
        training_features: Optional[SparkDataFrame] = None,
        validation_features: Optional[SparkDataFrame] = None,
        testing_features: Optional[SparkDataFrame] = None,
        label: Optional[str] = None,
        cat_col: Optional[List[str]] = None,
        cont_col: Optional[List[str]] = None,
        bias_params: Optional[BiasParams] = None,
        remove_protected_from_features: bool = True,
        id_col: Optional[List[str]] = None,
        date_col: Optional[List[str]] = None,
        convert_date_cols=False,
        datetime_format: str = "",
        name: Optional[str] = None,
    ) -> BiasSparkDataset: ...
    @classmethod
    def bias_params(
        cls,
        bias_params: Optional[BiasParams] = None,
        protected=None,
        privileged=None,
        unprivileged=None,
        positive_outcome_label=None,
        negative_outcome_label=None,
    ): ...
