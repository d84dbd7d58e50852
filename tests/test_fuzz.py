"""Every native callable of the package, called with bad arguments.

The calls run in a child process (this file run as a script), so that a crash or a
hang fails the test instead of taking the test run down. A call may return or raise
any Python exception, but never a SystemError (how a C++ exception or a broken
internal state surfaces) and never a message that carries C++ text.

The first test needs no JVM: PySpark builds its column expressions in Python when
it runs in Connect mode, and frame-like objects hand back schemas and rows that no
Spark query would give. The second starts a local Spark session in the child and
sends real frames with awkward contents through every Spark calculation.
"""

from __future__ import annotations

import decimal
import faulthandler
import importlib
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

# What C++ (the standard library, pybind11) says when one of its exceptions escapes.
CPP_TEXTS = (
    "std::",
    "vector::",
    "_M_range_check",
    "bad_alloc",
    "Unable to cast",
    "pybind11",
    "C++",
    "basic_string",
    "out_of_range",
)
# A call that runs longer than this is reported as a hang (the child stops with a traceback).
HANG_SECONDS = 60
MODULES = [
    "emberkit",
    "emberkit.calculation_handlers",
    "emberkit.utils",
    "emberkit.model",
    "emberkit.metrics",
    "emberkit.datasets",
    "emberkit.datasets.base_spark_dataset",
    "emberkit.datasets.simple_spark_dataset",
    "emberkit.datasets.bias_spark_dataset",
    "emberkit.datasets.builders",
    "emberkit.datasets.builders.simple_dataset_builder",
    "emberkit.datasets.builders.bias_dataset_builder",
]


# ---- the parent: run a part in a child process and read its findings ------------------


def run_child(part: str, timeout: int, extra_env: dict[str, str]) -> list[dict]:
    env = {**os.environ, **extra_env}
    done = subprocess.run(
        [sys.executable, str(Path(__file__).resolve()), part], env=env, capture_output=True, text=True, timeout=timeout
    )
    assert done.returncode == 0, (
        f"the child process died (exit {done.returncode}); the last call it made is at the end of:\n"
        + done.stderr[-6000:]
    )
    findings = [json.loads(line) for line in done.stdout.splitlines() if line.startswith("{")]
    assert any(f["kind"] == "summary" for f in findings), done.stdout[-3000:] + done.stderr[-3000:]
    return findings


def assert_no_bad_outcomes(findings: list[dict]) -> None:
    bad = [f for f in findings if f["kind"] == "bad"]
    assert bad == [], "\n".join(f"{f['call']}: {f['error']}: {f['message']}" for f in bad[:30])


@pytest.fixture(scope="module")
def native_findings():
    return run_child("native", timeout=600, extra_env={"SPARK_CONNECT_MODE_ENABLED": "1"})


def test_every_native_callable_survives_bad_arguments(native_findings):
    findings = native_findings
    summary = next(f for f in findings if f["kind"] == "summary")
    # The walk must have found the package's callables, or the test tests nothing.
    for name in (
        "emberkit.utils.computeNumericHistogram",
        "emberkit.calculation_handlers.spark_histogram_handler",
        "emberkit.calculation_handlers.spark_ks_2samp",
        "emberkit.utils.guess_cont_cat_col",
    ):
        assert name in summary["callables"]
    assert_no_bad_outcomes(findings)


# Rows that contradict the query that produced them: each is refused with an error that
# names the inconsistency (the C++ side would otherwise index past a vector or wrap a sum).
INCONSISTENT_ROWS = {
    # label: (function, frame rows, keyword arguments, error, message fragment)
    "sample-out-of-range": (
        "handler",
        [(7, 1, 3)],
        {"breakpoints": [0.0, 1.0, 2.0]},
        "RuntimeError",
        "sample number of a histogram row is 7",
    ),
    "bucket-out-of-range": (
        "handler",
        [(0, 10**6, 3)],
        {"breakpoints": [0.0, 1.0, 2.0]},
        "RuntimeError",
        "histogram bucket is 1000000",
    ),
    "negative-count": (
        "handler",
        [(0, 0, -4)],
        {"breakpoints": [0.0, 1.0, 2.0]},
        "RuntimeError",
        "row count of a histogram bucket is -4",
    ),
    "count-beyond-64-bits": (
        "handler",
        [(0, 0, 2**64)],
        {"breakpoints": [0.0, 1.0, 2.0]},
        "RuntimeError",
        "row count of a histogram bucket is 18446744073709551616",
    ),
    "sum-beyond-64-bits": (
        "handler",
        [(0, 0, 2**62)] * 2 + [(0, 1, 2**62)] * 2,
        {"breakpoints": [0.0, 1.0, 2.0]},
        "RuntimeError",
        "exceeds 64 bits",
    ),
    "null-count": (
        "categorical",
        [("a", None, 1)],
        {"is_categorical": True},
        "RuntimeError",
        "count of the expected sample in a category is None",
    ),
    "decimal-digits": (
        "decimal",
        [(0, 0, 1)],
        {"breakpoints": [0.0, 1.0, 2.0]},
        "TypeError",
        "a decimal needs 1 to 38 digits",
    ),
}


@pytest.mark.parametrize("label", sorted(INCONSISTENT_ROWS))
def test_inconsistent_rows_are_refused_with_a_clear_error(native_findings, label):
    _, _, _, error, fragment = INCONSISTENT_ROWS[label]
    got = next(f for f in native_findings if f["kind"] == "expected" and f["label"] == label)
    assert (got["error"], fragment in got["message"]) == (error, True), got


@pytest.mark.slow
def test_bad_frames_through_every_spark_calculation():
    findings = run_child("frames", timeout=900, extra_env={})
    assert_no_bad_outcomes(findings)


# ---- the child: shared reporting -------------------------------------------------------


def describe(value) -> str:
    try:
        text = repr(value)
    except BaseException:  # the exploding object
        text = f"<{type(value).__name__}>"
    return text.encode("utf-8", "backslashreplace").decode()[:120]


def outcome(call: str, fn, *args, **kwargs):
    """Calls fn; prints a finding when it fails in a way a user must never see."""
    print(f"calling {call}", file=sys.stderr, flush=True)
    faulthandler.dump_traceback_later(HANG_SECONDS, exit=True)
    try:
        fn(*args, **kwargs)
    except (KeyboardInterrupt, SystemExit):
        raise
    except BaseException as error:  # noqa: BLE001 - every exception is looked at
        try:
            message = str(error)
        except BaseException:
            message = "<str() raised>"
        message = message.encode("utf-8", "backslashreplace").decode()
        if isinstance(error, SystemError) or any(text in message for text in CPP_TEXTS):
            finding = {"kind": "bad", "call": call, "error": type(error).__name__, "message": message[:500]}
            print(json.dumps(finding), flush=True)
    finally:
        faulthandler.cancel_dump_traceback_later()


# ---- the child: native callables with bad arguments --------------------------------------


class Exploding:
    """Every dunder a C++ caller might touch raises."""

    def _boom(self, *args, **kwargs):
        raise RuntimeError("exploding object")

    __str__ = __repr__ = __eq__ = __ne__ = __lt__ = __gt__ = __le__ = __ge__ = _boom
    __hash__ = __len__ = __iter__ = __bool__ = __index__ = __int__ = __float__ = _boom
    __getitem__ = __contains__ = __add__ = __sub__ = __mul__ = __truediv__ = __call__ = _boom

    def __getattr__(self, name):
        raise RuntimeError(f"exploding object: {name}")


class FakeField:
    def __init__(self, name, data_type):
        self.name = name
        self.dataType = data_type


class FakeSchema:
    def __init__(self, fields):
        self.fields = fields

    def __getitem__(self, key):
        if isinstance(key, int):
            return self.fields[key]
        for field in self.fields:
            if field.name == key:
                return field
        if self.fields:
            return self.fields[0]
        raise KeyError(key)

    def __iter__(self):
        return iter(self.fields)

    @property
    def names(self):
        return [f.name for f in self.fields]


class FakeFrame:
    """Answers every DataFrame call with itself, and its queries with the rows it was given."""

    def __init__(self, fields, rows, count=None):
        self.schema = FakeSchema(fields)
        self.columns = [f.name for f in fields]
        self._rows = rows
        self._count = count

    def collect(self):
        return list(self._rows)

    def first(self):
        return self._rows[0] if self._rows else None

    def head(self, n=None):
        return self.first() if n is None else self._rows[:n]

    def take(self, n):
        return self._rows[:n]

    def count(self, *args):
        return self if self._count is None else self._count

    def __getitem__(self, key):
        return self

    def __iter__(self):
        return iter(self._rows)

    def __len__(self):
        return len(self._rows)

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        return self._same

    def _same(self, *args, **kwargs):
        return self

    def __repr__(self):
        return f"FakeFrame({self.columns}, {self._rows[:3]!r})"


def fake_decimal(precision, scale):
    """A decimal type with impossible digits: Spark's own class, so that it is taken for one."""
    from pyspark.sql import types as T

    data_type = T.DecimalType()
    data_type.precision, data_type.scale = precision, scale
    return data_type


def fake_frames():
    from pyspark.sql import types as T

    double, long_ = T.DoubleType(), T.LongType()
    odd = [FakeField("a.b`c", double)]
    return [
        FakeFrame([FakeField("v", double)], []),
        FakeFrame([FakeField("v", double)], [(None, None, None)]),
        FakeFrame([FakeField("v", double)], [(7, 1, 3)], count=None),  # sample 7 of 2
        FakeFrame([FakeField("v", double)], [(0, 10**6, 3), (1, -5, 3)]),  # buckets out of range
        FakeFrame([FakeField("v", double)], [(0, 0, -4), (1, 0, 2**63)]),  # negative and 64-bit counts
        FakeFrame([FakeField("v", double)], [(0, 0, 2**62), (0, 0, 2**62), (1, 0, 2**62), (1, 0, 2**62)]),
        FakeFrame([FakeField("v", double)], [("a", "b", "c")], count="many"),
        FakeFrame([FakeField("v", double)], [(float("nan"), float("inf"), 2)], count=-3),
        FakeFrame([FakeField("v", long_)], [(1.0, 1.0, 10**30)], count=2**64),
        FakeFrame([FakeField("v", fake_decimal(10**6, 2))], [(1, 2, 3)]),
        FakeFrame([FakeField("v", fake_decimal(-1, -7))], [(1, 2, 3)]),
        FakeFrame([FakeField("v", T.MapType(T.StringType(), long_))], [({"a": 1}, 1, 1)]),
        FakeFrame([], [()]),
        FakeFrame(odd, [(1.0,)] * 3, count=3),
    ]


def bad_values():
    return [
        None,
        0,
        -1,
        True,
        2**31,
        2**63,
        2**64,
        -(2**64),
        10**12,
        float("nan"),
        float("inf"),
        -float("inf"),
        1e308,
        decimal.Decimal("NaN"),
        "",
        "\ud800",
        "a`b.c d%s",
        b"bytes",
        [],
        {},
        (),
        [None],
        [1.0, None],
        [float("nan"), 1.0],
        [3.0, 1.0],
        [1.0, 1.0],
        object(),
        Exploding(),
        type,
        print,
    ]


# Plausible values by parameter name: all arguments but the one under test get these,
# so the calls get past the first checks.
PLAUSIBLE = {
    "bins": 3,
    "number_of_bins": 3,
    "bucket_type": "bins",
    "is_categorical": False,
    "breakpoints": [0.0, 1.0, 2.0],
    "value_col": "v",
    "col_name": "v",
    "input": [0.0, 1.0],
    "min": 0,
    "max": 1,
    "x": 1,
    "name": "v",
    "target_feature": "v",
    "names": ["v"],
}


def native_callables():
    """(qualified name, native function) for every native function the package defines."""
    import emberkit.utils

    native = type(emberkit.utils.hash_df)
    found: dict[int, tuple[str, object]] = {}

    def unwrap(value):
        for _ in range(10):
            if isinstance(value, (classmethod, staticmethod)):
                value = value.__func__
            elif isinstance(value, property):
                return [v for v in (value.fget, value.fset) if v is not None]
            elif getattr(value, "__wrapped__", None) is not None and not isinstance(value, native):
                value = value.__wrapped__
            else:
                break
        return [value]

    def add(value):
        for inner in unwrap(value):
            if isinstance(inner, native):
                found.setdefault(id(inner), (f"{inner.__module__}.{inner.__qualname__}", inner))

    for module_name in MODULES:
        module = importlib.import_module(module_name)
        for value in vars(module).values():
            add(value)
            if isinstance(value, type) and value.__module__ == module_name:
                for member_value in vars(value).values():
                    add(member_value)
    return sorted(found.values(), key=lambda item: item[0])


def argument_lists(fn, frames):
    """Bad calls of fn: wrong arities, each parameter bad in turn, and every fake frame in every
    frame-like position."""
    import inspect

    params = [
        p for p in inspect.signature(fn).parameters.values() if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)
    ]
    base = [PLAUSIBLE.get(p.name, frames[0]) for p in params]
    yield "no arguments", ()
    yield "one too many", tuple(base) + (None,)
    for i, p in enumerate(params):
        for bad in bad_values() + frames:
            args = list(base)
            args[i] = bad
            yield f"{p.name}={describe(bad)}", tuple(args)
    # every frame in all frame-like positions at once (the samples of a comparison alike)
    framey = [i for i, p in enumerate(params) if p.name not in PLAUSIBLE]
    for frame in frames:
        for extra in ({}, {"is_categorical": True}, {"bucket_type": "quantiles"}, {"number_of_bins": None}):
            args = list(base)
            for i in framey:
                args[i] = frame
            kwargs = {k: v for k, v in extra.items() if k in inspect.signature(fn).parameters}
            yield f"frames={describe(frame)} {kwargs}", (tuple(args), kwargs)


def inconsistent_rows():
    """Runs INCONSISTENT_ROWS and reports what each raised."""
    from pyspark.sql import types as T

    import emberkit.calculation_handlers as ch

    for label, (kind, rows, kwargs, _, _) in sorted(INCONSISTENT_ROWS.items()):
        data_type = fake_decimal(10**6, 2) if kind == "decimal" else T.DoubleType()
        frame = FakeFrame([FakeField("v", data_type)], rows)
        try:
            ch.spark_histogram_handler(frame, frame, **kwargs)
            got = {"error": None, "message": ""}
        except Exception as error:  # noqa: BLE001
            got = {"error": type(error).__name__, "message": str(error)}
        print(json.dumps({"kind": "expected", "label": label, **got}), flush=True)


def fuzz_native():
    inconsistent_rows()
    callables = native_callables()
    frames = fake_frames()
    calls = 0
    for name, fn in callables:
        for label, args in argument_lists(fn, frames):
            kwargs = {}
            if len(args) == 2 and isinstance(args[1], dict) and isinstance(args[0], tuple):
                args, kwargs = args
            outcome(f"{name}({label})", fn, *args, **kwargs)
            calls += 1
    print(json.dumps({"kind": "summary", "callables": [n for n, _ in callables], "calls": calls}), flush=True)


# ---- the child: awkward real frames through every Spark calculation -------------------------


def spark_frames(spark):
    import datetime

    from pyspark.sql import functions as F

    def one(sql):
        return spark.sql(sql)

    wide = spark.range(20).select(*[(F.col("id") * i).alias(f"c{i}") for i in range(500)])
    return {
        "empty": one("select cast(null as double) as v from range(0)"),
        "all-null": one("select cast(null as double) as v from range(5)"),
        "only-nan": one("select cast('NaN' as double) as v from range(5)"),
        "infinities": one(
            "select case when id = 0 then cast('-Infinity' as double) "
            "when id = 1 then cast('Infinity' as double) else id end as v from range(6)"
        ),
        "column-named-inf": one("select cast(id as double) as inf, cast(id * 2 as double) as v from range(6)"),
        "huge-range": one("select case when id = 0 then -1.7e308D else 1.7e308D end as v from range(4)"),
        "extreme-longs": one(
            "select case when id = 0 then -9223372036854775808L else 9223372036854775807L end as v from range(4)"
        ),
        "decimal-38": one("select cast(id as decimal(38, 18)) * 1e19 as v from range(5)"),
        "dates": spark.createDataFrame([(datetime.date(2020, 1, d),) for d in (1, 2, 9)], "v date"),
        "timestamps": spark.createDataFrame([(datetime.datetime(2020, 1, 1, h),) for h in (0, 5, 7)], "v timestamp"),
        "booleans": one("select id % 2 = 0 as v from range(5)"),
        "strings": one("select cast(id as string) as v from range(5)"),
        "maps": one("select map('k', id) as `my map` from range(3)"),
        "arrays": one("select array(id, id + 1) as `my array` from range(3)"),
        "odd-name": one("select cast(id as double) as `a.b``c %s ü` from range(7)"),
        "wide": wide,
    }


def fuzz_frames():
    from sparkjobs import local_session_builder  # beside this file, as sys.path[0]

    import emberkit.calculation_handlers as ch
    import emberkit.utils as utils

    spark = local_session_builder("emberkit-fuzz").getOrCreate()
    spark.sparkContext.setLogLevel("OFF")
    calls = 0
    for label, df in spark_frames(spark).items():
        name = df.columns[-1] if label == "column-named-inf" else df.columns[0]
        sample = df.select(df[f"`{name.replace('`', '``')}`"])
        value_col = sample.columns[0]
        checks = {
            "computeNumericHistogram": lambda: utils.computeNumericHistogram(df, value_col, 3),
            "histogram-bins": lambda: ch.spark_histogram_handler(sample, sample, number_of_bins=3),
            "histogram-quantiles": lambda: ch.spark_histogram_handler(sample, sample, bucket_type="quantiles"),
            "histogram-categorical": lambda: ch.spark_histogram_handler(sample, sample, is_categorical=True),
            "ks_2samp": lambda: ch.spark_ks_2samp(sample, sample),
            "guess_cont_cat_col": lambda: utils.guess_cont_cat_col(df),
            "hash_df": lambda: utils.hash_df(df),
        }
        if label == "wide":  # one column of a wide frame is as any other; the width matters here only
            checks = {k: checks[k] for k in ("guess_cont_cat_col", "hash_df")}
        for name, check in checks.items():
            outcome(f"{name}({label})", check)
            calls += 1
    spark.stop()
    print(json.dumps({"kind": "summary", "calls": calls}), flush=True)


if __name__ == "__main__":
    {"native": fuzz_native, "frames": fuzz_frames}[sys.argv[1]]()
