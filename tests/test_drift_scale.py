"""The scale benchmark's own code at 100 thousand rows: its figures are only worth
printing if what it measures is right.

benchmarks/scale.py generates a table with Spark, writes it to Parquet and runs
drift, the one-pass floor, the profile, a fairness metric and the table hash on
it; here the same functions run on the suite's session and their results are
checked.
"""

from __future__ import annotations

import importlib.util
import sys
from pathlib import Path

import numpy as np
import pytest
from scipy.stats import ks_2samp
from sparkjobs import count_jobs

from emberkit.drift import dataset_drift
from emberkit.utils import hash_df

ROWS = 100_000
MAX_DRIFT_JOBS = 6


def load_benchmark():
    """benchmarks/scale.py as a module (its directory is no package, and must not lead
    sys.path: benchmarks/profile.py would shadow the standard library's profile)."""
    name = "emberkit_benchmark_scale"
    if name not in sys.modules:
        path = Path(__file__).resolve().parent.parent / "benchmarks" / "scale.py"
        found = importlib.util.spec_from_file_location(name, path)
        module = importlib.util.module_from_spec(found)
        sys.modules[name] = module  # dataclasses look their module up while it runs
        found.loader.exec_module(module)
    return sys.modules[name]


scale = load_benchmark()


@pytest.fixture(scope="module")
def periods(spark, tmp_path_factory):
    directory = tmp_path_factory.mktemp("scale")
    return scale.read_periods(spark, scale.write_periods(spark, ROWS, directory))


@pytest.fixture(scope="module")
def steps(spark, periods):
    return scale.run_steps(spark, *periods)


def test_the_table_has_twenty_columns_and_every_row(spark, periods):
    expected, new = periods
    assert expected.columns == new.columns == scale.COLUMNS
    assert len(scale.COLUMNS) == 20
    assert expected.count() + new.count() == ROWS
    low, high = expected.unionByName(new).selectExpr("min(id)", "max(id)").first()
    assert (low, high) == (0, ROWS - 1)


def test_generating_twice_gives_the_same_table(spark):
    """Values follow from the id, not from the partitioning."""
    once = scale.generate(spark, 5_000, seed=3, partitions=2)
    again = scale.generate(spark, 5_000, seed=3, partitions=7)
    assert hash_df(once) == hash_df(again)
    assert hash_df(once) != hash_df(scale.generate(spark, 5_000, seed=4, partitions=2))


def test_every_step_ran_with_bounded_jobs(steps):
    assert list(steps) == scale.STEPS
    assert 1 <= steps["drift"].jobs <= MAX_DRIFT_JOBS
    assert 1 <= steps["hash"].jobs <= 2
    assert 1 <= steps["fairness"].jobs <= 2
    for step in steps.values():
        assert step.seconds > 0
        assert 0 < step.heap_retained and 0 < step.heap_peak and 0 < step.python_rss


def test_the_hash_is_the_hash_of_the_data_before_parquet(spark, steps):
    half = ROWS // 2
    generated = scale.generate(spark, half, seed=1).unionByName(
        scale.generate(spark, ROWS - half, seed=2, shift=0.1, first_id=half)
    )
    assert steps["hash"].result == hash_df(generated)


def test_the_fairness_figure_is_the_share_predicted_positive(periods, steps):
    whole = periods[0].unionByName(periods[1])
    positive = whole.where("pred = 1").count()
    assert steps["fairness"].result == pytest.approx(positive / ROWS, abs=1e-12)


def test_the_profile_covers_every_column(steps):
    profile = steps["profile"].result
    assert sorted(profile.feature_profiles) == sorted(scale.COLUMNS)
    assert profile.feature_profiles["i2"].missing_values > 0


def test_drift_is_exact_on_the_shifted_periods(periods, steps):
    table = steps["drift"].result
    expected, new = periods
    assert list(table["feature"]) == [c for c in scale.COLUMNS if c not in (scale.ID, scale.TARGET)] + [scale.TARGET]
    rows = {row["feature"]: row for row in table.to_dict("records")}
    e_frame, n_frame = expected.toPandas(), new.toPandas()
    for name in scale.CONTINUOUS:
        a, b = e_frame[name].dropna().to_numpy(float), n_frame[name].dropna().to_numpy(float)
        assert rows[name]["ks_statistic"] == ks_2samp(a, b, method="asymp").statistic, name
        assert rows[name]["expected_missing"] == e_frame[name].isna().sum(), name
    # The shifted columns drifted, the untouched one did not (beyond sampling noise).
    assert rows["amount"]["psi"] > 0.001 and rows["i0"]["ks_statistic"] > 0.01
    assert rows["i3"]["psi"] < 0.001
    assert rows["k1000"]["kind"] == "categorical" and len(rows["k1000"]["bins"]) == 21


def test_identical_periods_do_not_drift(spark, tmp_path):
    table = scale.generate(spark, ROWS // 2, seed=5)
    table.write.parquet(str(tmp_path / "same.parquet"))
    expected = new = spark.read.parquet(str(tmp_path / "same.parquet"))
    dataset = scale.build_dataset(expected, new)
    with count_jobs(spark) as jobs:
        drift = dataset_drift(dataset)
    assert jobs.count <= MAX_DRIFT_JOBS
    assert (drift["psi"] == 0).all()
    continuous = drift[drift["kind"] == "continuous"]
    assert (continuous["ks_statistic"] == 0).all() and (continuous["p_value"] == 1).all()
    for e, n in zip(drift["expected_shares"], drift["new_shares"]):
        assert list(e) == list(n)
        assert np.isclose(sum(e), 1.0)


def test_the_floor_counts_every_value_once_per_feature_and_period(periods, steps):
    """The one-pass floor is only a fair yardstick if it does the drift's counting:
    every row of every feature in one range of its period, nulls in a range of
    their own."""
    counts = steps["floor"].result.to_pandas()
    expected, new = periods
    features = [c for c in scale.COLUMNS if c != scale.ID]
    for f, name in enumerate(features):
        of_feature = counts[counts["f"] == f"f{f}"]
        assert (of_feature["c1"].sum(), of_feature["c2"].sum()) == (expected.count(), new.count()), name
        nulls = of_feature[of_feature["r"].isna() & of_feature["l"].isna()]
        for column, frame in (("c1", expected), ("c2", new)):
            assert nulls[column].sum() == frame.where(frame[name].isNull()).count(), name
    # A categorical feature's ranges are its values.
    group = counts[counts["f"] == f"f{features.index('group')}"].set_index("l")
    actual = {row["group"]: row["count"] for row in expected.groupBy("group").count().collect()}
    assert group["c1"].to_dict() == actual


@pytest.mark.parametrize(
    "columns, visits",
    [
        # Whole numbers over short spans get a range per value: nothing to visit.
        (["i1", "i3", "k5"], False),
        # Values that are nearly all distinct: the deciles are found value by value.
        (["n0", "wait"], True),
    ],
)
def test_visited_rows_are_what_the_visit_shuffled(spark, periods, columns, visits):
    expected, new = (frame.select(*columns) for frame in periods)
    categorical = [c for c in columns if c in scale.CATEGORICAL]
    with count_jobs(spark) as jobs:
        dataset_drift(expected, new, categorical=categorical)
    visited = scale.visited_rows(spark, jobs.job_ids)
    values = (expected.count() + new.count()) * len(columns)
    if visits:
        # The visit's values and a marker per visited range, no more.
        assert 0 < visited < values
    else:
        assert visited == 0
    assert len(scale.shuffle_writes(spark, jobs.job_ids)) == 2 + visits  # the first pass, the grouping, the visit
