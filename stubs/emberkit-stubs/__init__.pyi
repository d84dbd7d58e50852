from pyspark.sql.dataframe import DataFrame as SparkDataFrame
from zentrik import register_histogram_handler

from . import calculation_handlers as calculation_handlers
from . import datasets as datasets
from . import metrics as metrics
from . import model as model
from . import utils as utils
from .calculation_handlers import spark_histogram_handler as spark_histogram_handler
from .calculation_handlers import spark_ks_2samp as spark_ks_2samp
from .datasets import SimpleSparkDataset as SimpleSparkDataset
from .calculation_handlers import spark_histogram_handler as spark_histogram_handler
from .calculation_handlers import spark_ks_2samp as spark_ks_2samp
from .datasets import SimpleSparkDatasetBuilder as SimpleSparkDatasetBuilder
from .model import SparkPrecalculatedModel as SparkPrecalculatedModel
from .utils import predictions_from_sklearn as predictions_from_sklearn

__all__ = ["SimpleSparkDataset", "SimpleSparkDatasetBuilder", "SparkPrecalculatedModel"]
