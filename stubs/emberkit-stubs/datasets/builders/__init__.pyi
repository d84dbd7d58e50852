from . import bias_dataset_builder as bias_dataset_builder
from . import simple_dataset_builder as simple_dataset_builder
from .bias_dataset_builder import BiasSparkDatasetBuilder as BiasSparkDatasetBuilder
from .simple_dataset_builder import SimpleSparkDatasetBuilder as SimpleSparkDatasetBuilder

__all__ = ["SimpleSparkDatasetBuilder", "BiasSparkDatasetBuilder"]
