"""Fairness of every group: group_metrics against the ways a user would otherwise get it.

Each size and number of groups runs every contender in this one process on the
same cached frame (a string protected column, binary label and prediction):

- group_metrics: the seven metrics with Wilson intervals for every group;
- bare groupBy: one Spark groupBy of the same confusion counts, collected (no
  checks, no rates, no intervals): the floor for anything computed in Spark;
- collect + pandas: the three columns collected with Arrow, then a pandas groupby
  of the counts, the rates and statsmodels' Wilson intervals;
- fairlearn: the same collected columns in fairlearn's MetricFrame (accuracy,
  true positive rate, true negative rate, selection rate by group);
- per-metric API: emberkit.metrics' seven functions on every group's rows (one
  call per metric and group, after one job for the group values).

Prints Spark jobs, the best run in seconds (the quick contenders run 1 + --repeat
times, taking turns; fairlearn and the per-metric API run once), each contender's
time over group_metrics' and the largest difference of its values from
group_metrics'.

Usage: PYTHONPATH=build/dev python benchmarks/fairness.py [--sizes 1,10] [--groups 2,10,50]
       [--repeat 3] [--per-metric-up-to 1] [--fairlearn-up-to 10]
Sizes are millions of rows; the per-metric API runs only up to --per-metric-up-to
million rows (it scans the data 7 times per group), fairlearn up to
--fairlearn-up-to (it takes minutes at 10 million). Asserts nothing.
"""

from __future__ import annotations

import argparse
import os
import sys
import time
import warnings
from pathlib import Path

# benchmarks/profile.py would shadow the standard library's profile module (which
# PySpark imports through cProfile) while this directory leads sys.path.
HERE = Path(__file__).resolve().parent
sys.path[:] = [p for p in sys.path if Path(p or ".").resolve() != HERE]
sys.path.insert(0, str(HERE.parent / "tests"))
os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
os.environ.setdefault("SPARK_LOCAL_IP", "127.0.0.1")

import pandas as pd  # noqa: E402
from pyspark.sql import SparkSession  # noqa: E402
from pyspark.sql import functions as F  # noqa: E402
from sparkjobs import count_jobs  # noqa: E402

import emberkit.metrics as metrics  # noqa: E402
from emberkit.fairness import group_metrics  # noqa: E402

RATES = ["accuracy", "true_pos_rate", "true_neg_rate", "demographic_parity"]
# Timed once: seconds to minutes per run.
SLOW = ("fairlearn", "per-metric API")


def counted(data):
    """The confusion counts per group, as one groupBy computes them."""
    y, p = F.col("y"), F.col("p")

    def rows_where(condition):
        return F.count(F.when(condition, F.lit(1)))

    return data.groupBy("g").agg(
        F.count(F.lit(1)).alias("rows"),
        rows_where(p == y).alias("correct"),
        rows_where(y == 1).alias("label_pos"),
        rows_where(y != 1).alias("label_neg"),
        rows_where((p == y) & (y == 1)).alias("true_pos"),
        rows_where((p == y) & (y != 1)).alias("true_neg"),
        rows_where(p == 1).alias("predicted_pos"),
    )


def bare_group_by(data):
    rows = counted(data).collect()
    return {r["g"]: {"accuracy": r["correct"] / r["rows"]} for r in rows}


def ours(data):
    table = group_metrics(data, protected="g", label="y", prediction="p", min_rows=1)
    return {r["g"]: {m: r[m] for m in RATES} for _, r in table.iterrows()}


def collect_pandas(data):
    from statsmodels.stats.proportion import proportion_confint

    pdf = data.select("g", "y", "p").toPandas()
    correct = pdf["p"] == pdf["y"]
    positive = pdf["y"] == 1
    frame = pd.DataFrame(
        {
            "g": pdf["g"],
            "rows": 1,
            "correct": correct,
            "label_pos": positive,
            "label_neg": ~positive,
            "true_pos": correct & positive,
            "true_neg": correct & ~positive,
            "predicted_pos": pdf["p"] == 1,
        }
    )
    counts = frame.groupby("g").sum()
    rates = {
        "accuracy": ("correct", "rows"),
        "true_pos_rate": ("true_pos", "label_pos"),
        "true_neg_rate": ("true_neg", "label_neg"),
        "demographic_parity": ("predicted_pos", "rows"),
    }
    result = {}
    for name, (k, n) in rates.items():
        result[name] = counts[k] / counts[n]
        result[name + "_interval"] = proportion_confint(counts[k], counts[n], alpha=0.05, method="wilson")
    return {g: {m: result[m][g] for m in RATES} for g in counts.index}


def fairlearn_frame(data):
    from fairlearn.metrics import MetricFrame, selection_rate, true_negative_rate, true_positive_rate
    from sklearn.metrics import accuracy_score

    pdf = data.select("g", "y", "p").toPandas()
    frame = MetricFrame(
        metrics={
            "accuracy": accuracy_score,
            "true_pos_rate": true_positive_rate,
            "true_neg_rate": true_negative_rate,
            "demographic_parity": selection_rate,
        },
        y_true=pdf["y"],
        y_pred=pdf["p"],
        sensitive_features=pdf["g"],
    )
    by_group = frame.by_group
    return {g: {m: by_group.loc[g, m] for m in RATES} for g in by_group.index}


def per_metric_api(data):
    groups = [r["g"] for r in data.select("g").distinct().collect()]
    result = {}
    for g in groups:
        rows = data.where(F.col("g") == F.lit(g))
        common = dict(pred="p", label="y", data=rows)
        result[g] = {
            "accuracy": metrics.spark_accuracy(**common),
            "true_pos_rate": metrics.spark_true_pos_rate(positive_outcome_label=1, **common),
            "true_neg_rate": metrics.spark_true_neg_rate(negative_outcome_label=0, **common),
            "demographic_parity": metrics.spark_demographic_parity(pred="p", positive_outcome_label=1, data=rows),
            "equal_odds_tpr": metrics.spark_equal_odds_tpr(positive_outcome_label=1, **common),
            "equal_odds_tnr": metrics.spark_equal_odds_tnr(negative_outcome_label=0, **common),
            "equal_opportunity": metrics.spark_equal_opportunity(positive_outcome_label=1, **common),
        }
    return result


def largest_difference(mine, theirs):
    worst = 0.0
    for g, values in theirs.items():
        for m, v in values.items():
            if m in mine.get(g, {}):
                worst = max(worst, abs(mine[g][m] - v))
    return worst


def counted_run(spark, fn, data):
    """The result, the Spark jobs and the seconds of one run."""
    with count_jobs(spark) as jobs:
        start = time.perf_counter()
        result = fn(data)
        seconds = time.perf_counter() - start
    return result, jobs.count, seconds


def generated(spark, rows, groups):
    """Rows with a group, a label and a prediction, from hashes of the row number."""
    h = F.xxhash64(F.col("id"))
    return (
        spark.range(rows)
        .select(
            F.format_string("group_%02d", F.pmod(h, F.lit(groups))).alias("g"),
            (F.pmod(F.xxhash64(h), F.lit(100)) < 40).cast("int").alias("y"),
            (F.pmod(F.xxhash64(h, F.lit(1)), F.lit(100)) < 45).cast("int").alias("p"),
        )
        .cache()
    )


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", default="1,10")
    parser.add_argument("--groups", default="2,10,50")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--per-metric-up-to", type=float, default=1.0)
    parser.add_argument("--fairlearn-up-to", type=float, default=10.0)
    parser.add_argument("--master", default="local[4]")
    args = parser.parse_args()
    warnings.filterwarnings("ignore")

    spark = (
        SparkSession.builder.master(args.master)
        .config("spark.ui.enabled", "false")
        .config("spark.ui.showConsoleProgress", "false")
        .config("spark.driver.memory", "4g")
        .config("spark.sql.shuffle.partitions", "4")
        .config("spark.sql.execution.arrow.pyspark.enabled", "true")
        .getOrCreate()
    )
    spark.sparkContext.setLogLevel("ERROR")
    contenders = [
        ("group_metrics", ours),
        ("bare groupBy", bare_group_by),
        ("collect + pandas", collect_pandas),
        ("fairlearn", fairlearn_frame),
        ("per-metric API", per_metric_api),
    ]
    # The JVM compiles the aggregation's code as it runs: one unmeasured round first, so
    # that the first contender measured does not pay for it alone.
    warm = generated(spark, 1_000_000, 2)
    for _ in range(3):
        ours(warm)
        bare_group_by(warm)
        collect_pandas(warm)
    warm.unpersist()
    print(f"{'rows':>10} {'groups':>6} {'contender':>17} {'jobs':>5} {'seconds':>8} {'x ours':>7} {'max diff':>9}")
    for size in (float(s) for s in args.sizes.split(",")):
        rows = int(size * 1_000_000)
        for groups in (int(g) for g in args.groups.split(",")):
            data = generated(spark, rows, groups)
            data.count()
            chosen = [
                (name, fn)
                for name, fn in contenders
                if not (name == "per-metric API" and size > args.per_metric_up_to)
                and not (name == "fairlearn" and size > args.fairlearn_up_to)
            ]
            runs = {name: counted_run(spark, fn, data) for name, fn in chosen}
            # The quick contenders take turns, so that a change in the machine's load
            # falls on all of them alike; the slow ones are timed once, above.
            best = {name: seconds for name, (_, _, seconds) in runs.items()}
            for _ in range(args.repeat):
                for name, fn in chosen:
                    if name in SLOW:
                        continue
                    start = time.perf_counter()
                    fn(data)
                    best[name] = min(best[name], time.perf_counter() - start)
            mine = runs["group_metrics"][0]
            for name, (result, jobs, _) in runs.items():
                print(
                    f"{rows:>10} {groups:>6} {name:>17} {jobs:>5} {best[name]:>8.3f} "
                    f"{best[name] / best['group_metrics']:>7.2f} {largest_difference(mine, result):>9.1e}",
                    flush=True,
                )
            data.unpersist()
    spark.stop()


if __name__ == "__main__":
    main()
