"""One local SparkSession per test process, plus ANSI-mode fixtures.

pytest-xdist runs the tests in worker processes (pytest.ini); each starts its own
session on first use. How many workers `-n auto` starts is decided here, by cores
and free memory.

Whatever shapes the JVM or the Python workers must be in place before the session
starts: the process environment here at import, the workers' PYTHONPATH in the
`spark` fixture, once collection has imported every test module.
"""

from __future__ import annotations

import importlib.util
import os
import site
import subprocess
import sys
import time
from collections.abc import Iterator
from pathlib import Path

import pytest
from pyspark.sql import SparkSession

TESTS_DIR = Path(__file__).resolve().parent
# Helper modules beside this file (sparkjobs) import the same way whatever
# pytest's import mode is.
if str(TESTS_DIR) not in sys.path:
    sys.path.insert(0, str(TESTS_DIR))

from connect_server import ConnectServer, shared_server  # noqa: E402
from sparkjobs import TEST_JVM_OPTIONS, local_session_builder, sql_conf  # noqa: E402

# Workers must run the interpreter that runs the tests, or they would import
# another (or no) pyspark, pandas and emberkit.
os.environ["PYSPARK_PYTHON"] = sys.executable
os.environ["PYSPARK_DRIVER_PYTHON"] = sys.executable
# collect() turns timestamps into naive datetimes in the Python process's zone;
# pin it so results do not depend on the machine.
os.environ["TZ"] = "UTC"
time.tzset()
# Every Spark driver JVM the tests start, in this process or in a child (the example
# job, the report command, the Connect server, the local cluster), reads its JVM
# options from here; a developer's own setting wins.
os.environ.setdefault("SPARK_SUBMIT_OPTS", TEST_JVM_OPTIONS)
# Bind to loopback: no network interface is needed and Spark stops warning that
# the host name resolves to a loopback address.
os.environ.setdefault("SPARK_LOCAL_IP", "127.0.0.1")
# scikit-learn and numpy start an OpenMP or BLAS thread per core in every process.
# With several test workers that oversubscribes the cores, and OpenMP threads that
# spin at their barriers then slow a model fit from seconds to many minutes. Each
# worker (and the child processes it starts) gets its share of the cores; set
# before any test module imports those libraries.
_WORKERS = int(os.environ.get("PYTEST_XDIST_WORKER_COUNT", "1"))
if _WORKERS > 1:
    for _variable in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
        os.environ.setdefault(_variable, str(max(1, len(os.sched_getaffinity(0)) // _WORKERS)))

# sys.path as the interpreter set it up; entries added later (by test modules that
# load a build directory, or by pytest's import modes) are handed to the workers.
_INITIAL_SYS_PATH = {str(Path(p).resolve()) for p in sys.path if p}


def _worker_python_path() -> str:
    """PYTHONPATH for the workers, so that they import what the driver imports.

    Workers import emberkit, and whatever they unpickle by reference: functions
    defined at module level in test files (named "tests.test_x" by pytest's
    importlib mode) and the modules those files import. Spark passes the driver's
    PYTHONPATH on, but executors of a local-cluster master start in a work
    directory of their own, so every entry is made absolute.
    """
    wanted: list[str | None] = [_module_dir("emberkit")]
    wanted += [str(Path(p).resolve()) for p in sys.path if p]
    wanted = [p for p in wanted if p is not None and p not in _INITIAL_SYS_PATH]
    wanted += [str(TESTS_DIR.parent), str(TESTS_DIR)]
    wanted += [str(Path(p).resolve()) for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    return os.pathsep.join(dict.fromkeys(p for p in wanted if p is not None))


def _module_dir(name: str) -> str | None:
    """Absolute directory the driver finds `name` in, unless it is installed.

    Developers run against a build tree (PYTHONPATH=build/dev). Found without
    importing: a missing or broken build must not stop the tests that do not
    need it.
    """
    spec = importlib.util.find_spec(name)
    if spec is None or spec.origin is None:
        return None
    module_dir = str(Path(spec.origin).resolve().parent)
    if module_dir in {str(Path(p).resolve()) for p in site.getsitepackages()}:
        # Workers find installed packages themselves; site-packages on PYTHONPATH
        # would move it ahead of the standard library.
        return None
    return module_dir


# What one test worker process holds at most, in GiB: the Spark driver JVM (1 GiB of
# heap: 0.8-1.2 GiB resident), the Python workers it starts and the test process
# itself (0.3 GiB with scikit-learn and pandas loaded). Measured peaks: 1.2-1.65 GiB.
_GIB_PER_WORKER = 1.75
# Kept free for the tests that start Spark or a browser in child processes of their
# own, which start first and so run at once: the local cluster (three JVMs, 2.3 GiB),
# the example job and headless Chromium, the run's one Connect server and its two
# client processes, the fuzz test's session and the report command's, about 1.2 GiB
# each.
_GIB_FOR_CHILD_SESSIONS = 8.0


def pytest_xdist_auto_num_workers(config: pytest.Config) -> int:
    """`-n auto` (pytest.ini): one worker per core, as many as the free memory holds.

    Every worker starts a JVM of its own; more of them than the memory holds would
    get the run killed rather than made faster.
    """
    cores = len(os.sched_getaffinity(0))
    free = _available_memory_gib()
    if free is None:
        return cores
    return max(1, min(cores, int((free - _GIB_FOR_CHILD_SESSIONS) // _GIB_PER_WORKER)))


def _available_memory_gib() -> float | None:
    try:
        with open("/proc/meminfo") as meminfo:
            for line in meminfo:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) / 2**20
    except OSError:
        pass
    return None


# Module fixtures that cost far more than the tests that read them (whole report
# runs, 100,000 generated rows written to Parquet, a child process). The tests of a
# module that use one run on one worker, so the fixture runs once instead of once on
# every worker that gets such a test. (Modules that share a child process in every
# test mark themselves with an xdist_group.)
_COSTLY_MODULE_FIXTURES = {
    "test_report.py": {"stored", "modelled"},
    "test_drift_scale.py": {"periods"},
    "test_fuzz.py": {"native_findings"},
}


# First, so that xdist sees the groups added here when it names the tests.
@pytest.hookimpl(tryfirst=True)
def pytest_collection_modifyitems(config: pytest.Config, items: list[pytest.Item]) -> None:
    """Tests that share a costly module fixture in one group; slow tests first:
    handed out last, one of them would keep the run going long after the other
    workers have finished. (Tests of one xdist_group are handed out before single
    tests anyway.)"""
    for item in items:
        if item.path.parent != TESTS_DIR:
            continue
        costly = _COSTLY_MODULE_FIXTURES.get(item.path.name, set())
        if costly.intersection(getattr(item, "fixturenames", ())):
            item.add_marker(pytest.mark.xdist_group(item.path.stem))
    items.sort(key=lambda item: item.get_closest_marker("slow") is None)


def pytest_sessionstart(session: pytest.Session) -> None:
    """Builds the runtime probe once, before the workers start.

    Each worker imports every test module while collecting, and the runtime tests
    build the probe (when missing or stale) as they are imported: several builds at
    once into the one build directory break each other. Here, in the controlling
    process, the build happens first, and the workers find it up to date.
    """
    config = session.config
    if not config.pluginmanager.has_plugin("dsession") or not _selects_runtime_tests(config.args):
        return
    try:
        from runtime_probe import load_probe
    except ImportError:
        return
    try:
        load_probe()
    except subprocess.CalledProcessError:
        pass  # the runtime tests report it, as they would without workers


def _selects_runtime_tests(args: list[str]) -> bool:
    for arg in args:
        path = Path(arg.split("::")[0])
        if path.is_dir() and any(path.rglob("test_runtime*.py")):
            return True
        if path.name.startswith("test_runtime"):
            return True
    return False


@pytest.fixture(scope="session")
def spark(tmp_path_factory: pytest.TempPathFactory) -> Iterator[SparkSession]:
    # The JVM and its Python workers inherit the environment when they start.
    os.environ["PYTHONPATH"] = _worker_python_path()
    warehouse = tmp_path_factory.mktemp("spark-warehouse")
    session = local_session_builder("emberkit-tests", warehouse=str(warehouse)).getOrCreate()
    session.sparkContext.setLogLevel("ERROR")
    try:
        yield session
    finally:
        session.stop()


@pytest.fixture(scope="session")
def local_cluster(tmp_path_factory: pytest.TempPathFactory) -> dict:
    """What test_cluster and test_drift_cluster check, from one child process on a
    local-cluster master: its three JVMs take a while to start, and both modules are
    in one xdist_group, so they start once."""
    from test_cluster import run_on_local_cluster

    return run_on_local_cluster(tmp_path_factory.mktemp("cluster"))


@pytest.fixture(scope="session")
def connect_server(tmp_path_factory: pytest.TempPathFactory) -> Iterator[ConnectServer]:
    """A local Spark Connect server, one for the whole run: the test processes of a
    run share it (see connect_server), so the Connect tests start one JVM, not one
    per module or per worker."""
    run_directory = tmp_path_factory.getbasetemp()
    if "PYTEST_XDIST_WORKER" in os.environ:
        # A worker's base directory lies in that of the run, which all workers share.
        run_directory = run_directory.parent
    # The server's Python workers unpickle the clients' functions: they import what
    # this process's workers import.
    env = dict(os.environ, PYTHONPATH=_worker_python_path())
    with shared_server(run_directory / "connect-server", env) as server:
        yield server


@pytest.fixture(scope="module", autouse=True)
def temporary_views_dropped() -> Iterator[None]:
    """A worker's session is shared by every module the worker runs: the temporary
    views a module leaves are dropped after it, so that a test which expects none
    does not depend on which modules ran before it on its worker."""
    before = _temporary_views()
    yield
    session = SparkSession.getActiveSession()
    for name in _temporary_views() - before:
        session.catalog.dropTempView(name)


def _temporary_views() -> set[str]:
    session = SparkSession.getActiveSession()
    if session is None:
        return set()
    return {table.name for table in session.catalog.listTables() if table.isTemporary}


@pytest.fixture
def ansi_off(spark: SparkSession) -> Iterator[SparkSession]:
    """The shared session with ANSI mode off for one test; restored afterwards."""
    with sql_conf(spark, {"spark.sql.ansi.enabled": False}):
        yield spark


@pytest.fixture(params=[True, False], ids=["ansi", "no-ansi"])
def ansi_mode(request: pytest.FixtureRequest, spark: SparkSession) -> Iterator[bool]:
    """Runs the test once with ANSI mode on and once with it off; yields the mode."""
    with sql_conf(spark, {"spark.sql.ansi.enabled": request.param}):
        yield request.param
