"""The shared session is set up the way the rest of the suite assumes."""

import importlib.util
import sys

import pandas as pd
import pytest
from pyspark.errors import ArithmeticException
from pyspark.sql import functions as F
from pyspark.sql.functions import pandas_udf, udf
from pyspark.sql.types import DoubleType
from sparkjobs import sql_conf


def test_session_settings(spark):
    conf = spark.conf
    assert spark.sparkContext.master == "local[2]"
    assert conf.get("spark.sql.shuffle.partitions") == "4"
    assert conf.get("spark.sql.session.timeZone") == "UTC"
    assert conf.get("spark.sql.ansi.enabled") == "true"
    assert conf.get("spark.sql.execution.arrow.pyspark.enabled") == "true"


def _worker_python(_):
    import sys

    return sys.executable


def test_workers_run_the_test_interpreter(spark):
    where = spark.range(4).repartition(2).select(udf(_worker_python, "string")("id"))
    assert {row[0] for row in where.collect()} == {sys.executable}


# A DDL string as return type would need a running JVM at import time.
@pandas_udf(DoubleType())
def _plus_half(values: pd.Series) -> pd.Series:
    return values + 0.5


def test_pandas_udf_runs(spark):
    # Defined at module level, so it is pickled by reference: the worker imports
    # this test module by the name pytest gave it.
    df = spark.range(6).select(_plus_half(F.col("id").cast("double")).alias("x"))
    assert df.agg(F.sum("x")).first()[0] == 18.0


def test_workers_find_emberkit_where_the_driver_does(spark):
    if importlib.util.find_spec("emberkit") is None:
        pytest.skip("emberkit is neither installed nor on PYTHONPATH")

    def origin(_):
        import importlib.util

        spec = importlib.util.find_spec("emberkit")
        return None if spec is None else spec.origin

    found = spark.range(2).repartition(2).select(udf(origin, "string")("id")).collect()
    assert {row[0] for row in found} == {importlib.util.find_spec("emberkit").origin}


def _divide_by_zero(spark):
    return spark.sql("SELECT 1 / 0 AS q").first()[0]


def test_ansi_is_on_by_default(spark):
    with pytest.raises(ArithmeticException, match="DIVIDE_BY_ZERO"):
        _divide_by_zero(spark)


def test_ansi_off_fixture(ansi_off):
    assert ansi_off.conf.get("spark.sql.ansi.enabled") == "false"
    assert _divide_by_zero(ansi_off) is None


def test_ansi_mode_fixture(spark, ansi_mode):
    assert spark.conf.get("spark.sql.ansi.enabled") == str(ansi_mode).lower()
    if ansi_mode:
        with pytest.raises(ArithmeticException):
            _divide_by_zero(spark)
    else:
        assert _divide_by_zero(spark) is None


def test_sql_conf_restores_set_and_unset_keys(spark):
    key = "spark.sql.ansi.enabled"
    unset = "spark.sql.files.maxRecordsPerFile"
    assert spark.conf.get(unset, None) is None
    with sql_conf(spark, {key: False, unset: 7}):
        assert spark.conf.get(key) == "false"
        assert spark.conf.get(unset) == "7"
    assert spark.conf.get(key) == "true"
    assert spark.conf.get(unset, None) is None


def test_sql_conf_rejects_static_settings(spark):
    with pytest.raises(ValueError, match="cannot be changed"):
        with sql_conf(spark, {"spark.sql.warehouse.dir": "/nowhere"}):
            pass
