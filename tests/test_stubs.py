"""The type stubs shipped with the extension describe the running module.

IDEs and type checkers see nothing inside the compiled module, so the stubs are
checked against it with mypy's stubtest.
"""

import os
import pathlib
import site
import subprocess
import sys

import emberkit
import zentrik

STUBS = pathlib.Path(__file__).resolve().parents[1] / "stubs" / "emberkit-stubs"


def test_stubs_match_the_running_module(tmp_path):
    # stubtest finds a stub package by its import name on MYPYPATH.
    (tmp_path / "emberkit").symlink_to(STUBS, target_is_directory=True)
    # pandas and scipy ship no stubs. The host is typed; an editable install of it
    # is invisible to mypy, so its source directory is named (never site-packages,
    # which mypy finds itself and refuses on MYPYPATH).
    config = tmp_path / "mypy.ini"
    config.write_text("[mypy]\n[mypy-pandas.*,scipy.*]\nignore_missing_imports = True\n")
    mypy_path = [str(tmp_path)]
    host_dir = pathlib.Path(zentrik.__file__).resolve().parent.parent
    if host_dir not in {pathlib.Path(p).resolve() for p in site.getsitepackages()}:
        mypy_path.append(str(host_dir))
    env = dict(
        os.environ,
        MYPYPATH=os.pathsep.join(mypy_path),
        PYTHONPATH=os.pathsep.join([str(pathlib.Path(emberkit.__file__).parent), os.environ.get("PYTHONPATH", "")]),
    )
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "emberkit", "--mypy-config-file", str(config)],
        capture_output=True,
        text=True,
        env=env,
        cwd=tmp_path,
    )
    assert result.returncode == 0, result.stdout + result.stderr
