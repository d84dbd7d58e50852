"""The user's tables: reading the two periods, the roles of their columns, the
checks that turn bad input into one clear line, and the dataset built from them."""

from __future__ import annotations

import argparse
import datetime
import decimal
import os
import re
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Dict, List, Optional, Sequence, Tuple

from .errors import JobError, one_line, quoted

FORMATS = ("parquet", "csv", "orc", "json")
EXTENSIONS = {
    ".parquet": "parquet",
    ".pq": "parquet",
    ".csv": "csv",
    ".orc": "orc",
    ".json": "json",
    ".jsonl": "json",
    ".ndjson": "json",
}
# Text formats are often compressed; Spark reads these suffixes itself.
COMPRESSIONS = {".gz", ".bz2", ".zst", ".lz4", ".snappy", ".deflate"}
# A Spark table name: one to three parts, each a plain identifier or a backticked name.
TABLE_NAME = re.compile(r"^(?:[A-Za-z_]\w*|`(?:[^`]|``)+`)(?:\.(?:[A-Za-z_]\w*|`(?:[^`]|``)+`)){0,2}$")
SAMPLE_SEED = 20130101


@dataclass
class Period:
    """One period of the user's data, with the words that name it in messages."""

    frame: Any
    label: str  # short, for plots: a file name, a table name, or the split values
    where: str  # for messages: "the expected period (last_q.parquet)"


@dataclass
class Roles:
    target: str
    features: List[str]
    categorical: Optional[List[str]]
    ids: List[str]
    dates: List[str]
    columns: List[str]  # the dataset's columns, in the expected period's order
    # column -> the option that named it, for messages
    named: Dict[str, str] = field(default_factory=dict)
    # column -> the numeric type both periods were cast to
    widened: Dict[str, str] = field(default_factory=dict)


@dataclass
class FairnessInput:
    protected: str
    privileged: List[Any]
    unprivileged: List[Any]
    label: str
    positive_label: Any  # the positive outcome as a value of the label column
    prediction: Optional[str] = None
    positive_prediction: Any = None  # the positive outcome as a value of the prediction column
    model: Any = None
    model_file: Optional[str] = None
    model_features: List[str] = field(default_factory=list)


# ------------------------------------------------------------------ reading


def read_source(spark: Any, text: str, option: str, fmt: Optional[str]) -> Tuple[Any, str]:
    """The DataFrame of a file, directory or Spark table named on the command line, and a short label."""
    if "://" in text and not text.startswith("file:"):
        # A remote file system: Spark alone can tell whether it exists.
        fmt = fmt or format_of(text)
        if fmt is None:
            raise JobError(f"{option} {text}: cannot tell the format from the name; give --format {'|'.join(FORMATS)}")
        return read_files(spark, text, fmt, option), text.rstrip("/").rsplit("/", 1)[-1]
    path = Path(text.removeprefix("file:")).expanduser()
    if path.exists():
        if not os.access(path, os.R_OK):
            raise JobError(f"{option} {text}: permission denied")
        fmt = fmt or guess_format(path)
        if fmt is None:
            raise JobError(
                f"{option} {text}: cannot tell the format from the file names; give --format {'|'.join(FORMATS)}"
            )
        return read_files(spark, str(path.absolute()), fmt, option), path.name
    if TABLE_NAME.match(text) and table_exists(spark, text):
        if fmt is not None:
            raise JobError(f"{option} {text} is a Spark table; --format applies to files only")
        return spark.table(text), text
    raise JobError(f"{option} {text}: no such file, directory or Spark table")


def preflight(args: argparse.Namespace) -> None:
    """What can be checked before Spark starts (which takes seconds and writes its own
    lines to stderr): local paths, their formats, and the model file."""
    sources = [("--data", args.data)] if args.data is not None else [("--expected", args.expected), ("--new", args.new)]
    for option, text in sources:
        if "://" in text and not text.startswith("file:"):
            continue
        path = Path(text.removeprefix("file:")).expanduser()
        if path.exists():
            if not os.access(path, os.R_OK):
                raise JobError(f"{option} {text}: permission denied")
            if args.format is None and guess_format(path) is None:
                raise JobError(
                    f"{option} {text}: cannot tell the format from the file names; give --format {'|'.join(FORMATS)}"
                )
        elif not TABLE_NAME.match(text):
            raise JobError(f"{option} {text}: no such file, directory or Spark table")
    if args.model:
        args.loaded_model = load_model(args.model, args.features)


def format_of(name: str) -> Optional[str]:
    suffixes = [s.lower() for s in Path(name.rstrip("/")).suffixes]
    while suffixes and suffixes[-1] in COMPRESSIONS:
        suffixes.pop()
    return EXTENSIONS.get(suffixes[-1]) if suffixes else None


def guess_format(path: Path) -> Optional[str]:
    """The format of a file from its name; of a directory from the names of the data files in it."""
    if not path.is_dir():
        return format_of(path.name)
    found = set()
    for _folder, subfolders, files in os.walk(path):
        # Spark's own bookkeeping (_SUCCESS, .crc files, _temporary) says nothing about the format.
        subfolders[:] = [d for d in subfolders if not d.startswith(("_", "."))]
        found.update(format_of(f) for f in files if not f.startswith(("_", ".")))
    found.discard(None)
    return found.pop() if len(found) == 1 else None


def table_exists(spark: Any, name: str) -> bool:
    try:
        return bool(spark.catalog.tableExists(name))
    except Exception:  # a name the catalog cannot parse is no table
        return False


def read_files(spark: Any, path: str, fmt: str, option: str) -> Any:
    reader = spark.read.format(fmt)
    if fmt == "csv":
        reader = reader.option("header", "true").option("inferSchema", "true")
    if fmt in ("csv", "json"):
        # A malformed row stops the run instead of turning silently into nulls.
        reader = reader.option("mode", "FAILFAST")
    try:
        frame = reader.load(path)
    except Exception as error:
        raise JobError(f"{option} {path}: cannot read it as {fmt}: {one_line(error)}") from None
    if not frame.columns:
        raise JobError(f"{option} {path}: no columns found when read as {fmt}")
    return frame


def load_periods(spark: Any, args: argparse.Namespace) -> Tuple[Period, Period]:
    """The expected and new periods, each sampled when asked, neither read yet beyond its schema."""
    if args.data is not None:
        table, label = read_source(spark, args.data, "--data", args.format)
        split = args.split_by
        if split not in table.columns:
            raise JobError(f"column {split!r} (named in --split-by) is not in --data {args.data}")
        data_type = table.schema[split].dataType
        expected_values = typed_values(args.expected_values, data_type, "--expected-values", split)
        new_values = typed_values(args.new_values, data_type, "--new-values", split)
        table = sampled(table, args.sample)
        # The column that decides the period is no feature of either.
        expected = table.where(quoted(split).isin(literals(expected_values))).drop(split)
        new = table.where(quoted(split).isin(literals(new_values))).drop(split)
        expected_label = f"{split} = {', '.join(args.expected_values)}"
        new_label = f"{split} = {', '.join(args.new_values)}"
        return (
            Period(expected, expected_label, f"the expected period ({label}, {expected_label})"),
            Period(new, new_label, f"the new period ({label}, {new_label})"),
        )
    expected, expected_label = read_source(spark, args.expected, "--expected", args.format)
    new, new_label = read_source(spark, args.new, "--new", args.format)
    if expected_label == new_label:
        expected_label, new_label = args.expected, args.new
    return (
        Period(sampled(expected, args.sample), expected_label, f"the expected period ({args.expected})"),
        Period(sampled(new, args.sample), new_label, f"the new period ({args.new})"),
    )


def sampled(frame: Any, fraction: float) -> Any:
    return frame if fraction >= 1.0 else frame.sample(withReplacement=False, fraction=fraction, seed=SAMPLE_SEED)


def literals(values: Sequence[Any]) -> List[Any]:
    from pyspark.sql import functions as F

    return [F.lit(v) for v in values]


# --------------------------------------------------------------------- values


def typed_values(texts: Sequence[str], data_type: Any, option: str, column: str) -> List[Any]:
    return [typed_value(text, data_type, option, column) for text in texts]


def typed_value(text: str, data_type: Any, option: str, column: str) -> Any:
    """A value from the command line as a value of the column's type, to compare as a typed literal."""
    from pyspark.sql import types as T

    kinds: List[Tuple[type, str, Any]] = [
        (T.StringType, "text", str),
        (T.BooleanType, "true or false", boolean),
        (T.IntegralType, "a whole number", int),
        (T.FractionalType, "a number", float),
        (T.DateType, "a date (YYYY-MM-DD)", datetime.date.fromisoformat),
        (T.TimestampType, "a date and time (YYYY-MM-DD HH:MM:SS)", datetime.datetime.fromisoformat),
        (T.TimestampNTZType, "a date and time (YYYY-MM-DD HH:MM:SS)", datetime.datetime.fromisoformat),
    ]
    if isinstance(data_type, T.DecimalType):
        kinds.insert(0, (T.DecimalType, "a decimal number", decimal.Decimal))
    for kind, wanted, convert in kinds:
        if isinstance(data_type, kind):
            try:
                return convert(text)
            except (ValueError, ArithmeticError):
                raise JobError(
                    f"{option} value {text!r} is not {wanted}, as column {column!r} ({data_type.simpleString()}) needs"
                ) from None
    raise JobError(f"column {column!r} ({data_type.simpleString()}) named in {option} cannot be compared with a value")


def boolean(text: str) -> bool:
    lowered = text.strip().lower()
    if lowered in ("true", "1", "yes"):
        return True
    if lowered in ("false", "0", "no"):
        return False
    raise ValueError(text)


# ---------------------------------------------------------------------- roles


def resolve_roles(args: argparse.Namespace, expected: Period, new: Period) -> Roles:
    """The dataset's columns and their roles; every named column checked against both periods."""
    named: Dict[str, str] = {}

    def name(columns: Sequence[str], option: str) -> List[str]:
        for column in columns:
            named.setdefault(column, option)
        return list(columns)

    ids = name(args.ids, "--ids") + [c for c in name([args.id] if args.id else [], "--id") if c not in args.ids]
    dates = name(args.dates, "--dates")
    order = name(args.order or [], "--order")
    unique = name(args.unique or [], "--unique")
    for option, column in [
        ("--protected", args.protected),
        ("--label", args.label),
        ("--prediction", args.prediction),
        ("--target", args.target),
    ]:
        if column:
            name([column], option)
    categorical = name(args.categorical, "--categorical") if args.categorical else None
    chosen = name(args.features, "--features") if args.features else None
    check_named(named, expected, new)

    roles_taken = set(ids) | set(dates) | ({args.prediction} if args.prediction else set())
    target = args.target or args.label
    if target is None:
        candidates = [c for c in expected.frame.columns if c not in roles_taken]
        if not candidates:
            raise JobError("every column has another role; name the target with --target")
        target = candidates[-1]
        named[target] = "--target (default: the last column)"
    for column, option in [(c, "--ids") for c in ids] + [(c, "--dates") for c in dates]:
        if column == target:
            raise JobError(f"column {column!r} is the target and cannot also be named in {option}")
    overlap = set(ids) & set(dates)
    if overlap:
        raise JobError(f"column {sorted(overlap)[0]!r} is named in both --ids and --dates")

    if chosen is None:
        features = [c for c in expected.frame.columns if c not in roles_taken | {target}]
        check_same_columns(expected, new)
    else:
        # Columns the integrity checks compare must be features of the dataset.
        wanted = set(chosen) | set(order) | set(unique)
        features = [c for c in expected.frame.columns if c in wanted and c not in set(ids) | set(dates) | {target}]
    keep = set(features) | set(ids) | set(dates) | {target}
    columns = [c for c in expected.frame.columns if c in keep]
    widened = check_types(columns + [c for c in named if c not in keep], expected, new)
    if categorical is not None:
        # Text, boolean, date and time columns can only be categorical, as the guess would have it.
        categorical = list(dict.fromkeys(categorical + [c for c in features if not numeric(expected.frame, c)]))
        categorical = [c for c in categorical if c in features or c == target]
    return Roles(target, features, categorical, ids, dates, columns, named, widened)


def check_named(named: Dict[str, str], expected: Period, new: Period) -> None:
    for column, option in named.items():
        missing = [p.where for p in (expected, new) if column not in p.frame.columns]
        if len(missing) == 2:
            raise JobError(f"column {column!r} (named in {option}) is in neither period")
        if missing:
            raise JobError(f"column {column!r} (named in {option}) is not in {missing[0]}")


def check_same_columns(expected: Period, new: Period) -> None:
    for first, second in ((expected, new), (new, expected)):
        extra = [c for c in first.frame.columns if c not in second.frame.columns]
        if extra:
            raise JobError(
                f"column {extra[0]!r} of {first.where} is not in {second.where};"
                " choose the columns to compare with --features"
            )
    duplicated = {c for c in expected.frame.columns if expected.frame.columns.count(c) > 1}
    if duplicated:
        raise JobError(f"column {sorted(duplicated)[0]!r} appears twice in {expected.where}")


def check_types(columns: Sequence[str], expected: Period, new: Period) -> Dict[str, str]:
    """Fails on a column whose type differs between the periods, except numbers of
    two numeric types: those are widened to one (files of two formats, or CSV
    read twice, type the same integers as int and bigint). Returns what was widened."""
    from pyspark.sql import types as T

    widened = {}
    for column in columns:
        expected_type = expected.frame.schema[column].dataType
        new_type = new.frame.schema[column].dataType
        if expected_type != new_type:
            common = common_numeric_type(expected_type, new_type)
            if common is None:
                raise JobError(
                    f"column {column!r} is {expected_type.simpleString()} in {expected.where}"
                    f" but {new_type.simpleString()} in {new.where}; give both periods the same type"
                )
            for period in (expected, new):
                period.frame = period.frame.withColumn(column, quoted(column).cast(common))
            widened[column] = common.simpleString()
        if isinstance(expected_type, (T.ArrayType, T.MapType, T.StructType, T.BinaryType)):
            raise JobError(
                f"column {column!r} holds {expected_type.simpleString()} values, which the report cannot compare;"
                " leave it out with --features"
            )
    return widened


def common_numeric_type(first: Any, second: Any) -> Any:
    """The type both numeric types fit in: bigint for two integer types, else double; None otherwise."""
    from pyspark.sql import types as T

    if not (isinstance(first, T.NumericType) and isinstance(second, T.NumericType)):
        return None
    if isinstance(first, T.IntegralType) and isinstance(second, T.IntegralType):
        return T.LongType()
    return T.DoubleType()


def numeric(frame: Any, column: str) -> bool:
    from pyspark.sql import types as T

    return isinstance(frame.schema[column].dataType, T.NumericType)


# ---------------------------------------------------------------- row checks


def check_not_empty(expected: Period, new: Period) -> None:
    """Before anything is compared: a period without rows has no types to compare either
    (a CSV file with a header only reads as text columns)."""
    for period in (expected, new):
        if period.frame.isEmpty():
            raise JobError(f"{period.where} has no rows")


def check_rows(expected: Period, new: Period, target: str, target_named_by: str) -> Tuple[int, int]:
    """Row counts of both periods (one job each, which also fills their cache); a
    target with one value only is an error."""
    from pyspark.sql import functions as F
    from pyspark.sql import types as T

    counts = []
    extremes = []
    for period in (expected, new):
        column = quoted(target)
        if isinstance(period.frame.schema[target].dataType, T.FractionalType):
            column = F.when(~F.isnan(column), column)
        row = period.frame.agg(F.count(F.lit(1)), F.min(column), F.max(column)).first()
        if row[0] == 0:
            raise JobError(f"{period.where} has no rows")
        counts.append(int(row[0]))
        extremes += [v for v in (row[1], row[2]) if v is not None]
    if len(set(extremes)) <= 1:
        which = f"one value only ({extremes[0]!r})" if extremes else "no values"
        raise JobError(f"target {target!r} ({target_named_by}) has {which} in both periods; choose another --target")
    return counts[0], counts[1]


def check_groups(fairness: FairnessInput, new: Period) -> Dict[str, int]:
    """Rows per protected value in the new period (one job); a value that never occurs is an error."""
    values = fairness.privileged + fairness.unprivileged
    column = quoted(fairness.protected)
    rows = new.frame.where(column.isin(literals(values))).groupBy(column.alias("value")).count().collect()
    counts = {row["value"]: int(row["count"]) for row in rows}
    for option, group in (("--privileged", fairness.privileged), ("--unprivileged", fairness.unprivileged)):
        for value in group:
            if value not in counts:
                raise JobError(f"{option} value {value!r} never occurs in column {fairness.protected!r} of {new.where}")
    return {str(v): counts[v] for v in values}


# ------------------------------------------------------------------- fairness


def fairness_input(args: argparse.Namespace, roles: Roles, new: Period) -> Optional[FairnessInput]:
    if not args.protected:
        return None
    schema = new.frame.schema
    protected_type = schema[args.protected].dataType
    label = args.label or roles.target
    fairness = FairnessInput(
        protected=args.protected,
        privileged=typed_values(args.privileged, protected_type, "--privileged", args.protected),
        unprivileged=typed_values(args.unprivileged, protected_type, "--unprivileged", args.protected),
        label=label,
        positive_label=typed_value(args.positive, schema[label].dataType, "--positive", label),
    )
    shared = set(fairness.privileged) & set(fairness.unprivileged)
    if shared:
        raise JobError(f"value {sorted(map(str, shared))[0]!r} is named in both --privileged and --unprivileged")
    if args.prediction:
        fairness.prediction = args.prediction
        prediction_type = schema[args.prediction].dataType
        fairness.positive_prediction = typed_value(args.positive, prediction_type, "--positive", args.prediction)
    else:
        loaded = getattr(args, "loaded_model", None) or load_model(args.model, args.features)
        fairness.model, fairness.model_features = loaded
        fairness.model_file = args.model
        missing = [c for c in fairness.model_features if c not in new.frame.columns]
        if missing:
            raise JobError(f"column {missing[0]!r} (a feature of --model {args.model}) is not in {new.where}")
        if not numeric(new.frame, label):
            raise JobError(
                f"--model predictions are numbers and cannot be compared with the text label {label!r}; "
                "store them in a column and give --prediction"
            )
        fairness.positive_prediction = fairness.positive_label
    return fairness


def load_model(path: str, features: Optional[Sequence[str]]) -> Tuple[Any, List[str]]:
    """The pickled estimator in `path` and the columns it predicts from.

    Unpickling runs code from the file: the help says so, and the file must be trusted.
    """
    if not Path(path).is_file():
        raise JobError(f"--model {path}: no such file")
    try:
        import joblib

        model = joblib.load(path)
    except Exception as error:
        raise JobError(f"--model {path}: cannot load a pickled model: {one_line(error)}") from None
    reason = unfitted_reason(model)
    if reason:
        raise JobError(f"--model {path}: not a fitted scikit-learn estimator ({reason})")
    classes = getattr(model, "classes_", None)
    if classes is not None and not all(isinstance(c, (int, float)) or hasattr(c, "dtype") for c in list(classes)):
        raise JobError(f"--model {path} predicts text classes; the report runs models that predict numbers")
    names = getattr(model, "feature_names_in_", None)
    if names is not None:
        return model, [str(n) for n in names]
    if not features:
        raise JobError(
            f"--model {path} does not record its feature names (it was fitted without a DataFrame);"
            " give them in its order with --features"
        )
    return model, list(features)


def unfitted_reason(model: Any) -> Optional[str]:
    from sklearn.exceptions import NotFittedError
    from sklearn.utils.validation import check_is_fitted

    if not callable(getattr(model, "predict", None)):
        return f"a {type(model).__name__} has no predict method"
    try:
        check_is_fitted(model)
    except NotFittedError:
        return f"the {type(model).__name__} was never fitted"
    except TypeError as error:
        return one_line(error)
    return None


# -------------------------------------------------------------------- dataset


def build_dataset(expected: Period, new: Period, roles: Roles, date_format: str) -> Any:
    from emberkit.datasets.builders import SimpleSparkDatasetBuilder
    from emberkit.datasets.builders.simple_dataset_builder import DatasetError

    # The periods are stacked by column position: give both the same order.
    columns = [quoted(c) for c in roles.columns]
    try:
        builder = SimpleSparkDatasetBuilder.from_split_spark_dataframes(
            training=expected.frame.select(columns),
            testing=new.frame.select(columns),
            target_feature=roles.target,
            cat_features=list(roles.categorical) if roles.categorical is not None else None,
            id_features=list(roles.ids),
            date_features=list(roles.dates),
            convert_date_cols=bool(roles.dates),
            datetime_format=date_format or "",
            dataset_name=f"{expected.label} vs {new.label}",
        )
        return builder.build()
    except (DatasetError, ValueError) as error:
        raise JobError(f"the periods do not make a dataset: {one_line(error)}") from None
