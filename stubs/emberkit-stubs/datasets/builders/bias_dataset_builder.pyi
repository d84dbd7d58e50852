from typing import List, Optional, Tuple

from pyspark.sql import DataFrame as SparkDataFrame
from zentrik.biasparams import BiasParams
from zentrik.config import use_config_for_missing_args, use_config_section_for_missing_args
