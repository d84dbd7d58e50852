import math as math
from typing import Any, Callable

from pyspark.sql.dataframe import DataFrame as SparkDataframe
from pyspark.sql.functions import col, lit
from zentrik.calculation_handlers import proxy_calculation_for_type
