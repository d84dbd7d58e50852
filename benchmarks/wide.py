"""Wide tables: what each feature costs in `dataset_drift`, the profile and the builder's build.

One process, one session; for each width two cached periods of ROWS rows each, a
third of the features doubles (5% nulls, a shift in the new period), a third
integers of up to a few thousand values, a third short texts of 7 categories,
and an integer target. Each width is measured side by side:

- `emberkit.drift.dataset_drift` over every feature (continuous doubles and
  integers, categorical texts);
- collect + NumPy/SciPy: both periods to the driver with Arrow, then the same
  outputs as the drift benchmark computes them (exact deciles, shares, PSI, KS);
- the builder: `SimpleSparkDatasetBuilder.from_spark_dataframe` (which guesses
  the roles from the data) and its `build()` (random split, checksums);
- `generate_data_profile` on the built dataset;
- collect + pandas for the profile: the table to the driver, then missing
  counts, extremes of continuous features and distinct counts of the others;
- the integrity checks on the built dataset, each apart: duplicate rows over
  every feature, an ordering check and missing values of one feature (their
  record keys name every other feature, so each reported row carries the whole
  width).

The per-feature slope is (seconds at a width - seconds at the narrowest) /
(features added), in milliseconds: the fixed cost a feature adds, whatever the
rows. Jobs are counted per call. At the end a table in Markdown sums it up, with
the ratio collect / emberkit at each width.

The steps run separately with --steps (drift, build, profile, integrity; the
profile and the integrity checks need the build, which then runs untimed):
the drift at 5,000 features can take long.

Usage: PYTHONPATH=build/dev python benchmarks/wide.py [--features 60,420,1000,5000]
           [--rows 10000] [--tall 420x100000] [--skip-drift-above 5000]
           [--skip-duplicates-above 5000] [--repeat 1]
           [--steps drift,build,profile,integrity] [--cores 8] [--driver-memory 8g]
           [--source generated|parquet]
Prints seconds, slopes and job counts; asserts nothing.
"""

from __future__ import annotations

import argparse
import importlib.util
import os
import resource
import sys
import tempfile
import time
from pathlib import Path

# benchmarks/profile.py would shadow the standard library's profile module (which
# PySpark imports through cProfile) while this directory leads sys.path.
HERE = Path(__file__).resolve().parent
sys.path[:] = [p for p in sys.path if Path(p or ".").resolve() != HERE]
os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
os.environ.setdefault("SPARK_LOCAL_IP", "127.0.0.1")
sys.path.insert(0, str(HERE.parent / "tests"))

from pyspark.sql import SparkSession  # noqa: E402
from sparkjobs import count_jobs  # noqa: E402


def drift_benchmark():
    """benchmarks/drift.py as a module: the session and the collect + NumPy/SciPy side are its own."""
    spec = importlib.util.spec_from_file_location("drift_benchmark", HERE / "drift.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


# --------------------------------------------------------------------- data


def quoted(name: str) -> str:
    return "`" + name.replace("`", "``") + "`"


def kind_of(i: int) -> str:
    return ("d", "i", "s")[i % 3]


def feature_names(features: int) -> list[str]:
    return [f"{kind_of(i)}{i}" for i in range(features)]


def period(spark: SparkSession, features: int, rows: int, seed: int, shift: float, parquet_dir: str | None = None):
    """One period as SQL text in one call (Column objects would cost a round trip each);
    with `parquet_dir`, written there as Parquet and read back, as a user's table is."""
    columns = []
    for i, name in enumerate(feature_names(features)):
        s = seed * 100_003 + i
        if kind_of(i) == "d":
            columns.append(f"CASE WHEN rand({s}) >= 0.05 THEN randn({s + 7}) + {shift} END AS {quoted(name)}")
        elif kind_of(i) == "i":
            columns.append(f"CAST(rand({s}) * {3 + i % 5000} AS INT) AS {quoted(name)}")
        else:
            columns.append(f"concat('v', CAST(CAST(rand({s}) * 7 AS INT) AS STRING)) AS {quoted(name)}")
    columns.append(f"CAST(rand({seed}) * 2 AS INT) AS y")
    frame = spark.range(rows).selectExpr(*columns)
    if parquet_dir:
        path = os.path.join(parquet_dir, f"period_{features}x{rows}_{seed}.parquet")
        frame.write.mode("overwrite").parquet(path)
        frame = spark.read.parquet(path)
    frame = frame.cache()
    frame.count()
    return frame


# ------------------------------------------------------------------- contenders


def run_drift(expected, new, names, categorical, bins):
    from emberkit.drift import dataset_drift

    return dataset_drift(expected, new, features=names, categorical=categorical, bins=bins)


def run_builder(frame):
    from emberkit.datasets.builders.simple_dataset_builder import SimpleSparkDatasetBuilder

    builder = SimpleSparkDatasetBuilder.from_spark_dataframe(frame, target_feature="y")
    return builder, builder.build()


def collect_profile(frame, continuous):
    """The profile's figures from the collected table with pandas."""
    table = frame.toPandas()
    figures = {}
    for name in table.columns:
        values = table[name]
        missing = int(values.isna().sum())
        if name in continuous:
            figures[name] = (missing, values.min(), values.max())
        else:
            figures[name] = (missing, values.nunique(dropna=True))
    return figures


# ------------------------------------------------------------------- measuring


def measured(spark, fn, repeat=1):
    """(result, jobs of the first run, best seconds)."""
    best, result, jobs = float("inf"), None, None
    for run in range(repeat):
        with count_jobs(spark) as counted:
            start = time.perf_counter()
            result = fn()
            best = min(best, time.perf_counter() - start)
        if run == 0:
            jobs = counted.count
    return result, jobs, best


def slope_ms(figures, key, features, narrowest):
    if features == narrowest or key not in figures[features] or key not in figures[narrowest]:
        return None
    return (figures[features][key][0] - figures[narrowest][key][0]) / (features - narrowest) * 1000


def row_text(cells):
    return "| " + " | ".join(cells) + " |"


def integrity_checks(dataset, names):
    """The three checks by label; each reads its offending rows to the end. Half the
    rows break the ordering and 5% miss the first feature: the reported rows carry a
    key of every other feature, so these two grow with the output as well."""
    return {
        "duplicates": dataset.check_duplicate_row_violations,
        "ordering": lambda: dataset.check_column_ordering_violations(names[0], names[3]),
        "missing": lambda: dataset.check_missing_ids(names[0]),
    }


def read_all(rows):
    for _ in rows:
        pass


def measure_width(spark, drift, features, rows, args):
    """Figures of one width: {contender: (seconds, jobs)}."""
    names = feature_names(features)
    categorical = [n for n in names if n.startswith("s")]
    expected = period(spark, features, rows, seed=1, shift=0.0, parquet_dir=args.parquet_dir)
    new = None
    if "drift" in args.steps:
        new = period(spark, features, rows, seed=2, shift=0.1, parquet_dir=args.parquet_dir)
    print(f"\n== {features:,} features x {rows:,} rows per period (load {os.getloadavg()[0]:.1f})")
    figures = {}

    def show(key, label, seconds, jobs):
        figures[key] = (seconds, jobs)
        print(f"  {label:32s} {seconds:8.2f} s  jobs {jobs}")

    if "drift" in args.steps and features <= args.skip_drift_above:
        # A first, untimed call warms the session, as the drift benchmark does.
        run_drift(expected, new, names[:3], [n for n in categorical if n in names[:3]], args.bins)
        _, jobs, seconds = measured(spark, lambda: run_drift(expected, new, names, categorical, args.bins), args.repeat)
        show("drift", "emberkit dataset_drift", seconds, jobs)
        _, jobs, seconds = measured(
            spark, lambda: drift.run_collect(expected, new, names, set(categorical)), args.repeat
        )
        show("drift_collect", "collect + NumPy/SciPy (drift)", seconds, jobs)

    if args.steps & {"build", "profile", "integrity"}:
        (builder, dataset), jobs, seconds = measured(spark, lambda: run_builder(expected), 1)
        if "build" in args.steps:
            show("builder", "builder: guess roles + build", seconds, jobs)
    if "profile" in args.steps:
        _, jobs, seconds = measured(spark, dataset.generate_data_profile, args.repeat)
        show("profile", "emberkit generate_data_profile", seconds, jobs)
        continuous = set(dataset.continuous_features)
        _, jobs, seconds = measured(spark, lambda: collect_profile(dataset._all_data, continuous), args.repeat)
        show("profile_collect", "collect + pandas (profile)", seconds, jobs)
    if "integrity" in args.steps:
        for label, check in integrity_checks(dataset, names).items():
            if label == "duplicates" and features > args.skip_duplicates_above:
                print(f"  integrity: duplicates skipped above {args.skip_duplicates_above:,} features")
                continue
            _, jobs, seconds = measured(spark, lambda check=check: read_all(check()), args.repeat)
            show(label, f"integrity: {label}", seconds, jobs)
    expected.unpersist()
    if new is not None:
        new.unpersist()
    return figures


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--features", default="60,420,1000,5000")
    parser.add_argument("--rows", type=int, default=10_000, help="rows per period")
    parser.add_argument("--tall", default="420x100000", help="one more width x rows, or '' for none")
    parser.add_argument("--skip-drift-above", type=int, default=5000, help="widest table the drift runs on")
    parser.add_argument(
        "--skip-duplicates-above",
        type=int,
        default=5000,
        help="widest table the duplicate check runs on",
    )
    parser.add_argument("--bins", type=int, default=10)
    parser.add_argument("--repeat", type=int, default=1)
    parser.add_argument("--steps", default="drift,build,profile,integrity", help="the calls to measure")
    parser.add_argument("--cores", type=int, default=8)
    parser.add_argument("--driver-memory", default="8g")
    parser.add_argument(
        "--source",
        choices=("generated", "parquet"),
        default="generated",
        help="periods cached as generated (a plan of one expression per column), or written to Parquet and read "
        "back (a plain scan, as a user's files give): Spark analyses every operation over the plan beneath it",
    )
    args = parser.parse_args()
    args.steps = set(args.steps.split(","))
    unknown = args.steps - {"drift", "build", "profile", "integrity"}
    if unknown:
        parser.error(f"unknown steps: {', '.join(sorted(unknown))}")
    sys.stdout.reconfigure(line_buffering=True)

    drift = drift_benchmark()
    spark = drift.start_spark(args.cores, args.driver_memory)
    scratch = tempfile.TemporaryDirectory(prefix="wide-") if args.source == "parquet" else None
    args.parquet_dir = scratch.name if scratch else None
    heap = spark.sparkContext._jvm.java.lang.Runtime.getRuntime().maxMemory() / 2**30
    print(f"local[{args.cores}], driver memory {args.driver_memory} (JVM max heap {heap:.1f} GiB)")
    print(f"periods {args.source}")
    widths = sorted(int(x) for x in args.features.split(","))
    print("\nwarm-up (not counted): Python workers, Arrow and code generation")
    measure_width(spark, drift, 6, 1000, args)
    figures = {width: measure_width(spark, drift, width, args.rows, args) for width in widths}
    tall = None
    if args.tall:
        width, rows = (int(x) for x in args.tall.split("x"))
        tall = (width, rows, measure_width(spark, drift, width, rows, args))

    labels = {
        "drift": "dataset_drift",
        "drift_collect": "collect + NumPy/SciPy (drift)",
        "builder": "builder (guess + build)",
        "profile": "generate_data_profile",
        "profile_collect": "collect + pandas (profile)",
        "duplicates": "integrity: duplicates",
        "ordering": "integrity: ordering (keys)",
        "missing": "integrity: missing (keys)",
    }
    ratios = {"drift": "drift_collect", "profile": "profile_collect"}
    narrowest = widths[0]
    print(f"\nSeconds (jobs) at {args.rows:,} rows per period; slope in ms per feature from {narrowest} features:\n")
    header = ["call"] + [f"{w:,} features" for w in widths] + [f"slope {narrowest}-{w:,}" for w in widths[1:]]
    print(row_text(header))
    print(row_text(["---"] * len(header)))
    for key, label in labels.items():
        cells = [label]
        for w in widths:
            cells.append(f"{figures[w][key][0]:.2f} s ({figures[w][key][1]})" if key in figures[w] else "-")
        for w in widths[1:]:
            slope = slope_ms(figures, key, w, narrowest)
            cells.append("-" if slope is None else f"{slope:.1f} ms")
        print(row_text(cells))
    for key, collect in ratios.items():
        cells = [f"{figures[w][collect][0] / figures[w][key][0]:.2f}x" if key in figures[w] else "-" for w in widths]
        if any(cell != "-" for cell in cells):
            print(row_text([f"collect / {labels[key]}"] + cells + [""] * (len(widths) - 1)))
    if tall:
        width, rows, tall_figures = tall
        print(f"\n{width:,} features x {rows:,} rows per period:")
        for key, label in labels.items():
            if key in tall_figures:
                print(f"  {label:32s} {tall_figures[key][0]:8.2f} s  jobs {tall_figures[key][1]}")
        if "drift" in tall_figures:
            ratio = tall_figures["drift_collect"][0] / tall_figures["drift"][0]
            print(f"  collect / dataset_drift: {ratio:.2f}x")
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 2**20
    print(f"\ndriver Python peak RSS {peak:.2f} GiB; load average {' '.join(f'{x:.1f}' for x in os.getloadavg())}")
    spark.stop()
    if scratch:
        scratch.cleanup()


if __name__ == "__main__":
    main()
