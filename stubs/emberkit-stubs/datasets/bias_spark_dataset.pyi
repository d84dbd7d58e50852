from typing import Any, List, Optional, Sequence, Tuple

from pyspark.sql.dataframe import DataFrame
from zentrik.datasets import AbstractDataset, BiasDataset

from ..utils import hash_df
from .base_spark_dataset import BaseSparkDatasetMixin
