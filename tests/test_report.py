"""The report command on user-like tables, checked against SciPy, scikit-learn and pandas.

The tables come from scikit-learn's diabetes set (442 patients): the even rows
are the expected period, the odd rows the new one. Into the new period drift is
injected in two known features (bmi shifted up, the clinic mix reversed); both
periods get duplicated rows, patients without an id, visits that end before they
start, and a column of stored predictions of a model fitted on the expected
period. The command runs in this process on the suite's Spark session; one run
goes through `python -m emberkit_report` in a subprocess.
"""

from __future__ import annotations

import importlib.util
import json
import math
import os
import pickle
import subprocess
import sys
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

pytest.importorskip("matplotlib")
from scipy.stats import ks_2samp, kstwobign  # noqa: E402
from sklearn.datasets import load_diabetes  # noqa: E402
from sklearn.impute import SimpleImputer  # noqa: E402
from sklearn.linear_model import LogisticRegression  # noqa: E402
from sklearn.metrics import accuracy_score, recall_score  # noqa: E402
from sklearn.pipeline import Pipeline  # noqa: E402

PACKAGE_DIR = Path(__file__).resolve().parents[1] / "python"
if importlib.util.find_spec("emberkit_report") is None:
    sys.path.insert(0, str(PACKAGE_DIR))

from emberkit_report.cli import main  # noqa: E402
from emberkit_report.steps import PSI_FLOOR  # noqa: E402

MODEL_FEATURES = ["age", "bmi", "bp", "s5"]
CLINICS = ["north", "south", "east", "west"]
DRIFTED = {"bmi", "clinic"}


def psi(expected, new) -> float:
    e = np.maximum(np.asarray(expected, dtype=float), PSI_FLOOR)
    n = np.maximum(np.asarray(new, dtype=float), PSI_FLOOR)
    return float(np.sum((n - e) * np.log(n / e)))


@pytest.fixture(scope="module")
def periods():
    """The two periods as pandas frames, exactly the rows written to the files."""
    rng = np.random.default_rng(7)
    frame = load_diabetes(as_frame=True, scaled=False).frame.rename(columns={"target": "progression"})
    n = len(frame)
    frame.insert(0, "patient_id", [f"P{i:04d}" for i in range(n)])
    frame["sex"] = np.where(frame["sex"] == 1.0, "F", "M")
    frame["first_day"] = rng.integers(0, 100, n)
    frame["last_day"] = frame["first_day"] + rng.integers(0, 30, n)
    frame["visit"] = (pd.Timestamp("2024-01-01") + pd.to_timedelta(rng.integers(0, 90, n), unit="D")).date
    frame["high"] = (frame["progression"] > 140).astype("int64")
    expected = frame.iloc[::2].reset_index(drop=True)
    new = frame.iloc[1::2].reset_index(drop=True)
    expected["clinic"] = rng.choice(CLINICS, len(expected), p=[0.4, 0.3, 0.2, 0.1])
    new["clinic"] = rng.choice(CLINICS, len(new), p=[0.1, 0.2, 0.3, 0.4])
    new["bmi"] = new["bmi"] + 4.0
    for part, missing_ids, swapped in ((expected, [3, 8, 20], [5, 6]), (new, [1, 2, 30, 31], [7])):
        part.loc[missing_ids, "patient_id"] = None
        part.loc[swapped, "last_day"] = part.loc[swapped, "first_day"] - 3
        part.loc[[12, 40], "bp"] = np.nan
    model = Pipeline([("fill", SimpleImputer(strategy="median")), ("classify", LogisticRegression(max_iter=1000))])
    model.fit(expected[MODEL_FEATURES], expected["high"])
    for part in (expected, new):
        part["predicted_high"] = model.predict(part[MODEL_FEATURES]).astype("int64")
    expected = pd.concat([expected, expected.iloc[[10, 11]]], ignore_index=True)
    new = pd.concat([new, new.iloc[[4, 5, 6]]], ignore_index=True)
    return expected, new, model


@pytest.fixture(scope="module")
def files(periods, tmp_path_factory):
    expected, new, model = periods
    root = tmp_path_factory.mktemp("tables")
    (root / "expected").mkdir()
    expected.to_parquet(root / "expected" / "part-0.parquet", index=False)
    new.to_csv(root / "new.csv", index=False)
    both = pd.concat([expected.assign(quarter="2024Q1"), new.assign(quarter="2024Q2")], ignore_index=True)
    both.to_parquet(root / "both.parquet", index=False)
    expected.to_csv(root / "expected.csv", index=False)
    with open(root / "model.pkl", "wb") as handle:
        pickle.dump(model, handle)
    return root


ROLES = ["--target", "progression", "--ids", "patient_id", "--id", "patient_id", "--dates", "visit"]
CHECKS = ["--unique", "patient_id", "--order", "first_day,last_day"]
FAIRNESS = ["--protected", "sex", "--privileged", "M", "--unprivileged", "F", "--label", "high", "--positive", "1"]


def run_report(out: Path, *args: str) -> dict:
    code = main([*args, "--master", "local[2]", "--out", str(out)])
    assert code == 0
    return json.loads((out / "summary.json").read_text())


@pytest.fixture(scope="module")
def stored(spark, files, tmp_path_factory):
    """Parquet expected period, CSV new period, stored predictions."""
    out = tmp_path_factory.mktemp("stored") / "report"
    summary = run_report(
        out,
        "--expected", str(files / "expected"), "--new", str(files / "new.csv"),
        *ROLES, *CHECKS, *FAIRNESS, "--prediction", "predicted_high",
    )  # fmt: skip
    return out, summary


@pytest.fixture(scope="module")
def modelled(spark, files, tmp_path_factory):
    """One Parquet table split by a column, predictions from the pickled model."""
    out = tmp_path_factory.mktemp("modelled") / "report"
    summary = run_report(
        out,
        "--data", str(files / "both.parquet"), "--split-by", "quarter",
        "--expected-values", "2024Q1", "--new-values", "2024Q2",
        "--features", "age,sex,bmi,bp,s1,s2,s3,s4,s5,s6,first_day,last_day,high,clinic",
        *ROLES, *CHECKS, *FAIRNESS, "--model", str(files / "model.pkl"),
    )  # fmt: skip
    return out, summary


def drift_of(summary, feature):
    (entry,) = [d for d in summary["drift"] if d["feature"] == feature]
    return entry


def test_report_files_and_plots(stored):
    out, summary = stored
    page = (out / "index.html").read_text()
    for png in ("drift_psi.png", "drift_histograms.png", "drift_categories.png", "fairness.png"):
        assert (out / png).read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
        assert f'src="{png}"' in page
    assert sorted(p.name for p in out.parent.iterdir()) == ["report"]
    assert summary["periods"]["widened_types"] == {"first_day": "bigint", "last_day": "bigint", "high": "bigint",
                                                   "predicted_high": "bigint"}  # fmt: skip


def test_rows_roles_and_profile_match_pandas(stored, periods):
    _, summary = stored
    expected, new, _ = periods
    assert summary["periods"]["expected_rows"] == len(expected)
    assert summary["periods"]["new_rows"] == len(new)
    assert summary["periods"]["target"] == "progression"
    features = summary["periods"]["features"]
    assert "patient_id" not in features and "visit" not in features and "predicted_high" not in features
    both = pd.concat([expected, new])
    profiles = {p["feature"]: p for p in summary["profile"]["features"]}
    assert profiles["bp"]["missing_values"] == both["bp"].isna().sum() == 4
    assert profiles["bmi"]["minimum"] == pytest.approx(both["bmi"].min())
    assert profiles["bmi"]["maximum"] == pytest.approx(both["bmi"].max())
    assert profiles["clinic"]["distinct_values"] == both["clinic"].nunique()


def test_injected_drift_ranks_first_and_ks_equals_scipy(stored, periods):
    _, summary = stored
    expected, new, _ = periods
    ranked = [d["feature"] for d in summary["drift"] if d["role"] == "feature" and d["psi"] is not None]
    assert set(ranked[:2]) == DRIFTED, ranked
    for name in ("bmi", "s5", "age", "bp"):
        entry = drift_of(summary, name)
        reference = ks_2samp(expected[name].dropna(), new[name].dropna())
        assert entry["kind"] == "continuous"
        assert entry["ks_statistic"] == pytest.approx(reference.statistic, abs=1e-12)
        # The package gives the asymptotic p-value with the small-sample correction.
        m, n = expected[name].notna().sum(), new[name].notna().sum()
        en = math.sqrt(m * n / (m + n))
        asymptotic = kstwobign.sf((en + 0.12 + 0.11 / en) * reference.statistic)
        assert entry["p_value"] == pytest.approx(asymptotic, rel=1e-9, abs=1e-15)
    assert drift_of(summary, "bmi")["p_value"] < 1e-6
    assert drift_of(summary, "s5")["p_value"] > 0.01


def shares_per_bin(values: pd.Series, edges) -> list:
    """Shares per bin as NumPy counts them (the last bin closed), then the missing share."""
    counts, _ = np.histogram(values.dropna(), bins=edges)
    return list(counts / len(values)) + [values.isna().sum() / len(values)]


def test_continuous_psi_equals_numpy_on_the_reported_bins(stored, periods):
    _, summary = stored
    expected, new, _ = periods
    for name in ("bmi", "bp"):
        hist = summary["drift_histograms"][name]
        edges = hist["bins"]
        both = pd.concat([expected[name], new[name]]).dropna()
        assert edges[0] == both.min() and edges[-1] == both.max()

        e, n = shares_per_bin(expected[name], edges), shares_per_bin(new[name], edges)
        assert hist["expected"] + [hist["expected_missing"]] == pytest.approx(e, abs=1e-12)
        assert hist["new"] + [hist["new_missing"]] == pytest.approx(n, abs=1e-12)
        assert drift_of(summary, name)["psi"] == pytest.approx(psi(e, n), rel=1e-9)


def test_categorical_psi_and_shares_equal_pandas(stored, periods):
    _, summary = stored
    expected, new, _ = periods
    hist = summary["drift_histograms"]["clinic"]
    assert hist["kind"] == "categorical" and sorted(hist["bins"]) == sorted(CLINICS)
    e = expected["clinic"].value_counts(normalize=True).reindex(hist["bins"]).to_numpy()
    n = new["clinic"].value_counts(normalize=True).reindex(hist["bins"]).to_numpy()
    assert hist["expected"] == pytest.approx(list(e), abs=1e-12)
    assert hist["new"] == pytest.approx(list(n), abs=1e-12)
    entry = drift_of(summary, "clinic")
    assert entry["psi"] == pytest.approx(psi(list(e) + [0.0], list(n) + [0.0]), rel=1e-9)
    assert entry["ks_statistic"] is None and entry["p_value"] is None


def test_integrity_findings_equal_pandas(stored, periods):
    _, summary = stored
    both = pd.concat(periods[:2])
    integrity = summary["integrity"]
    assert integrity["missing_ids"]["count"] == both["patient_id"].isna().sum() == 7
    assert integrity["ordering"]["count"] == (both["first_day"] > both["last_day"]).sum()
    assert integrity["ordering"]["count"] >= 3
    with_id = both.dropna(subset=["patient_id"])
    assert integrity["duplicates"]["count"] == with_id.duplicated(["patient_id"], keep=False).sum() == 10
    assert integrity["ordering"]["rule"] == "first_day must not be greater than last_day"


def fairness_value(summary, metric, group):
    (value,) = [f["value"] for f in summary["fairness"] if f["metric"] == metric and f["group"] == group]
    return value


def test_fairness_per_group_equals_scikit_learn(stored, periods):
    _, summary = stored
    _, new, _ = periods
    assert summary["fairness_setup"]["rows_per_group"] == new["sex"].value_counts().to_dict()
    for group in ("M", "F"):
        rows = new[new["sex"] == group]
        assert fairness_value(summary, "true_pos_rate", group) == pytest.approx(
            recall_score(rows["high"], rows["predicted_high"]), abs=1e-12
        )
        assert fairness_value(summary, "accuracy", group) == pytest.approx(
            accuracy_score(rows["high"], rows["predicted_high"]), abs=1e-12
        )
        assert fairness_value(summary, "true_neg_rate", group) == pytest.approx(
            recall_score(rows["high"], rows["predicted_high"], pos_label=0), abs=1e-12
        )
        assert fairness_value(summary, "demographic_parity", group) == pytest.approx(
            (rows["predicted_high"] == 1).mean(), abs=1e-12
        )
    for metric in ("accuracy", "true_pos_rate", "demographic_parity"):
        difference = fairness_value(summary, metric, "M") - fairness_value(summary, metric, "F")
        assert fairness_value(summary, metric, "difference") == pytest.approx(difference, abs=1e-12)


def test_split_table_and_pickled_model_give_the_same_figures(stored, modelled):
    _, by_files = stored
    _, by_split = modelled
    assert by_split["periods"]["expected_rows"] == by_files["periods"]["expected_rows"]
    assert by_split["periods"]["new_rows"] == by_files["periods"]["new_rows"]
    for name in ("bmi", "clinic", "s5", "progression"):
        assert drift_of(by_split, name)["psi"] == pytest.approx(drift_of(by_files, name)["psi"], rel=1e-12)
    assert by_split["integrity"] == by_files["integrity"]
    pairs = [(f["metric"], f["group"], f["value"]) for f in by_split["fairness"]]
    assert pairs == [(f["metric"], f["group"], f["value"]) for f in by_files["fairness"]]
    assert by_split["fairness_setup"]["features"] == MODEL_FEATURES


def subprocess_env() -> dict[str, str]:
    """This process's environment, with the emberkit it imports and this package first on the path."""
    env = dict(os.environ)
    paths = [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p]
    found = importlib.util.find_spec("emberkit")
    if found is not None and found.origin is not None:
        paths.insert(0, str(Path(found.origin).resolve().parent))
    paths.insert(0, str(Path(importlib.util.find_spec("emberkit_report").origin).resolve().parents[1]))
    env["PYTHONPATH"] = os.pathsep.join(str(Path(p).resolve()) for p in paths)
    return env


def test_module_runs_as_a_command(files, periods, tmp_path):
    out = tmp_path / "report"
    command = [
        sys.executable, "-m", "emberkit_report",
        "--expected", str(files / "expected.csv"), "--new", str(files / "new.csv"),
        "--target", "progression", "--ids", "patient_id", "--dates", "visit",
        "--master", "local[2]", "--sample", "1", "--out", str(out),
    ]  # fmt: skip
    result = subprocess.run(command, capture_output=True, text=True, env=subprocess_env(), timeout=900)
    assert result.returncode == 0, result.stderr[-4000:]
    assert result.stdout.strip().splitlines()[-1] == f"report: {out / 'index.html'}"
    summary = json.loads((out / "summary.json").read_text())
    expected, new, _ = periods
    reference = ks_2samp(expected["bmi"], new["bmi"]).statistic
    assert drift_of(summary, "bmi")["ks_statistic"] == pytest.approx(reference, abs=1e-12)
    assert summary["integrity"] == {} and summary["fairness"] == []


# ------------------------------------------------------------------ bad input


@pytest.fixture
def bad_files(files, periods, tmp_path):
    """Tables that are wrong in one way each, beside the good ones."""
    expected, new, _ = periods
    (tmp_path / "text.parquet").write_text("not a parquet file\n")
    (tmp_path / "table.dat").write_text("a,b\n1,2\n")
    new.assign(sex=np.where(new["sex"] == "F", 1, 2)).to_csv(tmp_path / "sex_as_number.csv", index=False)
    new.iloc[:0].to_csv(tmp_path / "no_rows.csv", index=False)
    new.drop(columns=["clinic"]).to_csv(tmp_path / "no_clinic.csv", index=False)
    new.assign(constant=1.5).to_csv(tmp_path / "constant_new.csv", index=False)
    expected.assign(constant=1.5).to_csv(tmp_path / "constant_expected.csv", index=False)
    with open(tmp_path / "unfitted.pkl", "wb") as handle:
        pickle.dump(LogisticRegression(), handle)
    with open(tmp_path / "not_a_model.pkl", "wb") as handle:
        pickle.dump({"weights": [1, 2]}, handle)
    (tmp_path / "garbage.pkl").write_bytes(b"\x00\x01 not a pickle")
    return tmp_path


GOOD = ["--expected", "{files}/expected", "--new", "{files}/new.csv"]
PREDICTED = [*FAIRNESS, "--prediction", "predicted_high"]


@pytest.mark.parametrize(
    "case, args, message",
    [
        ("missing path", ["--expected", "{bad}/nowhere.parquet", "--new", "{files}/new.csv"],
         "--expected {bad}/nowhere.parquet: no such file, directory or Spark table"),
        ("unreadable format", ["--expected", "{bad}/text.parquet", "--new", "{files}/new.csv"],
         "cannot read it as parquet"),
        ("unknown extension", ["--expected", "{bad}/table.dat", "--new", "{files}/new.csv"],
         "cannot tell the format from the file names; give --format"),
        ("column in neither period", [*GOOD, "--target", "outcome"],
         "column 'outcome' (named in --target) is in neither period"),
        ("column missing from the new period", ["--expected", "{files}/expected", "--new", "{bad}/no_clinic.csv",
                                                "--categorical", "clinic"],
         "column 'clinic' (named in --categorical) is not in the new period ({bad}/no_clinic.csv)"),
        ("unnamed column missing from one period", ["--expected", "{files}/expected", "--new", "{bad}/no_clinic.csv"],
         "column 'clinic' of the expected period ({files}/expected) is not in the new period"),
        ("type differs between periods", ["--expected", "{files}/expected", "--new", "{bad}/sex_as_number.csv"],
         "column 'sex' is string in the expected period ({files}/expected) but int in the new period"),
        ("period without rows", ["--expected", "{files}/expected", "--new", "{bad}/no_rows.csv"],
         "the new period ({bad}/no_rows.csv) has no rows"),
        ("target with one value", ["--expected", "{bad}/constant_expected.csv", "--new", "{bad}/constant_new.csv",
                                   "--target", "constant"],
         "target 'constant' (--target) has one value only (1.5) in both periods"),
        ("protected value never occurs", [*GOOD, *FAIRNESS[:5], "X", *FAIRNESS[6:], "--prediction", "predicted_high"],
         "--unprivileged value 'X' never occurs in column 'sex' of the new period"),
        ("split value typed wrong", ["--data", "{files}/both.parquet", "--split-by", "first_day",
                                     "--expected-values", "early", "--new-values", "3"],
         "--expected-values value 'early' is not a whole number, as column 'first_day' (bigint) needs"),
        ("model never fitted", [*GOOD, *FAIRNESS, "--model", "{bad}/unfitted.pkl"],
         "--model {bad}/unfitted.pkl: not a fitted scikit-learn estimator (the LogisticRegression was never fitted)"),
        ("model is no estimator", [*GOOD, *FAIRNESS, "--model", "{bad}/not_a_model.pkl"],
         "not a fitted scikit-learn estimator (a dict has no predict method)"),
        ("model file is no pickle", [*GOOD, *FAIRNESS, "--model", "{bad}/garbage.pkl"],
         "--model {bad}/garbage.pkl: cannot load a pickled model"),
        ("fairness without predictions", [*GOOD, *FAIRNESS], "fairness needs the predictions"),
        ("one period only", ["--expected", "{files}/expected"], "give both --expected and --new"),
        ("role option without data", ["--target", "y"], "--target needs data"),
    ],
)  # fmt: skip
def test_bad_input_is_one_clear_line_and_no_report(spark, capsys, files, bad_files, case, args, message):
    before = sorted(p.name for p in bad_files.iterdir())
    out = bad_files / "report"
    values = {"files": files, "bad": bad_files}
    try:
        code = main([a.format(**values) for a in args] + ["--out", str(out)])
    except SystemExit as stop:  # usage errors leave through argparse
        code = stop.code
    assert code not in (0, None), case
    lines = capsys.readouterr().err.strip().splitlines()
    assert len(lines) == 1 and message.format(**values) in lines[0], lines
    assert "Traceback" not in lines[0]
    assert sorted(p.name for p in bad_files.iterdir()) == before


def test_numbers_in_the_summary_are_finite_or_null(stored):
    out, _ = stored
    text = (out / "summary.json").read_text()
    assert "NaN" not in text and "Infinity" not in text
    summary = json.loads(text)
    for entry in summary["drift"]:
        assert entry["psi"] is None or (math.isfinite(entry["psi"]) and entry["psi"] >= 0)


@pytest.mark.parametrize("kind", ["orc", "json", "table"])
def test_orc_json_and_spark_tables_give_the_same_figures(spark, periods, stored, tmp_path, kind):
    expected, new, _ = periods
    sources = []
    for name, frame in (("expected", expected), ("new", new)):
        # JSON keeps no dates; the figures compared here do not need them.
        frame = frame.drop(columns=["visit"])
        if kind == "orc":
            frame.to_orc(tmp_path / f"{name}.orc", index=False)
            sources.append(str(tmp_path / f"{name}.orc"))
        elif kind == "json":
            frame.to_json(tmp_path / f"{name}.json", orient="records", lines=True)
            sources.append(str(tmp_path / f"{name}.json"))
        else:
            spark.createDataFrame(frame).createOrReplaceTempView(f"report_test_{name}")
            sources.append(f"report_test_{name}")
    summary = run_report(
        tmp_path / "report",
        "--expected", sources[0], "--new", sources[1],
        "--target", "progression", "--ids", "patient_id", "--id", "patient_id", "--unique", "patient_id",
    )  # fmt: skip
    _, by_files = stored
    assert summary["periods"]["expected_rows"] == by_files["periods"]["expected_rows"]
    for name in ("bmi", "clinic", "s5", "progression"):
        assert drift_of(summary, name)["psi"] == pytest.approx(drift_of(by_files, name)["psi"], rel=1e-12)
    assert summary["integrity"]["duplicates"]["count"] == by_files["integrity"]["duplicates"]["count"]
    assert summary["integrity"]["missing_ids"]["count"] == by_files["integrity"]["missing_ids"]["count"]


def test_odd_column_names_and_many_categories(spark, tmp_path):
    """Dots, spaces, backticks, % and accents in every role; 30 categories, of which 20 are drawn."""
    rng = np.random.default_rng(3)
    cities = [f"c{i:02d}" for i in range(30)]
    weights = np.linspace(1.0, 3.0, 30) / np.linspace(1.0, 3.0, 30).sum()

    def period(n, shift, city_weights):
        return pd.DataFrame(
            {
                "row.id": [f"r{i}" for i in range(n)],
                "a.b": rng.normal(shift, 1.0, n),
                "grp `x`": rng.choice(["p", "u"], n),
                "city é": rng.choice(cities, n, p=city_weights),
                "lab el": rng.integers(0, 2, n),
                "préd%": rng.integers(0, 2, n),
                "y.z": rng.normal(0.0, 1.0, n),
            }
        )

    expected, new = period(300, 0.0, weights), period(300, 1.0, weights[::-1])
    expected.to_csv(tmp_path / "expected.csv", index=False)
    new.to_csv(tmp_path / "new.csv", index=False)
    summary = run_report(
        tmp_path / "report",
        "--expected", str(tmp_path / "expected.csv"), "--new", str(tmp_path / "new.csv"),
        "--target", "y.z", "--ids", "row.id", "--id", "row.id", "--unique", "city é", "--order", "a.b,y.z",
        "--protected", "grp `x`", "--privileged", "p", "--unprivileged", "u",
        "--label", "lab el", "--positive", "1", "--prediction", "préd%",
    )  # fmt: skip
    assert summary["drift"][0]["feature"] == "a.b"
    reference = ks_2samp(expected["a.b"], new["a.b"]).statistic
    assert drift_of(summary, "a.b")["ks_statistic"] == pytest.approx(reference, abs=1e-12)

    hist = summary["drift_histograms"]["city é"]
    assert len(hist["bins"]) == 21 and hist["bins"][-1] == "(other)" and len(set(hist["bins"][:20])) == 20
    drawn = hist["bins"][:20]
    e = expected["city é"].value_counts(normalize=True).reindex(drawn, fill_value=0.0).to_list()
    n = new["city é"].value_counts(normalize=True).reindex(drawn, fill_value=0.0).to_list()
    e, n = e + [1.0 - sum(e)], n + [1.0 - sum(n)]
    assert hist["expected"] == pytest.approx(e, abs=1e-12) and hist["new"] == pytest.approx(n, abs=1e-12)
    assert drift_of(summary, "city é")["psi"] == pytest.approx(psi(e + [0.0], n + [0.0]), rel=1e-9)

    both = pd.concat([expected, new])
    assert summary["integrity"]["ordering"]["count"] == (both["a.b"] > both["y.z"]).sum()
    assert summary["integrity"]["duplicates"]["count"] == both.duplicated(["city é"], keep=False).sum()
    for group in ("p", "u"):
        rows = new[new["grp `x`"] == group]
        assert fairness_value(summary, "true_pos_rate", group) == pytest.approx(
            recall_score(rows["lab el"], rows["préd%"]), abs=1e-12
        )


@pytest.mark.parametrize(
    "args, message",
    [
        (["--expected", "{files}/missing/expected.parquet", "--new", "{files}/new.csv"], "no such file"),
        (["--expected", "{files}/model.pkl", "--new", "{files}/new.csv"], "cannot tell the format"),
        (["--expected", "{files}/expected", "--new", "{files}/new.csv", *FAIRNESS, "--model", "{files}/new.csv"],
         "cannot load a pickled model"),
    ],
)  # fmt: skip
def test_input_errors_come_before_spark_starts(files, tmp_path, args, message):
    """Spark writes its own lines to stderr when it starts: these errors come first, alone."""
    command = [sys.executable, "-m", "emberkit_report", *[a.format(files=files) for a in args], "--out", str(tmp_path)]
    result = subprocess.run(command, capture_output=True, text=True, env=subprocess_env(), timeout=300)
    assert result.returncode == 2
    lines = result.stderr.strip().splitlines()
    assert len(lines) == 1 and message in lines[0], result.stderr
    assert "starting Spark" not in result.stdout


def test_a_feature_missing_from_a_whole_period_is_the_largest_drift(spark, periods, tmp_path):
    expected, new, _ = periods
    expected = expected.drop(columns=["visit"]).assign(gone=expected["bmi"])
    new = new.drop(columns=["visit"]).assign(gone=np.nan)
    expected.to_parquet(tmp_path / "expected.parquet", index=False)
    new.to_parquet(tmp_path / "new.parquet", index=False)
    summary = run_report(
        tmp_path / "report",
        "--expected", str(tmp_path / "expected.parquet"), "--new", str(tmp_path / "new.parquet"),
        "--target", "progression", "--ids", "patient_id",
    )  # fmt: skip
    entry = summary["drift"][0]
    assert entry["feature"] == "gone" and entry["new_missing"] == len(new) and entry["expected_missing"] == 0
    hist = summary["drift_histograms"]["gone"]
    assert sum(hist["expected"]) == pytest.approx(1.0) and hist["expected_missing"] == 0.0
    assert hist["new"] == [0.0] * len(hist["new"]) and hist["new_missing"] == 1.0
    assert entry["psi"] == pytest.approx(psi(hist["expected"] + [0.0], hist["new"] + [1.0]), rel=1e-9)
