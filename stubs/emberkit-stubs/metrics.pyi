import math as math
from typing import Any, Callable

from pyspark.sql.dataframe import DataFrame as SparkDataframe
from pyspark.sql.functions import col, lit

from zentrik.calculation_handlers import proxy_calculation_for_type

def spark_accuracy(pred: str, label: str, data: SparkDataframe, **kwargs): ...
def spark_true_pos_rate(pred: str, label: str, positive_outcome_label: str, data: SparkDataframe, **kwargs): ...
def spark_true_neg_rate(pred: str, label: str, negative_outcome_label: str, data: SparkDataframe, **kwargs): ...
def spark_demographic_parity(pred: str, positive_outcome_label: Any, data: SparkDataframe, **kwargs): ...
def spark_equal_odds_tpr(pred: str, label: str, positive_outcome_label: Any, data: SparkDataframe, **kwargs): ...
def spark_equal_odds_tnr(pred: str, label: str, negative_outcome_label: Any, data: SparkDataframe, **kwargs): ...
def spark_equal_opportunity(
    pred: str, label: str, positive_outcome_label: Any, data: SparkDataframe, **kwargs
) -> dict: ...
def spark_individual_fairness(data, pred, *args, **kwargs): ...
def spark_metric_diff(
    metric: Callable,
    pred: str,
    label: str,
    protected: str,
    data: SparkDataframe,
    privileged: str,
    unprivileged: str,
    positive_outcome_label: str,
    negative_outcome_label: str,
    *args,
    **kwargs,
) -> float: ...
