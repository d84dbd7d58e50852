from collections import Counter
from typing import List, Optional, Tuple

import numpy as np
import scipy as sp
from pyspark.sql.dataframe import DataFrame as SparkDataframe
from pyspark.sql.functions import abs as spark_abs
from pyspark.sql.functions import col, count, cume_dist, last, percentile_approx
from pyspark.sql.functions import max as spark_max
from pyspark.sql.functions import min as spark_min
from pyspark.sql.window import Window

from zentrik.calculation_handlers import proxy_calculation_for_type

def id_func(x): ...
def scale_range(input, min, max): ...
def spark_histogram_handler(
    expected_dist: SparkDataframe,
    new_dist: SparkDataframe,
    number_of_bins: Optional[int] = None,
    bucket_type: str = "bins",
    is_categorical: bool = False,
    breakpoints: Optional[List[float]] = None,
    **kwargs,
) -> Tuple[List[float], List[float]]: ...
def get_cdf(df: SparkDataframe, col_name: str) -> SparkDataframe: ...
def spark_ks_2samp(df1: SparkDataframe, df2: SparkDataframe) -> Tuple[float, float]: ...
