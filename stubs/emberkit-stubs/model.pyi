import uuid
from typing import Optional

from pyspark.sql import DataFrame as SparkDataFrame

from zentrik.model import BaseModel

class SparkPrecalculatedModel(BaseModel):
    NAME: str
    features: SparkDataFrame
    prediction_label: str
    model_fitted: SparkPrecalculatedModel
    model_label: str
    def __init__(self, features: SparkDataFrame, prediction_label: str, model_label: Optional[str] = None) -> None: ...
    def fit(self, x, y): ...
    def predict(self, x: SparkDataFrame): ...
