"""Builds and imports the test-only runtime probe extension (tests/runtime_probe/probe.cpp).

The probe links the runtime alone (the object library the package links too), so
the runtime is tested without Spark or the package's own modules. It is built once into build/probe with CMake.
"""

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


def _build():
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
        ["cmake", "--build", str(PROBE_DIR), "--target", "emberkit_probe", "-j", str(min(4, os.cpu_count() or 2))],
        check=True,
        stdout=subprocess.DEVNULL,
    )


def load_probe():
    """The probe's `shapes` module, building the probe when it is missing or stale."""
    sources = [REPO / "tests" / "runtime_probe" / "probe.cpp", *(REPO / "src" / "runtime").glob("*")]
    built = list(PROBE_DIR.glob("emberkit_probe.*.so"))
    if "EMBERKIT_PROBE_DIR" in os.environ:
        pass
    elif not built or max(s.stat().st_mtime for s in sources) > built[0].stat().st_mtime:
        _build()
    if str(PROBE_DIR) not in sys.path:
        sys.path.insert(0, str(PROBE_DIR))
    return importlib.import_module("emberkit_probe.shapes")
