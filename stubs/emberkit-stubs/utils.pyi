from typing import Iterator, List, Optional, Tuple

import numpy as np
import pandas as pd
from pyspark.sql import DataFrame as SparkDataFrame
from pyspark.sql.functions import col, pandas_udf, xxhash64
from pyspark.sql.functions import max as spark_max
from pyspark.sql.functions import min as spark_min
from pyspark.sql.functions import sum as spark_sum
from pyspark.sql.types import ByteType, DecimalType, DoubleType, FloatType, IntegerType, LongType, ShortType

from zentrik.calculation_handlers import proxy_calculation_for_type

from .model import SparkPrecalculatedModel

def hash_df(df: SparkDataFrame) -> int: ...
def computeNumericHistogram(df: SparkDataFrame, value_col: str, bins: int) -> Tuple[List[float], List[int]]: ...
def guess_cont_cat_col(data: SparkDataFrame) -> Tuple[List[str], List[str]]: ...
def predictions_from_sklearn(
    model,
    df: SparkDataFrame,
    feature_cols: Optional[List[str]] = None,
    prediction_label: Optional[str] = None,
    target_label: Optional[str] = None,
    exclude_labels: Optional[List[str]] = None,
): ...
