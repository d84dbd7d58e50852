from pyspark.sql.dataframe import DataFrame as SparkDataFrame

from zentrik import register_histogram_handler as register_histogram_handler

from . import calculation_handlers as calculation_handlers
from . import datasets as datasets
from . import metrics as metrics
from . import model as model
from . import utils as utils
from .calculation_handlers import spark_histogram_handler as spark_histogram_handler
from .calculation_handlers import spark_ks_2samp as spark_ks_2samp
from .datasets import BiasSparkDataset as BiasSparkDataset
from .datasets import BiasSparkDatasetBuilder as BiasSparkDatasetBuilder
from .datasets import SimpleSparkDataset as SimpleSparkDataset
from .datasets import SimpleSparkDatasetBuilder as SimpleSparkDatasetBuilder
from .metrics import spark_accuracy as spark_accuracy
from .metrics import spark_demographic_parity as spark_demographic_parity
from .metrics import spark_equal_odds_tnr as spark_equal_odds_tnr
from .metrics import spark_equal_odds_tpr as spark_equal_odds_tpr
from .metrics import spark_equal_opportunity as spark_equal_opportunity
from .metrics import spark_metric_diff as spark_metric_diff
from .metrics import spark_true_neg_rate as spark_true_neg_rate
from .metrics import spark_true_pos_rate as spark_true_pos_rate
from .model import SparkPrecalculatedModel as SparkPrecalculatedModel
from .utils import predictions_from_sklearn as predictions_from_sklearn

__all__ = [
    "SimpleSparkDataset",
    "BiasSparkDataset",
    "SimpleSparkDatasetBuilder",
    "BiasSparkDatasetBuilder",
    "SparkPrecalculatedModel",
]
