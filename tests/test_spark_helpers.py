"""The package's Spark helpers (src/emberkit/spark.cpp), through the test-only
extension tests/runtime_probe/spark_probe.cpp, on Python values and a local Spark."""

import pytest
from runtime_probe import load_spark_probe

helpers = load_spark_probe()


@pytest.mark.parametrize(
    "name,quoted", [("a", "`a`"), ("a.b", "`a.b`"), ("x`y", "`x``y`"), ("", "``"), ("``", "``````"), ("é 中", "`é 中`")]
)
def test_spark_quote_name(name, quoted):
    assert helpers.spark_quote_name(name) == quoted


ODD_NAMES = ["plain", "a.b", "with space", "tick`s", "`", "50%", "é中", "a"]


def test_spark_columns_select_exactly_the_named_column(spark):
    # "a" beside "a.b": a bare "a.b" would be read as field b of a struct column a.
    df = spark.createDataFrame([tuple(range(len(ODD_NAMES)))], ODD_NAMES)
    row = df.select(*helpers.spark_columns(ODD_NAMES)).first()
    assert list(row) == list(range(len(ODD_NAMES)))
    (struct_row,) = (
        spark.createDataFrame([((1, 2), 3)], "a struct<b:int,c:int>, `a.b` int")
        .select(helpers.spark_column("a.b"))
        .collect()
    )
    assert struct_row[0] == 3
    expression = helpers.spark_function("col")("plain") + 1
    assert helpers.spark_column(expression) is expression


WIDE_NAMES = [f"w{i}" for i in range(70)]


@pytest.mark.parametrize(
    "chosen",
    [ODD_NAMES + ["{b}", "un\x1fit"], ["un\x1fit", "a"], ["{b}", "plain", "a.b"], ["{b}"] + WIDE_NAMES + ODD_NAMES],
)
def test_spark_select_named_selects_each_name_as_it_is(spark, chosen):
    # A few texts go through selectExpr, many as one SQL text with a frame argument,
    # whose formatting reads braces: a name holding braces selects the same either way.
    names = ODD_NAMES + ["{b}", "un\x1fit"] + WIDE_NAMES
    df = spark.createDataFrame([tuple(range(len(names)))], names)
    views = {t.name for t in spark.catalog.listTables() if t.isTemporary}
    selected = helpers.spark_select_named(df, chosen)
    assert selected.columns == chosen
    assert list(selected.first()) == [names.index(n) for n in chosen]
    assert {t.name for t in spark.catalog.listTables() if t.isTemporary} == views


def test_spark_type_facts():
    from pyspark.sql import types as T

    expected = {
        T.ByteType(): (True, False),
        T.ShortType(): (True, False),
        T.IntegerType(): (True, False),
        T.LongType(): (True, False),
        T.FloatType(): (True, True),
        T.DoubleType(): (True, True),
        T.DecimalType(10, 2): (True, False),
        T.StringType(): (False, False),
        T.BooleanType(): (False, False),
        T.TimestampNTZType(): (False, False),
        T.DateType(): (False, False),
    }
    for data_type, (numeric, floating) in expected.items():
        assert helpers.spark_type_facts(data_type) == (type(data_type).__name__, numeric, floating)

    class Decimal(T.UserDefinedType):  # its typeName() is "decimal", as DecimalType's is
        @classmethod
        def sqlType(cls):
            return T.StringType()

    assert Decimal.typeName() == T.DecimalType.typeName()
    assert helpers.spark_type_facts(Decimal()) == ("Decimal", False, False)

    class Wide(T.DoubleType):
        pass

    assert helpers.spark_type_facts(Wide()) == ("Wide", True, True)
