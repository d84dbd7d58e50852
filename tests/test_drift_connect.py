"""Whole-dataset drift on a Spark Connect session equals drift on a classic one.

The Connect side runs in a child process with a local Connect server, as in
test_connect; the suite's own session stays classic.
"""

import json
import os
import subprocess
import sys
import textwrap

import pytest
from test_drift_threads import all_results

pytest.importorskip("grpc", reason="the Spark Connect client needs grpcio")

CHILD = """
import json, sys
sys.path.insert(0, {tests_dir!r})
from test_drift_connect import connect_session
from test_drift_threads import all_results
spark = connect_session()
assert type(spark).__module__.startswith("pyspark.sql.connect"), type(spark)
print("RESULT" + json.dumps(all_results(spark)))
"""


def connect_session():
    """The Connect session of the package's own Connect test (a local server on a free port)."""
    from test_connect import connect_session as start

    return start()


def test_connect_gives_the_classic_drift(spark):
    child = CHILD.format(tests_dir=os.path.dirname(os.path.abspath(__file__)))
    env = dict(os.environ)
    env.pop("SPARK_REMOTE", None)
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(child)], capture_output=True, text=True, env=env, timeout=900
    )
    lines = [line for line in done.stdout.splitlines() if line.startswith("RESULT")]
    assert done.returncode == 0 and lines, done.stdout[-3000:] + done.stderr[-3000:]
    connect = json.loads(lines[0][len("RESULT") :])
    classic = json.loads(json.dumps(all_results(spark)))
    assert connect.keys() == classic.keys()
    for case in classic:
        assert connect[case] == classic[case], case
