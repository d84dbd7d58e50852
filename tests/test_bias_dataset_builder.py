"""BiasSparkDatasetBuilder: state, build, both factories and their checks, the
configuration-driven entry points, and the whole fairness road on real data."""

from __future__ import annotations

import inspect
from collections import Counter
from typing import List, Optional

import pytest
from pyspark.sql import DataFrame
from pyspark.sql import functions as F
from sparkjobs import count_jobs

import emberkit.datasets.builders.bias_dataset_builder as bdb
import zentrik.config
from emberkit.datasets import BiasSparkDataset
from emberkit.datasets.builders import BiasSparkDatasetBuilder, SimpleSparkDatasetBuilder
from emberkit.datasets.builders.simple_dataset_builder import DatasetError
from zentrik.biasparams import BiasParams

B = BiasSparkDatasetBuilder
NO_PROTECTED = "No protected feature specified. You might want to use a SimpleDataset."


@pytest.fixture(autouse=True)
def fresh_config():
    zentrik.config.set_config({})
    yield
    zentrik.config.reset_config()


@pytest.fixture(scope="module")
def people(spark):
    """60 rows: `a` ints, `b` doubles, `s` a two-valued group, `y` a 0/1 target."""
    return spark.createDataFrame(
        [(i, i / 4, "f" if i % 3 else "m", (i // 2) % 2) for i in range(60)], "a int, b double, s string, y int"
    )


@pytest.fixture(scope="module")
def split3(people):
    return people.where("a < 40"), people.where("a >= 40 and a < 50"), people.where("a >= 50")


def row_hashes(df):
    return Counter(r[0] for r in df.select(F.xxhash64(*[df[c] for c in df.columns])).collect())


# ---------------------------------------------------------------- class and state


def test_class_shape_and_module_names():
    assert B.__bases__ == (SimpleSparkDatasetBuilder,)
    assert B.__doc__ is None
    assert B.__module__ == "emberkit.datasets.builders.bias_dataset_builder"
    own = [k for k in vars(B) if not k.startswith("__")]
    assert own == [
        "reset",
        "build",
        "add_protected_name",
        "set_retain_protected_feature",
        "from_spark_dataframe",
        "from_split_spark_dataframes",
        "dataset",
        "datasets",
        "bias_params",
    ]
    assert bdb.BiasSparkDataset is BiasSparkDataset
    assert bdb.DatasetError is DatasetError and bdb.SimpleSparkDatasetBuilder is SimpleSparkDatasetBuilder
    assert bdb.BiasParams is BiasParams and bdb.SparkDataFrame is DataFrame

    # classmethod outermost; the host's configuration wrapper inside for the three entry points
    for name in ("dataset", "datasets", "bias_params"):
        raw = B.__dict__[name]
        assert isinstance(raw, classmethod)
        assert raw.__func__.__wrapped__.__qualname__ == f"BiasSparkDatasetBuilder.{name}"
    for name in ("from_spark_dataframe", "from_split_spark_dataframes"):
        assert isinstance(B.__dict__[name], classmethod)
        assert not hasattr(B.__dict__[name].__func__, "__wrapped__")

    def sig(name):
        return inspect.signature(getattr(B, name))

    parent = inspect.signature(SimpleSparkDatasetBuilder.from_spark_dataframe).parameters
    params = sig("from_spark_dataframe").parameters
    assert list(params) == list(parent) + ["protected_feature", "retain_protected_feature"]
    assert all(params[n] == parent[n] for n in parent)
    assert params["protected_feature"].annotation == Optional[str] and params["protected_feature"].default is None
    assert params["retain_protected_feature"].annotation is bool
    assert params["retain_protected_feature"].default is False
    parent = inspect.signature(SimpleSparkDatasetBuilder.from_split_spark_dataframes).parameters
    assert list(sig("from_split_spark_dataframes").parameters) == list(parent) + [
        "protected_feature",
        "retain_protected_feature",
    ]
    assert sig("from_spark_dataframe").return_annotation == "BiasSparkDatasetBuilder"

    dataset = sig("dataset")
    assert list(dataset.parameters) == [
        "features",
        "label",
        "cat_col",
        "cont_col",
        "train_valid_test_splits",
        "id_col",
        "date_col",
        "bias_params",
        "convert_date_cols",
        "datetime_format",
        "remove_protected_from_features",
        "random_seed",
        "name",
    ]
    assert dataset.parameters["cat_col"].annotation == Optional[List[str]]
    assert dataset.parameters["train_valid_test_splits"].default == (0.8, 0.2, 0.0)
    assert dataset.parameters["train_valid_test_splits"].annotation is inspect.Parameter.empty
    assert dataset.parameters["bias_params"].annotation == Optional[BiasParams]
    assert dataset.parameters["remove_protected_from_features"].default is True
    assert dataset.return_annotation is BiasSparkDataset
    assert list(sig("datasets").parameters) == [
        "training_features",
        "validation_features",
        "testing_features",
        "label",
        "cat_col",
        "cont_col",
        "bias_params",
        "remove_protected_from_features",
        "id_col",
        "date_col",
        "convert_date_cols",
        "datetime_format",
        "name",
    ]
    assert sig("datasets").return_annotation is BiasSparkDataset
    bias_params = sig("bias_params")
    assert list(bias_params.parameters) == [
        "bias_params",
        "protected",
        "privileged",
        "unprivileged",
        "positive_outcome_label",
        "negative_outcome_label",
    ]
    assert all(p.default is None for p in bias_params.parameters.values())
    assert bias_params.return_annotation is inspect.Signature.empty

    assert B.reset.__doc__.startswith("Reset the builder.\n")
    assert B.build.__doc__.startswith("Builds and returns a SimpleDataset object\n")
    assert B.add_protected_name.__doc__.startswith("Adds the specified name for the dataset protected feature.\n")
    assert B.set_retain_protected_feature.__doc__ is None
    assert inspect.signature(B.reset).return_annotation is inspect.Signature.empty
    assert inspect.signature(B.build).return_annotation is inspect.Signature.empty
    assert inspect.signature(B.add_protected_name).return_annotation == "BiasSparkDatasetBuilder"


def test_new_builder_state_and_reset():
    b = B()
    assert (b.protected_name, b.retain_protected_feature) == (None, False)
    assert (b.name, b.target_name, b.splits, b.feature_names) == ("", "", (), [])
    assert b.add_protected_name("s") is b and b.set_retain_protected_feature(True) is b
    assert (b.protected_name, b.retain_protected_feature) == ("s", True)
    assert b.reset() is b
    assert (b.protected_name, b.retain_protected_feature) == (None, False)


# ---------------------------------------------------------------- build


def test_build_passes_the_builders_state_by_keyword(monkeypatch, split3):
    calls = []
    monkeypatch.setattr(bdb, "BiasSparkDataset", lambda **kwargs: calls.append(kwargs) or kwargs)
    b = (
        B()
        .add_feature_names(["a", "b", "s"])
        .add_target_name("y")
        .add_feature_training_data(split3[0])
        .add_categorical_features(["s"])
        .add_protected_name("s")
        .set_retain_protected_feature(1)
        .add_name("n")
    )
    assert b.build() is calls[0]
    kw = calls[0]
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
        "protected_name",
        "retain_protected_feature",
        "name",
    ]
    assert kw["training_data"] is split3[0] and kw["validation_data"] is None and kw["testing_data"] is None
    assert kw["categorical_features"] is b.categorical_features
    assert (kw["protected_name"], kw["retain_protected_feature"], kw["name"]) == ("s", 1, "n")


def test_build_splits_and_needs_a_protected_name(spark, people):
    b = B().add_feature_names(["a", "b", "s"]).add_target_name("y").add_continuous_features(["a", "b"])
    b.add_feature_data(people).add_train_test_valid_splits((0.6, 0.2, 0.2), 5)
    with pytest.raises(ValueError, match="^Protected name not provided$"):
        b.build()  # build itself does not require a protected name; the dataset does
    ds = b.add_protected_name("s").build()
    assert isinstance(ds, BiasSparkDataset)
    expected = people.randomSplit([0.6, 0.2, 0.2], 5)
    for got, want in zip([ds._training_data, ds._validation_data, ds._testing_data], expected):
        assert row_hashes(got) == row_hashes(want)
    assert ds._non_id_date_features == ["a", "b"]


# ---------------------------------------------------------------- factories


@pytest.mark.parametrize("retain", [False, True])
@pytest.mark.parametrize("factory", ["from_spark_dataframe", "from_split_spark_dataframes"])
def test_factories_copy_the_categorical_list_and_record_the_protected_feature(people, factory, retain):
    cats = ["s", "a"]
    frame = {"spark_df": people} if factory == "from_spark_dataframe" else {"validation": people}
    b = getattr(B, factory)(
        **frame, target_feature="y", cat_features=cats, protected_feature="s", retain_protected_feature=retain
    )
    assert cats == ["s", "a"]  # the caller's list never changes
    assert type(b) is B and b.categorical_features is not cats
    assert (b.protected_name, b.retain_protected_feature) == ("s", retain)
    if retain:
        assert b.categorical_features == ["s", "a"] and sorted(b.continuous_features) == ["b"]
    else:
        assert b.categorical_features == ["a"] and sorted(b.continuous_features) == ["b", "s"]
    ds = b.build()
    assert type(ds) is BiasSparkDataset and ds.protected_name == "s"
    assert ds.get_restricted_features() == (("y",) if retain else ("y", "s"))
    assert ds.number_of_samples == 60


def test_factories_of_a_subclass_build_that_subclass(people):
    class Mine(B):
        pass

    b = Mine.from_spark_dataframe(people, target_feature="y", protected_feature="s", cat_features=[])
    assert type(b) is Mine


@pytest.mark.parametrize(
    "factory, kwargs, message",
    [
        ("from_spark_dataframe", {}, NO_PROTECTED),
        ("from_spark_dataframe", {"protected_feature": "zz"}, "Protected feature zz not present in dataframe."),
        ("from_spark_dataframe", {"protected_feature": "S"}, "Protected feature S not present in dataframe."),
        # the target is resolved first
        ("from_spark_dataframe", {"target_feature": "yy"}, "Target feature yy not present in dataframe."),
        ("from_split_spark_dataframes", {"target_feature": "yy"}, NO_PROTECTED),
        (
            "from_split_spark_dataframes",
            {"protected_feature": "s", "training": "no-s"},
            "Protected feature s not present in training dataframe.",
        ),
        (
            "from_split_spark_dataframes",
            {"protected_feature": "s", "validation": "no-s", "training": "no-s"},
            "Protected feature s not present in training dataframe.",
        ),
        (
            "from_split_spark_dataframes",
            {"protected_feature": "s", "validation": "no-s"},
            "Protected feature s not present in validation dataframe.",
        ),
        (
            "from_split_spark_dataframes",
            {"protected_feature": "s", "testing": "no-s"},
            "Protected feature s not present in testing dataframe.",
        ),
        # then the simple builder's own checks
        (
            "from_split_spark_dataframes",
            {"protected_feature": "s", "training": "dup"},
            "Duplicate columns in training dataframe.",
        ),
        (
            "from_split_spark_dataframes",
            {"protected_feature": "s", "target_feature": "yy"},
            "Target feature yy not present in dataframe.",
        ),
    ],
)
def test_factory_checks_in_order_before_any_job(spark, people, factory, kwargs, message):
    kwargs = dict(kwargs)
    variants = {"no-s": people.drop("s"), "dup": people.select("a", "b", "s", "y", F.col("a").alias("b"))}
    if factory == "from_spark_dataframe":
        kwargs["spark_df"] = people
    else:
        for which in ("training", "validation", "testing"):
            kwargs[which] = variants.get(kwargs.get(which), kwargs.get(which, people))
    with count_jobs(spark) as jobs:
        with pytest.raises(DatasetError) as raised:
            getattr(B, factory)(cat_features=["a"], **kwargs)
    assert jobs.count == 0
    assert str(raised.value) == message
    assert type(raised.value) is DatasetError


def test_missing_frames_are_not_checked_for_the_protected_feature(split3):
    b = B.from_split_spark_dataframes(
        training=split3[0], validation=split3[1], protected_feature="s", cat_features=["s"]
    )
    ds = b.build()
    assert [ds.number_of_training_samples, ds.number_of_validation_samples, ds.number_of_testing_samples] == [40, 10, 0]


@pytest.mark.parametrize("factory", ["from_spark_dataframe", "from_split_spark_dataframes"])
def test_a_parent_factory_that_returns_another_builder_is_refused(monkeypatch, people, factory):
    monkeypatch.setattr(SimpleSparkDatasetBuilder, factory, classmethod(lambda cls, **kw: SimpleSparkDatasetBuilder()))
    frame = {"spark_df": people} if factory == "from_spark_dataframe" else {"training": people}
    with pytest.raises(Exception) as raised:
        getattr(B, factory)(**frame, protected_feature="s")
    assert type(raised.value) is Exception and str(raised.value) == "Problem with the builder"


# ---------------------------------------------------------------- configuration-driven entry points


def test_dataset_defaults_and_configuration(people):
    params = BiasParams(
        protected="s", privileged="f", unprivileged="m", positive_outcome_label=1, negative_outcome_label=0
    )
    with pytest.raises(DatasetError, match=f"^{NO_PROTECTED}$"):
        B.dataset(people, label="y")

    ds = B.dataset(people, label="y", bias_params=params)
    assert (ds.protected_name, ds._retain_protected_feature, ds.target_name) == ("s", False, "y")

    # omitted arguments come from the whole configuration, given ones win
    zentrik.config.set_config(
        {
            "label": "y",
            "bias_params": params,
            "remove_protected_from_features": False,
            "name": "from-config",
            "cat_col": ["s"],
            "dataset": {"label": "a"},
        }
    )
    ds = B.dataset(people)
    assert (ds.target_name, ds.name, ds.protected_name) == ("y", "from-config", "s")
    assert ds._retain_protected_feature is True and ds._categorical_features == ["s"]
    ds = B.dataset(people, name="given", remove_protected_from_features=True)
    assert (ds.name, ds._retain_protected_feature) == ("given", False)
    assert ds.categorical_features == ()  # the protected feature left the categorical list


def test_datasets_reads_the_dataset_section(split3):
    params = BiasParams(
        protected="s", privileged="f", unprivileged="m", positive_outcome_label=1, negative_outcome_label=0
    )
    tr, va, te = split3
    zentrik.config.set_config({"bias_params": params, "dataset": {"label": "y", "name": "sect"}})
    with pytest.raises(DatasetError, match=f"^{NO_PROTECTED}$"):
        B.datasets(training_features=tr)  # the top level is not read
    zentrik.config.set_config(
        {"dataset": {"label": "y", "name": "sect", "bias_params": params, "remove_protected_from_features": False}}
    )
    ds = B.datasets(training_features=tr, validation_features=va, testing_features=te)
    assert (ds.target_name, ds.name, ds.protected_name, ds._retain_protected_feature) == ("y", "sect", "s", True)
    assert [ds.number_of_training_samples, ds.number_of_validation_samples, ds.number_of_testing_samples] == [
        40,
        10,
        10,
    ]
    ds = B.datasets(tr, va, None, "y", name="given")
    assert ds.name == "given" and ds.number_of_testing_samples == 0


def test_bias_params_from_arguments_or_the_dataset_section():
    made = B.bias_params(protected="s")
    assert made == BiasParams(
        protected="s", privileged=None, unprivileged=None, positive_outcome_label=None, negative_outcome_label=None
    )
    given = BiasParams(protected="g", privileged=1, unprivileged=0, positive_outcome_label=1, negative_outcome_label=0)
    assert B.bias_params(bias_params=given, protected="t") is given
    zentrik.config.set_config(
        {
            "protected": "top",
            "dataset": {"protected": "s", "privileged": ["f"], "unprivileged": ["m"], "positive_outcome_label": 1},
        }
    )
    from_config = B.bias_params()
    assert (from_config.protected, from_config.privileged, from_config.unprivileged) == ("s", ["f"], ["m"])
    assert (from_config.positive_outcome_label, from_config.negative_outcome_label) == (1, None)
    assert B.bias_params(protected="x").protected == "x"


# ---------------------------------------------------------------- the fairness road on real data


def test_bias_dataset_model_predictions_and_group_difference_on_real_data(spark, ansi_mode):
    from sklearn.datasets import load_diabetes
    from sklearn.linear_model import LogisticRegression
    from sklearn.metrics import recall_score

    from zentrik.calculation_handlers import calculate

    frame = load_diabetes(as_frame=True, scaled=False).frame
    # A yes/no outcome (progression above the median); `sex` (1.0 or 2.0) is protected.
    target = frame.pop("target")
    frame["label"] = (target > target.median()).astype("int32")
    df = spark.createDataFrame(frame)

    ds = B.from_spark_dataframe(
        df,
        splits=(0.6, 0.4, 0.0),
        target_feature="label",
        cat_features=["sex"],
        protected_feature="sex",
        random_seed=11,
    ).build()
    assert isinstance(ds, BiasSparkDataset) and "sex" not in ds.feature_names
    features = list(ds.feature_names)

    training = ds._training_data.toPandas()
    model = LogisticRegression(max_iter=5000).fit(training[features], training["label"])

    data, _, label, (protected,) = ds.get_metric_calculation_params()
    scored, prediction = calculate(
        "predictions",
        model=model,
        df=data,
        feature_cols=features,
        prediction_label="prediction",
        target_label=label,
        data_type=DataFrame,
    )

    def true_pos_rate(**kwargs):
        return {"true_pos_rate": calculate("true_pos_rate", **kwargs)}

    diff = calculate(
        "metric_diff",
        metric=true_pos_rate,
        pred=prediction,
        label=label,
        protected=protected,
        data=scored,
        privileged=2.0,
        unprivileged=[1.0],
        positive_outcome_label=1,
        negative_outcome_label=0,
    )

    # scikit-learn on the same rows: the validation split as the dataset holds it
    rows = scored.toPandas()
    assert len(rows) == ds.number_of_validation_samples > 100
    assert (rows[prediction].to_numpy() == model.predict(rows[features])).all()
    recall = {g: recall_score(part[label], part[prediction], pos_label=1) for g, part in rows.groupby(protected)}
    assert set(recall) == {1.0, 2.0}
    assert diff == pytest.approx(recall[2.0] - recall[1.0], abs=1e-12)
    assert diff != 0
