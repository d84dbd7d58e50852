"""Data-integrity checks and metric parameters of the Spark dataset core."""

from __future__ import annotations

import datetime as dt
import math
import random

import pandas as pd
import pytest
from pyspark.sql import DataFrame
from pyspark.sql import functions as F
from sparkjobs import count_jobs

from emberkit.datasets.simple_spark_dataset import SimpleSparkDataset


def quoted(name):
    return F.col("`" + name.replace("`", "``") + "`")


def first_form_key(names):
    """The record key as first written: format text of the names, values as Spark prints them."""
    if not names:
        return F.lit(None).cast("string")
    text = "|".join(name.replace("%", "%%") + "=%s" for name in names)
    return F.format_string(text, *[quoted(n) for n in names])


def rows_of(iterator):
    pairs = list(iterator)
    assert [index for index, _ in pairs] == list(range(len(pairs)))
    assert all(isinstance(row, pd.Series) for _, row in pairs)
    return [tuple(row.tolist()) for _, row in pairs]


def canonical(rows):
    """Rows as sortable text, NaN and None kept apart."""
    return sorted(tuple(repr(v) for v in row) for row in rows)


# ---- data ---------------------------------------------------------------------------

ODD = ["a.b", "sp ace", "back`tick", "pct%s%%", "ünï 名"]
SCHEMA = (
    "id long, code string, lo double, hi double, `a.b` int, `sp ace` string, `back``tick` int, "
    "`pct%s%%` double, `ünï 名` string, y int"
)
FEATURES = ["id", "code", "lo", "hi"] + ODD


def random_rows(seed, n):
    rng = random.Random(seed)

    def maybe(value, p=0.15):
        return None if rng.random() < p else value

    return [
        (
            maybe(rng.randrange(n // 2 + 1)),
            maybe(rng.choice(["x", "y", "é"])),
            maybe(rng.choice([0.0, 1.5, -1.0, math.nan, 3.0])),
            maybe(rng.choice([0.0, 1.5, 2.0, math.nan])),
            maybe(rng.randrange(3)),
            maybe(rng.choice(["p", "q"])),
            maybe(rng.randrange(2)),
            maybe(rng.choice([0.5, math.nan, -0.0, 0.0])),
            maybe(rng.choice(["名", "n"])),
            rng.randrange(2),
        )
        for _ in range(n)
    ]


def make_dataset(spark, rows, id_features=("id", "code"), **changes):
    n = len(rows)
    parts = [spark.createDataFrame(rows[a:b], SCHEMA) for a, b in ((0, n // 2), (n // 2, n * 3 // 4), (n * 3 // 4, n))]
    features = list(changes.pop("feature_names", FEATURES))
    kwargs = dict(
        training_data=parts[0],
        validation_data=parts[1],
        testing_data=parts[2],
        feature_names=features,
        categorical_features=[f for f in features if f not in id_features],
        id_features=list(id_features),
        target_name="y",
    )
    kwargs.update(changes)
    return SimpleSparkDataset(**kwargs)


@pytest.fixture(scope="module")
def dataset(spark):
    return make_dataset(spark, random_rows(1, 80))


@pytest.fixture(scope="module")
def no_ids(spark):
    return make_dataset(spark, random_rows(2, 60), id_features=())


# ---- ordering -------------------------------------------------------------------


def first_form_ordering(dataset, gt, lt, ids=None):
    ids = dataset.id_feature_names if ids is None else ids
    keys = list(ids) if ids else sorted(set(dataset.all_feature_names) - {lt, gt})
    d = (
        dataset._all_data.withColumn("order_violation_id", first_form_key(keys))
        .where(quoted(lt) > quoted(gt))
        .select([quoted(c) for c in ["order_violation_id", lt, gt, *ids]])
    )
    return d.toPandas()


@pytest.mark.parametrize(
    "which,gt,lt,ids",
    [
        ("dataset", "hi", "lo", None),
        ("dataset", "hi", "lo", ("code",)),
        ("dataset", "hi", "lo", ()),
        ("dataset", ODD[3], "lo", ("code", "id")),
        ("dataset", "y", ODD[0], None),  # the target may be compared
        ("no_ids", "hi", "lo", None),
        ("no_ids", ODD[2], ODD[0], None),
    ],
)
def test_ordering_violations_equal_the_first_form(spark, ansi_mode, request, which, gt, lt, ids):
    data = request.getfixturevalue(which)
    with count_jobs(spark) as jobs:
        result = data.check_column_ordering_violations(gt, lt, ids)
    assert jobs.count == 1
    got = rows_of(result)
    want = first_form_ordering(data, gt, lt, ids)
    assert canonical(got) == canonical(want.itertuples(index=False))
    assert got, "the data must hold violations for the comparison to mean something"


def test_ordering_output_columns_and_keys(spark):
    names = ["order_violation_id", "lo", "hi", "id"]
    df = spark.createDataFrame([(1, 2.0, 1.0, 5), (2, 1.0, 1.0, 5)], "id long, lo double, hi double, y int")
    data = SimpleSparkDataset(
        training_data=df, feature_names=["id", "lo", "hi"], id_features=["id"], continuous_features=["lo", "hi"]
    )
    (index, row), *rest = list(data.check_column_ordering_violations("hi", "lo"))
    assert not rest and index == 0
    assert list(row.index) == names and row.tolist() == ["id=1", 2.0, 1.0, 1]
    ((_, row),) = list(data.check_column_ordering_violations("hi", "lo", ()))
    assert row.tolist() == ["id=1", 2.0, 1.0]
    # Only the two compared features: no key column at all.
    pair = SimpleSparkDataset(training_data=df.drop("id"), feature_names=["lo", "hi"], continuous_features=["lo", "hi"])
    ((_, row),) = list(pair.check_column_ordering_violations("hi", "lo"))
    assert row["order_violation_id"] is None and list(row.index) == names[:3]


@pytest.mark.parametrize(
    "call,message",
    [
        (lambda d: d.check_column_ordering_violations("nope", "lo"), "Feature or target nope does not exist."),
        (lambda d: d.check_column_ordering_violations("hi", "nada"), "Feature or target nada does not exist."),
        (lambda d: d.check_column_ordering_violations("hi", "lo", ("id", "lo")), "lo is not a valid id feature."),
        (lambda d: d.check_duplicate_row_violations(ids=("hi",)), "hi is not a valid id feature."),
        (lambda d: d.check_duplicate_row_violations(("code",), ("id", "y")), "y is not a valid id feature."),
    ],
)
def test_bad_names_fail_before_any_job(spark, dataset, call, message):
    with count_jobs(spark) as jobs:
        with pytest.raises(ValueError) as error:
            call(dataset)
    assert str(error.value) == message
    assert jobs.count == 0


# ---- keys -----------------------------------------------------------------------


@pytest.mark.parametrize("name", ["plain", "pct %s %d %n %%", "back`tick", "dot.ted", "sp ace", "ünï 名", "key_format"])
def test_keys_hold_names_as_plain_text(spark, name):
    df = spark.createDataFrame(
        [(7, "v%s", None, 1.0, 0.0, 1)], "k long, other string, blank string, lo double, hi double, y int"
    )
    df = df.withColumnRenamed("k", name)
    data = SimpleSparkDataset(
        training_data=df,
        feature_names=[name, "other", "blank", "lo", "hi"],
        id_features=[name],
        categorical_features=["other", "blank"],
        continuous_features=["lo", "hi"],
    )
    ((_, row),) = list(data.check_column_ordering_violations("hi", "lo"))
    assert row["order_violation_id"] == f"{name}=7"
    ((_, row),) = list(data.check_column_ordering_violations("hi", "lo", ()))
    keys = sorted([name, "other", "blank"])
    values = {name: "7", "other": "v%s", "blank": "null"}
    assert row["order_violation_id"] == "|".join(f"{k}={values[k]}" for k in keys)


def test_keys_show_dates_and_timestamps_as_text(spark):
    df = spark.createDataFrame(
        [(dt.date(2024, 1, 2), dt.datetime(2024, 1, 2, 3, 4, 5), 2.0, 1.0, 1)],
        "d date, t timestamp, lo double, hi double, y int",
    )
    data = SimpleSparkDataset(
        training_data=df, feature_names=["d", "t", "lo", "hi"], id_features=["d", "t"], continuous_features=["lo", "hi"]
    )
    ((_, row),) = list(data.check_column_ordering_violations("hi", "lo"))
    assert row["order_violation_id"] == "d=2024-01-02|t=2024-01-02 03:04:05"


# ---- duplicates -----------------------------------------------------------------


def first_form_duplicates(dataset, subset, ids):
    subset_list = list(subset)
    keys = list(ids) if ids else sorted(set(dataset.all_feature_names) - set(subset))
    features = dataset.all_features
    renamed = {name: f"c{i}" for i, name in enumerate(features.columns)}
    plain = features.toDF(*renamed.values())
    on = [renamed[n] for n in subset_list]
    groups = plain.groupBy(on).agg((F.count("*") > 1).cast("int").alias("is_duplicate"))
    d = plain.join(groups, on=on, how="inner").filter(F.col("is_duplicate") > 0).select(list(renamed.values()))
    return d.toDF(*features.columns).withColumn("duplicate_record_id", first_form_key(keys)).toPandas()


@pytest.mark.parametrize(
    "which,subset,ids",
    [
        ("dataset", ("code", ODD[0]), None),
        ("dataset", ("code", ODD[0]), ()),
        ("dataset", (ODD[3], ODD[1], ODD[3]), ("id",)),  # NaN and -0.0 among the values
        ("dataset", ("lo",), None),
        ("no_ids", None, None),
        ("no_ids", ("lo", "hi"), None),
    ],
)
def test_duplicate_rows_equal_the_first_form(spark, ansi_mode, request, which, subset, ids):
    data = request.getfixturevalue(which)
    with count_jobs(spark) as jobs:
        result = data.check_duplicate_row_violations(subset, ids)
    assert jobs.count <= 2
    got = rows_of(result)
    ids_used = data.id_feature_names if ids is None else ids
    subset_used = tuple(set(data.all_feature_names) - set(ids_used)) if subset is None else tuple(set(subset))
    want = first_form_duplicates(data, subset_used, ids_used)
    assert canonical(got) == canonical(want.itertuples(index=False))
    # Rows of one group are adjacent (-0.0 and 0.0 are one group, as Spark compares them).
    positions = [list(data.all_feature_names).index(n) for n in subset_used]
    groups = [tuple(repr(row[p] + 0.0 if isinstance(row[p], float) else row[p]) for p in positions) for row in got]
    seen = [g for i, g in enumerate(groups) if i == 0 or groups[i - 1] != g]
    assert len(seen) == len(set(seen))


def test_duplicates_report_every_copy_with_one_key(spark):
    rows = [(1, "a", 0), (1, "a", 0), (2, "b", 1), (1, "a", 1), (None, "c", 0), (None, "c", 0)]
    df = spark.createDataFrame(rows, "n long, s string, y int")
    data = SimpleSparkDataset(training_data=df, feature_names=["n", "s"], categorical_features=["n", "s"])
    got = rows_of(data.check_duplicate_row_violations())
    # Three identical rows; rows with a null in the compared columns never match.
    assert got == [(1, "a", None)] * 3
    by_text = rows_of(data.check_duplicate_row_violations(("s",)))
    assert [(s, key) for _, s, key in by_text] in (
        [("a", "n=1")] * 3 + [("c", "n=null")] * 2,
        [("c", "n=null")] * 2 + [("a", "n=1")] * 3,
    )
    assert rows_of(data.check_duplicate_row_violations(("n",), ())) == [(1, "a", "s=a")] * 3


def test_no_duplicates_yields_nothing(spark):
    df = spark.createDataFrame([(1, 0), (2, 1)], "n long, y int")
    data = SimpleSparkDataset(training_data=df, feature_names=["n"], categorical_features=["n"])
    assert list(data.check_duplicate_row_violations()) == []


def test_a_feature_called_is_duplicate_keeps_its_values(spark):
    df = spark.createDataFrame([(5, "a", 0), (5, "a", 1)], "is_duplicate long, s string, y int")
    data = SimpleSparkDataset(
        training_data=df, feature_names=["is_duplicate", "s"], categorical_features=["is_duplicate", "s"]
    )
    assert rows_of(data.check_duplicate_row_violations(("s",))) == [(5, "a", "is_duplicate=5")] * 2


@pytest.mark.parametrize("name", ["{s}", "a}{b", "{{x}}"])
def test_duplicates_compare_names_with_braces(spark, name):
    df = spark.createDataFrame([(5, "a", 0), (5, "a", 1), (6, "b", 0)], "n long, s string, y int")
    df = df.withColumnRenamed("s", name)
    data = SimpleSparkDataset(training_data=df, feature_names=["n", name], categorical_features=["n", name])
    assert rows_of(data.check_duplicate_row_violations((name,))) == [(5, "a", "n=5")] * 2


def test_duplicates_over_no_features_fail_clearly(spark, dataset):
    with count_jobs(spark) as jobs:
        with pytest.raises(ValueError, match="^No features to compare for duplicate rows.$"):
            dataset.check_duplicate_row_violations(())
    assert jobs.count == 0


def python_value(value):
    """A NumPy scalar as the Python value createDataFrame accepts."""
    return value.item() if hasattr(value, "item") else value


def planted_iris():
    """scikit-learn's iris (which repeats a few rows of its own) with planted copies: NaN
    in both copies of a row, -0.0 in one copy and 0.0 in the other, and copies that
    hold a null (never a match). Returns the rows (None for null) and the same table in
    pandas with a mask of nulls."""
    from sklearn.datasets import load_iris

    iris = load_iris(as_frame=True).frame
    table = iris.rename(columns=lambda c: c.replace(" (cm)", "").replace(" ", "_"))
    table["species"] = table.pop("target").map(dict(enumerate(["setosa", "versicolor", "virginica"])))
    table["zero"] = 1.0
    nulls = pd.DataFrame(False, index=table.index, columns=table.columns)
    planted = []
    for i in range(0, 30, 3):
        nan_row = table.iloc[i].copy()
        nan_row["sepal_width"] = math.nan
        planted += [nan_row, nan_row.copy()]
    for i in range(40, 60, 4):
        row = table.iloc[i].copy()
        row["zero"] = -0.0
        planted.append(row)
        table.loc[i, "zero"] = 0.0
    extra = pd.DataFrame(planted).reset_index(drop=True)
    null_copies = table.iloc[[70, 70, 71]].reset_index(drop=True)
    table = pd.concat([table, extra, null_copies], ignore_index=True)
    nulls = pd.concat([nulls, pd.DataFrame(False, index=extra.index, columns=table.columns)], ignore_index=True)
    null_mask = pd.DataFrame(False, index=null_copies.index, columns=table.columns)
    null_mask["petal_width"] = True
    nulls = pd.concat([nulls, null_mask], ignore_index=True)
    rows = [
        tuple(None if nulls.iat[r, c] else python_value(table.iat[r, c]) for c in range(len(table.columns)))
        for r in range(len(table))
    ]
    return rows, table, nulls


@pytest.fixture(scope="module")
def iris_planted(spark):
    rows, table, nulls = planted_iris()
    schema = ", ".join(f"{c} string" if c == "species" else f"{c} double" for c in table.columns)
    df = spark.createDataFrame(rows, schema).withColumn("y", F.lit(0))
    features = list(table.columns)
    data = SimpleSparkDataset(
        training_data=df,
        feature_names=features,
        categorical_features=["species"],
        continuous_features=[f for f in features if f != "species"],
    )
    return data, table, nulls


@pytest.mark.parametrize(
    "subset",
    [
        None,
        ("sepal_length", "sepal_width"),
        ("zero", "species"),
        ("petal_width",),
        ("sepal_width", "petal_width", "zero"),
    ],
)
def test_duplicates_equal_pandas_on_planted_iris(spark, ansi_mode, iris_planted, subset):
    data, table, nulls = iris_planted
    with count_jobs(spark) as jobs:
        got = rows_of(data.check_duplicate_row_violations(subset))
    assert jobs.count <= 2
    columns = list(table.columns) if subset is None else list(subset)
    # pandas finds NaN equal to NaN and -0.0 equal to 0.0, as Spark's grouping does;
    # a null never matches, so rows holding one in the subset are left out first.
    usable = table[~nulls[columns].any(axis=1)]
    want = usable[usable.duplicated(subset=columns, keep=False)]
    assert len(want) >= 4
    # pandas reads a null double back as NaN.
    as_read = table.mask(nulls).loc[want.index]
    assert canonical(row[:-1] for row in got) == canonical(as_read.itertuples(index=False))
    # Rows of one group are adjacent.
    positions = [list(table.columns).index(c) for c in columns]
    groups = [tuple(repr(row[p] + 0.0 if isinstance(row[p], float) else row[p]) for p in positions) for row in got]
    seen = [g for i, g in enumerate(groups) if i == 0 or groups[i - 1] != g]
    assert len(seen) == len(set(seen))


# Values that Spark's grouping finds equal although their bytes differ, and values it
# keeps apart; the hash must not split the former nor the exact comparison merge the
# latter. Each case is a schema, rows and the projection that gives columns their
# collation; its reference is Spark's own grouping of the same frame.
GROUPING_CASES = [
    pytest.param(
        "s string, n int",
        [("a", 1), ("A", 1), ("b", 1), ("B", 2), ("c", 3)],
        ["s COLLATE UTF8_LCASE AS s", "n"],
        id="lower-case collation",
    ),
    pytest.param(
        "s string, n int",
        [("a ", 1), ("a", 1), ("a", 2), ("b", 3)],
        ["s COLLATE UTF8_BINARY_RTRIM AS s", "n"],
        id="trailing-space collation",
    ),
    pytest.param(
        "a array<double>, n int",
        [([-0.0, 1.0], 1), ([0.0, 1.0], 1), ([math.nan], 2), ([math.nan], 2), ([None], 3), ([None], 3), ([1.0], 4)],
        ["a", "n"],
        id="floats in arrays",
    ),
    pytest.param(
        "t struct<x: double, s: string>, n int",
        [((-0.0, "Q"), 1), ((0.0, "q"), 1), ((1.0, "q"), 1), ((math.nan, "z"), 2), ((math.nan, "Z"), 2)],
        ["named_struct('x', t.x, 's', t.s COLLATE UTF8_LCASE) AS t", "n"],
        id="struct of float and collated text",
    ),
]


def plain(value, nested=False):
    """A value read back from Spark or pandas as plain Python: lists, tuples, floats. A
    null inside an array reads as NaN, as pandas gives it."""
    if hasattr(value, "tolist"):
        value = value.tolist()
    if isinstance(value, dict):
        value = tuple(value.values())
    if isinstance(value, list):
        return [plain(v, True) for v in value]
    if isinstance(value, tuple):
        return tuple(plain(v) for v in value)
    return math.nan if value is None and nested else value


@pytest.mark.parametrize("schema,rows,projection", GROUPING_CASES)
def test_duplicates_group_as_spark_groups(spark, ansi_mode, schema, rows, projection):
    df = spark.createDataFrame(rows, schema).selectExpr(*projection)
    data = SimpleSparkDataset(
        training_data=df.withColumn("y", F.lit(0)), feature_names=df.columns, categorical_features=df.columns
    )
    got = rows_of(data.check_duplicate_row_violations(tuple(df.columns), ()))
    sizes = df.groupBy(*df.columns).count().where("count > 1").drop("count")
    want = df.join(sizes, on=df.columns).collect()
    assert len(want) >= 2
    assert sorted(repr(plain(row[:2])) for row in got) == sorted(repr(plain(tuple(row))) for row in want)


# ---- missing ids ----------------------------------------------------------------


@pytest.mark.parametrize(
    "which,id_feature,primary_ids",
    [("dataset", "id", None), ("dataset", "code", ["id"]), ("dataset", "id", []), ("no_ids", ODD[1], None)],
)
def test_missing_ids(spark, request, which, id_feature, primary_ids):
    data = request.getfixturevalue(which)
    with count_jobs(spark) as jobs:
        got = rows_of(data.check_missing_ids(id_feature, primary_ids))
    assert jobs.count == 1
    keys = primary_ids
    if keys is None:
        keys = list(set(data.id_feature_names) - {id_feature})
    if not keys:
        keys = sorted(set(data.all_feature_names) - {id_feature})
    want = (
        data.all_features.filter(quoted(id_feature).isNull())
        .withColumn("missing_record_id", first_form_key(keys))
        .toPandas()
    )
    assert canonical(got) == canonical(want.itertuples(index=False))
    assert got and all(pd.isna(row[list(data.all_feature_names).index(id_feature)]) for row in got)


# ---- metric parameters ----------------------------------------------------------


def test_metric_calculation_params(spark, dataset):
    with count_jobs(spark) as jobs:
        params = dataset.get_metric_calculation_params()
    assert jobs.count == 0
    assert type(params) is tuple and len(params) == 4
    frame, none_1, target, none_2 = params
    assert isinstance(frame, DataFrame) and none_1 is None and none_2 is None and target == "y"
    assert frame.columns == [f for f in FEATURES if f not in ("id", "code")] + ["y"]
    assert frame.count() == dataset.number_of_validation_samples
    assert canonical(frame.collect()) == canonical(
        dataset._validation_data.select(*[quoted(c) for c in frame.columns]).collect()
    )


# ---- wide tables ------------------------------------------------------------------


@pytest.fixture(scope="module")
def wide_digits(spark):
    """scikit-learn's digits as a table of 1,024 integer features (16 shifted copies of the
    64 pixels), with the first five images repeated once so that duplicates exist."""
    from sklearn.datasets import load_digits

    digits = load_digits()
    pixels = pd.DataFrame(digits.data.astype("int64"))
    blocks = [pixels.add(copy).rename(columns=lambda j, c=copy: f"p{j}.{c}") for copy in range(16)]
    table = pd.concat(blocks, axis=1)
    table["y"] = digits.target.astype("int64")
    table = pd.concat([table, table.iloc[:5]], ignore_index=True)
    features = [c for c in table.columns if c != "y"]
    data = SimpleSparkDataset(
        training_data=spark.createDataFrame(table), feature_names=features, continuous_features=features
    )
    return data, table, features


def test_duplicates_on_a_wide_table(spark, wide_digits):
    data, table, features = wide_digits
    got = rows_of(data.check_duplicate_row_violations())
    want = table.loc[table.duplicated(subset=features, keep=False), features]
    assert len(got) == len(want) >= 10
    assert canonical(row[:-1] for row in got) == canonical(want.itertuples(index=False))
    assert {row[-1] for row in got} == {None}


@pytest.fixture(scope="module")
def wider_digits(spark):
    """2,048 double features (32 shifted copies of the 64 pixels) over 60 images, with
    five of them repeated, one repeat holding -0.0 where its original holds 0.0, and
    one image holding NaN twice (a match) and another a null twice (never a match)."""
    from sklearn.datasets import load_digits

    pixels = pd.DataFrame(load_digits().data[:60].astype("float64"))
    table = pd.concat([pixels.add(copy).rename(columns=lambda j, c=copy: f"q{j}.{c}") for copy in range(32)], axis=1)
    features = list(table.columns)
    table = pd.concat([table, table.iloc[:5]], ignore_index=True)
    table.iloc[60, 0] = -0.0
    table.iloc[0, 0] = 0.0
    table.iloc[[10, 11], 7] = math.nan
    table.iloc[11] = table.iloc[10]
    rows = [tuple(float(v) for v in row) + (0,) for row in table.itertuples(index=False)]
    rows[20] = rows[21] = rows[20][:3] + (None,) + rows[20][4:]
    schema = ", ".join(f"`{name}` double" for name in features) + ", y int"
    data = SimpleSparkDataset(
        training_data=spark.createDataFrame(rows, schema), feature_names=features, continuous_features=features
    )
    return data, table.drop(index=[20, 21]), features


def test_duplicates_on_a_wider_table_equal_pandas(spark, wider_digits):
    data, table, features = wider_digits
    with count_jobs(spark) as jobs:
        got = rows_of(data.check_duplicate_row_violations())
    assert jobs.count <= 2
    want = table.loc[table.duplicated(subset=features, keep=False), features]
    assert len(want) == 12
    assert canonical(row[:-1] for row in got) == canonical(want.itertuples(index=False))


def test_ordering_on_a_wide_table_keys_every_other_feature(spark, wide_digits):
    data, table, features = wide_digits
    gt, lt = "p20.0", "p21.3"
    got = rows_of(data.check_column_ordering_violations(gt, lt))
    want = table[table[lt] > table[gt]]
    assert len(got) == len(want) > 0
    keys = sorted(set(features) - {gt, lt})
    want_keys = ["|".join(f"{k}={row[k]}" for k in keys) for _, row in want.iterrows()]
    assert sorted(row[0] for row in got) == sorted(want_keys)
