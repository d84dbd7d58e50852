"""Data profiles and column statistics of the Spark dataset core.

The profile is computed for all features at once; the per-feature form it replaces
(one profile per feature, several Spark jobs each) is written out here and both are
run on the same random and adversarial data.
"""

from __future__ import annotations

import datetime as dt
import decimal
import math
import random
import zoneinfo

import pytest
from pyspark.sql import functions as F
from pyspark.sql import types as T
from sparkjobs import count_jobs, sql_conf

from emberkit.datasets import SimpleSparkDatasetBuilder
from emberkit.datasets.base_spark_dataset import BaseSparkDatasetMixin
from emberkit.datasets.simple_spark_dataset import SimpleSparkDataset
from zentrik.dataprofile import DataProfile, FeatureDataProfile, FeatureType
from zentrik.datasets import DataBackend

# ---- the per-feature form ---------------------------------------------------------


def quoted(name):
    return F.col("`" + name.replace("`", "``") + "`")


def epoch_seconds(value, time_zone):
    """Seconds since the epoch of a date's midnight in `time_zone`, or of a timestamp."""
    if value is None:
        return math.nan
    if isinstance(value, dt.datetime):
        return value.timestamp()
    return dt.datetime.combine(value, dt.time(), zoneinfo.ZoneInfo(time_zone)).timestamp()


def per_feature_profile(dataset, feature, feature_vals, atype):
    """One feature, one query per number, as the profile was first written."""
    # Positional names: dropna() parses column names (a dot would mean a struct field).
    feature_vals = feature_vals.toDF(*[f"c{i}" for i in range(len(feature_vals.columns))])
    num_samples = dataset.number_of_samples
    min_val, max_val = math.nan, math.nan
    num_cats = num_samples
    if atype != FeatureType.Continuous:
        num_cats = feature_vals.dropna().drop_duplicates().count()
    if atype == FeatureType.Continuous:
        row = feature_vals.select(F.min("c0"), F.max("c0")).first()
        if row is not None:
            min_val, max_val = row[0], row[1]
    elif atype == FeatureType.Date:
        row = feature_vals.select(F.min("c0"), F.max("c0")).first()
        if row is not None:
            # The date conversion the profile must give (midnight in the session zone).
            time_zone = feature_vals.sparkSession.conf.get("spark.sql.session.timeZone")
            min_val, max_val = epoch_seconds(row[0], time_zone), epoch_seconds(row[1], time_zone)
    num_missings = feature_vals.count() - feature_vals.dropna().count()
    return FeatureDataProfile(
        feature=feature,
        type=atype,
        minimum=min_val,
        maximum=max_val,
        distinct_values=num_cats,
        missing_values=num_missings,
        missing_values_percentage=num_missings / num_samples,
    )


def per_feature_data_profile(dataset):
    profile = DataProfile(name=dataset.name, hash=dataset.overall_checksum)
    for name in dataset.all_feature_names:
        if dataset.is_categorical_feature(name):
            atype = FeatureType.Categorical
        elif dataset.is_continuous_feature(name):
            atype = FeatureType.Continuous
        elif dataset.is_id_feature(name):
            atype = FeatureType.ID
        else:
            atype = FeatureType.Date
        profile.add_feature_profile(per_feature_profile(dataset, name, dataset.feature(name), atype))
    atype = FeatureType.Categorical if dataset._target_categorical else FeatureType.Continuous
    profile.add_feature_profile(per_feature_profile(dataset, dataset.target_name, dataset.target, atype))
    return profile


def same(a, b):
    """Equal values of equal types; NaN equals NaN."""
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b):
        return True
    return type(a) is type(b) and a == b


def assert_same_profile(actual, expected):
    assert list(actual.feature_profiles) == list(expected.feature_profiles)
    for name, want in expected.feature_profiles.items():
        got = actual.feature_profiles[name]
        for field in (
            "feature",
            "type",
            "minimum",
            "maximum",
            "distinct_values",
            "missing_values",
            "missing_values_percentage",
        ):
            assert same(getattr(got, field), getattr(want, field)), (name, field, got, want)


# ---- random and adversarial data ------------------------------------------------

ODD = {"dots": "a.b", "space": "sp ace", "tick": "back`tick", "pct": "pct%s%%", "uni": "ünï 名"}

SCHEMA = T.StructType(
    [
        T.StructField("id", T.LongType()),
        T.StructField("day", T.DateType()),
        T.StructField("when", T.TimestampType()),
        T.StructField(ODD["dots"], T.DoubleType()),
        T.StructField(ODD["space"], T.StringType()),
        T.StructField(ODD["tick"], T.BooleanType()),
        T.StructField(ODD["pct"], T.DecimalType(6, 2)),
        T.StructField(ODD["uni"], T.FloatType()),
        T.StructField("small", T.IntegerType()),
        T.StructField("void_d", T.DoubleType()),
        T.StructField("void_day", T.DateType()),
        T.StructField("text_cont", T.StringType()),
        T.StructField("y", T.IntegerType()),
    ]
)
FEATURES = [f.name for f in SCHEMA.fields[:-1]]


def maybe(rng, value, p=0.2):
    return None if rng.random() < p else value


def random_rows(seed, n):
    rng = random.Random(seed)
    doubles = [0.0, -0.0, 1.5, -2.25, math.nan, math.inf, -math.inf, 1e300, 3.0]
    texts = ["", "a", "A", "é", "名", "a b", "%s", "null"]
    rows = []
    for _ in range(n):
        rows.append(
            (
                maybe(rng, rng.randrange(5)),
                maybe(rng, dt.date(1969 + rng.randrange(60), 1 + rng.randrange(12), 1 + rng.randrange(28))),
                maybe(rng, dt.datetime(2020, 3, 29, rng.randrange(24), rng.randrange(60), 0, rng.randrange(3) * 7)),
                maybe(rng, rng.choice(doubles)),
                maybe(rng, rng.choice(texts)),
                maybe(rng, rng.random() < 0.5),
                maybe(rng, decimal.Decimal(rng.randrange(-500, 500)) / 100),
                maybe(rng, rng.choice([0.5, -0.0, 0.0, math.nan, 7.25])),
                maybe(rng, rng.randrange(-3, 3)),
                None,
                None,
                maybe(rng, rng.choice(texts)),
                maybe(rng, rng.randrange(3), p=0.1),
            )
        )
    return rows


def make_dataset(spark, rows, target_categorical=True, splits=(0.6, 0.2), **roles):
    n = len(rows)
    cut1, cut2 = int(n * splits[0]), int(n * (splits[0] + splits[1]))
    parts = [spark.createDataFrame(rows[a:b], SCHEMA) for a, b in ((0, cut1), (cut1, cut2), (cut2, n))]
    kwargs = dict(
        training_data=parts[0],
        validation_data=parts[1],
        testing_data=parts[2],
        feature_names=list(FEATURES),
        categorical_features=[ODD["space"], ODD["tick"], "small", ODD["pct"], "void_day"],
        continuous_features=[ODD["dots"], ODD["uni"], "void_d", "text_cont"],
        date_features=["day", "when", "void_day"],
        id_features=["id"],
        target_name="y",
        target_categorical=target_categorical,
    )
    kwargs.update(roles)
    return SimpleSparkDataset(**kwargs)


# ---- the whole profile ------------------------------------------------------------


@pytest.mark.parametrize(
    "seed,n,splits,target_categorical,ansi",
    [
        (1, 60, (0.6, 0.2), True, True),
        (2, 40, (0.0, 1.0), False, True),  # empty training and testing splits
        (3, 1, (1.0, 0.0), True, False),
        (4, 200, (0.3, 0.3), False, False),
    ],
)
def test_profile_equals_the_per_feature_form(spark, seed, n, splits, target_categorical, ansi):
    dataset = make_dataset(spark, random_rows(seed, n), target_categorical, splits)
    with sql_conf(spark, {"spark.sql.ansi.enabled": ansi}):
        with count_jobs(spark) as jobs:
            profile = dataset.generate_data_profile()
        assert jobs.count <= 6
        assert isinstance(profile, DataProfile)
        assert (profile.name, profile.hash) == (dataset.name, dataset.overall_checksum)
        assert_same_profile(profile, per_feature_data_profile(dataset))


def test_profile_covers_every_role_in_order(spark):
    dataset = make_dataset(spark, random_rows(5, 30))
    profiles = dataset.generate_data_profile().feature_profiles
    assert list(profiles) == FEATURES + ["y"]
    types = {name: p.type for name, p in profiles.items()}
    assert types["id"] == FeatureType.ID
    # A date feature also listed as categorical is a date feature.
    assert types["day"] == types["when"] == types["void_day"] == FeatureType.Date
    assert types[ODD["dots"]] == FeatureType.Continuous
    # Continuous features report the number of samples as their distinct values.
    assert profiles[ODD["dots"]].distinct_values == 30


FEW_ROWS = [(1.0, 2, 0.5), (None, 2, 1.5), (1.0, None, math.nan)]
NO_VALUES = [(None, None, math.nan), (math.nan, None, None)]


@pytest.mark.parametrize(
    "rows,roles",
    [
        (FEW_ROWS, dict()),  # the profile needs no distinct count at all
        (FEW_ROWS, dict(categorical_features=["a"], continuous_features=["b"])),  # exactly one
        (FEW_ROWS, dict(categorical_features=["a", "b"], continuous_features=[], target_categorical=True)),
        # Nothing to count distinct values of: the shuffle gets no row from the data.
        (NO_VALUES, dict(categorical_features=["a", "b"], continuous_features=[], target_categorical=True)),
        (NO_VALUES, dict()),
    ],
    ids=["continuous only", "one categorical", "all categorical", "no values", "no values continuous"],
)
def test_profile_with_few_distinct_counts(spark, rows, roles):
    df = spark.createDataFrame(rows, "a double, b int, y double")
    kwargs = dict(training_data=df, feature_names=["a", "b"], continuous_features=["a", "b"], target_categorical=False)
    kwargs.update(roles)
    dataset = SimpleSparkDataset(**kwargs)
    with count_jobs(spark) as jobs:
        profile = dataset.generate_data_profile()
    assert jobs.count <= 3
    assert_same_profile(profile, per_feature_data_profile(dataset))
    for name, atype in (("a", FeatureType.Categorical), ("b", FeatureType.ID), ("a", FeatureType.Continuous)):
        got = dataset.get_feature_profile(name, dataset.feature(name), atype)
        want = per_feature_profile(dataset, name, dataset.feature(name), atype)
        for field in FeatureDataProfile.__dataclass_fields__:
            assert same(getattr(got, field), getattr(want, field)), field


def test_wide_table_profiles_in_constant_jobs(spark):
    """300 columns: categorical strings, integer ids and doubles, against pandas."""
    rng = random.Random(7)
    width, n = 300, 120
    kinds = ["cat", "id", "cont"]
    names = [f"{kinds[i % 3]} {i}.x" for i in range(width)]
    rows = []
    for r in range(n):
        row = []
        for i in range(width):
            kind = kinds[i % 3]
            if rng.random() < 0.1:
                row.append(None)
            elif kind == "cat":
                row.append(str(rng.randrange(i % 7 + 1)))
            elif kind == "id":
                row.append(float(rng.randrange(n * 2)))
            else:
                row.append(rng.uniform(-1, 1))
        row.append(r % 2)
        rows.append(tuple(row))
    schema = T.StructType(
        [T.StructField(nm, T.StringType() if nm.startswith("cat") else T.DoubleType()) for nm in names]
        + [T.StructField("y", T.IntegerType())]
    )
    df = spark.createDataFrame(rows, schema)
    dataset = SimpleSparkDataset(
        training_data=df,
        feature_names=names,
        categorical_features=[nm for nm in names if nm.startswith("cat")],
        continuous_features=[nm for nm in names if nm.startswith("cont")],
        id_features=[nm for nm in names if nm.startswith("id")],
    )
    with count_jobs(spark) as jobs:
        profile = dataset.generate_data_profile().feature_profiles
    assert jobs.count <= 6
    expected = df.toPandas()
    for name in names + ["y"]:
        values = expected[name].dropna()
        got = profile[name]
        assert got.missing_values == n - len(values), name
        if name.startswith("cont"):
            assert (got.minimum, got.maximum, got.distinct_values) == (values.min(), values.max(), n)
        else:
            assert got.distinct_values == values.nunique(), name
            assert math.isnan(got.minimum) and math.isnan(got.maximum)


def test_empty_dataset_fails_like_the_per_feature_form(spark):
    df = spark.createDataFrame([], "a double, y int")
    dataset = SimpleSparkDataset(training_data=df, feature_names=["a"], continuous_features=["a"])
    with pytest.raises(ZeroDivisionError) as fast:
        dataset.generate_data_profile()
    with pytest.raises(ZeroDivisionError) as slow:
        per_feature_data_profile(dataset)
    assert str(fast.value) == str(slow.value)


# ---- one feature --------------------------------------------------------------------


@pytest.fixture(scope="module")
def random_dataset(spark):
    return make_dataset(spark, random_rows(11, 80))


@pytest.mark.parametrize(
    "name,atype,most_jobs",
    [
        ("id", FeatureType.ID, 2),
        (ODD["space"], FeatureType.Categorical, 2),
        (ODD["pct"], FeatureType.Categorical, 2),
        (ODD["dots"], FeatureType.Continuous, 1),
        (ODD["uni"], FeatureType.Continuous, 1),
        ("text_cont", FeatureType.Continuous, 1),
        ("day", FeatureType.Date, 2),
        ("when", FeatureType.Date, 2),
        ("void_day", FeatureType.Date, 2),
        ("y", FeatureType.Categorical, 2),
    ],
)
def test_feature_profile_equals_the_per_feature_form(spark, random_dataset, name, atype, most_jobs):
    dataset = random_dataset
    values = dataset.target if name == "y" else dataset.feature(name)
    with count_jobs(spark) as jobs:
        got = dataset.get_feature_profile(name, values, atype)
    assert jobs.count <= most_jobs
    want = per_feature_profile(dataset, name, values, atype)
    for field in FeatureDataProfile.__dataclass_fields__:
        assert same(getattr(got, field), getattr(want, field)), field


@pytest.mark.parametrize("time_zone", ["UTC", "America/New_York", "Asia/Kolkata"])
def test_dates_are_midnight_in_the_session_time_zone(spark, time_zone):
    rows = [
        (dt.date(2024, 3, 10), dt.datetime(2024, 3, 10, 12, 30), None, 1),
        (dt.date(1960, 1, 1), dt.datetime(1960, 1, 1, 0, 0, 0, 5), None, 0),
    ]
    df = spark.createDataFrame(rows, "d date, t timestamp, nothing date, y int")
    dataset = SimpleSparkDataset(
        training_data=df, feature_names=["d", "t", "nothing"], date_features=["d", "t", "nothing"]
    )
    with sql_conf(spark, {"spark.sql.session.timeZone": time_zone}):
        profile = dataset.generate_data_profile().feature_profiles
        zone = zoneinfo.ZoneInfo(time_zone)
        midnight = [dt.datetime(1960, 1, 1, tzinfo=zone).timestamp(), dt.datetime(2024, 3, 10, tzinfo=zone).timestamp()]
        assert [profile["d"].minimum, profile["d"].maximum] == midnight
        # Spark's own cast of the date agrees.
        cast = df.select(F.unix_micros(F.min("d").cast("timestamp")), F.unix_micros(F.max("d").cast("timestamp")))
        assert [v / 10**6 for v in cast.first()] == midnight
    # Timestamps are instants: the zone does not change them (collect() is in UTC here).
    assert profile["t"].minimum == dt.datetime(1960, 1, 1, 0, 0, 0, 5).timestamp()
    assert profile["t"].maximum == dt.datetime(2024, 3, 10, 12, 30).timestamp()
    assert math.isnan(profile["nothing"].minimum) and math.isnan(profile["nothing"].maximum)


@pytest.mark.parametrize("spark_type,value", [("string", "2024-01-01"), ("int", 20240101), ("string", None)])
def test_date_feature_that_is_no_date_is_refused_before_any_job(spark, spark_type, value):
    # Its extremes cannot be read as dates: say which column and how to mend it, instead
    # of failing inside the conversion (or, without values, passing silently).
    df = spark.createDataFrame([(value, 1)], f"`d.t d` {spark_type}, y int")
    dataset = SimpleSparkDataset(training_data=df, feature_names=["d.t d"], date_features=["d.t d"])
    values = dataset.feature("d.t d")
    message = rf"date feature 'd.t d' has type {spark_type}, not date or timestamp; .*convert_date_cols=True"
    with count_jobs(spark) as jobs:
        with pytest.raises(TypeError, match=message):
            dataset.generate_data_profile()
        with pytest.raises(TypeError, match=message):
            dataset.get_feature_profile("d.t d", values, FeatureType.Date)
    assert jobs.count == 0


def test_date_feature_converted_by_the_builder_is_profiled(spark):
    df = spark.createDataFrame([("2024-01-02", 1.0, 0), ("2023-12-31", 2.0, 1)], "d string, x double, y int")
    dataset = SimpleSparkDatasetBuilder.from_spark_dataframe(
        df, splits=(1.0, 0.0, 0.0), date_features=["d"], cont_features=["x"], convert_date_cols=True
    ).build()
    zone = zoneinfo.ZoneInfo(spark.conf.get("spark.sql.session.timeZone"))
    got = dataset.generate_data_profile().feature_profiles["d"]
    assert (got.minimum, got.maximum) == (
        dt.datetime(2023, 12, 31, tzinfo=zone).timestamp(),
        dt.datetime(2024, 1, 2, tzinfo=zone).timestamp(),
    )


# ---- histogram ----------------------------------------------------------------------


def per_feature_histogram(dataset, feature_name, bins=15):
    """The histogram with its own distinct scan, sort and cache, as first written."""
    from emberkit.utils import computeNumericHistogram

    numeric = ["byte", "short", "integer", "long", "float", "double", "decimal"]
    datatype = dataset._all_data.schema[feature_name].dataType.typeName()
    feature_df = dataset._all_data.select(feature_name).na.drop()
    if datatype not in numeric:
        binned = feature_df.groupBy(feature_name).count().orderBy(F.col("count").desc()).toPandas()
        return [str(row[feature_name]) for _, row in binned.iterrows()], [row["count"] for _, row in binned.iterrows()]
    unique_values = [row[feature_name] for row in feature_df.distinct().limit(101).collect()]
    is_encoded = len(unique_values) <= 100 and all(x == int(x) for x in unique_values)
    edges, counts = computeNumericHistogram(feature_df, feature_name, len(unique_values) if is_encoded else bins)
    if is_encoded:
        labels = [str(round(edges[0]))] + [
            str(round(edges[i] + (edges[i + 1] - edges[i]) / 2)) for i in range(1, len(edges) - 1)
        ]
    else:
        labels = [str(round(x, 2)) for x in edges]
    return [labels, counts]


def persisted(spark):
    """Ids of the RDDs marked for caching (other tests may have left some)."""
    return set(spark.sparkContext._jsc.getPersistentRDDs().keys())


HISTOGRAM_ROWS = [
    (
        i % 3,
        float(i % 4),
        i * 0.37,
        ["red", "blue", "red", None, "é"][i % 5],
        i % 2 == 0,
        decimal.Decimal(i % 7) / 2,
        i % 5,
        i % 2,
    )
    for i in range(150)
]
HISTOGRAM_SCHEMA = (
    "enc int, whole double, wide double, colour string, flag boolean, half decimal(4,1), `count` int, y int"
)


@pytest.fixture(scope="module")
def histogram_dataset(spark):
    df = spark.createDataFrame(HISTOGRAM_ROWS, HISTOGRAM_SCHEMA)
    names = df.columns[:-1]
    return SimpleSparkDataset(training_data=df, feature_names=names, categorical_features=names)


@pytest.mark.parametrize(
    "name,bins,want",
    [
        ("enc", 15, [["0", "1", "2"], [50, 50, 50]]),
        ("whole", 15, [["0", "1", "2", "3"], [38, 38, 37, 37]]),
        ("colour", 15, (["red", "blue", "é"], [60, 30, 30])),
        ("flag", 15, (["True", "False"], [75, 75])),
        ("y", 15, [["0", "1"], [75, 75]]),
    ],
)
def test_histogram_cases(spark, histogram_dataset, name, bins, want):
    before = persisted(spark)
    got = histogram_dataset.histogram(name, bins)
    assert type(got) is type(want)
    if isinstance(want, tuple):
        # Equal counts come in any order.
        assert sorted(zip(*got), key=lambda p: (-p[1], p[0])) == sorted(zip(*want), key=lambda p: (-p[1], p[0]))
        assert got[1] == sorted(got[1], reverse=True)
    else:
        assert got == want
    assert persisted(spark) == before


@pytest.mark.parametrize("name,bins", [("wide", 15), ("wide", 4), ("half", 15), ("enc", 15), ("whole", 3)])
def test_numeric_histogram_equals_the_first_form(spark, ansi_mode, histogram_dataset, name, bins):
    with count_jobs(spark) as jobs:
        got = histogram_dataset.histogram(name, bins)
    assert jobs.count <= 7
    assert got == per_feature_histogram(histogram_dataset, name, bins)
    spark.catalog.clearCache()  # the first form leaves its cache behind


def test_histogram_of_many_values_labels_the_edges(histogram_dataset):
    labels, counts = histogram_dataset.histogram("wide", 5)
    assert labels == [str(round(0.0 + i * ((149 * 0.37 - 0.0) / 5), 2)) for i in range(6)]
    assert sum(counts) == 150 and len(counts) == 5


def test_categorical_histogram_counts_a_column_called_count(spark, histogram_dataset):
    with count_jobs(spark) as jobs:
        values, counts = histogram_dataset.histogram("count")  # numeric: encoded path
    assert values == ["0", "1", "2", "3", "4"] and counts == [30] * 5
    df = spark.createDataFrame([("a",), ("b",), ("a",), (None,)], "`count` string")
    dataset = SimpleSparkDataset(
        training_data=df.withColumn("y", F.lit(1)), feature_names=["count"], categorical_features=["count"]
    )
    with count_jobs(spark) as jobs:
        assert dataset.histogram("count") == (["a", "b"], [2, 1])
    assert jobs.count <= 2


def test_histogram_rejects_unknown_names_before_any_job(spark, histogram_dataset):
    with count_jobs(spark) as jobs:
        with pytest.raises(ValueError, match=r"^No feature, protected feature or target nope in dataset\.$"):
            histogram_dataset.histogram("nope")
    assert jobs.count == 0


def test_histogram_of_a_column_without_values_releases_its_cache(spark):
    df = spark.createDataFrame([(None, 1), (math.nan, 2)], "a double, y int")
    dataset = SimpleSparkDataset(training_data=df, feature_names=["a"], continuous_features=["a"])
    before = persisted(spark)
    with pytest.raises(TypeError):
        dataset.histogram("a")
    assert persisted(spark) == before


# ---- single statistics ------------------------------------------------------------


@pytest.mark.parametrize(
    "name", ["id", "day", "when", ODD["dots"], ODD["space"], ODD["tick"], ODD["pct"], ODD["uni"], "void_d", "y"]
)
def test_min_and_max_are_sparks_own(spark, random_dataset, name):
    dataset = random_dataset
    for method, function in ((dataset.feature_min, F.min), (dataset.feature_max, F.max)):
        with count_jobs(spark) as jobs:
            got = method(name)
        assert jobs.count == 1
        (want,) = dataset._all_data.select(function(quoted(name))).first()
        assert same(got, want), (method, got, want)


@pytest.mark.parametrize("name", ["id", ODD["dots"], ODD["pct"], "void_d", "y"])
def test_combined_std_over_two_datasets(spark, name):
    first = make_dataset(spark, random_rows(31, 40))
    second = make_dataset(spark, random_rows(32, 25))
    before = persisted(spark)
    with count_jobs(spark) as jobs:
        got = first.feature_combined_std(second, name)
    assert jobs.count == 1
    both = first._all_data.select(quoted(name)).union(second._all_data.select(quoted(name)))
    (want,) = both.select(F.stddev(quoted(name))).first()
    assert same(got, want) or math.isclose(got, want, rel_tol=1e-12)
    assert persisted(spark) == before


def test_combined_std_rejects_another_backend(spark):
    class PandasDataset:
        data_backend = DataBackend.PANDAS

    dataset = make_dataset(spark, random_rows(33, 5))
    with count_jobs(spark) as jobs:
        with pytest.raises(ValueError, match="^Incompatible dataset backends$"):
            dataset.feature_combined_std(PandasDataset(), "id")
    assert jobs.count == 0


# ---- categories -------------------------------------------------------------------


def test_categories_are_sorted_and_cached_across_calls(spark):
    df = spark.createDataFrame([("b", 2), ("a", 1), ("b", 1), ("c", None)], "f string, y int")
    dataset = SimpleSparkDataset(training_data=df, feature_names=["f"], categorical_features=["f"])
    other = SimpleSparkDataset(training_data=df, feature_names=["f"], categorical_features=["f"])
    with count_jobs(spark) as first:
        assert dataset.get_feature_categories("f") == ("a", "b", "c")
    with count_jobs(spark) as again:
        assert dataset.get_feature_categories("f") == ("a", "b", "c")
    assert first.count > 0 and again.count == 0
    # The target: null first, then the values in order.
    assert other.get_feature_categories("y") == (None, 1, 2)
    wrapper = BaseSparkDatasetMixin.__dict__["get_feature_categories"]
    assert wrapper.cache_parameters() == {"maxsize": 32, "typed": False}
    assert SimpleSparkDataset.get_feature_categories is BaseSparkDatasetMixin.get_feature_categories


def test_categories_of_an_unknown_name(spark):
    df = spark.createDataFrame([("b", 2)], "f string, y int")
    dataset = SimpleSparkDataset(training_data=df, feature_names=["f"], categorical_features=["f"])
    with count_jobs(spark) as jobs:
        with pytest.raises(ValueError, match="^Feature or target g does not exist.$"):
            dataset.get_feature_categories("g")
    assert jobs.count == 0


def test_profile_of_a_wide_table_equals_pandas(spark, ansi_mode):
    """1,024 features (16 shifted copies of scikit-learn's digits), half categorical, half
    continuous, the value 16 made null everywhere; the guess of roles and the checksums of
    the builder run over the same width."""
    from sklearn.datasets import load_digits

    digits = load_digits()
    pixels = [[int(v) for v in row] for row in digits.data]
    names = [f"p{j}.{c}" for c in range(16) for j in range(64)]
    schema = ", ".join(f"`{n}` long" for n in names) + ", y long"
    rows = [tuple(v + c for c in range(16) for v in row) + (int(t),) for row, t in zip(pixels, digits.target)]
    nulls = [f"CASE WHEN `{n}` = 16 THEN NULL ELSE `{n}` END AS `{n}`" for n in names]
    df = spark.createDataFrame(rows, schema).selectExpr(*nulls, "y")
    categorical = names[: len(names) // 2]
    dataset = SimpleSparkDataset(
        training_data=df,
        feature_names=names,
        categorical_features=categorical,
        continuous_features=names[len(names) // 2 :],
    )
    with count_jobs(spark) as jobs:
        profile = dataset.generate_data_profile().feature_profiles
    assert jobs.count <= 6
    expected = df.toPandas()
    assert expected[names].isna().any().sum() > 100
    for name in names:
        values = expected[name].dropna()
        got = profile[name]
        assert got.missing_values == len(expected) - len(values), name
        if name in categorical:
            assert got.distinct_values == values.nunique(), name
        else:
            assert (got.minimum, got.maximum) == (values.min(), values.max()), name


def test_profile_of_columns_named_like_internal_ones(spark, ansi_mode):
    """Features named like the columns the profile's query makes, with the types that share
    or keep their own slots there (a timestamp without zone as a date, a continuous boolean,
    decimal and float, texts counted beside integers), equal the per-feature form."""
    rng = random.Random(11)
    fields = [
        ("n0", T.LongType(), lambda: rng.randrange(4)),
        ("_n0", T.DoubleType(), lambda: rng.choice([1.0, -0.0, math.nan, 2.5])),
        ("a0", T.TimestampNTZType(), lambda: dt.datetime(2021, 3, 28, rng.randrange(24), rng.randrange(60))),
        ("t", T.BooleanType(), lambda: rng.random() < 0.3),
        ("p", T.DecimalType(9, 3), lambda: decimal.Decimal(rng.randrange(-999, 999)) / 1000),
        ("x", T.FloatType(), lambda: rng.choice([0.25, math.nan, -1.5])),
        ("k", T.StringType(), lambda: rng.choice(["", "k", "K"])),
        ("valid", T.ShortType(), lambda: rng.randrange(-2, 2)),
        ("y", T.IntegerType(), lambda: rng.randrange(2)),
    ]
    rows = [tuple(maybe(rng, make(), p=0.15) for _, _, make in fields) for _ in range(80)]
    df = spark.createDataFrame(rows, T.StructType([T.StructField(n, t) for n, t, _ in fields]))
    dataset = SimpleSparkDataset(
        training_data=df,
        feature_names=[n for n, _, _ in fields[:-1]],
        categorical_features=["n0", "k", "valid"],
        continuous_features=["_n0", "t", "x", "p"],
        date_features=["a0"],
    )
    with count_jobs(spark) as jobs:
        profile = dataset.generate_data_profile()
    assert jobs.count <= 3
    assert_same_profile(profile, per_feature_data_profile(dataset))
