"""The user's tables: reading the two periods, the roles of their columns, the
checks that turn bad input into one clear line, and the dataset built from them."""

from __future__ import annotations

import contextlib
import datetime
import decimal
import os
import re
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Dict, Iterator, List, Optional, Sequence, Tuple

from .columns import quoted
from .errors import JobError, one_line, spark_cause
from .options import Options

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
    source: Source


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


# ------------------------------------------------------------------ reading


@dataclass(frozen=True)
class Source:
    """A table named on the command line, located before Spark starts."""

    option: str  # --expected, --new or --data
    text: str  # as given
    path: Optional[str]  # the files to read; None for a Spark table
    format: Optional[str]

    @property
    def label(self) -> str:
        return self.text.rstrip("/").rsplit("/", 1)[-1] if self.path is not None else self.text


def locate(text: str, option: str, fmt: Optional[str]) -> Source:
    """Where a table named on the command line is, and its format: checked before Spark
    starts (which takes seconds), except what only Spark can tell (remote files, tables)."""
    if "://" in text and not text.startswith("file:"):
        fmt = fmt or format_of(text)
        if fmt is None:
            raise JobError(f"{option} {text}: cannot tell the format from the name; give --format {'|'.join(FORMATS)}")
        return Source(option, text, text, fmt)
    path = Path(text.removeprefix("file:")).expanduser()
    if path.exists():
        if not os.access(path, os.R_OK):
            raise JobError(f"{option} {text}: permission denied")
        fmt = fmt or guess_format(path)
        if fmt is None:
            raise JobError(
                f"{option} {text}: cannot tell the format from the file names; give --format {'|'.join(FORMATS)}"
            )
        return Source(option, text, str(path.absolute()), fmt)
    if not TABLE_NAME.match(text):
        raise JobError(f"{option} {text}: no such file, directory or Spark table")
    if fmt is not None:
        raise JobError(f"{option} {text}: no such file or directory (--format applies to files only)")
    return Source(option, text, None, None)


def read_source(spark: Any, source: Source) -> Any:
    """The DataFrame of a located table; only its schema is read here."""
    if source.path is None:
        if not table_exists(spark, source.text):
            raise JobError(f"{source.option} {source.text}: no such file, directory or Spark table")
        return spark.table(source.text)
    return read_files(spark, source)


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


def read_files(spark: Any, source: Source) -> Any:
    fmt = source.format
    reader = spark.read.format(fmt)
    if fmt == "csv":
        reader = reader.option("header", "true").option("inferSchema", "true")
    if fmt in ("csv", "json"):
        # A malformed row stops the run instead of turning silently into nulls.
        reader = reader.option("mode", "FAILFAST")
    try:
        frame = reader.load(source.path)
    except Exception as error:
        raise JobError(f"{source.option} {source.text}: cannot read it as {fmt}: {spark_cause(error)}") from None
    if not frame.columns:
        raise JobError(f"{source.option} {source.text}: no columns found when read as {fmt}")
    return frame


def locate_sources(options: Options) -> List[Source]:
    if options.data is not None:
        return [locate(options.data, "--data", options.format)]
    return [locate(options.expected, "--expected", options.format), locate(options.new, "--new", options.format)]


def load_periods(spark: Any, options: Options, sources: Sequence[Source]) -> Tuple[Period, Period]:
    """The expected and new periods, each sampled when asked, neither read yet beyond its schema."""
    if options.data is not None:
        (source,) = sources
        table = read_source(spark, source)
        split = options.split_by
        if split not in table.columns:
            raise JobError(f"column {split!r} (named in --split-by) is not in --data {options.data}")
        data_type = table.schema[split].dataType
        expected_values = typed_values(options.expected_values, data_type, "--expected-values", split)
        new_values = typed_values(options.new_values, data_type, "--new-values", split)
        table = sampled(table, options.sample)
        # The column that decides the period is no feature of either.
        expected = table.where(quoted(split).isin(literals(expected_values))).drop(split)
        new = table.where(quoted(split).isin(literals(new_values))).drop(split)
        expected_label = f"{split} = {', '.join(options.expected_values)}"
        new_label = f"{split} = {', '.join(options.new_values)}"
        return (
            Period(expected, expected_label, f"the expected period ({source.label}, {expected_label})", source),
            Period(new, new_label, f"the new period ({source.label}, {new_label})", source),
        )
    expected_source, new_source = sources
    expected, new = read_source(spark, expected_source), read_source(spark, new_source)
    expected_label, new_label = expected_source.label, new_source.label
    if expected_label == new_label:
        expected_label, new_label = expected_source.text, new_source.text
    return (
        Period(sampled(expected, options.sample), expected_label, f"the expected period ({options.expected})",
               expected_source),
        Period(sampled(new, options.sample), new_label, f"the new period ({options.new})", new_source),
    )  # fmt: skip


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


def resolve_roles(options: Options, expected: Period, new: Period) -> Roles:
    """The dataset's columns and their roles; every named column checked against both periods."""
    named: Dict[str, str] = {}

    def name(columns: Sequence[str], option: str) -> List[str]:
        for column in columns:
            named.setdefault(column, option)
        return list(columns)

    ids = name(options.ids, "--ids") + [
        c for c in name([options.id] if options.id else [], "--id") if c not in options.ids
    ]
    dates = name(options.dates, "--dates")
    order = name(options.order, "--order")
    unique = name(options.unique, "--unique")
    for option, column in [
        ("--protected", options.protected),
        ("--label", options.label),
        ("--prediction", options.prediction),
        ("--target", options.target),
    ]:
        if column:
            name([column], option)
    categorical = name(options.categorical, "--categorical") if options.categorical else None
    chosen = name(options.features, "--features") if options.features else None
    check_named(named, expected, new)
    check_order_types(options.order, expected)

    roles_taken = set(ids) | set(dates) | ({options.prediction} if options.prediction else set())
    target = options.target or options.label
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


def check_order_types(order: Sequence[str], expected: Period) -> None:
    """The two columns of --order compare only as two numbers, two dates or times, or two texts;
    anything else would fail late in Spark, on the first row it cannot cast."""
    if not order:
        return
    first, second = order
    kinds = [comparable_kind(expected.frame.schema[c].dataType) for c in order]
    if kinds[0] is None or kinds[0] != kinds[1]:
        types = [expected.frame.schema[c].dataType.simpleString() for c in order]
        raise JobError(
            f"--order {first},{second}: column {first!r} is {types[0]} and {second!r} is {types[1]};"
            " both must be numbers, both dates or times, or both text"
        )


def comparable_kind(data_type: Any) -> Optional[str]:
    from pyspark.sql import types as T

    if isinstance(data_type, T.NumericType):
        return "number"
    if isinstance(data_type, (T.DateType, T.TimestampType, T.TimestampNTZType)):
        return "time"
    if isinstance(data_type, T.StringType):
        return "text"
    return None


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
        with reading(period):
            empty = period.frame.isEmpty()
        if empty:
            raise JobError(f"{period.where} has no rows")


def check_rows(expected: Period, new: Period, roles: Roles, date_format: Optional[str]) -> Tuple[int, int]:
    """Row counts of both periods, in one job each (which also fills their cache): a target
    with one value only is an error, and so are dates held as text that do not read as dates."""
    counts = []
    extremes = []
    for period in (expected, new):
        with reading(period):
            row = period.frame.agg(*row_checks(period, roles, date_format)).first()
        if row[0] == 0:
            raise JobError(f"{period.where} has no rows")
        counts.append(int(row[0]))
        extremes += [v for v in (row[1], row[2]) if v is not None]
        check_dates(period, roles, date_format, list(row)[3:])
    if len(set(extremes)) <= 1:
        target = roles.target
        which = f"one value only ({extremes[0]!r})" if extremes else "no values"
        raise JobError(
            f"target {target!r} ({roles.named[target]}) has {which} in both periods; choose another --target"
        )
    return counts[0], counts[1]


def row_checks(period: Period, roles: Roles, date_format: Optional[str]) -> List[Any]:
    """Rows, the target's extremes, and per date column held as text a value that does not read."""
    from pyspark.sql import functions as F
    from pyspark.sql import types as T

    target = quoted(roles.target)
    if isinstance(period.frame.schema[roles.target].dataType, T.FractionalType):
        target = F.when(~F.isnan(target), target)
    aggregates = [F.count(F.lit(1)), F.min(target), F.max(target)]
    for name in text_dates(period, roles):
        value = quoted(name)
        parsed = F.try_to_timestamp(value, F.lit(date_format)) if date_format else F.try_to_timestamp(value)
        aggregates.append(F.first(F.when(value.isNotNull() & parsed.isNull(), value), ignorenulls=True))
    return aggregates


def text_dates(period: Period, roles: Roles) -> List[str]:
    from pyspark.sql import types as T

    return [c for c in roles.dates if isinstance(period.frame.schema[c].dataType, T.StringType)]


def check_dates(period: Period, roles: Roles, date_format: Optional[str], unreadable: Sequence[Any]) -> None:
    for name, value in zip(text_dates(period, roles), unreadable):
        if value is not None:
            pattern = f"--date-format {date_format!r}" if date_format else "ISO dates (yyyy-MM-dd[ HH:mm:ss])"
            raise JobError(
                f"column {name!r} (named in --dates) holds {value!r} in {period.where}, which does not read as"
                f" {pattern}; give --date-format with a Spark datetime pattern, e.g. dd/MM/yyyy"
            )


@contextlib.contextmanager
def reading(period: Period) -> Iterator[None]:
    """Spark's errors while it reads a period's files, as one line naming the option and the file."""
    try:
        yield
    except JobError:
        raise
    except Exception as error:
        if "DATETIME_PATTERN" in str(error):
            raise JobError(f"--date-format: {spark_cause(error)}") from None
        source = period.source
        raise JobError(f"{source.option} {source.text}: cannot read it: {spark_cause(error)}") from None


# ------------------------------------------------------------------- fairness


@dataclass
class FairnessInput:
    protected: str
    privileged: List[Any]
    unprivileged: List[Any]
    label: str
    positive: Any  # the favourable outcome, a value of the label column
    prediction: Optional[str] = None
    model: Any = None
    model_file: Optional[str] = None
    model_features: List[str] = field(default_factory=list)


def fairness_input(options: Options, roles: Roles, new: Period, model: Any) -> Optional[FairnessInput]:
    """Groups, label and predictions, typed against the new period's columns; `model` is the
    loaded --model with its features, if any."""
    if not options.protected:
        return None
    schema = new.frame.schema
    protected_type = schema[options.protected].dataType
    label = options.label or roles.target
    fairness = FairnessInput(
        protected=options.protected,
        privileged=typed_values(options.privileged, protected_type, "--privileged", options.protected),
        unprivileged=typed_values(options.unprivileged, protected_type, "--unprivileged", options.protected),
        label=label,
        positive=typed_value(options.positive, schema[label].dataType, "--positive", label),
    )
    shared = set(fairness.privileged) & set(fairness.unprivileged)
    if shared:
        raise JobError(f"value {sorted(map(str, shared))[0]!r} is named in both --privileged and --unprivileged")
    if options.prediction:
        fairness.prediction = options.prediction
        if numeric(new.frame, label) != numeric(new.frame, options.prediction):
            raise JobError(
                f"--prediction {options.prediction!r} is {schema[options.prediction].dataType.simpleString()} but the"
                f" label {label!r} is {schema[label].dataType.simpleString()}; both must be numbers or both text"
            )
        typed_value(options.positive, schema[options.prediction].dataType, "--positive", options.prediction)
        return fairness
    fairness.model, fairness.model_features = model
    fairness.model_file = options.model
    missing = [c for c in fairness.model_features if c not in new.frame.columns]
    if missing:
        raise JobError(f"column {missing[0]!r} (a feature of --model {options.model}) is not in {new.where}")
    if predicts_text(fairness.model) != (not numeric(new.frame, label)):
        what = "text classes" if predicts_text(fairness.model) else "numbers"
        raise JobError(
            f"--model {options.model} predicts {what} but the label {label!r} is"
            f" {schema[label].dataType.simpleString()}; give a label of the same kind, or the predictions"
            " stored in a column with --prediction"
        )
    return fairness


def predicts_text(model: Any) -> bool:
    """Whether a fitted model's predictions are text (its classes are), not numbers."""
    import numpy as np

    classes = getattr(model, "classes_", None)
    return classes is not None and np.asarray(classes).dtype.kind not in "biuf"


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


def build_dataset(expected: Period, new: Period, roles: Roles, date_format: Optional[str]) -> Any:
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
