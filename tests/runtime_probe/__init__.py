"""Builds and imports the test-only extensions of tests/runtime_probe.

`emberkit_probe` links the runtime alone (the object library the package links
too), so the runtime is tested without Spark or the package's own modules; it is a
package with one module per concern (probe.cpp lists them). `emberkit_spark_probe`
adds the package's Spark helpers (src/emberkit/spark.cpp) for their own tests. Both
are built once into build/probe with CMake, and again when a source is newer.
"""

import contextlib
import fcntl
import importlib
import os
import pathlib
import shutil
import subprocess
import sys

REPO = pathlib.Path(__file__).resolve().parents[2]
# EMBERKIT_PROBE_DIR names a probe built elsewhere (an AddressSanitizer build, say),
# which is then used as it is.
PROBE_DIR = pathlib.Path(os.environ.get("EMBERKIT_PROBE_DIR", REPO / "build" / "probe")).resolve()
TARGETS = {
    "emberkit_probe": [*(REPO / "tests" / "runtime_probe").glob("*"), *(REPO / "src" / "runtime").glob("*")],
    "emberkit_spark_probe": [
        REPO / "tests" / "runtime_probe" / "spark_probe.cpp",
        *(REPO / "src" / "runtime").glob("*"),
        *(REPO / "src" / "emberkit").glob("spark.*"),
    ],
}


def _build(target):
    # The interpreter running the tests decides the Python headers; Ninja is
    # installed with the build tools, make may not be.
    generator = ["-G", "Ninja"] if shutil.which("ninja") and not (PROBE_DIR / "CMakeCache.txt").exists() else []
    subprocess.run(
        [
            "cmake",
            "-S",
            str(REPO),
            "-B",
            str(PROBE_DIR),
            *generator,
            "-DEMBERKIT_RUNTIME_PROBE=ON",
            f"-DPython_EXECUTABLE={sys.executable}",
            "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
        ],
        check=True,
        stdout=subprocess.DEVNULL,
    )
    subprocess.run(
        ["cmake", "--build", str(PROBE_DIR), "--target", target, "-j", str(min(4, os.cpu_count() or 2))],
        check=True,
        stdout=subprocess.DEVNULL,
    )


@contextlib.contextmanager
def _build_lock():
    # Test processes running side by side (pytest-xdist workers) build one at a time.
    PROBE_DIR.mkdir(parents=True, exist_ok=True)
    with open(PROBE_DIR / ".build.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield


def _stale(target):
    built = list(PROBE_DIR.glob(f"{target}.*.so"))
    return not built or max(s.stat().st_mtime for s in TARGETS[target]) > built[0].stat().st_mtime


def _load(target, module):
    if "EMBERKIT_PROBE_DIR" not in os.environ and _stale(target):
        with _build_lock():
            if _stale(target):  # another process may have built it meanwhile
                _build(target)
    if str(PROBE_DIR) not in sys.path:
        sys.path.insert(0, str(PROBE_DIR))
    return importlib.import_module(module)


def load_probe(module="shapes"):
    """A module of the runtime probe (`emberkit_probe.<module>`), built when missing or stale."""
    return _load("emberkit_probe", f"emberkit_probe.{module}")


def load_spark_probe():
    """The Spark helpers probe (`emberkit_spark_probe`), built when missing or stale."""
    return _load("emberkit_spark_probe", "emberkit_spark_probe")
