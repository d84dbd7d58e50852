from . import base_spark_dataset as base_spark_dataset
from . import bias_spark_dataset as bias_spark_dataset
from . import builders as builders
from . import simple_spark_dataset as simple_spark_dataset
from .bias_spark_dataset import BiasSparkDataset as BiasSparkDataset
from .builders import BiasSparkDatasetBuilder as BiasSparkDatasetBuilder
from .builders import SimpleSparkDatasetBuilder as SimpleSparkDatasetBuilder
from .simple_spark_dataset import SimpleSparkDataset as SimpleSparkDataset

__all__ = ["SimpleSparkDataset", "BiasSparkDataset", "SimpleSparkDatasetBuilder", "BiasSparkDatasetBuilder"]
