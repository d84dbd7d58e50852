from typing import Any, List, Optional, Sequence, Union

import pandas as pd
from pyspark.sql.dataframe import DataFrame as SparkDataFrame

from .datasets.base_spark_dataset import BaseSparkDatasetMixin
from .utils import predictions_from_sklearn

__all__ = ["group_metrics"]

def group_metrics(
    data: Any,
    *,
    protected: Optional[Union[str, Sequence[str]]] = None,
    label: Optional[str] = None,
    prediction: Optional[str] = None,
    model: Any = None,
    positive: Any = 1,
    privileged: Any = None,
    metrics: Optional[Sequence[str]] = None,
    confidence: float = 0.95,
    min_rows: int = 30,
    split: str = "validation",
) -> pd.DataFrame: ...
