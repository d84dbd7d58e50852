"""SimpleSparkDatasetBuilder: fluent interface, factories and configuration-driven entry points."""

from __future__ import annotations

import datetime
import inspect
import typing
from collections import Counter

import pytest
from pyspark.sql import functions as F
from sparkjobs import count_jobs

import emberkit.datasets.builders.simple_dataset_builder as sdb
import zentrik.config
from emberkit.datasets import SimpleSparkDataset
from emberkit.datasets.builders.simple_dataset_builder import DatasetError, SimpleSparkDatasetBuilder
from emberkit.utils import guess_cont_cat_col
from zentrik.datasets import SimpleDataset

B = SimpleSparkDatasetBuilder


@pytest.fixture(autouse=True)
def fresh_config():
    zentrik.config.set_config({})
    yield
    zentrik.config.reset_config()


@pytest.fixture(scope="module")
def mixed(spark):
    """3000 rows: `id` unique ints, `flag` 2 distinct ints (categorical), `s` strings,
    `x` doubles, `code` 3 distinct ints, `y` a 2-valued int target."""
    return spark.range(3000).select(
        F.col("id"),
        (F.col("id") % 2).alias("flag"),
        F.concat(F.lit("s"), (F.col("id") % 5).cast("string")).alias("s"),
        (F.col("id") * 0.5).alias("x"),
        (F.col("id") % 3).cast("int").alias("code"),
        (F.col("id") % 2).cast("int").alias("y"),
    )


@pytest.fixture(scope="module")
def small(spark):
    return spark.createDataFrame([(i, float(i) / 3, f"c{i % 3}", i % 2) for i in range(40)], ["a", "b", "c", "y"])


def _split_frames(ds):
    return ds._training_data, ds._validation_data, ds._testing_data


def _row_hashes(df):
    return Counter(r[0] for r in df.select(F.xxhash64(*[df[c] for c in df.columns])).collect())


# ---------------------------------------------------------------- module surface


def test_module_names_and_signatures():
    assert sdb.SimpleSparkDatasetBuilderType.__name__ == "SimpleSparkDatasetBuilderType"
    assert sdb.SimpleSparkDatasetBuilderType.__bound__ == typing.ForwardRef("SimpleSparkDatasetBuilder")
    assert DatasetError.__bases__ == (Exception,)
    assert DatasetError.__doc__ == "Base class for dataset errors"
    assert B.__bases__ == (object,)
    assert B.__doc__ == "\n    A builder for the SimpleDataset class\n    "
    assert sdb.spark_guess_cont_cat_col is guess_cont_cat_col
    assert sdb.SimpleSparkDataset is SimpleSparkDataset

    # Decorators: classmethod outermost, the host's config wrapper inside.
    for name in ("dataset", "datasets"):
        raw = B.__dict__[name]
        assert isinstance(raw, classmethod)
        assert raw.__func__.__wrapped__.__qualname__ == f"SimpleSparkDatasetBuilder.{name}"
    assert isinstance(B.__dict__["convert_date_columns"], staticmethod)
    for name in ("from_spark_dataframe", "from_split_spark_dataframes"):
        assert isinstance(B.__dict__[name], classmethod)

    sig = inspect.signature(B.from_spark_dataframe)
    assert list(sig.parameters) == [
        "spark_df",
        "splits",
        "target_feature",
        "cat_features",
        "cont_features",
        "id_features",
        "date_features",
        "dataset_name",
        "convert_date_cols",
        "datetime_format",
        "random_seed",
    ]
    assert sig.parameters["splits"].default == (0.6, 0.2, 0.2)
    assert sig.parameters["cat_features"].annotation == typing.Optional[typing.List[str]]
    assert sig.parameters["convert_date_cols"].annotation is inspect.Parameter.empty
    assert sig.return_annotation == "SimpleSparkDatasetBuilder"
    assert list(inspect.signature(B.from_split_spark_dataframes).parameters)[-1] == "dataset_name"
    sig = inspect.signature(B.dataset)
    assert sig.parameters["train_valid_test_splits"].default == (0.8, 0.2, 0.0)
    assert sig.return_annotation is SimpleDataset
    sig = inspect.signature(B.add_train_test_valid_splits)
    assert sig.parameters["random_seed"].annotation is inspect.Parameter.empty
    assert inspect.signature(B.add_feature_test_data).return_annotation is inspect.Signature.empty
    assert B.add_feature_names.__doc__.startswith("Adds the names to be used for the predictor features")
    assert "column order" in B.add_feature_names.__doc__
    assert B.add_id_features.__doc__ is None


# ---------------------------------------------------------------- fluent interface


def test_new_builder_state():
    b = B()
    assert vars(b) == {
        "feature_data": None,
        "name": "",
        "training_data": None,
        "validation_data": None,
        "test_data": None,
        "feature_names": [],
        "categorical_features": [],
        "continuous_features": [],
        "date_features": [],
        "id_features": [],
        "target_name": "",
        "target_categorical": True,
        "splits": (),
    }
    assert list(vars(b)) == [
        "feature_data",
        "name",
        "training_data",
        "validation_data",
        "test_data",
        "feature_names",
        "categorical_features",
        "continuous_features",
        "date_features",
        "id_features",
        "target_name",
        "target_categorical",
        "splits",
    ]
    other = B()
    assert b.feature_names is not other.feature_names


@pytest.mark.parametrize(
    "splits, seed, expected",
    [
        ((6, 2, 2), 7, (0.6, 0.2, 0.2)),
        ((1, 1, 2), 2, (0.25, 0.25, 0.5)),
        ((0.6, 0.2, 0.2), 2, (0.6, 0.2, 0.2)),
        ((0.8, 0.2, 0.0), 2, (0.8, 0.2, 0.0)),
    ],
)
def test_add_train_test_valid_splits_normalises(splits, seed, expected):
    b = B().add_train_test_valid_splits(splits, seed)
    assert b.splits == pytest.approx(expected) and type(b.splits) is tuple
    assert all(isinstance(p, float) for p in b.splits)
    assert b.random_seed == seed


def test_add_train_test_valid_splits_keeps_a_list_summing_to_one_and_rejects_zero_sum():
    splits = [0.5, 0.25, 0.25]
    b = B().add_train_test_valid_splits(splits)
    assert b.splits is splits and b.random_seed == 2
    with pytest.raises(ZeroDivisionError):
        B().add_train_test_valid_splits((0, 0, 0))


def _abc():
    return B().add_feature_names(["a", "b", "c"])


def test_categorical_and_continuous_complement_each_other():
    b = _abc().add_categorical_features(["a"])
    assert b.categorical_features == ["a"]
    assert sorted(b.continuous_features) == ["b", "c"]
    # Lists are replaced in place: references held elsewhere see the change.
    cat, cont = b.categorical_features, b.continuous_features
    b.add_categorical_features([])
    assert cat is b.categorical_features and cat == []
    assert cont is b.continuous_features and sorted(cont) == ["a", "b", "c"]

    b = _abc().add_continuous_features(["a"])
    assert b.continuous_features == ["a"]
    assert sorted(b.categorical_features) == ["b", "c"]
    # Moving a name across while the other list still holds it fails in the host's
    # check, after the list of the call was replaced and before the complement.
    with pytest.raises(ValueError, match="mutually exclusive"):
        b.add_categorical_features(["a"])
    assert b.categorical_features == ["a"] and b.continuous_features == ["a"]


def test_duplicates_kept_by_categorical_dropped_by_continuous():
    assert _abc().add_categorical_features(["a", "a"]).categorical_features == ["a", "a"]
    assert _abc().add_continuous_features(["a", "a"]).continuous_features == ["a"]


def test_id_and_date_roles_are_excluded_from_complement():
    b = _abc().add_id_features(["a"]).add_date_features(["b"]).add_categorical_features([])
    assert b.continuous_features == ["c"]
    b.add_continuous_features([])
    assert b.categorical_features == ["c"]


@pytest.mark.parametrize(
    "method", ["add_categorical_features", "add_continuous_features", "add_id_features", "add_date_features"]
)
def test_role_names_outside_features_raise_and_change_nothing(method):
    b = _abc().add_categorical_features(["a"])
    before = {k: list(v) for k, v in vars(b).items() if isinstance(v, list)}
    with pytest.raises(DatasetError) as err:
        getattr(b, method)(["x"])
    assert str(err.value) == "The features {'x'} are not in the set"
    assert {k: v for k, v in vars(b).items() if isinstance(v, list)} == before


def test_overlap_fails_in_host_check_after_replacing_the_list():
    b = _abc().add_categorical_features(["a"])
    with pytest.raises(ValueError, match="mutually exclusive"):
        b.add_id_features(["c"])
    assert b.id_features == ["c"]
    assert sorted(b.continuous_features) == ["b", "c"]


def test_role_methods_accept_the_builders_own_list_and_leave_callers_list_alone():
    b = _abc().add_categorical_features(["a", "b"])
    b.add_categorical_features(b.categorical_features)
    assert b.categorical_features == ["a", "b"] and b.continuous_features == ["c"]
    b.add_continuous_features(b.continuous_features)
    assert b.continuous_features == ["c"] and sorted(b.categorical_features) == ["a", "b"]
    given = ["b"]
    b = _abc().add_id_features(given)
    given.append("zzz")
    assert b.id_features == ["b"]


class _Frame:
    """Stands in for a DataFrame where only `count` matters."""

    def __init__(self, rows, log):
        self.rows, self.log = rows, log

    def count(self):
        self.log.append(self)
        return self.rows


@pytest.fixture
def recorded_dataset(monkeypatch):
    calls = []

    def fake(**kwargs):
        calls.append(kwargs)
        return kwargs

    monkeypatch.setattr(sdb, "SimpleSparkDataset", fake)
    return calls


def test_build_passes_the_builders_own_state_by_keyword(recorded_dataset):
    log = []
    training, test = _Frame(0, log), _Frame(5, log)
    b = (
        _abc()
        .add_feature_training_data(training)
        .add_feature_test_data(test)
        .add_target_name("y")
        .add_categorical_features(["a"])
        .set_continuous_target()
        .add_name("n")
    )
    assert b.build() is recorded_dataset[0]
    assert log == [training, test]  # None validation is skipped, the first non-empty ends the check
    kw = recorded_dataset[0]
    assert list(kw) == [
        "training_data",
        "validation_data",
        "testing_data",
        "feature_names",
        "categorical_features",
        "continuous_features",
        "id_features",
        "date_features",
        "target_name",
        "target_categorical",
        "name",
    ]
    assert kw["training_data"] is training and kw["validation_data"] is None and kw["testing_data"] is test
    assert kw["categorical_features"] is b.categorical_features and kw["feature_names"] is b.feature_names
    assert (kw["target_name"], kw["target_categorical"], kw["name"]) == ("y", False, "n")


def test_build_with_only_empty_frames_raises(recorded_dataset, small):
    log = []
    b = B().add_feature_data(small)  # no splits: the frame is ignored
    b.add_feature_training_data(_Frame(0, log)).add_feature_validation_data(_Frame(0, log))
    with pytest.raises(DatasetError, match="No training, test or validation data provided."):
        b.build()
    assert len(log) == 2 and not recorded_dataset


def test_build_with_splits_but_no_feature_data_uses_added_frames(recorded_dataset):
    log = []
    frame = _Frame(3, log)
    B().add_train_test_valid_splits().add_feature_validation_data(frame).build()
    assert recorded_dataset[0]["validation_data"] is frame


@pytest.mark.parametrize(
    "splits, message",
    [
        ((0.5, 0.5), "not enough values to unpack (expected 3, got 2)"),
        ((0.25, 0.25, 0.25, 0.25), "too many values to unpack (expected 3)"),
    ],
)
def test_build_needs_exactly_three_splits(small, splits, message):
    b = B().add_feature_data(small).add_train_test_valid_splits(splits)
    with pytest.raises(ValueError) as err:
        b.build()
    assert str(err.value) == message


# ---------------------------------------------------------------- from_spark_dataframe


def _literal_roles(df, target, cat_features=None, cont_features=None, id_features=None, date_features=None):
    """The categorical list and target kind as the plain steps compute them (two scans)."""
    cat = None if cat_features is None else list(cat_features)
    if cat is not None and target in cat:
        cat.remove(target)
        target_categorical = True
    else:
        first, _ = guess_cont_cat_col(df.select(target))
        target_categorical = len(first) > 0
    if cat is None:
        if cont_features is None:
            first, _ = guess_cont_cat_col(df)
            cat = list(first)
        else:
            cat = list(set(df.columns) - set(cont_features))
        if target in cat:
            cat.remove(target)
    if id_features is not None:
        cat = sorted(c for c in cat if c not in id_features)
    if date_features is not None:
        cat = sorted(c for c in cat if c not in date_features)
    return cat, target_categorical


@pytest.mark.parametrize(
    "target, kwargs",
    [
        ("y", {}),
        ("x", {}),
        ("s", {}),
        ("id", {}),
        ("flag", {"id_features": ["id"]}),
        ("y", {"cont_features": ["x", "id"]}),
        ("code", {"cat_features": ["s", "flag"]}),
        ("y", {"cat_features": ["y", "s"], "id_features": ["id"], "date_features": []}),
        ("x", {"id_features": ["id"], "date_features": ["code"]}),
    ],
)
def test_roles_match_the_plain_two_scan_steps(mixed, target, kwargs):
    b = B.from_spark_dataframe(mixed, target_feature=target, **kwargs)
    cat, target_categorical = _literal_roles(mixed, target, **kwargs)
    if kwargs.get("id_features") is not None or kwargs.get("date_features") is not None:
        assert b.categorical_features == cat  # sorted
    else:
        assert sorted(b.categorical_features) == sorted(cat)
    assert b.target_categorical is target_categorical
    features = [c for c in mixed.columns if c != target]
    assert b.feature_names == features
    roles = set(kwargs.get("id_features") or []) | set(kwargs.get("date_features") or [])
    assert sorted(b.continuous_features) == sorted(set(features) - set(cat) - roles)


def test_from_spark_dataframe_defaults(small):
    b = B.from_spark_dataframe(small)
    assert isinstance(b, B)
    assert (b.target_name, b.feature_names) == ("y", ["a", "b", "c"])
    assert b.feature_data is small and b.training_data is None  # not built
    assert (b.splits, b.random_seed, b.name) == ((0.6, 0.2, 0.2), 2, "")
    assert b.categorical_features == ["c"]  # 40 rows: ints are continuous, strings categorical
    assert sorted(b.continuous_features) == ["a", "b"]
    assert b.target_categorical is False
    assert vars(B.from_spark_dataframe(small, target_feature="")) == vars(b)
    named = B.from_spark_dataframe(small, dataset_name="ds", splits=(1, 1, 2), random_seed=5)
    assert (named.name, named.splits, named.random_seed) == ("ds", (0.25, 0.25, 0.5), 5)


def test_given_categorical_list_with_target_needs_no_scan(spark, small):
    cat = ["y", "a"]
    with count_jobs(spark) as jobs:
        b = B.from_spark_dataframe(small, cat_features=cat, target_feature="y")
    assert jobs.count == 0
    assert cat == ["y", "a"]
    assert b.categorical_features == ["a"] and b.target_categorical is True
    assert sorted(b.continuous_features) == ["b", "c"]


def test_categorical_list_wins_over_continuous_list(small):
    b = B.from_spark_dataframe(small, target_feature="y", cat_features=["a"], cont_features=["b"])
    assert b.categorical_features == ["a"] and sorted(b.continuous_features) == ["b", "c"]


def test_id_and_date_features_are_removed_from_categorical_and_sorted(spark):
    df = spark.createDataFrame([("i", "c", "b", "d", 1)], ["id", "c", "b", "d", "y"])
    b = B.from_spark_dataframe(df, target_feature="y", cat_features=["id", "c", "b"], id_features=["id"])
    assert b.categorical_features == ["b", "c"] and b.id_features == ["id"]
    assert b.continuous_features == ["d"]
    b = B.from_spark_dataframe(
        df, target_feature="y", cat_features=["id", "d", "c", "b"], id_features=["id"], date_features=["d"]
    )
    assert b.categorical_features == ["b", "c"] and (b.id_features, b.date_features) == (["id"], ["d"])
    assert b.continuous_features == []


def test_odd_column_names(spark):
    names = ["a.b", "sp ace", "tick`s", "pct%", "ünï"]
    df = spark.createDataFrame([(float(i), str(i), i, 1.0, "x") for i in range(5)], names)
    for target in names:
        b = B.from_spark_dataframe(df, target_feature=target, id_features=[n for n in ["tick`s"] if n != target])
        assert b.target_name == target and b.feature_names == [n for n in names if n != target]
    b = B.from_spark_dataframe(df, target_feature="a.b")
    assert b.target_categorical is False and sorted(b.categorical_features) == ["sp ace", "ünï"]
    assert B.from_spark_dataframe(df, target_feature="sp ace").target_categorical is True


def test_case_insensitive_duplicate_of_target_still_fails_like_a_select(spark):
    df = spark.createDataFrame([(1, 2, 3)], ["y", "Y", "a"])
    with pytest.raises(Exception, match="AMBIGUOUS_REFERENCE"):
        B.from_spark_dataframe(df, target_feature="y")


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"target_feature": "nope"}, "Target feature nope not present in dataframe."),
        ({"target_feature": "y", "cat_features": ["zz"]}, "The features {'zz'} are not in the set"),
        (
            {"target_feature": "y", "cont_features": ["zz"], "id_features": ["qq"]},
            "The features {'qq'} are not in the set",
        ),
    ],
)
def test_bad_arguments_fail_before_any_spark_job(spark, small, kwargs, message):
    with count_jobs(spark) as jobs:
        with pytest.raises(DatasetError) as err:
            B.from_spark_dataframe(small, **kwargs)
    assert str(err.value) == message
    assert jobs.count == 0


def test_one_scan_decides_roles_and_target(spark):
    df = spark.range(2000).select(
        *[(F.col("id") % (k + 2)).alias(f"i{k}") for k in range(4)],
        *[(F.col("id") / (k + 1)).alias(f"f{k}") for k in range(3)],
        *[F.col("id").cast("string").alias(f"s{k}") for k in range(2)],
        (F.col("id") % 2).alias("target"),
    )
    assert len(df.columns) == 10
    with count_jobs(spark) as guess_jobs:
        guess_cont_cat_col(df)
    with count_jobs(spark) as jobs:
        b = B.from_spark_dataframe(df, target_feature="target")
    assert jobs.count == guess_jobs.count
    print(f"\nfactory on 10 columns: {jobs.count} job(s); one guess: {guess_jobs.count}")
    with count_jobs(spark) as build_jobs:
        b.build()
    print(f"build: {build_jobs.count} job(s)")


def test_date_conversion(spark):
    df = spark.createDataFrame([("2020-01-02 03:04:05", "02/01/2020", "2020-01-02", 1)], ["d", "e", "f", "y"])
    kept = B.from_spark_dataframe(df, target_feature="y", date_features=["d"])
    assert kept.feature_data is df and kept.date_features == ["d"]

    b = B.from_spark_dataframe(df, target_feature="y", date_features=["d", "f"], convert_date_cols=True)
    converted = b.feature_data
    assert dict(converted.dtypes) == {"d": "timestamp", "e": "string", "f": "timestamp", "y": "bigint"}
    row = converted.first()
    assert row.d == datetime.datetime(2020, 1, 2, 3, 4, 5) and row.f == datetime.datetime(2020, 1, 2)
    # The categorical guess ran on the frame before conversion and gives the same roles.
    assert b.date_features == ["d", "f"] and b.categorical_features == ["e"]
    assert dict(df.dtypes)["d"] == "string"

    fmt = B.convert_date_columns(df, ["e"], True, "dd/MM/yyyy")
    assert fmt.first().e == datetime.datetime(2020, 1, 2)
    assert B.convert_date_columns(df, ["e"]) is df
    assert B.convert_date_columns(df, None, True) is df


def test_split_partitions_rows_reproducibly(spark, ansi_mode):
    df = spark.range(1000).select(F.col("id"), (F.col("id") % 7).alias("g"), (F.col("id") * 1.5).alias("v"))
    ds = B.from_spark_dataframe(df, target_feature="v").build()
    parts = _split_frames(ds)
    counts = [p.count() for p in parts]
    assert sum(counts) == 1000 and all(c > 0 for c in counts)
    assert sum(map(_row_hashes, parts), Counter()) == _row_hashes(df)
    again = _split_frames(B.from_spark_dataframe(df, target_feature="v").build())
    assert list(map(_row_hashes, again)) == list(map(_row_hashes, parts))
    other = _split_frames(B.from_spark_dataframe(df, target_feature="v", random_seed=3).build())
    assert list(map(_row_hashes, other)) != list(map(_row_hashes, parts))


def test_end_to_end_on_a_bundled_dataset(spark):
    sklearn_datasets = pytest.importorskip("sklearn.datasets")
    pdf = sklearn_datasets.load_iris(as_frame=True).frame
    df = spark.createDataFrame(pdf)
    ds = B.from_spark_dataframe(df, target_feature="target", splits=(0.6, 0.2, 0.2), dataset_name="iris").build()
    assert isinstance(ds, SimpleSparkDataset)
    assert ds.name == "iris" and ds._target_name == "target"
    assert ds._feature_names == list(pdf.columns[:-1])  # names with spaces and parentheses
    # 150 rows, three classes: an integer target with 2% distinct values is taken as continuous.
    assert ds._target_categorical is False and ds._categorical_features == []
    parts = _split_frames(ds)
    assert sum(p.count() for p in parts) == len(pdf) == 150
    assert sum(map(_row_hashes, parts), Counter()) == _row_hashes(df)
    collected = sorted(tuple(r) for p in parts for r in p.collect())
    assert collected == sorted(tuple(r) for r in pdf.itertuples(index=False))


# ---------------------------------------------------------------- from_split_spark_dataframes


@pytest.fixture(scope="module")
def splits3(spark):
    rows = [(i, f"k{i % 2}", float(i), i % 3) for i in range(30)]
    cols = ["a", "k", "v", "y"]
    return (
        spark.createDataFrame(rows[:20], cols),
        spark.createDataFrame(rows[20:25], cols),
        spark.createDataFrame(rows[25:], cols),
    )


def test_split_frames_are_used_as_given(splits3):
    tr, va, te = splits3
    b = B.from_split_spark_dataframes(training=tr, validation=va, testing=te, target_feature="y", dataset_name="sp")
    assert (b.training_data, b.validation_data, b.test_data) == (tr, va, te)
    assert b.splits == () and not hasattr(b, "random_seed") and b.feature_data is None
    assert b.feature_names == ["a", "k", "v"] and b.categorical_features == ["k"] and b.name == "sp"
    # The guess sees the union of the three frames: 30 rows.
    cat, target_categorical = _literal_roles(tr.union(va).union(te), "y")
    assert b.target_categorical is target_categorical
    ds = b.build()
    assert [p.count() for p in _split_frames(ds)] == [20, 5, 5]


def test_missing_frames_become_empty_frames_with_the_given_schema(spark, splits3):
    _, va, _ = splits3
    b = B.from_split_spark_dataframes(validation=va)
    assert b.target_name == "y" and b.validation_data is va
    for frame in (b.training_data, b.test_data):
        assert frame.schema == va.schema and frame.count() == 0
    ds = b.build()
    assert [p.count() for p in _split_frames(ds)] == [0, 5, 0]
    with pytest.raises(DatasetError, match="Target feature  not present in dataframe."):
        B.from_split_spark_dataframes(validation=va, target_feature="")


def test_no_frame_at_all_raises():
    with pytest.raises(DatasetError, match="No training, test or validation data provided."):
        B.from_split_spark_dataframes()


@pytest.mark.parametrize(
    "frames, message",
    [
        ({"training": "dup"}, "Duplicate columns in training dataframe."),
        ({"validation": "dup"}, "Duplicate columns in validation dataframe."),
        ({"testing": "dup"}, "Duplicate columns in testing dataframe."),
        ({"training": "ok", "validation": "extra"}, "Validation dataframe contains columns not in training dataframe"),
        ({"training": "ok", "testing": "extra"}, "Testing dataframe contains columns not in training dataframe"),
        ({"training": "ok", "target_feature": "zz"}, "Target feature zz not present in dataframe."),
    ],
)
def test_split_frame_checks(spark, frames, message):
    made = {
        "ok": spark.createDataFrame([(1, 2)], ["a", "y"]),
        "dup": spark.createDataFrame([(1, 2)], ["a", "y"]).toDF("a", "a"),
        "extra": spark.createDataFrame([(1, 2, 3)], ["a", "y", "b"]),
    }
    kwargs = {k: made.get(v, v) for k, v in frames.items()}
    with count_jobs(spark) as jobs:
        with pytest.raises(DatasetError) as err:
            B.from_split_spark_dataframes(**kwargs)
    assert str(err.value) == message and jobs.count == 0


def test_same_columns_pass_and_extra_columns_only_matter_against_training(spark):
    tr = spark.createDataFrame([(1, "p", 0)], ["a", "c", "y"])
    va = spark.createDataFrame([(2, "q", 1)], ["a", "c", "y"])
    b = B.from_split_spark_dataframes(training=tr, validation=va, cat_features=["c"])
    assert b.categorical_features == ["c"] and b.continuous_features == ["a"]
    wide = spark.createDataFrame([(2, "q", 1, 5)], ["a", "c", "x", "y"])
    b = B.from_split_spark_dataframes(validation=wide, cat_features=["c"])
    assert b.feature_names == ["a", "c", "x"]


def test_split_date_conversion_applies_to_each_frame(splits3, spark):
    rows = [("2021-03-04", 1), ("2021-03-05", 0)]
    tr = spark.createDataFrame(rows, ["d", "y"])
    te = spark.createDataFrame(rows[:1], ["d", "y"])
    b = B.from_split_spark_dataframes(
        training=tr, testing=te, date_features=["d"], convert_date_cols=True, datetime_format="yyyy-MM-dd"
    )
    for frame in (b.training_data, b.validation_data, b.test_data):
        assert dict(frame.dtypes)["d"] == "timestamp"
    assert b.categorical_features == [] and b.date_features == ["d"]


# ---------------------------------------------------------------- configuration-driven entry points


@pytest.mark.parametrize(
    "method, kwargs, message",
    [
        (
            "dataset",
            {"features": None, "target": "t"},
            "For a spark dataset the target should be in the same dataframe as the features",
        ),
        (
            "datasets",
            {"training_target": "t", "validation_target": "t"},
            "For a spark dataset the training target should be in the same dataframe as the features",
        ),
        (
            "datasets",
            {"validation_target": "t", "testing_target": "t"},
            "For a spark dataset the validation target should be in the same dataframe as the features",
        ),
        (
            "datasets",
            {"testing_target": "t"},
            "For a spark dataset the testing target should be in the same dataframe as the features",
        ),
    ],
)
def test_entry_points_reject_separate_targets(method, kwargs, message):
    with pytest.raises(ValueError) as err:
        getattr(B, method)(**kwargs)
    assert str(err.value) == message


def test_dataset_configuration(small):
    zentrik.config.set_config({"label": "c", "name": "from-config", "cat_col": ["a"]})
    ds = B.dataset(small)
    assert (ds._target_name, ds.name, ds._categorical_features) == ("c", "from-config", ["a"])
    ds = B.dataset(small, label="y", cat_col=None, name="given")
    assert (ds._target_name, ds.name) == ("y", "given")
    assert sorted(ds._categorical_features) == ["c"]


def test_datasets_reads_the_dataset_section(splits3):
    tr, va, te = splits3
    zentrik.config.set_config({"label": "a", "dataset": {"label": "k", "name": "sect"}})
    ds = B.datasets(training_features=tr, validation_features=va, testing_features=te)
    assert (ds._target_name, ds.name) == ("k", "sect")
    ds = B.datasets(tr, None, va, None, te, None, "y")
    assert ds._target_name == "y" and [p.count() for p in _split_frames(ds)] == [20, 5, 5]
