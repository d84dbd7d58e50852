"""The report on a wide table: the drifted features first, plots of the top ones only,
every feature in one sortable, filterable table.

Columns of scikit-learn's breast cancer set (569 tumours, 30 measurements), each
repeated with seeded noise until the table is wide; the new period is the second
half of the rows with a known share of the columns shifted.
"""

from __future__ import annotations

import importlib.util
import json
import sys
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

pytest.importorskip("matplotlib")
from sklearn.datasets import load_breast_cancer  # noqa: E402

if importlib.util.find_spec("emberkit_report") is None:
    sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python"))

from emberkit_report.cli import main  # noqa: E402
from emberkit_report.render import PLOTTED_PSI  # noqa: E402

COPIES = 4  # 30 measurements x 4 = 120 features
SHIFTED = 12


@pytest.fixture(scope="module")
def wide(spark, tmp_path_factory):
    rng = np.random.default_rng(11)
    cancer = load_breast_cancer(as_frame=True).frame
    columns = {}
    for copy in range(COPIES):
        for name in cancer.columns[:-1]:
            values = cancer[name].to_numpy()
            columns[f"{name} #{copy}"] = values + rng.normal(0.0, values.std() * 0.05, len(values))
    frame = pd.DataFrame(columns).assign(malignant=1 - cancer["target"])
    half = len(frame) // 2
    expected, new = frame.iloc[:half].copy(), frame.iloc[half:].copy()
    shifted = list(columns)[::10][:SHIFTED]
    for name in shifted:
        new[name] = new[name] + 2 * expected[name].std()
    root = tmp_path_factory.mktemp("wide")
    expected.to_parquet(root / "expected.parquet", index=False)
    new.to_parquet(root / "new.parquet", index=False)
    out = root / "report"
    code = main([
        "--expected", str(root / "expected.parquet"), "--new", str(root / "new.parquet"), "--target", "malignant",
        "--master", "local[2]", "--out", str(out), "--fail-on", f"drifted_features > {len(columns)}",
    ])  # fmt: skip
    assert code == 0
    return out, json.loads((out / "summary.json").read_text()), shifted


def test_drifted_features_come_first_and_every_shifted_one_is_among_them(wide):
    _, summary, shifted = wide
    features = summary["drift"]["features"]
    assert len(features) == COPIES * 30 + 1
    drifted = [d["feature"] for d in features if d["drifted"]]
    assert [d["feature"] for d in features[: len(drifted)]] == drifted
    assert set(shifted) <= set(summary["verdict"]["drifted_features"])


def test_the_page_holds_every_feature_in_a_sortable_table_and_plots_only_the_top(wide):
    out, summary, _ = wide
    page = (out / "index.html").read_text()
    table = page[page.index('id="drift-table"') :]
    table = table[: table.index("</table>")]
    assert table.count("<tr>") == len(summary["drift"]["features"]) + 1  # the header row
    assert 'data-table="drift-table"' in page and 'id="profile-table"' in page
    # The PSI chart is of the most drifted features only, and says so.
    assert len(summary["drift"]["features"]) > PLOTTED_PSI
    from PIL import Image

    with Image.open(out / "drift_psi.png") as chart:
        # One bar row per plotted feature keeps the chart a readable height.
        assert chart.size[1] < 0.32 * 110 * (PLOTTED_PSI + 10)
