"""The report command on user-like tables, checked against SciPy, scikit-learn and pandas.

The tables come from scikit-learn's diabetes set (442 patients): the even rows
are the expected period, the odd rows the new one. Into the new period drift is
injected in two known features (bmi shifted up, the clinic mix reversed); both
periods get duplicated rows, patients without an id, visits that end before they
start, a date feature, and a column of stored predictions of a model fitted on the
expected period. The command runs in this process on the suite's Spark session;
some runs go through `python -m emberkit_report` in a subprocess, as a user runs it.
"""

from __future__ import annotations

import importlib.util
import json
import math
import os
import pickle
import re
import subprocess
import sys
from pathlib import Path
from xml.etree import ElementTree

import numpy as np
import pandas as pd
import pytest

pytest.importorskip("matplotlib")
from scipy.spatial.distance import jensenshannon  # noqa: E402
from scipy.stats import chi2_contingency, ks_2samp, norm  # noqa: E402
from sklearn.datasets import load_diabetes  # noqa: E402
from sklearn.impute import SimpleImputer  # noqa: E402
from sklearn.linear_model import LogisticRegression  # noqa: E402
from sklearn.metrics import accuracy_score, recall_score  # noqa: E402
from sklearn.pipeline import Pipeline  # noqa: E402

PACKAGE_DIR = Path(__file__).resolve().parents[1] / "python"
if importlib.util.find_spec("emberkit_report") is None:
    sys.path.insert(0, str(PACKAGE_DIR))

from emberkit_report.cli import main  # noqa: E402
from emberkit_report.gate import Condition, evaluate, parse_condition  # noqa: E402
from emberkit_report.page import fmt, fmt_p  # noqa: E402
from emberkit_report.records import FeatureDrift  # noqa: E402
from emberkit_report.render import distinct_labels, histogram_bars  # noqa: E402

MODEL_FEATURES = ["age", "bmi", "bp", "s5"]
CLINICS = ["north", "south", "east", "west"]
DRIFTED = {"bmi", "clinic"}
PSI_FLOOR = 1e-4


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
    # A date that is a feature: its figures are days since 1970, which the page shows as dates.
    frame["referred"] = (pd.Timestamp("2023-06-01") + pd.to_timedelta(rng.integers(0, 200, n), unit="D")).date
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
# Conditions that hold on these tables (the run fails) and ones that do not.
FAILING_GATE = ["--fail-on", "drifted_features >= 2", "--fail-on", "integrity.duplicates > 9",
                "--fail-on", "psi.s5 > 5", "--fail-on", "fairness.accuracy.difference >= 0"]  # fmt: skip
PASSING_GATE = ["--fail-on", "drifted_share > 0.9", "--fail-on", "psi.bmi < 0.01", "--fail-on",
                "js_distance.clinic<0.01", "--fail-on", "integrity.missing_ids < 7"]  # fmt: skip


def run_report(out: Path, *args: str, code: int = 0) -> dict:
    assert main([*args, "--master", "local[2]", "--out", str(out)]) == code
    return json.loads((out / "summary.json").read_text())


@pytest.fixture(scope="module")
def stored(spark, files, tmp_path_factory):
    """Parquet expected period, CSV new period, stored predictions, a gate that passes."""
    out = tmp_path_factory.mktemp("stored") / "report"
    summary = run_report(
        out,
        "--expected", str(files / "expected"), "--new", str(files / "new.csv"),
        *ROLES, *CHECKS, *FAIRNESS, "--prediction", "predicted_high",
        *PASSING_GATE, "--junit", str(out.parent / "gate.xml"),
    )  # fmt: skip
    return out, summary


@pytest.fixture(scope="module")
def modelled(spark, files, tmp_path_factory):
    """One Parquet table split by a column, predictions from the pickled model, a gate that fails."""
    out = tmp_path_factory.mktemp("modelled") / "report"
    summary = run_report(
        out,
        "--data", str(files / "both.parquet"), "--split-by", "quarter",
        "--expected-values", "2024Q1", "--new-values", "2024Q2",
        "--features", "age,sex,bmi,bp,s1,s2,s3,s4,s5,s6,first_day,last_day,high,clinic,referred",
        *ROLES, *CHECKS, *FAIRNESS, "--model", str(files / "model.pkl"),
        *FAILING_GATE, "--junit", str(out.parent / "gate.xml"),
        code=1,
    )  # fmt: skip
    return out, summary


def drift_of(summary, feature):
    (entry,) = [d for d in summary["drift"]["features"] if d["feature"] == feature]
    return entry


def test_report_files_plots_and_summary_order(stored):
    out, summary = stored
    page = (out / "index.html").read_text()
    for png in ("drift_psi.png", "drift_histograms.png", "drift_categories.png", "fairness.png"):
        assert (out / png).read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
        assert f'src="{png}"' in page
    assert sorted(p.name for p in out.parent.iterdir()) == ["gate.xml", "report"]
    assert list(summary)[:3] == ["verdict", "conditions", "warnings"]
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
    # The profile has no count of a continuous feature's values: none is shown rather than the rows.
    assert profiles["bmi"]["distinct_values"] is None
    # A date feature is categorical: the profile counts its values and has no extremes.
    assert profiles["referred"]["distinct_values"] == both["referred"].nunique()


def test_verdict_names_the_injected_drift_and_ks_equals_scipy(stored, periods):
    _, summary = stored
    expected, new, _ = periods
    verdict = summary["verdict"]
    drifted = [d["feature"] for d in summary["drift"]["features"] if d["role"] == "feature" and d["drifted"]]
    assert DRIFTED <= set(drifted)
    assert verdict["drifted_features"] == drifted
    assert verdict["features"] == len(summary["periods"]["features"])
    assert verdict["drifted_share"] == pytest.approx(len(drifted) / verdict["features"])
    ranked = [d["drifted"] for d in summary["drift"]["features"]]
    assert ranked == sorted(ranked, reverse=True), "drifted features come first"
    for name in ("bmi", "s5", "age", "bp"):
        entry = drift_of(summary, name)
        reference = ks_2samp(expected[name].dropna(), new[name].dropna())
        assert entry["test"] == "ks"
        assert entry["ks_statistic"] == pytest.approx(reference.statistic, abs=1e-12)
        assert entry["p_value"] == pytest.approx(reference.pvalue, rel=1e-6, abs=1e-300)
    assert drift_of(summary, "bmi")["reason"]


def shares_per_bin(values: pd.Series, edges) -> list:
    """Shares per bin as the drift bins are defined: a repeated edge v, v is a bin holding
    exactly v; other bins are half-open (the last closed) without the values that have a
    bin of their own. Then the missing share."""
    present = values.dropna().to_numpy(dtype=float)
    atoms = {edges[j] for j in range(len(edges) - 1) if edges[j] == edges[j + 1]}
    counts = []
    for j in range(len(edges) - 1):
        low, high = edges[j], edges[j + 1]
        if low == high:
            inside = present == low
        else:
            last = j == len(edges) - 2
            inside = (present >= low) & ((present <= high) if last else (present < high))
            inside &= ~np.isin(present, list(atoms))
        counts.append(int(inside.sum()))
    return [c / len(values) for c in counts] + [values.isna().sum() / len(values)]


def test_continuous_shares_and_psi_equal_numpy_on_the_reported_bins(stored, periods):
    _, summary = stored
    expected, new, _ = periods
    for name in ("bmi", "bp"):
        entry = drift_of(summary, name)
        edges = entry["bins"]
        both = pd.concat([expected[name], new[name]]).dropna()
        assert edges[0] == both.min() and edges[-1] == both.max()
        e, n = shares_per_bin(expected[name], edges), shares_per_bin(new[name], edges)
        assert entry["expected_shares"] == pytest.approx(e, abs=1e-12)
        assert entry["new_shares"] == pytest.approx(n, abs=1e-12)
        assert entry["psi"] == pytest.approx(psi(e, n), rel=1e-9)
        assert entry["js_distance"] == pytest.approx(jensenshannon(e, n, base=2), rel=1e-9)


def test_categorical_shares_chi_square_and_distance_equal_scipy(stored, periods):
    _, summary = stored
    expected, new, _ = periods
    entry = drift_of(summary, "clinic")
    assert entry["kind"] == "categorical" and entry["test"] == "chi2" and sorted(entry["bins"]) == sorted(CLINICS)
    e = expected["clinic"].value_counts().reindex(entry["bins"]).to_numpy()
    n = new["clinic"].value_counts().reindex(entry["bins"]).to_numpy()
    assert entry["expected_shares"] == pytest.approx(list(e / len(expected)) + [0.0], abs=1e-12)
    assert entry["new_shares"] == pytest.approx(list(n / len(new)) + [0.0], abs=1e-12)
    reference = chi2_contingency(np.array([e, n]), correction=False)
    assert entry["chi2_statistic"] == pytest.approx(reference.statistic, rel=1e-9)
    assert entry["p_value"] == pytest.approx(reference.pvalue, rel=1e-6, abs=1e-300)
    assert entry["js_distance"] == pytest.approx(jensenshannon(e / e.sum(), n / n.sum(), base=2), rel=1e-9)
    assert entry["psi"] == pytest.approx(psi(list(e / len(expected)) + [0.0], list(n / len(new)) + [0.0]), rel=1e-9)
    assert entry["ks_statistic"] is None


def test_integrity_findings_equal_pandas_and_examples_lead_with_the_id(stored, periods):
    _, summary = stored
    both = pd.concat(periods[:2])
    integrity = {f["check"]: f for f in summary["integrity"]}
    assert integrity["missing_ids"]["count"] == both["patient_id"].isna().sum() == 7
    late = both[both["first_day"] > both["last_day"]]
    assert integrity["ordering"]["count"] == len(late) >= 3
    with_id = both.dropna(subset=["patient_id"])
    assert integrity["duplicates"]["count"] == with_id.duplicated(["patient_id"], keep=False).sum() == 10
    assert integrity["ordering"]["rule"] == "first_day must not be greater than last_day"
    assert summary["verdict"]["integrity"] == {"ordering": len(late), "duplicates": 10, "missing_ids": 7}
    for example in integrity["ordering"]["examples"]:
        # The id first, then the two compared values, which are the offending row's.
        name, _, rest = example.partition(", ")
        assert name.startswith("patient_id=")
        row = late[late["patient_id"].fillna("–") == name.removeprefix("patient_id=")].iloc[0]
        assert rest == f"first_day={row['first_day']}, last_day={row['last_day']}"
    assert all(e.startswith("patient_id=–, ") or e == "patient_id=–" for e in integrity["missing_ids"]["examples"])


def wilson(successes: int, trials: int, confidence: float = 0.95) -> tuple[float, float]:
    z = norm.ppf(0.5 + confidence / 2)
    p = successes / trials
    centre = (p + z * z / (2 * trials)) / (1 + z * z / trials)
    half = z / (1 + z * z / trials) * math.sqrt(p * (1 - p) / trials + z * z / (4 * trials * trials))
    return max(0.0, centre - half), min(1.0, centre + half)


def groups_of(summary, model=0):
    return {g["group"]: g for g in summary["fairness"]["models"][model]["groups"]}


def test_fairness_of_every_group_equals_scikit_learn_with_wilson_intervals(stored, periods):
    _, summary = stored
    _, new, _ = periods
    groups = groups_of(summary)
    assert set(groups) == {"M", "F"} and groups["M"]["privileged"] and not groups["F"]["privileged"]
    for name, group in groups.items():
        rows = new[new["sex"] == name]
        assert group["rows"] == len(rows)
        metrics = group["metrics"]
        assert metrics["true_pos_rate"]["value"] == pytest.approx(
            recall_score(rows["high"], rows["predicted_high"]), abs=1e-12
        )
        assert metrics["true_neg_rate"]["value"] == pytest.approx(
            recall_score(rows["high"], rows["predicted_high"], pos_label=0), abs=1e-12
        )
        correct = int((rows["high"] == rows["predicted_high"]).sum())
        assert metrics["accuracy"]["value"] == pytest.approx(accuracy_score(rows["high"], rows["predicted_high"]))
        low, high = wilson(correct, len(rows))
        assert metrics["accuracy"]["low"] == pytest.approx(low, abs=1e-12)
        assert metrics["accuracy"]["high"] == pytest.approx(high, abs=1e-12)
        assert metrics["demographic_parity"]["value"] == pytest.approx((rows["predicted_high"] == 1).mean())
    for metric in ("accuracy", "true_pos_rate", "demographic_parity"):
        difference = groups["M"]["metrics"][metric]["value"] - groups["F"]["metrics"][metric]["value"]
        assert groups["F"]["metrics"][metric]["difference"] == pytest.approx(difference, abs=1e-12)
    setup = summary["fairness"]["setup"]
    assert "label column high" in setup["description"] and "1 as the favourable outcome" in setup["description"]
    assert summary["fairness"]["note"] and "not implemented" not in json.dumps(summary["fairness"])


def test_split_table_and_pickled_model_give_the_same_figures(stored, modelled):
    _, by_files = stored
    _, by_split = modelled
    assert by_split["periods"]["expected_rows"] == by_files["periods"]["expected_rows"]
    assert by_split["periods"]["new_rows"] == by_files["periods"]["new_rows"]
    for name in ("bmi", "clinic", "s5", "progression"):
        assert drift_of(by_split, name)["psi"] == pytest.approx(drift_of(by_files, name)["psi"], rel=1e-12)
    assert by_split["integrity"] == by_files["integrity"]
    for name, group in groups_of(by_files).items():
        assert groups_of(by_split)[name]["metrics"] == group["metrics"]
    assert by_split["fairness"]["setup"]["features"] == MODEL_FEATURES


def junit_cases(path: Path) -> dict:
    root = ElementTree.parse(path).getroot()
    return {case.get("name"): case.find("failure") is not None for case in root.iter("testcase")}


def test_the_gate_fails_with_exit_1_and_writes_each_condition(modelled, stored):
    out, summary = modelled
    outcomes = {o["condition"]: o for o in summary["conditions"]}
    assert {c: o["failed"] for c, o in outcomes.items()} == {
        "drifted_features >= 2": True,
        "integrity.duplicates > 9": True,
        "psi.s5 > 5": False,
        "fairness.accuracy.difference >= 0": True,
    }
    assert outcomes["integrity.duplicates > 9"]["value"] == 10
    assert junit_cases(out.parent / "gate.xml") == {c: o["failed"] for c, o in outcomes.items()}
    assert summary["verdict"]["passed"] is False and summary["verdict"]["conditions_failed"] == 3
    page = (out / "index.html").read_text()
    assert "Gate failed" in page and "integrity.duplicates &gt; 9" in page

    out, summary = stored
    assert not any(o["failed"] for o in summary["conditions"]) and len(summary["conditions"]) == 4
    assert junit_cases(out.parent / "gate.xml") == {o["condition"]: False for o in summary["conditions"]}
    assert summary["verdict"]["passed"] is True


@pytest.mark.parametrize(
    "text, name, op, threshold",
    [
        ("drifted_features > 3", "drifted_features", ">", 3.0),
        ("psi.city é>=0.2", "psi.city é", ">=", 0.2),
        ("psi.a.b <= 1e-3", "psi.a.b", "<=", 0.001),
        ("js_distance.x > y < 0.5", "js_distance.x > y", "<", 0.5),  # a name may hold an operator
        ("fairness.true_pos_rate.difference>0.1", "fairness.true_pos_rate.difference", ">", 0.1),
        (" integrity.missing_ids  <  7 ", "integrity.missing_ids", "<", 7.0),
    ],
)
def test_conditions_read_name_operator_and_number(text, name, op, threshold):
    assert parse_condition(text) == Condition(name, op, threshold)


@pytest.mark.parametrize(
    "text, problem",
    [
        ("psi. > 1", "no feature after 'psi.'"),
        ("fairness.recall.difference > 0.1", "unknown fairness metric 'recall'"),
        ("integrity.nulls > 0", "unknown integrity check 'nulls'"),
        ("drifted_features = 3", "not a condition"),
        ("drifted_features > nan", "cannot compare with NaN"),
    ],
)
def test_conditions_that_cannot_be_read_say_why(text, problem):
    with pytest.raises(ValueError, match=re.escape(problem)):
        parse_condition(text)


def test_a_figure_that_was_not_measured_fails_its_condition():
    (outcome,) = evaluate([Condition("psi.x", ">", 1.0)], lambda condition: None)
    assert outcome.failed and outcome.value is None and "not measured" in outcome.message
    holds, passes = evaluate([Condition("a", ">=", 2.0), Condition("a", "<", 2.0)], lambda condition: 2.0)
    assert holds.failed and not passes.failed


def test_the_page_opens_on_the_verdict_and_shows_no_nan_or_none(stored):
    out, summary = stored
    page = (out / "index.html").read_text()
    verdict = page.index('id="verdict"')
    assert verdict < page.index("<h2>Drift</h2>") < page.index("<h2>Integrity</h2>")
    drifted = summary["verdict"]["drifted_features"]
    assert f"Drift detected: {len(drifted)} of {summary['verdict']['features']} features drifted" in page
    for text in (">NaN<", ">None<", ">nan<", "None:"):
        assert text not in page
    assert 'class="sortable"' in page and 'id="drift-table"' in page
    assert "(date)" in page


def test_a_date_feature_shows_its_dates_and_the_ones_never_seen_before(stored, periods):
    _, summary = stored
    expected, new, _ = periods
    entry = drift_of(summary, "referred")
    assert summary["periods"]["temporal"]["referred"] == "date"
    assert entry["kind"] == "categorical" and entry["bins"][-1] == "(new)"
    unseen = ~new["referred"].isin(set(expected["referred"]))
    assert entry["new_shares"][-2] == pytest.approx(unseen.mean(), abs=1e-12)
    labels, _, _ = histogram_bars(FeatureDrift(**entry), "date")
    assert all(re.fullmatch(r"\d{4}-\d{2}-\d{2}|\(other\)|\(new\)|\(missing\)", label) for label in labels)


@pytest.mark.parametrize(
    "values, temporal, labels",
    [
        ([44.951, 44.952, 45.0], None, ["44.951", "44.952", "45"]),  # four digits would repeat 44.95
        ([44.9501, 44.9549, 45.0], None, ["44.95", "44.955", "45"]),
        ([0.0, 1.0, 1.0], None, ["0", "1", "1"]),
        ([1060.0, 1460.5, 32000.0], None, ["1060", "1.46e+03", "32000"]),
        ([19358.0, 19359.0], "date", ["2023-01-01", "2023-01-02"]),
        ([1447000000.0, 1447003600.0], "timestamp", ["2015-11-08 16:26:40", "2015-11-08 17:26:40"]),
    ],
)
def test_bin_edges_get_distinct_labels_and_dates_read_as_dates(values, temporal, labels):
    assert distinct_labels(values, temporal) == labels


@pytest.mark.parametrize(
    "value, shown",
    [(None, "–"), (float("nan"), "–"), (0.0, "0"), (0.25, "0.25"), (1.5e-9, "1.500e-9"), (12345678.0, "1.235e+7")],
)
def test_page_values_never_read_nan_or_none(value, shown):
    assert fmt(value) == shown


@pytest.mark.parametrize("value, shown", [(0.0, "< 1e-300"), (1e-250, "1.00e-250"), (0.5, "0.5"), (None, "–")])
def test_p_values_below_the_smallest_double_read_as_a_bound(value, shown):
    assert fmt_p(value) == shown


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


def test_module_runs_as_a_command_with_nothing_on_stderr(files, periods, tmp_path):
    out = tmp_path / "report"
    command = [
        sys.executable, "-m", "emberkit_report",
        "--expected", str(files / "expected.csv"), "--new", str(files / "new.csv"),
        "--target", "progression", "--ids", "patient_id", "--dates", "visit",
        "--master", "local[2]", "--sample", "1", "--out", str(out),
    ]  # fmt: skip
    result = subprocess.run(command, capture_output=True, text=True, env=subprocess_env(), timeout=900)
    assert result.returncode == 0, result.stderr[-4000:]
    # Spark's start-up notes and warnings go to its log, not to the user's terminal.
    assert result.stderr == ""
    assert result.stdout.strip().splitlines()[-1] == f"report: {out / 'index.html'}"
    summary = json.loads((out / "summary.json").read_text())
    expected, new, _ = periods
    reference = ks_2samp(expected["bmi"], new["bmi"]).statistic
    assert drift_of(summary, "bmi")["ks_statistic"] == pytest.approx(reference, abs=1e-12)
    assert summary["integrity"] == [] and summary["fairness"] is None and summary["conditions"] == []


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
    # A Parquet folder with one part whose data pages are damaged (its footer still reads).
    (tmp_path / "corrupt").mkdir()
    expected.iloc[:200].to_parquet(tmp_path / "corrupt" / "part-0.parquet", index=False)
    expected.iloc[200:].to_parquet(tmp_path / "corrupt" / "part-1.parquet", index=False, compression="snappy")
    damaged = bytearray((tmp_path / "corrupt" / "part-1.parquet").read_bytes())
    damaged[100:400] = b"\xff" * 300
    (tmp_path / "corrupt" / "part-1.parquet").write_bytes(bytes(damaged))
    text = new.to_csv(index=False).splitlines()
    text.insert(50, text[50] + ",one field too many")
    (tmp_path / "malformed.csv").write_text("\n".join(text) + "\n")
    for name, part in (("day_first_expected", expected), ("day_first_new", new)):
        part.assign(visit=pd.to_datetime(part["visit"]).dt.strftime("%d/%m/%Y")).to_csv(tmp_path / f"{name}.csv",
                                                                                         index=False)  # fmt: skip
    new.assign(probability=np.linspace(0.01, 0.99, len(new))).to_csv(tmp_path / "probability.csv", index=False)
    with open(tmp_path / "unfitted.pkl", "wb") as handle:
        pickle.dump(LogisticRegression(), handle)
    with open(tmp_path / "not_a_model.pkl", "wb") as handle:
        pickle.dump({"weights": [1, 2]}, handle)
    with open(tmp_path / "text_labels.pkl", "wb") as handle:
        model = LogisticRegression(max_iter=1000).fit(
            expected[["age", "s5"]], np.where(expected["high"] == 1, "yes", "no")
        )
        pickle.dump(model, handle)
    (tmp_path / "garbage.pkl").write_bytes(b"\x00\x01 not a pickle")
    return tmp_path


GOOD = ["--expected", "{files}/expected", "--new", "{files}/new.csv"]
DAY_FIRST = ["--expected", "{bad}/day_first_expected.csv", "--new", "{bad}/day_first_new.csv"]


@pytest.mark.parametrize(
    "case, args, message",
    [
        ("missing path", ["--expected", "{bad}/nowhere.parquet", "--new", "{files}/new.csv"],
         "--expected {bad}/nowhere.parquet: no such file, directory or Spark table"),
        ("unreadable format", ["--expected", "{bad}/text.parquet", "--new", "{files}/new.csv"],
         "--expected {bad}/text.parquet: cannot read it as parquet"),
        ("unknown extension", ["--expected", "{bad}/table.dat", "--new", "{files}/new.csv"],
         "cannot tell the format from the file names; give --format"),
        ("corrupt Parquet part", ["--expected", "{bad}/corrupt", "--new", "{files}/new.csv"],
         "--expected {bad}/corrupt: cannot read it: file file://{bad}/corrupt/part-1.parquet"),
        ("malformed CSV line", ["--expected", "{files}/expected", "--new", "{bad}/malformed.csv"],
         "--new {bad}/malformed.csv: cannot read it: file file://{bad}/malformed.csv: Malformed CSV record"),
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
        ("order of text and number", [*GOOD, "--order", "sex,age"],
         "--order sex,age: column 'sex' is string and 'age' is double; both must be numbers"),
        ("day-first dates without a format", [*DAY_FIRST, "--dates", "visit"],
         "column 'visit' (named in --dates) holds '"),
        ("dates that do not match the format", [*DAY_FIRST, "--dates", "visit", "--date-format", "yyyy-MM-dd"],
         "does not read as --date-format 'yyyy-MM-dd'"),
        ("invalid date format", [*DAY_FIRST, "--dates", "visit", "--date-format", "dd/qq/yyyy"],
         "--date-format: Unrecognized datetime pattern: dd/qq/yyyy"),
        ("privileged value never occurs", [*GOOD, *FAIRNESS[:3], "X", *FAIRNESS[4:], "--prediction", "predicted_high"],
         "matches no group of protected 'sex'"),
        ("unprivileged value never occurs", [*GOOD, *FAIRNESS[:5], "X", *FAIRNESS[6:], "--prediction",
                                             "predicted_high"],
         "--unprivileged X never occurs in column 'sex' of the new period"),
        ("positive in neither label nor predictions", [*GOOD, *FAIRNESS[:-1], "7", "--prediction", "predicted_high"],
         "positive 7 occurs in neither label column 'high' nor prediction column 'predicted_high'"),
        ("probabilities as predictions", ["--expected", "{bad}/probability.csv", "--new", "{bad}/probability.csv",
                                          *FAIRNESS, "--prediction", "probability", "--features", "age"],
         "it looks like probabilities"),
        ("split value typed wrong", ["--data", "{files}/both.parquet", "--split-by", "first_day",
                                     "--expected-values", "early", "--new-values", "3"],
         "--expected-values value 'early' is not a whole number, as column 'first_day' (bigint) needs"),
        ("model never fitted", [*GOOD, *FAIRNESS, "--model", "{bad}/unfitted.pkl"],
         "--model {bad}/unfitted.pkl: not a fitted scikit-learn estimator (the LogisticRegression was never fitted)"),
        ("model is no estimator", [*GOOD, *FAIRNESS, "--model", "{bad}/not_a_model.pkl"],
         "not a fitted scikit-learn estimator (a dict has no predict method)"),
        ("model file is no pickle", [*GOOD, *FAIRNESS, "--model", "{bad}/garbage.pkl"],
         "--model {bad}/garbage.pkl: cannot load a pickled model"),
        ("model of text labels", [*GOOD, *FAIRNESS, "--model", "{bad}/text_labels.pkl"],
         "--model {bad}/text_labels.pkl predicts text classes but the label 'high' is bigint"),
        ("fairness without predictions", [*GOOD, *FAIRNESS], "fairness needs the predictions"),
        ("one period only", ["--expected", "{files}/expected"], "give both --expected and --new"),
        ("role option without data", ["--target", "y"], "--target needs data"),
        ("unknown condition", [*GOOD, "--fail-on", "drift > 1"], "unknown name 'drift'"),
        ("condition without a number", [*GOOD, "--fail-on", "drifted_features > many"], "'many' in"),
        ("condition on an unknown feature", [*GOOD, "--fail-on", "psi.nothing > 0.2"],
         "--fail-on 'psi.nothing > 0.2': no feature or target is named 'nothing'"),
        ("condition on a check not asked for", [*GOOD, "--fail-on", "integrity.duplicates > 0"],
         "the duplicates check runs only with --unique"),
        ("condition on fairness not asked for", [*GOOD, "--fail-on", "fairness.accuracy.difference > 0.1"],
         "fairness is measured only with --protected"),
        ("junit into a missing folder", [*GOOD, "--junit", "{bad}/nowhere/gate.xml"], "--junit {bad}/nowhere/gate.xml"),
    ],
)  # fmt: skip
def test_bad_input_is_one_clear_line_exit_2_and_no_report(spark, capsys, files, bad_files, case, args, message):
    before = sorted(p.name for p in bad_files.iterdir())
    out = bad_files / "report"
    values = {"files": files, "bad": bad_files}
    try:
        code = main([a.format(**values) for a in args] + ["--out", str(out)])
    except SystemExit as stop:  # usage errors leave through argparse
        code = stop.code
    assert code == 2, case
    lines = capsys.readouterr().err.strip().splitlines()
    assert len(lines) == 1 and message.format(**values) in lines[0], lines
    assert "Traceback" not in lines[0] and "Py4J" not in lines[0]
    assert sorted(p.name for p in bad_files.iterdir()) == before


def test_numbers_in_the_summary_are_finite_or_null(stored):
    out, _ = stored
    text = (out / "summary.json").read_text()
    assert "NaN" not in text and "Infinity" not in text
    summary = json.loads(text)
    for entry in summary["drift"]["features"]:
        assert entry["psi"] is None or (math.isfinite(entry["psi"]) and entry["psi"] >= 0)


@pytest.mark.parametrize("kind", ["orc", "json", "table"])
def test_orc_json_and_spark_tables_give_the_same_figures(spark, periods, stored, tmp_path, kind):
    expected, new, _ = periods
    sources = []
    for name, frame in (("expected", expected), ("new", new)):
        # JSON keeps no dates; the figures compared here do not need them.
        frame = frame.drop(columns=["visit", "referred"])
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
    assert summary["verdict"]["integrity"]["duplicates"] == by_files["verdict"]["integrity"]["duplicates"]
    assert summary["verdict"]["integrity"]["missing_ids"] == by_files["verdict"]["integrity"]["missing_ids"]


def test_odd_column_names_and_many_categories(spark, ansi_mode, tmp_path):
    """Dots, spaces, backticks, % and accents in every role; 30 categories, of which 20 are kept;
    in both ANSI modes."""
    rng = np.random.default_rng(3)
    cities = [f"c{i:02d}" for i in range(30)]
    weights = np.linspace(1.0, 3.0, 30) / np.linspace(1.0, 3.0, 30).sum()

    def period(n, shift, city_weights):
        return pd.DataFrame(
            {
                "row.id": [f"r{i}" for i in range(n)],
                "a.b": rng.normal(shift, 1.0, n),
                "grp `x`": rng.choice(["p", "u", "v"], n),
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
        "--protected", "grp `x`", "--privileged", "p", "--label", "lab el", "--positive", "1",
        "--prediction", "préd%", "--fail-on", "psi.a.b > 100", "--fail-on", "psi.city é > 100",
    )  # fmt: skip
    assert summary["drift"]["features"][0]["feature"] == "a.b" and summary["drift"]["features"][0]["drifted"]
    reference = ks_2samp(expected["a.b"], new["a.b"]).statistic
    assert drift_of(summary, "a.b")["ks_statistic"] == pytest.approx(reference, abs=1e-12)
    assert [o["value"] for o in summary["conditions"]] == [drift_of(summary, "a.b")["psi"],
                                                           drift_of(summary, "city é")["psi"]]  # fmt: skip

    city = drift_of(summary, "city é")
    assert len(city["bins"]) == 21 and city["bins"][-1] == "(other)" and len(set(city["bins"][:20])) == 20
    both = pd.concat([expected, new])
    assert summary["verdict"]["integrity"]["ordering"] == (both["a.b"] > both["y.z"]).sum()
    assert summary["verdict"]["integrity"]["duplicates"] == both.duplicated(["city é"], keep=False).sum()
    # Every value of the protected column is a group of its own, compared with the privileged one.
    groups = groups_of(summary)
    assert set(groups) == {"p", "u", "v"}
    for group in ("p", "u", "v"):
        rows = new[new["grp `x`"] == group]
        assert groups[group]["metrics"]["true_pos_rate"]["value"] == pytest.approx(
            recall_score(rows["lab el"], rows["préd%"]), abs=1e-12
        )


def test_a_feature_missing_from_a_whole_period_is_drift_and_a_warning(spark, periods, tmp_path):
    expected, new, _ = periods
    expected = expected.drop(columns=["visit"]).assign(gone=expected["bmi"])
    new = new.drop(columns=["visit"]).assign(gone=np.nan)
    expected.to_parquet(tmp_path / "expected.parquet", index=False)
    new.to_parquet(tmp_path / "new.parquet", index=False)
    out = tmp_path / "report"
    summary = run_report(
        out, "--expected", str(tmp_path / "expected.parquet"), "--new", str(tmp_path / "new.parquet"),
        "--target", "progression", "--ids", "patient_id", "--sample", "0.2",
    )  # fmt: skip
    entry = drift_of(summary, "gone")
    assert entry["drifted"] and entry["new_missing"] == summary["periods"]["new_rows"]
    assert entry["new_shares"][-1] == 1.0 and entry["p_value"] is None and "no values" in entry["note"]
    assert "gone" in summary["verdict"]["drifted_features"]
    page = (out / "index.html").read_text()
    # A sample this small leaves too few rows to trust the figures: said on the page and in the summary.
    assert any("too few" in w and "--sample 0.2" in w for w in summary["warnings"])
    assert any(w.startswith("gone: no values") for w in summary["warnings"])
    assert "too few for shares" in page


@pytest.mark.parametrize(
    "args, env, message",
    [
        (["--expected", "{files}/missing/expected.parquet", "--new", "{files}/new.csv"], {}, "no such file"),
        (["--expected", "{files}/model.pkl", "--new", "{files}/new.csv"], {}, "cannot tell the format"),
        (["--expected", "{files}/expected", "--new", "{files}/new.csv", *FAIRNESS, "--model", "{files}/new.csv"], {},
         "cannot load a pickled model"),
        (["--expected", "{files}/expected", "--new", "{files}/new.csv"], {"JAVA_HOME": "/nowhere/java"},
         "JAVA_HOME is /nowhere/java, which has no bin/java"),
        (["--expected", "{files}/expected", "--new", "{files}/new.csv"], {"JAVA_HOME": None, "PATH": ""},
         "Spark needs Java 17 or newer: no java on PATH and JAVA_HOME is not set"),
    ],
)  # fmt: skip
def test_input_errors_come_before_spark_starts(files, tmp_path, args, env, message):
    """Spark writes its own lines to stderr when it starts: these errors come first, alone."""
    command = [sys.executable, "-m", "emberkit_report", *[a.format(files=files) for a in args], "--out", str(tmp_path)]
    environment = subprocess_env()
    for name, value in env.items():
        environment.pop(name, None) if value is None else environment.__setitem__(name, value)
    result = subprocess.run(command, capture_output=True, text=True, env=environment, timeout=300)
    assert result.returncode == 2
    lines = result.stderr.strip().splitlines()
    assert len(lines) == 1 and message in lines[0], result.stderr
    assert "Spark" not in result.stdout


def test_errors_after_spark_starts_are_one_line_too(files, bad_files, tmp_path):
    """In a fresh process Spark starts, logs, and fails on a damaged file: only the report's line reaches stderr."""
    out = tmp_path / "report"
    command = [sys.executable, "-m", "emberkit_report", "--expected", str(bad_files / "corrupt"),
               "--new", str(files / "new.csv"), "--master", "local[1]", "--out", str(out)]  # fmt: skip
    result = subprocess.run(command, capture_output=True, text=True, env=subprocess_env(), timeout=600)
    assert result.returncode == 2
    lines = result.stderr.strip().splitlines()
    assert len(lines) == 1 and "cannot read it: file" in lines[0] and "part-1.parquet" in lines[0], result.stderr
    assert not out.exists()
