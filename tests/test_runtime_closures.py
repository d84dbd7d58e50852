"""Closures that travel to Spark executors (tests/runtime_probe/closures.cpp): they
pickle as their factory's key and captured values, and run inside Spark tasks."""

import pickle

import cloudpickle
import pytest
from runtime_probe import load_probe

closures = load_probe("closures")


def test_closure_pickles_by_captured_values():
    adder = closures.make_adder(10)
    assert adder.__qualname__ == "make_adder.<locals>.adder"
    data = cloudpickle.dumps(adder)
    assert b"probe.adder" in data
    rebuilt = cloudpickle.loads(data)
    assert rebuilt is not adder and rebuilt(5) == 15 and pickle.loads(pickle.dumps(adder))(1) == 11


def test_closure_body_reads_captures_and_pickles():
    scaler = closures.make_scaler(10)
    assert scaler(4) == 40 and closures.make_scaler(3)([1]) == [1, 1, 1]
    rebuilt = cloudpickle.loads(cloudpickle.dumps(scaler))
    assert rebuilt is not scaler and rebuilt(5) == 50 and pickle.loads(pickle.dumps(scaler))(1) == 10


def test_unknown_closure_key_is_a_value_error():
    with pytest.raises(ValueError, match="^no closure factory registered under probe.nothing$"):
        closures.rebuild("probe.nothing", (1,))


def test_closure_runs_inside_spark_tasks(spark):
    adder = closures.make_adder(100)
    result = spark.sparkContext.parallelize(range(6), 3).map(adder).collect()
    assert result == [100, 101, 102, 103, 104, 105]
