"""Whole-dataset drift on a Spark Connect session equals drift on a classic one.

The Connect side runs in a child process, a client of the run's local Connect
server (connect_server), as in test_connect; the suite's own session stays classic.
"""

import json

import pytest
from test_drift_threads import all_results

pytest.importorskip("grpc", reason="the Spark Connect client needs grpcio")


def test_connect_gives_the_classic_drift(spark, connect_server):
    with connect_server.start("test_drift_threads:all_results", timeout=900) as connect_call:
        classic = json.loads(json.dumps(all_results(spark)))
        connect = connect_call.result()
    assert connect.keys() == classic.keys()
    for case in classic:
        assert connect[case] == classic[case], case
