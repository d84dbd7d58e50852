from typing import Any, Dict, List, Optional, Sequence

import pandas as pd
from pyspark.sql.dataframe import DataFrame as SparkDataFrame

from .datasets.base_spark_dataset import BaseSparkDatasetMixin

__all__ = ["dataset_drift"]

def dataset_drift(
    data: Any,
    new: Optional[SparkDataFrame] = None,
    *,
    features: Optional[Sequence[str]] = None,
    categorical: Optional[Sequence[str]] = None,
    expected_split: str = "training",
    new_split: str = "testing",
    bins: int = 10,
    breakpoints: Optional[Dict[str, List[float]]] = None,
    max_categories: int = 20,
    thresholds: Optional[Dict[str, float]] = None,
) -> pd.DataFrame: ...
