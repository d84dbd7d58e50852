"""Where the report goes: written into a staging directory, moved into place when complete."""

from __future__ import annotations

import os
import shutil
import tempfile
import uuid
from pathlib import Path

from .errors import JobError

REPORT_FILES = {
    "index.html",
    "summary.json",
    "drift_psi.png",
    "drift_histograms.png",
    "drift_categories.png",
    "fairness.png",
}


def prepare_output(out_dir: Path) -> Path:
    """A fresh staging directory beside `out_dir`; the report moves there when complete.

    An existing `out_dir` is replaced only when it holds nothing but an earlier
    report, so that a mistyped --out never deletes someone's files.
    """
    if out_dir.exists():
        if not out_dir.is_dir():
            raise JobError(f"--out {out_dir} exists and is not a directory")
        foreign = [p.name for p in out_dir.iterdir() if p.name not in REPORT_FILES]
        if foreign:
            raise JobError(
                f"--out {out_dir} already holds files that are not part of a report"
                f" (e.g. {foreign[0]!r}); choose an empty or new directory"
            )
    parent = out_dir.parent
    try:
        parent.mkdir(parents=True, exist_ok=True)
        staging = Path(tempfile.mkdtemp(prefix=f".{out_dir.name}.", suffix=".partial", dir=parent))
        # mkdtemp makes the directory private; the report gets the usual permissions.
        umask = os.umask(0)
        os.umask(umask)
        staging.chmod(0o777 & ~umask)
    except OSError as error:
        raise JobError(f"cannot write the report to {out_dir}: {error.strerror or error}") from None
    return staging


def publish(staging: Path, out_dir: Path) -> None:
    """Moves the complete report into place, replacing an earlier one."""
    previous = None
    if out_dir.exists():
        previous = out_dir.with_name(f".{out_dir.name}.{uuid.uuid4().hex}.old")
        out_dir.rename(previous)
    try:
        staging.rename(out_dir)
    except OSError:
        if previous is not None:
            previous.rename(out_dir)
        raise
    if previous is not None:
        shutil.rmtree(previous, ignore_errors=True)
